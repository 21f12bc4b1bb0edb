/*
 * Serves a local socket through which a driver inspects and operates the Qt Quick windows of the
 * running app. Bytes from a socket gather in its connection's buffer; pump cuts them into
 * newline-ended JSON requests, handle picks the action by "cmd", and reply writes one JSON line
 * with "ok" and either "value" or "error". Commands that look up a named object go through
 * findObjects and isShown, so they share one idea of what is on screen. A wait marks its
 * connection busy, which holds back that connection's later requests until it ends. Nothing can
 * connect until listen has succeeded.
 */
#include "control_server.h"

#include "test_facts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>
#include <QtTest/qtestmouse.h>

#include <exception>
#include <memory>

namespace testhost {

namespace {

// The cast drops top-level windows that are not Quick windows, as they have no item tree to
// search. Hidden windows stay in, so callers must test visibility themselves.
QList<QQuickWindow *> quickWindows()
{
    QList<QQuickWindow *> out;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (auto *qw = qobject_cast<QQuickWindow *>(w))
            out << qw;
    }
    return out;
}

// Depth-first over the visual tree, a parent before its children. Hidden items are gathered too,
// and the search goes on below a match; `seen` is shared with the caller so that a second search
// cannot add the same object again.
void walkItems(QQuickItem *item, const QString &name, QList<QObject *> &out, QSet<QObject *> &seen)
{
    if (item->objectName() == name && !seen.contains(item)) {
        seen.insert(item);
        out << item;
    }
    for (QQuickItem *child : item->childItems())
        walkItems(child, name, out, seen);
}

void collectNames(QQuickItem *item, QStringList &out, QSet<QString> &seen)
{
    // Hidden or fully transparent parents hide their children as well, so cutting the whole branch
    // here loses no shown name.
    if (!isShown(item))
        return;
    if (!item->objectName().isEmpty() && !seen.contains(item->objectName())) {
        seen.insert(item->objectName());
        out << item->objectName();
    }
    for (QQuickItem *child : item->childItems())
        collectNames(child, out, seen);
}

QJsonValue toJson(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return QJsonValue::Null;
    // A pointer has no JSON form, so an object is reported by its objectName, which may be empty.
    if (v.metaType().flags() & QMetaType::PointerToQObject) {
        QObject *o = v.value<QObject *>();
        return o ? QJsonValue(o->objectName()) : QJsonValue::Null;
    }
    const QJsonValue j = QJsonValue::fromVariant(v);
    if (!j.isNull())
        return j;
    // Reached only when fromVariant gave null for a variant that does hold a value; its string
    // form is the last resort.
    if (v.canConvert<QString>())
        return v.toString();
    return QJsonValue::Null;
}

// Qt key code for a typed character; Qt::Key values of printable ASCII are
// the upper-case character codes. Anything else arrives by its text alone.
int keyFor(char32_t c)
{
    // 'c' gives Qt::Key_A + 2, which is Qt::Key_C. Case is not lost, because doType sends the
    // character itself as the event's text.
    if (c >= 'a' && c <= 'z')
        return Qt::Key_A + int(c - 'a');
    if (c >= 0x20 && c < 0x7f)
        return int(c);
    return Qt::Key_unknown;
}

} // namespace

bool isShown(QObject *obj)
{
    if (auto *item = qobject_cast<QQuickItem *>(obj)) {
        if (!item->isVisible() || !item->window() || !item->window()->isVisible())
            return false;
        // QQuickItem::isVisible already takes hidden ancestors into account, but opacity is kept
        // per item, so a transparent ancestor has to be looked for by walking up. Any opacity
        // above zero counts as shown.
        for (QQuickItem *p = item; p; p = p->parentItem()) {
            if (p->opacity() <= 0.0)
                return false;
        }
        return true;
    }
    if (auto *w = qobject_cast<QWindow *>(obj))
        return w->isVisible();
    // A popup counts as shown once it has finished opening (its enter
    // transition fades the content in, and a half-transparent control cannot
    // be tapped), and as gone as soon as it starts closing.
    const QVariant opened = obj->property("opened");
    if (opened.isValid())
        return opened.toBool();
    const QVariant visible = obj->property("visible");
    return visible.isValid() && visible.toBool();
}

QQuickItem *asItem(QObject *obj)
{
    if (auto *item = qobject_cast<QQuickItem *>(obj))
        return item;
    // A window has no geometry as an item, so its root content item stands in for it.
    if (auto *w = qobject_cast<QQuickWindow *>(obj))
        return w->contentItem();
    // A Popup or Dialog: its content sits inside the item the overlay shows.
    if (auto *content = obj->property("contentItem").value<QQuickItem *>())
        return content->parentItem() ? content->parentItem() : content;
    return nullptr;
}

// Two searches are needed: popups are plain QObjects and not in the item tree, while an item in
// that tree need not be a QObject descendant of the window. An object found both ways is listed
// once.
QList<QObject *> findObjects(const QString &name)
{
    QList<QObject *> all;
    QSet<QObject *> seen;
    for (QQuickWindow *w : quickWindows()) {
        if (w->objectName() == name && !seen.contains(w)) {
            seen.insert(w);
            all << w;
        }
        walkItems(w->contentItem(), name, all, seen);
        for (QObject *o : w->findChildren<QObject *>(name)) {
            if (!seen.contains(o)) {
                seen.insert(o);
                all << o;
            }
        }
    }
    // Shown objects come first, each group keeping its search order. With a hidden A found before
    // a shown B the result is B, A, so a read with the default index 0 gets B.
    QList<QObject *> shown, hidden;
    for (QObject *o : all)
        (isShown(o) ? shown : hidden) << o;
    return shown + hidden;
}

// Prefers the first visible window, then falls back to the first hidden one, so the result is null
// only when there are no Quick windows.
QQuickWindow *mainWindow()
{
    const auto windows = quickWindows();
    for (QQuickWindow *w : windows) {
        if (w->isVisible())
            return w;
    }
    return windows.isEmpty() ? nullptr : windows.first();
}

} // namespace testhost

using namespace testhost;

namespace {

// Thrown by the request helpers below and turned into an error reply by the catch blocks in handle
// and startWait.
struct Failure
{
    QString message;
};

QString nameOf(const QJsonObject &req)
{
    const QString name = req.value(u"objectName").toString();
    if (name.isEmpty())
        throw Failure{QStringLiteral("missing objectName")};
    return name;
}

// The `index`-th shown object called objectName; throws when there is none.
QObject *shownObject(const QJsonObject &req)
{
    const QString name = nameOf(req);
    // This index counts shown objects only, while doRead also counts hidden ones. With one shown
    // and one hidden match, index 1 fails here but reads the hidden object there.
    const int index = req.value(u"index").toInt(0);
    QList<QObject *> shown;
    for (QObject *o : findObjects(name)) {
        if (isShown(o))
            shown << o;
    }
    if (index < 0 || index >= shown.size())
        throw Failure{
            QStringLiteral("no visible item \"%1\" (index %2, %3 visible)").arg(name).arg(index).arg(shown.size())};
    return shown.at(index);
}

QJsonValue doTap(const QJsonObject &req)
{
    QQuickItem *item = asItem(shownObject(req));
    if (!item || !item->window())
        throw Failure{QStringLiteral("\"%1\" is not an item in a window").arg(nameOf(req))};
    QQuickWindow *window = item->window();
    // Scene coordinates are the window's own. An item 100 by 40 whose corner is at (10, 20) is
    // clicked at (60, 40).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QRectF bounds(QPointF(0, 0), QSizeF(window->size()));
    // An item scrolled out of view can still count as shown, so without this check the click would
    // land outside the window and the command would still report success.
    if (!bounds.contains(centre))
        throw Failure{QStringLiteral("centre of \"%1\" (%2, %3) is outside the window")
                          .arg(nameOf(req))
                          .arg(centre.x())
                          .arg(centre.y())};
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return QJsonObject{{u"x"_qs, centre.x()}, {u"y"_qs, centre.y()}};
}

QJsonValue doType(const QJsonObject &req)
{
    QQuickItem *item = asItem(shownObject(req));
    if (!item || !item->window())
        throw Failure{QStringLiteral("\"%1\" is not an item in a window").arg(nameOf(req))};
    const QString text = req.value(u"text").toString();
    QQuickWindow *window = item->window();
    window->requestActivate();
    item->forceActiveFocus(Qt::OtherFocusReason);
    // hasActiveFocus is also true for a focus scope when one of its children has the focus, so the
    // window's focus item is compared too.
    if (item->hasActiveFocus() && window->activeFocusItem() == item) {
        // Real key events, so validators, length limits and "edited" signals
        // see the text as a person's typing.
        for (char32_t c : text.toUcs4()) {
            // A newline is sent as the Return key with the text that key produces. Splitting by
            // UCS-4 keeps a character outside the basic plane as one key press, not two halves.
            const bool newline = (c == '\n');
            const int key = newline ? int(Qt::Key_Return) : keyFor(c);
            const QString t = newline ? QStringLiteral("\r") : QString::fromUcs4(&c, 1);
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, t);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, t);
            QCoreApplication::sendEvent(window, &press);
            QCoreApplication::sendEvent(window, &release);
        }
    } else {
        // Not focusable (or focus went elsewhere): append to its text.
        const QVariant current = item->property("text");
        if (!current.isValid())
            throw Failure{QStringLiteral("\"%1\" takes no focus and has no text").arg(nameOf(req))};
        // Setting the property bypasses key handling, so "ab" plus a typed "c" becomes "abc"
        // without any key event.
        item->setProperty("text", current.toString() + text);
    }
    // The text is read back, not echoed, so the driver sees what the item kept after its
    // validators and limits.
    return toJson(item->property("text"));
}

QJsonValue doRead(const QJsonObject &req)
{
    // Without an objectName, the main window (its title, size, ...).
    const bool window = !req.contains(u"objectName");
    const QString name = window ? QString() : nameOf(req);
    const int index = req.value(u"index").toInt(0);
    QList<QObject *> found;
    if (window) {
        if (QQuickWindow *w = mainWindow())
            found << w;
    } else {
        found = findObjects(name);
    }
    if (index < 0 || index >= found.size())
        throw Failure{QStringLiteral("no item \"%1\" (index %2, %3 found)").arg(name).arg(index).arg(found.size())};
    QObject *obj = found.at(index);
    const QString prop = req.value(u"property").toString(QStringLiteral("text"));
    // Answered by isShown instead of the raw property, so opacity and a popup's opening state
    // count, as they do for tap and wait.
    if (prop == u"visible")
        return isShown(obj);
    const QVariant v = obj->property(prop.toUtf8().constData());
    if (!v.isValid())
        throw Failure{QStringLiteral("\"%1\" has no property \"%2\"").arg(name, prop)};
    return toJson(v);
}

QJsonValue doGrab(const QJsonObject &req)
{
    const QString path = req.value(u"path").toString();
    // A relative path would depend on the app's working directory, which the driver need not
    // share.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        throw Failure{QStringLiteral("grab needs an absolute path")};
    QQuickWindow *window = nullptr;
    if (req.contains(u"objectName")) {
        // Only a window can be grabbed by name; the name of an item inside one is refused.
        window = qobject_cast<QQuickWindow *>(shownObject(req));
        if (!window)
            throw Failure{QStringLiteral("\"%1\" is not a window").arg(nameOf(req))};
    } else {
        window = mainWindow();
    }
    if (!window)
        throw Failure{QStringLiteral("no window to grab")};
    // Popups and dialogs are drawn in the window's overlay, so they are in
    // the grabbed frame.
    const QImage image = window->grabWindow();
    if (image.isNull())
        throw Failure{QStringLiteral("grabbing the window failed")};
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The format is fixed, so the file is a PNG whatever its suffix.
    if (!image.save(path, "PNG"))
        throw Failure{QStringLiteral("cannot write %1").arg(path)};
    return QJsonObject{{u"width"_qs, image.width()}, {u"height"_qs, image.height()}};
}

// One `seen` set serves all the windows, so a name used in two of them is listed once, at its
// first place.
QJsonValue doNames()
{
    QStringList names;
    QSet<QString> seen;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        if (auto *qw = qobject_cast<QQuickWindow *>(w))
            collectNames(qw->contentItem(), names, seen);
    }
    return QJsonArray::fromStringList(names);
}

} // namespace

ControlServer::ControlServer(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    // Limits access to the socket to the user who runs the app.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::onNewConnection);
}

// Only the connection records are freed here. The sockets are children of m_server, which goes
// with this object.
ControlServer::~ControlServer()
{
    // The app may quit with drivers still connected (the quit request itself
    // comes over one).
    qDeleteAll(m_connections);
}

bool ControlServer::listen(const QString &path)
{
    // A socket file left by a run that crashed would otherwise make listen fail on Unix.
    QLocalServer::removeServer(path);
    return m_server->listen(path);
}

QString ControlServer::errorString() const
{
    return m_server->errorString();
}

void ControlServer::onNewConnection()
{
    // One signal may stand for several waiting clients, so the queue is emptied each time.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        auto *c = new Connection;
        c->socket = socket;
        m_connections << c;
        connect(socket, &QLocalSocket::readyRead, this, [this, c] {
            // Bytes are stored even while a wait is running; pump then returns at once and they
            // are handled when the wait ends.
            if (c->socket)
                c->buffer += c->socket->readAll();
            pump(c);
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, c] {
            if (c->socket)
                c->socket->deleteLater();
            // A pending wait still holds `c`; it drops it when it ends.
            if (!c->busy) {
                m_connections.removeOne(c);
                delete c;
            } else {
                c->socket = nullptr;
            }
        });
    }
}

// Handles complete lines in order and leaves a partial one for the next read. From
// `{"cmd":"ping"}`, a newline and `{"cm`, the ping is answered and `{"cm` stays in the buffer. The
// loop tests busy again after each request because a wait may have just begun.
void ControlServer::pump(Connection *c)
{
    while (!c->busy && c->socket) {
        const int nl = c->buffer.indexOf('\n');
        if (nl < 0)
            return;
        const QByteArray line = c->buffer.left(nl).trimmed();
        c->buffer.remove(0, nl + 1);
        if (line.isEmpty())
            continue;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (!doc.isObject()) {
            reply(c, {{u"ok"_qs, false}, {u"error"_qs, QStringLiteral("bad request: %1").arg(err.errorString())}});
            continue;
        }
        handle(c, doc.object());
    }
}

void ControlServer::reply(Connection *c, const QJsonObject &rep)
{
    if (!c->socket)
        return;
    // Compact JSON escapes newlines inside strings, so the one added here marks the end of the
    // reply.
    c->socket->write(QJsonDocument(rep).toJson(QJsonDocument::Compact) + '\n');
    c->socket->flush();
}

// Failures thrown by a command become an error reply, so a bad request leaves the connection
// usable. Wait and quit return early because they send their own replies.
void ControlServer::handle(Connection *c, const QJsonObject &req)
{
    const QString cmd = req.value(u"cmd").toString();
    QJsonValue value;
    try {
        if (cmd == u"ping") {
            value = int(QGuiApplication::topLevelWindows().size());
        } else if (cmd == u"tap") {
            value = doTap(req);
        } else if (cmd == u"type") {
            value = doType(req);
        } else if (cmd == u"read") {
            value = doRead(req);
        } else if (cmd == u"wait") {
            startWait(c, req);
            return;
        } else if (cmd == u"grab") {
            value = doGrab(req);
        } else if (cmd == u"names") {
            value = doNames();
        } else if (cmd == u"fact") {
            value = TestFacts::evaluate(req.value(u"name").toString(), req.value(u"args"));
        } else if (cmd == u"quit") {
            reply(c, {{u"ok"_qs, true}, {u"value"_qs, QJsonValue::Null}});
            // Quitting is put off to the next turn of the event loop, after the reply has been
            // written and this call has returned.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return;
        } else {
            throw Failure{QStringLiteral("unknown command \"%1\"").arg(cmd)};
        }
    } catch (const Failure &f) {
        reply(c, {{u"ok"_qs, false}, {u"error"_qs, f.message}});
        return;
    } catch (const TestFacts::Error &e) {
        reply(c, {{u"ok"_qs, false}, {u"error"_qs, e.message}});
        return;
    } catch (const std::exception &e) {
        reply(c, {{u"ok"_qs, false}, {u"error"_qs, QString::fromLocal8Bit(e.what())}});
        return;
    }
    reply(c, {{u"ok"_qs, true}, {u"value"_qs, value}});
}

void ControlServer::startWait(Connection *c, const QJsonObject &req)
{
    QString name;
    try {
        name = nameOf(req);
    } catch (const Failure &f) {
        reply(c, {{u"ok"_qs, false}, {u"error"_qs, f.message}});
        return;
    }
    const int timeoutMs = req.value(u"timeoutMs").toInt(5000);
    const bool wantShown = req.value(u"visible").toBool(true);
    // Waiting for something to go: a popup that is still fading out covers
    // the window and takes its taps, so it is gone only once it is hidden.
    auto present = [wantShown](QObject *o) {
        // For a popup fading out, "opened" is already false while "visible" is still true, so it
        // still counts as present here.
        if (!wantShown && o->property("opened").isValid())
            return o->property("visible").toBool();
        return isShown(o);
    };
    // The lookup runs afresh on every check, so objects created or destroyed during the wait are
    // noticed. One present match is enough for "show", while "hide" needs all of them gone and
    // holds at once when none exists.
    auto satisfied = [name, wantShown, present] {
        bool shown = false;
        for (QObject *o : findObjects(name))
            shown = shown || present(o);
        return shown == wantShown;
    };
    // Besides stopping pump, this tells the disconnect handler to leave `c` alive, since the
    // lambdas below still use it.
    c->busy = true;
    // Shared by the copies of the check held by the repeating timer and the single shot, so that
    // whichever ends the wait stops the other.
    struct Progress
    {
        QElapsedTimer clock;
        bool done = false;
    };
    auto progress = std::make_shared<Progress>();
    progress->clock.start();
    auto *timer = new QTimer(this);
    auto finish = [this, c, timer, progress](const QJsonObject &rep) {
        // Must be set before anything else: a check still queued would otherwise finish the wait
        // twice and touch a `c` that may be deleted below.
        progress->done = true;
        timer->stop();
        timer->deleteLater();
        c->busy = false;
        if (!c->socket) { // the driver went away while waiting
            m_connections.removeOne(c);
            delete c;
            return;
        }
        reply(c, rep);
        // Picks up requests that arrived during the wait. It needs busy cleared first, or it would
        // return at once.
        pump(c);
    };
    auto check = [=] {
        if (progress->done)
            return;
        // The condition is tested before the clock, so a wait that comes true right at its
        // deadline succeeds, and a timeout of 0 still gets one test. Expiry is noticed on a tick:
        // with 50 ms the error comes at about 60.
        if (satisfied())
            finish({{u"ok"_qs, true}, {u"value"_qs, progress->clock.elapsed()}});
        else if (progress->clock.elapsed() >= timeoutMs)
            finish({{u"ok"_qs, false},
                    {u"error"_qs, QStringLiteral("timed out after %1 ms waiting for \"%2\" to %3")
                                      .arg(timeoutMs)
                                      .arg(name, wantShown ? u"show"_qs : u"hide"_qs)}});
    };
    connect(timer, &QTimer::timeout, this, check);
    timer->start(20);
    // Already true: answer on the next turn of the loop without a tick's delay.
    QTimer::singleShot(0, this, check);
}

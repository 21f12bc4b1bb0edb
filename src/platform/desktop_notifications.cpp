/*
 * Sends notices to the desktop's notification service over D-Bus and turns the service's signals
 * back into signals that carry the caller's key. show() sends at once or, while an earlier call
 * for the key is unanswered, parks the notice. The answer brings the service's id, by which the
 * notice is later replaced, closed and recognised. Two maps hold this state, key to entry and id
 * to key. Notify and CloseNotification are sent without waiting, so answers arrive later through
 * the event loop.
 */
#include "desktop_notifications.h"

#include "platform/platform_log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QVariantMap>

#include <optional>

#ifdef WN_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kIconName = QStringLiteral("wispernest");
const QString kOpenAction = QStringLiteral("open");
const QString kQuitAction = QStringLiteral("quit");

// The service's expire_timeout: its own default, or never.
constexpr int kServiceDefaultTimeout = -1;
constexpr int kNoTimeout = 0;

// A QPointer turns null when its object is destroyed, so instance() falls back to the default or
// makes a new one instead of returning a dangling pointer.
QPointer<DesktopNotifications> s_default;
QPointer<DesktopNotifications> s_forTest;

} // namespace

struct DesktopNotifications::Private
{
    // One notice key's life with the service: the id the service gave it
    // (0 until the first Notify answered), a Notify in flight, and what to
    // do once it answers.
    struct Entry
    {
        uint id = 0;
        bool inFlight = false;
        // At most one of next and closeWhenAnswered is pending: show() clears the flag and close()
        // empties next, so the last call wins.
        std::optional<Notice> next;
        bool closeWhenAnswered = false;
    };

    bool busUsable = false;
    QString connectionName; // a private connection (tests), or "" for the session bus
    QHash<QString, Entry> entries;
    // Filled only from answers to Notify; the service's signals carry just an id, and this map
    // leads back to the key.
    QHash<uint, QString> keyById;
    bool unavailableReported = false;

#ifdef WN_HAVE_DBUS
    QDBusConnection bus() const
    {
        return connectionName.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName);
    }
#endif
};

DesktopNotifications::DesktopNotifications(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
#ifdef WN_HAVE_DBUS
    // Asking for the session bus with nothing in the environment would make
    // the D-Bus library start a bus of its own ("autolaunch"): a desktop
    // without a session bus has no notices, and that is all.
    const bool named = !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const bool standard = !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
    // The two checks stand first because && then skips sessionBus() when neither an address nor
    // the socket file was found.
    d->busUsable = (named || standard) && QDBusConnection::sessionBus().isConnected();
    connectBus();
#endif
}

DesktopNotifications::DesktopNotifications(const QString &busAddress, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
#ifdef WN_HAVE_DBUS
    // Qt looks connections up by name; the object's own address in hex keeps the name distinct
    // among living objects.
    d->connectionName = QStringLiteral("wispernest-notices-%1").arg(quintptr(this), 0, 16);
    d->busUsable = QDBusConnection::connectToBus(busAddress, d->connectionName).isConnected();
    connectBus();
#else
    Q_UNUSED(busAddress);
#endif
}

DesktopNotifications::~DesktopNotifications()
{
#ifdef WN_HAVE_DBUS
    // The session bus connection is shared by the whole process, so only a private one is closed
    // here.
    if (!d->connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(d->connectionName);
#endif
}

void DesktopNotifications::connectBus()
{
#ifdef WN_HAVE_DBUS
    if (!d->busUsable)
        return;
    // Any sender: the service's unique name changes when it restarts.
    QDBusConnection bus = d->bus();
    // The slots are named as text, so the compiler does not notice when one is renamed or its
    // argument types change.
    bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
    bus.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
#endif
    connect(this, &DesktopNotifications::actionInvoked, this, &DesktopNotifications::onResidentAction);
}

DesktopNotifications *DesktopNotifications::instance()
{
    if (s_forTest)
        return s_forTest;
    if (!s_default)
        s_default = new DesktopNotifications(QCoreApplication::instance());
    return s_default;
}

void DesktopNotifications::setInstanceForTest(DesktopNotifications *notifications)
{
    s_forTest = notifications;
}

bool DesktopNotifications::hasBus() const
{
    return d->busUsable;
}

// True from the moment show() has made the entry, so also before the service has answered, and
// still true after a close() that waits for that answer.
bool DesktopNotifications::isShown(const QString &key) const
{
    return d->entries.contains(key);
}

void DesktopNotifications::show(const QString &key, const Notice &notice)
{
    if (!d->busUsable)
        return;
    // An unknown key gets a fresh entry with id 0, which tells the service to show a new notice
    // rather than replace one.
    Private::Entry &entry = d->entries[key];
    entry.closeWhenAnswered = false;
    if (entry.inFlight) {
        // The id to replace is not known yet: the latest notice goes once
        // the service answered, those in between are never seen anyway.
        entry.next = notice;
        return;
    }
    send(key, notice);
}

void DesktopNotifications::send(const QString &key, const Notice &notice)
{
#ifdef WN_HAVE_DBUS
    Private::Entry &entry = d->entries[key];
    // Notify takes the actions as one flat list in which ids and labels alternate: "open", "Open",
    // "quit", "Quit".
    QStringList actions;
    for (const auto &[id, label] : notice.actions)
        actions << id << label;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("wispernest"));
    if (!notice.category.isEmpty())
        hints.insert(QStringLiteral("category"), notice.category);
    if (notice.resident)
        hints.insert(QStringLiteral("resident"), true);
    // The hint has to travel as a byte, and a plain int would go out as another D-Bus type; 1 is
    // normal, 2 is critical.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(notice.urgent ? 2 : 1)));

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QCoreApplication::applicationName() << entry.id << kIconName << notice.summary << notice.body << actions
         << hints << (notice.resident ? kNoTimeout : kServiceDefaultTimeout);
    // From here until the answer, show() and close() only note their wish in the entry, so at most
    // one Notify per key is under way.
    entry.inFlight = true;
    auto *watcher = new QDBusPendingCallWatcher(d->bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        // Looked up afresh by the copied key, because a reference into the hash may not survive
        // inserts made while the call was under way.
        auto it = d->entries.find(key);
        if (it == d->entries.end())
            return;
        it->inFlight = false;
        if (reply.isError()) {
            // No service (or a broken one): said once, then silence.
            if (!d->unavailableReported) {
                d->unavailableReported = true;
                qCDebug(lcPlatform).noquote() << "no desktop notices:" << reply.error().message();
            }
            // This also drops a parked notice or a waiting close; the next show() under the key
            // starts anew with id 0.
            d->entries.erase(it);
            return;
        }
        const uint previous = it->id;
        it->id = reply.value();
        // The service may answer with a new id, for example 9 when 7 was to be replaced but had
        // already gone. The old 7 is then removed so that it no longer leads to this key.
        if (previous != 0 && previous != it->id)
            d->keyById.remove(previous);
        d->keyById.insert(it->id, key);
        // inFlight is already false here, so close() takes its direct path and uses the id just
        // stored.
        if (it->closeWhenAnswered) {
            close(key);
        } else if (it->next) {
            // Emptied before sending, or the next answer would send the same notice again.
            const Notice next = *std::exchange(it->next, std::nullopt);
            send(key, next);
        }
    });
#else
    Q_UNUSED(key);
    Q_UNUSED(notice);
#endif
}

void DesktopNotifications::close(const QString &key)
{
    auto it = d->entries.find(key);
    if (it == d->entries.end())
        return;
    // The entry may hold no id yet, or one that the answer is about to change, so the close waits
    // for the answer.
    if (it->inFlight) {
        it->next.reset();
        it->closeWhenAnswered = true;
        return;
    }
    const uint id = it->id;
    d->entries.erase(it);
    d->keyById.remove(id);
#ifdef WN_HAVE_DBUS
    if (id != 0 && d->busUsable) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        call << id;
        d->bus().asyncCall(call);
    }
#endif
}

void DesktopNotifications::onActionInvoked(uint id, const QString &action)
{
    // An unknown id gives an empty key, which filters out the notices of other clients.
    const QString key = d->keyById.value(id);
    if (!key.isEmpty())
        Q_EMIT actionInvoked(key, action);
}

void DesktopNotifications::onClosed(uint id, uint reason)
{
    Q_UNUSED(reason);
    const auto at = d->keyById.find(id);
    if (at == d->keyById.end())
        return;
    // Copied before the erase, which invalidates the iterator; the key is still needed for the
    // entry and the signal.
    const QString key = *at;
    d->keyById.erase(at);
    // A newer Notify under the key may be on its way; only the notice that
    // closed goes.
    auto entry = d->entries.find(key);
    // If notice 7 expires while its replacement is in flight, the entry stays, and the answer then
    // gives it the new id.
    if (entry != d->entries.end() && entry->id == id && !entry->inFlight)
        d->entries.erase(entry);
    Q_EMIT closed(key);
}

// ---------------------------------------------------------------- resident notice

bool DesktopNotifications::serviceAvailable() const
{
#ifdef WN_HAVE_DBUS
    if (!d->busUsable)
        return false;
    QDBusConnectionInterface *bus = d->bus().interface();
    if (!bus)
        return false;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    if (bus->isServiceRegistered(service).value())
        return true;
    // A service that is not running still counts when the bus can start it on demand.
    return bus->activatableServiceNames().value().contains(service);
#else
    return false;
#endif
}

void DesktopNotifications::showResident(const QString &summary, const QString &body)
{
    Notice notice;
    notice.summary = summary;
    notice.body = body;
    notice.resident = true;
    notice.actions = {{DefaultAction, QStringLiteral("Open")},
                      {kOpenAction, QStringLiteral("Open")},
                      {kQuitAction, QStringLiteral("Quit")}};
    show(ResidentKey, notice);
}

void DesktopNotifications::hideResident()
{
    close(ResidentKey);
}

void DesktopNotifications::onResidentAction(const QString &key, const QString &action)
{
    if (key != ResidentKey)
        return;
    // Any id other than "quit" opens, which covers both the "Open" button and a click on the
    // notice itself.
    if (action == kQuitAction)
        Q_EMIT residentQuitRequested();
    else
        Q_EMIT residentOpenRequested();
}

// The conversation page, its send sheets, the delete question and the
// receiving side's request dialogs in the real root view, offscreen, in both
// themes: what each state must show (saved as PNGs under the build folder),
// where the bubbles sit, and the controls driven through the view, sending
// to a stand-in peer on loopback.

#include "test_main_page_state_fixture.h"

#include "net/http_server.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "core/resume_service.h"
#include "platform/app_clock.h"
#include "platform/desktop_opener.h"
#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "transfer/interrupted_sends.h"
#include "ui/connection_page/connection_page_state.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Records, sessions and the register of open pages go by kPeer, while kLabel is only the title of
// a trusted page. They differ so that a check on the title also shows which of the two the page
// used.
const QString kPeer = QStringLiteral("Desk-PC");
const QString kLabel = QStringLiteral("Office PC");
// Long enough, at 47 characters, to overrun the bubble cap at both widths conversation() runs
// with; that test requires the name to come out truncated.
const QString kLongName = QStringLiteral("holiday-photos-lake-como-2023-final-edit-v2.zip");

// Builds a record of the peer with a fixed day and hour, so labels and pictures come out the same
// on each run. The minute must stay within 0 to 59 or the QTime is invalid. Within a test the
// callers pass rising minutes, so the order of adding and the order in time agree.
TransferRecord historyRecord(const QString &name, bool sent, int minute, qint64 size)
{
    TransferRecord r;
    r.fileName = name;
    r.fileSize = size;
    r.sent = sent;
    r.otherDevice = kPeer;
    r.time = QDateTime(QDate(2024, 5, 1), QTime(14, minute));
    return r;
}

// What one file bubble of the sample conversation must show.
struct Bubble
{
    TransferRecord record;
    // Differs from the record's own file name only for a deleted sensitive text, whose bubble
    // shows a fixed phrase instead.
    QString shownName;
    QString icon;
};

// The sample conversation, oldest first: a notice, then one bubble of each
// kind.
struct Conversation
{
    // Kept apart from the bubbles so that bubbles.size() can be compared directly with the number
    // of file bubbles on screen.
    TransferRecord notice;
    QList<Bubble> bubbles;

    Conversation()
    {
        // A notice has no file: its sentence travels in the record's file name, and its size is 0.
        notice = historyRecord(QStringLiteral("Paired with Desk-PC"), false, 3, 0);
        notice.isSystemMessage = true;
        TransferRecord failed = historyRecord(QStringLiteral("budget.xlsx"), true, 9, 52000);
        failed.failed = true;
        // The record keeps its real file name after the text is deleted. Tests still find the
        // bubble by that name, although the bubble displays something else.
        TransferRecord gone = historyRecord(QStringLiteral("text_1714572202123.txt"), false, 11, 42);
        gone.isSensitive = true;
        gone.sensitiveDeleted = true;
        TransferRecord secret = historyRecord(QStringLiteral("text_1714572302123.txt"), true, 12, 18);
        secret.isSensitive = true;
        // The order must follow the minutes above (5, 7, 9, 11, 12), because conversation()
        // compares the bubble at position i on screen with entry i here.
        bubbles = {
            {historyRecord(kLongName, false, 5, 1572864), kLongName, "download"},
            {historyRecord(QStringLiteral("report.pdf"), true, 7, 245760), "report.pdf", "upload"},
            {failed, "budget.xlsx", "warning"},
            {gone, QStringLiteral("Sensitive text — deleted"), "lock"},
            {secret, secret.fileName, "lock"},
        };
    }

    void addToHistory() const
    {
        TransferHistory::add(notice);
        for (const Bubble &b : bubbles)
            TransferHistory::add(b.record);
    }

    const Bubble *find(const QString &fileName) const
    {
        for (const Bubble &b : bubbles)
            if (b.record.fileName == fileName)
                return &b;
        return nullptr;
    }
};

// A page for a saved peer, with its label and the trusted flag set. Passing std::nullopt gives a
// peer without a known address, which is how bottomBar() makes its offline rows. Tests that really
// send build their own page instead, with the port of their loopback server.
ConnectionPage trustedPage(std::optional<QString> ip = QStringLiteral("192.168.1.40"))
{
    return {kPeer, kLabel, std::move(ip), true, 4569, {}};
}

// The item's rectangle in window coordinates, rounded to whole pixels, which is why position
// checks allow a deviation of 1. QRect::right() is left + width - 1, so a caller that wants the
// outer edge has to add 1.
QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// The point that mouse events are aimed at. It is only right while the item stands still, so
// callers wait for page and popup transitions to end first.
QPoint centre(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// True only if the whole rectangle lies within the window; an item cut off at an edge or with zero
// width or height fails. The item must not be null and must belong to a window.
bool insideWindow(QQuickItem *item)
{
    const QRect r = sceneRect(item);
    const QRect window(QPoint(0, 0), item->window()->size());
    return r.width() > 0 && r.height() > 0 && window.contains(r);
}

// Blends a translucent colour over an opaque one, since a grabbed pixel holds the result of the
// blend and not the theme's own value. With alpha 0.5, a channel of 200 over 100 gives 200 * 0.5 +
// 100 * 0.5 = 150.
QColor flat(const QColor &c, const QColor &under)
{
    const double a = c.alphaF();
    auto mix = [&](int t, int u) { return int(std::lround(t * a + u * (1 - a))); };
    return QColor(mix(c.red(), under.red()), mix(c.green(), under.green()), mix(c.blue(), under.blue()));
}

// Compares channel by channel and ignores alpha. With the default tolerance 100 matches 106 but
// not 107, and one channel out of range is enough to fail.
bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// The keys go to the window, which passes them to whichever item has the focus, so the target
// field must be focused first. QTest maps each char to a key, hence ASCII only.
void typeText(QQuickWindow *window, const QByteArray &ascii)
{
    for (const char c : ascii)
        QTest::keyClick(window, c);
}

// Waits until the window has drawn a frame (layouts settle when it polishes).
void nextFrame(QQuickWindow *window)
{
    // The spy has to exist before the update is requested, or a frame swapped in between would be
    // missed. After 3 seconds without a frame the function simply returns, and the caller's next
    // check decides.
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
}

// Waits for a fresh frame first, so the picture shows the current state and not the one before the
// last change. The fixed format gives the pixel reads and the PNGs one common layout.
QImage grab(QQuickWindow *window)
{
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

// The request dialogs' answers, written by the coroutines that ask.
struct FileAnswer
{
    // Set last by the asking coroutine, so once a test sees it true the other fields hold their
    // final values.
    bool done = false;
    // Has three outcomes: true for accepted, false for declined, and empty when the dialog was
    // closed without an answer, as Escape does.
    std::optional<bool> accepted;
    int pagesOpened = 0;
};
struct AutoAnswer
{
    bool done = false;
    // Unlike FileAnswer, this cannot tell a refusal from a closed dialog: askAutoAccept() turns a
    // missing answer into false.
    bool accepted = false;
    bool autoAccept = false;
    int pagesOpened = 0;
};

// Asks through the page as the core's person would; the pages it opens on
// "Accept" are counted.
QCoro::Task<IncomingAnswer> ask(MainPageState *hub, QString sender, QString file, qint64 size, bool withBox,
                                bool isFriend, int *pagesOpened)
{
    // Connected before the question is put, so that a page opened while the answer is being
    // handled is counted. The signal belongs to the hub and not to one request: with two questions
    // pending, a page opened for either raises both counters.
    const QMetaObject::Connection opened =
        QObject::connect(hub, &MainPageState::connectionPageRequested, [pagesOpened] { ++*pagesOpened; });
    IncomingQuestion question;
    question.senderName = sender;
    question.fileName = file;
    question.size = size;
    question.withAutoAcceptBox = withBox;
    question.friendWording = isFriend;
    // The coroutine is suspended here until the dialog is answered or closed. The strings are
    // parameters taken by value, so they live in the coroutine's frame and outlast the caller's
    // temporaries.
    const IncomingAnswer answer = co_await hub->askFileRequest(question);
    QObject::disconnect(opened);
    co_return answer;
}

// Tests call this without awaiting it. A QCoro task starts running at the call and carries on when
// the returned task is dropped, so the question is already put when the call returns. The out
// object is written later and must still exist when the dialog closes.
QCoro::Task<> askFile(MainPageState *hub, QString sender, QString file, qint64 size, FileAnswer *out)
{
    // The optional is passed on as it is, which lets requestDialogs_stacked() tell Escape from
    // "Decline".
    out->accepted = (co_await ask(hub, sender, file, size, false, false, &out->pagesOpened)).accepted;
    out->done = true;
}

QCoro::Task<> askAutoAccept(MainPageState *hub, QString sender, QString file, qint64 size, bool isFriend,
                            AutoAnswer *out)
{
    // Asks with the auto-accept box. isFriend only selects the wording: the permanent one for a
    // friend, the one limited to this session otherwise.
    const IncomingAnswer answer = co_await ask(hub, sender, file, size, true, isFriend, &out->pagesOpened);
    out->accepted = answer.accepted.value_or(false);
    out->autoAccept = answer.autoAccept;
    out->done = true;
}

// A peer on loopback that declines every offer and remembers what it was
// offered.
struct DecliningPeer
{
    // The route's handler captures this, so the object must stay at its address while the server
    // can still take requests. Tests call listen() themselves and then read the port for the page
    // they open.
    HttpServer server;
    QList<QJsonObject> offers;

    DecliningPeer()
    {
        server.route("POST", "/filerequest", [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            // Recorded before the refusal is sent, so an offer is in the list by the time the
            // sender learns the outcome. A body that is not a JSON object would still count, as an
            // empty one.
            offers.append(QJsonDocument::fromJson(r.body).object());
            co_return HttpResponse::text(403, QStringLiteral("Declined"));
        });
    }
};

} // namespace

// Each test starts from the stores init() has just reset, builds its own ShellHarness, opens a
// page with openPage() and finds items by their object name. History and sessions are filled
// before the page opens, unless the test is about changes to an open page. State that the view
// shows is awaited, since delegates, popups and network replies arrive in later turns of the event
// loop.
class TestConnectionPageRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Raised before each test and each data row, so every run gets a preferences file of its own
    // (prefs-1, prefs-2 and so on) and no setting carries over.
    int prefsFile = 0;
    // Every test here fails when our QML printed a warning while it ran.
    std::unique_ptr<QmlWarningLog> qmlWarnings;

    // Items made by delegates and popups hang off the item tree: walk the
    // items, and the non-item objects they own (popups).
    static void collect(QQuickItem *root, const QString &name, QList<QObject *> &out)
    {
        // Goes depth first and adds a parent before its children, so results are in tree order.
        // That order decides which match shown() returns, and lets requestDialogs_stacked() take
        // the last match as the topmost dialog.
        if (root->objectName() == name)
            out.append(root);
        // Items among the QObject children are skipped here because the walk over childItems()
        // reaches them under their visual parent; taking both ways would list them twice.
        for (QObject *child : root->children())
            if (!qobject_cast<QQuickItem *>(child) && child->objectName() == name)
                out.append(child);
        for (QQuickItem *child : root->childItems())
            collect(child, name, out);
    }
    // Visible in Qt's sense: the item and its ancestors are not hidden. An item scrolled out of
    // view can still be in the result, so checks on position need insideWindow() or a comparison
    // of rectangles.
    static QList<QQuickItem *> shownItems(QQuickItem *root, const QString &name)
    {
        QList<QObject *> found;
        collect(root, name, found);
        QList<QQuickItem *> out;
        for (QObject *o : found)
            if (auto *i = qobject_cast<QQuickItem *>(o); i && i->isVisible())
                out.append(i);
        return out;
    }
    // The first visible match in tree order, or null if there is none. Tests use the null to
    // assert absence, as in !shown(shell, "emptyState").
    static QQuickItem *shown(ShellHarness &shell, const QString &name)
    {
        return shownItems(shell.window()->contentItem(), name).value(0);
    }
    static QQuickItem *shownIn(QQuickItem *root, const QString &name) { return shownItems(root, name).value(0); }
    static QObject *object(ShellHarness &shell, const QString &name)
    {
        QList<QObject *> found;
        collect(shell.window()->contentItem(), name, found);
        return found.value(0);
    }
    // A popup that has finished its enter transition.
    static bool popupOpened(ShellHarness &shell, const QString &name)
    {
        // Several popups can share a name, as two request dialogs do, so one open match is enough.
        // Qt's "opened" is true only while neither the enter nor the exit transition runs, which
        // makes it the signal that buttons have stopped moving.
        QList<QObject *> found;
        collect(shell.window()->contentItem(), name, found);
        for (QObject *o : found)
            if (o->property("opened").toBool())
                return true;
        return false;
    }
    // Sends a real mouse event through the window, so whatever lies on top at that point receives
    // it, even if that is not the target. A null target is recorded as a failure and ends only
    // this helper; the calling test goes on.
    static void click(ShellHarness &shell, QQuickItem *target, Qt::MouseButton button = Qt::LeftButton)
    {
        QVERIFY(target);
        QTest::mouseClick(shell.window(), button, {}, centre(target));
    }
    // A missing item yields a marker text, so a comparison fails with a readable message and not
    // with a crash on null.
    static QString text(QQuickItem *item)
    {
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }
    // The file bubbles on screen, top to bottom.
    static QList<QQuickItem *> fileBubbles(ShellHarness &shell)
    {
        // Tree order is the order in which the list made its delegates and need not match their
        // places on screen, so the bubbles are sorted by their top edge.
        QList<QQuickItem *> bubbles = shownItems(shell.window()->contentItem(), QStringLiteral("fileBubble"));
        std::sort(bubbles.begin(), bubbles.end(),
                  [](QQuickItem *a, QQuickItem *b) { return sceneRect(a).top() < sceneRect(b).top(); });
        return bubbles;
    }
    // Matches the record's file name and not the displayed text, so it also finds the bubble of a
    // deleted sensitive text. Null means no such bubble exists at the moment, either because the
    // entry is gone or because the list has not made its delegate.
    static QQuickItem *bubbleFor(ShellHarness &shell, const QString &fileName)
    {
        for (QQuickItem *b : fileBubbles(shell))
            if (b->property("fileName").toString() == fileName)
                return b;
        return nullptr;
    }

    // Opens a conversation page through the hub and waits until it is the
    // settled top page of the stack.
    static ConnectionPageState *openPage(ShellHarness &shell, ConnectionPage page)
    {
        // The hub creates the state at once, but the view puts the page on its stack later. The
        // returned pointer is therefore handed out only after the view has caught up.
        ConnectionPageState *state = shell.page.openConnectionPage(std::move(page));
        if (!state)
            return nullptr;
        QQuickItem *stack = shell.item("pageStack");
        const bool settled = QTest::qWaitFor(
            [&] {
                // Both conditions are needed: the new page becomes the current item while it is
                // still sliding in, and positions measured or clicked before "busy" ends would be
                // wrong.
                auto *top = stack->property("currentItem").value<QQuickItem *>();
                return top && top->objectName() == QLatin1String("connectionPage") && !stack->property("busy").toBool();
            },
            3000);
        return settled ? state : nullptr;
    }

    // Names come from the data tags, so a tag must be usable as a file name and unique across the
    // tests, or one picture overwrites another. The folder is made in initTestCase().
    static void save(const QImage &img, const QString &name)
    {
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + name + ".png"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends QStandardPaths to Qt's test locations, so the run does not touch the user's own
        // settings and data. It has to come before anything asks for such a path.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        qmlWarnings = std::make_unique<QmlWarningLog>();
        // These static hooks stay in place for the whole run and give the page a fixed name and a
        // loopback address. The lambdas are coroutines without captures, so nothing dangles if one
        // is resumed after the lambda object is gone.
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("Oslo-4821");
        };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };
    }

    // Runs before each data row as well. The stores are shared by the whole process, so whatever
    // the last test left in them would show up in the next one's pages.
    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        // A page puts its peer in this register while it is open. A test that failed before its
        // page closed would otherwise leave the peer marked as open.
        ConnectionPage::_openDevices.clear();
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    }

    // Runs after the test function has returned and its ShellHarness is destroyed, so warnings
    // printed while the view was being torn down are caught too.
    void cleanup()
    {
        // The handler set by tapOpensOnlyFilesThatAreThere() refers to a list local to that test,
        // so it must not outlive it.
        DesktopOpener::setHandlerForTest({});
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        PreferencesStore::resetForTest();
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    // ------------------------------------------------------------- the list

    void conversation_data()
    {
        // Two themes times two widths give four rows. The tag, such as "conversation_360_dark", is
        // also the name of the saved picture.
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width");
        for (const bool dark : {false, true})
            for (const int width : {440, 360})
                QTest::newRow(qPrintable(QStringLiteral("conversation_%1_%2").arg(width).arg(dark ? "dark" : "light")))
                    << dark << width;
    }

    // Bubbles on their sides, at most 72% of the window wide, with their
    // icons, names and labels; the notice in the middle; the transfer in
    // flight after the history with its bar at its progress.
    void conversation()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        const Conversation conversation;
        conversation.addToHistory();
        // Started before the page opens, so the page must pick up a transfer already under way.
        // 20,000,000 of 50,000,000 bytes is the 40% that the label and the bar are checked for.
        const QString incoming = ActiveTransferService::start(QStringLiteral("movie.mp4"), kPeer, false, 50'000'000);
        ActiveTransferService::update(incoming, 20'000'000);

        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        window->resize(width, 780);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // A resize can take effect later than the call. Bubble widths depend on the window's
        // width, so it must have arrived before the page is opened and measured.
        QTRY_COMPARE_WITH_TIMEOUT(window->width(), width, 2000);
        ConnectionPageState *state = openPage(shell, trustedPage());
        QVERIFY(state);
        QTRY_COMPARE_WITH_TIMEOUT(fileBubbles(shell).size(), conversation.bubbles.size(), 3000);

        QCOMPARE(text(shown(shell, "connectionTitle")), kLabel);
        QVERIFY(!shown(shell, "emptyState"));
        QVERIFY(!shown(shell, "sessionEndedBand"));
        QVERIFY(!shown(shell, "statusLine"));
        // With no file chosen the two source buttons take the place of the send button;
        // bottomBar() covers the other combinations.
        QVERIFY(!shown(shell, "sendButton"));
        QVERIFY(shown(shell, "fileSourceButton")->isEnabled());
        QVERIFY(shown(shell, "textSourceButton")->isEnabled());

        // Cut down to whole pixels: 440 * 0.72 = 316.8 gives 316, and 360 * 0.72 = 259.2 gives
        // 259.
        const int cap = int(width * 0.72);
        const QList<QQuickItem *> bubbles = fileBubbles(shell);
        for (int i = 0; i < bubbles.size(); ++i) {
            QQuickItem *bubble = bubbles[i];
            const Bubble &expected = conversation.bubbles[i];
            const TransferRecord &r = expected.record;
            const QString tag = r.fileName;
            // Also settles the order: the bubbles are sorted from top to bottom, so a history
            // shown in the wrong order fails here first.
            QCOMPARE(bubble->property("fileName").toString(), r.fileName);
            // At a width of 440 a sent bubble must end at 424. QRect reports 423 as its right
            // side, hence the + 1 in the comparison.
            const QRect rect = sceneRect(bubble);
            // Sent on the right, received on the left, 16 from the edge.
            if (r.sent)
                QVERIFY2(qAbs(rect.right() + 1 - (width - 16)) <= 1, qPrintable(tag));
            else
                QVERIFY2(qAbs(rect.left() - 16) <= 1, qPrintable(tag));
            QVERIFY2(bubble->width() <= cap + 0.5, qPrintable(tag));
            QQuickItem *name = shownIn(bubble, "bubbleName");
            // A file's name is isolated left to right (its extension drawn last).
            QCOMPARE(text(name), r.sensitiveDeleted ? expected.shownName
                                                    : QStringLiteral("\u2066%1\u2069").arg(expected.shownName));
            QCOMPARE(name->property("font").value<QFont>().italic(), r.sensitiveDeleted);
            QCOMPARE(bubble->property("iconName").toString(), expected.icon);
            // Built from the record's own labels, so this checks how the line is put together and
            // not how sizes and times are formatted.
            const QString labels = r.sizeLabel() + QStringLiteral("  ·  ") + r.timeLabel();
            QCOMPARE(text(shownIn(bubble, "bubbleMeta")), r.failed ? QStringLiteral("Not sent  ·  ") + labels : labels);
        }
        // A name too long for the cap fills it and is cut short.
        QQuickItem *longBubble = bubbleFor(shell, kLongName);
        // Equal and not just below: a bubble whose name does not fit must use the full cap before
        // the text is shortened.
        QCOMPARE(longBubble->width(), qreal(cap));
        QVERIFY(shownIn(longBubble, "bubbleName")->property("truncated").toBool());

        QQuickItem *notice = shown(shell, "systemNotice");
        QVERIFY(notice);
        QCOMPARE(text(shownIn(notice, "noticeText")), conversation.notice.fileName);
        QCOMPARE(text(shownIn(notice, "noticeTime")), QStringLiteral("2024-05-01  14:03"));
        // Half a pixel is lost to rounding when a width is odd, so a deviation of 1 is accepted.
        QVERIFY(qAbs(sceneRect(notice).center().x() - width / 2) <= 1);
        QVERIFY(sceneRect(notice).bottom() < sceneRect(bubbles.first()).top());

        QQuickItem *active = shown(shell, "activeBubble");
        QVERIFY(active);
        QCOMPARE(text(shownIn(active, "activeName")), QStringLiteral("\u2066movie.mp4\u2069"));
        QVERIFY(qAbs(sceneRect(active).left() - 16) <= 1);
        QVERIFY(active->width() <= cap + 0.5);
        QVERIFY(sceneRect(active).top() > sceneRect(bubbles.last()).bottom());
        QVERIFY(text(shownIn(active, "activeProgressLabel")).endsWith(QStringLiteral("40%")));
        QQuickItem *track = shownIn(active, "activeProgressTrack");
        QCOMPARE(track->height(), 3.0);
        // Compared with the track's measured width, so the check holds at both window widths; half
        // a pixel covers rounding.
        QVERIFY(qAbs(shownIn(active, "activeProgressFill")->width() - track->width() * 0.4) < 0.5);

        const QImage img = grab(window);
        // Saved before the colours are checked, so a failed colour check still leaves the picture
        // to look at.
        save(img, QTest::currentDataTag());

        // Fills: sent on accent, received on surface, the failed send in a
        // light red.
        const OceanTheme &theme = OceanTheme::forBrightness(dark);
        auto fillOf = [&](const QString &fileName) {
            // Reads 5 pixels in from the left edge at half height, which is within the bubble's
            // fill but clear of its rounded corners and its content. Scene coordinates serve as
            // pixel coordinates here, which holds at a device pixel ratio of 1.
            const QRect r = sceneRect(bubbleFor(shell, fileName));
            return img.pixelColor(r.left() + 5, r.center().y());
        };
        QVERIFY(near(fillOf("report.pdf"), theme.accent));
        QVERIFY(near(fillOf(kLongName), flat(theme.surface, theme.background)));
        const QColor failedFill = fillOf("budget.xlsx");
        // The tint is checked by how far red leads and not by an exact colour. A fill of (250,
        // 230, 235) passes, since 250 > 242 and 250 > 243, while an even grey fails.
        QVERIFY2(failedFill.red() > failedFill.green() + 12 && failedFill.red() > failedFill.blue() + 8,
                 qPrintable(failedFill.name()));
        // In a failed bubble the name and the line below it share one colour.
        QCOMPARE(shownIn(bubbleFor(shell, "budget.xlsx"), "bubbleName")->property("color").value<QColor>(),
                 shownIn(bubbleFor(shell, "budget.xlsx"), "bubbleMeta")->property("color").value<QColor>());
    }

    void emptyState_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        // The trusted text carries a line break so that the label gets its own line; the session
        // text names nobody.
        const QString trustedText = QStringLiteral("No files shared yet with\nOffice PC");
        const QString sessionText = QStringLiteral("No files shared this session");
        QTest::newRow("empty_trusted_light") << false << true << kLabel << trustedText;
        QTest::newRow("empty_trusted_dark") << true << true << kLabel << trustedText;
        QTest::newRow("empty_session_light") << false << false << kPeer << sessionText;
        QTest::newRow("empty_session_dark") << true << false << kPeer << sessionText;
    }

    // Nothing shared yet: the chat icon and the line for a saved peer (with
    // its label on a line of its own) or for a session.
    void emptyState()
    {
        QFETCH(bool, dark);
        QFETCH(bool, trusted);
        QFETCH(QString, title);
        QFETCH(QString, message);
        // Another peer's history stays out of this page.
        TransferRecord other = historyRecord(QStringLiteral("elsewhere.txt"), true, 1, 10);
        other.otherDevice = QStringLiteral("Pixel 7");
        TransferHistory::add(other);
        // The session matches the address and name of the session rows' page. It is set up for the
        // trusted rows too, where it must not change what the page says.
        SessionPair::establish(QStringLiteral("192.168.1.41"), kPeer, std::nullopt, false);

        ShellHarness shell(dark);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        // The session page has no label, so its title has to fall back to the device name.
        ConnectionPage page =
            trusted ? trustedPage()
                    : ConnectionPage{kPeer, std::nullopt, QStringLiteral("192.168.1.41"), false, 4567, {}};
        QVERIFY(openPage(shell, std::move(page)));
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "emptyState"), 2000);
        QCOMPARE(text(shown(shell, "emptyStateText")), message);
        QCOMPARE(text(shown(shell, "connectionTitle")), title);
        // The list must be absent, not merely empty, and the other device's record must not bring
        // it back.
        QVERIFY(!shown(shell, "entriesList"));
        QVERIFY(fileBubbles(shell).isEmpty());
        save(grab(shell.window()), QTest::currentDataTag());
    }

    void interruptedSends_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("interrupted_light") << false;
        QTest::newRow("interrupted_dark") << true;
    }

    // Sends to this device that a cut left unfinished show above the bottom
    // bar, each with what went and its buttons; another device's do not.
    void interruptedSends()
    {
        QFETCH(bool, dark);
        // init() does not clear this store, so the test empties it before use and again at its
        // end.
        InterruptedSends::resetForTest();
        // The path points nowhere because these rows are only displayed and discarded; nothing
        // here reads the file.
        const auto keep = [](const QString &device, const QString &name, qint64 size, qint64 sent) {
            InterruptedSend send;
            send.device = device;
            send.name = name;
            send.path = QStringLiteral("/nowhere/") + name;
            send.size = size;
            send.sentBytes = sent;
            send.interruptedMs = AppClock::nowMs();
            InterruptedSends::keep(send);
        };
        // Shifts by 30 and 20 give 1024-based sizes, so 4LL << 30 must read "4.0 GB" and 812LL <<
        // 20 "812 MB". The LL suffix matters: 4 << 30 does not fit into an int.
        keep(kPeer, QStringLiteral("holiday-video.mp4"), 4LL << 30, 812LL << 20);
        keep(kPeer, QStringLiteral("scan.pdf"), 3LL << 20, 1LL << 20);
        keep(QStringLiteral("Pixel 7"), QStringLiteral("elsewhere.bin"), 1LL << 20, 1LL << 19);

        ShellHarness shell(dark);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        QVERIFY(openPage(shell, trustedPage()));
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "interruptedSends"), 2000);
        // Three sends are kept, but the third belongs to another device and must not be counted.
        QCOMPARE(text(shown(shell, "interruptedTitle")), QStringLiteral("2 transfers interrupted"));
        QVERIFY(shown(shell, "retryAllButton"));
        QList<QQuickItem *> names = shownItems(shell.window()->contentItem(), "interruptedName");
        QList<QQuickItem *> details = shownItems(shell.window()->contentItem(), "interruptedDetail");
        // Names and details are collected separately and paired by index, so both lists must have
        // the same row order, which is the order in which the sends were kept.
        QCOMPARE(names.size(), 2);
        QCOMPARE(text(names[0]), QStringLiteral("holiday-video.mp4"));
        QCOMPARE(text(details[0]), QStringLiteral("812 MB of 4.0 GB sent"));
        QCOMPARE(text(names[1]), QStringLiteral("scan.pdf"));
        QCOMPARE(text(details[1]), QStringLiteral("1.0 MB of 3.0 MB sent"));
        QCOMPARE(shownItems(shell.window()->contentItem(), "resumeButton").size(), 2);
        QCOMPARE(shownItems(shell.window()->contentItem(), "discardButton").size(), 2);
        save(grab(shell.window()), QTest::currentDataTag());

        // "Discard" on the first row forgets that send; the other stays.
        QVERIFY(ResumeService::instance());
        click(shell, shownItems(shell.window()->contentItem(), "discardButton").first());
        // The row goes away after the click has been handled, so the count is awaited. It has to
        // reach exactly 1, which also shows that only one send was dropped.
        QTRY_COMPARE_WITH_TIMEOUT(shownItems(shell.window()->contentItem(), "interruptedName").size(), 1, 2000);
        QCOMPARE(text(shown(shell, "interruptedName")), QStringLiteral("scan.pdf"));
        // Looks in the store as well, since a row could vanish from the view while the send is
        // still kept.
        QVERIFY(!InterruptedSends::find(kPeer, QStringLiteral("holiday-video.mp4")));
        InterruptedSends::resetForTest();
    }

    // A long history opens scrolled to its end, and a record that arrives
    // while the page is open scrolls into view.
    void scrollsToTheEnd()
    {
        // Thirty records are far more than the window can show. Odd ones are sent and even ones
        // received, and the number is padded to two digits, so the last is "file-29.bin".
        for (int i = 0; i < 30; ++i)
            TransferHistory::add(
                historyRecord(QStringLiteral("file-%1.bin").arg(i, 2, 10, QLatin1Char('0')), i % 2, i, 1000 + i));
        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        QVERIFY(openPage(shell, trustedPage()));
        QQuickItem *list = shown(shell, "entriesList");
        QVERIFY(list);
        // A list short enough to fit is at its end with contentY 0, so both conditions are needed
        // to show that it really scrolled.
        QTRY_VERIFY_WITH_TIMEOUT(list->property("atYEnd").toBool() && list->property("contentY").toReal() > 0, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(bubbleFor(shell, "file-29.bin"), 2000);

        // Scrolled back to the top, then a new record arrives.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        // The list must have left its end first, or the check after the new record would pass
        // without any scrolling.
        QTRY_VERIFY_WITH_TIMEOUT(!list->property("atYEnd").toBool(), 2000);
        TransferHistory::add(historyRecord(QStringLiteral("late.bin"), false, 45, 10));
        QTRY_VERIFY_WITH_TIMEOUT(list->property("atYEnd").toBool(), 3000);
        QQuickItem *late = bubbleFor(shell, "late.bin");
        QVERIFY(late);
        // Being at the end is not enough: the whole new bubble has to lie within the visible part
        // of the list.
        QVERIFY(sceneRect(list).contains(sceneRect(late)));
    }

    // ------------------------------------------- status line and bottom bar

    void bottomBar_data()
    {
        // The first five columns set the page's state and the rest say what must follow from it.
        // textEnabled is read only in rows without a send button whose session is still running,
        // because the source buttons are hidden otherwise.
        QTest::addColumn<bool>("hasIp");
        QTest::addColumn<bool>("fileChosen");
        QTest::addColumn<bool>("sending");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<QString>("status");
        // Expected: "" = no send button, else its label.
        QTest::addColumn<QString>("sendLabel");
        QTest::addColumn<bool>("sendEnabled");
        QTest::addColumn<bool>("textEnabled");
        // Expected status glyph: "" = no status line, "spinner", or an icon.
        QTest::addColumn<QString>("statusGlyph");

        QTest::newRow("online") << true << false << false << false << ""
                                << "" << false << true << "";
        QTest::newRow("offline") << false << false << false << false << ""
                                 << "" << false << false << "";
        // A chosen file keeps its button without an address, but the button is disabled and its
        // label gives the reason.
        QTest::newRow("offline_file_chosen") << false << true << false << false << ""
                                             << "Device offline — queued" << false << false << "";
        QTest::newRow("online_file_chosen") << true << true << false << false << ""
                                            << "Send to Office PC" << true << true << "";
        // While sending, the button stays in place with another label and is disabled, so the same
        // file cannot be sent twice by a second click.
        QTest::newRow("sending") << true << true << true << false << "Connecting..."
                                 << "Sending..." << false << true << "spinner";
        QTest::newRow("sent") << true << false << false << false << "Sent!"
                              << "" << false << true << "checkCircle";
        QTest::newRow("declined") << true << true << false << false << "Office PC declined the file."
                                  << "Send to Office PC" << true << true << "info";
        // The file and the status are set on purpose: an ended session must hide both the button
        // and the status line although there would be something to show.
        QTest::newRow("session_ended") << true << true << false << true << "Sent!"
                                       << "" << false << false << "";
    }

    // The status line's glyph, the send button's label and its enable rule,
    // the "Text" source's enable rule, the online dot, and the band that
    // replaces the bottom bar once the session has ended.
    void bottomBar()
    {
        QFETCH(bool, hasIp);
        QFETCH(bool, fileChosen);
        QFETCH(bool, sending);
        QFETCH(bool, ended);
        QFETCH(QString, status);
        QFETCH(QString, sendLabel);
        QFETCH(bool, sendEnabled);
        QFETCH(bool, textEnabled);
        QFETCH(QString, statusGlyph);
        Conversation().addToHistory();

        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        ConnectionPageState *state =
            openPage(shell, trustedPage(hasIp ? std::optional(QStringLiteral("192.168.1.40")) : std::nullopt));
        QVERIFY(state);
        if (fileChosen) {
            // Written straight into the state, which skips the picker and the review sheet. The
            // file does not exist, which does not matter because this test never presses the
            // button.
            state->_selectedFileName = QStringLiteral("report.pdf");
            state->_selectedFilePath = dir.filePath(QStringLiteral("report.pdf"));
            state->_selectedFileSize = 245760;
        }
        state->_isSending = sending;
        state->_sessionEnded = ended;
        state->_status = status;
        // Direct writes to the fields tell the view nothing; without this call it would go on
        // showing the values from before.
        state->redraw();

        const OceanTheme &theme = OceanTheme::light();
        // An address alone is not enough for the online colour: in an ended session the dot turns
        // grey even when the address is known.
        QCOMPARE(shown(shell, "onlineDot")->property("color").value<QColor>(),
                 hasIp && !ended ? theme.success : theme.textSecondary);
        QCOMPARE(shown(shell, "onlineDot")->width(), 9.0);
        // The band and the bar exclude each other, so each is checked against the opposite value
        // of the same flag.
        QCOMPARE(bool(shown(shell, "sessionEndedBand")), ended);
        QCOMPARE(bool(shown(shell, "bottomBar")), !ended);
        if (ended)
            QCOMPARE(text(shown(shell, "sessionEndedText")), QStringLiteral("Session ended — viewing history"));
        // The history stays readable after the session ended.
        QVERIFY(shown(shell, "entriesList"));

        QQuickItem *send = shown(shell, "sendButton");
        // Compares presence with expectation in both directions, so an unexpected button fails as
        // well as a missing one.
        QCOMPARE(bool(send), !sendLabel.isEmpty());
        if (send) {
            QCOMPARE(text(send), sendLabel);
            QCOMPARE(send->isEnabled(), sendEnabled);
            QVERIFY(insideWindow(send));
            QVERIFY(!shown(shell, "fileSourceButton"));
        } else if (!ended) {
            QVERIFY(shown(shell, "fileSourceButton")->isEnabled());
            QCOMPARE(shown(shell, "textSourceButton")->isEnabled(), textEnabled);
        }

        QQuickItem *line = shown(shell, "statusLine");
        // Goes by the expected glyph and not by the status text, since the ended session has a
        // text but must show no line.
        QCOMPARE(bool(line), !statusGlyph.isEmpty());
        if (line) {
            QCOMPARE(text(shownIn(line, "statusText")), status);
            QCOMPARE(bool(shownIn(line, "statusSpinner")), statusGlyph == "spinner");
            QQuickItem *icon = shownIn(line, "statusIcon");
            // Without an icon the comparison falls back to "spinner", so one line covers both
            // kinds. Together with the check above it, it ensures that exactly the expected one is
            // there.
            QCOMPARE(icon ? icon->property("name").toString() : QStringLiteral("spinner"), statusGlyph);
            if (statusGlyph == "checkCircle")
                QCOMPARE(icon->property("color").value<QColor>(), theme.success);
        }
        save(grab(shell.window()), QStringLiteral("bottom_bar_") + QTest::currentDataTag());
    }

    // ------------------------------------------------------ taps and presses

    // A tap opens the file; a failed send or a deleted sensitive text does
    // nothing; notices and transfers in flight take no taps.
    void tapOpensOnlyFilesThatAreThere()
    {
        const Conversation conversation;
        conversation.addToHistory();
        const QString receivedPath = dir.filePath(QStringLiteral("received.zip"));
        {
            // The block closes the file before the page sees it, so its three bytes are on disk
            // when the bubble is tapped.
            QFile f(receivedPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("zip");
        }
        TransferRecord received = historyRecord(QStringLiteral("received.zip"), false, 20, 3);
        // The sample records have no path; this is the one entry that points to a file that
        // exists.
        received.filePath = receivedPath;
        TransferHistory::add(received);
        QStringList opened;
        // Stands in for the desktop, so no real program is started. Only requests to open a file
        // are noted, and true reports the request as handled.
        DesktopOpener::setHandlerForTest([&opened](DesktopOpener::Kind kind, const QString &path) {
            if (kind == DesktopOpener::Kind::File)
                opened.append(path);
            return true;
        });

        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        QVERIFY(openPage(shell, trustedPage()));
        QTRY_VERIFY_WITH_TIMEOUT(bubbleFor(shell, "received.zip"), 3000);

        for (const QString &inert : {QStringLiteral("budget.xlsx"), QStringLiteral("text_1714572202123.txt")})
            click(shell, bubbleFor(shell, inert));
        click(shell, shown(shell, "systemNotice"));
        // Gives work queued by the clicks a chance to run; otherwise the list could be empty only
        // because nothing had been handled yet.
        QCoreApplication::processEvents();
        QVERIFY2(opened.isEmpty(), qPrintable(opened.join(", ")));
        // A short tap must not count as the long press that asks about deleting.
        QVERIFY(!popupOpened(shell, "deleteDialog"));

        click(shell, bubbleFor(shell, "received.zip"));
        // Comparing the whole list shows that the file was opened exactly once and by its full
        // path.
        QTRY_COMPARE_WITH_TIMEOUT(opened, QStringList{receivedPath}, 2000);
    }

    void deleteDialog_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("delete_dialog_light") << false << "report.pdf";
        QTest::newRow("delete_dialog_dark") << true << "report.pdf";
        // Failed sends can be deleted too.
        QTest::newRow("delete_dialog_failed") << false << "budget.xlsx";
    }

    // A long press asks before deleting; "Cancel" and Escape keep the entry,
    // "Delete" removes it from the history and the list.
    void deleteDialog()
    {
        QFETCH(bool, dark);
        QFETCH(QString, fileName);
        const Conversation conversation;
        conversation.addToHistory();
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(openPage(shell, trustedPage()));
        QTRY_VERIFY_WITH_TIMEOUT(bubbleFor(shell, fileName), 3000);

        // Holds the button down until the question appears and lets go only afterwards, so the
        // hold itself must raise it and not the release. qWaitFor() keeps the event loop turning,
        // without which the press timer could not fire. The position is read anew at each call
        // because the list may have moved.
        auto longPress = [&] {
            const QPoint at = centre(bubbleFor(shell, fileName));
            QTest::mousePress(window, Qt::LeftButton, {}, at);
            const bool asked = QTest::qWaitFor([&] { return shown(shell, "deleteDialogText") != nullptr; }, 3000);
            QTest::mouseRelease(window, Qt::LeftButton, {}, at);
            return asked;
        };
        const QString question = QStringLiteral("Remove \"%1\" from history and delete the saved file?").arg(fileName);

        QVERIFY(longPress());
        QCOMPARE(text(shown(shell, "deleteDialogText")), question);
        // The question's text is visible while the dialog is still moving in; buttons are checked
        // and clicked only once it has come to rest.
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "deleteDialog"), 2000);
        for (const char *button : {"deleteConfirmButton", "deleteCancelButton"})
            QVERIFY2(insideWindow(shown(shell, button)), button);
        QCOMPARE(text(shown(shell, "deleteConfirmButton")), QStringLiteral("Delete"));
        QCOMPARE(text(shown(shell, "deleteCancelButton")), QStringLiteral("Cancel"));
        save(grab(window), QTest::currentDataTag());

        click(shell, shown(shell, "deleteCancelButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "deleteDialogText"), 2000);
        // Escape closes the question, not the page.
        click(shell, bubbleFor(shell, fileName), Qt::RightButton);
        // The right click just before raises the same question as the long press.
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "deleteDialog"), 2000);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "deleteDialogText"), 2000);
        QVERIFY(shown(shell, "connectionPage"));
        // Two refusals so far, by button and by key, must have left the list complete.
        QCOMPARE(fileBubbles(shell).size(), conversation.bubbles.size());

        QVERIFY(longPress());
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "deleteDialog"), 2000);
        click(shell, shown(shell, "deleteConfirmButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!bubbleFor(shell, fileName), 3000);
        // Exactly one bubble fewer, so no other entry went along with the deleted one.
        QCOMPARE(fileBubbles(shell).size(), conversation.bubbles.size() - 1);
        // The view alone proves little: the record must be gone from the history too, or it would
        // return when the page is next opened.
        for (const TransferRecord &r : TransferHistory::records())
            QVERIFY(r.fileName != fileName);
    }

    // ------------------------------------------------------------- leaving

    // The back button, Escape and the pipeline's close request each leave
    // the page, and the page's state is closed with it.
    void leaving_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("back button") << "button";
        QTest::newRow("escape") << "escape";
        QTest::newRow("close request") << "request";
    }

    void leaving()
    {
        QFETCH(QString, how);
        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        ConnectionPageState *state = openPage(shell, trustedPage());
        QVERIFY(state);
        // Created before leaving, so a signal sent at once is not missed. The count must be
        // exactly 1 for each way out.
        QSignalSpy closed(state, &ConnectionPageState::closed);
        QVERIFY(ConnectionPage::_openDevices.contains(kPeer));
        QQuickItem *stack = shell.item("pageStack");
        // The main page and the conversation on top of it.
        QCOMPARE(stack->property("depth").toInt(), 2);

        if (how == "button")
            click(shell, shown(shell, "backButton"));
        else if (how == "escape")
            QTest::keyClick(shell.window(), Qt::Key_Escape);
        else
            Q_EMIT state->closeRequested(QStringLiteral("trust_broken"));

        // The stack drops the page first, and its item stays visible until the exit transition
        // ends. That is why the item's absence is awaited separately at the end.
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 3000);
        QVERIFY(!ConnectionPage::_openDevices.contains(kPeer));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "connectionPage"), 3000);
    }

    // "Open" on the paired nearby tile leads to that device's page.
    void openFromNearbyTile()
    {
        // The name and address must match the tile set up below, since the session is what makes
        // that device count as paired.
        SessionPair::establish(QStringLiteral("192.168.1.31"), QStringLiteral("Pixel 7"), std::nullopt, false);
        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        // Put into the core directly, in place of a real search of the network; redraw() then
        // makes the view read the list. The button's object name contains the device name.
        shell.page.core()._nearbyDevices = {
            QVariantMap{{"name", "Pixel 7"}, {"ip", "192.168.1.31"}, {"platform", "android"}}};
        shell.page.redraw();
        QQuickItem *open = shown(shell, "openButton_Pixel 7");
        QVERIFY(open && open->isEnabled());
        click(shell, open);
        QTRY_COMPARE_WITH_TIMEOUT(text(shown(shell, "connectionTitle")), QStringLiteral("Pixel 7"), 3000);
        // The online colour shows that the tile's address reached the page; without one the dot
        // would be grey.
        QCOMPARE(shown(shell, "onlineDot")->property("color").value<QColor>(), OceanTheme::light().success);
        QTRY_COMPARE_WITH_TIMEOUT(text(shown(shell, "emptyStateText")), QStringLiteral("No files shared this session"),
                                  2000);
    }

    // ------------------------------------------------------------- sheets

    void fileSendSheet_data()
    {
        // The picture row takes the other branch twice: once when the file is made and once when
        // the sheet's preview is checked.
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("picture");
        QTest::newRow("file_sheet_pdf_light") << false << "Quarterly report 2024.pdf" << false;
        QTest::newRow("file_sheet_pdf_dark") << true << "Quarterly report 2024.pdf" << false;
        QTest::newRow("file_sheet_photo_light") << false << "lake.png" << true;
    }

    // A picked file is reviewed in the sheet (name, preview, size, "Send to
    // {title}"); "Send" closes it and offers the file to the peer, whose
    // refusal shows as a failed bubble and in the status line.
    void filePickerOpens()
    {
        // "File" opens the platform's file picker; on desktops without a
        // native one Qt draws its own, which needs the folder-list module.
        ShellHarness shell(false);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        ConnectionPageState *state =
            openPage(shell, {kPeer, std::nullopt, QStringLiteral("127.0.0.1"), false, 4567, {}});
        QVERIFY(state);
        // The picker is a dialog object and neither an item nor a popup in the item tree, so it is
        // searched for among the window's QObject descendants and not with collect().
        QObject *picker = window->findChild<QObject *>(QStringLiteral("filePicker"));
        QVERIFY(picker);
        click(shell, shown(shell, "fileSourceButton"));
        QTRY_VERIFY_WITH_TIMEOUT(picker->property("visible").toBool(), 3000);
        // Closes the picker as its cancel button would. The chosen path must then still be empty.
        QVERIFY(QMetaObject::invokeMethod(picker, "reject"));
        QTRY_VERIFY_WITH_TIMEOUT(!picker->property("visible").toBool(), 3000);
        QCOMPARE(state->selectedFilePath(), QString());
    }

    // Goes through the sheet twice with the same file, first cancelling and then sending. The
    // checks in between make sure that the first round left no choice and no offer behind, so the
    // single offer at the end must come from the second.
    void fileSendSheet()
    {
        QFETCH(bool, dark);
        QFETCH(QString, fileName);
        QFETCH(bool, picture);
        const QString path = dir.filePath(fileName);
        qint64 size = 0;
        if (picture) {
            // A wide picture: the preview crops it to a square.
            QImage img(960, 480, QImage::Format_RGB32);
            QPainter painter(&img);
            QLinearGradient sky(0, 0, 0, 480);
            sky.setColorAt(0, QColor("#3a7bd5"));
            sky.setColorAt(1, QColor("#f6d365"));
            painter.fillRect(img.rect(), sky);
            painter.setBrush(QColor("#2e7d32"));
            painter.setPen(Qt::NoPen);
            painter.drawEllipse(QPoint(480, 520), 420, 200);
            // Painting must be finished before the image is saved.
            painter.end();
            QVERIFY(img.save(path));
            size = QFileInfo(path).size();
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // 1572864 is 1.5 * 1024 * 1024, which the sheet must show as "1.5 MB". Resizing is
            // enough, since only the name and size are checked.
            QVERIFY(f.resize(1572864)); // 1.5 MB
            size = 1572864;
        }

        DecliningPeer peer;
        // Port 0 lets the system pick a free one. The server must be listening before the page is
        // built, because the page is given the resulting port.
        QVERIFY(peer.server.listen(0, QHostAddress::LocalHost));
        SessionPair::establish(QStringLiteral("127.0.0.1"), kPeer, std::nullopt, false);
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        ConnectionPageState *state =
            openPage(shell, {kPeer, std::nullopt, QStringLiteral("127.0.0.1"), false, peer.server.port(), {}});
        QVERIFY(state);

        // Hands over the file as the picker would, as a local file URL, so no platform dialog is
        // needed.
        state->_onFilePicked(QUrl::fromLocalFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "fileSendSheet"), 2000);
        QCOMPARE(text(shown(shell, "fileSendName")), fileName);
        // The size of the saved picture depends on its compression, so the expected label is
        // computed; the file of known size is also compared with a literal text.
        QCOMPARE(text(shown(shell, "fileSendSize")), ConnectionPageState::megabytesLabel(size));
        if (!picture)
            QCOMPARE(text(shown(shell, "fileSendSize")), QStringLiteral("1.5 MB"));
        // Preview picture and file tile exclude each other, and both must measure 80 by 80.
        QCOMPARE(bool(shown(shell, "fileSendPreviewImage")), picture);
        QCOMPARE(bool(shown(shell, "fileSendFileTile")), !picture);
        if (picture)
            QTRY_COMPARE_WITH_TIMEOUT(shown(shell, "fileSendPreviewImage")->property("status").toInt(),
                                      int(1) /* Image.Ready */, 3000);
        QQuickItem *preview = shown(shell, picture ? "fileSendPreviewImage" : "fileSendFileTile");
        QCOMPARE(preview->width(), 80.0);
        QCOMPARE(preview->height(), 80.0);
        QCOMPARE(text(shown(shell, "fileSendButton")), QStringLiteral("Send to Desk-PC"));
        for (const char *name : {"fileSendButton", "fileSendCancel", "fileSendName", "sheetDragHandle"})
            QVERIFY2(insideWindow(shown(shell, name)), name);
        // The sheet sits on the window's bottom edge.
        QQuickItem *cancel = shown(shell, "fileSendCancel");
        QVERIFY(sceneRect(cancel).bottom() > window->height() - 80);
        save(grab(window), QTest::currentDataTag());

        // Cancel leaves nothing chosen.
        click(shell, cancel);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "fileSendButton"), 2000);
        QCOMPARE(state->selectedFilePath(), QString());
        QVERIFY(shown(shell, "fileSourceButton"));
        // Cancelling must not have reached the peer, otherwise the count of 1 expected later would
        // mean nothing.
        QVERIFY(peer.offers.isEmpty());

        state->_onFilePicked(QUrl::fromLocalFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "fileSendSheet"), 2000);
        click(shell, shown(shell, "fileSendButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "fileSendButton"), 2000);
        // The offer crosses a real loopback connection, hence the longer limit.
        QTRY_COMPARE_WITH_TIMEOUT(peer.offers.size(), 1, 5000);
        QCOMPARE(peer.offers[0].value("fileName").toString(), fileName);
        QCOMPARE(peer.offers[0].value("fileSize").toInteger(), size);
        QCOMPARE(state->pdfQuality(), 100);
        QTRY_VERIFY_WITH_TIMEOUT(bubbleFor(shell, fileName), 3000);
        QVERIFY(bubbleFor(shell, fileName)->property("failed").toBool());
        // The failed bubble can appear before the send has wound up, so the status line is read
        // only after sending has ended.
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "statusLine") && !state->isSending(), 3000);
        QCOMPARE(shownIn(shown(shell, "statusLine"), "statusIcon")->property("name").toString(),
                 QStringLiteral("info"));
    }

    void textSendSheet_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("text_sheet_light") << false;
        QTest::newRow("text_sheet_dark") << true;
    }

    // "Text" opens the sheet with the field focused; the counter counts
    // UTF-16 units; "Paste" replaces the whole text; "Send Text" closes the
    // sheet and offers the text to the peer.
    void textSendSheet()
    {
        QFETCH(bool, dark);
        DecliningPeer peer;
        QVERIFY(peer.server.listen(0, QHostAddress::LocalHost));
        SessionPair::establish(QStringLiteral("127.0.0.1"), kPeer, std::nullopt, false);
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        ConnectionPageState *state =
            openPage(shell, {kPeer, std::nullopt, QStringLiteral("127.0.0.1"), false, peer.server.port(), {}});
        QVERIFY(state);

        click(shell, shown(shell, "textSourceButton"));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "textSendSheet"), 2000);
        QQuickItem *field = shown(shell, "textField");
        QVERIFY(field);
        // Without the focus the keys typed into the window later would not reach the field.
        QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 2000);
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("Type or paste text here"));
        QCOMPARE(text(shown(shell, "textSendHeading")), QStringLiteral("Send Text"));
        QCOMPARE(text(shown(shell, "textPasteButton")), QStringLiteral("Paste"));
        // The sensitive row starts off; its box or a tap anywhere on the
        // row toggles it.
        QQuickItem *sensitiveRow = shown(shell, "textSensitiveRow");
        QQuickItem *sensitiveBox = shown(shell, "textSensitiveCheckBox");
        QVERIFY(sensitiveRow && sensitiveBox);
        QVERIFY(!sensitiveBox->property("checked").toBool());
        // The box lies within the row, so each click must toggle once. If row and box both reacted
        // to a click on the box, the two changes would cancel out and the check after the second
        // click would fail.
        click(shell, sensitiveRow);
        QVERIFY(sensitiveBox->property("checked").toBool());
        click(shell, sensitiveBox);
        QVERIFY(!sensitiveBox->property("checked").toBool());
        QQuickItem *send = shown(shell, "textSendButton");
        QQuickItem *count = shown(shell, "textCharCount");

        // Counter and button: nothing, one space, a character beyond the
        // BMP (two UTF-16 units).
        const QList<std::tuple<QString, QString, bool>> cases = {
            {QString(), "0 characters", false},
            {QStringLiteral(" "), "1 character", true},
            {QStringLiteral("a\U0001F44B"), "3 characters", true},
        };
        for (const auto &[content, counter, enabled] : cases) {
            field->setProperty("text", content);
            QCOMPARE(text(count), counter);
            QCOMPARE(send->isEnabled(), enabled);
        }

        // Three lines high when empty, growing with the text up to five
        // lines, then scrolling.
        QQuickItem *scroll = shown(shell, "textFieldScroll");
        // Fills the field with numbered lines and returns the height of the scroll area. The wait
        // for a frame is essential: the layout is updated when the window polishes, and an earlier
        // reading would give the previous height.
        auto heightFor = [&](int lines) {
            QStringList content;
            for (int i = 1; i <= lines; ++i)
                content << QString::number(i);
            field->setProperty("text", lines ? content.join('\n') : QString());
            nextFrame(window);
            return scroll->height();
        };
        const qreal empty = heightFor(0);
        QCOMPARE(heightFor(3), empty);
        const qreal four = heightFor(4);
        const qreal five = heightFor(5);
        QVERIFY(four > empty);
        QVERIFY(five > four);
        // Six and twelve lines must be as high as five: from there on the text scrolls.
        QCOMPARE(heightFor(6), five);
        QCOMPARE(heightFor(12), five);

        // Typed text, then the clipboard replaces it whole.
        field->setProperty("text", QString());
        typeText(window, "typed first");
        QCOMPARE(text(field), QStringLiteral("typed first"));
        QGuiApplication::clipboard()->setText(QStringLiteral("See you at 7 at the station"));
        click(shell, shown(shell, "textPasteButton"));
        QCOMPARE(text(field), QStringLiteral("See you at 7 at the station"));
        // The cursor must stand behind the last of the 27 pasted characters, ready for further
        // typing.
        QCOMPARE(field->property("cursorPosition").toInt(), 27);
        QCOMPARE(text(count), QStringLiteral("27 characters"));
        click(shell, sensitiveRow); // rendered ticked
        for (const char *name :
             {"textSendButton", "textSendCancel", "textPasteButton", "textField", "textSensitiveRow"})
            QVERIFY2(insideWindow(shown(shell, name)), name);
        save(grab(window), QTest::currentDataTag());

        // Cancel sends nothing; a new sheet starts empty.
        click(shell, shown(shell, "textSendCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "textField"), 2000);
        click(shell, shown(shell, "textSourceButton"));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "textSendSheet"), 2000);
        // Looked up again because the earlier pointer belongs to the sheet that was closed.
        field = shown(shell, "textField");
        QCOMPARE(text(field), QString());
        // The box was ticked when the first sheet was cancelled, so this shows that the tick is
        // not carried over either.
        QVERIFY(!shown(shell, "textSensitiveCheckBox")->property("checked").toBool());
        typeText(window, "Hi there");
        click(shell, shown(shell, "textSendButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "textField"), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(peer.offers.size(), 1, 5000);
        // Text travels as an offer of a file with a generated name. "Hi there" is 8 ASCII
        // characters, so its size is 8 bytes.
        QVERIFY(peer.offers[0].value("fileName").toString().startsWith(QStringLiteral("text_")));
        QCOMPARE(peer.offers[0].value("fileSize").toInteger(), qint64(8));
    }

    // ---------------------------------------------------- request dialogs

    void requestDialog_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("variant"); // "plain", "session", "friend"
        // Three variants in two themes give six rows. The variant selects the helper that asks,
        // the wording of the box and the button pressed at the end.
        for (const bool dark : {false, true})
            for (const QString variant : {"plain", "session", "friend"})
                QTest::newRow(qPrintable(QStringLiteral("request_%1_%2").arg(variant, dark ? "dark" : "light")))
                    << dark << variant;
    }

    // The dialog shows the file, its size and the sender, and the auto-
    // accept box in the wording asked for; its buttons answer the request
    // it was opened for, and accepting opens the sender's page.
    void requestDialog()
    {
        QFETCH(bool, dark);
        QFETCH(QString, variant);
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QString file = QStringLiteral("Holiday video with a rather long name (final cut).mp4");

        // Only one of the two is filled per row. The asking coroutine keeps a pointer to it, so
        // both are declared at the level of the test and not inside the branch.
        FileAnswer plain;
        AutoAnswer withBox;
        if (variant == "plain")
            askFile(&shell.page, kPeer, file, 1572864, &plain);
        else
            askAutoAccept(&shell.page, kPeer, file, 1572864, variant == "friend", &withBox);
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "fileRequestDialog"), 2000);

        // The names are isolated: the file's left to right, so its
        // extension is drawn at its end; the sender's in its own direction.
        QCOMPARE(text(shown(shell, "fileRequestName")), QStringLiteral("\u2066%1\u2069").arg(file));
        // Written without a space, unlike the "1.5 MB" of the send sheet.
        QCOMPARE(text(shown(shell, "fileRequestSize")), QStringLiteral("1.5MB"));
        QCOMPARE(text(shown(shell, "fileRequestText")),
                 QStringLiteral("\u2068Desk-PC\u2069 wants to send you this file."));
        QQuickItem *box = shown(shell, "autoAcceptCheckBox");
        // The plain question must not offer the box at all, rather than show it disabled.
        QCOMPARE(bool(box), variant != "plain");
        if (box) {
            QCOMPARE(text(box),
                     variant == "friend"
                         ? QStringLiteral("Always auto-accept files from \u2068Desk-PC\u2069")
                         : QStringLiteral("Auto-accept all transfers from \u2068Desk-PC\u2069 this session"));
            QVERIFY(!box->property("checked").toBool());
            QVERIFY(insideWindow(box));
        }
        for (const char *name : {"fileRequestAccept", "fileRequestDecline"})
            QVERIFY2(insideWindow(shown(shell, name)), name);
        // Not closed by a tap outside.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(6, 6));
        // Can be checked at once: "opened" turns false as soon as a popup starts to close.
        QVERIFY(popupOpened(shell, "fileRequestDialog"));
        if (box) {
            click(shell, box);
            QVERIFY(box->property("checked").toBool());
        }
        save(grab(window), QTest::currentDataTag());

        if (variant == "plain") {
            click(shell, shown(shell, "fileRequestAccept"));
            QTRY_VERIFY_WITH_TIMEOUT(plain.done, 2000);
            QVERIFY(plain.accepted.has_value() && *plain.accepted);
            // Exactly one page: accepting must open the sender's page, and not twice.
            QCOMPARE(plain.pagesOpened, 1);
        } else if (variant == "session") {
            click(shell, shown(shell, "fileRequestAccept"));
            QTRY_VERIFY_WITH_TIMEOUT(withBox.done, 2000);
            QVERIFY(withBox.accepted);
            QVERIFY(withBox.autoAccept);
            QCOMPARE(withBox.pagesOpened, 1);
        } else {
            // A ticked box counts for nothing when declining.
            click(shell, shown(shell, "fileRequestDecline"));
            QTRY_VERIFY_WITH_TIMEOUT(withBox.done, 2000);
            QVERIFY(!withBox.accepted);
            // The box was ticked above, so a false here shows that the refusal discards the tick.
            QVERIFY(!withBox.autoAccept);
            QCOMPARE(withBox.pagesOpened, 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "fileRequestName"), 2000);
    }

    // Two peers ask at once: two dialogs stacked, each answering its own
    // request; one closed with Escape answers nothing.
    void requestDialogs_stacked()
    {
        ShellHarness shell(false);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        FileAnswer first;
        FileAnswer second;
        // Each call puts its question before returning, so both dialogs are pending together and
        // the second one is the newer.
        askFile(&shell.page, QStringLiteral("Pixel 7"), QStringLiteral("a.jpg"), 2048, &first);
        askFile(&shell.page, kPeer, QStringLiteral("b.pdf"), 4096, &second);
        QTRY_COMPARE_WITH_TIMEOUT(shownItems(window->contentItem(), "fileRequestName").size(), 2, 2000);
        // True as soon as either dialog is open; the count before it has already established that
        // there are two.
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "fileRequestDialog"), 2000);

        // The later dialog lies on top: its Decline is the one under the mouse.
        const QList<QQuickItem *> declines = shownItems(window->contentItem(), "fileRequestDecline");
        QCOMPARE(declines.size(), 2);
        // Both dialogs lie in the same place, so the click lands on whichever is on top. If that
        // were the first peer's dialog, the wait for the second answer would run out.
        click(shell, declines.last());
        QTRY_VERIFY_WITH_TIMEOUT(second.done, 2000);
        QVERIFY(second.accepted.has_value() && !*second.accepted);
        QVERIFY(!first.done);
        QTRY_COMPARE_WITH_TIMEOUT(shownItems(window->contentItem(), "fileRequestName").size(), 1, 2000);
        // The dialog left over must be the first peer's, which shows that answering one does not
        // close or relabel the other.
        QCOMPARE(text(shown(shell, "fileRequestName")), QStringLiteral("\u2066a.jpg\u2069"));

        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(first.done, 2000);
        // Empty and not false: closing the dialog is no refusal, and the caller can tell the two
        // apart.
        QVERIFY(!first.accepted.has_value());
        QCOMPARE(first.pagesOpened, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "fileRequestName"), 2000);
    }
};

// Supplies main() with the Qt application and runs the private slots. Since the Q_OBJECT class is
// defined in this .cpp file, its generated moc code has to be included below.
QTEST_MAIN(TestConnectionPageRender)
#include "test_connection_page_render.moc"

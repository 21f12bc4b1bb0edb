// Desktop notices against a stand-in notification service on a private
// session bus: the stand-in records every Notify and CloseNotification and
// presses actions as a user would. The window's notices are driven through
// the main page as the core drives them (offers over loopback HTTP, knocks
// on receive mode's server, received files and failures as told).

#include "coro_test.h"
#include "private_bus.h"
#include "test_main_page_state_fixture.h"

#include "app/share_service.h"
#include "net/http_client.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/desktop_notifications.h"
#include "platform/desktop_opener.h"
#include "platform/preferences_store.h"
#include "presence/scanner_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/desktop_notices.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

const QString kLoop = QStringLiteral("127.0.0.1");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

// The desktop's notification service as far as the app uses it: shows
// (records) notices, replaces them by id, closes them, and sends the
// service's signals when the test presses an action.
class NotificationStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        uint id = 0;
        uint replacesId = 0;
        QString summary, body;
        QStringList actions; // id, label, id, label, ...
        QVariantMap hints;
        int timeout = 0;
        QStringList actionIds() const
        {
            QStringList ids;
            for (qsizetype i = 0; i + 1 < actions.size(); i += 2)
                ids << actions[i];
            return ids;
        }
    };

    QList<Shown> calls;
    QMap<uint, Shown> live;
    QList<uint> closedIds;

    explicit NotificationStandIn(const QString &address)
        : m_name(QStringLiteral("notification-stand-in"))
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, m_name);
        m_ok = bus.isConnected() && bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots)
               && setRegistered(true);
    }
    ~NotificationStandIn() override { QDBusConnection::disconnectFromBus(m_name); }
    bool ok() const { return m_ok; }

    // Owns the service's name on the bus, or leaves the bus without one.
    bool setRegistered(bool registered)
    {
        QDBusConnection bus(m_name);
        const QString service = QStringLiteral("org.freedesktop.Notifications");
        return registered ? bus.registerService(service) : bus.unregisterService(service);
    }

    void clear()
    {
        calls.clear();
        live.clear();
        closedIds.clear();
    }

    // The newest notice on screen whose summary starts with `prefix`.
    std::optional<Shown> liveStartingWith(const QString &prefix) const
    {
        for (qsizetype i = calls.size() - 1; i >= 0; --i)
            if (live.contains(calls[i].id) && calls[i].summary.startsWith(prefix))
                return live.value(calls[i].id);
        return std::nullopt;
    }

    void press(uint id, const QString &action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
        signal << id << action;
        QDBusConnection(m_name).send(signal);
    }

    void dismiss(uint id)
    {
        live.remove(id);
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("NotificationClosed"));
        signal << id << uint(2);
        QDBusConnection(m_name).send(signal);
    }

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(appName);
        Q_UNUSED(icon);
        const uint id = replacesId != 0 && live.contains(replacesId) ? replacesId : ++m_nextId;
        Shown shown{id, replacesId, summary, body, actions, hints, timeout};
        calls.append(shown);
        live.insert(id, shown);
        return id;
    }
    void CloseNotification(uint id)
    {
        closedIds.append(id);
        live.remove(id);
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

private:
    QString m_name;
    bool m_ok = false;
    uint m_nextId = 0;
};

class TestDesktopNotices : public QObject
{
    Q_OBJECT

    PrivateBus bus;
    QTemporaryDir dir;
    int prefsFile = 0;
    std::unique_ptr<NotificationStandIn> standIn;
    std::unique_ptr<DesktopNotifications> notifications;
    std::unique_ptr<MainPageState> page;
    DesktopNotices::WindowView view;
    int raised = 0;
    bool withoutService = false;
    // How the stand-in view answers a request dialog: "" leaves it open.
    QString dialogAnswer;
    QList<int> dialogRequests;
    QList<ConnectionPageState *> openedPages;

    HttpClientResult offer(quint16 port, const QString &fileName, qint64 size)
    {
        HttpClientResult out;
        HttpClientRequest request = WireMessages::fileRequestRequest(kLoop, port, fileName, size, "Bergen");
        request.connectTimeout = 3s;
        request.replyTimeout = 10s;
        wn::runCoro([&]() -> QCoro::Task<> { out = co_await HttpClient::send(request); });
        return out;
    }

    // Starts an offer without waiting for its answer; `out` gets the reply.
    void offerInBackground(quint16 port, const QString &fileName, qint64 size, std::shared_ptr<HttpClientResult> out)
    {
        HttpClientRequest request = WireMessages::fileRequestRequest(kLoop, port, fileName, size, "Bergen");
        request.connectTimeout = 3s;
        request.replyTimeout = 10s;
        [](HttpClientRequest r, std::shared_ptr<HttpClientResult> result) -> QCoro::Task<> {
            *result = co_await HttpClient::send(r);
        }(request, out);
    }

    // A received file as the core records and tells it.
    void receive(const QString &fileName, const QString &path)
    {
        TransferRecord record;
        record.fileName = fileName;
        record.filePath = path;
        record.otherDevice = QStringLiteral("Bergen");
        record.sent = false;
        record.time = AppClock::now();
        TransferHistory::add(record);
        page->tellReceived(fileName, QStringLiteral("Bergen"), kLoop, true);
    }

    void away() { view = {true, false, false}; }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        if (bus.address().isEmpty())
            QSKIP("dbus-daemon is not installed");
        standIn = std::make_unique<NotificationStandIn>(bus.address());
        QVERIFY(standIn->ok());
    }

    void cleanupTestCase() { standIn.reset(); }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        TrustedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TransferAcceptanceService::resetForTest();
        ScannerService::resetForTest();
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        ToastService::instance()->clear();
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        useLoopbackServers();

        standIn->clear();
        notifications = std::make_unique<DesktopNotifications>(bus.address());
        QVERIFY(notifications->hasBus());
        DesktopNotifications::setInstanceForTest(notifications.get());
        away();
        raised = 0;
        DesktopNotices::windowViewForTest = [this] { return view; };
        DesktopNotices::raiseWindowForTest = [this] { ++raised; };

        dialogAnswer.clear();
        dialogRequests.clear();
        openedPages.clear();
        page = std::make_unique<MainPageState>(FakeIdentity::options());
        connect(page.get(), &MainPageState::fileRequestDialogRequested, this, [this](int id) {
            dialogRequests.append(id);
            if (!dialogAnswer.isEmpty())
                page->_answerFileRequest(id, dialogAnswer == QLatin1String("accept"), false);
        });
        connect(page.get(), &MainPageState::connectionPageRequested, this,
                [this](ConnectionPageState *s) { openedPages.append(s); });
        page->initState();
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._deviceName, QStringLiteral("Oslo-4821"), 2000);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        QVERIFY(page->core()._bgServer);
    }

    void cleanup()
    {
        page.reset();
        DesktopNotices::windowViewForTest = nullptr;
        DesktopNotices::raiseWindowForTest = nullptr;
        DesktopNotifications::setInstanceForTest(nullptr);
        notifications.reset();
        if (std::exchange(withoutService, false))
            QVERIFY(standIn->setRegistered(true));
        DesktopOpener::setHandlerForTest({});
        ShareService::setHandlerForTest({});
        PreferencesStore::resetForTest();
        restoreServerAddresses();
    }

    // An offer while the window is away: a notice with the sender, the
    // file and its size, whose Accept and Decline answer the offer itself
    // (as the dialog would: Accept opens the conversation) and close the
    // dialog; a click on the notice raises the window and answers nothing.
    void offerAnsweredFromTheNotice_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("pages");
        QTest::newRow("accept") << "accept" << 200 << 1;
        QTest::newRow("decline") << "decline" << 403 << 0;
    }

    void offerAnsweredFromTheNotice()
    {
        QFETCH(QString, action);
        QFETCH(int, status);
        QFETCH(int, pages);
        ReceiverSessionService::addTemporary(kLoop, QStringLiteral("Bergen"));
        QSignalSpy closedDialogs(page.get(), &MainPageState::fileRequestClosed);

        auto reply = std::make_shared<HttpClientResult>();
        offerInBackground(page->core()._bgServer->port(), QStringLiteral("report.pdf"), 1536, reply);
        QTRY_VERIFY_WITH_TIMEOUT(standIn->liveStartingWith(QStringLiteral("Bergen")).has_value(), 5000);
        const NotificationStandIn::Shown shown = *standIn->liveStartingWith(QStringLiteral("Bergen"));
        QCOMPARE(shown.summary, QStringLiteral("Bergen wants to send you a file"));
        QCOMPARE(shown.body, QStringLiteral("report.pdf (1.5KB)"));
        QCOMPARE(shown.actionIds(), (QStringList{"default", "decline", "accept"}));
        QCOMPARE(dialogRequests.size(), 1); // the dialog waits in the window too

        standIn->press(shown.id, QStringLiteral("default"));
        QTRY_COMPARE_WITH_TIMEOUT(raised, 1, 3000);
        QCOMPARE(reply->status, 0); // still waiting for an answer

        standIn->press(shown.id, action);
        QTRY_COMPARE_WITH_TIMEOUT(reply->status, status, 5000);
        QCOMPARE(closedDialogs.size(), 1);
        QCOMPARE(closedDialogs[0][0].toInt(), dialogRequests[0]);
        QTRY_VERIFY_WITH_TIMEOUT(standIn->closedIds.contains(shown.id), 3000);
        QCOMPARE(openedPages.size(), pages);
        if (pages)
            QCOMPARE(openedPages[0]->deviceName(), QStringLiteral("Bergen"));
    }

    // Answered in the window's dialog: the notice goes.
    void offerAnsweredInTheWindow()
    {
        ReceiverSessionService::addTemporary(kLoop, QStringLiteral("Bergen"));
        auto reply = std::make_shared<HttpClientResult>();
        offerInBackground(page->core()._bgServer->port(), QStringLiteral("a.txt"), 10, reply);
        QTRY_VERIFY_WITH_TIMEOUT(standIn->liveStartingWith(QStringLiteral("Bergen")).has_value(), 5000);
        const uint id = standIn->liveStartingWith(QStringLiteral("Bergen"))->id;
        page->_answerFileRequest(dialogRequests.value(0), true, false);
        QTRY_COMPARE_WITH_TIMEOUT(reply->status, 200, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(standIn->closedIds.contains(id), 3000);
    }

    // Files arriving one after another update one notice, naming the
    // latest; Open and Show in folder act on the latest file.
    void receivedBurstUpdatesOneNotice()
    {
        QList<std::pair<DesktopOpener::Kind, QString>> opened;
        DesktopOpener::setHandlerForTest([&](DesktopOpener::Kind kind, const QString &path) {
            opened.append({kind, path});
            return true;
        });
        QStringList shownInFolder;
        ShareService::setHandlerForTest([&](ShareService::Kind, const QString &path) { shownInFolder << path; });

        receive(QStringLiteral("a.jpg"), QStringLiteral("/saved/a.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(standIn->calls.size(), 1, 3000);
        receive(QStringLiteral("b.jpg"), QStringLiteral("/saved/b.jpg"));
        receive(QStringLiteral("c.jpg"), QStringLiteral("/saved/c.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(standIn->live.size(), 1, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(standIn->live.first().summary, QStringLiteral("Received c.jpg from Bergen"), 3000);
        const NotificationStandIn::Shown shown = standIn->live.first();
        QCOMPARE(shown.body, QStringLiteral("3 files received"));
        QCOMPARE(shown.actionIds(), (QStringList{"default", "open", "folder"}));
        for (qsizetype i = 1; i < standIn->calls.size(); ++i)
            QCOMPARE(standIn->calls[i].replacesId, standIn->calls[0].id);

        standIn->press(shown.id, QStringLiteral("open"));
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 3000);
        QCOMPARE(opened[0].second, QStringLiteral("/saved/c.jpg"));
        standIn->press(shown.id, QStringLiteral("folder"));
        QTRY_COMPARE_WITH_TIMEOUT(shownInFolder, QStringList{QStringLiteral("/saved/c.jpg")}, 3000);

        // Once dismissed, the next file starts a notice of its own.
        standIn->dismiss(shown.id);
        QTRY_VERIFY_WITH_TIMEOUT(!notifications->isShown(DesktopNotices::ReceivedKey), 3000);
        receive(QStringLiteral("d.jpg"), QStringLiteral("/saved/d.jpg"));
        QTRY_COMPARE_WITH_TIMEOUT(standIn->live.size(), 1, 3000);
        QCOMPARE(standIn->live.first().body, QString());
        QVERIFY(standIn->live.first().id != shown.id);
    }

    // A knock on receive mode while the window is away: the notice names
    // the sender but never the PIN, brings the window (and so the PIN
    // dialog) to the front, and goes when the PIN dialog closes.
    void knockWhileAway()
    {
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        QVERIFY(page->core()._discoverableServer);
        HttpClientResult knock;
        HttpClientRequest request =
            WireMessages::connectRequest(kLoop, page->core()._discoverableServer->port(), "Pixel", kLoop, "android");
        wn::runCoro([&]() -> QCoro::Task<> { knock = co_await HttpClient::send(request); });
        QCOMPARE(knock.status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(standIn->liveStartingWith(QStringLiteral("Pixel")).has_value(), 3000);
        const NotificationStandIn::Shown shown = *standIn->liveStartingWith(QStringLiteral("Pixel"));
        QCOMPARE(shown.summary, QStringLiteral("Pixel wants to pair"));
        QVERIFY(!shown.body.contains(page->pin()));
        QVERIFY(!shown.summary.contains(page->pin()));
        standIn->press(shown.id, QStringLiteral("default"));
        QTRY_COMPARE_WITH_TIMEOUT(raised, 1, 3000);
        page->_pinDialogClosed();
        QTRY_VERIFY_WITH_TIMEOUT(standIn->closedIds.contains(shown.id), 3000);
    }

    // A transfer that fails while the window is away, either way.
    void failureWhileAway()
    {
        const QString id = ActiveTransferService::start(QStringLiteral("big.iso"), QStringLiteral("Bergen"), false, 9);
        ActiveTransferService::fail(id);
        QTRY_COMPARE_WITH_TIMEOUT(standIn->live.size(), 1, 3000);
        QCOMPARE(standIn->live.first().summary, QStringLiteral("Could not receive big.iso from Bergen"));
        const QString sent = ActiveTransferService::start(QStringLiteral("x.pdf"), QStringLiteral("Bergen"), true, 9);
        ActiveTransferService::fail(sent);
        QTRY_COMPARE_WITH_TIMEOUT(standIn->live.first().summary, QStringLiteral("Could not send x.pdf to Bergen"),
                                  3000);
        QCOMPARE(standIn->live.size(), 1);
    }

    // The window in focus shows everything itself: no notice at all, and
    // the dialog still answers. A window that does not exist (a page
    // state alone) has nobody to bring back: no notice either.
    void nothingWhileTheWindowShowsIt_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("window focused") << true;
        QTest::newRow("no window") << false;
    }

    void nothingWhileTheWindowShowsIt()
    {
        QFETCH(bool, exists);
        view = {exists, exists, exists};
        ReceiverSessionService::addTemporary(kLoop, QStringLiteral("Bergen"));
        dialogAnswer = QStringLiteral("accept");
        QCOMPARE(offer(page->core()._bgServer->port(), QStringLiteral("a.txt"), 10).status, 200);
        receive(QStringLiteral("a.txt"), QStringLiteral("/saved/a.txt"));
        ActiveTransferService::fail(ActiveTransferService::start("b", "Bergen", false, 1));
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        HttpClientResult knock;
        HttpClientRequest request =
            WireMessages::connectRequest(kLoop, page->core()._discoverableServer->port(), "Pixel", kLoop, "android");
        wn::runCoro([&]() -> QCoro::Task<> { knock = co_await HttpClient::send(request); });
        QCOMPARE(knock.status, 200);
        // A round trip through the bus: anything sent before it has arrived.
        QVERIFY(QDBusConnection(QStringLiteral("notification-stand-in")).isConnected());
        QTest::qWait(200);
        QCOMPARE(standIn->calls.size(), 0);
    }

    // No service on the bus, or no bus at all: nothing shown, nothing said
    // more than once, nothing breaks; the window's dialog still answers.
    void nothingWithoutAService_data()
    {
        QTest::addColumn<bool>("withBus");
        QTest::newRow("bus without a service") << true;
        QTest::newRow("no bus") << false;
    }

    void nothingWithoutAService()
    {
        QFETCH(bool, withBus);
        page.reset();
        QVERIFY(standIn->setRegistered(false));
        withoutService = true;
        notifications = std::make_unique<DesktopNotifications>(
            withBus ? bus.address() : QStringLiteral("unix:path=%1").arg(dir.filePath("no-bus-here")));
        QCOMPARE(notifications->hasBus(), withBus);
        // What a hidden app without a tray asks before it counts on a notice.
        QVERIFY(!notifications->serviceAvailable());
        DesktopNotifications::setInstanceForTest(notifications.get());
        page = std::make_unique<MainPageState>(FakeIdentity::options());
        connect(page.get(), &MainPageState::fileRequestDialogRequested, this,
                [this](int id) { page->_answerFileRequest(id, true, false); });
        page->initState();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        ReceiverSessionService::addTemporary(kLoop, QStringLiteral("Bergen"));

        for (int i = 0; i < 3; ++i) {
            QCOMPARE(offer(page->core()._bgServer->port(), QStringLiteral("a%1.txt").arg(i), 10).status, 200);
            receive(QStringLiteral("a%1.txt").arg(i), QStringLiteral("/saved/a.txt"));
        }
        notifications->showResident(QStringLiteral("Wispernest"), QStringLiteral("Running"));
        QTRY_VERIFY_WITH_TIMEOUT(!notifications->isShown(DesktopNotifications::ResidentKey), 3000);
        QVERIFY(!notifications->isShown(DesktopNotices::ReceivedKey));
    }

    // The resident notice for an app running hidden without a tray: it
    // stays until hidden again, and its Open and Quit reach whoever
    // listens.
    void residentNotice()
    {
        page.reset();
        QSignalSpy open(notifications.get(), &DesktopNotifications::residentOpenRequested);
        QSignalSpy quit(notifications.get(), &DesktopNotifications::residentQuitRequested);
        QVERIFY(notifications->serviceAvailable());
        notifications->showResident(QStringLiteral("Wispernest is running"),
                                    QStringLiteral("Receiving in the background"));
        QTRY_COMPARE_WITH_TIMEOUT(standIn->live.size(), 1, 3000);
        const NotificationStandIn::Shown shown = standIn->live.first();
        QCOMPARE(shown.actionIds(), (QStringList{"default", "open", "quit"}));
        QCOMPARE(shown.timeout, 0);
        QCOMPARE(shown.hints.value("resident").toBool(), true);
        standIn->press(shown.id, QStringLiteral("open"));
        QTRY_COMPARE_WITH_TIMEOUT(open.size(), 1, 3000);
        standIn->press(shown.id, QStringLiteral("quit"));
        QTRY_COMPARE_WITH_TIMEOUT(quit.size(), 1, 3000);
        notifications->hideResident();
        QTRY_VERIFY_WITH_TIMEOUT(standIn->closedIds.contains(shown.id), 3000);
    }

    // A close asked for while the first Notify is still on its way closes
    // the notice the service then gives; a show in between is dropped.
    void closeBeforeTheServiceAnswered()
    {
        DesktopNotifications::Notice notice;
        notice.summary = QStringLiteral("one");
        notifications->show(QStringLiteral("k"), notice);
        notice.summary = QStringLiteral("two");
        notifications->show(QStringLiteral("k"), notice);
        notifications->close(QStringLiteral("k"));
        QTRY_COMPARE_WITH_TIMEOUT(standIn->closedIds.size(), 1, 3000);
        QCOMPARE(standIn->calls.size(), 1);
        QVERIFY(standIn->live.isEmpty());
        QVERIFY(!notifications->isShown(QStringLiteral("k")));
    }
};

QTEST_MAIN(TestDesktopNotices)
#include "test_desktop_notices.moc"

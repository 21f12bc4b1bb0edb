// The main page's side of the sweep: the merge of sweep results into its
// lists (driven through the scanner hooks it installs), the scan misses of
// session peers, and the background server's start.

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "net/http_client.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/preferences_store.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"
#include "presence/scanner_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>

using namespace std::chrono_literals;

namespace {

// Leaves discoveredVia out altogether when via is empty, so a row can deliver an entry without the
// key rather than one with an empty value.
DeviceEntry dev(const QString &name, const QString &ip, const QString &via, const QString &platform)
{
    DeviceEntry e{{"name", name}, {"ip", ip}, {"platform", platform}};
    if (!via.isEmpty())
        e.insert("discoveredVia", via);
    return e;
}

// Keeps the order and any repeats, so a comparison with the expected list also fails when one
// device is listed twice.
QStringList ipsOf(const QVariantList &list)
{
    QStringList ips;
    for (const QVariant &v : list)
        ips << v.toMap().value("ip").toString();
    return ips;
}

// Reads the shared toast model row by row, so the messages come back in the model's own order and
// a repeated toast shows up as an extra entry.
QStringList toastMessages()
{
    QStringList out;
    ToastService *toasts = ToastService::instance();
    for (int row = 0; row < toasts->rowCount(); ++row)
        out << toasts->data(toasts->index(row), ToastService::MessageRole).toString();
    return out;
}

} // namespace

// Each test gets a fresh page from init and feeds it by calling the scanner's static hooks or the
// page's own methods. The services and the page's server address are process-wide, which is why
// they are reset around every test and not only the page is replaced.
class TestMainPageScan : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainPageState> page;

    // Uses the name for both the first and second argument of add. The page was initialised before
    // the test body runs and holds its own copy of the saved devices, so that copy is refilled
    // from the service afterwards.
    void save(const QStringList &names)
    {
        for (const QString &name : names)
            TrustedDeviceService::add(name, name, TrustedDeviceService::typeFriend);
        page->core()._trustedDevices.clear();
        for (const QVariantMap &d : TrustedDeviceService::getAll())
            page->core()._trustedDevices.append(d);
    }

    // One sweep's result through the hook the page installed, as the
    // scanner delivers it.
    void deliver(const QList<DeviceEntry> &results)
    {
        // A failed QVERIFY returns from this helper only; the calling test is marked as failed but
        // runs on.
        QVERIFY(ScannerService::onScanResult);
        // Callers check the page straight after deliver returns, so they depend on the merge
        // having run to its end here.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await ScannerService::onScanResult(results); }));
    }

private Q_SLOTS:
    // Test mode moves the standard paths to separate test locations, so the user's own files stay
    // out of it. It has to be set before a store works out its path.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        // Reset before the page exists, because initState installs the page's hooks in
        // ScannerService and a later reset would work against them.
        TrustedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TransferAcceptanceService::resetForTest();
        ScannerService::resetForTest();
        DiscoveryService::resetForTest();
        ToastService::instance()->clear();
        // The fixture's options switch servers and connectivity off, so initState opens no port;
        // backgroundServer starts its server by hand.
        page = std::make_unique<MainPageState>(FakeIdentity::options());
        page->initState();
    }

    void cleanup()
    {
        // The page goes first, so it is no longer there while the stores it works with are
        // emptied.
        page.reset();
        // A merge stores addresses and platforms of saved devices; removing every key keeps them
        // from reaching the next data row.
        for (const QString &key : PreferencesStore::keys())
            PreferencesStore::remove(key);
        TrustedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        ScannerService::resetForTest();
        // backgroundServer changes these statics. Putting them back here rather than at its end
        // also covers a run that fails halfway.
        MainPageState::_bgServerPort = 4569;
        MainPageState::_bgServerAddress = QHostAddress(QHostAddress::AnyIPv4);
    }

    // In the expectations, online maps a device name to its address and platforms maps a name to
    // its platform. A row may leave "Old" out of platforms, since merge adds it.
    void merge_data()
    {
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QString>("pairedIp"); // SessionPair peer, "" for none
        QTest::addColumn<QStringList>("receiverIps");
        QTest::addColumn<QList<DeviceEntry>>("results");
        QTest::addColumn<QStringList>("nearby");
        QTest::addColumn<QVariantMap>("online");
        QTest::addColumn<QVariantMap>("platforms");

        QTest::newRow("receive mode on both ports: listed once, nearby")
            << QStringList{} << "" << QStringList{} << QList<DeviceEntry>{dev("Pixel", "10.9.0.5", "4567", "android")}
            << QStringList{"10.9.0.5"} << QVariantMap{} << QVariantMap{{"Pixel", "android"}};
        // Both platforms are recorded although the stranger appears in no list: learning a
        // platform depends on neither being saved nor being nearby.
        QTest::newRow("background port only: never nearby; saved goes online")
            << QStringList{"Desk"} << "" << QStringList{}
            << QList<DeviceEntry>{dev("Stranger", "10.9.0.6", "4569", "windows"),
                                  dev("Desk", "10.9.0.7", "4569", "linux")}
            << QStringList{} << QVariantMap{{"Desk", "10.9.0.7"}}
            << QVariantMap{{"Stranger", "windows"}, {"Desk", "linux"}};
        // Being saved outweighs receive mode: the device answers on 4567, yet nearby stays empty.
        QTest::newRow("saved device in receive mode: online, not nearby")
            << QStringList{"Desk"} << "" << QStringList{}
            << QList<DeviceEntry>{dev("Desk", "10.9.0.7", "4567", "windows")} << QStringList{}
            << QVariantMap{{"Desk", "10.9.0.7"}} << QVariantMap{{"Desk", "windows"}};
        // Covers both kinds of session, the pair at .8 and a receiver at .9. Only .10 is left as
        // nearby, while the platforms of all three are still learnt.
        QTest::newRow("addresses with a session are not nearby")
            << QStringList{} << "10.9.0.8" << QStringList{"10.9.0.9"}
            << QList<DeviceEntry>{dev("Paired", "10.9.0.8", "4567", "ios"), dev("Receiver", "10.9.0.9", "4567", "ios"),
                                  dev("Free", "10.9.0.10", "4567", "ios")}
            << QStringList{"10.9.0.10"} << QVariantMap{}
            << QVariantMap{{"Paired", "ios"}, {"Receiver", "ios"}, {"Free", "ios"}};
        // The empty via makes dev omit the key. "Old" already has macos from the seeding in merge,
        // so this also shows that "unknown" does not overwrite a platform learnt earlier.
        QTest::newRow("unknown platform is not recorded; missing port counts as 4567")
            << QStringList{} << "" << QStringList{} << QList<DeviceEntry>{dev("Old", "10.9.0.11", "", "unknown")}
            << QStringList{"10.9.0.11"} << QVariantMap{} << QVariantMap{{"Old", "macos"}};
    }

    void merge()
    {
        QFETCH(QStringList, saved);
        QFETCH(QString, pairedIp);
        QFETCH(QStringList, receiverIps);
        QFETCH(QList<DeviceEntry>, results);
        QFETCH(QStringList, nearby);
        QFETCH(QVariantMap, online);
        QFETCH(QVariantMap, platforms);

        save(saved);
        if (!pairedIp.isEmpty())
            SessionPair::establish(pairedIp, "Paired", std::nullopt, true);
        for (const QString &ip : receiverIps)
            ReceiverSessionService::addTrusted(ip, "Receiver");
        // Left from earlier sweeps: a platform learnt before, a device that
        // is no longer saved still shown online and probed.
        page->core()._devicePlatforms = {{"Old", "macos"}};
        page->core()._onlineTrusted = {{"Gone", "10.9.0.99"}};
        ScannerService::setHeartbeatTarget("Gone", "10.9.0.99");
        page->core()._nearbyDevices = {QVariantMap{{"ip", "10.9.0.98"}}};

        // Raises the scanning flag first, so that the check after deliver shows the result itself
        // clearing it.
        ScannerService::onScanStarted();
        QVERIFY(page->core()._isScanning);
        deliver(results);

        QVERIFY(!page->core()._isScanning);
        QCOMPARE(ipsOf(page->core()._nearbyDevices), nearby);
        QCOMPARE(page->core()._onlineTrusted, online);
        // Keeps a row's own value for "Old" and otherwise fills in macos. The first row's {Pixel:
        // android} thus becomes {Old: macos, Pixel: android}: a device absent from the sweep keeps
        // its platform.
        platforms.insert("Old", platforms.value("Old", "macos"));
        QCOMPARE(page->core()._devicePlatforms, platforms);

        // Saved devices seen become heartbeat targets at their address and
        // get their address and platform stored; nothing else stays a target.
        QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>(online.keyBegin(), online.keyEnd()));
        // Does not run for rows with nobody online; for those the comparison above already
        // requires an empty target list, with "Gone" dropped.
        for (auto it = online.cbegin(); it != online.cend(); ++it) {
            QCOMPARE(ScannerService::heartbeatTarget(it.key()), std::optional<QString>(it.value().toString()));
            QCOMPARE(TrustedDeviceService::cachedLastIp(it.key()), std::optional<QString>(it.value().toString()));
            // first() is enough because no row saves more than one device. A row with two would
            // need a lookup by name.
            QCOMPARE(TrustedDeviceService::getAll().first().value("platform"), platforms.value(it.key()));
        }
    }

    // Ten sweeps in all. The receiver misses the first six and goes at the sixth. The phone misses
    // three, is seen in the fourth, then misses six more and goes at the tenth.
    void sessionPeerDisconnectsAfterSixMissedSweeps()
    {
        SessionPair::establish("10.9.0.20", "Phone", QByteArray(32, 'k'), true);
        // The name is left empty on purpose, so the toast further down has to fall back to the
        // address.
        ReceiverSessionService::addTrusted("10.9.0.21", QString());
        TransferAcceptanceService::setAutoAccept("10.9.0.21");
        const QList<DeviceEntry> nobody;
        // Seen on 4569 only: an answer from the background port is enough to count as a sighting.
        const QList<DeviceEntry> phoneOnly{dev("Phone", "10.9.0.20", "4569", "android")};

        // Three misses, a sighting of the phone, then five misses: the phone
        // is still there, the receiver (never seen) is gone after its sixth.
        for (int i = 0; i < 3; ++i)
            deliver(nobody);
        deliver(phoneOnly);
        // A sighting removes the entry instead of storing a zero.
        QVERIFY(!page->core()._scanMisses.contains("10.9.0.20"));
        // The sweep that found the phone was still a miss for the receiver: 3 + 1 = 4.
        QCOMPARE(page->core()._scanMisses.value("10.9.0.21").toInt(), 4);
        for (int i = 0; i < 2; ++i)
            deliver(nobody);
        // 4 + 2 = 6 misses end the receiver's session, while the phone stands at 2. Its
        // auto-accept permission and its miss count go with it.
        QVERIFY(ReceiverSessionService::getAll().isEmpty());
        QVERIFY(!TransferAcceptanceService::isAutoAccept("10.9.0.21"));
        QVERIFY(!page->core()._scanMisses.contains("10.9.0.21"));
        QCOMPARE(toastMessages(), QStringList{"10.9.0.21 has disconnected"});

        for (int i = 0; i < 3; ++i)
            deliver(nobody);
        QVERIFY(SessionPair::isConnected());
        // 2 + 3 = 5, one short of the limit, so the pair must still be connected.
        QCOMPARE(page->core()._scanMisses.value("10.9.0.20").toInt(), 5);

        deliver(nobody);
        QVERIFY(!SessionPair::isConnected());
        // The key stored for the pair must not outlive the session.
        QVERIFY(!SecretKeyStore::get("10.9.0.20"));
        QVERIFY(page->core()._scanMisses.isEmpty());
        // One toast for each peer: the four sweeps after the receiver left did not announce it
        // again.
        QCOMPARE(toastMessages(), (QStringList{"10.9.0.21 has disconnected", "Phone has disconnected"}));
    }

    void hooksFollowThePage()
    {
        ScannerService::onScanWindowOpened();
        QVERIFY(page->core()._scanWindowOpen);
        ScannerService::onScanWindowClosed();
        QVERIFY(!page->core()._scanWindowOpen);
        // Teardown has to empty all four hooks, or the scanner would go on calling into a page
        // that is no longer in use.
        page->teardown();
        QVERIFY(!ScannerService::onScanStarted && !ScannerService::onScanResult && !ScannerService::onScanWindowOpened
                && !ScannerService::onScanWindowClosed);
    }

    // The Scan chip sweeps now and reopens a closed window.
    void scanChip()
    {
        int sweeps = 0;
        // Replaces the real sweep with a fixed answer and counts the calls. It does not suspend,
        // and the checks below follow _scan without waiting.
        ScannerService::sweep = [&sweeps]() -> QCoro::Task<QList<DeviceEntry>> {
            ++sweeps;
            co_return QList<DeviceEntry>{dev("Pixel", "10.9.0.5", "4567", "android")};
        };
        // ignoreMessage also fails the test if the message does not arrive, so this line checks
        // that the restart path was taken.
        QTest::ignoreMessage(QtDebugMsg, "Manual trigger: timer dead — restarting");
        page->_scan();
        QCOMPARE(sweeps, 1);
        QVERIFY(ScannerService::isRunning());
        QVERIFY(page->core()._scanWindowOpen);
        QCOMPARE(ipsOf(page->core()._nearbyDevices), QStringList{"10.9.0.5"});
    }

    void backgroundServer()
    {
        // Port taken: logged, left unset.
        QTcpServer squatter;
        // Port 0 lets the system pick a free port, which the squatter then holds while the page
        // tries to use the same one.
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        MainPageState::_bgServerAddress = QHostAddress::LocalHost;
        MainPageState::_bgServerPort = squatter.serverPort();
        // Matched by pattern because the reason after the colon comes from the system and varies.
        QTest::ignoreMessage(
            QtDebugMsg,
            QRegularExpression(QStringLiteral("^Failed to start on port %1: .+").arg(squatter.serverPort())));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        QVERIFY(!page->core()._bgServer);

        // Free again: the next send's check starts it.
        squatter.close();
        QTest::ignoreMessage(QtDebugMsg, "Not running — attempting restart");
        QTest::ignoreMessage(
            QtDebugMsg, QStringLiteral("Listening on port %1").arg(MainPageState::_bgServerPort).toUtf8().constData());
        // The call is static, yet this page's _bgServer must be set afterwards, so it has to find
        // the current page by itself.
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await MainPageState::ensureBgServerRunning(); }));
        QVERIFY(page->core()._bgServer);
        // Running: nothing more to do, nothing logged.
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await MainPageState::ensureBgServerRunning(); }));

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            // The expected name is read from DeviceIdentity, not from the fixture's fake name,
            // which differs from what the server reports.
            const QString name = co_await DeviceIdentity::getName();
            auto reply = co_await HttpClient::get("127.0.0.1", MainPageState::_bgServerPort, "/discover", 2s, 2s);
            // CO_COMPARE is used inside coroutines because QCOMPARE leaves with a plain return,
            // which a coroutine does not allow.
            CO_COMPARE(reply.status, 200);
            const QVariantMap body = QJsonDocument::fromJson(reply.body).object().toVariantMap();
            CO_COMPARE(body.value("name").toString(), name);
            reply = co_await HttpClient::get("127.0.0.1", MainPageState::_bgServerPort, "/nothing", 2s, 2s);
            CO_COMPARE(reply.status, 404);
            CO_COMPARE(reply.body, QByteArray("Route not found"));
        }));
    }
};

QTEST_MAIN(TestMainPageScan)
#include "test_main_page_scan.moc"

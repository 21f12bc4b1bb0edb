// The hub's side of the presence notices over real loopback sockets: the
// background server's announce, disconnect, connection-window, trust-revoked
// and name-change handlers, what they may and may not change, the notice
// dialogs, the heartbeat's verdicts, the sweep merge's pending renames, and
// the notices and restarts the hub starts itself.

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "net/http_client.h"
#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "presence/announce_service.h"
#include "presence/disconnect_notifier.h"
#include "presence/pending_name_change_service.h"
#include "presence/scanner_service.h"
#include "storage/transfer_history.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <vector>

using namespace std::chrono_literals;

namespace {

// Servers listen here and the test client connects from here, so a handler sees kLoop as the
// sender's own address. A notice that names kLoop speaks for itself; one that names kElsewhere
// speaks for somebody else.
const QString kLoop = QStringLiteral("127.0.0.1");
// An address on the network that is not the test's: only ever written into
// messages and stores, never contacted.
const QString kElsewhere = QStringLiteral("192.168.1.31");

// The content type goes by isNull, not isEmpty: a default-built QByteArray sends no such header,
// which is how the /disconnect notices go out, while an empty but non-null body would still be
// labelled JSON.
HttpClientRequest presenceRequest(quint16 port, const QString &path, const QByteArray &body,
                                  HttpHeaderList headers = {})
{
    HttpClientRequest r;
    r.method = "POST";
    r.host = kLoop;
    r.port = port;
    r.path = path;
    r.headers = std::move(headers);
    if (!body.isNull())
        r.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
    r.body = body;
    r.connectTimeout = 3s;
    r.replyTimeout = 5s;
    return r;
}

// Runs the client coroutine to its end, so a test can post and check state in plain sequence. The
// lambda captures the local result and request by reference, which holds because both live until
// runCoro returns. Callers judge the outcome by status and body.
HttpClientResult send(HttpClientRequest request)
{
    HttpClientResult out;
    wn::runCoro([&]() -> QCoro::Task<> { out = co_await HttpClient::send(request); });
    return out;
}

// QJsonObject keeps its members sorted by key, so equal maps give equal text whatever order they
// were filled in. snapshot() relies on that when it compares the page's maps as strings.
QByteArray json(const QVariantMap &members)
{
    return QJsonDocument(QJsonObject::fromVariantMap(members)).toJson(QJsonDocument::Compact);
}

// Milliseconds are kept so that a window moved by less than a second still shows up as a
// difference in snapshot().
QString stamp(const std::optional<QDateTime> &t)
{
    return t ? t->toString(Qt::ISODateWithMs) : QStringLiteral("none");
}

// With no session at that address the result is an invalid QDateTime, which equals none of the
// valid times the tests expect, so a missing session fails the comparison.
QDateTime sessionEnd(const QString &ip)
{
    for (const QVariantMap &s : ReceiverSessionService::getAll())
        if (s.value(ReceiverSessionService::keyIp).toString() == ip)
            return s.value(ReceiverSessionService::keyExpiresAt).toDateTime();
    return {};
}

// Matches the name exactly and returns a copy of the record. Tests that read a field through ->
// need the record to exist; tests that expect a rename check the old name for an empty result.
std::optional<QVariantMap> saved(const QString &name)
{
    for (const QVariantMap &r : TrustedDeviceService::getAll())
        if (r.value(TrustedDeviceService::keyName).toString() == name)
            return r;
    return std::nullopt;
}

// A peer's background server on an ephemeral loopback port: records every
// request it gets.
struct StandInPeer
{
    // The handler set in the constructor captures this, so the object must stay where it was
    // built. Declare one as a local that outlives the requests it is to receive.
    HttpServer server;
    QList<HttpRequest> requests;

    StandInPeer()
    {
        // No route is registered, so the fallback takes whatever path is asked for. Tests then
        // check the recorded path rather than depend on a route matching.
        server.setFallback([this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            HttpRequest copy = r;
            // The copy is kept in the list after the request is over, so it must not hold on to a
            // stream that belongs to that request.
            copy.stream = nullptr;
            requests.append(copy);
            co_return HttpResponse::text(200, QStringLiteral("ok"));
        });
        // Port 0 lets the system pick a free port, which tests read back from server.port().
        // QVERIFY here only leaves the constructor: a failure is recorded, but the calling test
        // function goes on.
        QVERIFY(server.listen(0, QHostAddress(QHostAddress::LocalHost)));
    }
};

} // namespace

// Each test posts notices to a real background server and then reads the results from the page's
// core and from the static services. Those services are shared by the whole process, so tests stay
// independent only through init and cleanup, which also run around each data row.
class TestPresenceHub : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Raised on each init so that every test opens a preferences file of its own in the temporary
    // directory and finds nothing a former test stored.
    int prefsFile = 0;
    // A test may drop or replace this page; cleanup copes with a null pointer. Replacing it also
    // loses the signal connections made in init, so the dialog counters stop following.
    std::unique_ptr<MainPageState> page;
    // The port post() sends to. It is read from the running server after each start, and a test
    // that starts another server must set it again.
    quint16 bgPort = 0;
    int sweeps = 0;
    int disconnectRequests = 0;
    int timeAdjustRequests = 0;

    // Returns once the reply is in, so the checks that follow can look at the state straight away.
    // Work the hub puts off until after its answer needs one of the QTRY macros instead.
    HttpClientResult post(const QString &path, const QByteArray &body, HttpHeaderList headers = {})
    {
        return send(presenceRequest(bgPort, path, body, std::move(headers)));
    }

    // The services keep static state, so whatever a test leaves in one would reach the next. A new
    // service that a notice can touch belongs in this list, and its state in snapshot().
    static void resetServices()
    {
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TransferAcceptanceService::resetForTest();
        ScannerService::resetForTest();
        TransferHistory::resetForTest();
        PendingNameChangeService::resetForTest();
        AnnounceService::resetForTest();
        DisconnectNotifier::resetForTest();
    }

    // A page as the app builds it, but with fixed identity sources and,
    // unless `startServers`, no servers, scanner or notices of its own.
    static std::unique_ptr<MainPageState> makePage(bool startServers)
    {
        MainPageState::Options options = FakeIdentity::options();
        options.startServers = startServers;
        return std::make_unique<MainPageState>(options);
    }

    // Everything a presence notice could change, as text.
    QString snapshot() const
    {
        QStringList out;
        // The stored text is compared as a whole rather than by name, so a changed address or
        // platform inside a record counts as a change too.
        out << "trusted=" + PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QString());
        out << "demoted="
                   + PreferencesStore::getStringList(DemotedDeviceService::prefKey).value_or(QStringList()).join(',');
        // The end time is part of each line, so a notice that merely extends or shortens an
        // existing session is caught as well as one that adds or removes it.
        for (const QVariantMap &s : ReceiverSessionService::getAll())
            out << QStringLiteral("session=%1/%2/%3/%4")
                       .arg(s.value(ReceiverSessionService::keyIp).toString(),
                            s.value(ReceiverSessionService::keyName).toString(),
                            s.value(ReceiverSessionService::keyIsTrusted).toString(),
                            stamp(s.value(ReceiverSessionService::keyExpiresAt).toDateTime()));
        out << QStringLiteral("pair=%1/%2/%3")
                   .arg(SessionPair::peerIp().value_or("-"), SessionPair::peerName().value_or("-"),
                        stamp(SessionPair::expiresAt()));
        // Both the sender's address and the stranger's are covered, since a notice could wrongly
        // clear flags at either.
        for (const QString &ip : {kLoop, kElsewhere})
            out << QStringLiteral("accept %1=%2/%3")
                       .arg(ip)
                       .arg(TransferAcceptanceService::isAutoAccept(ip))
                       .arg(TransferAcceptanceService::isFirstTransferDone(ip));
        out << "online=" + QString::fromUtf8(json(page->core()._onlineTrusted));
        out << "platforms=" + QString::fromUtf8(json(page->core()._devicePlatforms));
        out << "misses=" + QString::fromUtf8(json(page->core()._heartbeatMisses));
        for (const QString &name : ScannerService::heartbeatTargetNames())
            out << "target " + name + "=" + ScannerService::heartbeatTarget(name).value_or("-");
        out << "history=" + QString::number(TransferHistory::records().size());
        out << "pending=" + PendingNameChangeService::get(kLoop).value_or("-");
        out << QStringLiteral("receiveServer=%1").arg(bool(page->core()._discoverableServer));
        out << QStringLiteral("toasts=%1").arg(ToastService::instance()->count());
        // The counters come from the page's signals, so a dialog that was asked for is noticed
        // even when all stored state is unchanged.
        out << QStringLiteral("dialogs=%1/%2").arg(disconnectRequests).arg(timeAdjustRequests);
        return out.join('\n');
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Moves QStandardPaths to its test locations. It runs once, ahead of the first init, so
        // that it is in force before any page or service is built.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    // The order matters: the store is opened before the services whose lists live in it, the clock
    // and identity are fixed before a page reads them, and the page comes last.
    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        resetServices();
        // The clock stands still unless a test advances it, so tests can compare expiry times for
        // equality and need no tolerance.
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
        // Set before the page is built, since the page loads its own name from here. The address
        // given is the one a notice from this hub must carry, which differs from the loopback
        // address the sockets use.
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        useLoopbackServers();
        // Some tests shorten this static delay. A full second by default keeps a scanner restart
        // from falling into a test that checks the state right after a disconnect.
        PresenceService::_postDisconnectResetDelay = 1000ms;
        ToastService::instance()->clear();

        // No sweep ever leaves the process.
        sweeps = 0;
        ScannerService::sweep = [this]() -> QCoro::Task<QList<DeviceEntry>> {
            // Counting starts lets tests tell one recovery sweep from several; the empty result
            // means a sweep finds no devices by itself.
            ++sweeps;
            co_return QList<DeviceEntry>{};
        };

        disconnectRequests = timeAdjustRequests = 0;
        // Built without servers, so nothing starts on its own and each test decides what runs. The
        // background server is started by hand below.
        page = makePage(false);
        // The signals are only counted, and nothing here closes a dialog. It stays open as far as
        // the page knows until a test calls the matching closed method.
        connect(page.get(), &MainPageState::disconnectDialogRequested, this, [this] { ++disconnectRequests; });
        connect(page.get(), &MainPageState::timeAdjustDialogRequested, this, [this] { ++timeAdjustRequests; });
        page->initState();
        // The name is loaded asynchronously after initState, so it is waited for; otherwise a test
        // could begin with the load still under way.
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._deviceName, QStringLiteral("Oslo-4821"), 2000);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        // Checked apart from the coroutine because a start that cannot take its port still
        // finishes normally and leaves the pointer null, as
        // ensureBgServerRunningRestartsAfterFailedStart shows.
        QVERIFY(page->core()._bgServer);
        bgPort = page->core()._bgServer->port();
    }

    // Qt Test runs this after a failed test too. The page goes first because it and its server use
    // the services and the store that are reset after it.
    void cleanup()
    {
        page.reset();
        resetServices();
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
        restoreServerAddresses();
        PresenceService::_postDisconnectResetDelay = 1000ms;
    }

    // ------------------------------------------------------------ what a notice may not do

    void ignoredNotices_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("fromIpHeader"); // "x-from-ip", empty for none
        QTest::addColumn<int>("status");

        // Cut off after the colon, so it fails in the parser. That is a different path from valid
        // JSON with a member missing.
        const QByteArray notJson("{\"fromName\":");
        auto row = [](const char *tag, const char *path, const QByteArray &body, int status = 200,
                      const QByteArray &header = {}) {
            // The values must go in by column order, with the header before the status, although
            // the lambda takes them the other way round so that most rows can leave out the
            // header.
            QTest::newRow(tag) << QString::fromLatin1(path) << body << header << status;
        };
        // Bergen is saved at kElsewhere and has both sessions there; Narvik
        // is saved at 127.0.0.1 (the sender's address) but demoted.
        row("announce: not JSON", "/announce", notJson);
        // Valid JSON, but not an object, so a check on parse errors alone would let it through.
        row("announce: an array", "/announce", "[]");
        row("announce: no fromName", "/announce", json({{"fromIp", kLoop}, {"platform", "linux"}}));
        row("announce: no fromIp", "/announce", json({{"fromName", "Bergen"}, {"platform", "linux"}}));
        row("announce: empty fromName", "/announce", json({{"fromName", ""}, {"fromIp", kLoop}}));
        row("announce: a number for a name", "/announce", json({{"fromName", 42}, {"fromIp", kLoop}}));
        // The name and address match Bergen's real record, yet the connection comes from kLoop.
        // The platform differs from the saved one, so accepting the notice would show in the
        // snapshot.
        row("announce: someone else's address", "/announce",
            json({{"fromName", "Bergen"}, {"fromIp", kElsewhere}, {"platform", "android"}}));
        // A saved device that announces a new name from its own address is renamed, as
        // announceUnderNewNameRenamesByAddress shows. Narvik is demoted, so the same step must not
        // turn its record into Tromso.
        row("announce: unknown name from a demoted device's address", "/announce",
            json({{"fromName", "Tromso"}, {"fromIp", kLoop}, {"platform", "android"}}));
        row("disconnect: someone else's address", "/disconnect", {}, 200, kElsewhere.toLatin1());
        row("disconnect: no address", "/disconnect", {});
        // The address is the sender's own, but both sessions are at kElsewhere. No session may end
        // and no dialog may open.
        row("disconnect: own address, no session", "/disconnect", {}, 200, kLoop.toLatin1());
        row("settings: not JSON", "/settings", notJson);
        row("settings: no minutes", "/settings", json({{"senderName", "Bergen"}, {"senderIP", kLoop}}));
        // The number arrives as a string. It must not be converted, or the row would pass for an
        // ordinary 90-minute window.
        row("settings: minutes as text", "/settings",
            json({{"minutes", "90"}, {"senderName", "Bergen"}, {"senderIP", kLoop}}));
        row("settings: zero minutes", "/settings", json({{"minutes", 0}, {"senderIP", kLoop}}));
        row("settings: negative minutes", "/settings", json({{"minutes", -30}, {"senderIP", kLoop}}));
        // A number too large for date arithmetic: 1e15 minutes are 6e19 milliseconds, while a
        // signed 64-bit count ends near 9.2e18. It has to be refused before it is turned into an
        // end time.
        row("settings: endless window", "/settings", json({{"minutes", 1e15}, {"senderIP", kLoop}}));
        row("settings: no senderIP", "/settings", json({{"minutes", 90}, {"senderName", "Bergen"}}));
        row("settings: someone else's address", "/settings",
            json({{"minutes", 90}, {"senderName", "Bergen"}, {"senderIP", kElsewhere}}));
        // The sender-side session is Bergen's, at another address: a name
        // in the body does not reach it.
        row("settings: a session's name from another address", "/settings",
            json({{"minutes", 90}, {"senderName", "Bergen"}, {"senderIP", kLoop}}));
        // This path alone answers 500 when the body is no JSON object. An object without a usable
        // name gets the same 200 as the other ignored notices.
        row("demote-trust: not JSON", "/demote-trust", notJson, 500);
        row("demote-trust: an array", "/demote-trust", "[1]", 500);
        row("demote-trust: no name", "/demote-trust", json({{"other", "Bergen"}}));
        row("demote-trust: unknown name", "/demote-trust", json({{"deviceName", "Tromso"}}));
        // Bergen's record and both its sessions are at kElsewhere, so nothing ties the sender to
        // the name. trustRevoked covers the three ties that do count.
        row("demote-trust: a saved device from another address", "/demote-trust", json({{"deviceName", "Bergen"}}));
        row("nameupdate: not JSON", "/nameupdate", notJson);
        row("nameupdate: no name", "/nameupdate", json({{"newName", "X"}}));
        row("nameupdate: empty name", "/nameupdate", json({{"name", ""}}));
        // The sender's address holds Narvik's record. Taking the name Bergen would leave two saved
        // devices under one name.
        row("nameupdate: another saved device's name", "/nameupdate", json({{"name", "Bergen"}}));
        // Hamar is on the demoted list without being saved, so this tests the demoted check apart
        // from the check for a name in use.
        row("nameupdate: a demoted name", "/nameupdate", json({{"name", "Hamar"}}));
        row("nameupdate: unknown sender", "/nameupdate", json({{"name", "Tromso"}}));
    }

    // One fixed scene is built for all rows, a snapshot taken, the notice posted and a second
    // snapshot compared with the first. The scene fills every kind of state a notice might
    // disturb, so that a wrong change has something to show on.
    void ignoredNotices()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, fromIpHeader);
        QFETCH(int, status);

        TrustedDeviceService::add("Bergen", "Bergen", "mydevice", "linux");
        TrustedDeviceService::updateLastIp("Bergen", kElsewhere);
        ReceiverSessionService::addTemporary(kElsewhere, "Bergen");
        SessionPair::establish(kElsewhere, "Bergen", std::nullopt, false);
        TransferAcceptanceService::setAutoAccept(kElsewhere);
        // A saved record at the sender's address under a demoted name.
        TrustedDeviceService::add("Narvik", "Narvik", "friend", "linux");
        TrustedDeviceService::updateLastIp("Narvik", kLoop);
        DemotedDeviceService::add("Narvik");
        DemotedDeviceService::add("Hamar");
        if (path == QLatin1String("/nameupdate") && body.contains("Tromso")) {
            // Unknown sender: nothing at its address.
            TrustedDeviceService::updateLastIp("Narvik", "192.168.1.77");
        }
        // Gives the sender's address a flag to lose, which the /disconnect row for its own address
        // depends on.
        TransferAcceptanceService::markFirstTransferDone(kLoop);
        page->core()._onlineTrusted = {{"Bergen", kElsewhere}};
        page->core()._devicePlatforms = {{"Bergen", "linux"}};
        // Two misses, one short of the third that takes a device offline. A notice that wrongly
        // counted as a sign of life would clear the entry.
        page->core()._heartbeatMisses = {{"Bergen", 2}};
        ScannerService::setHeartbeatTarget("Bergen", kElsewhere);
        reloadSaved();
        // Taken after the page has reloaded its list, so that the reload itself cannot appear as a
        // change caused by the notice.
        const QString before = snapshot();

        HttpHeaderList headers;
        if (!fromIpHeader.isEmpty())
            headers.append(qMakePair(QByteArray("x-from-ip"), fromIpHeader));
        const HttpClientResult r = post(path, body, headers);
        QCOMPARE(r.status, status);
        // The sender gets the same ok for an ignored notice as for an accepted one, so the reply
        // alone never tells the test whether anything happened.
        QCOMPARE(r.body, status == 200 ? QByteArray("ok") : QByteArray("Internal Server Error"));

        if (path == QLatin1String("/disconnect") && fromIpHeader == kLoop.toLatin1()) {
            // The sender's own address loses its acceptance flags, and only those.
            QVERIFY(!TransferAcceptanceService::isFirstTransferDone(kLoop));
            // Restored so that the one permitted change drops out of the comparison below, which
            // then still covers everything else.
            TransferAcceptanceService::markFirstTransferDone(kLoop);
        }
        QCOMPARE(snapshot(), before);
    }

    // ------------------------------------------------------------ announce

    // Presence runs with no page at all: a core alone answers the notices
    // and keeps its lists by the saved records, and with nobody attached the
    // notices a person would see are dropped and logged.
    void worksWithNoPage()
    {
        // The page from init is destroyed before the new core starts, because both would use the
        // same static scanner hooks.
        page.reset();
        MainPageState::Options options = FakeIdentity::options();
        options.startServers = false;
        AppCore core(options);
        core.start();
        QVERIFY(ScannerService::onScanResult);
        QTRY_COMPARE_WITH_TIMEOUT(core._deviceName, QStringLiteral("Oslo-4821"), 2000);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await core.startBgServer(); }));
        QVERIFY(core._bgServer);
        // Points post() at this core's server; the port stored by init belonged to the page that
        // is gone.
        bgPort = core._bgServer->port();
        QVERIFY(!core.hasPerson());

        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        QCOMPARE(post("/announce", json({{"fromName", "Bergen"}, {"fromIp", kLoop}})).body, QByteArray("ok"));
        QCOMPARE(core._onlineTrusted, QVariantMap({{"Bergen", kLoop}}));

        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        // Must be registered before the notice is sent. Qt Test also fails the function if an
        // expected message never arrives, so this checks that the notice was logged.
        QTest::ignoreMessage(QtInfoMsg, "Bergen set the connection time to 30 minutes");
        QCOMPARE(post("/settings", json({{"minutes", 30}, {"senderIP", kLoop}, {"senderName", "Bergen"}})).body,
                 QByteArray("ok"));
        // Thirty minutes make 1800 seconds from the fixed clock. The session follows the notice
        // even though nobody is there to see a dialog.
        QCOMPARE(sessionEnd(kLoop), AppClock::now().addSecs(30 * 60));
        QTest::ignoreMessage(QtInfoMsg, "connection ended by Bergen");
        QCOMPARE(post("/disconnect", {}, {{"x-from-ip", kLoop.toLatin1()}}).body, QByteArray("ok"));
        QVERIFY(!ReceiverSessionService::getNameForIp(kLoop));

        // Stopped: its hooks go, and results that come later are dropped.
        core.stop();
        QVERIFY(!ScannerService::onScanResult);
        const QList<QVariantMap> sweep{QVariantMap{{"name", "Tromso"}, {"ip", kElsewhere}}};
        // Called directly, since the hook is gone, to act as a sweep that was still on its way
        // when the core stopped. Tromso would otherwise be listed as nearby.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await core.presence()._processScanResult(sweep); }));
        QVERIFY(core._nearbyDevices.isEmpty());
    }

    // The name matches a saved record but the address and platform are new. One announce has to
    // bring the record, the heartbeat target and the online list into line, and wipe what earlier
    // missed heartbeats left behind.
    void announceRefreshesSavedDevice()
    {
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        TrustedDeviceService::updateLastIp("Bergen", kElsewhere);
        page->core()._heartbeatMisses = {{"Bergen", 2}};
        ScannerService::setHeartbeatTarget("Bergen", kElsewhere);
        // The mark stops a second recovery sweep for the same absence. Unless the announce clears
        // it, the next absence would get no sweep at all.
        ScannerService::markHeartbeatScanTriggered("Bergen");

        HttpClientResult r =
            post("/announce", json({{"fromName", "Bergen"}, {"fromIp", kLoop}, {"platform", "android"}}));
        QCOMPARE(r.body, QByteArray("ok"));
        QCOMPARE(saved("Bergen")->value("lastIp").toString(), kLoop);
        QCOMPARE(saved("Bergen")->value("platform").toString(), QStringLiteral("android"));
        QCOMPARE(ScannerService::heartbeatTarget("Bergen"), std::optional<QString>(kLoop));
        QVERIFY(!ScannerService::isHeartbeatScanTriggered("Bergen"));
        QVERIFY(page->core()._heartbeatMisses.isEmpty());
        QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Bergen", kLoop}}));
        QCOMPARE(page->core()._devicePlatforms.value("Bergen").toString(), QStringLiteral("android"));

        // Without a platform the known one stays.
        r = post("/announce", json({{"fromName", "Bergen"}, {"fromIp", kLoop}}));
        QCOMPARE(r.body, QByteArray("ok"));
        QCOMPARE(saved("Bergen")->value("platform").toString(), QStringLiteral("android"));
        QCOMPARE(page->core()._devicePlatforms.value("Bergen").toString(), QStringLiteral("android"));
    }

    void announceFromElsewhereWhileDeviceStillAnswers()
    {
        // Bergen is saved at 127.0.0.2 and still answers there under its
        // name: an announce of "Bergen" from another host changes nothing.
        // Once Bergen no longer answers there, the same announce moves it.
        const QString home = QStringLiteral("127.0.0.2");
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        TrustedDeviceService::updateLastIp("Bergen", home);
        auto bergen = std::make_unique<HttpServer>();
        // The announce handler asks the saved address who is there before it moves the record.
        // This route gives the answer that defends it: the same name, still at home.
        bergen->route("GET", "/discover", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::jsonBytes(200, R"({"name":"Bergen","platform":"linux"})");
        });
        QVERIFY(bergen->listen(0, QHostAddress(home)));
        // The port is picked by the system, so the scanner has to be told where to find this peer.
        // The setting is static and applies to every address that is asked.
        ScannerService::heartbeatPort = bergen->port();

        // A platform other than the saved one, so that a partial update, with the address kept but
        // the platform taken over, would be seen.
        const QByteArray claim = json({{"fromName", "Bergen"}, {"fromIp", kLoop}, {"platform", "windows"}});
        QCOMPARE(post("/announce", claim).body, QByteArray("ok"));
        QCOMPARE(saved("Bergen")->value("lastIp").toString(), home);
        QCOMPARE(saved("Bergen")->value("platform").toString(), QStringLiteral("linux"));
        QVERIFY(page->core()._onlineTrusted.isEmpty());
        QVERIFY(!ScannerService::heartbeatTarget("Bergen"));

        // Destroying the server frees its port, so the question to the old address now goes
        // unanswered and the claim may win.
        bergen.reset();
        QCOMPARE(post("/announce", claim).body, QByteArray("ok"));
        QCOMPARE(saved("Bergen")->value("lastIp").toString(), kLoop);
        QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Bergen", kLoop}}));
    }

    // No record is called Bergen Laptop, but the sender's address belongs to Bergen, so the
    // announce counts as a rename. The record keeps its type, and the online entry and heartbeat
    // target move to the new key.
    void announceUnderNewNameRenamesByAddress()
    {
        TrustedDeviceService::add("Bergen", "Bergen", "mydevice", "linux");
        TrustedDeviceService::updateLastIp("Bergen", kLoop);
        reloadSaved();
        page->core()._onlineTrusted = {{"Bergen", kLoop}};
        ScannerService::setHeartbeatTarget("Bergen", kLoop);

        const HttpClientResult r =
            post("/announce", json({{"fromName", "Bergen Laptop"}, {"fromIp", kLoop}, {"platform", "linux"}}));
        QCOMPARE(r.body, QByteArray("ok"));
        QVERIFY(!saved("Bergen"));
        QCOMPARE(saved("Bergen Laptop")->value("type").toString(), QStringLiteral("mydevice"));
        QCOMPARE(saved("Bergen Laptop")->value("lastIp").toString(), kLoop);
        QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Bergen Laptop", kLoop}}));
        QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>{"Bergen Laptop"});
        // Exactly one entry shows that the record was renamed in place and not added a second time
        // beside the old one.
        QCOMPARE(page->core()._trustedDevices.size(), 1);
        QCOMPARE(page->core()._trustedDevices[0].toMap().value("name").toString(), QStringLiteral("Bergen Laptop"));
    }

    // ------------------------------------------------------------ disconnect

    void disconnectEndsSession_data()
    {
        QTest::addColumn<QString>("session"); // "paired", "receiver", "receive mode"
        QTest::addColumn<QString>("sessionName");
        QTest::addColumn<QString>("dialogText");

        QTest::newRow("sender-side session") << "paired"
                                             << "Bergen"
                                             << "Bergen has disconnected.";
        QTest::newRow("receiver session") << "receiver"
                                          << "Bergen"
                                          << "Bergen has disconnected.";
        // A session can be stored without a name; the dialog then falls back to a general wording
        // instead of starting with a blank.
        QTest::newRow("receiver session without a name") << "receiver"
                                                         << ""
                                                         << "The other device has disconnected.";
        QTest::newRow("receive-mode sender") << "receive mode"
                                             << "Pixel 8"
                                             << "Pixel 8 has disconnected.";
    }

    // The same notice must end whichever kind of session the sender's address has, ask for a
    // single dialog and clear what the scanner found, while a session at another address survives.
    void disconnectEndsSession()
    {
        QFETCH(QString, session);
        QFETCH(QString, sessionName);
        QFETCH(QString, dialogText);

        if (session == "paired") {
            SessionPair::establish(kLoop, sessionName, QByteArray(32, 'k'), false);
        } else {
            ReceiverSessionService::addTemporary(kLoop, sessionName);
        }
        // This case builds on the receiver session added just above and adds the running receive
        // server and the sender shown on the page, so that the server's shutdown can be checked.
        if (session == "receive mode") {
            page->core()._receiveMode = true;
            QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
            QVERIFY(page->core()._discoverableServer);
            page->core()._senderName = sessionName;
            page->core()._senderIp = kLoop;
        }
        TransferAcceptanceService::setAutoAccept(kLoop);
        // A session with a device that is not saved stays in another
        // session's way: the reset after the disconnect clears what sweeps
        // found and stops the scanner.
        ReceiverSessionService::addTemporary(kElsewhere, "Other");
        page->core()._scanMisses = {{kElsewhere, 3}};
        page->core()._nearbyDevices = {QVariantMap{{"name", "Tromso"}, {"ip", "192.168.1.40"}}};
        // Leaves the scanner running, so that finding it stopped after the notice means the reset
        // stopped it.
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::triggerManual(); }));
        QVERIFY(ScannerService::isRunning());

        // There is no body; the address in the header is all the handler has to go by, and it
        // matches the connection's own address.
        const HttpClientResult r = post("/disconnect", {}, {{"x-from-ip", kLoop.toLatin1()}});
        QCOMPARE(r.body, QByteArray("ok"));

        QVERIFY(!SessionPair::isConnected());
        QVERIFY(!ReceiverSessionService::getNameForIp(kLoop));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kLoop));
        QVERIFY(ReceiverSessionService::getNameForIp(kElsewhere)); // another peer's session stays
        QCOMPARE(disconnectRequests, 1);
        QVERIFY(page->_disconnectDialogOpen);
        QCOMPARE(page->disconnectDialogText(), dialogText);
        QVERIFY(page->core()._scanMisses.isEmpty());
        QVERIFY(page->core()._nearbyDevices.isEmpty());
        // The restart is delayed, and this page was built without servers, so the scanner is still
        // stopped at this point.
        QVERIFY(!ScannerService::isRunning());
        if (session == "receive mode") {
            QVERIFY(!page->core()._discoverableServer);
            QVERIFY(page->core()._receiveMode); // the switch keeps its state
        }
    }

    void resetAfterDisconnectRestartsScanner()
    {
        // A page that runs its servers starts the scanner afresh once the
        // pause is over (announces stay on loopback: see resetForTest).
        PresenceService::_postDisconnectResetDelay = 150ms;
        // Cuts the waits between network retries to a millisecond each, so that they add next to
        // nothing to the time measured below.
        ScannerService::timing.networkRetryDelaysMs = {1, 1, 1};
        auto running = makePage(true);
        running->core()._scanMisses = {{kLoop, 4}};
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::triggerManual(); }));
        // The manual scan above may already have counted, so the later check looks for growth and
        // not for a fixed number.
        const int sweepsBefore = sweeps;

        QElapsedTimer clock;
        clock.start();
        running->core().presence()._postDisconnectReset();
        // The stop and the clearing happen inside the call itself; only the restart waits for the
        // timer.
        QVERIFY(!ScannerService::isRunning());
        QVERIFY(running->core()._scanMisses.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(ScannerService::isRunning(), 5000);
        // Checks the lower bound: the restart must not come before the 150 ms pause is over. The
        // upper limit is the timeout of the wait above.
        QVERIFY(clock.elapsed() >= 150);
        QTRY_VERIFY_WITH_TIMEOUT(sweeps > sweepsBefore, 2000);

        // A page that runs no servers only stops it.
        PresenceService::_postDisconnectResetDelay = 1ms;
        // The timer is started here too. What differs is its end, when a page without servers
        // leaves the scanner off.
        page->core().presence()._postDisconnectReset();
        QVERIFY(page->core().presence()._postDisconnectRestart.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!page->core().presence()._postDisconnectRestart.isActive(), 2000);
        // A short extra wait, so that a restart wrongly set off by the timer would have time to
        // appear.
        QTest::qWait(20);
        QVERIFY(!ScannerService::isRunning());

        // A page that goes first takes the pending restart with it.
        PresenceService::_postDisconnectResetDelay = 100ms;
        running->core().presence()._postDisconnectReset();
        QVERIFY(running->core().presence()._postDisconnectRestart.isActive());
        // teardown has to stop the timer, or it would start the shared scanner on behalf of a page
        // that is finished.
        running->teardown();
        QVERIFY(!running->core().presence()._postDisconnectRestart.isActive());
        // Twice the 100 ms delay, so a restart that had survived teardown would have fired by now.
        QTest::qWait(200);
        QVERIFY(!ScannerService::isRunning());
    }

    // ------------------------------------------------------------ connection window

    void settingsExtendsOwnSessions_data()
    {
        // Held as QVariant because one row sends a fraction and the others whole numbers.
        QTest::addColumn<QVariant>("minutes");
        QTest::addColumn<QVariant>("senderName"); // invalid: member missing
        QTest::addColumn<int>("extendedBy");
        QTest::addColumn<QString>("dialogText");

        QTest::newRow("45 minutes") << QVariant(45) << QVariant("Bergen") << 45
                                    << "Bergen set the connection window to 45m.";
        // 90 minutes split into 1 hour and 30 minutes. The rows on either side cover the two short
        // forms: no hour part below 60, and no minute part for full hours.
        QTest::newRow("90 minutes") << QVariant(90) << QVariant("Bergen") << 90
                                    << "Bergen set the connection window to 1h 30m.";
        QTest::newRow("two hours") << QVariant(120) << QVariant("Bergen") << 120
                                   << "Bergen set the connection window to 2h.";
        // The fraction is dropped, not rounded: 59.9 gives 59 minutes, where rounding would give
        // 60 and switch the text to hours.
        QTest::newRow("fraction cut off")
            << QVariant(59.9) << QVariant("Bergen") << 59 << "Bergen set the connection window to 59m.";
        QTest::newRow("no senderName") << QVariant(240) << QVariant() << 240
                                       << "Other device set the connection window to 4h.";
    }

    // A peer can have a receiver session and the sender-side session at once. Both must move to
    // the new end with one dialog between them, while a session of the same name at another
    // address stays put.
    void settingsExtendsOwnSessions()
    {
        QFETCH(QVariant, minutes);
        QFETCH(QVariant, senderName);
        QFETCH(int, extendedBy);
        QFETCH(QString, dialogText);

        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        SessionPair::establish(kLoop, "Bergen", std::nullopt, false);
        // A session of another peer under the same name keeps its window.
        ReceiverSessionService::addTemporary(kElsewhere, "Bergen");
        // Read before the notice, since the session's default end is not fixed by this test; only
        // its staying the same matters.
        const QDateTime elsewhereEnd = sessionEnd(kElsewhere);

        QVariantMap body{{"minutes", minutes}, {"senderIP", kLoop}};
        if (senderName.isValid())
            body.insert("senderName", senderName);
        const HttpClientResult r = post("/settings", json(body));
        QCOMPARE(r.body, QByteArray("ok"));

        // The window is counted from now and replaces the old end rather than being added to it:
        // 45 minutes give now plus 2700 seconds, however much time the session had left.
        const QDateTime expected = AppClock::now().addSecs(qint64(extendedBy) * 60);
        QCOMPARE(sessionEnd(kLoop), expected);
        QCOMPARE(SessionPair::expiresAt(), std::optional<QDateTime>(expected));
        QCOMPARE(sessionEnd(kElsewhere), elsewhereEnd);
        QCOMPARE(timeAdjustRequests, 1);
        QCOMPARE(page->timeAdjustDialogText(), dialogText);
    }

    void settingsNeverReachesAnotherAddressSession()
    {
        // The sender-side session is with Bergen at another address. A
        // sender at 127.0.0.1 that names itself Bergen extends its own
        // receiver session only.
        SessionPair::establish(kElsewhere, "Bergen", std::nullopt, false);
        const std::optional<QDateTime> pairEnd = SessionPair::expiresAt();
        // The session's name differs from the one in the body, and the session is extended all the
        // same: the address picks it, and the name in the notice has no say.
        ReceiverSessionService::addTemporary(kLoop, "Pixel 8");

        const HttpClientResult r =
            post("/settings", json({{"minutes", 120}, {"senderName", "Bergen"}, {"senderIP", kLoop}}));
        QCOMPARE(r.body, QByteArray("ok"));
        QCOMPARE(SessionPair::expiresAt(), pairEnd);
        QCOMPARE(sessionEnd(kLoop), AppClock::now().addSecs(120 * 60));
    }

    // ------------------------------------------------------------ trust revoked

    void trustRevoked_data()
    {
        // How the sender's address is tied to the name it revokes for.
        QTest::addColumn<QString>("link");
        QTest::newRow("saved address") << "saved";
        QTest::newRow("receiver session") << "receiver";
        QTest::newRow("sender-side session") << "paired";
    }

    void trustRevoked()
    {
        QFETCH(QString, link);
        // Except in the first row, Bergen's saved address is elsewhere, so the session at kLoop is
        // the one thing that ties the sender to the name.
        const QString bergenIp = link == "saved" ? kLoop : kElsewhere;
        TrustedDeviceService::add("Bergen", "Bergen", "mydevice", "linux");
        TrustedDeviceService::updateLastIp("Bergen", bergenIp);
        if (link == "receiver") {
            ReceiverSessionService::addTrusted(kLoop, "Bergen");
            TransferAcceptanceService::setAutoAccept(kLoop);
        }
        if (link == "paired")
            SessionPair::establish(kLoop, "Bergen", std::nullopt, true);
        // Brings the record onto the page's own list, so that the later check for an empty list
        // proves the hub removed it.
        reloadSaved();

        HttpClientResult r = post("/demote-trust", json({{"deviceName", "Bergen"}}));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("ok"));
        QVERIFY(!TrustedDeviceService::isTrusted("Bergen"));
        // Removal from the saved list is not enough: the name also goes on the demoted list, which
        // later announces and name changes are checked against.
        QVERIFY(DemotedDeviceService::isDemoted("Bergen"));
        QVERIFY(page->core()._trustedDevices.isEmpty());
        QCOMPARE(ToastService::instance()->count(), 1);
        QCOMPARE(
            ToastService::instance()->data(ToastService::instance()->index(0), ToastService::MessageRole).toString(),
            QStringLiteral("A device was removed from your trusted list"));
        // Worked out before the clock is moved on, so the same value serves for the repeat further
        // down.
        const QDateTime fiveMinutes = AppClock::now().addSecs(300);
        if (link == "receiver") {
            // The session goes on as a temporary one, without auto-accept.
            QCOMPARE(sessionEnd(kLoop), fiveMinutes);
            QCOMPARE(ReceiverSessionService::getNameForIp(kLoop), std::optional<QString>("Bergen"));
            QVERIFY(!TransferAcceptanceService::isAutoAccept(kLoop));
        }
        if (link == "paired") {
            QVERIFY(SessionPair::isConnected());
            QCOMPARE(SessionPair::expiresAt(), std::optional<QDateTime>(fiveMinutes));
        }

        // A repeat is answered and changes nothing more.
        AppClock::advanceForTest(60'000);
        r = post("/demote-trust", json({{"deviceName", "Bergen"}}));
        QCOMPARE(r.body, QByteArray("ok"));
        QCOMPARE(ToastService::instance()->count(), 1);
        if (link == "receiver")
            QCOMPARE(sessionEnd(kLoop), fiveMinutes);
    }

    // ------------------------------------------------------------ name change

    void nameChange_data()
    {
        // What ties the sender's address to its old name.
        QTest::addColumn<bool>("receiverSession");
        QTest::addColumn<bool>("online");
        QTest::newRow("receiver session and online") << true << true;
        QTest::newRow("online only") << false << true;
        QTest::newRow("saved address only") << false << false;
    }

    // The body carries just the new name, so the old one has to be found from the sender's
    // address. The rename must then reach every place that uses the name as a key: saved record,
    // session, online list, heartbeat target and history.
    void nameChange()
    {
        QFETCH(bool, receiverSession);
        QFETCH(bool, online);

        TrustedDeviceService::add("Bergen", "Bergen", "friend", "android");
        TrustedDeviceService::updateLastIp("Bergen", kLoop);
        reloadSaved();
        if (receiverSession)
            ReceiverSessionService::addTrusted(kLoop, "Bergen");
        if (online) {
            page->core()._onlineTrusted = {{"Bergen", kLoop}};
            ScannerService::setHeartbeatTarget("Bergen", kLoop);
        }
        TransferRecord received;
        received.fileName = "notes.txt";
        received.fileSize = 12;
        received.otherDevice = "Bergen";
        // One minute in the past, so that the line about the rename, added at the present time, is
        // the newer of the two.
        received.time = AppClock::now().addSecs(-60);
        TransferHistory::add(received);

        const HttpClientResult r = post("/nameupdate", json({{"name", "Bergen Laptop"}}));
        QCOMPARE(r.body, QByteArray("ok"));

        QVERIFY(!saved("Bergen"));
        QCOMPARE(saved("Bergen Laptop")->value("label").toString(), QStringLiteral("Bergen Laptop"));
        QCOMPARE(page->core()._trustedDevices[0].toMap().value("name").toString(), QStringLiteral("Bergen Laptop"));
        if (receiverSession)
            QCOMPARE(ReceiverSessionService::getNameForIp(kLoop), std::optional<QString>("Bergen Laptop"));
        if (online) {
            QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Bergen Laptop", kLoop}}));
            QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>{"Bergen Laptop"});
        }
        // Kept for the next sweep, which may find the device under its new name while the page
        // still knows the old one; sweepFindsRenamedDevice shows how it is used up.
        QCOMPARE(PendingNameChangeService::get(kLoop), std::optional<QString>("Bergen Laptop"));

        // The history moved to the new name, with a line about the change on top.
        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0].fileName, QStringLiteral("Bergen changed their name to Bergen Laptop"));
        QVERIFY(records[0].isSystemMessage);
        QVERIFY(!records[0].sent);
        QCOMPARE(records[0].otherDevice, QStringLiteral("Bergen Laptop"));
        QCOMPARE(records[0].filePath, QString());
        QCOMPARE(records[1].fileName, QStringLiteral("notes.txt"));
        QCOMPARE(records[1].otherDevice, QStringLiteral("Bergen Laptop"));
        // History is written with a delay. Without the flush the two key checks below could look
        // at the store before the move was saved.
        TransferHistory::flushPendingSaves();
        QVERIFY(!PreferencesStore::contains("conn_hist_Bergen"));
        QVERIFY(PreferencesStore::contains("conn_hist_Bergen Laptop"));

        // The same name again changes nothing.
        QCOMPARE(post("/nameupdate", json({{"name", "Bergen Laptop"}})).body, QByteArray("ok"));
        QCOMPARE(TransferHistory::records().size(), 2);
    }

    void sweepFindsRenamedDevice()
    {
        // The saved list on the page still has the old name when a sweep
        // finds the device under the name it told us.
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        // Must come before the rename below: it gives the page a list with the old name, and the
        // rename then changes the stored record alone.
        reloadSaved();
        TrustedDeviceService::updateLastIp("Bergen", "192.168.1.45");
        QVERIFY(TrustedDeviceService::updateNameByIp("192.168.1.45", "Bergen Laptop"));
        PendingNameChangeService::add("192.168.1.45", "Bergen Laptop");
        page->core()._onlineTrusted = {{"Bergen", "192.168.1.45"}};

        const QList<QVariantMap> results{
            {{"name", "Bergen Laptop"}, {"ip", "192.168.1.45"}, {"discoveredVia", "4567"}, {"platform", "linux"}},
            {{"name", "Tromso"}, {"ip", "192.168.1.46"}, {"discoveredVia", "4567"}, {"platform", "android"}},
        };
        // Goes through the hook the core installed, as a real sweep would, and not straight to the
        // handler.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await ScannerService::onScanResult(results); }));

        QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Bergen Laptop", "192.168.1.45"}}));
        QCOMPARE(ScannerService::heartbeatTarget("Bergen Laptop"), std::optional<QString>("192.168.1.45"));
        // The pending entry is used up once the sweep has applied it.
        QVERIFY(!PendingNameChangeService::get("192.168.1.45"));
        // Bergen Laptop must be recognised as the saved device in spite of the page's outdated
        // list. Otherwise it would be offered as a nearby stranger beside Tromso.
        QCOMPARE(page->core()._nearbyDevices.size(), 1);
        QCOMPARE(page->core()._nearbyDevices[0].toMap().value("name").toString(), QStringLiteral("Tromso"));
        // The page reloads its saved list after the merge, so the new name is waited for instead
        // of checked at once.
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._trustedDevices.value(0).toMap().value("name").toString(),
                                  QStringLiteral("Bergen Laptop"), 2000);
    }

    // ------------------------------------------------------------ floods

    void burstLeavesOneDialogAndNoGrowth()
    {
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        TrustedDeviceService::updateLastIp("Bergen", kLoop);
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        reloadSaved();
        QSignalSpy redraws(page.get(), &MainPageState::redrawn);

        // Counted for each kind of notice, so 4000 requests go out in all, shared by 16 workers.
        constexpr int kEach = 2000;
        constexpr int kWorkers = 16;
        int next = 0;
        int answeredOk = 0;
        // Even numbers send a window and odd ones an announce. The minutes run from 5 to 240 and
        // start over: i = 470 gives 5 + 235 = 240, and i = 472 gives 5 again. Neighbouring notices
        // thus carry different windows.
        auto request = [&](int i) {
            if (i % 2 == 0)
                return presenceRequest(
                    bgPort, "/settings",
                    json({{"minutes", 5 + (i / 2) % 236}, {"senderName", "Bergen"}, {"senderIP", kLoop}}));
            return presenceRequest(bgPort, "/announce",
                                   json({{"fromName", "Bergen"}, {"fromIp", kLoop}, {"platform", "linux"}}));
        };
        auto worker = [&]() -> QCoro::Task<> {
            while (next < 2 * kEach) {
                // Workers share the counters without a lock: they are coroutines on one thread and
                // can switch only at co_await, so taking a number and raising the counter cannot
                // be split.
                const int i = next++;
                const HttpClientResult r = co_await HttpClient::send(request(i));
                if (r.status == 200 && r.body == "ok")
                    ++answeredOk;
            }
        };
        QElapsedTimer clock;
        clock.start();
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                // A QCoro task starts running when it is created, so filling the vector sets all
                // workers going at once; the second loop merely waits for them. The vector also
                // keeps the tasks alive meanwhile.
                std::vector<QCoro::Task<>> running;
                for (int w = 0; w < kWorkers; ++w)
                    running.push_back(worker());
                for (auto &t : running)
                    co_await t;
            },
            120'000));
        // Used for the redraw limit below, which allows one redraw per nine tenths of the gap plus
        // three. A burst ten gaps long may redraw 100 / 9 = 11 times, plus 3, so 14 in all.
        const qint64 elapsed = clock.elapsed();

        QCOMPARE(answeredOk, 2 * kEach);
        // One dialog, showing one of the windows sent.
        QCOMPARE(timeAdjustRequests, 1);
        QVERIFY(page->_timeAdjustDialogOpen);
        QVERIFY(page->timeAdjustDialogText().startsWith("Bergen set the connection window to "));
        // Redraws come at most once per gap, not once per message.
        QVERIFY2(redraws.size() <= elapsed * 10 / (PresenceService::kPresenceRedrawGapMs * 9) + 3,
                 qPrintable(QStringLiteral("%1 redraws in %2 ms").arg(redraws.size()).arg(elapsed)));
        // Nothing grew: one session, one online entry, one target, no
        // toasts, no connections left open.
        QCOMPARE(ReceiverSessionService::getAll().size(), 1);
        QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Bergen", kLoop}}));
        QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>{"Bergen"});
        QCOMPARE(TrustedDeviceService::getAll().size(), 1);
        QCOMPARE(ToastService::instance()->count(), 0);
        // Connections close some time after their last reply, so the count is given time to fall
        // to zero.
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._bgServer->openConnections(), 0, 5000);

        // Closed by the user, the next notice opens it again.
        page->_timeAdjustDialogClosed();
        QVERIFY(page->timeAdjustDialogText().isEmpty());
        QCOMPARE(post("/settings", json({{"minutes", 30}, {"senderName", "Bergen"}, {"senderIP", kLoop}})).body,
                 QByteArray("ok"));
        // The counter still holds the one request from the burst, so two means exactly one new
        // dialog.
        QCOMPARE(timeAdjustRequests, 2);
        QCOMPARE(page->timeAdjustDialogText(), QStringLiteral("Bergen set the connection window to 30m."));
    }

    // ------------------------------------------------------------ heartbeat

    void heartbeatMisses_data()
    {
        QTest::addColumn<bool>("hadSession");
        QTest::newRow("with a session") << true;
        QTest::newRow("without a session") << false;
    }

    // Plays three rounds in which Bergen stays silent and Tromso answers. Each round checks one
    // stage: a recovery sweep, then just counting, then offline with the session closed. Tromso
    // shows that one device's verdict leaves the other alone.
    void heartbeatMisses()
    {
        QFETCH(bool, hadSession);
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        TrustedDeviceService::add("Tromso", "Tromso", "friend", "linux");
        reloadSaved();
        page->core()._onlineTrusted = {{"Bergen", kElsewhere}, {"Tromso", "192.168.1.32"}};
        // One more miss would take Tromso offline, so its answer in the first round has to remove
        // the count completely.
        page->core()._heartbeatMisses = {{"Tromso", 2}};
        ScannerService::setHeartbeatTarget("Bergen", kElsewhere);
        ScannerService::setHeartbeatTarget("Tromso", "192.168.1.32");
        if (hadSession) {
            ReceiverSessionService::addTrusted(kElsewhere, "Bergen");
            TransferAcceptanceService::setAutoAccept(kElsewhere);
        }
        QVERIFY(ScannerService::onHeartbeatResult);
        // Hands the verdicts to the hook the core installed, so no heartbeat goes out over the
        // network. Bergen's answer is a parameter, though each round here passes false.
        auto round = [&](bool bergenAnswers) {
            const QMap<QString, bool> results{{"Bergen", bergenAnswers}, {"Tromso", true}};
            return wn::runCoro([&]() -> QCoro::Task<> { co_await ScannerService::onHeartbeatResult(results); });
        };

        // First miss: one recovery sweep. Tromso answered: its count goes.
        QVERIFY(round(false));
        QCOMPARE(page->core()._heartbeatMisses, QVariantMap({{"Bergen", 1}}));
        // The sweep is started without being waited for, so its count is polled.
        QTRY_COMPARE_WITH_TIMEOUT(sweeps, 1, 2000);
        QVERIFY(ScannerService::isHeartbeatScanTriggered("Bergen"));
        // Second: no further sweep.
        QVERIFY(round(false));
        QCOMPARE(page->core()._heartbeatMisses, QVariantMap({{"Bergen", 2}}));
        // The mark set in the first round holds back another sweep for as long as the same absence
        // lasts.
        QCOMPARE(sweeps, 1);
        QCOMPARE(page->core()._onlineTrusted.size(), 2);
        // Third: offline.
        QVERIFY(round(false));
        // Going offline drops the count along with the online entry and the target, so that a
        // device which returns begins at zero.
        QVERIFY(page->core()._heartbeatMisses.isEmpty());
        QCOMPARE(page->core()._onlineTrusted, QVariantMap({{"Tromso", "192.168.1.32"}}));
        QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>{"Tromso"});
        QVERIFY(!ScannerService::isHeartbeatScanTriggered("Bergen"));
        QVERIFY(!ReceiverSessionService::getNameForIp(kElsewhere));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kElsewhere));
        // The toast tells of an ended session. A device that merely went out of reach without one
        // disappears quietly.
        QCOMPARE(ToastService::instance()->count(), hadSession ? 1 : 0);
        if (hadSession)
            QCOMPARE(ToastService::instance()
                         ->data(ToastService::instance()->index(0), ToastService::MessageRole)
                         .toString(),
                     QStringLiteral("Bergen has disconnected"));
        QCOMPARE(sweeps, 1);
    }

    // ------------------------------------------------------------ what the hub sends and restarts

    void pinDialogClosedUnverifiedNotifiesSender()
    {
        StandInPeer sender;
        DisconnectNotifier::options.port = sender.server.port();
        // Built to run its servers because a page without them sends no notices of its own.
        auto receiving = makePage(true);
        receiving->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await receiving->_startDiscoverableServer(); }));
        QVERIFY(receiving->core()._discoverableServer);

        const HttpClientResult knock = send(WireMessages::connectRequest(
            kLoop, receiving->core()._discoverableServer->port(), "Pixel 8", kLoop, "android"));
        QCOMPARE(knock.status, 200);
        QVERIFY(receiving->core().pairing()._pinDialogOpen);
        // Set after the request so that closing the dialog has a permission to withdraw.
        TransferAcceptanceService::setAutoAccept(kLoop);

        receiving->_pinDialogClosed(); // a tap outside, before any PIN was verified
        // The notice goes out in the background after the dialog closes, so its arrival is polled.
        QTRY_COMPARE_WITH_TIMEOUT(sender.requests.size(), 1, 5000);
        const HttpRequest &notice = sender.requests[0];
        QCOMPARE(notice.method, QByteArray("POST"));
        QCOMPARE(notice.path, QStringLiteral("/disconnect"));
        QCOMPARE(notice.header("x-from-ip"), QByteArray("192.168.1.20")); // our address, read now
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kLoop));
        // The page forgets the sender and has a four-character PIN ready for the next attempt.
        QVERIFY(receiving->senderIp().isEmpty());
        QCOMPARE(receiving->pin().size(), 4);
    }

    void returnToActiveAnnounces()
    {
        StandInPeer peer;
        AnnounceService::options.port = peer.server.port();
        AnnounceService::nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo-4821"); };
        AnnounceService::addressSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        // The announce goes to the last known address of a saved device; without one the peer
        // would receive nothing.
        TrustedDeviceService::updateLastIp("Bergen", kLoop);
        // Coming back to the foreground must lift this mark, so that a device missed earlier can
        // have a recovery sweep again.
        ScannerService::markHeartbeatScanTriggered("Bergen");
        auto active = makePage(true);

        active->_onReturnToActive();
        QTRY_COMPARE_WITH_TIMEOUT(peer.requests.size(), 1, 5000);
        QCOMPARE(peer.requests[0].path, QStringLiteral("/announce"));
        QCOMPARE(QJsonDocument::fromJson(peer.requests[0].body).object().value("fromName").toString(),
                 QStringLiteral("Oslo-4821"));
        QVERIFY(!ScannerService::isHeartbeatScanTriggered("Bergen"));
        QTRY_VERIFY_WITH_TIMEOUT(sweeps >= 1, 2000);
        QVERIFY(ScannerService::isRunning());

        // A page that runs no servers scans on the chip but announces nothing.
        const quint64 announces = AnnounceService::_announceGeneration;
        page->_scan();
        // The generation is read before the scan and must be the same after it: had an announce
        // begun, the number would have moved on.
        QCOMPARE(AnnounceService::_announceGeneration, announces);
    }

    void ensureBgServerRunningRestartsAfterFailedStart()
    {
        // The page from init already has a working server, so it has to go before a failed start
        // can be staged.
        page.reset();
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress(QHostAddress::LocalHost), 0));
        // A fixed port this time. The blocker holds it, so the start below must fail, and the
        // later one must succeed on the very same port.
        MainPageState::_bgServerPort = blocker.serverPort();

        page = makePage(false);
        page->initState();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        // A failed start finishes without an error and leaves no server behind, which is the state
        // ensureBgServerRunning looks for.
        QVERIFY(!page->core()._bgServer);

        // Nothing to do while the port is taken; once free, it starts.
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await MainPageState::ensureBgServerRunning(); }));
        QVERIFY(!page->core()._bgServer);
        blocker.close();
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await MainPageState::ensureBgServerRunning(); }));
        QVERIFY(page->core()._bgServer);
        QCOMPARE(page->core()._bgServer->port(), MainPageState::_bgServerPort);
        HttpClientRequest discoverRequest;
        discoverRequest.host = kLoop;
        discoverRequest.port = MainPageState::_bgServerPort;
        discoverRequest.path = QStringLiteral("/discover");
        const HttpClientResult r = send(discoverRequest);
        QCOMPARE(r.status, 200);
        // With every route in place.
        const HttpClientResult notice =
            send(presenceRequest(MainPageState::_bgServerPort, "/settings", json({{"minutes", 5}})));
        // The body names no senderIP, so the notice is ignored, yet it still gets its ok. That
        // shows the route is there without needing a session.
        QCOMPARE(notice.status, 200);
        QCOMPARE(notice.body, QByteArray("ok"));
    }

private:
    // The page keeps its own copy of the saved list, so records added straight through the service
    // are not on it until it loads again. A failing QVERIFY here leaves only this helper; the test
    // that called it goes on.
    void reloadSaved()
    {
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_loadTrustedDevices(); }));
    }
};

// The moc include below has to stay: the Q_OBJECT class is defined in this source file, so its
// generated code must be compiled together with it.
QTEST_MAIN(TestPresenceHub)
#include "test_presence_hub.moc"

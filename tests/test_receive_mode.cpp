// Receive mode over real loopback sockets: the server on an ephemeral port,
// the pairing messages from a client as a peer sends them, the PIN dialog
// stood in for by a plain object that reports open and close as the view does.

#include "coro_test.h"
#include "raw_post.h"
#include "test_main_page_state_fixture.h"

#include "net/http_client.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "presence/scanner_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

const QString kLoop = QStringLiteral("127.0.0.1");

// A body that is not a JSON object gives an empty object here, so looking up a field in a
// plain-text reply yields an empty string and the comparison fails instead of crashing.
QJsonObject json(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// The request is taken by value so that the two timeouts can be overwritten without touching the
// caller's copy. The result of runCoro is dropped, so callers judge the exchange by the status,
// body or error in what comes back.
HttpClientResult send(HttpClientRequest request)
{
    HttpClientResult out;
    request.connectTimeout = 3s;
    request.replyTimeout = 3s;
    wn::runCoro([&]() -> QCoro::Task<> { out = co_await HttpClient::send(request); });
    return out;
}

// The body goes out as raw bytes, which lets a case send text that is not JSON. With no headers
// given there is no x-sender-ip, and that is a case of its own in the sender and verify tests.
HttpClientResult post(quint16 port, const QString &path, const QByteArray &body, HttpHeaderList headers = {})
{
    HttpClientResult out;
    wn::runCoro(
        [&]() -> QCoro::Task<> { out = co_await HttpClient::postJson(kLoop, port, path, body, headers, 3s, 3s); });
    return out;
}

// The length and the range work together. "0999" has four characters but parses to 999, and a
// string padded with a space or a sign has at most three digits left, so it falls below 1000 too.
// 9999 is outside the range.
bool validPin(const QString &pin)
{
    bool ok = false;
    const int n = pin.toInt(&ok);
    return ok && pin.size() == 4 && n >= 1000 && n <= 9998;
}

// What a malformed request must leave alone.
struct Snapshot
{
    // snapshot() fills these by position, so the order here and the order of its braces must stay
    // the same.
    QString pin, senderName, senderIp, senderPlatform;
    bool connected, verified, dialogOpen;
    int wrongPins;
    QByteArray trusted;
    int sessions;
    // The defaulted comparison covers a newly added field by itself, but snapshot() must also
    // supply it. A field left out there would be value-initialised on both sides and compare equal
    // whatever happened.
    bool operator==(const Snapshot &) const = default;
};

} // namespace

// Each case gets its own page, background server and preferences file from init(). The page's
// signals are answered by lambdas that stand in for the view, and the counters and lists below
// record what it asked. The cases then talk to the servers over sockets and look straight into the
// page's core and the static services for the outcome.
class TestReceiveMode : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Raised before use in init(), so each case opens a database file of its own and inherits no
    // saved devices from the one before.
    int prefsFile = 0;
    // Held by pointer so that it can be destroyed at a chosen moment: first thing in cleanup(),
    // and at the start of the case that runs a core without a page.
    std::unique_ptr<MainPageState> page;
    quint16 port = 0;   // receive-mode server
    quint16 bgPort = 0; // background server

    // The PIN dialog as the view runs it.
    std::unique_ptr<QObject> dialog;
    // Counts requests to open, not knocks: a knock that takes over a dialog already open leaves it
    // unchanged.
    int dialogRequests = 0;
    // Counts closes the page asked for. userClosesDialog() does not touch it, which keeps the two
    // ways of closing apart.
    int closeRequests = 0;
    // The id and device name of each save question. The id has to be handed back to
    // _answerSaveDevice, which ignores an answer carrying another one.
    QList<QPair<int, QString>> saveRequests;
    QList<bool> saveReplacing; // per save question: it replaces a saved device

    // Gathers the page's pairing state together with what is stored outside it. The trusted
    // devices are taken as the raw stored string, so a changed address or type inside a record
    // shows as well as an added record. Nothing stored reads as an empty string.
    Snapshot snapshot() const
    {
        return {page->pin(),
                page->core()._senderName,
                page->core()._senderIp,
                page->core()._senderPlatform,
                page->core()._senderConnected,
                page->core()._pinVerified,
                page->core().pairing()._pinDialogOpen,
                page->core().pairing()._wrongPins,
                PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QString()).toUtf8(),
                int(ReceiverSessionService::getAll().size())};
    }

    // Starts the server and waits for it, so the port can be read right after. The server is
    // checked before it is used because a start that falls back leaves it null. The port is
    // ephemeral and must be read again after each restart, which is why cases that switch receive
    // mode off and on come back through here.
    void startReceiveMode()
    {
        // The flag goes on before the start, since a start that cannot go ahead reports it by
        // turning this flag off again.
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        QVERIFY(page->core()._discoverableServer);
        port = page->core()._discoverableServer->port();
    }

    // A user closing the dialog (tap outside, Cancel, Disconnect).
    void userClosesDialog()
    {
        // The object is destroyed before the page is told, the same order as in the close handler
        // in init(), so the page hears of the close when the dialog is already gone.
        QVERIFY(dialog);
        dialog.reset();
        page->_pinDialogClosed();
    }

    // The ip is just what the sender claims in its message; the connection itself comes from
    // loopback. An empty one makes a sender that gives no address.
    HttpClientResult connectAs(const QString &name, const QString &ip, const QString &platform = "linux")
    {
        return send(WireMessages::connectRequest(kLoop, port, name, ip, platform));
    }

    // A knock and a /verify from another loopback address (another host).
    RawReply knock(const QString &from)
    {
        // The claimed address and the one the connection comes from are the same here, so the
        // sender is recorded under `from` with no correction by the server.
        return rawSend(from, port, WireMessages::connectRequest(kLoop, port, "Host " + from, from, "linux"));
    }

    // Sends no public key, so these calls exercise the PIN check and the counting of wrong PINs
    // without a key exchange.
    RawReply verifyFrom(const QString &from, const QString &pin)
    {
        return rawSend(from, port, WireMessages::verifyRequest(kLoop, port, pin, std::nullopt, from));
    }

    // Gives "1234" unless that is the PIN, and then "4321", so the guess is certain to be wrong
    // while still looking like a real PIN. The caller should pass the PIN as it is now, because a
    // knock from another host replaces it.
    static QString wrongOf(const QString &pin) { return pin == "1234" ? QString("4321") : QString("1234"); }

    // An empty lastIp leaves the record without an address, for cases where the device has to be
    // recognised by its name alone.
    void saveDevice(const QString &name, const QString &type, const QString &lastIp)
    {
        TrustedDeviceService::add(name, name, type, QString());
        if (!lastIp.isEmpty())
            TrustedDeviceService::updateLastIp(name, lastIp);
    }

private Q_SLOTS:
    // Test mode points the standard paths away from the user's own settings. The temporary
    // directory must exist before the first init(), which puts a database in it.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    // The services are static, so whatever one case leaves in them would be seen by the next. They
    // are reset, with a fresh store open, before the page is built on top of them.
    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TransferAcceptanceService::resetForTest();
        ScannerService::resetForTest();
        // The clock stands still unless a case moves it, which lets the pause tests check a
        // countdown to the millisecond without waiting.
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        // Must come before a server starts, as the cases rely on loopback addresses and ephemeral
        // ports. cleanup() puts the server addresses back.
        useLoopbackServers();

        dialogRequests = closeRequests = 0;
        saveRequests.clear();
        page = std::make_unique<MainPageState>(FakeIdentity::options());
        connect(page.get(), &MainPageState::pinDialogRequested, this, [this] {
            ++dialogRequests;
            dialog = std::make_unique<QObject>();
            page->_pinDialogShown(dialog.get());
        });
        // The page's request to close ends in the same _pinDialogClosed call as a user's close.
        // The page learns that the dialog is gone from that call, so a handler that merely
        // destroyed the object would leave it believing the dialog open.
        connect(page.get(), &MainPageState::pinDialogCloseRequested, this, [this] {
            ++closeRequests;
            dialog.reset();
            page->_pinDialogClosed();
        });
        saveReplacing.clear();
        connect(page.get(), &MainPageState::saveDeviceRequested, this,
                [this](int id, const QString &name, bool replacing) {
                    saveRequests.append({id, name});
                    saveReplacing.append(replacing);
                });
        // Called after the connections above, so that nothing signalled during start-up is missed.
        page->initState();
        // The name arrives some time after initState() returns. Waiting for it here keeps a late
        // arrival from overwriting what a case sets, such as the name in qrPayload().
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._deviceName, QStringLiteral("Oslo-4821"), 2000);
        // Started and awaited explicitly so that its port is known before the case begins. It runs
        // alongside the receive-mode server, which each case starts for itself.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        QVERIFY(page->core()._bgServer);
        bgPort = page->core()._bgServer->port();
    }

    void cleanup()
    {
        // The page goes first, while the store, the clock and the dialog object it was handed
        // still exist.
        page.reset();
        // Questions the page left open end with it; their waiters resume
        // through the event loop and must finish before the next case.
        QCoreApplication::sendPostedEvents();
        dialog.reset();
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
        restoreServerAddresses();
    }

    void pinAndTrustOrder()
    {
        // The PIN is drawn at random, so a single draw would prove little. If draws ran from 0 to
        // 9999, about 300 of these 3000 would fall below 1000 and fail.
        for (int i = 0; i < 3000; ++i) {
            const QString pin = PairingService::_drawPin();
            QVERIFY2(validPin(pin), qPrintable(pin));
        }
        // `min` is the less trusted of the two types and `levelA` the level of the first. A type
        // that is not known ranks below "friend": "friend" is 1 and "stranger" less, so the pair
        // gives "stranger" in spite of the order. The result is one of the two strings as given,
        // even an empty one.
        struct Case
        {
            QString a, b, min;
            int levelA;
        };
        const Case cases[] = {
            {"mydevice", "friend", "friend", 2},
            {"friend", "mydevice", "friend", 1},
            {"mydevice", "mydevice", "mydevice", 2},
            {"friend", "stranger", "stranger", 1},
            {"", "other", "", 0}, // a tie keeps the first
        };
        for (const Case &c : cases) {
            QCOMPARE(PairingService::_trustLevel(c.a), c.levelA);
            QCOMPARE(PairingService::_minTrustType(c.a, c.b), c.min);
        }
    }

    // Goes through two starts that fail, one that works, and a stop with a dialog open. The flag
    // is set to true before each failing start so that its return to false can be seen.
    void startAndStop()
    {
        // No network: receive mode falls back to off, no server.
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("none"), QString());
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        QVERIFY(!page->core()._receiveMode);
        QVERIFY(!page->core()._discoverableServer);

        // Port taken: the same.
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        // Must stay in scope until the failing start is over, as it is the listening socket that
        // makes the port unavailable.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        // A static setting, shared by the pages made later, so it goes back to 0 (an ephemeral
        // port) before the normal start below.
        MainPageState::_discoverableServerPort = squatter.serverPort();
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        QVERIFY(!page->core()._receiveMode);
        QVERIFY(!page->core()._discoverableServer);
        MainPageState::_discoverableServerPort = 0;

        startReceiveMode();
        QVERIFY(validPin(page->pin()));
        QCOMPARE(page->core()._senderPlatform, QStringLiteral("unknown"));
        QCOMPARE(post(port, "/discover", "{}").status, 404); // GET only
        HttpClientRequest discoverRequest;
        discoverRequest.host = kLoop;
        discoverRequest.port = port;
        discoverRequest.path = QStringLiteral("/discover");
        const HttpClientResult discover = send(discoverRequest);
        QCOMPARE(discover.status, 200);
        QVERIFY(!json(discover.body).value("name").toString().isEmpty());
        // The background server has no PIN routes.
        const std::pair<quint16, const char *> unknown[] = {{port, "/nope"}, {bgPort, "/connect"}, {bgPort, "/verify"}};
        // Each port is paired with a path it does not serve. /connect and /verify do exist on the
        // receive-mode port, so their 404 on the background port shows that the two servers have
        // separate route tables.
        for (const auto &[p, path] : unknown) {
            const HttpClientResult r = post(p, path, "{}");
            QCOMPARE(r.status, 404);
            QCOMPARE(r.body, QByteArray("Route not found"));
        }

        // Stopping closes an open dialog and the server, and forgets the PIN.
        QCOMPARE(connectAs("Pixel", kLoop).status, 200);
        QVERIFY(page->core().pairing()._pinDialogOpen);
        // The stop asks the view to close, the handler in init() answers with _pinDialogClosed,
        // and the checks below see the state after that whole exchange.
        page->_setReceiveMode(false);
        QCOMPARE(closeRequests, 1);
        QVERIFY(!page->core().pairing()._pinDialogOpen);
        QVERIFY(!page->core()._receiveMode);
        QVERIFY(!page->core()._discoverableServer);
        // The PIN is absent, not an empty string; the QR text shows "----" in this state.
        QVERIFY(!page->core()._pin);
        QVERIFY(page->core()._senderName.isEmpty());
        // `port` still holds the number of the stopped server, so the request must fail to get
        // through at all rather than bring back an HTTP status.
        QVERIFY(post(port, "/connect", "{\"senderName\":\"X\"}").error != HttpClientResult::Error::None);
    }

    // For /connect a missing senderName counts as malformed. For /connect-trusted it does not:
    // "{}" is answered 403 in connectTrusted(), so its rows here are broken JSON and fields of the
    // wrong type.
    void malformedBodiesChangeNothing_data()
    {
        QTest::addColumn<bool>("background");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        const QList<QPair<QString, QByteArray>> rows = {
            {"/connect", "not json"},
            {"/connect", "[1,2]"},
            {"/connect", "{\"senderIP\":\"127.0.0.1\"}"},
            {"/connect", "{\"senderName\":7}"},
            {"/connect", "{\"senderName\":\"Pixel\",\"senderIP\":5}"},
            {"/connect", "{\"senderName\":\"Pixel\",\"platform\":true}"},
            {"/verify", ""},
            {"/verify", "{}"},
            {"/verify", "{\"pin\":1234}"},
            {"/connect-trusted", "{"},
            {"/connect-trusted", "{\"senderName\":[\"Desk\"]}"},
            {"/connect-trusted", "{\"senderName\":\"Desk\",\"senderIP\":{}}"},
            {"/connect-trusted", "{\"senderName\":\"Desk\",\"senderTrustType\":2}"},
        };
        // The path and body make up the row's name, so a failure shows which request did it. The
        // "bg" prefix keeps the names distinct where a row runs against both servers;
        // /connect-trusted is the one path here that both of them serve.
        for (const auto &[path, body] : rows) {
            QTest::addRow("%s %s", qPrintable(path), body.constData()) << false << path << body;
            if (path == QLatin1String("/connect-trusted"))
                QTest::addRow("bg %s %s", qPrintable(path), body.constData()) << true << path << body;
        }
    }

    void malformedBodiesChangeNothing()
    {
        QFETCH(bool, background);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        // The saved device carries the very address the requests come from. A handler that
        // shrugged off the bad field and looked the device up by address would find it and
        // connect, and the checks below would catch that.
        saveDevice("Desk", "mydevice", kLoop);
        startReceiveMode();
        // Taken after the start, because starting draws the PIN that the snapshot includes.
        const Snapshot before = snapshot();
        const HttpClientResult r = post(background ? bgPort : port, path, body, {{"x-sender-ip", "127.0.0.1"}});
        QCOMPARE(r.status, 500);
        QVERIFY(snapshot() == before);
        QCOMPARE(dialogRequests, 0);
        // Keys and automatic acceptance are not part of the snapshot, so they are checked
        // separately.
        QVERIFY(!SecretKeyStore::get(kLoop));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kLoop));
    }

    void connectTakesTheSender_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("header"); // x-sender-ip, empty for none
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("platform");
        QTest::newRow("own address") << QByteArray(
            "{\"senderName\":\"Pixel\",\"senderIP\":\"127.0.0.1\",\"platform\":\"android\"}")
                                     << QByteArray() << kLoop << "android";
        QTest::newRow("header when body has none")
            << QByteArray("{\"senderName\":\"Pixel\"}") << QByteArray("127.0.0.1") << kLoop << "unknown";
        QTest::newRow("claimed other address: connection's")
            << QByteArray("{\"senderName\":\"Pixel\",\"senderIP\":\"10.1.2.3\"}") << QByteArray() << kLoop << "unknown";
        QTest::newRow("claimed other address in header")
            << QByteArray("{\"senderName\":\"Pixel\"}") << QByteArray("192.168.7.7") << kLoop << "unknown";
        QTest::newRow("no address at all") << QByteArray("{\"senderName\":\"Pixel\"}") << QByteArray() << ""
                                           << "unknown";
    }

    void connectTakesTheSender()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, header);
        QFETCH(QString, ip);
        QFETCH(QString, platform);
        startReceiveMode();
        // Kept to tell the two kinds of second knock apart: one from the same host must leave this
        // PIN alone, one from another host must replace it.
        const QString pin = page->pin();
        HttpHeaderList headers;
        if (!header.isEmpty())
            headers.append({"x-sender-ip", header});
        const HttpClientResult r = post(port, "/connect", body, headers);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("waiting"));
        QCOMPARE(page->core()._senderName, QStringLiteral("Pixel"));
        QCOMPARE(page->core()._senderIp, ip);
        QCOMPARE(page->core()._senderPlatform, platform);
        QCOMPARE(dialogRequests, 1);
        QVERIFY(page->core().pairing()._pinDialogOpen);
        QCOMPARE(page->pin(), pin);

        // A second knock from the same host while the dialog is open
        // replaces the sender only.
        QCOMPARE(connectAs("Tablet", kLoop, "ios").status, 200);
        QCOMPARE(dialogRequests, 1);
        QCOMPARE(page->core()._senderName, QStringLiteral("Tablet"));
        QCOMPARE(page->core()._senderPlatform, QStringLiteral("ios"));
        QCOMPARE(page->pin(), pin);

        // A knock from another host takes the dialog only with a new PIN.
        QCOMPARE(knock(QStringLiteral("127.0.0.2")).status, 200);
        QCOMPARE(dialogRequests, 1);
        QCOMPARE(page->core()._senderName, QStringLiteral("Host 127.0.0.2"));
        QVERIFY(validPin(page->pin()));
        // The new PIN has to differ from the old one. A plain second draw could repeat the number,
        // and this check would then fail now and then.
        QVERIFY(page->pin() != pin);
    }

    // One pairing from knock to saved device: wrong guesses, the right PIN with a key exchange,
    // the session and key it leaves, the reset for the next sender, and the answer to the save
    // question.
    void fullPairingRound()
    {
        startReceiveMode();
        const QString pin = page->pin();
        QCOMPARE(connectAs("Pixel", kLoop, "android").status, 200);

        // Near misses are wrong; the same PIN still works afterwards.
        for (const QString &wrong : {QString(" " + pin), QString(pin + " "), QString("0000")}) {
            const HttpClientResult r = send(WireMessages::verifyRequest(kLoop, port, wrong, std::nullopt, kLoop));
            QCOMPARE(r.status, 403);
            QCOMPARE(r.body, QByteArray("Wrong PIN"));
        }
        QCOMPARE(page->pin(), pin);
        QVERIFY(page->core().pairing()._pinDialogOpen);

        // The client sends its public key with the PIN and gets the receiver's back in the reply.
        // It derives the shared key from its own pair and that reply, so finding equal bytes in
        // the page and in the key store proves that both ends agree.
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const HttpClientResult r = send(WireMessages::verifyRequest(kLoop, port, pin, mine.publicKey, kLoop));
        QCOMPARE(r.status, 200);
        QCOMPARE(json(r.body).value("status").toString(), QStringLiteral("verified"));
        const std::optional<QByteArray> theirs = WireMessages::replyPublicKey(r);
        QVERIFY(theirs);
        const QByteArray key = FileCrypto::deriveSharedKey(mine, *theirs);
        QCOMPARE(page->core()._sessionKey.value_or(QByteArray()), key);
        QCOMPARE(SecretKeyStore::get(kLoop).value_or(QByteArray()), key);

        const QList<QVariantMap> sessions = ReceiverSessionService::getAll();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions[0].value("name").toString(), QStringLiteral("Pixel"));
        // Pairing alone gives a session that is not trusted; it becomes trusted when the save
        // question is answered below.
        QCOMPARE(sessions[0].value("isTrusted").toBool(), false);

        // The dialog closed, the save question came, a fresh attempt waits.
        QCOMPARE(closeRequests, 1);
        // Success shows in the reply, the session and the key, not in these flags: by the time the
        // reply is read they have been reset for the next sender.
        QVERIFY(!page->core().pairing()._pinDialogOpen);
        QVERIFY(!page->core()._pinVerified);
        QCOMPARE(saveRequests.size(), 1);
        QCOMPARE(saveRequests[0].second, QStringLiteral("Pixel"));
        QVERIFY(validPin(page->pin()));
        QVERIFY(page->core()._senderName.isEmpty());
        QVERIFY(!page->core()._senderConnected);
        QCOMPARE(page->core()._sessionKey.value_or(QByteArray()), key); // kept

        // "mydevice" does three things at once: it saves the device, marks the running session as
        // trusted and lets the sender's files in without asking. "friend" does not do the last, as
        // saveQuestion() shows.
        page->_answerSaveDevice(saveRequests[0].first, QStringLiteral("mydevice"));
        QCOMPARE(TrustedDeviceService::getType("Pixel"), QStringLiteral("mydevice"));
        QCOMPARE(page->core()._trustedDevices.size(), 1);
        QCOMPARE(ReceiverSessionService::getAll().value(0).value("isTrusted").toBool(), true);
        QVERIFY(TransferAcceptanceService::isAutoAccept(kLoop));
    }

    void verifyWithoutKeyOrAddress()
    {
        startReceiveMode();
        QCOMPARE(connectAs("Pixel", kLoop).status, 200);
        // Written by hand because the body must carry a key that cannot be decoded and the request
        // must have no sender address. The unreadable key is treated as no key: the pairing
        // succeeds, and the reply holds the status and no public key.
        const QByteArray body = "{\"pin\":\"" + page->pin().toUtf8() + "\",\"pubKey\":\"not base64!\"}";
        const HttpClientResult r = post(port, "/verify", body);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("{\"status\":\"verified\"}"));
        QVERIFY(!page->core()._sessionKey);
        // No header address: no session, no key, and the save question still
        // gets the address /connect gave.
        QVERIFY(ReceiverSessionService::getAll().isEmpty());
        QVERIFY(!SecretKeyStore::get(kLoop));
        QCOMPARE(saveRequests.size(), 1);
        page->_answerSaveDevice(saveRequests[0].first, QStringLiteral("friend"));
        // Looking the device up by address proves that the address from /connect reached the saved
        // record, although /verify supplied none.
        QCOMPARE(TrustedDeviceService::findByIp(kLoop).value_or(QVariantMap()).value("name").toString(),
                 QStringLiteral("Pixel"));
    }

    void pairingWithNoPage()
    {
        // A core alone, with nobody to ask: a sender still pairs (session and
        // key), the save question is declined and logged, nothing is saved;
        // a saved device's reconnection goes by the stored rules; the
        // sending side stops where it needs a PIN, and says so.
        page.reset();
        // A core of its own, with no page connected to it, so questions that a page would pass on
        // to the user have nobody to answer them.
        AppCore core(FakeIdentity::options());
        PairingService &pairing = core.pairing();
        saveDevice("Desk", "mydevice", "");
        pairing._setReceiveMode(true);
        // _setReceiveMode() returns before the server is up, unlike the awaited start in
        // startReceiveMode(), so the server has to be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(core._discoverableServer, 2000);
        port = core._discoverableServer->port();

        QCOMPARE(connectAs("Pixel", kLoop).status, 200);
        QVERIFY(pairing.pinDialogOpen());
        // Must be registered before the request that causes the message. Qt Test also fails the
        // case if the message does not come, so this line is a check as well.
        QTest::ignoreMessage(QtInfoMsg, "nobody to say how to save Pixel - decided later");
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        // Copied before it is used, since a successful pairing replaces it; the copy is compared
        // with the new PIN below.
        const QString pin = core._pin.value_or(QString());
        const HttpClientResult r = send(WireMessages::verifyRequest(kLoop, port, pin, mine.publicKey, kLoop));
        QCOMPARE(r.status, 200);
        QVERIFY(!pairing.pinDialogOpen());
        QCOMPARE(ReceiverSessionService::getNameForIp(kLoop).value_or(QString()), QStringLiteral("Pixel"));
        QVERIFY(SecretKeyStore::get(kLoop));
        QVERIFY(!TrustedDeviceService::isTrusted("Pixel"));
        QVERIFY(validPin(core._pin.value_or(QString())));
        QVERIFY(core._pin != pin);

        // /connect-trusted on the background server: the saved "mydevice"
        // is taken back and its files are accepted without asking.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await core.startBgServer(); }));
        QVERIFY(core._bgServer);
        // Clears what is stored for this address, so that automatic acceptance found below can
        // have come from the reconnection alone.
        TransferAcceptanceService::clear(kLoop);
        const HttpClientResult back = post(core._bgServer->port(), "/connect-trusted",
                                           "{\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.1\","
                                           "\"senderTrustType\":\"mydevice\"}");
        QCOMPARE(back.status, 200);
        QCOMPARE(json(back.body).value("effectiveTrustType").toString(), QStringLiteral("mydevice"));
        QVERIFY(TransferAcceptanceService::isAutoAccept(kLoop));

        // The sending side, knocking on this same receive mode.
        const quint16 pairingPort = PairingService::_pairingPort;
        PairingService::_pairingPort = port;
        QTest::ignoreMessage(QtInfoMsg, "nobody to type the PIN of Oslo - pairing cancelled");
        const QVariantMap device{{QStringLiteral("name"), QStringLiteral("Oslo")}, {QStringLiteral("ip"), kLoop}};
        // The core acts as both ends: it knocks on its own receive mode, then needs a PIN from a
        // user and gives up for want of one. "Oslo" in the message above is the device it was
        // asked to pair with, while the sender name checked below is its own.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await pairing._pairWithNearby(device); }));
        PairingService::_pairingPort = pairingPort;
        QVERIFY(!SessionPair::isConnected());
        QCOMPARE(core._senderName, QStringLiteral("Oslo-4821")); // its knock arrived
        pairing._setReceiveMode(false);
        QVERIFY(!core._discoverableServer);
    }

    // The knock gives no address and /verify claims a foreign one. The key and the session must be
    // filed under the address the connection comes from, and nothing under the claim. This differs
    // from the case without a claim, where no session is made at all.
    void verifyUsesConnectionAddress()
    {
        startReceiveMode();
        QCOMPARE(connectAs("Pixel", QString()).status, 200);
        QVERIFY(page->core()._senderIp.isEmpty());
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const HttpClientResult r =
            send(WireMessages::verifyRequest(kLoop, port, page->pin(), mine.publicKey, QStringLiteral("10.20.30.40")));
        QCOMPARE(r.status, 200);
        QVERIFY(!SecretKeyStore::get("10.20.30.40"));
        QVERIFY(SecretKeyStore::get(kLoop));
        QCOMPARE(ReceiverSessionService::getAll().value(0).value("ip").toString(), kLoop);
        QCOMPARE(saveRequests.size(), 1);
    }

    // Guessing from one host shuts out that host only: after five wrong
    // PINs its /verify and /connect are refused, and everyone else pairs
    // as before.
    void wrongPinsShutOutOneHost()
    {
        startReceiveMode();
        const QString guesser = QStringLiteral("127.0.0.2");
        const QString other = QStringLiteral("127.0.0.3");
        QCOMPARE(knock(guesser).status, 200);
        const QString pin = page->pin();
        // The fifth wrong PIN is still answered "Wrong PIN"; the refusal begins with the request
        // after it.
        for (int i = 0; i < 5; ++i) {
            const RawReply r = verifyFrom(guesser, wrongOf(pin));
            QCOMPARE(r.status, 403);
            QCOMPARE(r.body, QByteArray("Wrong PIN"));
        }
        QCOMPARE(page->pin(), pin); // one host's guesses do not pause everyone
        QCOMPARE(page->pairingPauseSecondsLeft(), 0);
        QVERIFY(page->senderShutOut()); // the dialog says so
        // The first of these carries the right PIN, so the refusal must come before the PIN is
        // compared. The different text lets a sender tell a shut-out from a typing error.
        for (const RawReply &r : {verifyFrom(guesser, pin), knock(guesser)}) {
            QCOMPARE(r.status, 403);
            QCOMPARE(r.body, QByteArray("Too many wrong PINs"));
        }

        // Another host knocks (which takes the dialog with a new PIN) and
        // pairs with the PIN on screen.
        QCOMPARE(knock(other).status, 200);
        QVERIFY(!page->senderShutOut());
        QCOMPARE(verifyFrom(other, page->pin()).status, 200);
        QCOMPARE(ReceiverSessionService::getNameForIp(other).value_or(QString()), "Host " + other);

        // A /verify from a host whose knock the dialog does not show is not
        // compared and not counted.
        QCOMPARE(knock(other).status, 200);
        // The PIN sent is the right one, so "Wrong PIN" proves that it was not compared. Twelve
        // tries pass both limits, five for a host and ten overall, so had they been counted the
        // host would be shut out or pairing paused.
        for (int i = 0; i < 12; ++i)
            QCOMPARE(verifyFrom(QStringLiteral("127.0.0.4"), page->pin()).body, QByteArray("Wrong PIN"));
        QCOMPARE(page->core().pairing()._wrongPins, 0);
        QCOMPARE(verifyFrom(other, page->pin()).status, 200);

        // Turning receive mode off and on lets the guesser try again.
        page->_setReceiveMode(false);
        startReceiveMode();
        QCOMPARE(knock(guesser).status, 200);
        QCOMPARE(verifyFrom(guesser, page->pin()).status, 200);
    }

    // Many hosts guessing: every ten wrong PINs from any of them replace the
    // PIN and pause /verify for everyone, 30 s doubling up to 5 minutes;
    // during the pause the right PIN is refused with a reply that says why.
    void wrongPinsFromManyHostsPauseEveryone()
    {
        startReceiveMode();
        // Starts at 10 to stay clear of the honest host, 127.0.0.2. The count goes on through the
        // whole case, so no guessing host comes back after it has used up its tries.
        int nextHost = 10;
        // Makes exactly the number of wrong guesses asked for, five to a host at most: nine are
        // split five and four over two hosts. A sixth from one host would meet the shut-out and
        // not count towards the shared total. Each host knocks first, because guesses from a host
        // the dialog does not show are not counted either.
        const auto guessFromFreshHosts = [&](int wrongPins) {
            for (int done = 0; done < wrongPins;) {
                const QString host = QStringLiteral("127.0.0.%1").arg(nextHost++);
                QCOMPARE(knock(host).status, 200);
                for (int i = 0; i < 5 && done < wrongPins; ++i, ++done)
                    QCOMPARE(verifyFrom(host, wrongOf(page->pin())).status, 403);
            }
        };
        const QString honest = QStringLiteral("127.0.0.2");
        QSignalSpy redrawn(page.get(), &MainPageState::redrawn);
        // Seconds. The fifth pause would be 480 by doubling and is held at 300, and the sixth
        // shows that it stays there.
        const qint64 pauses[] = {30, 60, 120, 240, 300, 300};
        for (const qint64 pause : pauses) {
            // Nine is one short of the limit, which pins the start of the pause to the tenth
            // guess. It also shows that the count began again at zero after the previous pause.
            guessFromFreshHosts(9);
            QCOMPARE(page->pairingPauseSecondsLeft(), 0);
            const QString before = page->pin();
            guessFromFreshHosts(1);
            QVERIFY(page->pin() != before);
            QCOMPARE(page->pairingPauseSecondsLeft(), int(pause));
            QVERIFY(page->core().pairing()._pinDialogOpen); // the dialog stays, with the new PIN and the pause

            // An honest host with the right PIN is told pairing is paused,
            // until the pause is over.
            QCOMPARE(knock(honest).status, 200);
            RawReply r = verifyFrom(honest, page->pin());
            QCOMPARE(r.status, 403);
            QCOMPARE(r.body, QByteArray("Pairing paused"));
            // Checks both sides of the limit. For the 30 s pause, 29,999 ms later pairing is still
            // refused and one millisecond after that it is open. The refused tries of the honest
            // host add nothing to the count, or the nine guesses of the next round would start a
            // pause too early.
            AppClock::advanceForTest(pause * 1000 - 1);
            QCOMPARE(verifyFrom(honest, page->pin()).body, QByteArray("Pairing paused"));
            AppClock::advanceForTest(1);
            QCOMPARE(page->pairingPauseSecondsLeft(), 0);
        }
        QVERIFY(!redrawn.isEmpty());

        // Turning receive mode off and on ends a pause at once.
        guessFromFreshHosts(10);
        QVERIFY(page->pairingPauseSecondsLeft() > 0);
        page->_setReceiveMode(false);
        startReceiveMode();
        QCOMPARE(page->pairingPauseSecondsLeft(), 0);
        QCOMPARE(knock(honest).status, 200);
        QCOMPARE(verifyFrom(honest, page->pin()).status, 200);

        // A pairing ends the doubling: the next pause is 30 s again.
        guessFromFreshHosts(10);
        AppClock::advanceForTest(30'000);
        QCOMPARE(knock(honest).status, 200);
        QCOMPARE(verifyFrom(honest, page->pin()).status, 200);
        guessFromFreshHosts(10);
        QCOMPARE(page->pairingPauseSecondsLeft(), 30);
    }

    void wrongPinsInFlightAtOnce()
    {
        // Twenty wrong PINs from one host on twenty connections at once: the
        // first five count and shut it out; the rest meet the shut-out and
        // count for nothing, and nobody else is paused.
        startReceiveMode();
        QCOMPARE(connectAs("Pixel", kLoop).status, 200);
        const QString pin = page->pin();
        QList<HttpClientResult> replies;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            // A QCoro task starts running when it is created, so the twenty requests are under way
            // before the first is awaited. Awaiting each one inside the loop that sends them would
            // turn this into one guess after another.
            std::vector<QCoro::Task<HttpClientResult>> inFlight;
            for (int i = 0; i < 20; ++i)
                inFlight.push_back(
                    HttpClient::send(WireMessages::verifyRequest(kLoop, port, wrongOf(pin), std::nullopt, kLoop)));
            for (auto &task : inFlight)
                replies.append(co_await std::move(task));
        }));
        int wrong = 0, shutOut = 0;
        for (const HttpClientResult &r : replies) {
            QCOMPARE(r.status, 403);
            // Each comparison adds 0 or 1, so the two sums count the replies by their text.
            wrong += r.body == "Wrong PIN";
            shutOut += r.body == "Too many wrong PINs";
        }
        QCOMPARE(wrong, 5);
        QCOMPARE(shutOut, 15);
        // Five counted guesses are half of the ten that pause pairing, so the PIN stays and other
        // hosts can still pair. Had all twenty counted, the pause would have started twice over.
        QCOMPARE(page->core().pairing()._wrongPins, 5);
        QCOMPARE(page->pairingPauseSecondsLeft(), 0);
        QCOMPARE(page->pin(), pin);
        QCOMPARE(knock(QStringLiteral("127.0.0.2")).status, 200);
        QCOMPARE(verifyFrom(QStringLiteral("127.0.0.2"), page->pin()).status, 200);
    }

    void closingWithoutPairing_data()
    {
        QTest::addColumn<QString>("senderIp");
        QTest::newRow("sender with address") << kLoop;
        QTest::newRow("sender without address") << QString();
    }

    void closingWithoutPairing()
    {
        // The address the sender gave decides what closing cleans up. With one, the session and
        // automatic acceptance stored for it go; without one there is nothing to look them up by,
        // so what is stored for loopback stays.
        QFETCH(QString, senderIp);
        startReceiveMode();
        QCOMPARE(connectAs("Pixel", senderIp).status, 200);
        // State an earlier session of this address left, and another peer's.
        for (const QString &ip : {kLoop, QStringLiteral("10.0.0.9")}) {
            // Planted after the knock and before the close, so that what is missing afterwards was
            // removed by the close. The second address shows that the clean-up stays with the
            // sender shown in the dialog.
            ReceiverSessionService::addTemporary(ip, "x");
            TransferAcceptanceService::setAutoAccept(ip);
        }
        userClosesDialog();
        QVERIFY(!page->core().pairing()._pinDialogOpen);
        QVERIFY(!page->_pinDialogContext);
        QVERIFY(!page->_pinDialogRedraw);
        QVERIFY(page->core()._senderName.isEmpty());
        QVERIFY(page->core()._senderIp.isEmpty());
        QVERIFY(validPin(page->pin()));
        // No PIN was verified, so there is no device to ask about.
        QVERIFY(saveRequests.isEmpty());
        const bool cleared = !senderIp.isEmpty();
        QCOMPARE(TransferAcceptanceService::isAutoAccept(kLoop), !cleared);
        QCOMPARE(ReceiverSessionService::getNameForIp(kLoop).has_value(), !cleared);
        QVERIFY(TransferAcceptanceService::isAutoAccept("10.0.0.9"));
        QVERIFY(ReceiverSessionService::getNameForIp("10.0.0.9"));

        // A new knock opens the dialog again.
        QCOMPARE(connectAs("Pixel", kLoop).status, 200);
        // The count going from one to two shows that the page took the first dialog for closed;
        // otherwise the knock would just have replaced the sender.
        QCOMPARE(dialogRequests, 2);
    }

    void pinDialogWaitResumesOnce()
    {
        // Two dialogs open and close before the event loop runs: each wait
        // for a close ends once, and the first is not woken by the second
        // close after its own has ended it.
        startReceiveMode();
        int finished = 0;
        const auto watch = [&](QCoro::Task<> task) {
            // Counts a wait when its coroutine finishes. Since that needs the event loop, both
            // dialogs below have come and gone before either is counted.
            QCoro::connect(std::move(task), this, [&finished] { ++finished; });
        };
        watch(page->_showPinDialog());
        userClosesDialog();
        watch(page->_showPinDialog());
        userClosesDialog();
        QCOMPARE(dialogRequests, 2);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 2000);
        // One more turn of the loop gives a wait that resumed twice the chance to show up as a
        // third count.
        QCoreApplication::processEvents();
        QCOMPARE(finished, 2);
    }

    void saveQuestion_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("type"); // "" when nothing is saved
        QTest::addColumn<bool>("autoAccept");
        // Automatic acceptance needs both "mydevice" and an address to store it under, so the last
        // row saves the device but accepts nothing by itself. "later" and an empty answer must
        // come to the same thing.
        QTest::newRow("my device") << "mydevice"
                                   << "10.0.0.9"
                                   << "mydevice" << true;
        QTest::newRow("saved") << "friend"
                               << "10.0.0.9"
                               << "friend" << false;
        QTest::newRow("decide later") << "later"
                                      << "10.0.0.9"
                                      << "" << false;
        QTest::newRow("decide later, empty answer") << ""
                                                    << "10.0.0.9"
                                                    << "" << false;
        QTest::newRow("my device without address") << "mydevice"
                                                   << ""
                                                   << "mydevice" << false;
    }

    void saveQuestion()
    {
        QFETCH(QString, choice);
        QFETCH(QString, ip);
        QFETCH(QString, type);
        QFETCH(bool, autoAccept);
        // The name starts out demoted, so the case also shows that saving lifts the demotion and
        // that putting the decision off leaves it in place.
        DemotedDeviceService::add("Pixel");
        if (!ip.isEmpty())
            ReceiverSessionService::addTemporary(ip, "Pixel");
        page->_showSaveDeviceDialog("Pixel", ip, "android");
        QCOMPARE(saveRequests.size(), 1);
        // The choice is a valid one and just the id is off by one, so if the device were saved
        // here the id was not checked.
        page->_answerSaveDevice(saveRequests[0].first + 1, "mydevice"); // someone else's request
        QVERIFY(!TrustedDeviceService::isTrusted("Pixel"));
        page->_answerSaveDevice(saveRequests[0].first, choice);

        const bool saved = !type.isEmpty();
        QCOMPARE(TrustedDeviceService::isTrusted("Pixel"), saved);
        QCOMPARE(DemotedDeviceService::isDemoted("Pixel"), !saved);
        QCOMPARE(page->core()._trustedDevices.size(), saved ? 1 : 0);
        QCOMPARE(TransferAcceptanceService::isAutoAccept(ip), autoAccept);
        if (saved) {
            const QVariantMap record = page->core()._trustedDevices[0].toMap();
            QCOMPARE(record.value("type").toString(), type);
            QCOMPARE(record.value("platform").toString(), QStringLiteral("android"));
            QCOMPARE(record.value("lastIp").toString(), ip);
        }
        if (!ip.isEmpty()) {
            const QVariantMap session = ReceiverSessionService::getAll().value(0);
            QCOMPARE(session.value("isTrusted").toBool(), saved);
        }

        // Pairing again under a saved name asks again, saying that it
        // replaces the saved device.
        page->_showSaveDeviceDialog("Pixel", ip, "android");
        QCOMPARE(saveRequests.size(), 2);
        // The first question is for a name not yet saved. The second says it replaces a device
        // exactly when the first answer saved one.
        QCOMPARE(saveReplacing, (QList<bool>{false, saved}));
    }

    void connectTrusted_data()
    {
        QTest::addColumn<bool>("background");
        QTest::addColumn<QString>("setup");   // saved device "name:type:lastIp" or ""
        QTest::addColumn<QString>("demoted"); // demoted name or ""
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reply"); // text body, or effective trust type on 200
        QTest::addColumn<bool>("autoAccept");
        QTest::addColumn<QString>("savedName"); // name of the record afterwards ("" to skip)

        struct Row
        {
            const char *tag;
            QString setup, demoted;
            QByteArray body;
            int status;
            QString reply;
            bool autoAccept;
            QString savedName;
        };
        // The reply names the lesser of the saved type and the announced one, and an absent type
        // counts as "friend". Automatic acceptance follows the saved type instead: a saved
        // "mydevice" announcing "friend" is answered "friend" and still accepted without asking,
        // while a saved "friend" announcing "mydevice" is not. It also needs an address. A record
        // is found by address just when the claim matches the connection and a name is given.
        const Row rows[] = {
            {"empty body", "Desk:friend:", "", "{}", 403, "not_trusted", false, ""},
            {"unknown name, no address", "", "", "{\"senderName\":\"Ghost\"}", 403, "not_trusted", false, ""},
            {"demoted name", "", "Desk", "{\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.1\"}", 403, "demoted", false,
             ""},
            {"renamed device found by address", "Old:friend:127.0.0.1", "",
             "{\"senderName\":\"New\",\"senderIP\":\"127.0.0.1\",\"platform\":\"windows\"}", 200, "friend", false,
             "New"},
            {"found by address but demoted", "Old:friend:127.0.0.1", "Old",
             "{\"senderName\":\"New\",\"senderIP\":\"127.0.0.1\"}", 403, "demoted", false, "Old"},
            {"address claimed, not the connection's", "Old:friend:10.0.0.7", "",
             "{\"senderName\":\"New\",\"senderIP\":\"10.0.0.7\"}", 403, "not_trusted", false, "Old"},
            {"empty name does not take over a record", "Old:friend:127.0.0.1", "", "{\"senderIP\":\"127.0.0.1\"}", 403,
             "not_trusted", false, "Old"},
            {"friend announcing mydevice", "Desk:friend:", "",
             "{\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.1\",\"senderTrustType\":\"mydevice\"}", 200, "friend",
             false, "Desk"},
            {"mydevice announcing friend", "Desk:mydevice:", "",
             "{\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.1\",\"senderTrustType\":\"friend\"}", 200, "friend", true,
             "Desk"},
            {"mydevice, type absent", "Desk:mydevice:", "", "{\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.1\"}", 200,
             "friend", true, "Desk"},
            {"mydevice both ways", "Desk:mydevice:", "",
             "{\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.1\",\"senderTrustType\":\"mydevice\"}", 200, "mydevice",
             true, "Desk"},
            {"mydevice without address", "Desk:mydevice:", "",
             "{\"senderName\":\"Desk\",\"senderTrustType\":\"mydevice\"}", 200, "mydevice", false, "Desk"},
        };
        for (const Row &r : rows) {
            for (bool bg : {true, false}) {
                // The numbers are labels for the background and receive-mode servers; the tests
                // themselves use ephemeral ports.
                QTest::addRow("%s %s", bg ? "4569" : "4567", r.tag)
                    << bg << r.setup << r.demoted << r.body << r.status << r.reply << r.autoAccept << r.savedName;
            }
        }
    }

    void connectTrusted()
    {
        QFETCH(bool, background);
        QFETCH(QString, setup);
        QFETCH(QString, demoted);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, reply);
        QFETCH(bool, autoAccept);
        QFETCH(QString, savedName);

        if (!setup.isEmpty()) {
            // Splitting "Desk:friend:" keeps the empty last part, so there are three parts even
            // when the setup has no address.
            const QStringList parts = setup.split(':');
            saveDevice(parts[0], parts[1], parts[2]);
        }
        if (!demoted.isEmpty())
            DemotedDeviceService::add(demoted);
        startReceiveMode();
        // The device was saved behind the page's back, so the page's own list is loaded again
        // before the snapshot is taken.
        page->_loadTrustedDevices();
        const Snapshot before = snapshot();

        // With a real public key added to the body.
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        QJsonObject obj = json(body);
        obj.insert("pubKey", QString::fromLatin1(mine.publicKey.toBase64()));
        const HttpClientResult r =
            post(background ? bgPort : port, "/connect-trusted", QJsonDocument(obj).toJson(QJsonDocument::Compact));
        QCOMPARE(r.status, status);
        // A refusal must leave no trace: no change in the page or the stored records, and no key
        // although a good public key was sent. That covers the renamed devices too, whose old
        // record has to survive under its old name.
        if (status != 200) {
            QCOMPARE(QString::fromUtf8(r.body), reply);
            QVERIFY(snapshot() == before);
            QVERIFY(!SecretKeyStore::get(kLoop));
            if (!savedName.isEmpty())
                QVERIFY(TrustedDeviceService::isTrusted(savedName));
            return;
        }

        const QJsonObject answer = json(r.body);
        QCOMPARE(answer.value("status").toString(), QStringLiteral("connected"));
        QCOMPARE(answer.value("effectiveTrustType").toString(), reply);
        const QByteArray key = FileCrypto::deriveSharedKey(mine, *WireMessages::replyPublicKey(r));
        const QString name = obj.value("senderName").toString();
        const QString ip = obj.value("senderIP").toString();
        QVERIFY(TrustedDeviceService::isTrusted(savedName));
        QCOMPARE(page->core()._trustedDevices.value(0).toMap().value("name").toString(), savedName);
        QCOMPARE(TransferAcceptanceService::isAutoAccept(kLoop), autoAccept);
        if (obj.contains("platform"))
            QCOMPARE(TrustedDeviceService::getAll().value(0).value("platform").toString(),
                     obj.value("platform").toString());
        // For a device found under its old name this looks up the same address and expects the new
        // name, so the record was renamed and not duplicated under the address.
        if (!ip.isEmpty())
            QCOMPARE(TrustedDeviceService::findByIp(ip).value_or(QVariantMap()).value("name").toString(), name);

        // The two servers keep the result in different places. The background one files the key
        // and a trusted session under the sender's address and leaves the page's sender alone;
        // without an address it has nowhere to file them and stores neither. The receive-mode one
        // puts sender and key into the page's core and leaves both stores empty.
        if (background) {
            QCOMPARE(SecretKeyStore::get(ip).value_or(QByteArray()), ip.isEmpty() ? QByteArray() : key);
            const QList<QVariantMap> sessions = ReceiverSessionService::getAll();
            QCOMPARE(sessions.size(), ip.isEmpty() ? 0 : 1);
            if (!ip.isEmpty()) {
                QCOMPARE(sessions[0].value("name").toString(), name);
                QVERIFY(sessions[0].value("isTrusted").toBool());
            }
            QVERIFY(!page->core()._senderConnected);
            QVERIFY(!page->core()._sessionKey);
        } else {
            QCOMPARE(page->core()._senderName, name);
            QCOMPARE(page->core()._senderIp, ip);
            QVERIFY(page->core()._senderConnected);
            QCOMPARE(page->core()._sessionKey.value_or(QByteArray()), key);
            QVERIFY(!SecretKeyStore::get(kLoop));
            QVERIFY(ReceiverSessionService::getAll().isEmpty());
        }
    }

    // Runs the start-up step twice, first with no saved device and then with some, to show when
    // receive mode comes on without being asked for.
    void startUpReceiveMode()
    {
        // Nothing saved: receive mode comes on by itself.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_initLocalState(); }));
        QVERIFY(page->core()._receiveMode);
        QTRY_VERIFY_WITH_TIMEOUT(page->core()._discoverableServer, 2000);
        QVERIFY(validPin(page->pin()));
        page->_setReceiveMode(false);

        // A saved device (that is not also demoted) keeps it off.
        saveDevice("Desk", "friend", "");
        PreferencesStore::setStringList(DemotedDeviceService::prefKey, {"Gone"});
        // "Gone" is now both saved and demoted. Start-up settles that in favour of the demotion:
        // it stays demoted and drops out of the page's list, which leaves "Desk" alone.
        saveDevice("Gone", "friend", "");
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_initLocalState(); }));
        QVERIFY(DemotedDeviceService::isDemoted("Gone"));
        QCOMPARE(page->core()._trustedDevices.size(), 1);
        QVERIFY(!page->core()._receiveMode);
        QVERIFY(!page->core()._discoverableServer);
    }

    void sessionHooks()
    {
        auto nearby = [](const QStringList &ips) {
            QVariantList list;
            for (const QString &ip : ips)
                list.append(QVariantMap{{"name", "n" + ip}, {"ip", ip}, {"platform", "linux"}});
            return list;
        };
        page->core()._nearbyDevices = nearby({"10.0.0.5", "10.0.0.6", "10.0.0.7"});
        ReceiverSessionService::addTemporary("10.0.0.5", "A");
        SessionPair::establish("10.0.0.6", "B", std::nullopt, false);
        QCOMPARE(page->core()._nearbyDevices, nearby({"10.0.0.7"}));

        // The hooks are static and would outlive the page, so they must be empty once it is torn
        // down. Otherwise a later change in a session would call into a page that is gone.
        page->teardown();
        QVERIFY(!SessionPair::onChanged);
        QVERIFY(!ReceiverSessionService::onChanged);
    }

    void qrPayload()
    {
        // Compared as text, so the order of the fields counts as well as their values. The port
        // shown is 4567 even though the test server listens on an ephemeral one, and the PIN is a
        // placeholder until receive mode has drawn one.
        QCOMPARE(page->qrPayload(),
                 QStringLiteral("{\"name\":\"Oslo-4821\",\"ip\":\"192.168.1.20\",\"port\":4567,\"pin\":\"----\"}"));
        startReceiveMode();
        // The double quotes must be escaped for the text to remain valid JSON, while the
        // apostrophe goes through as it is. The address field is copied as it stands, even when it
        // holds a message instead of an address.
        page->core()._deviceName = QStringLiteral("Ann's \"PC\"");
        page->core()._localIp = QStringLiteral("No connection");
        QCOMPARE(page->qrPayload(),
                 QStringLiteral("{\"name\":\"Ann's \\\"PC\\\"\",\"ip\":\"No connection\",\"port\":4567,\"pin\":\"")
                     + page->pin() + "\"}");
    }
};

// Supplies main(), with the application object that the event loop and sockets need. The generated
// .moc file has to be included after the class because the class is declared in a source file and
// not in a header.
QTEST_MAIN(TestReceiveMode)
#include "test_receive_mode.moc"

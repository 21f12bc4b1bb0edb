// The initiating side of PIN pairing against a stand-in receiver on
// loopback: what goes on the wire, every way it can fail and what the user
// is told, the session and key it leaves, and the save question's effects.
// The dialogs are answered through the hub's request signals, as the view
// answers them.

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "net/http_server.h"
#include "pairing/active_connection_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "presence/discovery_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

// Runs a MainPageState through whole pairings over real HTTP and compares three places afterwards:
// the requests the receiver recorded, the dialogs and errors the page raised, and the state left
// in the static services. Each test sets up the receiver's replies and the dialog answers first,
// then calls pair(), which returns once the pairing coroutine has ended, and only then checks. The
// session, key store, device lists and pairing port are shared by the whole process, so init() and
// cleanup() reset them around each test.
const QString kPeer = QStringLiteral("Pixel 7");
const QString kPeerIp = QStringLiteral("127.0.0.1");
const QString kOwnName = QStringLiteral("Oslo-4821");
const QString kOwnIp = QStringLiteral("192.168.1.20");
const QString kPin = QStringLiteral("4821");

// The two middle values still answer 200 with status verified and differ from Verified only in the
// key, so the sender has to inspect pubKey and cannot rely on the status code.
enum class VerifyReply {
    Verified,
    VerifiedWithoutKey,
    VerifiedBadKey,
    WrongPin
};

// A device in receive mode: answers /connect and /verify as configured and
// records what it was sent.
struct StandInReceiver
{
    HttpServer server;
    // Any value other than 200 makes /connect answer with that status and the body "Busy".
    int connectStatus = 200;
    VerifyReply verifyReply = VerifyReply::Verified;
    QList<QJsonObject> connects;
    // Filled before the PIN is judged, so refused attempts count too; tests use its size to prove
    // that no /verify was sent.
    QList<QJsonObject> verifies;
    QList<QByteArray> verifySenderIps;
    // Stays empty unless a /verify got as far as the key exchange, which needs the right PIN and
    // the reply Verified.
    std::optional<QByteArray> sharedKey; // what the receiver derived
    std::function<void()> onConnect;     // runs before /connect is answered

    // The route handlers capture this, so the object must stay at one address while the server
    // runs; the test holds it through a unique_ptr for its whole life.
    StandInReceiver()
    {
        server.route("POST", QStringLiteral("/connect"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            // The request is stored before the hook and the reply, so a refused knock is recorded
            // as well.
            connects.append(QJsonDocument::fromJson(r.body).object());
            if (onConnect)
                onConnect();
            co_return connectStatus == 200 ? HttpResponse::text(200, QStringLiteral("waiting"))
                                           : HttpResponse::text(connectStatus, QStringLiteral("Busy"));
        });
        server.route("POST", QStringLiteral("/verify"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            verifies.append(body);
            verifySenderIps.append(r.header("x-sender-ip"));
            // Apart from the forced refusal, only the exact text of kPin passes: "48", "4a2 " and
            // "9999" all get 403 without any special setup.
            if (verifyReply == VerifyReply::WrongPin || body.value("pin").toString() != kPin)
                co_return HttpResponse::text(403, QStringLiteral("Wrong PIN"));
            if (verifyReply == VerifyReply::VerifiedWithoutKey)
                co_return HttpResponse::jsonBytes(200, R"({"status":"verified"})");
            // Valid base64 of the wrong length: 12 characters without padding decode to 9 bytes,
            // where a public key needs 32.
            if (verifyReply == VerifyReply::VerifiedBadKey)
                co_return HttpResponse::jsonBytes(200, R"({"status":"verified","pubKey":"bm90IGEga2V5"})");
            // A new pair for each /verify. Combining this private key with the sender's public key
            // yields the same secret the sender gets from its own private key and the publicKey
            // returned below.
            const X25519KeyPair own = FileCrypto::generateKeyPair();
            sharedKey =
                FileCrypto::deriveSharedKey(own, QByteArray::fromBase64(body.value("pubKey").toString().toLatin1()));
            // The first raw string ends with the quote that opens the pubKey value and the last
            // one starts with the quote that closes it. Base64 has no characters that JSON must
            // escape, so plain joining gives valid JSON.
            co_return HttpResponse::jsonBytes(200, R"({"status":"verified","pubKey":")" + own.publicKey.toBase64()
                                                       + R"("})");
        });
        // Port 0 lets the system pick a free port, which init() then reads back. Without a
        // listener every test would fail misleadingly, so the run aborts here instead.
        if (!server.listen(0, QHostAddress::LocalHost))
            qFatal("stand-in receiver cannot listen");
    }
};

QVariantMap nearbyEntry()
{
    return {{"name", kPeer}, {"ip", kPeerIp}, {"platform", "android"}, {"discoveredVia", "4567"}};
}

// A missing preference becomes an empty string, which does not parse as JSON and so gives an empty
// array. No entry and an empty list therefore look the same to the callers.
QJsonArray openConnections()
{
    return QJsonDocument::fromJson(
               PreferencesStore::getString(ActiveConnectionService::prefKey).value_or(QString()).toUtf8())
        .array();
}

} // namespace

// Lets the enum travel through QVariant as a column of a test data table. The macro has to stand
// outside any namespace, hence its place after the anonymous one.
Q_DECLARE_METATYPE(VerifyReply)

class TestSenderPairing : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainPageState> page;
    // Created before the page, because its port must be known, and destroyed after it.
    std::unique_ptr<StandInReceiver> receiver;
    // How the dialogs answer: the PIN typed (nothing for Cancel) and the
    // save choice.
    std::optional<QString> typedPin;
    QString classifyChoice = QStringLiteral("later");
    // Runs while the PIN question is open, before the answer is given, so a test can change the
    // surroundings at just that moment.
    std::function<void()> onPinAsked;
    QStringList pinDialogsFor;
    QStringList classifyDialogsFor;
    QStringList errors;

    // Page and test live on one thread, so these slots run inside the emit and the answer is given
    // before the emit returns. Passing this as the context object also lets a test disconnect one
    // signal and put its own handler in place.
    void wireDialogs(MainPageState *p)
    {
        connect(p, &MainPageState::senderPinRequested, this, [this, p](int id, const QString &name) {
            pinDialogsFor << name;
            if (onPinAsked)
                onPinAsked();
            // Cancel and an empty PIN differ only in the flag: no value gives false with an empty
            // string, an empty typed PIN gives true with an empty string.
            p->_answerSenderPin(id, typedPin.has_value(), typedPin.value_or(QString()));
        });
        connect(p, &MainPageState::initiatorClassifyRequested, this, [this, p](int id, const QString &name) {
            classifyDialogsFor << name;
            p->_answerInitiatorClassify(id, classifyChoice);
        });
        connect(p, &MainPageState::pairingErrorRequested, this, [this](const QString &message) { errors << message; });
    }

    // Runs the event loop until the pairing has finished, with all dialogs answered on the way, so
    // callers can check results directly afterwards.
    void pair()
    {
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_pairWithNearby(nearbyEntry()); }));
    }

    // The common end state of a pairing that did not succeed: no session, no key for the address,
    // no recorded connection, and the save question not asked.
    void verifyNoSession()
    {
        QVERIFY(!SessionPair::isConnected());
        QVERIFY(!SecretKeyStore::get(kPeerIp));
        QVERIFY(openConnections().isEmpty());
        QVERIFY(classifyDialogsFor.isEmpty());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends QStandardPaths locations to test directories, away from the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        FakeIdentity::set(kOwnName, QStringLiteral("wifi"), kOwnIp);
    }

    void init()
    {
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        // Has to precede the port assignment, since the system chooses the port only when the
        // receiver starts listening.
        receiver = std::make_unique<StandInReceiver>();
        MainPageState::_pairingPort = receiver->server.port();
        page = std::make_unique<MainPageState>(FakeIdentity::options());
        wireDialogs(page.get());
        // The defaults describe a pairing that succeeds and is not saved; each test changes only
        // what it is about.
        typedPin = kPin;
        classifyChoice = QStringLiteral("later");
        onPinAsked = nullptr;
        pinDialogsFor.clear();
        classifyDialogsFor.clear();
        errors.clear();
    }

    void cleanup()
    {
        // The page goes first, while the receiver it may have requests with still exists.
        page.reset();
        receiver.reset();
        // Stored preferences outlive the page, so the open connections of one test would otherwise
        // show up in openConnections() of the next.
        for (const QString &key : PreferencesStore::keys())
            PreferencesStore::remove(key);
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        MainPageState::_pairingPort = 4567;
    }

    void success_holdsSessionWithTheReceiversKey()
    {
        pair();

        // /connect: who we are, where, on what.
        QCOMPARE(receiver->connects.size(), 1);
        const QJsonObject knock = receiver->connects.first();
        QCOMPARE(knock.value("senderName").toString(), kOwnName);
        QCOMPARE(knock.value("senderIP").toString(), kOwnIp);
        QCOMPARE(knock.value("platform").toString(), DiscoveryService::ownPlatform());
        QCOMPARE(pinDialogsFor, QStringList{kPeer});

        // /verify: the PIN as typed, our address, a fresh 32-byte key.
        QCOMPARE(receiver->verifies.size(), 1);
        QCOMPARE(receiver->verifies.first().value("pin").toString(), kPin);
        QCOMPARE(receiver->verifySenderIps.first(), kOwnIp.toUtf8());
        QCOMPARE(QByteArray::fromBase64(receiver->verifies.first().value("pubKey").toString().toLatin1()).size(),
                 FileCrypto::PublicKeyBytes);

        // Both sides hold the same key; a temporary session with the peer.
        QVERIFY(receiver->sharedKey);
        // Two empty optionals would also compare equal, so the check before this one is what
        // proves that a key was derived at all.
        QCOMPARE(SecretKeyStore::get(kPeerIp), receiver->sharedKey);
        QVERIFY(SessionPair::isConnected());
        QCOMPARE(SessionPair::peerIp(), kPeerIp);
        QCOMPARE(SessionPair::peerName(), kPeer);
        QVERIFY(!SessionPair::isTrusted());
        // Not trusted goes together with an expiry time; saveChoice() shows that saving the device
        // removes it.
        QVERIFY(SessionPair::expiresAt());

        // The open connection is recorded, and the user is asked how to save.
        const QJsonArray open = openConnections();
        QCOMPARE(open.size(), 1);
        QCOMPARE(open.first()["ip"].toString(), kPeerIp);
        QCOMPARE(open.first()["name"].toString(), kPeer);
        QCOMPARE(classifyDialogsFor, QStringList{kPeer});
        QVERIFY(errors.isEmpty());

        // The nearby tile of the peer now reads as paired.
        page->core()._nearbyDevices = {nearbyEntry()};
        // The device list was set directly on the core, so the model needs a redraw before row 0
        // reflects it.
        page->redraw();
        QVERIFY(page->nearbyModel()->isPaired(0));
    }

    void twoPairingsAtOnce_eachGetsItsOwnPin()
    {
        // Both PIN dialogs are open before either is answered; each answer
        // goes to the pairing that asked.
        disconnect(page.get(), &MainPageState::senderPinRequested, this, nullptr);
        QList<int> ids;
        // Answers nothing until both requests have arrived, then takes the second id first. If
        // answers were matched by order instead of id, the two PINs would be swapped or lost.
        connect(page.get(), &MainPageState::senderPinRequested, this, [&](int id, const QString &) {
            ids << id;
            if (ids.size() == 2) {
                page->_answerSenderPin(ids[1], true, QStringLiteral("9999"));
                page->_answerSenderPin(ids[0], true, kPin);
            }
        });
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            // QCoro tasks start running when called, so both pairings are under way before the
            // first co_await; awaiting each call at once would run them one after the other and
            // the second dialog would never open.
            QCoro::Task<> first = page->_pairWithNearby(nearbyEntry());
            QCoro::Task<> second = page->_pairWithNearby(nearbyEntry());
            co_await first;
            co_await second;
        }));
        QCOMPARE(ids.size(), 2);
        QCOMPARE(receiver->verifies.size(), 2);
        QStringList pins;
        for (const QJsonObject &v : std::as_const(receiver->verifies))
            pins << v.value("pin").toString();
        // The order in which the two /verify requests arrive is not fixed, so the PINs are
        // compared sorted.
        pins.sort();
        QCOMPARE(pins, (QStringList{kPin, QStringLiteral("9999")}));
        // Exactly one message, from the pairing answered with 9999; its failure must not end the
        // session the other one set up.
        QCOMPARE(errors, QStringList{QStringLiteral("Wrong PIN — please try again.")});
        QVERIFY(SessionPair::isConnected());
    }

    void failures_data()
    {
        QTest::addColumn<int>("connectStatus");
        QTest::addColumn<bool>("receiverGone");       // nothing listens on the port
        QTest::addColumn<bool>("leavesAfterConnect"); // receiver closes while the PIN is typed
        QTest::addColumn<QVariant>("typed");          // invalid: Cancel
        QTest::addColumn<int>("verifiesSent");
        QTest::addColumn<QString>("message"); // "" for none

        QTest::newRow("connect refused by status")
            << 403 << false << false << QVariant(kPin) << 0 << "Connection refused by Pixel 7.";
        QTest::newRow("connect: server error")
            << 500 << false << false << QVariant(kPin) << 0 << "Connection refused by Pixel 7.";
        QTest::newRow("connect: nobody listening")
            << 200 << true << false << QVariant(kPin) << 0
            << "Could not reach Pixel 7.\nMake sure their app is open and they tapped Receive.";
        // An invalid QVariant becomes an empty typedPin, meaning Cancel, while QVariant(QString())
        // in the next row is valid and means an empty PIN was confirmed. Both must end without a
        // message and without a /verify.
        QTest::newRow("cancel: silent") << 200 << false << false << QVariant() << 0 << "";
        QTest::newRow("empty PIN: silent") << 200 << false << false << QVariant(QString()) << 0 << "";
        QTest::newRow("two digits sent as typed: wrong PIN")
            << 200 << false << false << QVariant(QStringLiteral("48")) << 1 << "Wrong PIN — please try again.";
        // The trailing space matters: failures() compares the PIN received with the one typed, so
        // trimming or filtering on the way would fail this row.
        QTest::newRow("letters sent as typed: wrong PIN")
            << 200 << false << false << QVariant(QStringLiteral("4a2 ")) << 1 << "Wrong PIN — please try again.";
        QTest::newRow("receiver gone before verify")
            << 200 << false << true << QVariant(kPin) << 0 << "Connection to Pixel 7 was lost. Try again.";
    }

    void failures()
    {
        QFETCH(int, connectStatus);
        QFETCH(bool, receiverGone);
        QFETCH(bool, leavesAfterConnect);
        QFETCH(QVariant, typed);
        QFETCH(int, verifiesSent);
        QFETCH(QString, message);

        receiver->connectStatus = connectStatus;
        if (receiverGone)
            receiver->server.close();
        // The server closes only after /connect was answered, so the dialog still opens and it is
        // the /verify that finds nobody.
        if (leavesAfterConnect)
            onPinAsked = [this] { receiver->server.close(); };
        typedPin = typed.isValid() ? std::optional<QString>(typed.toString()) : std::nullopt;

        pair();

        QCOMPARE(errors, message.isEmpty() ? QStringList{} : QStringList{message});
        // The PIN is asked for only after a 200 from /connect, so a row with 403, 500 or no
        // listener expects no dialog.
        QCOMPARE(pinDialogsFor.size(), connectStatus == 200 && !receiverGone ? 1 : 0);
        QCOMPARE(receiver->verifies.size(), verifiesSent);
        // first() must not be called on an empty list, and rows that expect no /verify leave it
        // empty.
        if (verifiesSent)
            QCOMPARE(receiver->verifies.first().value("pin").toString(), typed.toString());
        verifyNoSession();
    }

    void unusableReplyKey_sessionWithoutKey_data()
    {
        QTest::addColumn<VerifyReply>("reply");
        QTest::newRow("no pubKey") << VerifyReply::VerifiedWithoutKey;
        QTest::newRow("pubKey not 32 bytes") << VerifyReply::VerifiedBadKey;
    }

    void unusableReplyKey_sessionWithoutKey()
    {
        QFETCH(VerifyReply, reply);
        receiver->verifyReply = reply;
        // A key from an earlier pairing with the same address must not
        // survive as if it were this one's.
        SessionPair::establish(kPeerIp, kPeer, QByteArray(32, 'k'), false);

        pair();

        QVERIFY(errors.isEmpty());
        QVERIFY(SessionPair::isConnected());
        QCOMPARE(SessionPair::peerIp(), kPeerIp);
        // Fails both if the unusable reply is stored as a key and if the 32-byte key set up above
        // is left in place.
        QVERIFY(!SecretKeyStore::get(kPeerIp));
        QCOMPARE(openConnections().size(), 1);
        QCOMPARE(classifyDialogsFor, QStringList{kPeer});
    }

    void pageGone_stopsWithoutMessage_data()
    {
        QTest::addColumn<bool>("duringConnect");
        QTest::newRow("while /connect waits for its reply") << true;
        QTest::newRow("while the PIN dialog is open") << false;
    }

    void pageGone_stopsWithoutMessage()
    {
        QFETCH(bool, duringConnect);
        // The refusal would be an error message if the page were still shown.
        if (duringConnect) {
            receiver->connectStatus = 403;
            // Runs inside the /connect handler, so the page is already torn down when the 403
            // reaches it.
            receiver->onConnect = [this] { page->teardown(); };
        } else {
            // wireDialogs() still delivers the correct PIN after this teardown, so the test also
            // shows that a late answer does not lead to a /verify.
            onPinAsked = [this] { page->teardown(); };
        }

        pair();

        QVERIFY(errors.isEmpty());
        QVERIFY(receiver->verifies.isEmpty());
        verifyNoSession();
    }

    void saveChoice_data()
    {
        // The choice is passed on unchanged as the dialog's answer and, when saved, is expected
        // back as the record's type.
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("saved");
        QTest::newRow("My Device") << "mydevice" << true;
        QTest::newRow("Saved") << "friend" << true;
        QTest::newRow("Decide Later") << "later" << false;
    }

    void saveChoice()
    {
        QFETCH(QString, choice);
        QFETCH(bool, saved);
        classifyChoice = choice;
        // Demoted earlier; the platform is known from a sweep.
        DemotedDeviceService::add(kPeer);
        // Keyed by device name, and the source of the platform expected in the saved record below.
        page->core()._devicePlatforms.insert(kPeer, QStringLiteral("android"));

        pair();

        QCOMPARE(classifyDialogsFor, QStringList{kPeer});
        QCOMPARE(TrustedDeviceService::isTrusted(kPeer), saved);
        // Saving lifts the earlier demotion; deciding later leaves it as it was.
        QCOMPARE(DemotedDeviceService::isDemoted(kPeer), !saved);
        QVERIFY(SessionPair::isConnected());
        QCOMPARE(SessionPair::isTrusted(), saved);
        // A saved peer's session has no expiry, an unsaved one keeps it.
        QCOMPARE(SessionPair::expiresAt().has_value(), !saved);
        QCOMPARE(page->core()._trustedDevices.size(), saved ? 1 : 0);
        if (!saved)
            return;
        // value(0) gives an empty map if nothing was saved, so the comparisons below fail cleanly
        // where first() would be invalid.
        const QVariantMap record = TrustedDeviceService::getAll().value(0);
        QCOMPARE(record.value("name").toString(), kPeer);
        QCOMPARE(record.value("label").toString(), kPeer);
        QCOMPARE(record.value("type").toString(), choice);
        QCOMPARE(record.value("platform").toString(), QStringLiteral("android"));
        QCOMPARE(record.value("lastIp").toString(), kPeerIp);
        QCOMPARE(TrustedDeviceService::cachedLastIp(kPeer), kPeerIp);
        // The page's own list must have been refreshed too, not only the stored one.
        QCOMPARE(page->core()._trustedDevices.value(0).toMap().value("name").toString(), kPeer);
    }

    void saveChoice_leavesAnotherPeersSessionAlone()
    {
        // While the save question for this peer is open, another pairing
        // finished and holds the session; saving this peer must not make
        // that other session trusted.
        disconnect(page.get(), &MainPageState::initiatorClassifyRequested, this, nullptr);
        connect(page.get(), &MainPageState::initiatorClassifyRequested, this, [this](int id, const QString &) {
            // Replaces the session before the answer is given, so by the time the choice is
            // handled the current peer is no longer the one being saved.
            SessionPair::establish(QStringLiteral("127.0.0.2"), QStringLiteral("Tablet"), std::nullopt, false);
            page->_answerInitiatorClassify(id, QStringLiteral("mydevice"));
        });

        pair();

        // The choice itself still counts: the peer is saved as a device although the session now
        // belongs to the tablet.
        QVERIFY(TrustedDeviceService::isTrusted(kPeer));
        QCOMPARE(SessionPair::peerName(), QStringLiteral("Tablet"));
        QVERIFY(!SessionPair::isTrusted());
        QVERIFY(SessionPair::expiresAt());
    }

    void saveChoice_unknownPlatformNotStored()
    {
        // No sweep reported a platform for the peer.
        classifyChoice = QStringLiteral("friend");
        pair();
        QVERIFY(TrustedDeviceService::isTrusted(kPeer));
        // The key must be absent, not merely empty. nearbyEntry() does carry a platform, so this
        // also shows that the value there is not what gets saved.
        QVERIFY(!TrustedDeviceService::getAll().value(0).contains("platform"));
    }
};


// Supplies main(), which creates the application object and runs the private slots as tests. The
// .moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSenderPairing)
#include "test_sender_pairing.moc"

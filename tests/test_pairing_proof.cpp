// Reconnection that a stranger cannot fake. Two instances of the app derive a
// pairing secret at the PIN pairing, keep it wrapped beside the saved device,
// and prove every later /connect-trusted with it; a device paired that way is
// believed only at its proven address. Everything runs over loopback: the
// background server of a test page, raw requests from 127.0.0.1 (the proven
// address) or 127.0.0.2 (a stranger on the same network), and the sending
// pipeline of a conversation page talking to that page.

#include "coro_test.h"
#include "raw_post.h"
#include "test_main_page_state_fixture.h"

#include "net/http_client.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/pairing_proof.h"
#include "pairing/pairing_secret_store.h"
#include "pairing/proof_challenges.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "presence/device_identity.h"
#include "presence/scanner_service.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/connection_page/connection_page_state.h"

#include <QCoro/QCoroTimer>

#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

const QString kProven = QStringLiteral("127.0.0.1");   // where the saved device proved itself
const QString kStranger = QStringLiteral("127.0.0.2"); // anyone else on the network
const QString kReceiver = QStringLiteral("Bergen");    // the page under test
const QString kSender = QStringLiteral("Desk");        // the saved device, paired with a secret

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A /connect-trusted body as the saved device sends it; `proof` empty means
// none, `challenge` empty too.
QByteArray connectTrustedBody(const QString &name, const QString &ip, const QByteArray &pubKey, const QByteArray &proof,
                              const QByteArray &challenge = {})
{
    QJsonObject o{{"senderName", name},
                  {"senderIP", ip},
                  {"pubKey", QString::fromLatin1(pubKey.toBase64())},
                  {"platform", "linux"},
                  {"senderTrustType", "mydevice"}};
    if (!proof.isEmpty())
        o.insert("proof", QString::fromLatin1(proof.toBase64()));
    if (!challenge.isEmpty())
        o.insert("challenge", QString::fromLatin1(challenge.toBase64()));
    return json(o);
}

// A /demote-trust body from Desk with `proof`.
QByteArray revocation(const QByteArray &proof)
{
    return json(QJsonObject{{"deviceName", kSender}, {"proof", QString::fromLatin1(proof.toBase64())}});
}

QString storedRecords()
{
    return PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QString());
}

} // namespace

class TestPairingProof : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int run = 0;
    QString root;
    std::unique_ptr<MainPageState> page;
    quint16 bgPort = 0;
    QByteArray secret;
    QList<int> fileDialogs;    // file request dialogs the page asked for
    QList<int> saveQuestions;  // save questions the page asked
    QList<bool> saveReplacing; // ... and whether each said it replaces a saved device
    QObject pinDialog;         // the PIN dialog as the view runs it

    // Saves `name` as "mydevice" at `lastIp`, with `secret` when non-empty.
    void saveDevice(const QString &name, const QString &lastIp, const QByteArray &withSecret)
    {
        TrustedDeviceService::add(name, name, TrustedDeviceService::typeMyDevice);
        TrustedDeviceService::updateLastIp(name, lastIp);
        if (!withSecret.isEmpty())
            TrustedDeviceService::setPairingSecret(name, withSecret);
    }

    // A proven /connect-trusted from the saved device at 127.0.0.1; gives the
    // key it agreed.
    QByteArray proveSender()
    {
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const QByteArray proof = PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven);
        const RawReply r =
            rawPost(kProven, bgPort, "/connect-trusted", connectTrustedBody(kSender, kProven, mine.publicKey, proof));
        if (r.status != 200)
            return {};
        const QJsonObject answer = QJsonDocument::fromJson(r.body).object();
        return FileCrypto::deriveSharedKey(mine, QByteArray::fromBase64(answer.value("pubKey").toString().toLatin1()));
    }

    // The challenge the page's "/discover" reply issues to `from`.
    QByteArray challengeFor(const QString &from)
    {
        return ProofChallenges::fromDiscoverReply(rawGet(from, bgPort, "/discover").body).value_or(QByteArray());
    }

    // Nothing of a refused /connect-trusted from `from` shows: no session,
    // no key, the saved records as they were.
    void changedNothing(const QString &from, const QString &recordsBefore)
    {
        QCOMPARE(storedRecords(), recordsBefore);
        QVERIFY(ReceiverSessionService::getAll().isEmpty());
        QVERIFY(!SecretKeyStore::get(from));
        QVERIFY(!ProvenPeerService::keyFor(from));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(from));
    }

    // Whoever is at 127.0.0.2 (on the background port) answers the proof
    // request of a device asked to prove itself there: as the device paired
    // with `secret` and now called `peerName`, or, without the secret, with
    // a proof of random bytes. `asked` counts the requests.
    void answerProofsAtStranger(HttpServer &there, int &asked, bool provesIt, const QString &peerName)
    {
        there.route("POST", QStringLiteral("/connect-trusted"),
                    [&asked, provesIt, peerName, this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                        ++asked;
                        const ConnectTrustedMessage m = WireMessages::readConnectTrusted(r);
                        const X25519KeyPair theirs = FileCrypto::generateKeyPair();
                        const bool requestValid = PairingProof::matches(
                            PairingProof::requestProof(secret, kReceiver, peerName, *m.pubKey, kProven), m.proof);
                        const QByteArray proof = provesIt && requestValid ? PairingProof::replyProof(
                                                     secret, kReceiver, peerName, *m.pubKey, theirs.publicKey, m.proof)
                                                                          : FileCrypto::randomBytes(32);
                        co_return WireMessages::connectedReply("mydevice", theirs.publicKey, proof);
                    });
        there.listen(bgPort, QHostAddress(kStranger));
    }

    // A plain peer that took the address 127.0.0.2 (background port): it
    // answers "/discover" as `name`, and /connect-trusted as a plain peer
    // that has this device saved does: 200 with its key, no proof. `asked`
    // counts the /connect-trusted requests it got.
    void plainPeerAtStranger(HttpServer &there, int &asked, const QString &name)
    {
        there.route("GET", QStringLiteral("/discover"), [name](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::jsonBytes(200, json(QJsonObject{{"name", name}, {"platform", "android"}}));
        });
        there.route("POST", QStringLiteral("/connect-trusted"),
                    [&asked](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                        ++asked;
                        co_return WireMessages::connectedReply("mydevice", FileCrypto::generateKeyPair().publicKey,
                                                               std::nullopt);
                    });
        there.listen(bgPort, QHostAddress(kStranger));
    }

    // A port free on 127.0.0.1 for the page's background server and on the
    // addresses whose stand-ins listen on that same port: an ephemeral port
    // of 127.0.0.1 may be held on 127.0.0.2 by another process meanwhile.
    static quint16 portFreeForStandIns()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            QTcpServer own;
            if (!own.listen(QHostAddress::LocalHost, 0))
                continue;
            const quint16 port = own.serverPort();
            QTcpServer stranger;
            QTcpServer third;
            if (stranger.listen(QHostAddress(kStranger), port) && third.listen(QHostAddress("127.0.0.3"), port))
                return port;
        }
        return 0;
    }

    // Receive mode on; gives its port.
    quint16 startReceiveMode()
    {
        page->core()._receiveMode = true;
        if (!wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }))
            return 0;
        return page->core()._discoverableServer ? page->core()._discoverableServer->port() : 0;
    }

    // Runs one sweep merge with `results`.
    void sweepWith(const QList<QVariantMap> &results)
    {
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->core().presence()._processScanResult(results); }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    void init()
    {
        root = dir.filePath(QString::number(++run));
        QDir().mkpath(root);
        PreferencesStore::resetForTest();
        PreferencesStore::open(root + "/prefs.sqlite");
        PairingSecretStore::setKeyFilePathForTest(root + "/data/pairing-wrap.key");
        SaveLocationService::setFilesPath(root + "/files");
        SaveLocationService::setMediaPath(root + "/media");
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TransferAcceptanceService::resetForTest();
        ProvenPeerService::resetForTest();
        ProofChallenges::resetForTest();
        ScannerService::resetForTest();
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
        FakeIdentity::set(kReceiver, QStringLiteral("wifi"), kProven);
        // The page answers "/discover" under the name it pairs with.
        DeviceIdentity::resetForTest();
        PreferencesStore::setString(DeviceIdentity::prefKey, kReceiver);
        useLoopbackServers();
        MainPageState::_bgServerPort = portFreeForStandIns();

        page = std::make_unique<MainPageState>(FakeIdentity::options());
        fileDialogs.clear();
        saveQuestions.clear();
        connect(page.get(), &MainPageState::fileRequestDialogRequested, this,
                [this](int id) { fileDialogs.append(id); });
        saveReplacing.clear();
        connect(page.get(), &MainPageState::saveDeviceRequested, this, [this](int id, const QString &, bool replacing) {
            saveQuestions.append(id);
            saveReplacing.append(replacing);
        });
        connect(page.get(), &MainPageState::pinDialogRequested, this, [this] { page->_pinDialogShown(&pinDialog); });
        connect(page.get(), &MainPageState::pinDialogCloseRequested, this, [this] { page->_pinDialogClosed(); });
        page->initState();
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._deviceName, kReceiver, 2000);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        QVERIFY(page->core()._bgServer);
        bgPort = page->core()._bgServer->port();
        // Peers' background servers, for the proof a moved device is asked
        // for: nothing listens on 127.0.0.2 at this port unless a test puts
        // a stand-in there.
        ScannerService::heartbeatPort = bgPort;

        secret = PairingSecretStore::deriveSecret(FileCrypto::randomBytes(32), FileCrypto::randomBytes(32),
                                                  FileCrypto::randomBytes(32));
    }

    void cleanup()
    {
        page.reset();
        ConnectionPageState::_bgPortForTest = 4569;
        ConnectionPageState::nameSourceForTest = nullptr;
        ConnectionPageState::ipSourceForTest = nullptr;
        MainPageState::_pairingPort = WireProtocol::ReceiveModePort;
        AppClock::resetForTest();
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        PreferencesStore::resetForTest();
        PairingSecretStore::setKeyFilePathForTest(QString());
        restoreServerAddresses();
    }

    // The receiver's /verify with the initiator's "pairingProof" gives the
    // same secret the initiator derives; without it (a plain peer) there is
    // none, and saving stores it wrapped, bound to the name. Two current
    // instances derive it from the X25519 output under its own label, never
    // from the payload key; an older instance (no "pairingProofVersion")
    // gets the first derivation, from the payload key, which it makes too.
    void pairingDerivesTheSameSecret_data()
    {
        QTest::addColumn<bool>("initiatorAsks");
        QTest::addColumn<bool>("olderInitiator");
        QTest::newRow("two instances of the app") << true << false;
        QTest::newRow("an older instance asks") << true << true;
        QTest::newRow("plain peer") << false << false;
    }

    void pairingDerivesTheSameSecret()
    {
        QFETCH(bool, initiatorAsks);
        QFETCH(bool, olderInitiator);
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        const quint16 port = page->core()._discoverableServer->port();
        HttpClientResult connected;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            connected =
                co_await HttpClient::send(WireMessages::connectRequest(kProven, port, kSender, kProven, "linux"));
        }));
        QCOMPARE(connected.status, 200);

        const X25519KeyPair initiator = FileCrypto::generateKeyPair();
        HttpClientResult verified;
        HttpClientRequest verify =
            WireMessages::verifyRequest(kProven, port, *page->core()._pin, initiator.publicKey, kProven, initiatorAsks);
        QCOMPARE(verify.body.contains("\"pairingProofVersion\":2"), initiatorAsks);
        if (olderInitiator)
            verify.body.replace(",\"pairingProofVersion\":2", "");
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { verified = co_await HttpClient::send(std::move(verify)); }));
        QCOMPARE(verified.status, 200);
        QCOMPARE(WireMessages::replyPairingProof(verified), initiatorAsks);
        QCOMPARE(WireMessages::replyPairingProofVersion(verified), initiatorAsks ? (olderInitiator ? 1 : 2) : 0);
        const QByteArray receiverKey = *WireMessages::replyPublicKey(verified);
        const QByteArray shared = FileCrypto::deriveSharedKey(initiator, receiverKey);
        const QByteArray agreed = FileCrypto::x25519(initiator.privateKey, receiverKey);
        const QByteArray expected =
            olderInitiator ? PairingSecretStore::deriveSecret(shared, initiator.publicKey, receiverKey)
                           : PairingSecretStore::deriveSecretFromAgreement(agreed, initiator.publicKey, receiverKey);
        QVERIFY(PairingSecretStore::deriveSecretFromAgreement(agreed, initiator.publicKey, receiverKey)
                != PairingSecretStore::deriveSecret(shared, initiator.publicKey, receiverKey));

        // The dialog closed on /verify; the save question carries the secret.
        QTRY_COMPARE_WITH_TIMEOUT(saveQuestions.size(), 1, 2000);
        page->_answerSaveDevice(saveQuestions.first(), TrustedDeviceService::typeMyDevice);
        QVERIFY(TrustedDeviceService::isTrusted(kSender));
        QCOMPARE(TrustedDeviceService::hasPairingSecret(kSender), initiatorAsks);
        QCOMPARE(TrustedDeviceService::pairingSecret(kSender).value_or(QByteArray()),
                 initiatorAsks ? expected : QByteArray());
        QCOMPARE(TrustedDeviceService::lastIp(kSender).value_or(QString()), kProven);
        // Two current instances: its reconnections must carry a challenge.
        QCOMPARE(TrustedDeviceService::expectsProofChallenge(kSender), initiatorAsks && !olderInitiator);
        // The order of the public keys matters: each side must put the
        // initiator's first.
        QVERIFY(PairingSecretStore::deriveSecret(shared, receiverKey, initiator.publicKey) != expected);
        if (!initiatorAsks || olderInitiator)
            return;

        // Paired again, plainly, while saved: the question says it replaces
        // the saved device, and only the user's answer lets the old secret go.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await HttpClient::send(WireMessages::connectRequest(kProven, port, kSender, kProven, "linux"));
            co_await HttpClient::send(
                WireMessages::verifyRequest(kProven, port, *page->core()._pin, initiator.publicKey, kProven, false));
        }));
        QTRY_COMPARE_WITH_TIMEOUT(saveQuestions.size(), 2, 2000);
        QCOMPARE(saveReplacing, (QList<bool>{false, true}));
        QCOMPARE(TrustedDeviceService::pairingSecret(kSender).value_or(QByteArray()), expected);
        page->_answerSaveDevice(saveQuestions.last(), TrustedDeviceService::typeFriend);
        QVERIFY(!TrustedDeviceService::hasPairingSecret(kSender));
        QCOMPARE(TrustedDeviceService::getType(kSender), TrustedDeviceService::typeFriend);
    }

    // While the user pairs a device, another host knocks under the name of
    // a saved device that holds a secret. The PIN on screen then pairs
    // nobody: a /verify counts only from the host whose knock the dialog
    // shows, and that knock came with a new PIN. And even the knocking host
    // with the right PIN changes the saved device only through a question
    // that names it.
    void pairingCannotBeTakenOver_data()
    {
        QTest::addColumn<bool>("instance"); // the device being paired is another instance of this app
        QTest::newRow("plain device being paired") << false;
        QTest::newRow("instance being paired") << true;
    }

    void pairingCannotBeTakenOver()
    {
        QFETCH(bool, instance);
        const QString pixel = QStringLiteral("127.0.0.3");
        saveDevice(kSender, kProven, secret);
        const QString recordsBefore = storedRecords();
        const quint16 port = startReceiveMode();
        QVERIFY(port);
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const auto verifyFrom = [&](const QString &from, const QString &pin) {
            return rawSend(from, port, WireMessages::verifyRequest(kProven, port, pin, mine.publicKey, from, instance));
        };

        QCOMPARE(rawSend(pixel, port, WireMessages::connectRequest(kProven, port, "Pixel", pixel, "android")).status,
                 200);
        const QString shownToPixel = page->pin();
        // The attacker knocks as the saved device, again and again.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(rawSend(kStranger, port, WireMessages::connectRequest(kProven, port, kSender, kStranger, "linux"))
                         .status,
                     200);
        QCOMPARE(page->core()._senderName, kSender);

        // Pixel's PIN, and even the new one, pair nothing from Pixel.
        const QString shownNow = page->pin();
        for (const QString &pin : {shownToPixel, shownNow}) {
            const RawReply r = verifyFrom(pixel, pin);
            QCOMPARE(r.status, 403);
            QCOMPARE(r.body, QByteArray("Wrong PIN"));
        }
        QVERIFY(shownNow != shownToPixel);
        QCOMPARE(storedRecords(), recordsBefore);
        QCOMPARE(TrustedDeviceService::pairingSecret(kSender).value_or(QByteArray()), secret);
        QVERIFY(saveQuestions.isEmpty());
        QVERIFY(!ReceiverSessionService::getNameForIp(pixel));
        QVERIFY(!SecretKeyStore::get(pixel));

        // The knocking host with the right PIN pairs as what it called
        // itself, but the saved device stays as it is until the user answers
        // a question that names it; "Decide Later" keeps it.
        QCOMPARE(verifyFrom(kStranger, page->pin()).status, 200);
        QCOMPARE(saveQuestions.size(), 1);
        QCOMPARE(saveReplacing, QList<bool>{true});
        QCOMPARE(storedRecords(), recordsBefore);
        // Its session does not speak for the saved device on either port.
        for (quint16 p : {port, bgPort}) {
            const RawReply offer =
                rawPost(kStranger, p, "/filerequest", R"({"fileName":"x.txt","fileSize":5,"senderName":"Desk"})");
            QCOMPARE(offer.status, 403);
        }
        QVERIFY(fileDialogs.isEmpty());
        page->_answerSaveDevice(saveQuestions.first(), QStringLiteral("later"));
        QCOMPARE(storedRecords(), recordsBefore);

        // Pixel knocks again (a new PIN) and pairs as itself.
        QCOMPARE(rawSend(pixel, port, WireMessages::connectRequest(kProven, port, "Pixel", pixel, "android")).status,
                 200);
        QCOMPARE(verifyFrom(pixel, page->pin()).status, 200);
        QCOMPARE(saveQuestions.size(), 2);
        QCOMPARE(saveReplacing.last(), false);
        QCOMPARE(ReceiverSessionService::getNameForIp(pixel).value_or(QString()), QStringLiteral("Pixel"));
        QCOMPARE(storedRecords(), recordsBefore);
    }

    // On receive mode's port a knock proves nothing: a /connect under a
    // saved device's name, without the PIN, gets no offer asked about and
    // no payload into that device's history.
    void knockAloneIsNotASender_data()
    {
        QTest::addColumn<bool>("withSecret");
        QTest::newRow("saved device with a secret") << true;
        QTest::newRow("plain saved device") << false;
    }

    void knockAloneIsNotASender()
    {
        QFETCH(bool, withSecret);
        saveDevice(kSender, kProven, withSecret ? secret : QByteArray());
        const quint16 port = startReceiveMode();
        QVERIFY(port);
        QCOMPARE(
            rawSend(kStranger, port, WireMessages::connectRequest(kProven, port, kSender, kStranger, "linux")).status,
            200);
        const RawReply offer =
            rawPost(kStranger, port, "/filerequest", R"({"fileName":"x.txt","fileSize":5,"senderName":"Desk"})");
        QCOMPARE(offer.status, 403);
        QCOMPARE(offer.body, QByteArray("Declined"));
        QVERIFY(fileDialogs.isEmpty());
        const RawReply payload = rawPost(kStranger, port, "/receive", "hello",
                                         {{"content-type", "application/octet-stream"}, {"x-filename", "x.txt"}});
        QCOMPARE(payload.status, 403);
        QVERIFY(TransferHistory::records().isEmpty());
    }

    // At rest: a 0600 key file of its own, no raw secret in the preferences,
    // a wrapped secret that opens only under its own name and key; a record
    // that had a secret stays strict when the key is gone; plain records
    // stay as plain readers expect them.
    void secretAtRest()
    {
        saveDevice("Plain", "10.0.0.4", {});
        const QString plainBefore = storedRecords();
        saveDevice(kSender, kProven, secret);

        const QString keyFile = PairingSecretStore::keyFilePath();
        QVERIFY(QFile::exists(keyFile));
        QCOMPARE(QFile::permissions(keyFile) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
        QVERIFY(QDir(QFileInfo(keyFile).path()).entryList(QDir::Files).size() == 1); // no temporary left

        const QString stored = storedRecords();
        for (const QByteArray &form :
             {secret.toBase64(), secret.toHex(), secret.toBase64(QByteArray::Base64UrlEncoding)})
            QVERIFY2(!stored.contains(QString::fromLatin1(form)), "the secret is stored in the clear");
        QVERIFY(!stored.toLatin1().contains(secret));
        QCOMPARE(TrustedDeviceService::pairingSecret(kSender).value_or(QByteArray()), secret);

        // The plain record reads as before, members and all.
        const QJsonArray all = QJsonDocument::fromJson(stored.toUtf8()).array();
        QCOMPARE(QJsonDocument::fromJson(plainBefore.toUtf8()).array().first(), all.first());
        QCOMPARE(all.at(1).toObject().value("name").toString(), kSender);
        QCOMPARE(all.at(1).toObject().value("lastIp").toString(), kProven);

        // Bound to the name: moved to another record, it does not open.
        const QString wrapped = all.at(1).toObject().value("pairingSecret").toString();
        QVERIFY(!PairingSecretStore::unwrap("Plain", wrapped));
        QVERIFY(PairingSecretStore::unwrap(kSender, wrapped));

        // Renamed from its proven address, it is wrapped again under the new name.
        QVERIFY(TrustedDeviceService::updateNameByIp(kProven, "Desk 2"));
        QCOMPARE(TrustedDeviceService::pairingSecret("Desk 2").value_or(QByteArray()), secret);

        // A claim never moves a device with a secret.
        TrustedDeviceService::updateLastIp("Desk 2", kStranger);
        QCOMPARE(TrustedDeviceService::lastIp("Desk 2").value_or(QString()), kProven);

        // The wrapping key lost: the secret is unusable, the record strict.
        QVERIFY(QFile::remove(keyFile));
        PairingSecretStore::resetForTest();
        QVERIFY(!TrustedDeviceService::pairingSecret("Desk 2"));
        QVERIFY(TrustedDeviceService::hasPairingSecret("Desk 2"));
        QVERIFY(ProvenPeerService::refuses("Desk 2", kStranger));
        QVERIFY(!QFile::exists(keyFile)); // reading never makes a new key
    }

    // /connect-trusted to a device that holds a secret for the sender. Only
    // a valid proof, over this connection's address and both names, gets in;
    // everything else gets the stranger's answer and changes nothing.
    void connectTrusted_data()
    {
        QTest::addColumn<QString>("from");    // source address of the request
        QTest::addColumn<QString>("proofAs"); // "valid", "none", "random", "address", "name", "receiver"
        QTest::addColumn<bool>("withSecret"); // the saved record holds a secret
        QTest::addColumn<bool>("keyLost");    // the wrapping key file is gone
        QTest::addColumn<int>("status");

        QTest::newRow("valid proof") << kProven << QStringLiteral("valid") << true << false << 200;
        QTest::newRow("valid proof from a new address") << kStranger << QStringLiteral("valid") << true << false << 200;
        QTest::newRow("no proof") << kProven << QStringLiteral("none") << true << false << 403;
        QTest::newRow("random proof") << kProven << QStringLiteral("random") << true << false << 403;
        QTest::newRow("proof made for another address")
            << kStranger << QStringLiteral("address") << true << false << 403;
        QTest::newRow("proof made for another sender name")
            << kProven << QStringLiteral("name") << true << false << 403;
        QTest::newRow("proof made for another receiver")
            << kProven << QStringLiteral("receiver") << true << false << 403;
        QTest::newRow("secret no longer usable") << kProven << QStringLiteral("valid") << true << true << 403;
        QTest::newRow("plain device without a secret") << kProven << QStringLiteral("none") << false << false << 200;
    }

    void connectTrusted()
    {
        QFETCH(QString, from);
        QFETCH(QString, proofAs);
        QFETCH(bool, withSecret);
        QFETCH(bool, keyLost);
        QFETCH(int, status);

        // Proven somewhere else before, so a change of "lastIp" shows.
        saveDevice(kSender, "10.0.0.5", withSecret ? secret : QByteArray());
        if (keyLost) {
            QVERIFY(QFile::remove(PairingSecretStore::keyFilePath()));
            PairingSecretStore::resetForTest();
        }
        const QString before = storedRecords();

        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        QByteArray proof;
        if (proofAs == "valid")
            proof = PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, from);
        else if (proofAs == "random")
            proof = FileCrypto::randomBytes(32);
        else if (proofAs == "address")
            proof = PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven);
        else if (proofAs == "name")
            proof = PairingProof::requestProof(secret, "Other", kReceiver, mine.publicKey, from);
        else if (proofAs == "receiver")
            proof = PairingProof::requestProof(secret, kSender, "Tromso", mine.publicKey, from);

        const RawReply r =
            rawPost(from, bgPort, "/connect-trusted", connectTrustedBody(kSender, from, mine.publicKey, proof));
        QCOMPARE(r.status, status);
        if (status != 200) {
            QCOMPARE(r.body, QByteArray("not_trusted"));
            QCOMPARE(storedRecords(), before);
            QVERIFY(ReceiverSessionService::getAll().isEmpty());
            QVERIFY(!SecretKeyStore::get(from));
            QVERIFY(!ProvenPeerService::keyFor(from));
            QVERIFY(!TransferAcceptanceService::isAutoAccept(from));
            return;
        }

        const QJsonObject answer = QJsonDocument::fromJson(r.body).object();
        const QByteArray theirKey = QByteArray::fromBase64(answer.value("pubKey").toString().toLatin1());
        const QByteArray replyProof = QByteArray::fromBase64(answer.value("proof").toString().toLatin1());
        QCOMPARE(TrustedDeviceService::lastIp(kSender).value_or(QString()), from);
        QCOMPARE(ReceiverSessionService::getNameForIp(from).value_or(QString()), kSender);
        if (!withSecret) {
            QVERIFY(!answer.contains("proof"));
            return;
        }
        QCOMPARE(replyProof, PairingProof::replyProof(secret, kSender, kReceiver, mine.publicKey, theirKey, proof));
        QCOMPARE(ProvenPeerService::keyFor(from).value_or(QByteArray()), FileCrypto::deriveSharedKey(mine, theirKey));
    }

    // The sending side, against the page's own background server: the two
    // ends of one proven exchange succeed. Any other answer changes nothing
    // stored: nothing is offered, the saved record stays, no key is kept.
    // What the user reads tells the cases apart: an acceptance without a
    // valid proof is "cannot reach"; a refusal without one ("not_trusted",
    // "demoted": anyone can say that, so it breaks no trust) says the device
    // answered but did not accept; other refusals read as for any peer.
    void senderNeedsTheReplyProof_data()
    {
        QTest::addColumn<QString>("peer"); // "real", "no proof", "bad proof", "refuses", "silent"
        QTest::addColumn<int>("status");   // of the refusal
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("what"); // "text", "file", "shared"
        QTest::addColumn<QString>("line"); // the status line after the send

        const QString refused = QStringLiteral(
            "Bergen answered but did not accept this connection. If it removed this device, pair again.");
        const QString unreachable = QStringLiteral("Could not reach Bergen. Check network.");
        QTest::newRow("the paired device") << "real" << 0 << ""
                                           << "text"
                                           << "Text sent!";
        QTest::newRow("answer without a proof") << "no proof" << 0 << ""
                                                << "text"
                                                << "Error sending text.";
        QTest::newRow("answer with a wrong proof") << "bad proof" << 0 << ""
                                                   << "file" << unreachable;
        QTest::newRow("not_trusted, text") << "refuses" << 403 << "not_trusted"
                                           << "text" << refused;
        QTest::newRow("not_trusted, file") << "refuses" << 403 << "not_trusted"
                                           << "file" << refused;
        QTest::newRow("demoted, shared files") << "refuses" << 403 << "demoted"
                                               << "shared" << refused;
        QTest::newRow("another 403") << "refuses" << 403 << "Busy"
                                     << "file"
                                     << "Could not connect to Bergen. Try again.";
        QTest::newRow("another status") << "refuses" << 500 << "Internal Server Error"
                                        << "file"
                                        << "Could not connect. Make sure their app is open.";
        QTest::newRow("no answer") << "silent" << 0 << ""
                                   << "file" << unreachable;
        // Bergen has shown it issues challenges; whoever answers there now
        // gives none, and is not sent a proof it could play to Bergen.
        QTest::newRow("no challenge from a device that gives them") << "no challenge" << 0 << ""
                                                                    << "file" << unreachable;
    }

    void senderNeedsTheReplyProof()
    {
        QFETCH(QString, peer);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, what);
        QFETCH(QString, line);
        const QString own = QStringLiteral("Oslo");
        // One process, both sides: the page knows us as "Oslo", we know the
        // page as "Bergen", with the same secret, both at 127.0.0.1.
        saveDevice(own, kProven, secret);
        saveDevice(kReceiver, kProven, secret);
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo"); };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };

        // A stand-in at the page's place for the forged answers.
        if (peer == "no challenge")
            TrustedDeviceService::markProofChallenge(kReceiver);
        HttpServer standIn;
        int offers = 0;
        int proofsSent = 0;
        standIn.route(
            "POST", QStringLiteral("/connect-trusted"), [&](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                ++proofsSent;
                if (peer == "refuses")
                    co_return HttpResponse::text(status, body);
                const X25519KeyPair theirs = FileCrypto::generateKeyPair();
                QByteArray reply = "{\"status\":\"connected\",\"effectiveTrustType\":\"mydevice\",\"pubKey\":\""
                                   + theirs.publicKey.toBase64() + '"';
                if (peer == "bad proof")
                    reply += ",\"proof\":\"" + FileCrypto::randomBytes(32).toBase64() + '"';
                co_return HttpResponse::jsonBytes(200, reply + '}');
            });
        standIn.route("POST", QStringLiteral("/filerequest"), [&](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            ++offers;
            co_return HttpResponse::text(200, QStringLiteral("accepted"));
        });
        QVERIFY(standIn.listen(0, QHostAddress::LocalHost));
        quint16 target = standIn.port();
        if (peer == "real") {
            target = bgPort;
        } else if (peer == "silent") {
            standIn.close(); // nothing listens there any more
        }
        ConnectionPageState::_bgPortForTest = target;

        ConnectionPage description;
        description.deviceName = kReceiver;
        description.ip = kProven;
        description.isTrusted = true;
        description.port = 4569;
        auto *sender = new ConnectionPageState(description);
        sender->shown();
        const QString recordBefore = storedRecords();
        const QString source = root + "/notes.txt";
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("hello there");
        }
        const QVariantList shared{QVariantMap{{"path", source}, {"name", "notes.txt"}}};
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                if (what == "text") {
                    co_await sender->_sendTextContent("hello there", false);
                } else if (what == "file") {
                    sender->_selectedFileName = QStringLiteral("notes.txt");
                    sender->_selectedFilePath = source;
                    sender->_selectedFileSize = 11;
                    co_await sender->_doSend();
                } else {
                    co_await sender->_sendSharedFiles(shared);
                }
            },
            20000));
        QCOMPARE(sender->_status, line);
        QVERIFY(!sender->_isSending);

        const auto received = [&] {
            for (const TransferRecord &r : TransferHistory::records())
                if (!r.sent && r.otherDevice == own && !r.failed)
                    return true;
            return false;
        };
        if (peer == "real") {
            QTRY_VERIFY_WITH_TIMEOUT(received(), 5000);
            QVERIFY(SessionPair::isTrusted());
            // The exchange went over the page's challenge: each side now
            // expects one from the other.
            QVERIFY(TrustedDeviceService::expectsProofChallenge(own));
            QVERIFY(TrustedDeviceService::expectsProofChallenge(kReceiver));
        } else {
            QCOMPARE(offers, 0);
            QCOMPARE(proofsSent, peer == "no challenge" || peer == "silent" ? 0 : 1);
            QVERIFY(!received());
            QCOMPARE(storedRecords(), recordBefore);
            QVERIFY(TrustedDeviceService::isTrusted(kReceiver));
            QVERIFY(!DemotedDeviceService::isDemoted(kReceiver));
            QVERIFY(!SessionPair::isConnected());
            QVERIFY(!SecretKeyStore::get(kProven));
            QVERIFY(ReceiverSessionService::getAll().isEmpty());
        }
        delete sender;
    }

    // Payloads attributed to a proven device: only under the key of its
    // proven exchange, each nonce once; an offer from elsewhere in its name
    // reaches no dialog.
    void payloadsFromAProvenDevice()
    {
        saveDevice(kSender, kProven, secret);
        const QByteArray key = proveSender();
        QVERIFY(!key.isEmpty());
        const QByteArray text = "only for Bergen";
        const QByteArray offer = "{\"fileName\":\"note.txt\",\"fileSize\":15,\"senderName\":\"Desk\"}";
        const auto receive = [&](const QList<QPair<QByteArray, QByteArray>> &extra, const QByteArray &body) {
            QList<QPair<QByteArray, QByteArray>> headers{{"content-type", "application/octet-stream"},
                                                         {"x-filename", "note.txt"},
                                                         {"x-sender-ip", kProven.toLatin1()}};
            headers += extra;
            return rawPost(kProven, bgPort, "/receive", body, headers);
        };
        const auto receivedCount = [] {
            int n = 0;
            for (const TransferRecord &r : TransferHistory::records())
                n += !r.sent && !r.failed ? 1 : 0;
            return n;
        };

        // Plain body: refused, nothing stored.
        QCOMPARE(rawPost(kProven, bgPort, "/filerequest", offer).status, 200);
        QCOMPARE(receive({}, text).status, 403);
        QCOMPARE(receivedCount(), 0);

        // Encrypted under some other key: refused.
        QCOMPARE(rawPost(kProven, bgPort, "/filerequest", offer).status, 200);
        const EncryptedPayload foreign = FileCrypto::encrypt(text, FileCrypto::randomBytes(32));
        QVERIFY(receive({{"x-nonce", foreign.nonce.toBase64()}}, foreign.body).status != 200);
        QCOMPARE(receivedCount(), 0);

        // Under the proven key: stored. The same request again: refused.
        const EncryptedPayload sealed = FileCrypto::encrypt(text, key);
        QCOMPARE(rawPost(kProven, bgPort, "/filerequest", offer).status, 200);
        QCOMPARE(receive({{"x-nonce", sealed.nonce.toBase64()}}, sealed.body).status, 200);
        QCOMPARE(receivedCount(), 1);
        QCOMPARE(rawPost(kProven, bgPort, "/filerequest", offer).status, 200);
        QCOMPARE(receive({{"x-nonce", sealed.nonce.toBase64()}}, sealed.body).status, 403);
        QCOMPARE(receivedCount(), 1);

        // A stranger with a session in that name (a PIN pairing under a
        // claimed name) offers a file: no dialog, refused.
        ReceiverSessionService::addTemporary(kStranger, kSender);
        const RawReply forged = rawPost(kStranger, bgPort, "/filerequest", offer);
        QCOMPARE(forged.status, 403);
        QCOMPARE(forged.body, QByteArray("Not trusted"));
        QVERIFY(fileDialogs.isEmpty());
    }

    // A device with a secret found at a new address, by its announce or by a
    // sweep, is believed only once it proved the secret there.
    void foundAtNewAddress_data()
    {
        QTest::addColumn<bool>("provesIt");
        QTest::addColumn<bool>("bySweep");
        QTest::newRow("announce: the device, moved") << true << false;
        QTest::newRow("announce: someone there without the secret") << false << false;
        QTest::newRow("sweep: the device, moved") << true << true;
        QTest::newRow("sweep: someone there without the secret") << false << true;
    }

    void foundAtNewAddress()
    {
        QFETCH(bool, provesIt);
        QFETCH(bool, bySweep);
        saveDevice(kSender, kProven, secret);
        page->core()._localIp = kProven;
        HttpServer there;
        int asked = 0;
        answerProofsAtStranger(there, asked, provesIt, kSender);
        QVERIFY(there.isListening());

        const QByteArray announce = "{\"fromName\":\"Desk\",\"fromIp\":\"127.0.0.2\",\"platform\":\"linux\"}";
        const QList<QVariantMap> sweep{
            {{"name", kSender}, {"ip", kStranger}, {"platform", "linux"}, {"discoveredVia", "4569"}}};
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_loadTrustedDevices(); }));
        auto find = [&] {
            if (!bySweep)
                QCOMPARE(rawPost(kStranger, bgPort, "/announce", announce).status, 200);
            else
                QVERIFY(wn::runCoro(
                    [&]() -> QCoro::Task<> { co_await page->core().presence()._processScanResult(sweep); }));
        };
        find();
        // Not shown online, probed or stored there before the proof.
        if (bySweep) {
            QCOMPARE(page->core()._onlineTrusted.value(kSender).toString(), QString());
            QCOMPARE(ScannerService::heartbeatTarget(kSender), std::nullopt);
        }
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._onlineTrusted.value(kSender).toString(),
                                  provesIt ? kStranger : QString(), 5000);
        QCOMPARE(TrustedDeviceService::lastIp(kSender).value_or(QString()), provesIt ? kStranger : kProven);
        if (bySweep)
            QCOMPARE(ScannerService::heartbeatTarget(kSender), provesIt ? std::optional(kStranger) : std::nullopt);
        // A failed address is not asked again at once; a proven one needs
        // no new proof.
        find();
        QTest::qWait(100);
        QCOMPARE(asked, 1);
        QCOMPARE(page->core()._onlineTrusted.value(kSender).toString(), provesIt ? kStranger : QString());
    }

    // A device with a secret that renamed itself while away answers a sweep
    // at its proven address under the new name: it keeps its record (and
    // secret and history) once it proves the secret under that name.
    void renamedWhileAway_data()
    {
        QTest::addColumn<bool>("provesIt");
        QTest::newRow("the device, renamed") << true;
        QTest::newRow("someone there without the secret") << false;
    }

    void renamedWhileAway()
    {
        QFETCH(bool, provesIt);
        const QString renamed = QStringLiteral("Desk-2");
        saveDevice(kSender, kStranger, secret);
        page->core()._localIp = kProven;
        TransferRecord earlier;
        earlier.fileName = QStringLiteral("notes.txt");
        earlier.otherDevice = kSender;
        earlier.time = AppClock::now();
        TransferHistory::add(earlier);
        HttpServer there;
        int asked = 0;
        answerProofsAtStranger(there, asked, provesIt, renamed);
        QVERIFY(there.isListening());
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_loadTrustedDevices(); }));

        const QList<QVariantMap> sweep{
            {{"name", renamed}, {"ip", kStranger}, {"platform", "linux"}, {"discoveredVia", "4567"}}};
        sweepWith(sweep);
        // Until it proves the secret it is what it says it is: a device in
        // receive mode, offered for pairing.
        QCOMPARE(page->core()._nearbyDevices.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 5000);
        const QString now = provesIt ? renamed : kSender;
        QTRY_COMPARE_WITH_TIMEOUT(TrustedDeviceService::isTrusted(renamed), provesIt, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._onlineTrusted.value(renamed).toString(),
                                  provesIt ? kStranger : QString(), 5000);
        QCOMPARE(TrustedDeviceService::isTrusted(kSender), !provesIt);
        QCOMPARE(TrustedDeviceService::pairingSecret(now), std::optional(secret));
        QCOMPARE(TrustedDeviceService::lastIp(now).value_or(QString()), kStranger);
        QStringList history;
        for (const TransferRecord &r : TransferHistory::records())
            history << r.otherDevice + ": " + r.fileName;
        history.sort();
        QCOMPARE(history, provesIt ? QStringList({"Desk-2: Desk changed their name to Desk-2", "Desk-2: notes.txt"})
                                   : QStringList({"Desk: notes.txt"}));
        QCOMPARE(page->core()._nearbyDevices.isEmpty(), provesIt);
        // Asked once: a device that answered without the proof is not asked
        // again, at once or after the rest of a failed address.
        sweepWith(sweep);
        AppClock::setForTest(AppClock::now().addSecs(31));
        sweepWith(sweep);
        QTest::qWait(100);
        QCOMPARE(asked, 1);
        QCOMPARE(page->core()._nearbyDevices.isEmpty(), provesIt);
    }

    // Desk, paired with a secret, is gone, and its address went to a plain
    // peer (a phone's lease). The newcomer is what it says it is: in
    // receive mode it is listed and pairs; saved here plainly it reconnects
    // with a session and a key of its own and its files arrive. Desk goes
    // offline there, its proof is not sent there again and again, and
    // nothing the newcomer sends moves Desk's record.
    void addressTakenByAPlainPeer_data()
    {
        QTest::addColumn<bool>("savedHere");
        QTest::newRow("newcomer in receive mode") << false;
        QTest::newRow("newcomer saved plainly") << true;
    }

    void addressTakenByAPlainPeer()
    {
        QFETCH(bool, savedHere);
        const QString newcomer = QStringLiteral("Pixel");
        page->core()._localIp = kProven;
        // Desk proved itself at 127.0.0.2 and was online there, with a
        // session, when it left.
        saveDevice(kSender, kStranger, secret);
        ProvenPeerService::prove(kSender, kStranger, FileCrypto::randomBytes(32));
        ReceiverSessionService::addTrusted(kStranger, kSender);
        TransferAcceptanceService::setAutoAccept(kStranger);
        if (savedHere)
            saveDevice(newcomer, QStringLiteral("10.0.0.9"), {});
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_loadTrustedDevices(); }));
        page->core()._onlineTrusted.insert(kSender, kStranger);
        ScannerService::setHeartbeatTarget(kSender, kStranger);

        HttpServer there;
        int asked = 0;
        plainPeerAtStranger(there, asked, newcomer);
        QVERIFY(there.isListening());
        const QList<QVariantMap> sweep{{{"name", newcomer},
                                        {"ip", kStranger},
                                        {"platform", "android"},
                                        {"discoveredVia", savedHere ? "4569" : "4567"}}};
        ScannerService::sweep = [sweep]() -> QCoro::Task<QList<DeviceEntry>> { co_return sweep; };

        // The heartbeat hears another name there: a miss, whose recovery
        // sweep takes Desk off that address, with its session.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await ScannerService::_runHeartbeat(); }));
        QTRY_VERIFY_WITH_TIMEOUT(!page->core()._onlineTrusted.contains(kSender), 5000);
        QCOMPARE(ScannerService::heartbeatTarget(kSender), std::nullopt);
        QCOMPARE(ReceiverSessionService::getNameForIp(kStranger), std::nullopt);
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kStranger));

        // (a) Listed as what it is.
        sweepWith(sweep);
        if (savedHere) {
            QCOMPARE(page->core()._onlineTrusted.value(newcomer).toString(), kStranger);
            QVERIFY(page->core()._nearbyDevices.isEmpty());
        } else {
            QCOMPARE(page->core()._nearbyDevices.size(), 1);
            QCOMPARE(page->core()._nearbyDevices.first().toMap().value("name").toString(), newcomer);
        }

        // (d) Desk's proof goes there at most once (whether Desk renamed
        // itself), whatever the sweeps and heartbeats after the rest.
        QTRY_COMPARE_WITH_TIMEOUT(asked, savedHere ? 0 : 1, 5000);
        AppClock::setForTest(AppClock::now().addSecs(31));
        sweepWith(sweep);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await ScannerService::_runHeartbeat(); }));
        //     A conversation page for Desk opened before it left still
        //     holds the address: a send asks nobody there for Desk's proof.
        ConnectionPageState::_bgPortForTest = bgPort;
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> { co_return QString(kReceiver); };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> { co_return QString(kProven); };
        ConnectionPage description;
        description.deviceName = kSender;
        description.ip = kStranger;
        description.isTrusted = true;
        description.port = 4569;
        auto *deskPage = new ConnectionPageState(description);
        deskPage->shown();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await deskPage->_sendTextContent("for Desk", false); }, 20000));
        delete deskPage;
        QTest::qWait(100);
        QCOMPARE(asked, savedHere ? 0 : 1);
        QVERIFY(!page->core()._onlineTrusted.contains(kSender));
        QVERIFY(TrustedDeviceService::isTrusted(kSender));

        if (!savedHere) {
            //     Its notices, under its own name or a new one, do not move
            //     Desk's record; a new name at that address is asked once.
            const QByteArray announce = "{\"fromName\":\"Pixel\",\"fromIp\":\"127.0.0.2\",\"platform\":\"android\"}";
            QCOMPARE(rawPost(kStranger, bgPort, "/announce", announce).status, 200);
            QCOMPARE(rawPost(kStranger, bgPort, "/nameupdate", "{\"name\":\"Pixel 2\"}").status, 200);
            QTRY_COMPARE_WITH_TIMEOUT(asked, 2, 5000);
            QTest::qWait(100);
            QVERIFY(TrustedDeviceService::isTrusted(kSender));
            QCOMPARE(TrustedDeviceService::pairingSecret(kSender), std::optional(secret));
            QVERIFY(!TrustedDeviceService::isTrusted(newcomer));
            QVERIFY(!TrustedDeviceService::isTrusted("Pixel 2"));

            // (b) Pairing with it works: PIN, key, a session with it, saved.
            HttpServer receiveMode;
            receiveMode.route("POST", QStringLiteral("/connect"), [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                co_return WireMessages::textReply(200, WireProtocol::ReplyWaiting);
            });
            receiveMode.route("POST", QStringLiteral("/verify"), [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                co_return WireMessages::verifiedReply(FileCrypto::generateKeyPair().publicKey);
            });
            QVERIFY(receiveMode.listen(0, QHostAddress(kStranger)));
            MainPageState::_pairingPort = receiveMode.port();
            connect(page.get(), &MainPageState::senderPinRequested, this,
                    [this](int id) { page->_answerSenderPin(id, true, QStringLiteral("4711")); });
            connect(page.get(), &MainPageState::initiatorClassifyRequested, this,
                    [this](int id) { page->_answerInitiatorClassify(id, TrustedDeviceService::typeFriend); });
            QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
                co_await page->_pairWithNearby(page->core()._nearbyDevices.first().toMap());
            }));
            QVERIFY(SessionPair::isConnected());
            QCOMPARE(SessionPair::peerIp().value_or(QString()), kStranger);
            QCOMPARE(SessionPair::peerName().value_or(QString()), newcomer);
            QVERIFY(SecretKeyStore::get(kStranger));
            QTRY_VERIFY_WITH_TIMEOUT(TrustedDeviceService::isTrusted(newcomer), 5000);
            QCOMPARE(TrustedDeviceService::lastIp(newcomer).value_or(QString()), kStranger);
            QVERIFY(TrustedDeviceService::isTrusted(kSender));
            return;
        }

        // (c) Saved here plainly: its /connect-trusted opens its own session
        // under its own key, and its file arrives decrypted under that key.
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const RawReply connected =
            rawPost(kStranger, bgPort, "/connect-trusted", connectTrustedBody(newcomer, kStranger, mine.publicKey, {}));
        QCOMPARE(connected.status, 200);
        const QByteArray key = FileCrypto::deriveSharedKey(
            mine, QByteArray::fromBase64(
                      QJsonDocument::fromJson(connected.body).object().value("pubKey").toString().toLatin1()));
        QCOMPARE(ReceiverSessionService::getNameForIp(kStranger).value_or(QString()), newcomer);
        const QByteArray text = "from the phone";
        QCOMPARE(rawPost(kStranger, bgPort, "/filerequest",
                         "{\"fileName\":\"phone.txt\",\"fileSize\":14,\"senderName\":\"Pixel\"}")
                     .status,
                 200);
        const EncryptedPayload sealed = FileCrypto::encrypt(text, key);
        const RawReply received = rawPost(kStranger, bgPort, "/receive", sealed.body,
                                          {{"content-type", "application/octet-stream"},
                                           {"x-filename", "phone.txt"},
                                           {"x-sender-ip", kStranger.toLatin1()},
                                           {"x-nonce", sealed.nonce.toBase64()}});
        QCOMPARE(received.status, 200);
        QStringList arrived;
        QString path;
        for (const TransferRecord &r : TransferHistory::records()) {
            if (!r.sent && !r.failed) {
                arrived << r.otherDevice + ": " + r.fileName;
                path = r.filePath;
            }
        }
        QCOMPARE(arrived, QStringList{"Pixel: phone.txt"});
        QFile stored(path);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), text);
    }

    // Presence notices that name the proven device, or come through a
    // session in its name, count only from its proven address.
    void presenceFromElsewhereIgnored_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("fromIpHeader");

        QTest::newRow("announce") << QStringLiteral(
            "/announce") << QByteArray("{\"fromName\":\"Desk\",\"fromIp\":\"127.0.0.2\",\"platform\":\"android\"}")
                                  << QByteArray();
        QTest::newRow("trust revoked") << QStringLiteral("/demote-trust") << QByteArray("{\"deviceName\":\"Desk\"}")
                                       << QByteArray();
        QTest::newRow("name change") << QStringLiteral("/nameupdate") << QByteArray("{\"name\":\"Mallory\"}")
                                     << QByteArray();
        QTest::newRow("connection window")
            << QStringLiteral("/settings")
            << QByteArray("{\"minutes\":90,\"senderName\":\"Desk\",\"senderIP\":\"127.0.0.2\"}") << QByteArray();
        QTest::newRow("disconnect") << QStringLiteral("/disconnect") << QByteArray() << QByteArray("127.0.0.2");
    }

    void presenceFromElsewhereIgnored()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, fromIpHeader);

        saveDevice(kSender, kProven, secret);
        page->_loadTrustedDevices();
        // The stranger holds a session under the device's name, as a PIN
        // pairing under a claimed name would give it.
        ReceiverSessionService::addTemporary(kStranger, kSender);
        const QString records = storedRecords();
        const QList<QVariantMap> sessions = ReceiverSessionService::getAll();
        QSignalSpy dialogs(page.get(), &MainPageState::presenceDialogsChanged);

        QList<QPair<QByteArray, QByteArray>> headers;
        if (!fromIpHeader.isEmpty())
            headers.append({"x-from-ip", fromIpHeader});
        const RawReply r = rawPost(kStranger, bgPort, path, body, headers);
        QCOMPARE(r.status, 200);
        QCOMPARE(storedRecords(), records);
        QCOMPARE(ReceiverSessionService::getAll(), sessions);
        QVERIFY(!DemotedDeviceService::isDemoted(kSender));
        QVERIFY(!page->core()._onlineTrusted.contains(kSender));
        QCOMPARE(dialogs.count(), 0);

        // The same notice from the proven address, with the revocation
        // proof, is believed: revoking trust, for one.
        if (path == "/demote-trust") {
            QCOMPARE(rawPost(kProven, bgPort, path, revocation(PairingProof::revokedProof(secret, kSender, kReceiver)))
                         .status,
                     200);
            QVERIFY(DemotedDeviceService::isDemoted(kSender));
            QVERIFY(!TrustedDeviceService::isTrusted(kSender));
        }
    }

    // Desk, paired with a secret, proved itself at 127.0.0.2. Whoever holds
    // that address now (Desk went away and another host took it, or spoofs
    // it) sends the notices that delete or rename Desk, or answers a sweep
    // with another platform. Nothing changes on the address alone: a
    // revocation needs its proof in the notice, a new name or platform needs
    // the proof asked for at that address. Desk itself gets through.
    void changesNeedTheProof_data()
    {
        QTest::addColumn<QString>("what");  // "revoke", "rename", "sweep platform", "announce platform"
        QTest::addColumn<QString>("proof"); // revoke: "none", "other secret", "valid"; else: "stand-in" proves or not
        QTest::addColumn<bool>("believed");

        QTest::newRow("revoke, no proof") << "revoke"
                                          << "none" << false;
        QTest::newRow("revoke, proof under another secret") << "revoke"
                                                            << "other secret" << false;
        QTest::newRow("revoke, Desk's proof") << "revoke"
                                              << "valid" << true;
        QTest::newRow("rename, address holder without the secret") << "rename"
                                                                   << "fails" << false;
        QTest::newRow("rename, Desk renamed") << "rename"
                                              << "proves" << true;
        QTest::newRow("sweep platform, address holder") << "sweep platform"
                                                        << "fails" << false;
        QTest::newRow("sweep platform, Desk") << "sweep platform"
                                              << "proves" << true;
        QTest::newRow("announce platform, address holder") << "announce platform"
                                                           << "fails" << false;
        QTest::newRow("announce platform, Desk") << "announce platform"
                                                 << "proves" << true;
    }

    void changesNeedTheProof()
    {
        QFETCH(QString, what);
        QFETCH(QString, proof);
        QFETCH(bool, believed);
        const QString renamed = QStringLiteral("Desk-2");
        page->core()._localIp = kProven;
        saveDevice(kSender, kStranger, secret);
        TrustedDeviceService::updatePlatform(kSender, "linux");
        // Online there with a session in its name, as when it left.
        ProvenPeerService::prove(kSender, kStranger, FileCrypto::randomBytes(32));
        ReceiverSessionService::addTrusted(kStranger, kSender);
        TransferRecord earlier;
        earlier.fileName = QStringLiteral("notes.txt");
        earlier.otherDevice = kSender;
        earlier.time = AppClock::now();
        TransferHistory::add(earlier);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_loadTrustedDevices(); }));
        page->core()._onlineTrusted.insert(kSender, kStranger);
        const QString records = storedRecords();

        HttpServer there;
        int asked = 0;
        if (what != "revoke") {
            answerProofsAtStranger(there, asked, proof == "proves", what == "rename" ? renamed : kSender);
            QVERIFY(there.isListening());
        }

        if (what == "revoke") {
            QByteArray body = "{\"deviceName\":\"Desk\"}";
            if (proof == "other secret")
                body = revocation(PairingProof::revokedProof(FileCrypto::randomBytes(32), kSender, kReceiver));
            else if (proof == "valid")
                body = revocation(PairingProof::revokedProof(secret, kSender, kReceiver));
            QCOMPARE(rawPost(kStranger, bgPort, "/demote-trust", body).status, 200);
            QTest::qWait(100);
            QCOMPARE(DemotedDeviceService::isDemoted(kSender), believed);
            QCOMPARE(TrustedDeviceService::isTrusted(kSender), !believed);
            if (!believed)
                QCOMPARE(storedRecords(), records);
            return;
        }

        if (what == "rename") {
            QCOMPARE(rawPost(kStranger, bgPort, "/nameupdate", "{\"name\":\"Desk-2\"}").status, 200);
        } else if (what == "sweep platform") {
            sweepWith({{{"name", kSender}, {"ip", kStranger}, {"platform", "android"}, {"discoveredVia", "4569"}}});
        } else {
            QCOMPARE(rawPost(kStranger, bgPort, "/announce",
                             "{\"fromName\":\"Desk\",\"fromIp\":\"127.0.0.2\",\"platform\":\"android\"}")
                         .status,
                     200);
        }
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 5000);
        QTest::qWait(100);
        if (what == "rename") {
            const QString now = believed ? renamed : kSender;
            QCOMPARE(TrustedDeviceService::isTrusted(renamed), believed);
            QCOMPARE(TrustedDeviceService::isTrusted(kSender), !believed);
            QCOMPARE(TrustedDeviceService::pairingSecret(now), std::optional(secret));
            QCOMPARE(ReceiverSessionService::getNameForIp(kStranger).value_or(QString()), now);
            QStringList history;
            for (const TransferRecord &r : TransferHistory::records())
                history << r.otherDevice + ": " + r.fileName;
            history.sort();
            QCOMPARE(history, believed ? QStringList({"Desk-2: Desk changed their name to Desk-2", "Desk-2: notes.txt"})
                                       : QStringList({"Desk: notes.txt"}));
        } else {
            const QString platform = believed ? "android" : "linux";
            QString stored;
            for (const QVariantMap &r : TrustedDeviceService::getAll())
                if (r.value("name").toString() == kSender)
                    stored = r.value("platform").toString();
            QCOMPARE(stored, platform);
            QCOMPARE(page->core()._devicePlatforms.value(kSender).toString(), believed ? platform : QString());
            QCOMPARE(page->core()._onlineTrusted.value(kSender).toString(), kStranger);
        }
        if (!believed)
            QCOMPARE(storedRecords(), records);
    }

    // A proven /connect-trusted played again, byte for byte, from the same
    // address: refused, and nothing of the first exchange changes.
    void replayedReconnectChangesNothing()
    {
        saveDevice(kSender, kProven, secret);
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const QByteArray proof = PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven);
        const QByteArray request = connectTrustedBody(kSender, kProven, mine.publicKey, proof);
        QCOMPARE(rawPost(kProven, bgPort, "/connect-trusted", request).status, 200);
        const std::optional<QByteArray> key = ProvenPeerService::keyFor(kProven);
        QVERIFY(key);
        ReceiverSessionService::clear(kProven);
        TransferAcceptanceService::clear(kProven);
        const QString records = storedRecords();

        const RawReply replay = rawPost(kProven, bgPort, "/connect-trusted", request);
        QCOMPARE(replay.status, 403);
        QCOMPARE(replay.body, QByteArray("not_trusted"));
        QCOMPARE(ProvenPeerService::keyFor(kProven), key);
        QCOMPARE(SecretKeyStore::get(kProven), key);
        QVERIFY(ReceiverSessionService::getAll().isEmpty());
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kProven));
        QCOMPARE(storedRecords(), records);

        // A new exchange, with a fresh key, still gets in.
        QVERIFY(!proveSender().isEmpty());
    }

    // Another instance of this app proves a reconnection over the challenge
    // the page's "/discover" reply issued to the address it asks from: once,
    // from there, within its lifetime. A device marked as answering
    // challenges is not believed without one; an older instance (no mark)
    // still reconnects with the older proof. A success with a challenge
    // marks the record.
    void challengedReconnect_data()
    {
        QTest::addColumn<QString>(
            "challengeAs");               // "own", "none", "other address", "never issued", "expired", "uncovered"
        QTest::addColumn<bool>("marked"); // the saved record says it answers challenges
        QTest::addColumn<int>("status");

        QTest::newRow("challenge issued here, record not marked yet") << "own" << false << 200;
        QTest::newRow("challenge issued here, record marked") << "own" << true << 200;
        QTest::newRow("older instance: no challenge, no mark") << "none" << false << 200;
        QTest::newRow("no challenge from a device marked for them") << "none" << true << 403;
        QTest::newRow("challenge issued to another address") << "other address" << true << 403;
        QTest::newRow("challenge this device never issued") << "never issued" << true << 403;
        QTest::newRow("expired challenge") << "expired" << true << 403;
        QTest::newRow("challenge the proof does not cover") << "uncovered" << false << 403;
    }

    void challengedReconnect()
    {
        QFETCH(QString, challengeAs);
        QFETCH(bool, marked);
        QFETCH(int, status);
        saveDevice(kSender, kProven, secret);
        if (marked)
            TrustedDeviceService::markProofChallenge(kSender);
        QCOMPARE(TrustedDeviceService::expectsProofChallenge(kSender), marked);

        QByteArray challenge;
        if (challengeAs == "own" || challengeAs == "expired" || challengeAs == "uncovered")
            challenge = challengeFor(kProven);
        else if (challengeAs == "other address")
            challenge = challengeFor(kStranger);
        else if (challengeAs == "never issued")
            challenge = FileCrypto::randomBytes(ProofChallenges::kChallengeBytes);
        if (challengeAs != "none")
            QCOMPARE(challenge.size(), ProofChallenges::kChallengeBytes);
        if (challengeAs == "expired")
            AppClock::setForTest(AppClock::now().addMSecs(ProofChallenges::kLifetimeMs + 1));
        const QString before = storedRecords();

        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const QByteArray proof = PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven,
                                                            challengeAs == "uncovered" ? QByteArray() : challenge);
        const RawReply r = rawPost(kProven, bgPort, "/connect-trusted",
                                   connectTrustedBody(kSender, kProven, mine.publicKey, proof, challenge));
        QCOMPARE(r.status, status);
        if (status != 200) {
            QCOMPARE(r.body, QByteArray("not_trusted"));
            changedNothing(kProven, before);
            // A challenge sent from its own address was taken all the same.
            if (challengeAs == "uncovered") {
                const QByteArray again =
                    PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven, challenge);
                QCOMPARE(rawPost(kProven, bgPort, "/connect-trusted",
                                 connectTrustedBody(kSender, kProven, mine.publicKey, again, challenge))
                             .status,
                         403);
            }
            return;
        }
        const QJsonObject answer = QJsonDocument::fromJson(r.body).object();
        const QByteArray theirKey = QByteArray::fromBase64(answer.value("pubKey").toString().toLatin1());
        QCOMPARE(QByteArray::fromBase64(answer.value("proof").toString().toLatin1()),
                 PairingProof::replyProof(secret, kSender, kReceiver, mine.publicKey, theirKey, proof));
        QCOMPARE(ProvenPeerService::keyFor(kProven).value_or(QByteArray()),
                 FileCrypto::deriveSharedKey(mine, theirKey));
        QCOMPARE(TrustedDeviceService::expectsProofChallenge(kSender), marked || challengeAs == "own");
        // The v2 proof is not the v1 proof of the same fields.
        if (!challenge.isEmpty())
            QVERIFY(proof != PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven));
    }

    // A captured reconnection played again from the same address, in the
    // same run or after the receiving app restarted (which forgets the
    // sender keys it saw): refused, and nothing changes. Only an older
    // instance's proof (a record without the mark) still depends on the
    // keys seen in this run.
    void replayedChallengedReconnectChangesNothing_data()
    {
        QTest::addColumn<bool>("withChallenge"); // the captured request carries one
        QTest::addColumn<bool>("restart");       // the receiving app restarted in between
        QTest::newRow("challenged, same run") << true << false;
        QTest::newRow("challenged, after a restart") << true << true;
        QTest::newRow("older proof of a marked device, after a restart") << false << true;
    }

    void replayedChallengedReconnectChangesNothing()
    {
        QFETCH(bool, withChallenge);
        QFETCH(bool, restart);
        saveDevice(kSender, kProven, secret);
        const X25519KeyPair mine = FileCrypto::generateKeyPair();
        const QByteArray challenge = withChallenge ? challengeFor(kProven) : QByteArray();
        const QByteArray proof =
            PairingProof::requestProof(secret, kSender, kReceiver, mine.publicKey, kProven, challenge);
        const QByteArray request = connectTrustedBody(kSender, kProven, mine.publicKey, proof, challenge);
        // Captured while the record had no mark yet (the older proof), or
        // the first challenged exchange (which marks it).
        QCOMPARE(rawPost(kProven, bgPort, "/connect-trusted", request).status, 200);
        // The device has shown since that it answers challenges (the mark
        // a later challenged exchange leaves).
        if (!withChallenge)
            TrustedDeviceService::markProofChallenge(kSender);
        QVERIFY(TrustedDeviceService::expectsProofChallenge(kSender));
        if (restart) {
            ProvenPeerService::resetForTest();
            ProofChallenges::resetForTest();
        }
        ReceiverSessionService::clear(kProven);
        SecretKeyStore::clear(kProven);
        TransferAcceptanceService::clear(kProven);
        const std::optional<QByteArray> key = ProvenPeerService::keyFor(kProven);
        const QString records = storedRecords();

        // Even with a fresh challenge issued to that address meanwhile.
        QVERIFY(!challengeFor(kProven).isEmpty());
        const RawReply replay = rawPost(kProven, bgPort, "/connect-trusted", request);
        QCOMPARE(replay.status, 403);
        QCOMPARE(replay.body, QByteArray("not_trusted"));
        QCOMPARE(ProvenPeerService::keyFor(kProven), key);
        QVERIFY(ReceiverSessionService::getAll().isEmpty());
        QVERIFY(!SecretKeyStore::get(kProven));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kProven));
        QCOMPARE(storedRecords(), records);
    }

    // A question still open is not asked again, even once its slot has run
    // out (the clock set forward while the answer is on its way): what that
    // answer shows decides whether it is asked again.
    void openQuestionIsNotAskedTwice_data()
    {
        QTest::addColumn<QString>("peerName");
        QTest::newRow("under its saved name") << QString(kSender);
        QTest::newRow("under a new name") << QStringLiteral("Desk-2");
    }

    void openQuestionIsNotAskedTwice()
    {
        QFETCH(QString, peerName);
        saveDevice(kSender, kStranger, secret);
        // Answers without the proof, a while after it counted the request.
        HttpServer there;
        int asked = 0;
        there.route("POST", QStringLiteral("/connect-trusted"),
                    [&asked](const HttpRequest &) -> QCoro::Task<HttpResponse> {
                        ++asked;
                        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
                        co_return WireMessages::connectedReply("mydevice", FileCrypto::generateKeyPair().publicKey,
                                                               FileCrypto::randomBytes(32));
                    });
        QVERIFY(there.listen(bgPort, QHostAddress(kStranger)));
        int done = 0;
        auto attempt = [&]() -> QCoro::Task<> {
            co_await ProvenPeerService::proveAt(kSender, kStranger, kReceiver, kProven, "linux", bgPort, peerName);
            ++done;
        };
        attempt();
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, 5000);
        AppClock::setForTest(AppClock::now().addMSecs(ProvenPeerService::kProbeSlotMs));
        attempt();
        QTRY_COMPARE_WITH_TIMEOUT(done, 2, 5000);
        QCOMPARE(asked, 1);
    }

    // Proof attempts are bounded: a responder that never answers holds only
    // its own address's slot, and not beyond the slot's age; failed
    // addresses are remembered up to a count and for their rest only.
    void proofAttemptsAreBounded()
    {
        saveDevice(kSender, kStranger, secret);
        // Accepts at 127.0.0.3 and never answers.
        QTcpServer slow;
        QVERIFY(slow.listen(QHostAddress("127.0.0.3"), bgPort));
        bool slowDone = false;
        auto slowAttempt = [&]() -> QCoro::Task<> {
            co_await ProvenPeerService::proveAt(kSender, "127.0.0.3", kReceiver, kProven, "linux", bgPort);
            slowDone = true;
        };
        slowAttempt();
        QTRY_VERIFY_WITH_TIMEOUT(slow.hasPendingConnections(), 2000);
        QCOMPARE(ProvenPeerService::probesInFlight(), 1);

        // Meanwhile the device proves itself at its own address.
        HttpServer there;
        int asked = 0;
        answerProofsAtStranger(there, asked, true, kSender);
        bool proven = false;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            proven = co_await ProvenPeerService::proveAt(kSender, kStranger, kReceiver, kProven, "linux", bgPort);
        }));
        QVERIFY(proven);
        QCOMPARE(asked, 1);

        // A slot past its age no longer counts, answered or not.
        AppClock::setForTest(AppClock::now().addMSecs(ProvenPeerService::kProbeSlotMs));
        QCOMPARE(ProvenPeerService::probesInFlight(), 0);

        // Failed addresses: nothing listens at 127.0.1.x.
        const int tries = ProvenPeerService::kMaxFailedProbes + 20;
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                for (int i = 1; i <= tries; ++i)
                    co_await ProvenPeerService::proveAt(kSender,
                                                        QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250),
                                                        kReceiver, kProven, "linux", bgPort);
            },
            60000));
        QVERIFY(ProvenPeerService::failedProbesRemembered() <= ProvenPeerService::kMaxFailedProbes);
        QVERIFY(ProvenPeerService::failedProbesRemembered() > 0);
        AppClock::setForTest(AppClock::now().addMSecs(ProvenPeerService::kRetryFailedProbeMs));
        QCOMPARE(ProvenPeerService::failedProbesRemembered(), 0);
        slow.close();
        QTRY_VERIFY_WITH_TIMEOUT(slowDone, 15000);
    }

    // The wrapping key file found readable by others is restricted to its
    // owner before its key is used again.
    void looseKeyFileIsRestricted()
    {
        saveDevice(kSender, kProven, secret);
        const QString keyFile = PairingSecretStore::keyFilePath();
        QVERIFY(QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                   | QFileDevice::ReadOther));
        PairingSecretStore::resetForTest();
        QCOMPARE(TrustedDeviceService::pairingSecret(kSender), std::optional(secret));
        QCOMPARE(QFile::permissions(keyFile) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
};

QTEST_MAIN(TestPairingProof)
#include "test_pairing_proof.moc"

// The conversation page's state against a stand-in peer on loopback: what a
// send puts on the wire (and that the peer gets the very bytes of the file,
// encrypted or not), every way a send can end and what the user is told, the
// history it leaves and the copy it keeps, the session watch, the list of
// records and transfers in flight, and the page's hooks.

#include "coro_test.h"
#include "service_state_reset.h"
#include "send_stand_in.h"

#include "app/toast_service.h"
#include "net/http_server.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/desktop_opener.h"
#include "platform/preferences_store.h"
#include "presence/discovery_service.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/connection_page/connection_page_state.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

using namespace std::chrono_literals;

namespace {

// The device name and the label differ so that a status line shows which one the page used: a page
// for a saved peer says "Office PC declined the file.", one for a temporary session says "Pixel 7
// declined the file.". History, trust and active transfers are looked up by the device name in
// both cases.
const QString kPeer = QStringLiteral("Pixel 7");
const QString kLabel = QStringLiteral("Office PC");
const QString kPeerIp = QStringLiteral("127.0.0.1");
const QString kOwnName = QStringLiteral("Oslo-4821");
const QString kOwnIp = QStringLiteral("192.168.1.20");
// The instant the test clock starts at in each test. Its millisecond value comes back literally in
// generated names such as "text_1714572202123.txt" and "report_1714572202123.pdf", so changing it
// means changing those expectations too.
const QDateTime kT0 = QDateTime::fromMSecsSinceEpoch(1714572202123);

// Gives a port that refuses connections. Listening on port 0 makes the system pick a free one, and
// the number is read while the socket is still open, since the destructor closes it on return.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // free again once `probe` is gone
}

// The seed is fixed, so a call gives the same bytes in each run and a longer result starts with
// the bytes of a shorter one. Two files that differ by one byte in size therefore share everything
// but that last byte. The array starts uninitialized, so the loop has to write each position.
QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &c : bytes)
        c = char(generator.generate() & 0xff);
    return bytes;
}

// Creates the missing parent folders, then writes the file. The data is on disk when the caller
// gets the path back, because the QFile closes as it leaves scope. A failure ends the whole run
// through qFatal, since a test without its input would report something misleading.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The "<missing>" text tells a file that cannot be opened from an empty one, so a comparison with
// expected content fails visibly in either case.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Keeps the history's own order, which is newest first: sendSharedFiles reverses the list to get
// the order of sending. Records of other devices are left out, so a test can add some without
// disturbing its counts.
QList<TransferRecord> peerRecords()
{
    QList<TransferRecord> out;
    for (const TransferRecord &r : TransferHistory::records())
        if (r.otherDevice == kPeer)
            out << r;
    return out;
}

// Takes the text of the last row, the newest toast. With no toast it gives an empty string, so a
// comparison with an expected message fails instead of reading an invalid row.
QString lastToast()
{
    ToastService *toasts = ToastService::instance();
    if (toasts->count() == 0)
        return {};
    return toasts->data(toasts->index(toasts->count() - 1), ToastService::MessageRole).toString();
}

// A sent record to the peer with a nominal size of 10. Its time comes from the test clock, so
// records made without advancing that clock share one time; a test that depends on their order has
// to move the clock between them.
TransferRecord record(const QString &name, const QString &path, bool failed = false)
{
    TransferRecord r;
    r.fileName = name;
    r.filePath = path;
    r.fileSize = 10;
    r.sent = true;
    r.otherDevice = kPeer;
    r.time = AppClock::now();
    r.failed = failed;
    return r;
}

// The ways a send can fail, turned into settings by configure(). PeerGone closes the peer's own
// server, while BgUnreachable leaves it running and points the background port at a closed one, so
// it concerns pages of saved peers.
enum class Scenario {
    Declined,
    ReceiveRefused,
    PeerGone,
    BgUnreachable,
    Refused403,
    Answers500,
    StopsReading
};

// The ways a send leaves a sent record.
enum class SendWay {
    Picked,
    Shared,
    Text
};

} // namespace

// addColumn and QFETCH carry values as metatypes. The macro specialises a Qt template at global
// scope, which is why these lines stand after the unnamed namespace that defines the two enums.
Q_DECLARE_METATYPE(Scenario)
Q_DECLARE_METATYPE(SendWay)
Q_DECLARE_METATYPE(QList<bool>)

class TestConnectionPage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Folders of the current test, set anew by init(): the save folder for files, the save folder
    // for media, and a place outside both for the files a user would send.
    QString m_files, m_media, m_sources;
    // Numbers the folder of each run, so no test or data row meets the files or the preferences of
    // an earlier one.
    int m_run = 0;
    // Built by init() and destroyed by cleanup(). Its settings are changed in place, so a test
    // sets them before it sends and reads the recorded requests afterwards.
    std::unique_ptr<StandInPeer> peer;
    // Pages opened by the current test. A page can be deleted before cleanup() reaches it, so
    // these are QPointers, which turn null by themselves.
    QList<QPointer<ConnectionPageState>> pages;
    // Counts how often a page asked for the background server to be running: once for a chosen
    // file to a saved peer, and not at all for a text.
    int bgChecks = 0;

    // Opens a page the way the application would and returns it shown. A saved peer is entered as
    // trusted before the page exists, and gets a label. Passing no address gives the page of a
    // device that is away. The page stays registered in `pages`, so cleanup() closes it if the
    // test does not.
    ConnectionPageState *openPage(bool trusted, const QString &name = kPeer, std::optional<QString> ip = kPeerIp)
    {
        ConnectionPage description;
        description.deviceName = name;
        if (trusted) {
            description.label = kLabel;
            TrustedDeviceService::add(name, kLabel, TrustedDeviceService::typeMyDevice);
        }
        description.ip = ip;
        description.isTrusted = trusted;
        // A temporary session talks to the port in its description, so it needs the peer's real
        // one. A saved peer is found through _bgPortForTest instead, which init() points at the
        // same server; that is why BgUnreachable has to change only the override.
        description.port = trusted ? 4569 : peer->server.port();
        // The page has no parent. close() leads to its deletion through a posted event, so the
        // pointer stays usable right after close() and until deferred deletes are delivered.
        auto *page = new ConnectionPageState(description);
        pages << page;
        page->shown();
        return page;
    }

    // Fills the page's choice directly and so skips the picker and its sheet, which pickThenSend
    // covers. The size is read from disk here, so the file has to be written first; for a missing
    // path it would be 0.
    void choose(ConnectionPageState *page, const QString &path)
    {
        page->_selectedFileName = QFileInfo(path).fileName();
        page->_selectedFilePath = path;
        page->_selectedFileSize = QFileInfo(path).size();
    }

    // Runs the send to its end on the event loop, with a longer explicit limit than sendText,
    // which keeps the default. A failing QVERIFY returns from this helper and not from the test
    // that called it.
    void send(ConnectionPageState *page)
    {
        QVERIFY(wn::runCoro([page]() -> QCoro::Task<> { co_await page->_doSend(); }, 30000));
    }

    void sendText(ConnectionPageState *page, const QString &text, bool sensitive)
    {
        QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await page->_sendTextContent(text, sensitive); }));
    }

    // Applies a scenario to the peer and to the page's static settings. In failures and
    // textFailures the page is opened first: a temporary session takes its port from the peer's
    // server, which PeerGone closes. The static settings outlive the test, and cleanup() puts them
    // back.
    void configure(Scenario scenario)
    {
        switch (scenario) {
        case Scenario::Declined: peer->fileRequestStatus = 403; break;
        case Scenario::ReceiveRefused: peer->receiveStatus = 403; break;
        case Scenario::PeerGone: peer->server.close(); break;
        case Scenario::BgUnreachable: ConnectionPageState::_bgPortForTest = closedPort(); break;
        case Scenario::Refused403:
            // The body matters as much as the status here. A 403 saying "Busy" is an ordinary
            // refusal that leaves the trust in place, while the bodies in trustBroken_data end it.
            peer->connectTrustedStatus = 403;
            peer->connectTrustedBody = QStringLiteral("Busy");
            break;
        case Scenario::Answers500:
            peer->connectTrustedStatus = 500;
            peer->connectTrustedBody = QStringLiteral("Internal Server Error");
            break;
        case Scenario::StopsReading:
            peer->stopReading = true;
            // With the usual limit of 60 s, each test of a stalled receiver would wait a minute;
            // 300 ms keeps it short.
            ConnectionPageState::_transferStallLimit = 300ms;
            break;
        }
    }

private Q_SLOTS:
    // Runs once. Test mode moves the standard locations away from the user's own folders. If the
    // temporary folder cannot be made, the failed check here keeps the tests from running.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    // Runs before each test and each data row. The history and the sensitive texts keep entries in
    // the preferences store, so that store is reopened on the new folder before the services are
    // reset and used.
    void init()
    {
        ++m_run;
        const QString root = m_dir.filePath(QString::number(m_run));
        m_files = root + "/files";
        m_media = root + "/media";
        m_sources = root + "/sources";
        // Just the sources folder is created. The save folders stay absent, so a test can tell
        // that a failed send left nothing there, and that keeping a copy creates the folder it
        // needs.
        QDir().mkpath(m_sources);
        PreferencesStore::resetForTest();
        PreferencesStore::open(root + "/prefs.sqlite");
        SaveLocationService::setFilesPath(m_files);
        SaveLocationService::setMediaPath(m_media);
        resetDeviceAndTransferState();
        SensitiveDeleteService::resetForTest();
        ToastService::instance()->clear();
        // From here the clock stands still and moves only through advanceForTest, so names and
        // expiry times can be stated exactly even though the sends take real time.
        AppClock::setForTest(kT0);
        peer = std::make_unique<StandInPeer>();
        // Has to follow the creation of the peer, whose port is new for each test.
        ConnectionPageState::_bgPortForTest = peer->server.port();
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> { co_return kOwnName; };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> { co_return kOwnIp; };
        bgChecks = 0;
        // Replaces the start of the background server with a counter, so the tests can check that
        // the page asked for it without one being started.
        ConnectionPageState::ensureBgServerRunning = [this]() -> QCoro::Task<> {
            ++bgChecks;
            co_return;
        };
        // No test opens a real program. Returning true reports a successful opening;
        // tapAndDeleteEntries installs its own handler to see the paths.
        DesktopOpener::setHandlerForTest([](DesktopOpener::Kind, const QString &) { return true; });
    }

    // Undoes init() in dependent order: the pages go first, while the peer and the replaced
    // functions they may use still exist, then the peer, then the static settings and the stores.
    void cleanup()
    {
        for (const QPointer<ConnectionPageState> &page : std::as_const(pages))
            if (page)
                page->close();
        pages.clear();
        // Deferred deletes are otherwise delivered when control returns to the event loop. Forcing
        // them here destroys the closed pages before the peer and the services are reset.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A handler held at the gate resumes through the event loop; let it
        // answer before its server goes, or its frame is never freed.
        peer->release.open();
        QCoreApplication::sendPostedEvents();
        peer.reset();
        // These settings are static and would carry over into the next test. The port and the
        // limit go back to their usual values of 4569 and 60 s.
        ConnectionPageState::_bgPortForTest = 4569;
        ConnectionPageState::_transferStallLimit = 60s;
        ConnectionPageState::nameSourceForTest = nullptr;
        ConnectionPageState::ipSourceForTest = nullptr;
        ConnectionPageState::ensureBgServerRunning = nullptr;
        // offlinePageSendsWhenPeerReturns installs a function here that refers to its local
        // variables, and tapAndDeleteEntries does the same with the opener. Both have to be
        // dropped, because those variables are gone once the test returns.
        ConnectionPageState::onlineAddressOf = nullptr;
        DesktopOpener::setHandlerForTest({});
        SensitiveDeleteService::resetForTest();
        AppClock::resetForTest();
        ActiveTransferService::resetForTest();
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
    }

    // ---------------------------------------------------------------------
    // Sending the chosen file

    void sendFile_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("keyBefore");    // a key is held for the address before the send
        QTest::addColumn<bool>("replyWithKey"); // the saved peer answers with its public key
        // For a temporary session this follows keyBefore, since the key already held is used. For
        // a saved peer it follows replyWithKey, since the reconnection settles the key whatever
        // was held before.
        QTest::addColumn<bool>("encrypted");

        QTest::newRow("temporary session with a key") << false << true << false << true;
        QTest::newRow("temporary session without a key") << false << false << false << false;
        QTest::newRow("saved peer: fresh key") << true << false << true << true;
        // The older key is not what the peer holds now: drop it, send plain.
        QTest::newRow("saved peer answering without a key") << true << true << false << false;
    }

    void sendFile()
    {
        QFETCH(bool, trusted);
        QFETCH(bool, keyBefore);
        QFETCH(bool, replyWithKey);
        QFETCH(bool, encrypted);

        if (keyBefore) {
            // Both ends need the same key: the peer to decrypt what arrives, and the store, under
            // the peer's address, for the page to encrypt with.
            peer->key = FileCrypto::randomBytes(FileCrypto::KeyBytes);
            SecretKeyStore::store(kPeerIp, *peer->key);
        }
        peer->replyWithKey = replyWithKey;
        // Several body pieces and a short last one; a PDF at its original
        // level goes as it is (its rebuilding has its own tests).
        const QByteArray content = randomBytes(3 * 256 * 1024 + 1234);
        const QString source = writeFile(m_sources + "/report.pdf", content);
        ConnectionPageState *page = openPage(trusted);
        choose(page, source);
        page->_pdfQuality = 100;
        send(page);

        // Reconnection first for a saved peer, with our view of it.
        QCOMPARE(peer->connectTrusted.size(), trusted ? 1 : 0);
        // The background server is asked for only on the way to a saved peer; a temporary session
        // already has a reachable port.
        QCOMPARE(bgChecks, trusted ? 1 : 0);
        if (trusted) {
            const QJsonObject hello = peer->connectTrusted.first();
            QCOMPARE(hello.value("senderName").toString(), kOwnName);
            QCOMPARE(hello.value("senderIP").toString(), kOwnIp);
            QCOMPARE(hello.value("platform").toString(), DiscoveryService::ownPlatform());
            QCOMPARE(hello.value("senderTrustType").toString(), TrustedDeviceService::typeMyDevice);
            QVERIFY(SessionPair::isTrusted());
            QCOMPARE(SessionPair::peerIp(), kPeerIp);
            QCOMPARE(SessionPair::peerName(), kPeer);
            // Both sides are optional. After a fresh key they hold the same bytes. After a reply
            // without a key they are both empty, as the plain branch further down demands of the
            // store, so this also shows that the older key was dropped.
            QCOMPARE(SecretKeyStore::get(kPeerIp), peer->key);
        }

        // The offer, then the payload.
        QCOMPARE(peer->fileRequests.size(), 1);
        const QJsonObject offer = peer->fileRequests.first();
        QCOMPARE(offer.value("fileName").toString(), QStringLiteral("report.pdf"));
        QCOMPARE(offer.value("fileSize").toInteger(), qint64(content.size()));
        QCOMPARE(offer.value("senderName").toString(), kOwnName);
        QCOMPARE(peer->receives.size(), 1);
        const StandInPeer::Payload &payload = peer->receives.first();
        QCOMPARE(httpHeaderValue(payload.headers, "x-filename"), QByteArray("report.pdf"));
        QCOMPARE(httpHeaderValue(payload.headers, "x-sender-ip"), kOwnIp.toUtf8());
        QCOMPARE(httpHeaderValue(payload.headers, "content-type"), QByteArray("application/octet-stream"));
        QVERIFY(httpHeaderValue(payload.headers, "x-sensitive").isEmpty());
        // A plain send carries no nonce. The missing header decodes to an empty array, so the
        // presence of a nonce tells whether the body is encrypted.
        const QByteArray nonce = QByteArray::fromBase64(httpHeaderValue(payload.headers, "x-nonce"));
        QCOMPARE(!nonce.isEmpty(), encrypted);
        if (encrypted) {
            // Streamed in pieces, yet byte for byte what encrypting the whole
            // file at once gives.
            QCOMPARE(payload.body.size(), content.size() + FileCrypto::TagBytes);
            // With the same key and nonce the cipher gives the same output however the input is
            // cut. The 787666 bytes, which went out in pieces, can therefore be compared with a
            // single pass, tag included.
            FileCrypto::Encryptor oneShot(*peer->key, nonce);
            QByteArray whole = oneShot.update(content);
            whole += oneShot.finish();
            QCOMPARE(payload.body, whole);
        } else {
            QVERIFY(!SecretKeyStore::get(kPeerIp));
        }
        QCOMPARE(peer->plaintext(payload), content);
        // Progress was already above zero while the body was still arriving, so it moves during
        // the upload and does not jump to the end when the send finishes.
        QVERIFY(payload.progressSeenMidway > 0);

        // Done: the choice is cleared, a copy is kept, the record points at it.
        QCOMPARE(page->_status, QStringLiteral("Sent!"));
        QVERIFY(!page->_isSending);
        QVERIFY(!page->_selectedFilePath);
        QCOMPARE(page->_selectedFileSize, qint64(0));
        // The name is free in a new folder, so the copy keeps it unchanged. saveSentCopy covers a
        // name that is taken.
        const QString copy = m_files + "/report.pdf";
        QCOMPARE(readFile(copy), content);
        const QList<TransferRecord> records = peerRecords();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().filePath, copy);
        QCOMPARE(records.first().fileSize, qint64(content.size()));
        QVERIFY(records.first().sent && !records.first().failed);
        // The finished transfer and its record show once, as the record.
        const QList<ActiveTransferRecord> active = ActiveTransferService::getForDevice(kPeer);
        // A finished transfer stays in the service, marked done, until something removes it. The
        // page's list has to leave it out once the record exists.
        QCOMPARE(active.size(), 1);
        QVERIFY(active.first().done);
        QCOMPARE(page->_entries.size(), 1);
        QVERIFY(std::holds_alternative<TransferRecord>(page->_entries.first()));
    }

    void failures_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QString>("status");
        // Whether the history gets a failed entry. A file that fails while reconnecting to a saved
        // peer leaves none, since it was never offered; from the offer on, a failure is recorded.
        QTest::addColumn<bool>("failedRecord");

        QTest::newRow("declined") << false << Scenario::Declined << "Pixel 7 declined the file." << true;
        QTest::newRow("payload refused") << false << Scenario::ReceiveRefused << "Transfer failed. Try again." << true;
        QTest::newRow("peer gone") << false << Scenario::PeerGone << "Error sending file. Try again." << true;
        QTest::newRow("receiver stops reading")
            << false << Scenario::StopsReading << "Error sending file. Try again." << true;
        QTest::newRow("saved peer unreachable")
            << true << Scenario::BgUnreachable << "Could not reach Office PC. Check network." << false;
        QTest::newRow("saved peer refuses with 403")
            << true << Scenario::Refused403 << "Could not connect to Office PC. Try again." << false;
        QTest::newRow("saved peer answers 500")
            << true << Scenario::Answers500 << "Could not connect. Make sure their app is open." << false;
        QTest::newRow("saved peer declines") << true << Scenario::Declined << "Office PC declined the file." << true;
    }

    void failures()
    {
        QFETCH(bool, trusted);
        QFETCH(Scenario, scenario);
        QFETCH(QString, status);
        QFETCH(bool, failedRecord);

        // Large enough to fill every buffer between a sender and a receiver
        // that stopped reading.
        const qint64 size = scenario == Scenario::StopsReading ? 32 * 1024 * 1024 : 5000;
        const QString source = writeFile(m_sources + "/notes.docx", randomBytes(size));
        // Opened before configure(), because a temporary session reads the port of the peer's
        // server, which one of the scenarios closes.
        ConnectionPageState *page = openPage(trusted);
        choose(page, source);
        configure(scenario);
        send(page);

        QCOMPARE(page->_status, status);
        QVERIFY(!page->_isSending);
        // The choice stays, for another try.
        QCOMPARE(page->_selectedFilePath, source);
        QCOMPARE(page->_selectedFileSize, size);
        // Unlike a finished transfer, a failed one is taken out of the service, so the page does
        // not keep showing it as running.
        QVERIFY(ActiveTransferService::getForDevice(kPeer).isEmpty());
        // No copy is kept of a file that did not arrive. The folder may not exist at all, as it is
        // created on demand.
        QVERIFY(!QDir(m_files).exists() || QDir(m_files).isEmpty());

        const QList<TransferRecord> records = peerRecords();
        QCOMPARE(records.size(), failedRecord ? 1 : 0);
        if (failedRecord) {
            const TransferRecord &r = records.first();
            QVERIFY(r.failed && r.sent);
            QCOMPARE(r.fileName, QStringLiteral("notes.docx"));
            // Without a copy to point at, the failed record names the user's own file.
            QCOMPARE(r.filePath, source);
            QCOMPARE(r.fileSize, size);
            QCOMPARE(r.otherDevice, kPeer);
        }
        // Still trusted: only the peer's own verdict breaks trust.
        QCOMPARE(TrustedDeviceService::isTrusted(kPeer), trusted);
    }

    // A receiver that reads the whole body and then decrypts and saves it
    // answers well after the last byte left: the sender waits for that
    // answer (the stall limit plus a second per 50 MiB) instead of failing
    // a file that arrived. Bytes that stop moving still fail at the stall
    // limit (the "receiver stops reading" row above).
    void slowAnswerAfterTheWholeBody_data()
    {
        QTest::addColumn<QString>("what"); // "file", "text", "shared"
        QTest::newRow("picked file") << QStringLiteral("file");
        QTest::newRow("text") << QStringLiteral("text");
        QTest::newRow("shared file") << QStringLiteral("shared");
    }

    // The payload is 5000 bytes. A strict share of one second per 50 MiB would add about 0.1 ms to
    // the 150 ms limit, and the answer after 600 ms would come too late. The rows pass only if a
    // small payload also gets at least 450 ms of extra time.
    void slowAnswerAfterTheWholeBody()
    {
        QFETCH(QString, what);
        ConnectionPageState::_transferStallLimit = 150ms;
        peer->answerDelay = 600ms; // four stall limits of silence
        ConnectionPageState *page = openPage(false);
        const QByteArray content = randomBytes(5000);
        const QString source = writeFile(m_sources + "/notes.docx", content);
        if (what == "file") {
            choose(page, source);
            send(page);
            QCOMPARE(page->_status, QStringLiteral("Sent!"));
        } else if (what == "text") {
            sendText(page, QStringLiteral("thinking it over"), false);
            QCOMPARE(page->_status, QStringLiteral("Text sent!"));
        } else {
            const QVariantList shared{QVariantMap{{"path", source}, {"name", "notes.docx"}}};
            QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_sendSharedFiles(shared); }));
            QCOMPARE(page->_status, QStringLiteral("Sent!"));
        }
        // Exactly one delivery and one record: the long silence must not make the page send again
        // or note a failure before the success.
        QCOMPARE(peer->receives.size(), 1);
        const QList<TransferRecord> records = peerRecords();
        QCOMPARE(records.size(), 1);
        QVERIFY(!records.first().failed);
    }

    // Names of Latin-1 letters go in "x-filename" as Latin-1 header text, as
    // a plain peer reads it (the same text as the offer's "fileName"); a
    // name beyond Latin-1 goes as percent-encoded UTF-8.
    void fileNameHeaderAsAPlainPeerReadsIt_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("header");
        // The expected header is split into two literals because a hexadecimal escape takes as
        // many digits as follow it: written in one piece, the "c" of "code" would become part of
        // the escape for the last accented letter.
        QTest::newRow("Latin-1 letters") << "Café Ünïcode.txt"
                                         << QByteArray("Caf\xe9 \xdcn\xef"
                                                       "code.txt");
        // A percent sign alone does not cause encoding. The name fits Latin-1, so it goes out as
        // it is and not as "50%25 off.txt".
        QTest::newRow("percent sign") << "50% off.txt" << QByteArray("50% off.txt");
        // Each of the two characters takes three bytes in UTF-8, which gives six escapes; the
        // ASCII extension stays readable.
        QTest::newRow("beyond Latin-1") << "日本.txt" << QByteArray("%E6%97%A5%E6%9C%AC.txt");
    }

    void fileNameHeaderAsAPlainPeerReadsIt()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, header);
        const QString source = writeFile(m_sources + "/" + name, "hello");
        ConnectionPageState *page = openPage(false);
        choose(page, source);
        send(page);
        QCOMPARE(page->_status, QStringLiteral("Sent!"));
        // The offer is JSON and carries the name unencoded in each row, whatever form the header
        // takes.
        QCOMPARE(peer->fileRequests.first().value("fileName").toString(), name);
        QCOMPARE(httpHeaderValue(peer->receives.first().headers, "x-filename"), header);
    }

    // The peer revoking its trust reads and acts the same whatever was sent:
    // trust is broken here too, the peer stays reachable as a temporary
    // session (its acceptance flags cleared), and the page closes.
    void trustBroken_data()
    {
        // The text the peer sends with its 403. These two values mean that trust has ended,
        // whereas another body, such as "Busy" in the failure tests, leaves the device trusted.
        QTest::addColumn<QString>("body");
        QTest::addColumn<SendWay>("way");
        QTest::newRow("demoted") << "demoted" << SendWay::Picked;
        QTest::newRow("not trusted") << "not_trusted" << SendWay::Picked;
        QTest::newRow("demoted, shared files") << "demoted" << SendWay::Shared;
        QTest::newRow("not trusted, text") << "not_trusted" << SendWay::Text;
    }

    void trustBroken()
    {
        QFETCH(QString, body);
        QFETCH(SendWay, way);
        peer->connectTrustedStatus = 403;
        peer->connectTrustedBody = body;
        // Set beforehand so that the later check shows the flag being cleared; otherwise it would
        // pass without the page doing anything.
        TransferAcceptanceService::setAutoAccept(kPeerIp);
        const QString source = writeFile(m_sources + "/a.txt", "hello");
        ConnectionPageState *page = openPage(true);
        // Attached before the send, because the request to close is emitted while the send runs.
        // The page only asks: it stays open and readable until cleanup() closes it.
        QSignalSpy closing(page, &ConnectionPageState::closeRequested);
        switch (way) {
        case SendWay::Picked:
            choose(page, source);
            send(page);
            break;
        case SendWay::Shared: {
            const QVariantList files{QVariantMap{{"path", source}, {"name", "a.txt"}}};
            QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await page->_sendSharedFiles(files); }));
            break;
        }
        case SendWay::Text: sendText(page, QStringLiteral("hello"), false); break;
        }

        QVERIFY(!TrustedDeviceService::isTrusted(kPeer));
        QVERIFY(DemotedDeviceService::isDemoted(kPeer));
        // The peer's name can still be found by its address, which is what makes it a temporary
        // session after the trust is gone.
        QCOMPARE(ReceiverSessionService::getNameForIp(kPeerIp), std::optional<QString>(kPeer));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kPeerIp));
        QCOMPARE(lastToast(), QStringLiteral("A device was removed from your trusted list"));
        QCOMPARE(closing.size(), 1);
        QCOMPARE(closing.first().first().toString(), QStringLiteral("trust_broken"));
        // Not offered, not sent, not recorded.
        QVERIFY(peer->fileRequests.isEmpty());
        QVERIFY(peerRecords().isEmpty());
        QVERIFY(!page->_isSending);
    }

    void pickThenSend_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("media");
        QTest::addColumn<bool>("pdf");
        QTest::newRow("photo") << "photo.jpg" << true << false;
        // The upper-case extension shows that the PDF check ignores case.
        QTest::newRow("PDF") << "Report.PDF" << false << true;
    }

    void pickThenSend()
    {
        QFETCH(QString, name);
        QFETCH(bool, media);
        QFETCH(bool, pdf);
        const QByteArray content = randomBytes(3000);
        const QString source = writeFile(m_sources + "/" + name, content);
        ConnectionPageState *page = openPage(false);
        QSignalSpy sheet(page, &ConnectionPageState::fileSendSheetRequested);

        // Picking emits the request for the sheet before it returns, so the spy can be read
        // straight away. The page's own choice is filled later, by sendPickedFile.
        page->_onFilePicked(QUrl::fromLocalFile(source));
        QCOMPARE(sheet.size(), 1);
        const QList<QVariant> args = sheet.first();
        QCOMPARE(args.at(0).toString(), source);
        QCOMPARE(args.at(1).toString(), name);
        QCOMPARE(args.at(2).toLongLong(), qint64(content.size()));
        QCOMPARE(args.at(3).toStringList(), media ? QStringList{source} : QStringList{});
        QCOMPARE(args.at(4).toString(), kPeer);
        QCOMPARE(args.at(5).toBool(), pdf);
        // Picking alone chooses nothing yet.
        QVERIFY(!page->_selectedFilePath);

        // Starts the send and returns without waiting for it, so the status is polled. Quality 100
        // leaves a PDF unchanged, which the comparison of the bytes below relies on.
        page->sendPickedFile(source, 100);
        QTRY_COMPARE_WITH_TIMEOUT(page->_status, QStringLiteral("Sent!"), 10000);
        QCOMPARE(peer->plaintext(peer->receives.first()), content);
        QCOMPARE(readFile((media ? m_media : m_files) + "/" + name), content);
    }

    void saveSentCopy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("media");
        QTest::addColumn<QString>("copyName");

        QTest::newRow("free name") << "report.pdf" << false << false << "report.pdf";
        // The clock's milliseconds go between the base name and the extension, so the copy keeps
        // its type and the earlier file stays untouched.
        QTest::newRow("taken name") << "report.pdf" << true << false << "report_1714572202123.pdf";
        // A name whose only dot is the first character counts as having no extension, so the
        // number goes at the end and not before ".env".
        QTest::newRow("leading dot starts no extension") << ".env" << true << false << ".env_1714572202123";
        QTest::newRow("photo to the media folder") << "photo.JPG" << false << true << "photo.JPG";
    }

    void saveSentCopy()
    {
        QFETCH(QString, name);
        QFETCH(bool, taken);
        QFETCH(bool, media);
        QFETCH(QString, copyName);
        const QString folder = media ? m_media : m_files; // created on demand
        if (taken)
            writeFile(folder + "/" + name, "earlier");
        // Just over 2 MiB, with 3 bytes extra, so a copy made in even-sized blocks has to handle a
        // short last one.
        const QByteArray content = randomBytes(2 * 1024 * 1024 + 3);
        const QString source = writeFile(m_sources + "/" + name, content);

        std::optional<QString> copy;
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> { copy = co_await ConnectionPageState::_saveSentFileCopyFromPath(source, name); }));
        QCOMPARE(copy, folder + "/" + copyName);
        QCOMPARE(readFile(*copy), content);
        if (taken)
            QCOMPARE(readFile(folder + "/" + name), QByteArray("earlier"));

        // A source that is gone gives nothing and leaves nothing.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            // The variable still holds the path of the first copy, so the empty result checked
            // next has to come from this call.
            copy = co_await ConnectionPageState::_saveSentFileCopyFromPath(m_sources + "/gone.bin", "gone.bin");
        }));
        QVERIFY(!copy);
        QVERIFY(!QFileInfo::exists(m_files + "/gone.bin"));
    }

    // A file the user sends from a save folder (the default files folder is
    // Downloads) while no copy can be kept: the record points at the user's
    // own file, marked as theirs in memory and in the store, and neither
    // removing it nor clearing the history deletes that file. Files this app
    // wrote still go with their records.
    void userFileSurvivesWhenNoCopyIsKept_data()
    {
        QTest::addColumn<SendWay>("way");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("declined");
        QTest::addColumn<bool>("pointsAtUserFile");

        QTest::newRow("picked file") << SendWay::Picked << "notes.docx" << false << true;
        QTest::newRow("picked photo") << SendWay::Picked << "photo.jpg" << false << true;
        // The name has the pattern this app gives to texts. A picked file stays the user's all the
        // same, so ownership must not be judged by the name.
        QTest::newRow("picked file named like a text") << SendWay::Picked << "text_1714000000000.txt" << false << true;
        QTest::newRow("picked file declined") << SendWay::Picked << "notes.docx" << true << true;
        QTest::newRow("shared photo") << SendWay::Shared << "holiday.jpg" << false << true;
        QTest::newRow("shared photo declined") << SendWay::Shared << "holiday.jpg" << true << true;
        // A text has no file of the user's: without a kept copy it points at
        // nothing.
        QTest::newRow("text") << SendWay::Text << QString() << false << false;
        QTest::newRow("text declined") << SendWay::Text << QString() << true << false;
    }

    void userFileSurvivesWhenNoCopyIsKept()
    {
        QFETCH(SendWay, way);
        QFETCH(QString, name);
        QFETCH(bool, declined);
        QFETCH(bool, pointsAtUserFile);

        const QByteArray content = randomBytes(4000);
        // The source is placed inside the save folder on purpose: a rule that took any file in
        // that folder for the app's own would delete it here. A text has no source, which the
        // empty name stands for.
        const QString source = name.isEmpty() ? QString() : writeFile(m_files + "/" + name, content);
        // A file this app saved earlier, in the same folder.
        const QString received = writeFile(m_files + "/received.bin", "received");
        // A record of a received file from another device. It does not count among the peer's
        // records, and its file has to disappear when the history is cleared.
        TransferRecord receivedRecord = record(QStringLiteral("received.bin"), received);
        receivedRecord.sent = false;
        receivedRecord.otherDevice = QStringLiteral("Desk-PC");
        TransferHistory::add(receivedRecord);
        // Both save folders move somewhere nothing can be written, not even
        // by root: their parent is a regular file.
        const QString blocker = writeFile(m_sources + "/blocker", "not a folder");
        // Comes after both files are written, since they belong in the original folder. From here
        // on an attempt to keep a copy fails.
        SaveLocationService::setFilesPath(blocker + "/files");
        SaveLocationService::setMediaPath(blocker + "/media");
        peer->fileRequestStatus = declined ? 403 : 200;

        ConnectionPageState *page = openPage(false);
        switch (way) {
        case SendWay::Picked:
            choose(page, source);
            send(page);
            break;
        case SendWay::Shared: {
            const QVariantList files{QVariantMap{{"path", source}, {"name", name}}};
            QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await page->_sendSharedFiles(files); }));
            break;
        }
        case SendWay::Text: sendText(page, QStringLiteral("hello"), false); break;
        }
        QCOMPARE(peer->receives.size(), declined ? 0 : 1);

        const QList<TransferRecord> records = peerRecords();
        QCOMPARE(records.size(), 1);
        // Taken as a copy, because the record is removed from the history, added back and cleared
        // below while its values are still needed.
        const TransferRecord sent = records.first();
        QCOMPARE(sent.failed, declined);
        QCOMPARE(sent.filePath, pointsAtUserFile ? source : QString());
        // The history is written to the store with a delay. Flushing makes the stored form
        // readable now, before the record is removed again.
        TransferHistory::flushPendingSaves();
        const std::optional<QList<TransferRecord>> stored = TransferHistory::decodeStored(
            PreferencesStore::getString(TransferHistory::keyPrefix + kPeer).value_or(QString()));
        QVERIFY(stored && stored->size() == 1);

        // Deleting the record, then clearing the history with it back.
        QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await TransferHistory::remove(sent); }));
        QVERIFY(peerRecords().isEmpty());
        if (!source.isEmpty())
            QCOMPARE(readFile(source), content);
        TransferHistory::add(sent);
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await TransferHistory::clear(); }));
        QVERIFY(TransferHistory::records().isEmpty());
        if (!source.isEmpty())
            QCOMPARE(readFile(source), content);
        // Clearing did delete the file this app had saved. Without this check, the user's file
        // would also survive a clear that deletes nothing.
        QVERIFY(!QFileInfo::exists(received));

        // The mark, in memory and stored with the record, is what keeps the
        // file.
        QCOMPARE(sent.userFile, pointsAtUserFile);
        QCOMPARE(stored->first().userFile, pointsAtUserFile);
        // Holds for the text rows as well, where userFile is false: their record has no path, so
        // there is no file to own.
        QVERIFY(!TransferHistory::ownsFile(sent));
    }

    // ---------------------------------------------------------------------
    // Files handed in by other apps

    void sendSharedFiles_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<int>("count");
        // The answers are used up one per offer, and the offers after them get the peer's usual
        // answer. With two files and a single 403, the first is declined and the second accepted.
        QTest::addColumn<QList<int>>("answers"); // the peer's answers to the offers
        QTest::addColumn<QString>("status");
        QTest::addColumn<QList<bool>>("failed"); // the records, in sending order

        QTest::newRow("one file") << false << 1 << QList<int>{} << "Sent!" << QList<bool>{false};
        QTest::newRow("two files to a saved peer")
            << true << 2 << QList<int>{} << "All 2 files sent!" << QList<bool>{false, false};
        // Only what went counts as sent.
        QTest::newRow("first of two declined")
            << false << 2 << QList<int>{403} << "1 of 2 files sent." << QList<bool>{true, false};
        QTest::newRow("the one file declined")
            << false << 1 << QList<int>{403} << "Pixel 7 declined the file." << QList<bool>{true};
    }

    void sendSharedFiles()
    {
        QFETCH(bool, trusted);
        QFETCH(int, count);
        QFETCH(QList<int>, answers);
        QFETCH(QString, status);
        QFETCH(QList<bool>, failed);
        peer->fileRequestAnswers = answers;
        QVariantList files;
        QList<QByteArray> contents;
        for (int i = 0; i < count; ++i) {
            // The sizes are 307200 and 307201 bytes, and the generator starts from the same seed.
            // The second file is thus the first one plus a byte, and the comparison of lengths is
            // what would reveal a mix-up.
            contents << randomBytes(300 * 1024 + i);
            const QString path = writeFile(m_sources + QStringLiteral("/shared%1.jpg").arg(i), contents.last());
            files << QVariantMap{{"path", path}, {"name", QFileInfo(path).fileName()}};
        }
        ConnectionPageState *page = openPage(trusted);
        QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await page->_sendSharedFiles(files); }));

        QCOMPARE(page->_status, status);
        QVERIFY(!page->_isSending);
        // One reconnection for the whole batch, then one offer per file.
        QCOMPARE(peer->connectTrusted.size(), trusted ? 1 : 0);
        QCOMPARE(peer->fileRequests.size(), count);
        // Offers match the files by position, but payloads do not: a declined file has none. When
        // the first of two is declined, payload 0 belongs to "shared1.jpg", so a separate index
        // advances only for files that were sent.
        qsizetype sentIndex = 0;
        for (int i = 0; i < count; ++i) {
            QCOMPARE(peer->fileRequests[i].value("fileName").toString(), QStringLiteral("shared%1.jpg").arg(i));
            if (failed[i])
                continue;
            const StandInPeer::Payload &payload = peer->receives.at(sentIndex++);
            QCOMPARE(httpHeaderValue(payload.headers, "x-filename"), QStringLiteral("shared%1.jpg").arg(i).toUtf8());
            QCOMPARE(peer->plaintext(payload), contents[i]);
        }
        QCOMPARE(peer->receives.size(), sentIndex);

        // A record per file, pointing at the file itself; no copies kept.
        QList<TransferRecord> records = peerRecords();
        // The history lists the newest record first, while the expected values are in sending
        // order.
        std::reverse(records.begin(), records.end());
        QCOMPARE(records.size(), count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(records[i].filePath, files[i].toMap().value("path").toString());
            QCOMPARE(records[i].failed, failed[i]);
        }
        // The shared files are photos, so a kept copy would have landed in the media folder.
        QVERIFY(!QDir(m_media).exists() || QDir(m_media).isEmpty());
    }

    // A batch ends on a refused reconnection as a single file does, before
    // any offer and without a record.
    void sharedFilesToASavedPeerThatRefuses_data()
    {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QString>("status");
        QTest::newRow("403") << Scenario::Refused403 << "Could not connect to Office PC. Try again.";
        QTest::newRow("500") << Scenario::Answers500 << "Could not connect. Make sure their app is open.";
        // The wording is the batch's own: a single chosen file reports "Could not reach Office PC.
        // Check network." in the same situation.
        QTest::newRow("unreachable") << Scenario::BgUnreachable << "Error sending. Try again.";
    }

    void sharedFilesToASavedPeerThatRefuses()
    {
        QFETCH(Scenario, scenario);
        QFETCH(QString, status);
        // May come before the page is opened here, since a saved peer's page does not read its
        // port from the peer's server.
        configure(scenario);
        const QString path = writeFile(m_sources + "/a.jpg", "a");
        ConnectionPageState *page = openPage(true);
        const QVariantList files{QVariantMap{{"path", path}, {"name", "a.jpg"}}};
        QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await page->_sendSharedFiles(files); }));
        QCOMPARE(page->_status, status);
        QVERIFY(!page->_isSending);
        QVERIFY(peer->fileRequests.isEmpty());
        QVERIFY(peerRecords().isEmpty());
        QVERIFY(TrustedDeviceService::isTrusted(kPeer));
    }

    // ---------------------------------------------------------------------
    // Texts

    void sendTextContent_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("keyBefore");
        QTest::addColumn<bool>("sensitive");
        QTest::addColumn<bool>("encrypted");

        QTest::newRow("temporary session, plain") << false << false << false << false;
        QTest::newRow("temporary session, encrypted") << false << true << false << true;
        // No key is held beforehand and none is configured, yet the text is encrypted: the peer
        // answers the reconnection with a key by default.
        QTest::newRow("saved peer") << true << false << false << true;
        QTest::newRow("sensitive") << false << true << true << true;
    }

    void sendTextContent()
    {
        QFETCH(bool, trusted);
        QFETCH(bool, keyBefore);
        QFETCH(bool, sensitive);
        QFETCH(bool, encrypted);
        if (keyBefore) {
            peer->key = FileCrypto::randomBytes(FileCrypto::KeyBytes);
            SecretKeyStore::store(kPeerIp, *peer->key);
        }
        // The three characters beyond ASCII make the byte count differ from the length: 25
        // characters become 29 bytes in UTF-8. The offer and the record must both state 29.
        const QString text = QStringLiteral("Grüße aus Oslo ✓\nline two");
        const QByteArray utf8 = text.toUtf8();
        const QString name = QStringLiteral("text_1714572202123.txt");
        ConnectionPageState *page = openPage(trusted);
        sendText(page, text, sensitive);

        QCOMPARE(page->_status, QStringLiteral("Text sent!"));
        QVERIFY(!page->_isSending);
        QCOMPARE(peer->connectTrusted.size(), trusted ? 1 : 0);
        // Holds for the saved peer as well: sending a text reconnects, but does not ask for the
        // background server first, unlike sending a chosen file.
        QCOMPARE(bgChecks, 0);
        QCOMPARE(peer->fileRequests.size(), 1);
        QCOMPARE(peer->fileRequests.first().value("fileName").toString(), name);
        QCOMPARE(peer->fileRequests.first().value("fileSize").toInteger(), qint64(utf8.size()));
        QCOMPARE(peer->receives.size(), 1);
        const StandInPeer::Payload &payload = peer->receives.first();
        QCOMPARE(httpHeaderValue(payload.headers, "x-filename"), name.toUtf8());
        // An absent header reads as an empty value, so a normal text is expected to carry none,
        // while a sensitive one carries "1".
        QCOMPARE(httpHeaderValue(payload.headers, "x-sensitive"), sensitive ? QByteArray("1") : QByteArray());
        QCOMPARE(httpHeaderValue(payload.headers, "x-nonce").isEmpty(), !encrypted);
        QCOMPARE(peer->plaintext(payload), utf8);

        const QList<TransferRecord> records = peerRecords();
        QCOMPARE(records.size(), 1);
        const TransferRecord &r = records.first();
        QCOMPARE(r.fileName, name);
        QCOMPARE(r.fileSize, qint64(utf8.size()));
        QVERIFY(r.sent && !r.failed);
        QCOMPARE(r.isSensitive, sensitive);
        if (sensitive) {
            // Nothing of a sensitive text reaches the disk: it is held in
            // memory under the record's time until its deletion five
            // minutes later.
            QCOMPARE(r.filePath, QString());
            QVERIFY(!QDir(m_files).exists() || QDir(m_files).isEmpty());
            QCOMPARE(SensitiveDeleteService::getContent(r.timeMs()), std::optional<QString>(text));
            QVERIFY(PreferencesStore::contains(SensitiveDeleteService::keyPrefix + QString::number(r.timeMs())));
            // Exactly five minutes, so the content must be gone at the limit itself and not just
            // after it.
            AppClock::advanceForTest(300'000);
            QCOMPARE(SensitiveDeleteService::getContent(r.timeMs()), std::nullopt);
            // The record stays in the history and is only marked, so the conversation still shows
            // that something was sent.
            QVERIFY(peerRecords().first().sensitiveDeleted);
        } else {
            QCOMPARE(r.filePath, m_files + "/" + name);
            QCOMPARE(readFile(r.filePath), utf8);
        }
    }

    void textFailures_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("failedRecord");

        QTest::newRow("declined") << false << Scenario::Declined << "Pixel 7 declined the text." << true;
        QTest::newRow("payload refused") << false << Scenario::ReceiveRefused << "Transfer failed. Try again." << true;
        QTest::newRow("peer gone") << false << Scenario::PeerGone << "Error sending text." << true;
        // An unreachable saved peer leaves a failed record for a text, whereas a chosen file
        // leaves none in the same case. The two answers that refuse the reconnection leave no
        // record for either.
        QTest::newRow("saved peer unreachable") << true << Scenario::BgUnreachable << "Error sending text." << true;
        QTest::newRow("saved peer refuses with 403")
            << true << Scenario::Refused403 << "Could not connect to Office PC. Try again." << false;
        QTest::newRow("saved peer answers 500")
            << true << Scenario::Answers500 << "Could not connect. Make sure their app is open." << false;
    }

    void textFailures()
    {
        QFETCH(bool, trusted);
        QFETCH(Scenario, scenario);
        QFETCH(QString, status);
        QFETCH(bool, failedRecord);
        ConnectionPageState *page = openPage(trusted);
        configure(scenario);
        sendText(page, QStringLiteral("hello"), false);

        QCOMPARE(page->_status, status);
        QVERIFY(!page->_isSending);
        const QList<TransferRecord> records = peerRecords();
        QCOMPARE(records.size(), failedRecord ? 1 : 0);
        if (failedRecord) {
            QVERIFY(records.first().failed);
            // A text that was not delivered has no file to point at, and the page keeps none for
            // it. The size is that of "hello", 5 bytes.
            QCOMPARE(records.first().filePath, QString());
            QCOMPARE(records.first().fileSize, qint64(5));
        }
    }

    // ---------------------------------------------------------------------
    // The session watch of a page whose peer is not a saved device

    void checkSession_data()
    {
        // The address of the session we began, or empty for none; receiverSessionIp is the same
        // for a session the peer began. One live session with the peer's address, in either
        // direction, keeps the page going.
        QTest::addColumn<QString>("senderSessionIp");
        QTest::addColumn<qint64>("advanceMs");
        QTest::addColumn<QString>("receiverSessionIp");
        QTest::addColumn<bool>("ended");

        QTest::newRow("our session with the peer") << kPeerIp << qint64(0) << QString() << false;
        QTest::newRow("the peer's session with us") << QString() << qint64(0) << kPeerIp << false;
        // Sessions run out with time: 301 s after it began, ours no longer counts, although its
        // address still matches.
        QTest::newRow("our session, expired") << kPeerIp << qint64(301'000) << QString() << true;
        // A session exists in both directions, but with other addresses, so it says nothing about
        // this page's peer.
        QTest::newRow("a session with someone else") << "10.0.0.9" << qint64(0) << "10.0.0.8" << true;
        QTest::newRow("no session") << QString() << qint64(0) << QString() << true;
    }

    void checkSession()
    {
        QFETCH(QString, senderSessionIp);
        QFETCH(qint64, advanceMs);
        QFETCH(QString, receiverSessionIp);
        QFETCH(bool, ended);
        if (!senderSessionIp.isEmpty())
            SessionPair::establish(senderSessionIp, kPeer, std::nullopt, false);
        if (!receiverSessionIp.isEmpty())
            ReceiverSessionService::addTemporary(receiverSessionIp, kPeer);
        // The clock moves after the session is set up, so that the session ages. The page is
        // opened afterwards and starts its timer even when the session has already run out; the
        // first check is what notices.
        AppClock::advanceForTest(advanceMs);
        ConnectionPageState *page = openPage(false);
        QVERIFY(page->_sessionTimer && page->_sessionTimer->isActive());
        QCOMPARE(page->_sessionTimer->interval(), ConnectionPageState::kSessionCheckMs);
        QSignalSpy redraws(page, &ConnectionPageState::redrawn);

        // Called directly, so the test does not wait for the timer. An ended session also stops
        // that timer, as there is nothing left to watch.
        page->_checkSession();
        QCOMPARE(page->_sessionEnded, ended);
        QCOMPARE(page->isOnline(), !ended);
        QCOMPARE(bool(page->_sessionTimer), !ended);
        // Ending happens once.
        const qsizetype redrawsAfterFirst = redraws.size();
        // A second check must not redraw, whether the session goes on or has ended.
        page->_checkSession();
        QCOMPARE(redraws.size(), redrawsAfterFirst);
        QCOMPARE(page->_sessionEnded, ended);
    }

    void savedPeerPageHasNoSessionWatch()
    {
        // A saved device can be reached again without a session, so there is nothing whose end the
        // page would have to notice.
        ConnectionPageState *page = openPage(true);
        QVERIFY(!page->_sessionTimer);
    }

    // A saved device's page opened while it was away takes its address when
    // it comes back; a file chosen meanwhile goes then, without a new tap.
    void offlinePageSendsWhenPeerReturns_data()
    {
        QTest::addColumn<bool>("fileChosen");
        QTest::newRow("file chosen while away") << true;
        QTest::newRow("nothing chosen") << false;
    }
    void offlinePageSendsWhenPeerReturns()
    {
        QFETCH(bool, fileChosen);
        std::optional<QString> online;
        QStringList asked;
        // Installed before the page is opened. It refers to the local variable, so changing that
        // variable later is what brings the peer back, and it notes each question to show how
        // often the page asked.
        ConnectionPageState::onlineAddressOf = [&](const QString &name) {
            asked << name;
            return online;
        };
        ConnectionPageState *page = openPage(true, kPeer, std::nullopt);
        QVERIFY(page->_peerReturnTimer && page->_peerReturnTimer->isActive());
        QCOMPARE(page->_peerReturnTimer->interval(), ConnectionPageState::kPeerReturnCheckMs);
        const QByteArray content = randomBytes(40000);
        if (fileChosen)
            choose(page, writeFile(m_sources + "/queued.bin", content));

        page->_checkPeerReturned(); // still away
        QCOMPARE(asked, QStringList{kPeer});
        QVERIFY(!page->isOnline());
        QVERIFY(page->ipText().isEmpty());

        online = kPeerIp;
        QSignalSpy redraws(page, &ConnectionPageState::redrawn);
        // Finding the address ends the watch and, with a file chosen, starts the send without
        // waiting for it. The results of that send are therefore polled below.
        page->_checkPeerReturned();
        QVERIFY(!page->_peerReturnTimer);
        QCOMPARE(page->ipText(), kPeerIp);
        QVERIFY(page->isOnline());
        QVERIFY(!redraws.isEmpty());
        if (fileChosen) {
            QTRY_COMPARE_WITH_TIMEOUT(peer->receives.size(), 1, 10000);
            // The payload arrives before the page has handled the answer, so the status is final
            // only once the page has stopped sending.
            QTRY_VERIFY(!page->isSending());
            QCOMPARE(peer->connectTrusted.size(), 1);
            QCOMPARE(peer->fileRequests.first().value("fileName").toString(), QStringLiteral("queued.bin"));
            QCOMPARE(peer->plaintext(peer->receives.first()), content);
            QCOMPARE(page->_status, QStringLiteral("Sent!"));
        } else {
            // Gives the event loop time to run, so that a send started by mistake would reach the
            // peer before the checks for emptiness.
            QTest::qWait(50);
            QVERIFY(peer->connectTrusted.isEmpty());
            QVERIFY(peer->receives.isEmpty());
        }
        // Found once; the watch is over.
        page->_checkPeerReturned();
        // Two questions for three calls: once the peer has been found, a further check returns
        // without asking.
        QCOMPARE(asked.size(), 2);
    }

    // ---------------------------------------------------------------------
    // The list and the page's hooks

    void listShowsRecordsThenTransfersInFlight()
    {
        ConnectionPageState *page = openPage(false);
        QSignalSpy scrolls(page, &ConnectionPageState::scrollToBottomRequested);

        // Transfers starting while the page is shown join the list at once.
        const QString doneKey = ActiveTransferService::start(QStringLiteral("a.txt"), kPeer, true, 10);
        const QString runningKey = ActiveTransferService::start(QStringLiteral("b.bin"), kPeer, false, 10);
        // Belongs to another device, so it has to stay out of this page's list.
        ActiveTransferService::start(QStringLiteral("c.bin"), QStringLiteral("Someone else"), true, 10);
        QVERIFY(page->_progressTimer && page->_progressTimer->isActive());
        QCOMPARE(page->_progressTimer->interval(), ConnectionPageState::kProgressTickMs);
        QVERIFY(scrolls.size() >= 2);
        QCOMPARE(page->entries()->count(), 2);
        // Completed before its record is added, as in a real send. The list then has a finished
        // transfer and a record for the same file and has to show one row.
        ActiveTransferService::complete(doneKey);

        // The finished transfer's record arrives: one bubble for it, not two.
        TransferHistory::add(record(QStringLiteral("a.txt"), m_files + "/a.txt"));
        TransferRecord elsewhere = record(QStringLiteral("x.txt"), QString());
        elsewhere.otherDevice = QStringLiteral("Someone else");
        TransferHistory::add(elsewhere);
        QCOMPARE(page->_entries.size(), 2);
        QVERIFY(std::holds_alternative<TransferRecord>(page->_entries.at(0)));
        QCOMPARE(std::get<ActiveTransferRecord>(page->_entries.at(1)).fileName, QStringLiteral("b.bin"));
        ConnectionEntriesModel *model = page->entries();
        QCOMPARE(model->data(model->index(0), ConnectionEntriesModel::KindRole).toString(), QStringLiteral("file"));
        QCOMPARE(model->data(model->index(1), ConnectionEntriesModel::KindRole).toString(), QStringLiteral("active"));
        QCOMPARE(model->data(model->index(1), ConnectionEntriesModel::ProgressLabelRole).toString(),
                 QStringLiteral("Starting... · 0%"));

        // Ticks redraw while something is in flight...
        ActiveTransferService::update(runningKey, 5);
        page->_onProgressTick();
        QCOMPARE(model->data(model->index(1), ConnectionEntriesModel::ProgressRole).toDouble(), 0.5);
        QVERIFY(page->_progressTimer);
        // ...and the first tick with nothing left stops the timer and
        // rebuilds the list.
        ActiveTransferService::fail(runningKey);
        ActiveTransferService::fail(doneKey);
        page->_onProgressTick();
        QVERIFY(!page->_progressTimer);
        QCOMPARE(page->_entries.size(), 1);
        QCOMPARE(model->count(), 1);
    }

    // A rebuild touches only the rows that changed: each step gives the
    // rows inserted, removed and re-read, and the rest keep their delegates.
    void modelRebuildTouchesOnlyChangedRows()
    {
        const QDateTime t0 = QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::LocalTime);
        // The offset in milliseconds helps to tell rows apart: two records named "b.txt" at
        // offsets 1 and 2 must be treated as separate rows.
        const auto rec = [&](const QString &name, int ms, bool sent = true) {
            TransferRecord r = record(name, QString());
            r.time = t0.addMSecs(ms);
            r.sent = sent;
            return r;
        };
        ActiveTransferRecord going(QStringLiteral("c.bin"), 100, true, kPeer);
        // Sixty seconds after the base time, the same moment as the "c.bin" record that later
        // replaces the transfer. The row keeps its place, and still counts as a different one
        // because its kind changes.
        going.startTime = t0.addSecs(60);
        ActiveTransferRecord goingOn = going;
        goingOn.bytesTransferred = 50;
        TransferRecord renamed = rec("a.txt", 0);
        renamed.filePath = QStringLiteral("/elsewhere/a.txt");

        struct Step
        {
            const char *what;
            QList<ConnectionEntry> entries;
            // Numbers of rows and not of signals, so the model is free to report neighbouring rows
            // together or one by one.
            int inserted, removed, changed;
        };
        // The steps build on each other, each being compared with the rows the one before left.
        // Progress or a new path re-reads one row. A transfer turning into its record, or a record
        // turning from sent to received, is a different row: one removed and one inserted.
        const QList<Step> steps = {
            {"first fill", {rec("a.txt", 0), rec("b.txt", 1)}, 2, 0, 0},
            {"a record at the end", {rec("a.txt", 0), rec("b.txt", 1), rec("b.txt", 2)}, 1, 0, 0},
            {"a transfer starts", {rec("a.txt", 0), rec("b.txt", 1), rec("b.txt", 2), going}, 1, 0, 0},
            {"progress", {rec("a.txt", 0), rec("b.txt", 1), rec("b.txt", 2), goingOn}, 0, 0, 1},
            {"it becomes its record",
             {rec("a.txt", 0), rec("b.txt", 1), rec("b.txt", 2), rec("c.bin", 60000)},
             1,
             1,
             0},
            {"a record changes in place", {renamed, rec("b.txt", 1), rec("b.txt", 2), rec("c.bin", 60000)}, 0, 0, 1},
            {"the same file received, not sent",
             {renamed, rec("b.txt", 1), rec("b.txt", 2, false), rec("c.bin", 60000)},
             1,
             1,
             0},
        };
        ConnectionEntriesModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // Both signals carry the parent, the first row and the last row, inclusive. One signal for
        // rows 0 to 1 counts 1 - 0 + 1 = 2, the same as two signals for one row each.
        const auto rows = [](const QSignalSpy &spy) {
            int n = 0;
            for (const QList<QVariant> &args : spy)
                n += args.at(2).toInt() - args.at(1).toInt() + 1;
            return n;
        };
        for (const Step &step : steps) {
            inserted.clear();
            removed.clear();
            changed.clear();
            model.setEntries(step.entries);
            QVERIFY2(rows(inserted) == step.inserted, step.what);
            QVERIFY2(rows(removed) == step.removed, step.what);
            int changedRows = 0;
            // dataChanged names a range by its first and last index, so the rows are counted from
            // those.
            for (const QList<QVariant> &args : changed)
                changedRows += args.at(1).value<QModelIndex>().row() - args.at(0).value<QModelIndex>().row() + 1;
            QVERIFY2(changedRows == step.changed, step.what);
            QCOMPARE(model.count(), int(step.entries.size()));
        }
        // Row 2 was replaced in the last step by the received file of the same name and time, so
        // the model must hold the new direction and not the old one.
        QCOMPARE(model.data(model.index(2), ConnectionEntriesModel::SentRole).toBool(), false);
    }

    // A batch of many small files: its records and step lines reach the
    // view on one beat, the first change at once and the rest together at
    // the next tick, whatever their number; the last line always shows.
    void burstReachesTheViewOnABeat()
    {
        ConnectionPageState *page = openPage(false);
        QSignalSpy redraws(page, &ConnectionPageState::redrawn);
        QSignalSpy scrolls(page, &ConnectionPageState::scrollToBottomRequested);
        constexpr int kFiles = 300;
        const auto line = [](int i) { return QStringLiteral("Sending (%1/%2)...").arg(i).arg(kFiles); };

        page->_showStepLine(line(1));
        QCOMPARE(redraws.size(), 1);
        // The loop never returns to the event loop, so the timer cannot fire in between and what
        // follows the first line is held back. The clock stands still as well, so the 300 records
        // differ by their names alone.
        for (int i = 1; i <= kFiles; ++i) {
            if (i > 1)
                page->_showStepLine(line(i));
            TransferHistory::add(record(QStringLiteral("note_%1.bin").arg(i), m_sources));
        }
        // Held for the next beat; the status itself is current.
        QCOMPARE(redraws.size(), 1);
        QCOMPARE(scrolls.size(), 0);
        // The redraw at the first line came before any record, so the list is still empty while
        // the history already holds 300 entries.
        QCOMPARE(page->entries()->count(), 0);
        QCOMPARE(page->status(), line(kFiles));

        // Polling lets the timer fire. One tick has to bring the 300 records and the last line
        // together: a second redraw in total and a single scroll.
        QTRY_COMPARE(page->entries()->count(), kFiles);
        QCOMPARE(redraws.size(), 2);
        QCOMPARE(scrolls.size(), 1);

        // Quiet for a beat: the next change shows at once again.
        QTRY_VERIFY(!page->m_burstTimer.isActive());
        TransferHistory::add(record(QStringLiteral("late.bin"), m_sources));
        QCOMPARE(page->entries()->count(), kFiles + 1);
        QCOMPARE(redraws.size(), 3);

        // A page that left takes no more beats.
        page->_showStepLine(line(kFiles));
        page->close();
        QVERIFY(!page->m_burstTimer.isActive());
    }

    void hooksAreClearedOnlyWhenStillOwn()
    {
        ConnectionPageState *alpha = openPage(false, QStringLiteral("Alpha"));
        // The hooks are single static slots, so the page shown later takes them over from the
        // first.
        ConnectionPageState *beta = openPage(false, QStringLiteral("Beta"));
        QCOMPARE(ConnectionPage::_openDevices, (QSet<QString>{"Alpha", "Beta"}));

        // Beta installed its hooks last: Alpha leaving leaves them alone.
        QSignalSpy betaRedraws(beta, &ConnectionPageState::redrawn);
        alpha->close();
        QCOMPARE(ConnectionPage::_openDevices, QSet<QString>{"Beta"});
        QVERIFY(TransferHistory::onNewRecord);
        QVERIFY(ActiveTransferService::onTransferStarted);
        // Both calls reach Beta without the event loop running in between, and both redraw at
        // once: a starting transfer does not wait for the beat that the new record began.
        TransferHistory::onNewRecord();
        ActiveTransferService::onTransferStarted();
        QCOMPARE(betaRedraws.size(), 2);

        // Someone else took one hook over: Beta clears only the other.
        int foreignCalls = 0;
        // Stands for another part of the program taking the slot. Closing has to recognise that
        // the function is no longer the page's own and leave it in place, while still clearing the
        // slot it does own.
        TransferHistory::onNewRecord = [&] { ++foreignCalls; };
        beta->close();
        QVERIFY(ConnectionPage::_openDevices.isEmpty());
        QVERIFY(!ActiveTransferService::onTransferStarted);
        QVERIFY(TransferHistory::onNewRecord);
        TransferHistory::onNewRecord();
        QCOMPARE(foreignCalls, 1);

        // A closed page is gone once the loop runs.
        QPointer<ConnectionPageState> gone(beta);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!gone);
    }

    void tapAndDeleteEntries()
    {
        QList<QString> opened;
        DesktopOpener::setHandlerForTest([&](DesktopOpener::Kind, const QString &path) {
            opened << path;
            return true;
        });
        const QString kept = writeFile(m_files + "/kept.docx", "kept");
        const QString source = writeFile(m_sources + "/failed.pdf", "source");
        TransferHistory::add(record(QStringLiteral("failed.pdf"), source, true));
        // Moving the clock gives each record its own time and so fixes the rows, oldest first: the
        // failed send is row 0, the missing file row 1 and the kept copy row 2.
        AppClock::advanceForTest(1000);
        TransferHistory::add(record(QStringLiteral("gone.pdf"), m_files + "/gone.pdf"));
        AppClock::advanceForTest(1000);
        TransferHistory::add(record(QStringLiteral("kept.docx"), kept));
        ConnectionPageState *page = openPage(false);
        QCOMPARE(page->entries()->count(), 3);

        // The source of the failed send does exist, so it is the failure and not a missing file
        // that stops the opening, and no message is shown.
        page->tapEntry(0); // a failed send opens nothing
        QVERIFY(opened.isEmpty());
        QCOMPARE(ToastService::instance()->count(), 0);
        page->tapEntry(1); // its file is gone
        QVERIFY(opened.isEmpty());
        QCOMPARE(lastToast(), QStringLiteral("File no longer available"));
        page->tapEntry(2);
        QCOMPARE(opened, QList<QString>{kept});

        // Deleting removes the record and the copy this app kept, never the
        // user's own file.
        page->deleteEntry(2);
        QTRY_COMPARE_WITH_TIMEOUT(page->entries()->count(), 2, 5000);
        QVERIFY(!QFileInfo::exists(kept));
        page->deleteEntry(0);
        QTRY_COMPARE_WITH_TIMEOUT(page->entries()->count(), 1, 5000);
        // The failed record pointed at the file the user had chosen, outside the save folder, so
        // only the record goes.
        QVERIFY(QFileInfo::exists(source));
    }

    void fileNameFromPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "/home/ann/report.pdf"
                               << "report.pdf";
        QTest::newRow("no folder") << "report.pdf"
                                   << "report.pdf";
        // Nothing follows the last slash, so a name is made up from the clock in place of an empty
        // one.
        QTest::newRow("trailing slash") << "/home/ann/"
                                        << "file_1714572202123";
#ifdef Q_OS_WIN
        // On Windows a backslash separates folders, so the name starts after the last one.
        QTest::newRow("backslashes") << "C:\\Users\\ann\\a.txt"
                                     << "a.txt";
        QTest::newRow("trailing backslash") << "C:\\Users\\ann\\"
                                            << "file_1714572202123";
#else
        // A backslash is an ordinary character in names here.
        QTest::newRow("backslash in a name") << "/tmp/a\\b.txt"
                                             << "a\\b.txt";
#endif
    }

    void fileNameFromPath()
    {
        QFETCH(QString, path);
        // QTEST compares the result with the named column of the current row, so the expected name
        // is not fetched separately.
        QTEST(ConnectionPageState::fileNameFromPath(path), "name");
    }

    void megabytesLabel_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("zero") << qint64(0) << "0.0 MB";
        // A megabyte is 1048576 bytes here: 3355443 / 1048576 is just under 3.2 and is rounded to
        // one decimal.
        QTest::newRow("below ten: one decimal") << qint64(3355443) << "3.2 MB";
        // One byte short of 10 x 1048576. The format is chosen before rounding, so the value
        // counts as below ten and reads "10.0 MB", not "10 MB".
        QTest::newRow("just below ten") << qint64(10485759) << "10.0 MB";
        // 12845056 / 1048576 is 12.25, which rounds down to a whole number.
        QTest::newRow("ten and up: whole, rounded") << qint64(12845056) << "12 MB";
        // Exactly 12.5, so a half is rounded up.
        QTest::newRow("rounds up") << qint64(13107200) << "13 MB";
    }

    void megabytesLabel()
    {
        QFETCH(qint64, bytes);
        QTEST(ConnectionPageState::megabytesLabel(bytes), "label");
    }
};

// Provides main() and the application object whose event loop the timers, the network and the
// polling macros need. The moc output is included after it because the class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_MAIN(TestConnectionPage)
#include "test_connection_page.moc"

// The receiving side of transfers over real loopback sockets: /filerequest's
// decisions on both servers with the request dialogs stood in for by an
// answering policy, and /receive streaming payloads (plain and encrypted)
// into the save folders, with every way a payload can be bad.

#include "coro_test.h"
#include "core/receive_service.h"
#include "test_main_page_state_fixture.h"

#include "net/http_client.h"
#include "pairing/auto_accept_threshold_service.h"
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
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

// Both the host the tests connect to and the key under which they store sessions, secret keys and
// acceptance flags. The two must agree, because the servers look a sender up by the address its
// connection comes from.
const QString kLoop = QStringLiteral("127.0.0.1");

// Blocks the test until the reply is in, while wn::runCoro keeps the event loop turning so that
// the servers in this same process can answer. The request is taken by value because the timeouts
// are written into it. If no reply comes, `out` keeps its defaults and the caller's status check
// fails.
HttpClientResult send(HttpClientRequest request)
{
    HttpClientResult out;
    request.connectTimeout = 3s;
    request.replyTimeout = 5s;
    wn::runCoro([&]() -> QCoro::Task<> { out = co_await HttpClient::send(request); });
    return out;
}

// Gives the same bytes for the same size and seed, so a test can rebuild what it sent. With seed 0
// the bytes run 0, 131, 6 (262 - 256), 137; as 131 is odd, 256 values pass before the run repeats.
// Another seed, taken modulo 256, changes the byte at each position, which tells two payloads of
// one size apart.
QByteArray pattern(qsizetype size, char seed = 0)
{
    // Left uninitialized because the loop writes each position; a size of 0 gives an empty array.
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed) & 0xff);
    return out;
}

// Every entry of a folder, hidden temporary files included.
QStringList folderEntries(const QString &path)
{
    // Lists files but not subfolders, and gives an empty list for a folder that does not exist, so
    // "nothing saved" also holds where the folder was never made. Sorting by name keeps
    // comparisons with a fixed list stable.
    return QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// How the stand-in view answers a request dialog.
enum class Answer {
    Accept,
    // Accepts with the box ticked, the third argument of _answerFileRequest.
    AcceptAuto,
    Decline,
    // Goes through _dismissFileRequest instead of an answer; the sender is expected to get the
    // same 403 as for Decline.
    Dismiss,
    Hold // left open: the test answers it
};

// One request dialog as the page asked for it. The signal handler in init() fills it by position,
// so the order of the fields must follow the order of the values there.
struct DialogSeen
{
    QString sender, fileName, sizeLabel;
    // Together these give the three kinds of dialog that backgroundDecisions tells apart: "plain"
    // has no box, "session" has the box without the friend wording, "always" has both.
    bool withBox = false, friendWording = false;
};

} // namespace

// Runs a real MainPageState with its two servers in the test process and talks to them over
// loopback. Before each test or data row, init() builds fresh storage, folders, page and servers,
// and cleanup() takes them down. A typical test sets up a session, calls offer() to get an
// acceptance, then deliver() to send the payload, and reads the outcome from the reply, the
// folders, the history and the toasts. Dialogs raised on the way are recorded in `dialogs` and
// answered as `answer` says.
class TestReceiveTransfers : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Counts up once per init(), which also runs before each data row, and names the storage of
    // that run: the first gets prefs-1.sqlite, files-1 and media-1/nested. No run sees the files
    // of an earlier one.
    int prefsFile = 0;
    // Owns the core and, through it, both servers. It is null after cleanup(), and in the test
    // that runs a core without a page.
    std::unique_ptr<MainPageState> page;
    // Both ports are read back from the running servers in init(), so tests address them through
    // these fields and not by fixed numbers.
    quint16 port = 0;   // receive-mode server
    quint16 bgPort = 0; // background server
    QString filesDir, mediaDir;
    // Read at the moment a dialog is requested, so a test can change it between two offers.
    Answer answer = Answer::Accept;
    QList<DialogSeen> dialogs;
    // Ids of the dialogs left open under Answer::Hold, oldest first. The sender's request stays
    // unanswered until the test passes the id to _answerFileRequest.
    QList<int> heldDialogs;
    // Pages in the order they were requested. The pointers are just recorded, and nothing in this
    // class deletes them.
    QList<ConnectionPageState *> openedPages;

    // Returns once the server has decided, and so after any dialog was answered. With Answer::Hold
    // it would wait until the reply timeout, which is why oneSendersQuestionsTakeTurns starts its
    // offers as separate coroutines.
    HttpClientResult offer(quint16 p, const QString &fileName, qint64 size, const QString &senderName = "Bergen")
    {
        return send(WireMessages::fileRequestRequest(kLoop, p, fileName, size, senderName));
    }

    // /receive with `body` as the payload, encrypted under `key` when given,
    // written in pieces of 64 KiB.
    HttpClientResult deliver(quint16 p, const QString &fileName, const QByteArray &plain,
                             const std::optional<QByteArray> &key = std::nullopt, bool sensitive = false,
                             const QString &claimedIp = kLoop)
    {
        QByteArray body = plain;
        std::optional<QByteArray> nonce;
        if (key) {
            // The nonce travels in a header and not in the body, so it has to reach receiveRequest
            // along with the name. Without a key, `nonce` stays empty and the payload goes out as
            // plain bytes.
            const EncryptedPayload e = FileCrypto::encrypt(plain, *key);
            body = e.body;
            nonce = e.nonce;
        }
        HttpClientRequest r = WireMessages::receiveRequest(kLoop, p, fileName, claimedIp, sensitive, nonce);
        // The position has to survive from one call of the body source to the next. The lambda's
        // own captures are const, so the count lives behind a shared pointer.
        auto offset = std::make_shared<qsizetype>(0);
        // The length of what is really sent, tag included: 1000 plain bytes encrypted give 1016
        // here, while the offer announced 1000.
        r.contentLength = body.size();
        r.bodySource = [body, offset]() -> QCoro::Task<QByteArray> {
            // mid() cuts the last piece short and gives an empty array past the end. A body of
            // 70000 bytes comes as 65536, then 4464, then nothing.
            QByteArray piece = body.mid(*offset, 65536);
            *offset += piece.size();
            co_return piece;
        };
        return send(r);
    }

    // /receive as any peer may write it: "x-filename" as the given bytes.
    HttpClientResult deliverNamed(quint16 p, const QByteArray &nameHeader, const QByteArray &plain)
    {
        HttpClientRequest r = WireMessages::receiveRequest(kLoop, p, QString(), kLoop, false, std::nullopt);
        // Replaces the value of a header that is already there and adds none, so this relies on
        // receiveRequest writing "x-filename" even for an empty name.
        for (auto &header : r.headers)
            if (header.first == "x-filename")
                header.second = nameHeader;
        r.body = plain;
        return send(r);
    }

    // /receive written on a raw socket: `body` as is, chunked (64 KiB
    // chunks, no content length) or with a content length. Gives the
    // status and the body of the reply.
    std::pair<int, QByteArray> deliverRaw(quint16 p, const QString &fileName, const QByteArray &body, bool chunked,
                                          const std::optional<QByteArray> &nonce = std::nullopt)
    {
        // Names must fit Latin-1 here, since toLatin1() cannot carry other characters. The name is
        // written without percent-encoding.
        QByteArray head = "POST /receive HTTP/1.1\r\nhost: x\r\nx-filename: " + fileName.toLatin1()
                          + "\r\ncontent-type: application/octet-stream\r\n";
        if (nonce)
            head += "x-nonce: " + nonce->toBase64() + "\r\n";
        // Exactly one kind of framing is sent. With chunks the server cannot know the size from
        // the head and has to count as the body arrives.
        head += chunked ? QByteArray("transfer-encoding: chunked\r\n")
                        : "content-length: " + QByteArray::number(body.size()) + "\r\n";
        QByteArray wire = head + "\r\n";
        if (chunked) {
            // Chunk sizes are hexadecimal in HTTP: 70000 bytes become a chunk headed "10000"
            // (65536) and one headed "1170" (4464). An empty body skips the loop and sends just
            // the closing chunk.
            for (qsizetype at = 0; at < body.size(); at += 65536) {
                const QByteArray piece = body.mid(at, 65536);
                wire += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            // The chunk of size zero marks the end of the body; without it the server would go on
            // waiting for more.
            wire += "0\r\n\r\n";
        } else {
            wire += body;
        }
        QTcpSocket socket;
        socket.connectToHost(kLoop, p);
        // A status of 0 stands for "no usable reply" and matches none of the statuses the tests
        // expect.
        if (!socket.waitForConnected(3000))
            return {0, {}};
        // Written without blocking: the loop runs both ends while it waits.
        socket.write(wire);
        QByteArray reply;
        // Called again and again by qWaitFor, so it adds the newly arrived bytes to `reply` and
        // judges the total. It gives false until the blank line after the head has been seen.
        const auto complete = [&] {
            reply += socket.readAll();
            const qsizetype end = reply.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            const QByteArray lower = reply.left(end).toLower();
            const qsizetype at = lower.indexOf("content-length:");
            const qsizetype eol = lower.indexOf("\r\n", at);
            // The header name with its colon is 15 characters long, so the value starts at `at +
            // 15`. A reply without the header counts as having no body and is complete as soon as
            // its head is.
            const qsizetype length = at < 0 ? 0 : lower.mid(at + 15, eol - at - 15).trimmed().toLongLong();
            // The 4 is the blank line "\r\n\r\n" itself. A head of 80 bytes with a length of 2 is
            // complete at 86 bytes.
            return reply.size() >= end + 4 + length;
        };
        // Waiting this way runs the event loop, which both sends the queued bytes and lets the
        // server on the same thread read and answer them. A blocking wait on the socket would stop
        // the server as well.
        if (!QTest::qWaitFor(complete, 10000))
            return {0, reply};
        // The reply is complete, so the connection is dropped at once. After an early refusal part
        // of the body may still be unsent, and it is thrown away here.
        socket.abort();
        const qsizetype end = reply.indexOf("\r\n\r\n");
        // The status line starts with "HTTP/1.1 ", nine characters, so the three digits of the
        // status begin at index 9.
        return {reply.mid(9, 3).toInt(), reply.mid(end + 4)};
    }

    // Clears the state the services share across the process. Tests also call it halfway to begin
    // a second scenario on the running page; it leaves the servers, `dialogs` and `openedPages`
    // alone, so those must be cleared separately where they matter.
    void resetServices()
    {
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        ReceiverSessionService::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TransferAcceptanceService::resetForTest();
        ScannerService::resetForTest();
        TransferHistory::resetForTest();
        SensitiveDeleteService::resetForTest();
        ActiveTransferService::resetForTest();
    }

    // No file in either folder (temporary ones included), nothing in flight,
    // and in the history at most the failed entry of a transfer that broke
    // off (`brokenOff`).
    void expectNothingSaved(bool brokenOff = false)
    {
        // The lookup is by name, so the check means something just for tests whose sender is
        // called Bergen. It is retried for up to 3 seconds because a finished transfer stays
        // listed for two. A failed check in this helper returns from the helper alone: the test is
        // marked failed but its own code runs on.
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(QStringLiteral("Bergen")).isEmpty(), 3000);
        QVERIFY2(folderEntries(filesDir).isEmpty(), qPrintable(folderEntries(filesDir).join(", ")));
        QVERIFY2(folderEntries(mediaDir).isEmpty(), qPrintable(folderEntries(mediaDir).join(", ")));
        const QList<TransferRecord> records = TransferHistory::records();
        // By default even a failed entry counts as a fault: a payload refused with an error reply
        // must not appear in the history. One whose connection stalled or broke leaves exactly one
        // failed entry.
        if (!brokenOff) {
            QVERIFY(records.isEmpty());
            return;
        }
        QCOMPARE(records.size(), 1);
        QVERIFY(records[0].failed);
        QVERIFY(!records[0].sent);
        // The failed entry names no file, as the partial one has been removed.
        QCOMPARE(records[0].filePath, QString());
        QCOMPARE(records[0].otherDevice, QStringLiteral("Bergen"));
    }

    // Asks the background server, whichever port the test used, so after a bad payload it shows
    // that the process and that server still answer.
    void expectStillServing()
    {
        HttpClientRequest discoverRequest;
        discoverRequest.host = kLoop;
        discoverRequest.port = bgPort;
        discoverRequest.path = QStringLiteral("/discover");
        const HttpClientResult r = send(discoverRequest);
        QCOMPARE(r.status, 200);
    }

private Q_SLOTS:
    // Test mode has to be on before anything asks for a standard path, or the tests would use the
    // real user's folders.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    // Runs before each test and each data row. The order matters: storage, clock, identity and
    // folders are in place before the page is created, and the signals are connected before
    // initState() can raise one.
    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        resetServices();
        // A fixed clock makes times predictable and lets a test jump forward with advanceForTest
        // instead of waiting.
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        // In force before the servers start; cleanup() undoes it with restoreServerAddresses().
        useLoopbackServers();
        // The limit is static and outlives a test, so this also undoes the 300 ms that
        // stalledSenderFailsAndCleansUp sets.
        ReceiveService::_transferStallLimit = 60'000ms;

        filesDir = dir.filePath(QStringLiteral("files-%1").arg(prefsFile));
        // Nothing in this class creates either folder, and here the parent is missing too, so
        // saving a media file also depends on the whole path being made.
        mediaDir = dir.filePath(QStringLiteral("media-%1/nested").arg(prefsFile));
        SaveLocationService::setFilesPath(filesDir);
        SaveLocationService::setMediaPath(mediaDir);

        answer = Answer::Accept;
        dialogs.clear();
        heldDialogs.clear();
        openedPages.clear();
        // The toast list is shared by the process. Toasts left from an earlier test would upset
        // the checks that count them.
        ToastService::instance()->clear();
        page = std::make_unique<MainPageState>(FakeIdentity::options());
        // Stands in for the window. The handler runs inside the signal, so except under Hold a
        // dialog is answered before the code that raised it goes on.
        connect(page.get(), &MainPageState::fileRequestDialogRequested, this,
                [this](int id, const QString &sender, const QString &name, const QString &size, bool box,
                       bool friendWording) {
                    // Recorded before it is answered, so the entry is there whatever the answer
                    // sets off.
                    dialogs.append({sender, name, size, box, friendWording});
                    switch (answer) {
                    case Answer::Accept: page->_answerFileRequest(id, true, false); break;
                    case Answer::AcceptAuto: page->_answerFileRequest(id, true, true); break;
                    case Answer::Decline: page->_answerFileRequest(id, false, false); break;
                    case Answer::Dismiss: page->_dismissFileRequest(id); break;
                    case Answer::Hold: heldDialogs.append(id); break;
                    }
                });
        connect(page.get(), &MainPageState::connectionPageRequested, this,
                [this](ConnectionPageState *s) { openedPages.append(s); });
        page->initState();
        // The name is loaded asynchronously after initState(), so the servers are started just
        // when it has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(page->core()._deviceName, QStringLiteral("Oslo-4821"), 2000);
        // runCoro tells whether the coroutine finished. Checking that, and then the server
        // pointer, stops init() before a null server is asked for its port.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startBgReceiveServer(); }));
        QVERIFY(page->core()._bgServer);
        bgPort = page->core()._bgServer->port();
        // Set by hand because the test starts the receive-mode server directly.
        page->core()._receiveMode = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_startDiscoverableServer(); }));
        QVERIFY(page->core()._discoverableServer);
        port = page->core()._discoverableServer->port();
    }

    // Also runs after a failed test. The page goes first, since it and its servers still use the
    // services, the clock and the preferences that are reset after it.
    void cleanup()
    {
        page.reset();
        SensitiveDeleteService::resetForTest();
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
        restoreServerAddresses();
    }

    // ------------------------------------------------------------ deciding

    void backgroundDecisions_data()
    {
        // The rows fix the order in which the rules apply: auto-accept comes first, with a size
        // limit for friends; then a first transfer gets the plain dialog; later ones get the box,
        // worded by the type of peer.
        QTest::addColumn<QString>("type"); // saved type, "" for a session peer that is not saved
        QTest::addColumn<bool>("sessionAuto");
        QTest::addColumn<bool>("persistentAuto"); // friends only
        QTest::addColumn<bool>("firstDone");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("dialog"); // "", "plain", "always", "session"

        const qint64 small = 1000;
        // 629145600 bytes against a limit of 524288000.
        const qint64 big = 600LL * 1024 * 1024; // over the default 500 MiB limit
        // Session auto-accept skips the size limit, and it does so before any first transfer has
        // been made.
        QTest::newRow("mydevice, session auto, any size") << "mydevice" << true << false << false << big << "";
        QTest::newRow("mydevice, first transfer") << "mydevice" << false << false << false << small << "plain";
        QTest::newRow("mydevice, later transfer") << "mydevice" << false << false << true << small << "session";
        QTest::newRow("friend, auto, within limit") << "friend" << false << true << false << small << "";
        // firstDone is true on purpose: the plain dialog can then come just from the size limit,
        // which also takes away the box a later transfer would have.
        QTest::newRow("friend, auto, over limit") << "friend" << false << true << true << big << "plain";
        QTest::newRow("friend, no auto, first") << "friend" << false << false << false << small << "plain";
        QTest::newRow("friend, no auto, later") << "friend" << false << false << true << small << "always";
        QTest::newRow("nearby, session auto, any size") << "" << true << false << false << big << "";
        QTest::newRow("nearby, later") << "" << false << false << true << small << "session";
    }

    void backgroundDecisions()
    {
        QFETCH(QString, type);
        QFETCH(bool, sessionAuto);
        QFETCH(bool, persistentAuto);
        QFETCH(bool, firstDone);
        QFETCH(qint64, size);
        QFETCH(QString, dialog);

        if (!type.isEmpty()) {
            TrustedDeviceService::add("Bergen", "Bergen", type, "linux");
            // Set explicitly, because a friend is saved with auto-accept already on and the rows
            // for "no auto" would otherwise not be tested.
            TrustedDeviceService::setAutoAccept("Bergen", persistentAuto);
            ReceiverSessionService::addTrusted(kLoop, "Bergen");
        } else {
            ReceiverSessionService::addTemporary(kLoop, "Bergen");
        }
        if (sessionAuto)
            TransferAcceptanceService::setAutoAccept(kLoop);
        if (firstDone)
            TransferAcceptanceService::markFirstTransferDone(kLoop);

        const HttpClientResult r = offer(bgPort, "notes.txt", size);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("accepted"));
        // An offer accepted by rule leaves the user where they are: no dialog and no page opened.
        if (dialog.isEmpty()) {
            QVERIFY(dialogs.isEmpty());
            QVERIFY(openedPages.isEmpty());
        } else {
            QCOMPARE(dialogs.size(), 1);
            QCOMPARE(dialogs[0].sender, QStringLiteral("Bergen"));
            QCOMPARE(dialogs[0].fileName, QStringLiteral("notes.txt"));
            QCOMPARE(dialogs[0].withBox, dialog != "plain");
            QCOMPARE(dialogs[0].friendWording, dialog == "always");
            // Accepting opens the sender's page on the background port.
            QCOMPARE(openedPages.size(), 1);
            QCOMPARE(openedPages[0]->deviceName(), QStringLiteral("Bergen"));
            QCOMPARE(openedPages[0]->port(), 4569);
            QCOMPARE(openedPages[0]->isTrusted(), !type.isEmpty());
        }
        // The first transfer accepted by hand marks the address.
        QCOMPARE(TransferAcceptanceService::isFirstTransferDone(kLoop), firstDone || dialog == "plain");
    }

    // Offers from one sender that need its user come one question at a
    // time, in the order they came (an instance offers the next files of a
    // batch before the earlier payloads went); each accepted offer then
    // waits for its own payload, whichever comes first.
    void oneSendersQuestionsTakeTurns()
    {
        // No auto-accept is set, so both offers need an answer. The first transfer is marked as
        // done to get past the plain dialog.
        TrustedDeviceService::add("Bergen", "Bergen", "mydevice", "linux");
        ReceiverSessionService::addTrusted(kLoop, "Bergen");
        TransferAcceptanceService::markFirstTransferDone(kLoop);
        answer = Answer::Hold;
        // Empty until the reply to the offer has come back, so "first && second" below means that
        // both were answered.
        std::optional<HttpClientResult> first, second;
        // The name is a value parameter because the coroutine goes on after the call returns; a
        // reference to the temporary would be dangling by then. The lambda and both results live
        // until the end of the test for the same reason.
        const auto offerLater = [this](QString name, qint64 size,
                                       std::optional<HttpClientResult> *out) -> QCoro::Task<> {
            *out = co_await HttpClient::send(WireMessages::fileRequestRequest(kLoop, bgPort, name, size, "Bergen"));
        };
        // Started without waiting for it: the coroutine runs up to its first suspension and
        // continues in the event loop of the QTRY checks below.
        offerLater("a.bin", 5, &first);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), 1, 5000);
        offerLater("b.bin", 7, &second);
        // The second offer has arrived (its size is noted before anyone is
        // asked), and waits behind the open question.
        QTRY_COMPARE_WITH_TIMEOUT(page->core().receiving()._bgIncomingSizes.value(kLoop).toLongLong(), 7LL, 5000);
        QCOMPARE(dialogs.size(), 1);
        QCOMPARE(dialogs[0].fileName, QStringLiteral("a.bin"));
        // Answering the open question is what lets the next one through.
        page->_answerFileRequest(heldDialogs.takeFirst(), true, false);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.size(), 2, 5000);
        QCOMPARE(dialogs[1].fileName, QStringLiteral("b.bin"));
        page->_answerFileRequest(heldDialogs.takeFirst(), true, false);
        QTRY_VERIFY_WITH_TIMEOUT(first && second, 5000);
        QCOMPARE(first->status, 200);
        QCOMPARE(second->status, 200);

        // Sent in the opposite order to the offers. Matched against the oldest acceptance, these 7
        // bytes would be held to the 5 announced for a.bin and refused.
        QCOMPARE(deliver(bgPort, "b.bin", "bbbbbbb").status, 200);
        QCOMPARE(deliver(bgPort, "a.bin", "aaaaa").status, 200);
        QFile a(filesDir + "/a.bin"), b(filesDir + "/b.bin");
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(a.readAll(), QByteArray("aaaaa"));
        QCOMPARE(b.readAll(), QByteArray("bbbbbbb"));
        // Each payload has used up its own acceptance, and none is left for a further one.
        QVERIFY(page->core().receiving()._bgPendingAcceptances.isEmpty());
    }

    // Goes through the ways an offer can fail. All of them give 403 except malformed JSON, which
    // gives 500; the text "Not trusted" is for a sender unknown to the background server,
    // "Declined" for the others.
    void refusalsAndDeclines()
    {
        // Neither saved nor in session: a saved name claimed in the body
        // does not make a stranger trusted.
        TrustedDeviceService::add("Bergen", "Bergen", "mydevice", "linux");
        HttpClientResult r = offer(bgPort, "a.txt", 10);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.body, QByteArray("Not trusted"));
        QVERIFY(dialogs.isEmpty());

        // Receive mode: nobody paired from this address.
        r = offer(port, "a.txt", 10);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.body, QByteArray("Declined"));

        // Declined and dismissed dialogs.
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        // Both ways of closing a dialog without accepting are tried on both servers. Neither may
        // count as a first transfer nor open a page, which is checked after the loop.
        for (Answer a : {Answer::Decline, Answer::Dismiss}) {
            answer = a;
            r = offer(bgPort, "a.txt", 10);
            QCOMPARE(r.status, 403);
            QCOMPARE(r.body, QByteArray("Declined"));
            r = offer(port, "a.txt", 10);
            QCOMPARE(r.status, 403);
        }
        QVERIFY(!TransferAcceptanceService::isFirstTransferDone(kLoop));
        QVERIFY(openedPages.isEmpty());

        // Malformed offers: receive mode requires every member; neither
        // server changes anything.
        for (quint16 p : {port, bgPort}) {
            // Broken JSON, JSON that is not an object, and an object without "fileSize". The
            // background server does not treat the last as malformed but asks the user, so its
            // status is left unchecked there.
            for (const QByteArray &body :
                 {QByteArray("{"), QByteArray("[]"), QByteArray(R"({"fileName":"a","senderName":"x"})")}) {
                HttpClientResult bad;
                wn::runCoro([&]() -> QCoro::Task<> {
                    bad = co_await HttpClient::postJson(kLoop, p, "/filerequest", body, {}, 3s, 3s);
                });
                if (p == port || body != R"({"fileName":"a","senderName":"x"})")
                    QCOMPARE(bad.status, 500);
            }
        }
        QVERIFY(page->core().receiving()._pendingAcceptances.isEmpty());
        expectStillServing();
    }

    // The same box sets one of two flags: a saved friend gets the lasting one, a temporary session
    // the one tied to the address. Each half makes three offers: a plain dialog, one with the box
    // ticked, and one that must pass without a dialog.
    void autoAcceptBoxSwitchesTheRightFlag()
    {
        // A saved friend: the box stores persistent auto-accept.
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        TrustedDeviceService::setAutoAccept("Bergen", false);
        ReceiverSessionService::addTrusted(kLoop, "Bergen");
        QCOMPARE(offer(bgPort, "1.txt", 10).status, 200); // first: plain dialog
        answer = Answer::AcceptAuto;
        QCOMPARE(offer(bgPort, "2.txt", 10).status, 200); // then the box
        // Both flags are checked, so a box that switched on the wrong one, or both, would fail.
        QVERIFY(TrustedDeviceService::getAutoAccept("Bergen"));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(kLoop));
        QCOMPARE(offer(bgPort, "3.txt", 10).status, 200); // at once
        QCOMPARE(dialogs.size(), 2);

        // A receive-mode pairing: the box switches on session auto-accept.
        resetServices();
        // resetServices() does not empty the recorded dialogs, and the indices below count from
        // the start of this half. `openedPages` keeps its older entries, which is why its last one
        // is read further down.
        dialogs.clear();
        ReceiverSessionService::addTemporary(kLoop, "Tromso");
        answer = Answer::Accept;
        QCOMPARE(offer(port, "1.txt", 10, "Tromso").status, 200);
        answer = Answer::AcceptAuto;
        QCOMPARE(offer(port, "2.txt", 10, "Tromso").status, 200);
        QVERIFY(dialogs[1].withBox);
        QVERIFY(!dialogs[1].friendWording);
        QVERIFY(TransferAcceptanceService::isAutoAccept(kLoop));
        QCOMPARE(offer(port, "3.txt", 10, "Tromso").status, 200);
        QCOMPARE(dialogs.size(), 2);
        // A name that is not saved counts as a friend here: over the size
        // limit the user is asked, without the box.
        QCOMPARE(offer(port, "4.bin", 600LL * 1024 * 1024, "Tromso").status, 200);
        // Session auto-accept is on by now and took 3.txt without asking; here the size brings the
        // question back.
        QCOMPARE(dialogs.size(), 3);
        QVERIFY(!dialogs[2].withBox);
        // The page opened by "Accept" is the session's, on 4567.
        QVERIFY(!openedPages.isEmpty());
        QCOMPARE(openedPages.last()->port(), 4567);
        QCOMPARE(openedPages.last()->deviceName(), QStringLiteral("Tromso"));
    }

    // ------------------------------------------------------------ receiving

    void receivesStreamedPayloads_data()
    {
        // Each row fixes the server, the encryption, the name sent, the name expected on disk, the
        // folder and the size. The ending of the cleaned name decides the folder: .mp4 and .jpg go
        // to media, the others to files.
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("sentName");
        QTest::addColumn<QString>("savedName");
        QTest::addColumn<bool>("media");
        QTest::addColumn<qsizetype>("size");

        // 3145735 bytes: 48 full pieces of 65536 and then a short one of 7, or 23 with the tag, so
        // decryption has to work across many pieces.
        QTest::newRow("4569 encrypted, 3 MiB") << true << true << "video.mp4"
                                               << "video.mp4" << true << qsizetype(3 << 20) + 7;
        QTest::newRow("4569 plain") << true << false << "notes.txt"
                                    << "notes.txt" << false << qsizetype(70000);
        // The smallest payload with content: one byte, sent as 17 with the tag.
        QTest::newRow("4567 encrypted") << false << true << "report.pdf"
                                        << "report.pdf" << false << qsizetype(1);
        // No body at all still has to end in a saved, empty file and a normal record.
        QTest::newRow("4567 empty file") << false << false << "empty.bin"
                                         << "empty.bin" << false << qsizetype(0);
        // Just the last part of the path survives, so a name cannot lead out of the folder. The
        // next row asks the same of backslashes, which are separators on Windows but ordinary
        // characters elsewhere.
        QTest::newRow("path parts") << true << true << "../../etc/x.jpg"
                                    << "x.jpg" << true << qsizetype(100);
        QTest::newRow("backslash path") << true << false << "a\\b.jpg"
                                        << "b.jpg" << true << qsizetype(100);
        // Nothing usable is left of this name, so the fixed fallback takes its place.
        QTest::newRow("dot dot") << true << false << ".."
                                 << "received_file" << false << qsizetype(5);
        QTest::newRow("control characters")
            << false << false << QString("a\nb\tc.txt") << "abc.txt" << false << qsizetype(5);
        QTest::newRow("format characters")
            << true << false << QString("invoice\u202Efdp.exe") << "invoicefdp.exe" << false << qsizetype(10);
        QTest::newRow("unicode") << true << true << QString::fromUtf8("Grüße 日本.txt")
                                 << QString::fromUtf8("Grüße 日本.txt") << false << qsizetype(64);
    }

    // Follows a good payload through each place it shows up: the reply, the folder, the file's
    // bytes, the history, the list of transfers in flight and the toast. Session auto-accept keeps
    // the dialogs out of the way.
    void receivesStreamedPayloads()
    {
        QFETCH(bool, background);
        QFETCH(bool, encrypted);
        QFETCH(QString, sentName);
        QFETCH(QString, savedName);
        QFETCH(bool, media);
        QFETCH(qsizetype, size);

        const quint16 p = background ? bgPort : port;
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        std::optional<QByteArray> key;
        if (encrypted) {
            key = FileCrypto::randomBytes(32);
            // Stored under the sender's address, which is how the receiving side finds it;
            // deliver() encrypts with the same key.
            SecretKeyStore::store(kLoop, *key);
        }
        const QByteArray plain = pattern(size, 3);
        // The offer gives the plain size even when the payload will be encrypted.
        QCOMPARE(offer(p, sentName, size).status, 200);
        // Attached before the payload goes out, so a toast raised before the reply returns is not
        // missed.
        QSignalSpy toasts(ToastService::instance(), &QAbstractItemModel::rowsInserted);
        const HttpClientResult r = deliver(p, sentName, plain, key);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("ok"));

        const QString folder = media ? mediaDir : filesDir;
        // The folder must hold exactly this one entry, which also shows that no temporary file was
        // left behind.
        QCOMPARE(folderEntries(folder), QStringList{savedName});
        QFile saved(folder + "/" + savedName);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Comparing hashes keeps the output of a failed check short, even for 3 MiB.
        QCOMPARE(QCryptographicHash::hash(saved.readAll(), QCryptographicHash::Sha256),
                 QCryptographicHash::hash(plain, QCryptographicHash::Sha256));

        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].otherDevice, QStringLiteral("Bergen"));
        QCOMPARE(records[0].filePath, saved.fileName());
        // The size of the plain file, without the tag.
        QCOMPARE(records[0].fileSize, qint64(size));
        QVERIFY(!records[0].sent);
        QVERIFY(!records[0].failed);
        // The transfer in flight is done, and goes after two seconds.
        const QList<ActiveTransferRecord> active = ActiveTransferService::getForDevice("Bergen");
        QCOMPARE(active.size(), 1);
        QVERIFY(active[0].done);
        // The toast may follow the reply, hence the retry. The newest toast is the last row of the
        // model.
        QTRY_VERIFY(toasts.count() >= 1);
        ToastService *t = ToastService::instance();
        QCOMPARE(t->data(t->index(t->rowCount() - 1), ToastService::MessageRole).toString(),
                 QStringLiteral("Received: %1").arg(savedName));
        QCOMPARE(records[0].fileName, savedName);
    }

    // A name is shown as it is saved: format characters that would turn
    // "invoice\u202Efdp.exe" into "invoiceexe.pdf" on screen are gone from
    // the request dialog, the transfer in flight, the record and the toast.
    void namesAreShownCleaned()
    {
        // No auto-accept is set in this test, as the dialog is one of the places to look at.
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        const QString offered = QStringLiteral("invoice\u202Efdp.exe");
        const QString shown = QStringLiteral("invoicefdp.exe");
        const QByteArray plain = pattern(10);
        QCOMPARE(offer(bgPort, offered, plain.size()).status, 200);
        QCOMPARE(dialogs.size(), 1);
        QCOMPARE(dialogs[0].fileName, shown);

        QSignalSpy toasts(ToastService::instance(), &QAbstractItemModel::rowsInserted);
        // The sender repeats its own uncleaned name, and the payload must still find the
        // acceptance.
        QCOMPARE(deliver(bgPort, offered, plain).status, 200);
        const QList<ActiveTransferRecord> active = ActiveTransferService::getForDevice("Bergen");
        QCOMPARE(active.size(), 1);
        QCOMPARE(active[0].fileName, shown);
        QCOMPARE(TransferHistory::records().value(0).fileName, shown);
        QCOMPARE(folderEntries(filesDir), QStringList{shown});
        QTRY_VERIFY(toasts.count() >= 1);
        ToastService *t = ToastService::instance();
        QCOMPARE(t->data(t->index(t->rowCount() - 1), ToastService::MessageRole).toString(),
                 QStringLiteral("Received: ") + shown);
    }

    // A plain peer writes "x-filename" as header text and means it as
    // written; the accepted offer's "fileName" tells which reading of the
    // bytes is the name. Our own percent-encoded names still arrive right,
    // and every name is cleaned before it is saved.
    void fileNamesAsOffered_data()
    {
        // Each row pairs the name in the offer with the raw bytes of the header, and gives the
        // name expected on disk. The offered name settles which reading of the bytes is meant;
        // cleaning comes after that.
        QTest::addColumn<bool>("background");
        QTest::addColumn<QString>("offered"); // null: the offer names no file (4569 only)
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("saved");

        // Percent-decoding would turn this into "a b.txt". The offer holds the text as written, so
        // the literal reading wins.
        QTest::newRow("a peer's %20") << true << "a%20b.txt" << QByteArray("a%20b.txt") << "a%20b.txt";
        QTest::newRow("a peer's %41, receive mode")
            << false << "100%41 off.txt" << QByteArray("100%41 off.txt") << "100%41 off.txt";
        // The literal is split after \xef because a hexadecimal escape takes in all hex digits
        // that follow, and the "c" of "code" is one.
        QTest::newRow("Latin-1 letters") << true << "Café Ünïcode.txt"
                                         << QByteArray("Caf\xe9 \xdcn\xef"
                                                       "code.txt")
                                         << "Café Ünïcode.txt";
        // The bytes C3 A9 are "é" as UTF-8 and "Ã©" as Latin-1. Both are valid, and just the
        // offered name shows that the second is meant.
        QTest::newRow("Latin-1 that reads as UTF-8") << true << "Ã©.txt" << QByteArray("\xc3\xa9.txt") << "Ã©.txt";
        QTest::newRow("our percent form")
            << false << "Grüße 日本.txt" << WireMessages::encodeFileName("Grüße 日本.txt") << "Grüße 日本.txt";
        // Matched to the offer with the control character still in it; cleaning removes the
        // character just for the saved name.
        QTest::newRow("our form of a control character")
            << true << "a\u0001b.txt" << WireMessages::encodeFileName("a\u0001b.txt") << "ab.txt";
        // Neither reading equals the offer, so the header is taken as written: "%41" does not
        // become "A".
        QTest::newRow("header unlike the offer") << true << "x.txt" << QByteArray("y%41.txt") << "y%41.txt";
        QTest::newRow("separators, cleaned") << true << "a%2Fb/c.txt" << QByteArray("a%2Fb/c.txt") << "c.txt";
        // With no name to compare with, the percent form is decoded.
        QTest::newRow("offer without a name") << true << QString() << QByteArray("a%20b.txt") << "a b.txt";
    }

    // Offers one name, delivers under the raw header bytes, and expects exactly one file with the
    // resolved name and the payload's bytes.
    void fileNamesAsOffered()
    {
        QFETCH(bool, background);
        QFETCH(QString, offered);
        QFETCH(QByteArray, header);
        QFETCH(QString, saved);

        const quint16 p = background ? bgPort : port;
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        const QByteArray plain = pattern(40, 5);
        // An offer without "fileName" cannot be made with offer(), so the JSON is written by hand.
        // Its size of 40 has to match the length of `plain`, or the payload would be refused for
        // its size.
        if (offered.isNull()) {
            HttpClientResult r;
            wn::runCoro([&]() -> QCoro::Task<> {
                r = co_await HttpClient::postJson(kLoop, p, "/filerequest", R"({"fileSize":40,"senderName":"Bergen"})",
                                                  {}, 3s, 3s);
            });
            QCOMPARE(r.status, 200);
        } else {
            QCOMPARE(offer(p, offered, plain.size()).status, 200);
        }
        QCOMPARE(deliverNamed(p, header, plain).status, 200);

        QCOMPARE(folderEntries(filesDir), QStringList{saved});
        QFile file(filesDir + "/" + saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), plain);
    }

    // Two files of one name and one size but with different bytes. The first must keep its name
    // and its content; the second gets another name, which the test leaves open, and a record of
    // its own.
    void neverReplacesAnEarlierFile()
    {
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        for (char seed : {char(1), char(2)}) {
            QCOMPARE(offer(bgPort, "same.txt", 10).status, 200);
            QCOMPARE(deliver(bgPort, "same.txt", pattern(10, seed)).status, 200);
        }
        const QStringList names = folderEntries(filesDir);
        QCOMPARE(names.size(), 2);
        QFile first(filesDir + "/same.txt");
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), pattern(10, 1));
        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 2);
        QVERIFY(records[0].filePath != records[1].filePath);
    }

    // Each fault is tried on both servers. Size and acceptance are judged before decryption, so
    // those rows give 400 or 403, while all trouble with the key, the nonce or the bytes gives the
    // same 500.
    void badPayloadsLeaveNothing_data()
    {
        QTest::addColumn<bool>("background");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        for (bool bg : {true, false}) {
            const char *side = bg ? "4569" : "4567";
            QTest::addRow("%s no acceptance", side) << bg << "unaccepted" << 403 << QByteArray("Declined");
            QTest::addRow("%s second receive", side) << bg << "second" << 403 << QByteArray("Declined");
            QTest::addRow("%s tampered", side) << bg << "tampered" << 500 << QByteArray("Decryption failed");
            // Shorter than any encrypted body of the offered size.
            QTest::addRow("%s shorter than tag", side) << bg << "short" << 400 << QByteArray("Shorter than announced");
            QTest::addRow("%s nonce without key", side) << bg << "nokey" << 500 << QByteArray("Decryption failed");
            QTest::addRow("%s broken nonce", side) << bg << "badnonce" << 500 << QByteArray("Decryption failed");
            QTest::addRow("%s wrong key", side) << bg << "wrongkey" << 500 << QByteArray("Decryption failed");
        }
    }

    // Sends one faulty payload and then checks that no file, transfer in flight or history entry
    // remains and that a server still answers.
    void badPayloadsLeaveNothing()
    {
        QFETCH(bool, background);
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        const quint16 p = background ? bgPort : port;
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        const QByteArray key = FileCrypto::randomBytes(32);
        // With "nokey" the payload is still encrypted, but the receiver has nothing stored for the
        // address.
        if (fault != "nokey")
            SecretKeyStore::store(kLoop, key);
        const QByteArray plain = pattern(200000, 9);

        if (fault != "unaccepted")
            QCOMPARE(offer(p, "payload.bin", plain.size()).status, 200);
        // One good payload uses up the acceptance. Its file and record are then removed, so the
        // check at the end sees just what the second one left.
        if (fault == "second") {
            QCOMPARE(deliver(p, "payload.bin", plain, key).status, 200);
            QDir(filesDir).removeRecursively();
            TransferHistory::resetForTest();
        }

        HttpClientResult r;
        if (fault == "unaccepted" || fault == "second") {
            r = deliver(p, "payload.bin", plain, key);
        } else {
            EncryptedPayload e = FileCrypto::encrypt(plain, fault == "wrongkey" ? FileCrypto::randomBytes(32) : key);
            // One flipped bit in the encrypted bytes. The length stays right, so just the check of
            // the tag can notice it.
            if (fault == "tampered")
                e.body[1000] = char(e.body[1000] ^ 0x20);
            // 15 bytes, one less than the tag alone.
            if (fault == "short")
                e.body = e.body.left(15);
            HttpClientRequest req = WireMessages::receiveRequest(kLoop, p, "payload.bin", kLoop, false, e.nonce);
            if (fault == "badnonce") {
                for (auto &h : req.headers)
                    if (h.first == "x-nonce")
                        h.second = "not base64 at all!";
            }
            req.body = e.body;
            r = send(req);
        }
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
        expectNothingSaved();
        expectStillServing();
    }

    // ------------------------------------------------------------ sizes

    // A payload is held to the size its accepted offer announced: the
    // plain bytes, or those and the 16-byte tag when encrypted. A saved
    // friend, auto-accepted by default, that announces 1 byte cannot fill
    // the disk; one longer than its content length says is refused before
    // a byte is written, a chunked one as soon as it passes the size; a
    // shorter one is never published as complete.
    void payloadsAreHeldToTheAnnouncedSize_data()
    {
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<qsizetype>("sent"); // plain bytes
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");

        // The six rows below run for two servers, plain and encrypted, which makes 24. The cases
        // sit right at the limit: an offer of 1000 bytes allows a body of 1000, or 1016 when
        // encrypted.
        const qsizetype big = 3 << 20;
        for (bool bg : {true, false}) {
            for (bool enc : {true, false}) {
                const QByteArray side = QByteArray(bg ? "4569" : "4567") + (enc ? " encrypted" : " plain");
                QTest::addRow("%s, 1 byte announced, 3 MiB by length", side.constData())
                    << bg << enc << false << qint64(1) << big << 413 << QByteArray("Larger than announced");
                QTest::addRow("%s, 1 byte announced, 3 MiB chunked", side.constData())
                    << bg << enc << true << qint64(1) << big << 413 << QByteArray("Larger than announced");
                QTest::addRow("%s, one byte more, chunked", side.constData())
                    << bg << enc << true << qint64(1000) << qsizetype(1001) << 413
                    << QByteArray("Larger than announced");
                QTest::addRow("%s, one byte less by length", side.constData())
                    << bg << enc << false << qint64(1000) << qsizetype(999) << 400
                    << QByteArray("Shorter than announced");
                QTest::addRow("%s, one byte less, chunked", side.constData())
                    << bg << enc << true << qint64(1000) << qsizetype(999) << 400
                    << QByteArray("Shorter than announced");
                // More than one chunk of 64 KiB, so the count has to add up over chunks: 65536 +
                // 4464, or 65536 + 4480 when encrypted.
                QTest::addRow("%s, exact, chunked", side.constData())
                    << bg << enc << true << qint64(70000) << qsizetype(70000) << 200 << QByteArray("ok");
            }
        }
    }

    // Offers one size and sends another, by content length through deliver() or in chunks through
    // deliverRaw(), and then compares the reply and what is left behind.
    void payloadsAreHeldToTheAnnouncedSize()
    {
        QFETCH(bool, background);
        QFETCH(bool, encrypted);
        QFETCH(bool, chunked);
        QFETCH(qint64, announced);
        QFETCH(qsizetype, sent);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);

        // A saved friend with its default persistent auto-accept; on the
        // receive-mode port, session auto-accept.
        const quint16 p = background ? bgPort : port;
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        ReceiverSessionService::addTrusted(kLoop, "Bergen");
        if (!background)
            TransferAcceptanceService::setAutoAccept(kLoop);
        std::optional<QByteArray> key;
        if (encrypted) {
            key = FileCrypto::randomBytes(32);
            SecretKeyStore::store(kLoop, *key);
        }
        QCOMPARE(offer(p, "fill.bin", announced).status, 200);
        QVERIFY(dialogs.isEmpty());

        int started = 0;
        // The hook is global and may already be in use, so the earlier one is kept and still
        // called.
        const auto previous = ActiveTransferService::onTransferStarted;
        ActiveTransferService::onTransferStarted = [&] {
            ++started;
            if (previous)
                previous();
        };
        // Puts the old hook back on each way out, including the return inside a failed check. The
        // replacement refers to local variables and must not outlive this function.
        const auto restore = qScopeGuard([&] { ActiveTransferService::onTransferStarted = previous; });

        const QByteArray plain = pattern(sent, 7);
        int gotStatus = 0;
        QByteArray gotBody;
        if (chunked) {
            QByteArray body = plain;
            std::optional<QByteArray> nonce;
            if (key) {
                const EncryptedPayload e = FileCrypto::encrypt(plain, *key);
                body = e.body;
                nonce = e.nonce;
            }
            std::tie(gotStatus, gotBody) = deliverRaw(p, "fill.bin", body, true, nonce);
        } else {
            const HttpClientResult r = deliver(p, "fill.bin", plain, key);
            gotStatus = r.status;
            gotBody = r.body;
        }
        QCOMPARE(gotStatus, status);
        QCOMPARE(gotBody, reply);
        if (status == 200) {
            QFile saved(filesDir + "/fill.bin");
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), plain);
            QCOMPARE(TransferHistory::records().value(0).fileSize, announced);
            return;
        }
        // Known from the head alone: refused before anything starts.
        if (!chunked)
            QCOMPARE(started, 0);
        // Called without `brokenOff`: a refusal for size leaves no failed entry, even when a
        // chunked payload had already begun to arrive.
        expectNothingSaved();
        // The acceptance is used up: the same payload cannot try again.
        QCOMPARE(deliver(p, "fill.bin", pattern(announced), key).status, 403);
        expectStillServing();
    }

    // An offer that gives no size (or 0) gives the limit nothing to go on:
    // the user is asked even where auto-accept is on, and what may follow
    // is empty. A negative size is no size at all.
    void offersWithoutASizeAreAsked()
    {
        // A saved device of one's own with session auto-accept on has no size limit, so any
        // question asked below can come just from the missing size.
        TrustedDeviceService::add("Bergen", "Bergen", "mydevice", "linux");
        ReceiverSessionService::addTrusted(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        const auto postOffer = [&](quint16 p, const QByteArray &json) {
            HttpClientResult r;
            wn::runCoro([&]() -> QCoro::Task<> {
                r = co_await HttpClient::postJson(kLoop, p, "/filerequest", json, {}, 3s, 3s);
            });
            return r;
        };

        // No "fileSize" on 4569: asked, then held to 0 bytes.
        QCOMPARE(postOffer(bgPort, R"({"fileName":"a.bin","senderName":"Bergen"})").status, 200);
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(!dialogs[0].withBox);
        // Accepted by the user, but for 0 bytes, so ten are already too many.
        QCOMPARE(deliver(bgPort, "a.bin", pattern(10)).status, 413);
        expectNothingSaved();

        // Size 0 on either port: asked; an empty payload arrives.
        for (quint16 p : {bgPort, port}) {
            dialogs.clear();
            QCOMPARE(offer(p, "empty.txt", 0).status, 200);
            QCOMPARE(dialogs.size(), 1);
            QCOMPARE(deliver(p, "empty.txt", QByteArray()).status, 200);
        }
        // One record per port. An empty file counts as a real transfer, and the payload refused
        // above left no entry.
        QCOMPARE(TransferHistory::records().size(), 2);

        // The user's answer decides, not auto-accept.
        answer = Answer::Decline;
        QCOMPARE(offer(bgPort, "b.bin", 0).status, 403);

        // A negative size is malformed on both ports.
        for (quint16 p : {bgPort, port})
            QCOMPARE(offer(p, "c.bin", -1).status, 500);
        // Neither the answered nor the malformed offers leave an acceptance behind on either
        // server.
        QVERIFY(page->core().receiving()._pendingAcceptances.isEmpty());
        QVERIFY(page->core().receiving()._bgPendingAcceptances.isEmpty());
    }

    // The last argument of deliver() is an address the sender merely claims. The other peer has a
    // session and a different key, so a lookup by the claimed address would fail to decrypt, or
    // would record the wrong name.
    void claimedSenderAddressIsIgnored()
    {
        // The payload claims to come from another peer; the key and the name
        // are those of the connection's own address.
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        ReceiverSessionService::addTrusted("10.0.0.9", "Victim");
        TransferAcceptanceService::setAutoAccept(kLoop);
        const QByteArray ownKey = FileCrypto::randomBytes(32);
        SecretKeyStore::store(kLoop, ownKey);
        SecretKeyStore::store("10.0.0.9", FileCrypto::randomBytes(32));
        QCOMPARE(offer(bgPort, "x.txt", 5).status, 200);
        const HttpClientResult r = deliver(bgPort, "x.txt", "hello", ownKey, false, "10.0.0.9");
        QCOMPARE(r.status, 200);
        QCOMPARE(TransferHistory::records().value(0).otherDevice, QStringLiteral("Bergen"));
    }

    // Follows a payload marked as sensitive: it gets a history record but no file, and its text
    // can be read just for a limited time.
    void sensitiveTextNeverTouchesDisk()
    {
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        const QByteArray key = FileCrypto::randomBytes(32);
        SecretKeyStore::store(kLoop, key);
        const QString text = QStringLiteral("sécret ✓");
        // The size has to be counted in UTF-8 bytes: this text has 8 characters but 11 bytes, and
        // announcing 8 would get the payload refused.
        QCOMPARE(offer(bgPort, "text_1.txt", text.toUtf8().size()).status, 200);
        QCOMPARE(deliver(bgPort, "text_1.txt", text.toUtf8(), key, true).status, 200);
        QVERIFY(folderEntries(filesDir).isEmpty());
        QVERIFY(folderEntries(mediaDir).isEmpty());
        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 1);
        QVERIFY(records[0].isSensitive);
        QCOMPARE(records[0].filePath, QString());

        // Held in memory under the record's time, decrypted, until five
        // minutes after it arrived.
        const qint64 t = records[0].timeMs();
        QCOMPARE(SensitiveDeleteService::getContent(t), std::optional<QString>(text));
        // The preferences hold an entry for this record too, under the prefix and the time in
        // milliseconds; it must go together with the text.
        QVERIFY(PreferencesStore::contains(SensitiveDeleteService::keyPrefix + QString::number(t)));
        // Five minutes pass at once on the test clock. The text is already gone at exactly 300000
        // ms.
        AppClock::advanceForTest(300'000);
        QCOMPARE(SensitiveDeleteService::getContent(t), std::nullopt);
        // The record itself stays in the history, marked as deleted.
        QVERIFY(TransferHistory::records().value(0).sensitiveDeleted);
        QVERIFY(!PreferencesStore::contains(SensitiveDeleteService::keyPrefix + QString::number(t)));
    }

    // A sender that goes silent without closing gives no error on the connection, so just the
    // stall limit can end the transfer.
    void stalledSenderFailsAndCleansUp()
    {
        ReceiveService::_transferStallLimit = 300ms;
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        QCOMPARE(offer(bgPort, "big.bin", 1 << 20).status, 200);

        // Half a body, then silence with the connection left open.
        QTcpSocket socket;
        socket.connectToHost(kLoop, bgPort);
        QVERIFY(socket.waitForConnected(3000));
        // The content length equals the offered 1 << 20. Any other value would be refused from the
        // head, before the transfer starts.
        socket.write("POST /receive HTTP/1.1\r\nhost: x\r\nx-filename: big.bin\r\n"
                     "content-type: application/octet-stream\r\ncontent-length: 1048576\r\n\r\n");
        socket.write(pattern(300000));
        QVERIFY(socket.waitForBytesWritten(3000));
        // Waiting first for the transfer to appear matters: the check for an empty list would
        // otherwise pass before the server had even begun.
        QTRY_COMPARE_WITH_TIMEOUT(ActiveTransferService::getForDevice("Bergen").size(), 1, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice("Bergen").isEmpty(), 5000);
        expectNothingSaved(true);
        socket.abort();
        expectStillServing();
    }

    // The same cut in the middle of a body, but with the connection closed by the sender, so the
    // failure must show up long before the normal stall limit of a minute.
    void brokenConnectionLeavesNothing()
    {
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        TransferAcceptanceService::setAutoAccept(kLoop);
        QCOMPARE(offer(port, "cut.bin", 1 << 20).status, 200);
        {
            QTcpSocket socket;
            socket.connectToHost(kLoop, port);
            QVERIFY(socket.waitForConnected(3000));
            socket.write("POST /receive HTTP/1.1\r\nhost: x\r\nx-filename: cut.bin\r\n"
                         "content-length: 1048576\r\n\r\n");
            socket.write(pattern(400000));
            QVERIFY(socket.waitForBytesWritten(3000));
            QTRY_COMPARE_WITH_TIMEOUT(ActiveTransferService::getForDevice("Bergen").size(), 1, 3000);
            // abort() closes at once and drops unsent data, so the server sees the end with at
            // most 400000 of the 1048576 bytes.
            socket.abort();
        }
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice("Bergen").isEmpty(), 5000);
        expectNothingSaved(true);
    }

    // ------------------------------------------------------------ no window

    // The core alone, with nobody attached: what a stored rule accepts
    // arrives on either server, and what needs a decision is declined and
    // logged.
    void theCoreAloneAppliesTheStoredRules()
    {
        // The page goes first, taking its own core and servers with it, so that just the core made
        // here is at work.
        page.reset();
        AppCore core(FakeIdentity::options());
        QVERIFY(!core.hasPerson());
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await core.startBgServer(); }));
        QVERIFY(core._bgServer);
        const quint16 background = core._bgServer->port();
        // Receive mode's server, with the routes its starter installs.
        HttpServer receiveMode;
        // This server is declared after the core, so it is destroyed before it, and the routes do
        // not outlive the core they were installed from.
        core.installRoutes(WireServer::ReceiveMode, receiveMode);
        // Port 0 lets the system choose a free one; receiveMode.port() gives it back.
        QVERIFY(receiveMode.listen(0, QHostAddress(QHostAddress::LocalHost)));
        QSignalSpy toasts(ToastService::instance(), &QAbstractItemModel::rowsInserted);

        // A stranger is still told it is not trusted.
        HttpClientResult r = offer(background, "a.txt", 10);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.body, QByteArray("Not trusted"));

        // A saved friend without auto-accept needs a decision.
        TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
        TrustedDeviceService::setAutoAccept("Bergen", false);
        ReceiverSessionService::addTrusted(kLoop, "Bergen");
        // The expected log line is part of the test: QTest fails it when an announced message does
        // not appear.
        QTest::ignoreMessage(QtInfoMsg, "nobody to ask about a.txt from Bergen - declined");
        r = offer(background, "a.txt", 10);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.body, QByteArray("Declined"));
        // An offer that was declined leaves no acceptance for its payload to use.
        QCOMPARE(deliver(background, "a.txt", "0123456789").status, 403);
        QVERIFY(!TransferAcceptanceService::isFirstTransferDone(kLoop));

        // Its stored auto-accept takes a file within the size limit.
        TrustedDeviceService::setAutoAccept("Bergen", true);
        // 200000 bytes, far below the limit of 500 MiB for a friend, and sent in four pieces.
        const QByteArray plain = pattern(200'000, 5);
        QCOMPARE(offer(background, "b.bin", plain.size()).body, QByteArray("accepted"));
        QTest::ignoreMessage(QtInfoMsg, "received b.bin from Bergen");
        QCOMPARE(deliver(background, "b.bin", plain).status, 200);
        // Over the limit it would have to ask.
        QTest::ignoreMessage(QtInfoMsg, "nobody to ask about c.bin from Bergen - declined");
        QCOMPARE(offer(background, "c.bin", 600LL * 1024 * 1024).status, 403);

        // Receive mode: the connected sender without session auto-accept is
        // declined; with it, its file arrives.
        resetServices();
        // The reset emptied the sessions, so receive mode knows this sender just from these three
        // fields of the core.
        core._senderConnected = true;
        core._senderIp = kLoop;
        core._senderName = QStringLiteral("Tromso");
        QTest::ignoreMessage(QtInfoMsg, "nobody to ask about d.txt from Tromso - declined");
        QCOMPARE(offer(receiveMode.port(), "d.txt", 10, "Tromso").status, 403);
        TransferAcceptanceService::setAutoAccept(kLoop);
        QCOMPARE(offer(receiveMode.port(), "d.txt", 10, "Tromso").body, QByteArray("accepted"));
        QTest::ignoreMessage(QtInfoMsg, "received d.txt from Tromso");
        QCOMPARE(deliver(receiveMode.port(), "d.txt", "0123456789").status, 200);

        const QList<TransferRecord> records = TransferHistory::records();
        // One record and not two, since the reset also cleared the history of b.bin. Its file
        // stayed on disk and is checked below.
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].otherDevice, QStringLiteral("Tromso"));
        QFile saved(records[0].filePath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("0123456789"));
        QFile first(filesDir + "/b.bin");
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), plain);
        QVERIFY(dialogs.isEmpty());
        // With nobody attached, receiving is reported in the log and not in toasts.
        QCOMPARE(toasts.count(), 0);
    }

    // A payload whose sender's session ended after its offer was accepted
    // (the receive-mode sender's PIN dialog closed, its temporary session
    // ran out, a sweep missed it): it still belongs to the sender the user
    // accepted. It used to be recorded under the bare address, with a
    // "Received" toast whose tap stacked a second conversation titled
    // "127.0.0.1" (its session "ended") over the sender's, two Backs from
    // the main page.
    void payloadAfterTheSessionEndedStaysWithTheAcceptedSender_data()
    {
        QTest::addColumn<bool>("background");
        QTest::newRow("receive mode") << false;
        QTest::newRow("background") << true;
    }

    // Opens the conversation by accepting an offer, ends the session, and only then sends the
    // payload. The name has to come from the acceptance, because the address no longer leads to
    // one.
    void payloadAfterTheSessionEndedStaysWithTheAcceptedSender()
    {
        QFETCH(bool, background);
        const quint16 p = background ? bgPort : port;
        ReceiverSessionService::addTemporary(kLoop, "Tromso");
        QCOMPARE(offer(p, "first.txt", 10, "Tromso").status, 200);
        QCOMPARE(openedPages.size(), 1);
        ConnectionPageState *conversation = openedPages[0];
        QCOMPARE(conversation->title(), QStringLiteral("Tromso"));
        conversation->shown(); // the view pushed it

        // Drops the session but not the acceptance already given.
        ReceiverSessionService::clear(kLoop);
        QCOMPARE(deliver(p, "first.txt", "0123456789").status, 200);

        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].otherDevice, QStringLiteral("Tromso"));
        // Its conversation is open and shows it: no toast, and nothing
        // that could open a second page.
        QCOMPARE(ToastService::instance()->count(), 0);
        QCOMPARE(openedPages.size(), 1);
        conversation->close();
    }

    // Offers reach the user whatever the window shows: a conversation page
    // over the main page changes nothing (no "Not available", no unasked
    // decline). Taken down, the page declines offers unasked.
    void offersAreHeardOverAnyPageUntilTheEnd()
    {
        // The cast gives the address of the Person part of the page, which can differ from that of
        // the page itself, and makes both sides of the comparison the same type.
        QCOMPARE(&page->core().person(), static_cast<Person *>(page.get()));
        ConnectionPageState *covering =
            page->openConnectionPage({QStringLiteral("Bergen"), std::nullopt, kLoop, false, 4569, {}});
        QVERIFY(covering);
        covering->shown();
        QVERIFY(page->hearsBackgroundOffers());
        ReceiverSessionService::addTemporary(kLoop, "Bergen");
        QCOMPARE(offer(bgPort, "shown.txt", 10).status, 200);
        QCOMPARE(dialogs.size(), 1);
        covering->close();
        dialogs.clear();
        // Emptied along with `dialogs`, so that the checks at the end see just what happens after
        // teardown.
        openedPages.clear();

        // The page object still exists after this but is no longer attached to the core, so the
        // question below is put to it directly.
        page->teardown();
        QVERIFY(!page->core().hasPerson());
        IncomingAnswer answer;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            answer = co_await page->askFileRequest({QStringLiteral("Bergen"), kLoop, QStringLiteral("a.txt"), 10});
        }));
        // A definite "no" and not an empty value: the caller gets an answer at once and does not
        // wait for a dialog that cannot come.
        QCOMPARE(answer.accepted, std::optional<bool>(false));
        QVERIFY(dialogs.isEmpty());
        QVERIFY(openedPages.isEmpty());
    }
};

// Creates the application object and runs the private slots, with init() and cleanup() around
// each. The .moc file has to be included below because the class with Q_OBJECT is declared in a
// .cpp file.
QTEST_MAIN(TestReceiveTransfers)
#include "test_receive_transfers.moc"

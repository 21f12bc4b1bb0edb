// Resuming a cut transfer between two instances on loopback: a sending job
// and a receiving core, joined through a relay that drops the link in the
// middle of a payload's body. What arrives in the end is byte for byte the
// file; each new attempt sends only what the receiver has not verified yet;
// a changed file, a lost partial file or another fingerprint starts from
// zero; a peer without the capability still gets the one-piece payload.

#include "coro_test.h"
#include "service_state_reset.h"
#include "send_stand_in.h"

#include "core/app_core.h"
#include "net/http_client.h"
#include "core/receive_service.h"
#include "core/resume_service.h"
#include "core/send_job.h"
#include "pairing/demoted_device_service.h"
#include "pairing/peer_exchanges.h"
#include "pairing/piece_crypto.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/resume_wire.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "presence/device_identity.h"
#include "storage/media_save_service.h"
#include "storage/partial_receives.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "transfer/interrupted_sends.h"
#include "ui/connection_page/interrupted_sends_model.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

namespace {

const QString kReceiver = QStringLiteral("Bergen");
const QString kSender = QStringLiteral("Oslo");
const QString kLoop = QStringLiteral("127.0.0.1");
constexpr qint64 kPiece = PieceCrypto::PieceBytes;

QByteArray pattern(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qint64 i = 0; i < size; i += 4) {
        const quint32 v = gen.generate();
        memcpy(out.data() + i, &v, size_t(std::min<qint64>(4, size - i)));
    }
    return out;
}

// Between the sender and the receiver's background server: passes every
// connection through and, when armed, drops the link of the next /receive
// once that many bytes of it (head included) went through. Counts what
// each /receive put on the wire.
class CuttingRelay : public QObject
{
public:
    explicit CuttingRelay(quint16 target)
        : m_target(target)
    {
        connect(&server, &QTcpServer::newConnection, this, &CuttingRelay::take);
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("relay cannot listen");
    }

    QTcpServer server;
    qint64 cutAfter = -1;
    // Cuts of the /receive requests after the next one, in order.
    QList<qint64> laterCuts;
    // A cut that only the sender sees: the receiver's side stays open and
    // silent, as when the sender sleeps or its link goes.
    bool cutsSilently = false;
    // When set, every connection passes at most this many bytes each 10 ms.
    qint64 throttle = 0;
    // Content lengths of the /receive requests that passed, in order.
    QList<qint64> receiveLengths;
    qint64 receiveWireBytes = 0;

private:
    void take()
    {
        while (QTcpSocket *in = server.nextPendingConnection()) {
            auto *out = new QTcpSocket(in);
            out->connectToHost(QHostAddress::LocalHost, m_target);
            auto head = std::make_shared<QByteArray>();
            auto isReceive = std::make_shared<std::optional<bool>>();
            auto passed = std::make_shared<qint64>(0);
            const auto pass = [=, this] {
                if (throttle > 0 && in->readBufferSize() == 0)
                    in->setReadBufferSize(throttle);
                QByteArray data = throttle > 0 ? in->read(throttle) : in->readAll();
                if (data.isEmpty())
                    return;
                if (!*isReceive) {
                    *head += data;
                    if (head->size() >= 13) {
                        *isReceive = head->startsWith("POST /receive");
                        if (**isReceive) {
                            const qsizetype at = head->toLower().indexOf("content-length:");
                            const qsizetype end = head->indexOf("\r\n", at);
                            receiveLengths.append(head->mid(at + 15, end - at - 15).trimmed().toLongLong());
                        }
                    }
                }
                if (isReceive->value_or(false)) {
                    if (cutAfter >= 0 && *passed + data.size() > cutAfter) {
                        data.truncate(cutAfter - *passed);
                        cutAfter = laterCuts.isEmpty() ? -1 : laterCuts.takeFirst();
                        receiveWireBytes += data.size();
                        out->write(data);
                        // What went reaches the receiver, then the link is gone.
                        if (cutsSilently) {
                            QObject::disconnect(in, nullptr, out, nullptr);
                            out->setParent(this);
                        } else {
                            out->disconnectFromHost();
                        }
                        in->abort();
                        return;
                    }
                    *passed += data.size();
                    receiveWireBytes += data.size();
                }
                out->write(data);
            };
            if (throttle > 0) {
                auto *tick = new QTimer(in);
                connect(tick, &QTimer::timeout, in, pass);
                tick->start(10);
            } else {
                connect(in, &QTcpSocket::readyRead, this, pass);
            }
            connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            connect(in, &QTcpSocket::disconnected, out, [out] { out->disconnectFromHost(); });
            connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
        }
    }

    quint16 m_target;
};

QStringList visibleFiles(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

QStringList partialFiles(const QString &folder)
{
    QStringList out;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        if (PartialReceives::isPartialName(name))
            out << name;
    return out;
}

AppCore::Options coreOptions()
{
    AppCore::Options o;
    o.startServers = false;
    o.watchConnectivity = false;
    o.nameSource = []() -> QCoro::Task<QString> { co_return QString(kReceiver); };
    o.networkSource = []() -> QCoro::Task<QVariantMap> { co_return QVariantMap{{"ip", kLoop}, {"type", "wifi"}}; };
    return o;
}

} // namespace

class TestResume : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_root;
    QString m_files;
    int m_run = 0;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<CuttingRelay> relay;

    void startReceiver()
    {
        relay.reset();
        core.reset();
        // What a start does before anything is received.
        MediaSaveService::removeStaleTemporaryFiles();
        core = std::make_unique<AppCore>(coreOptions());
        core->_deviceName = kReceiver;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await core->startBgServer(); }));
        QVERIFY(core->_bgServer);
        relay = std::make_unique<CuttingRelay>(core->_bgServer->port());
        SendJob::bgPort = relay->server.serverPort();
    }

    // One attempt, as a new send of the same file would make it.
    SendOutcome sendOnce(const QString &path, qint64 size, QStringList *lines = nullptr)
    {
        SendOutcome outcome = SendOutcome::Failed;
        SendPeer peer{kReceiver, kReceiver, kLoop, 4569, true};
        SendJob job(SendKind::Batch, peer);
        job.onResume = [lines](const QString &name, qint64 from, qint64 total) {
            if (lines)
                *lines << QStringLiteral("%1 %2/%3").arg(name).arg(from).arg(total);
        };
        wn::runCoro(
            [&]() -> QCoro::Task<> { outcome = co_await job.run(SendItem::file("movie.bin", path, size, path)); },
            30000);
        return outcome;
    }

    QString writeSource(const QByteArray &bytes)
    {
        const QString path = m_root + "/source/movie.bin";
        QDir().mkpath(m_root + "/source");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write the source");
        return path;
    }

    // The first send of `path` is cut once two whole pieces went: the
    // receiver keeps them in a partial file.
    void cutAfterTwoPieces(const QString &path, qint64 size)
    {
        relay->cutAfter = 2 * (kPiece + 16) + 4096;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        QCOMPARE(partialFiles(m_files).size(), 1);
    }

    // The file shows on the receiver before its reply reaches the retry
    // that sent it: the test waits for that answer, or the retry would end
    // (cut by the next test's fresh relay) inside the next test and count
    // as its failed send.
    void retryAnswered()
    {
        QTRY_VERIFY_WITH_TIMEOUT(ResumeService::interrupted().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!ResumeService::instance()->isResuming(kReceiver, "movie.bin"), 10000);
    }

    QByteArray received()
    {
        QFile f(m_files + "/movie.bin");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        AppCore::_bgServerAddress = QHostAddress(QHostAddress::LocalHost);
        AppCore::_bgServerPort = 0;
    }

    void init()
    {
        m_root = m_dir.filePath(QString::number(++m_run));
        m_files = m_root + "/files";
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_root + "/prefs.sqlite");
        SaveLocationService::setFilesPath(m_files);
        SaveLocationService::setMediaPath(m_root + "/media");
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
        resetDeviceAndTransferState();
        ProvenPeerService::resetForTest();
        PeerExchanges::resetForTest();
        ResumeWire::resetForTest();
        // One process plays both devices: each has the other saved, the
        // receiver takes the sender's files by its rule.
        TrustedDeviceService::add(kReceiver, kReceiver, "mydevice", "linux");
        TrustedDeviceService::add(kSender, kSender, "mydevice", "linux");
        TrustedDeviceService::setAutoAccept(kSender, true);
        TrustedDeviceService::updateLastIp(kReceiver, kLoop);
        SendJob::ownNameSource = []() -> QCoro::Task<QString> { co_return QString(kSender); };
        SendJob::ownAddressSource = []() -> QCoro::Task<QString> { co_return QString(kLoop); };
        SendJob::stallLimit = 5s;
        ReceiveService::_transferStallLimit = 5s;
        SendJob::resumable = true;
        // Only the test of the retries lets them happen.
        ResumeService::automaticRetries = false;
        ResumeService::firstPause = 1h;
        startReceiver();
    }

    void cleanup()
    {
        relay.reset();
        core.reset();
        SendJob::bgPort = 4569;
        SendJob::stallLimit = 60s;
        SendJob::resumable = true;
        ReceiveService::_transferStallLimit = 60s;
        SendJob::ownNameSource = nullptr;
        SendJob::ownAddressSource = nullptr;
        ReceiveService::freeSpaceSource = nullptr;
        ActiveTransferService::resetForTest();
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
        AppClock::resetForTest();
    }

    // Cut after so many /receive bytes each time, then a last attempt that
    // goes through: every attempt sends only the pieces not verified yet,
    // and what is published is the file.
    void resumesAfterCuts_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("cuts");
        QTest::addColumn<bool>("restartReceiver");
        const qint64 wire = kPiece + PieceCrypto::TagBytes;
        QTest::newRow("one cut mid-piece") << 5 * kPiece + 123 << QList<qint64>{2 * wire + 5000} << false;
        QTest::newRow("cut in the head") << 3 * kPiece << QList<qint64>{40} << false;
        QTest::newRow("cut on a piece's end") << 3 * kPiece + 1 << QList<qint64>{wire + 600} << false;
        QTest::newRow("cut in the last piece") << 3 * kPiece - 7 << QList<qint64>{3 * wire - 100} << false;
        QTest::newRow("receiver restarted") << 4 * kPiece + 9 << QList<qint64>{2 * wire + 77} << true;
        // Each cut counts from its attempt's start; short enough that no
        // attempt reaches the end.
        QList<qint64> random;
        QRandomGenerator gen(21);
        for (int i = 0; i < 4; ++i)
            random << qint64(gen.bounded(int(wire * 3 / 2)));
        QTest::newRow("four random cuts") << 8 * kPiece + 1000 << random << false;
    }

    void resumesAfterCuts()
    {
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, cuts);
        QFETCH(bool, restartReceiver);
        const QByteArray original = pattern(size, quint32(size));
        const QString path = writeSource(original);

        qint64 kept = 0; // plaintext the receiver holds verified
        for (const qint64 cut : cuts) {
            relay->cutAfter = cut;
            relay->receiveLengths.clear();
            QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
            QCOMPARE(relay->receiveLengths.size(), 1);
            QCOMPARE(relay->receiveLengths[0], PieceCrypto::bodySize(size, kept / kPiece));
            QVERIFY(InterruptedSends::find(kReceiver, "movie.bin").has_value());
            // Nothing shows as a finished file; the partial file is hidden.
            QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
            QCOMPARE(visibleFiles(m_files), QStringList());
            // A cut before the body began leaves nothing on the receiver.
            QVERIFY(partialFiles(m_files).size() <= 1);
            if (restartReceiver) {
                startReceiver();
                QVERIFY(partialFiles(m_files).size() <= 1);
            }
            const std::optional<PartialReceive> partial = PartialReceives::find(kSender, "movie.bin");
            kept = partial ? PartialReceives::resumePoint(kSender, "movie.bin", size, partial->fingerprint, kPiece) : 0;
            QVERIFY(kept % kPiece == 0);
            QVERIFY(kept >= (kept > 0 ? kPiece : 0));
        }
        QStringList lines;
        relay->receiveLengths.clear();
        QCOMPARE(sendOnce(path, size, &lines), SendOutcome::Sent);
        QCOMPARE(relay->receiveLengths, QList<qint64>{PieceCrypto::bodySize(size, kept / kPiece)});
        QCOMPARE(lines, kept > 0 ? QStringList{QStringLiteral("movie.bin %1/%2").arg(kept).arg(size)} : QStringList());
        QVERIFY(received() == original);
        QCOMPARE(visibleFiles(m_files), QStringList{"movie.bin"});
        QCOMPARE(partialFiles(m_files), QStringList());
        QVERIFY(!InterruptedSends::find(kReceiver, "movie.bin"));
        QVERIFY(PartialReceives::all().isEmpty());
        // Bytes of the payloads on the wire: the file, its tags, and what the
        // cuts wasted, never more than one piece each.
        QVERIFY(relay->receiveWireBytes <= PieceCrypto::bodySize(size) + qint64(cuts.size()) * (kPiece + 16) + 4096);
    }

    // The core's own retry after an unexpected cut, and its API: the list
    // shows the cut send until it arrived.
    void retriesByItself()
    {
        const qint64 size = 5 * kPiece + 3;
        const QByteArray bytes = pattern(size, 5);
        const QString path = writeSource(bytes);
        ResumeService::automaticRetries = true;
        ResumeService::firstPause = 50ms;
        relay->cutAfter = 2 * (kPiece + 16) + 4096;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        const QList<InterruptedSend> listed = ResumeService::interrupted();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].device, kReceiver);
        QCOMPARE(listed[0].name, QStringLiteral("movie.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(received() == bytes, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ResumeService::interrupted().isEmpty(), 5000);
        QCOMPARE(relay->receiveLengths.last(), PieceCrypto::bodySize(size, 2));
    }

    // Each retry that moved bytes before it was cut again starts the pauses
    // over: five cuts in a row, each after two more pieces, are retried
    // after the first pause each time (growing pauses would take 9 s).
    void retriesAfterProgressStartOver()
    {
        const qint64 size = 12 * kPiece + 7;
        const QByteArray bytes = pattern(size, 6);
        const QString path = writeSource(bytes);
        ResumeService::automaticRetries = true;
        ResumeService::firstPause = 300ms;
        const qint64 twoPieces = 2 * (kPiece + 16) + 4096;
        relay->cutAfter = twoPieces;
        relay->laterCuts = {twoPieces, twoPieces, twoPieces, twoPieces};
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(received() == bytes, 6000);
        QCOMPARE(relay->receiveLengths.size(), 6);
        QCOMPARE(relay->receiveLengths.last(), PieceCrypto::bodySize(size, 10));
        retryAnswered();
    }

    // A retry of the core's own accord gives way to the user's next send to
    // that device: the user's send goes at once, the retry stops where it
    // was and later sends only the rest.
    void retryGivesWay()
    {
        const qint64 size = 24 * kPiece + 5;
        const QByteArray bytes = pattern(size, 13);
        const QString path = writeSource(bytes);
        ResumeService::automaticRetries = true;
        ResumeService::firstPause = 50ms;
        // Every connection crawls (about 6 MiB/s), so the retry is still
        // under way when the user sends. Set before the first send: a
        // connection the retry opened before the throttle was set could
        // stall when its reads became throttled.
        relay->throttle = 64 * 1024;
        relay->cutAfter = 2 * (kPiece + 16) + 4096;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        ResumeService *service = ResumeService::instance();
        QTRY_VERIFY_WITH_TIMEOUT(service->isResuming(kReceiver, "movie.bin"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(relay->receiveLengths.size() == 2, 5000);
        ResumeService::firstPause = 300ms;

        SendOutcome text = SendOutcome::Failed;
        {
            // The user's send holds the device for as long as its job lives.
            SendJob job(SendKind::Text, SendPeer{kReceiver, kReceiver, kLoop, 4569, true});
            QVERIFY(wn::runCoro(
                [&]() -> QCoro::Task<> { text = co_await job.run(SendItem::ofText(QStringLiteral("hello"), false)); },
                3000));
        }
        QCOMPARE(text, SendOutcome::Sent);
        // The retry stopped short of the end, with no failed send recorded
        // but the first cut's.
        QVERIFY(received().isEmpty());
        QVERIFY(InterruptedSends::find(kReceiver, "movie.bin"));
        int failedSends = 0;
        for (const TransferRecord &record : TransferHistory::records())
            failedSends += record.sent && record.failed && record.fileName == QLatin1String("movie.bin") ? 1 : 0;
        QCOMPARE(failedSends, 1);

        // Later it goes on from what the receiver kept.
        relay->throttle = 0;
        QTRY_VERIFY_WITH_TIMEOUT(received() == bytes, 20000);
        QVERIFY(relay->receiveLengths.size() >= 3);
        QVERIFY(relay->receiveLengths.last() < relay->receiveLengths[1]);
        retryAnswered();
    }

    // Giving up a cut send tells the device, which drops the prefix it kept;
    // a discard with another fingerprint leaves it alone.
    // A picked file that goes in pieces has "Sent!" as soon as the receiver
    // answers: its record first points at the user's own file, marked as
    // theirs, and at the sender's kept copy once that is whole. A record
    // removed before then takes the copy with it.
    void keptCopyFollowsAFileInPieces_data()
    {
        QTest::addColumn<bool>("removedFirst");
        QTest::newRow("copy kept") << false;
        QTest::newRow("record removed before the copy") << true;
    }

    void keptCopyFollowsAFileInPieces()
    {
        QFETCH(bool, removedFirst);
        const qint64 size = 3 * kPiece + 11;
        const QByteArray bytes = pattern(size, 21);
        const QString path = writeSource(bytes);
        SendOutcome outcome = SendOutcome::Failed;
        {
            SendJob job(SendKind::File, SendPeer{kReceiver, kReceiver, kLoop, 4569, true});
            QVERIFY(wn::runCoro(
                [&]() -> QCoro::Task<> { outcome = co_await job.run(SendItem::file("movie.bin", path, size, path)); },
                30000));
        }
        QCOMPARE(outcome, SendOutcome::Sent);
        const auto sentRecords = [] {
            QList<TransferRecord> out;
            for (const TransferRecord &r : TransferHistory::records())
                if (r.sent && r.otherDevice == kReceiver)
                    out << r;
            return out;
        };
        const TransferRecord atSent = sentRecords().value(0);
        QCOMPARE(sentRecords().size(), 1);
        QVERIFY(atSent.userFile);
        QCOMPARE(atSent.filePath, path);
        if (removedFirst) {
            QVERIFY(wn::runCoro([=]() -> QCoro::Task<> { co_await TransferHistory::remove(atSent); }));
            // The receiver's file stays; the sender's copy goes with its record.
            QTRY_COMPARE_WITH_TIMEOUT(QDir(m_files).entryList(QDir::Files | QDir::Hidden), QStringList{"movie.bin"},
                                      5000);
            QVERIFY(sentRecords().isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!sentRecords().value(0).userFile, 5000);
            const TransferRecord kept = sentRecords().value(0);
            QCOMPARE(sentRecords().size(), 1);
            QCOMPARE(kept.time, atSent.time);
            QVERIFY(kept.filePath.startsWith(m_files + "/") && kept.filePath != m_files + "/movie.bin");
            QFile copy(kept.filePath);
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QVERIFY(copy.readAll() == bytes);
            // The store holds the record as memory does.
            const std::optional<QList<TransferRecord>> stored = TransferHistory::decodeStored(
                PreferencesStore::getString(TransferHistory::keyPrefix + kReceiver).value_or(QString()));
            QVERIFY(stored && stored->size() == 1);
            QCOMPARE(stored->first().filePath, kept.filePath);
            QVERIFY(!stored->first().userFile);
        }
        QVERIFY(received() == bytes);
        QFile original(path);
        QVERIFY(original.open(QIODevice::ReadOnly) && original.readAll() == bytes);
    }

    // The receiver's disk refuses more of a file in pieces (here: the
    // process may not write files past 2.5 pieces): the payload fails, no
    // file shows, and once there is room a new send brings the file whole.
    void fileInPiecesThatCannotBeStored()
    {
        const qint64 size = 6 * kPiece + 5;
        const QByteArray bytes = pattern(size, 22);
        const QString path = writeSource(bytes);
        struct rlimit before;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = before;
        small.rlim_cur = rlim_t(2 * kPiece + kPiece / 2);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const SendOutcome outcome = sendOnce(path, size);
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(outcome != SendOutcome::Sent);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        QCOMPARE(visibleFiles(m_files), QStringList());

        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QVERIFY(received() == bytes);
        QCOMPARE(partialFiles(m_files), QStringList());
    }

    void giveUpDropsTheKeptPrefix()
    {
        const qint64 size = 3 * kPiece + 9;
        const QByteArray bytes = pattern(size, 14);
        const QString path = writeSource(bytes);
        cutAfterTwoPieces(path, size);
        if (QTest::currentTestFailed())
            return;
        const std::optional<InterruptedSend> cut = InterruptedSends::find(kReceiver, "movie.bin");
        QVERIFY(cut);

        QByteArray otherPrint = cut->fingerprint;
        otherPrint[0] = char(otherPrint[0] ^ 1);
        HttpClientResult reply;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            reply =
                co_await HttpClient::send(ResumeWire::discardRequest(kLoop, SendJob::bgPort, "movie.bin", otherPrint));
        }));
        QCOMPARE(reply.status, 404);
        QCOMPARE(partialFiles(m_files).size(), 1);

        ResumeService::instance()->giveUp(kReceiver, "movie.bin");
        QVERIFY(!InterruptedSends::find(kReceiver, "movie.bin"));
        QTRY_COMPARE_WITH_TIMEOUT(partialFiles(m_files), QStringList(), 5000);
        QVERIFY(PartialReceives::all().isEmpty());
    }

    // Resuming one by the API, and retrying all when the device is away.
    void resumeByHand()
    {
        const qint64 size = 3 * kPiece + 3;
        const QByteArray bytes = pattern(size, 6);
        const QString path = writeSource(bytes);
        relay->cutAfter = kPiece + 16 + 4096;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        // The receiver has seen the cut (until then its writes of the first
        // piece may still be under way, and a resume offered meanwhile
        // starts from what the file holds).
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        ResumeService *service = ResumeService::instance();
        QVERIFY(service);
        SendOutcome outcome = SendOutcome::Failed;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { outcome = co_await service->resume(kReceiver, "movie.bin"); }));
        QCOMPARE(outcome, SendOutcome::Sent);
        QVERIFY(received() == bytes);
        QCOMPARE(relay->receiveLengths.last(), PieceCrypto::bodySize(size, 1));
        QVERIFY(ResumeService::interrupted().isEmpty());
        int arrived = -1;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { arrived = co_await service->retryAll(); }));
        QCOMPARE(arrived, 0);
    }

    // A resume starts from zero without asking when the file is not the one
    // the kept prefix came from, or the prefix is gone.
    void mismatchStartsFromZero_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("file changed, same size") << "content";
        QTest::newRow("file grew") << "size";
        QTest::newRow("partial file gone") << "partial";
        QTest::newRow("partial too old") << "age";
        QTest::newRow("save folder changed") << "folder";
    }

    void mismatchStartsFromZero()
    {
        QFETCH(QString, change);
        const qint64 size = 4 * kPiece + 11;
        QByteArray bytes = pattern(size, 7);
        const QString path = writeSource(bytes);
        relay->cutAfter = 3 * (kPiece + 16);
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        QCOMPARE(partialFiles(m_files).size(), 1);
        QString folder = m_files;
        if (change == "content") {
            bytes[10] = char(bytes[10] ^ 1);
            writeSource(bytes);
            // The same modification time would hide nothing: the fingerprint
            // is read again whenever the time changed.
            QFile(path).setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
        } else if (change == "size") {
            bytes += "more";
            writeSource(bytes);
        } else if (change == "partial") {
            QVERIFY(QFile::remove(m_files + "/" + partialFiles(m_files).first()));
        } else if (change == "age") {
            AppClock::advanceForTest(PartialReceives::MaxAgeMs + 1000);
        } else if (change == "folder") {
            folder = m_root + "/elsewhere";
            SaveLocationService::setFilesPath(folder);
        }
        relay->receiveLengths.clear();
        QCOMPARE(sendOnce(path, bytes.size()), SendOutcome::Sent);
        QCOMPARE(relay->receiveLengths, QList<qint64>{PieceCrypto::bodySize(bytes.size())});
        QFile out(folder + "/movie.bin");
        QVERIFY(out.open(QIODevice::ReadOnly));
        QVERIFY(out.readAll() == bytes);
        QCOMPARE(partialFiles(m_files), QStringList());
    }

    // A declined offer drops what an earlier cut of it left.
    void declineDropsThePartial()
    {
        const qint64 size = 3 * kPiece;
        const QString path = writeSource(pattern(size, 3));
        relay->cutAfter = 2 * (kPiece + 16);
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        QCOMPARE(partialFiles(m_files).size(), 1);
        // A friend without auto-accept is asked about it, and nobody is there.
        TrustedDeviceService::remove(kSender);
        TrustedDeviceService::add(kSender, kSender, "friend", "linux");
        TrustedDeviceService::setAutoAccept(kSender, false);
        TransferAcceptanceService::resetForTest();
        QCOMPARE(sendOnce(path, size), SendOutcome::Declined);
        QCOMPARE(partialFiles(m_files), QStringList());
        QVERIFY(PartialReceives::all().isEmpty());
        QVERIFY(!InterruptedSends::find(kReceiver, "movie.bin"));
    }

    // A file whose rest does not fit in the free space is declined unasked,
    // the prefix an earlier cut kept counting as there: one byte short of
    // room declines and keeps the prefix, exactly the room resumes. Without
    // pieces (nothing kept) the whole file must fit.
    void freeSpaceCountsTheKeptPrefix()
    {
        const qint64 size = 4 * kPiece + 21;
        const QByteArray bytes = pattern(size, 15);
        const QString path = writeSource(bytes);
        cutAfterTwoPieces(path, size);
        if (QTest::currentTestFailed())
            return;

        qint64 free = size - 2 * kPiece - 1;
        QStringList folders;
        ReceiveService::freeSpaceSource = [&free, &folders](const QString &folder) {
            folders << folder;
            return free;
        };
        QCOMPARE(sendOnce(path, size), SendOutcome::Declined);
        QCOMPARE(folders, QStringList{m_files});
        QCOMPARE(partialFiles(m_files).size(), 1);
        QCOMPARE(relay->receiveLengths.size(), 1); // nothing more went
        free = size - 2 * kPiece;
        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QVERIFY(received() == bytes);
        QCOMPARE(relay->receiveLengths.last(), PieceCrypto::bodySize(size, 2));

        SendJob::resumable = false;
        QVERIFY(QFile::remove(QDir(m_files).filePath("movie.bin")));
        free = size - 1;
        QCOMPARE(sendOnce(path, size), SendOutcome::Declined);
        free = -1; // unknown: not held against the file
        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QVERIFY(received() == bytes);
    }

    // A cut the receiver never saw: its read of the old payload still waits
    // (for a minute) when the sender offers the file again. The new payload
    // takes over at once: the old one ends without a failed entry, and the
    // file arrives from the kept prefix.
    void newPayloadEndsAStaleOne()
    {
        const qint64 size = 4 * kPiece + 9;
        const QByteArray bytes = pattern(size, 17);
        const QString path = writeSource(bytes);
        relay->cutAfter = 2 * (kPiece + 16) + 4096;
        relay->cutsSilently = true;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(
            PartialReceives::resumePoint(kSender, "movie.bin", size,
                                         InterruptedSends::find(kReceiver, "movie.bin")->fingerprint, kPiece),
            2 * kPiece, 5000);
        QCOMPARE(ActiveTransferService::getForDevice(kSender).size(), 1); // still waiting
        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QVERIFY(received() == bytes);
        QCOMPARE(relay->receiveLengths.last(), PieceCrypto::bodySize(size, 2));
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        for (const TransferRecord &record : TransferHistory::records())
            QVERIFY2(!(record.otherDevice == kSender && record.failed), qPrintable(record.fileName));
    }

    // A file of one piece has nothing to resume: it goes whole, and a cut
    // keeps nothing on either side.
    void aFileOfOnePieceGoesWhole_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("small") << qint64(4096);
        QTest::newRow("exactly one piece") << kPiece;
    }
    void aFileOfOnePieceGoesWhole()
    {
        QFETCH(qint64, size);
        const QByteArray bytes = pattern(size, 18);
        const QString path = writeSource(bytes);
        relay->cutAfter = size / 2;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        QVERIFY(!InterruptedSends::find(kReceiver, "movie.bin"));
        QVERIFY(PartialReceives::all().isEmpty());
        QCOMPARE(QDir(m_files).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QCOMPARE(relay->receiveLengths, (QList<qint64>{size + 16, size + 16}));
        QVERIFY(received() == bytes);
    }

    // A batch to an instance paired with a secret: the next small files are
    // offered while earlier payloads go, up to the receiver's offers ahead;
    // each payload meets its own offer (files of different sizes: another
    // offer's size would be refused), a file in pieces goes alone. Without
    // the secret (it may be a plain peer) one file goes after the other.
    void batchOffersAhead_data()
    {
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("oddOnesDeclined"); // the receiver has no room for them
        QTest::newRow("paired with a secret") << true << false;
        QTest::newRow("paired with a secret, every other declined") << true << true;
        QTest::newRow("saved without one") << false << false;
    }
    void batchOffersAhead()
    {
        QFETCH(bool, secret);
        QFETCH(bool, oddOnesDeclined);
        // Odd files are larger than what the receiver says it has free.
        if (oddOnesDeclined)
            ReceiveService::freeSpaceSource = [](const QString &) -> qint64 { return 4000; };
        if (secret) {
            // Asked for its name before the proof, the receiver gives its own.
            QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await DeviceIdentity::setName(kReceiver); }));
            const QByteArray shared = QByteArray(32, 's');
            TrustedDeviceService::setPairingSecret(kReceiver, shared);
            TrustedDeviceService::setPairingSecret(kSender, shared);
        }
        QList<SendItem> items;
        QHash<QString, QByteArray> contents;
        QDir().mkpath(m_root + "/source");
        // Enough files after the one in pieces for every lane to fill.
        const int count = ResumeWire::OffersAhead + 8;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            const qint64 size = i == 6 ? 2 * kPiece + 3 : i % 2 ? 5000 + i : 1000 + 97 * i;
            contents[name] = pattern(size, 100 + i);
            const QString path = m_root + "/source/" + name;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(contents[name]) == size);
            items.append(SendItem::file(name, path, size, path));
        }

        SendJob job(SendKind::Batch, SendPeer{kReceiver, kReceiver, kLoop, 4569, true});
        // Files under way at each offer, and at each end.
        QSet<QString> underWay;
        int most = 0;
        QStringList aloneAtOffer;
        QStringList lines;
        job.onPhase = [&](SendPhase phase, const QString &line) {
            if (phase != SendPhase::Offering)
                return;
            lines << line;
            // "Waiting for acceptance (i/n)..."
            const int i = line.section('(', 1).section('/', 0, 0).toInt();
            const QString name = items.value(i - 1).name;
            underWay.insert(name);
            most = std::max(most, int(underWay.size()));
            if (underWay.contains("f06.bin"))
                aloneAtOffer << QString::number(underWay.size());
        };
        QList<SendOutcome> ends(items.size(), SendOutcome::Failed);
        const std::function<void(const SendJob::BatchEnd &)> onEnd = [&](const SendJob::BatchEnd &end) {
            ends[end.index] = end.outcome;
            underWay.remove(items[end.index].name);
        };
        qsizetype started = 0;
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                CO_VERIFY(!(co_await job.connect(std::nullopt)));
                started = co_await job.sendBatch(items, onEnd);
            },
            30000));
        QCOMPARE(started, items.size());
        QStringList expected; // the files that went, in order
        for (qsizetype i = 0; i < items.size(); ++i) {
            const bool declined = oddOnesDeclined && items[i].size > 4000;
            QCOMPARE(ends[i], declined ? SendOutcome::Declined : SendOutcome::Sent);
            if (declined)
                contents.remove(items[i].name);
            else
                expected << items[i].name;
        }
        // Each arrived once and is recorded once (several under way at
        // once, they may end in another order than given).
        QStringList arrived;
        for (const TransferRecord &r : TransferHistory::records())
            if (!r.sent && !r.failed)
                arrived << r.fileName;
        arrived.sort();
        QCOMPARE(arrived, expected);
        QCOMPARE(job.batchLanes(items), secret ? ResumeWire::OffersAhead : 1);
        QCOMPARE(most, secret ? ResumeWire::OffersAhead : 1);
        // The file in pieces was offered with nothing else under way, and
        // nothing else was offered while it went.
        QCOMPARE(aloneAtOffer, QStringList{"1"});
        QVERIFY2(lines.contains(QStringLiteral("Waiting for acceptance (7/%1)...").arg(count)),
                 qPrintable(lines.join('|')));
        for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
            QFile f(m_files + "/" + it.key());
            QVERIFY2(f.open(QIODevice::ReadOnly) && f.readAll() == it.value(), qPrintable(it.key()));
        }
        QCOMPARE(visibleFiles(m_files).size(), contents.size());
    }

    // An instance that does not announce pieces sends, and is sent, the
    // one-piece payload; nothing is kept after a cut.
    void withoutTheCapabilityOnePiece()
    {
        const qint64 size = 2 * kPiece + 5;
        const QByteArray bytes = pattern(size, 9);
        const QString path = writeSource(bytes);
        SendJob::resumable = false;
        relay->cutAfter = kPiece + 500;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        QCOMPARE(relay->receiveLengths, QList<qint64>{size + 16});
        QVERIFY(!InterruptedSends::find(kReceiver, "movie.bin"));
        QCOMPARE(partialFiles(m_files), QStringList());
        QCOMPARE(QDir(m_files).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QVERIFY(received() == bytes);
    }

    // To a plain peer (one that never says "pieces"), the handshake carries
    // the announcement, and the offer and the payload are as they always were.
    void plainPeerSeesTheOnePieceForm()
    {
        StandInPeer peer;
        SendJob::bgPort = peer.server.port();
        const qint64 size = 3 * kPiece + 1;
        const QByteArray bytes = pattern(size, 4);
        const QString path = writeSource(bytes);
        QCOMPARE(sendOnce(path, size), SendOutcome::Sent);
        QCOMPARE(peer.connectTrusted.size(), 1);
        QCOMPARE(peer.connectTrusted[0].value("pieces").toInt(), 1);
        QCOMPARE(peer.fileRequests.size(), 1);
        QCOMPARE(peer.fileRequests[0].keys(), (QStringList{"fileName", "fileSize", "senderName"}));
        QCOMPARE(peer.receives.size(), 1);
        QCOMPARE(peer.receives[0].body.size(), size + 16);
        QVERIFY(peer.plaintext(peer.receives[0]) == bytes);
    }

    // What the conversation shows of a cut send: its row with the bytes that
    // went, "Resume" sending only the rest, "Discard" forgetting it; other
    // devices' pages show nothing.
    void theConversationsList()
    {
        const qint64 size = 4 * kPiece + 5;
        const QByteArray bytes = pattern(size, 12);
        const QString path = writeSource(bytes);
        relay->cutAfter = 2 * (kPiece + 16) + 4096;
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kSender).isEmpty(), 5000);
        InterruptedSendsModel model(kReceiver);
        InterruptedSendsModel other(QStringLiteral("Tromso"));
        QCOMPARE(model.count(), 1);
        QCOMPARE(other.count(), 0);
        const QModelIndex row = model.index(0);
        QCOMPARE(row.data(InterruptedSendsModel::NameRole).toString(), QStringLiteral("movie.bin"));
        const qint64 went = row.data(InterruptedSendsModel::SentBytesRole).toLongLong();
        QVERIFY2(went >= 2 * kPiece && went < size, qPrintable(QString::number(went)));
        QCOMPARE(row.data(InterruptedSendsModel::DetailRole).toString(),
                 InterruptedSendsModel::bytesLabel(went) + " of 4.0 MB sent");

        model.resume(0);
        QVERIFY(model.busy());
        QTRY_COMPARE_WITH_TIMEOUT(model.count(), 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 5000);
        QVERIFY(received() == bytes);
        QCOMPARE(relay->receiveLengths.last(), PieceCrypto::bodySize(size, 2));

        // Cut again (another file name), then given up: the entry goes.
        QVERIFY(QFile::remove(m_files + "/movie.bin"));
        relay->cutAfter = kPiece + 16 + 100;
        relay->receiveLengths.clear();
        QFile(path).setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
        QCOMPARE(sendOnce(path, size), SendOutcome::Failed);
        QTRY_COMPARE_WITH_TIMEOUT(model.count(), 1, 5000);
        model.discard(0);
        QCOMPARE(model.count(), 0);
        QVERIFY(!InterruptedSends::find(kReceiver, "movie.bin"));
    }

    void sizeLabels_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("empty") << qint64(0) << "0.0 KB";
        QTest::newRow("kilobytes") << qint64(12 * 1024) << "12 KB";
        QTest::newRow("just under a megabyte") << qint64(1024 * 1024 - 1) << "1.0 MB";
        QTest::newRow("megabytes") << qint64(812) * 1024 * 1024 << "812 MB";
        QTest::newRow("gigabytes") << qint64(4) * 1024 * 1024 * 1024 << "4.0 GB";
    }

    void sizeLabels()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QCOMPARE(InterruptedSendsModel::bytesLabel(bytes), label);
    }
};

QTEST_GUILESS_MAIN(TestResume)
#include "test_resume.moc"

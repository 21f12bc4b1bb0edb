// The send job on its own, against a stand-in receiver on loopback: its
// outcome table (the line and the effect of every way a send ends, the same
// for a file, a text and a batch where the peer's answer is the same), and
// what a job leaves behind for each outcome: the records, the trust, the
// kept copy.

#include "coro_test.h"
#include "service_state_reset.h"
#include "send_stand_in.h"

#include "core/send_job.h"
#include "pairing/demoted_device_service.h"
#include "pairing/pairing_secret_store.h"
#include "pairing/peer_exchanges.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kPeer = QStringLiteral("Pixel 7");
const QString kIp = QStringLiteral("127.0.0.1");

QString writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QList<TransferRecord> peerRecords()
{
    QList<TransferRecord> out;
    for (const TransferRecord &r : TransferHistory::records())
        if (r.otherDevice == kPeer)
            out << r;
    return out;
}

enum class Peer {
    Accepts,
    Declines,
    RefusesPayload,
    StopsReading,
    Demoted,
    Busy403,
    Answers500,
    Gone
};

// What happens between two items of a batch to a saved peer.
enum class Meanwhile {
    PeerStartsAnExchange, // our receiving side stores the key of an exchange the peer started
    SecondSend,           // another send to the same peer starts
    ProofAsked,           // presence asks a device with a pairing secret at that address for its proof
};

// The plaintext of a payload as the stand-in decrypts it with the one key it
// holds now, or nothing when that key does not open it.
std::optional<QByteArray> opened(const StandInPeer &peer, int index)
{
    try {
        return peer.plaintext(peer.receives.at(index));
    } catch (const CryptoError &) {
        return std::nullopt;
    }
}

} // namespace

Q_DECLARE_METATYPE(SendKind)
Q_DECLARE_METATYPE(SendOutcome)
Q_DECLARE_METATYPE(SendEffect)
Q_DECLARE_METATYPE(Peer)
Q_DECLARE_METATYPE(Meanwhile)

class TestSendJob : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_root;
    int m_run = 0;
    std::unique_ptr<StandInPeer> peer;

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        m_root = m_dir.filePath(QString::number(++m_run));
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_root + "/prefs.sqlite");
        SaveLocationService::setFilesPath(m_root + "/files");
        SaveLocationService::setMediaPath(m_root + "/media");
        resetDeviceAndTransferState();
        ProvenPeerService::resetForTest();
        PeerExchanges::resetForTest();
        PairingSecretStore::setKeyFilePathForTest(m_root + "/data/pairing-wrap.key");
        peer = std::make_unique<StandInPeer>();
        SendJob::bgPort = peer->server.port();
        SendJob::ownNameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo"); };
        SendJob::ownAddressSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("192.168.1.20"); };
    }

    void cleanup()
    {
        peer->release.open();
        QCoreApplication::sendPostedEvents();
        peer.reset();
        SendJob::bgPort = 4569;
        SendJob::stallLimit = 60s;
        SendJob::ownNameSource = nullptr;
        SendJob::ownAddressSource = nullptr;
        ActiveTransferService::resetForTest();
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
        PairingSecretStore::setKeyFilePathForTest(QString());
    }

    // Every outcome has its row, in order, and the peer's answer reads and
    // acts the same whatever is sent.
    void table_data()
    {
        QTest::addColumn<SendOutcome>("outcome");
        QTest::addColumn<SendKind>("kind");
        QTest::addColumn<QString>("line");
        QTest::addColumn<SendEffect>("effect");

        const QString couldNot = QStringLiteral("Could not connect to Bergen. Try again.");
        const QString unproven = QStringLiteral(
            "Bergen answered but did not accept this connection. If it removed this device, pair again.");
        const QList<std::pair<const char *, SendKind>> kinds{
            {"file", SendKind::File}, {"text", SendKind::Text}, {"batch", SendKind::Batch}};
        for (const auto &[name, kind] : kinds) {
            QTest::addRow("trust revoked, %s", name)
                << SendOutcome::TrustRevoked << kind << QString() << SendEffect::BreakTrust;
            QTest::addRow("another 403, %s", name) << SendOutcome::Refused << kind << couldNot << SendEffect::None;
            QTest::addRow("refused without proof, %s", name)
                << SendOutcome::RefusedUnproven << kind << unproven << SendEffect::None;
            QTest::addRow("another status, %s", name)
                << SendOutcome::ConnectFailed << kind << "Could not connect. Make sure their app is open."
                << SendEffect::None;
            // Cancelled by the app's ending, which recorded it.
            QTest::addRow("cancelled, %s", name)
                << SendOutcome::Cancelled << kind << sendOutcomeStatus(SendOutcome::Failed, kind, "Bergen")
                << SendEffect::None;
        }
        QTest::newRow("file sent") << SendOutcome::Sent << SendKind::File << "Sent!" << SendEffect::None;
        QTest::newRow("text sent") << SendOutcome::Sent << SendKind::Text << "Text sent!" << SendEffect::None;
        QTest::newRow("file declined") << SendOutcome::Declined << SendKind::File << "Bergen declined the file."
                                       << SendEffect::RecordFailed;
        QTest::newRow("text declined") << SendOutcome::Declined << SendKind::Text << "Bergen declined the text."
                                       << SendEffect::RecordFailed;
        QTest::newRow("batch file declined: counted")
            << SendOutcome::Declined << SendKind::Batch << "" << SendEffect::RecordFailed;
        QTest::newRow("payload refused") << SendOutcome::PayloadRefused << SendKind::Text
                                         << "Transfer failed. Try again." << SendEffect::RecordFailed;
        QTest::newRow("file unreachable") << SendOutcome::Unreachable << SendKind::File
                                          << "Could not reach Bergen. Check network." << SendEffect::None;
        QTest::newRow("text unreachable: recorded")
            << SendOutcome::Unreachable << SendKind::Text << "Error sending text." << SendEffect::RecordFailed;
        QTest::newRow("batch unreachable")
            << SendOutcome::Unreachable << SendKind::Batch << "Error sending. Try again." << SendEffect::None;
        QTest::newRow("file stalled") << SendOutcome::Stalled << SendKind::File << "Error sending file. Try again."
                                      << SendEffect::RecordFailed;
        QTest::newRow("batch unreadable")
            << SendOutcome::FailedToRead << SendKind::Batch << "Error sending. Try again." << SendEffect::RecordFailed;
    }

    void table()
    {
        QFETCH(SendOutcome, outcome);
        QFETCH(SendKind, kind);
        QFETCH(QString, line);
        QFETCH(SendEffect, effect);
        for (int i = 0; i < int(std::size(kSendOutcomes)); ++i)
            QCOMPARE(int(kSendOutcomes[i].outcome), i);
        QCOMPARE(sendOutcomeStatus(outcome, kind, QStringLiteral("Bergen")), line);
        QCOMPARE(sendOutcomeEffect(outcome, kind), effect);
    }

    // A job against the stand-in: its outcome, and what it left.
    void outcomes_data()
    {
        QTest::addColumn<SendKind>("kind");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<Peer>("answer");
        QTest::addColumn<SendOutcome>("outcome");
        QTest::addColumn<bool>("failedRecord");

        QTest::newRow("file sent") << SendKind::File << false << Peer::Accepts << SendOutcome::Sent << false;
        QTest::newRow("file sent encrypted to a saved peer")
            << SendKind::File << true << Peer::Accepts << SendOutcome::Sent << false;
        QTest::newRow("file declined") << SendKind::File << false << Peer::Declines << SendOutcome::Declined << true;
        QTest::newRow("text payload refused")
            << SendKind::Text << false << Peer::RefusesPayload << SendOutcome::PayloadRefused << true;
        QTest::newRow("batch file stalls")
            << SendKind::Batch << false << Peer::StopsReading << SendOutcome::Stalled << true;
        QTest::newRow("file to a peer that revoked its trust")
            << SendKind::File << true << Peer::Demoted << SendOutcome::TrustRevoked << false;
        QTest::newRow("batch to a peer that revoked its trust")
            << SendKind::Batch << true << Peer::Demoted << SendOutcome::TrustRevoked << false;
        QTest::newRow("text to a peer that revoked its trust")
            << SendKind::Text << true << Peer::Demoted << SendOutcome::TrustRevoked << false;
        QTest::newRow("batch refused with another 403")
            << SendKind::Batch << true << Peer::Busy403 << SendOutcome::Refused << false;
        QTest::newRow("text to a saved peer answering 500")
            << SendKind::Text << true << Peer::Answers500 << SendOutcome::ConnectFailed << false;
        QTest::newRow("text to a saved peer gone")
            << SendKind::Text << true << Peer::Gone << SendOutcome::Unreachable << true;
        QTest::newRow("file to a peer gone") << SendKind::File << false << Peer::Gone << SendOutcome::Failed << true;
    }

    void outcomes()
    {
        QFETCH(SendKind, kind);
        QFETCH(bool, trusted);
        QFETCH(Peer, answer);
        QFETCH(SendOutcome, outcome);
        QFETCH(bool, failedRecord);

        qint64 size = 5000;
        switch (answer) {
        case Peer::Accepts: break;
        case Peer::Declines: peer->fileRequestStatus = 403; break;
        case Peer::RefusesPayload: peer->receiveStatus = 500; break;
        case Peer::StopsReading:
            // Enough to fill every buffer between the two.
            size = 32 * 1024 * 1024;
            peer->stopReading = true;
            SendJob::stallLimit = 300ms;
            break;
        case Peer::Demoted:
            peer->connectTrustedStatus = 403;
            peer->connectTrustedBody = QStringLiteral("demoted");
            break;
        case Peer::Busy403:
            peer->connectTrustedStatus = 403;
            peer->connectTrustedBody = QStringLiteral("Busy");
            break;
        case Peer::Answers500: peer->connectTrustedStatus = 500; break;
        case Peer::Gone: peer->server.close(); break;
        }
        if (trusted)
            TrustedDeviceService::add(kPeer, kPeer, TrustedDeviceService::typeFriend);
        TransferAcceptanceService::setAutoAccept(kIp);
        const QByteArray content(size, 'x');
        const QString source = writeFile(m_root + "/sources/notes.bin", content);
        SendItem item = kind == SendKind::Text ? SendItem::ofText(QStringLiteral("hello"), false)
                                               : SendItem::file("notes.bin", source, size, source);

        SendJob job(kind, SendPeer{kPeer, kPeer, kIp, peer->server.port(), trusted});
        QList<SendPhase> phases;
        job.onPhase = [&](SendPhase phase, const QString &) { phases << phase; };
        SendOutcome got = SendOutcome::Failed;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { got = co_await job.run(item); }, 30000));
        QCOMPARE(got, outcome);

        const QList<TransferRecord> records = peerRecords();
        if (outcome == SendOutcome::Sent) {
            QCOMPARE(records.size(), 1);
            QVERIFY(!records.first().failed);
            QCOMPARE(phases.last(), SendPhase::Sending);
        } else {
            QCOMPARE(records.size(), failedRecord ? 1 : 0);
        }
        if (failedRecord) {
            const TransferRecord &r = records.first();
            QVERIFY(r.failed && r.sent);
            // The user's own file, marked so that the history never deletes
            // it; nothing for a text.
            QCOMPARE(r.filePath, kind == SendKind::Text ? QString() : source);
            QCOMPARE(r.userFile, kind != SendKind::Text);
        }
        // A sent file's kept copy holds the bytes that went (before
        // encryption) and is its record's file; a file that did not go
        // leaves nothing in the save folder, not even a temporary file.
        if (kind == SendKind::File) {
            const QStringList saved = QDir(m_root + "/files").entryList(QDir::Files | QDir::Hidden);
            if (outcome == SendOutcome::Sent) {
                QCOMPARE(saved, QStringList{"notes.bin"});
                QCOMPARE(records.first().filePath, m_root + "/files/notes.bin");
                QVERIFY(!records.first().userFile);
                QFile kept(records.first().filePath);
                QVERIFY(kept.open(QIODevice::ReadOnly));
                QVERIFY(kept.readAll() == content);
            } else {
                QCOMPARE(saved, QStringList());
            }
        }
        // Only a proven verdict of the peer breaks trust; it keeps the peer
        // reachable as a temporary session.
        const bool broken = outcome == SendOutcome::TrustRevoked;
        QCOMPARE(TrustedDeviceService::isTrusted(kPeer), trusted && !broken);
        QCOMPARE(DemotedDeviceService::isDemoted(kPeer), broken);
        QCOMPARE(ReceiverSessionService::getNameForIp(kIp).has_value(), broken);
        QCOMPARE(TransferAcceptanceService::isAutoAccept(kIp), !broken);
        if (trusted && outcome != SendOutcome::Sent && outcome != SendOutcome::Unreachable)
            QVERIFY(peer->fileRequests.isEmpty());
        // Nothing is left in flight.
        for (const ActiveTransferRecord &active : ActiveTransferService::getForDevice(kPeer))
            QVERIFY(active.done);
    }

    // A peer decrypts with the key of the last /connect-trusted it answered
    // from us, and keeps only that one, as the stand-in does. Whatever
    // happens between two items of a batch, each goes under the key of the
    // batch's own reconnection and nothing from here replaces that key at
    // the peer before the batch ends; a second send waits for its turn.
    void batchKeepsItsKey_data()
    {
        QTest::addColumn<Meanwhile>("meanwhile");
        QTest::newRow("the peer starts an exchange with us") << Meanwhile::PeerStartsAnExchange;
        QTest::newRow("a second send to the peer") << Meanwhile::SecondSend;
        QTest::newRow("a proof asked at the peer's address") << Meanwhile::ProofAsked;
    }

    void batchKeepsItsKey()
    {
        QFETCH(Meanwhile, meanwhile);
        TrustedDeviceService::add(kPeer, kPeer, TrustedDeviceService::typeFriend);
        TransferAcceptanceService::setAutoAccept(kIp);
        const QByteArray firstBytes("the first file of the batch");
        const QByteArray secondBytes("the second file, a little longer");
        const QString first = writeFile(m_root + "/sources/a.bin", firstBytes);
        const QString second = writeFile(m_root + "/sources/b.bin", secondBytes);
        const SendPeer to{kPeer, kPeer, kIp, peer->server.port(), true};

        auto batch = std::make_unique<SendJob>(SendKind::Batch, to);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            CO_VERIFY(!(co_await batch->connect(std::nullopt)));
            SendItem item = SendItem::file("a.bin", first, firstBytes.size(), first);
            const SendOutcome got = co_await batch->send(std::move(item));
            CO_COMPARE(got, SendOutcome::Sent);
        }));

        SendJob other(SendKind::Text, to);
        bool otherConnecting = false;
        std::optional<SendOutcome> otherGot;
        auto sendOther = [&]() -> QCoro::Task<> {
            SendItem text = SendItem::ofText(QStringLiteral("later"), false);
            otherGot = co_await other.run(std::move(text));
        };
        switch (meanwhile) {
        case Meanwhile::PeerStartsAnExchange: SecretKeyStore::store(kIp, FileCrypto::randomBytes(32)); break;
        case Meanwhile::SecondSend:
            other.onPhase = [&](SendPhase phase, const QString &) {
                otherConnecting = otherConnecting || phase == SendPhase::Connecting;
            };
            sendOther();
            QVERIFY(otherConnecting);
            break;
        case Meanwhile::ProofAsked: {
            const QString desk = QStringLiteral("Desk");
            TrustedDeviceService::add(desk, desk, TrustedDeviceService::typeMyDevice);
            TrustedDeviceService::setPairingSecret(desk, FileCrypto::randomBytes(32));
            QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
                const bool proven = co_await ProvenPeerService::proveAt(desk, kIp, QStringLiteral("Oslo"),
                                                                        QStringLiteral("192.168.1.20"),
                                                                        QStringLiteral("linux"), peer->server.port());
                // Not asked: the stand-in never proves anything.
                CO_VERIFY(!proven);
            }));
            break;
        }
        }

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            SendItem item = SendItem::file("b.bin", second, secondBytes.size(), second);
            const SendOutcome got = co_await batch->send(std::move(item));
            CO_COMPARE(got, SendOutcome::Sent);
        }));
        QCOMPARE(peer->connectTrusted.size(), 1);
        QCOMPARE(peer->receives.size(), 2);
        QCOMPARE(opened(*peer, 0), std::optional(firstBytes));
        QCOMPARE(opened(*peer, 1), std::optional(secondBytes));
        // Saved without a pairing secret, it may be a plain peer: it is never
        // asked to keep a connection.
        for (const auto &payload : std::as_const(peer->receives))
            QVERIFY(httpHeaderValue(payload.headers, HttpReuseHeader).isEmpty());

        // The batch over, the second send reconnects and goes under its own key.
        batch.reset();
        if (meanwhile == Meanwhile::SecondSend) {
            QTRY_VERIFY_WITH_TIMEOUT(otherGot.has_value(), 5000);
            QCOMPARE(*otherGot, SendOutcome::Sent);
            QCOMPARE(peer->connectTrusted.size(), 2);
            QCOMPARE(opened(*peer, 2), std::optional(QByteArray("later")));
        }
        // Held for as long as a job lives, and no longer.
        QCOMPARE(PeerExchanges::busy(kIp), meanwhile == Meanwhile::SecondSend);
    }

    // A batch item that is no file is not offered.
    void unreadableBatchItem()
    {
        SendJob job(SendKind::Batch, SendPeer{kPeer, kPeer, kIp, peer->server.port(), false});
        SendItem item = SendItem::file("gone.bin", m_root + "/gone.bin", 10, m_root + "/gone.bin");
        SendOutcome got = SendOutcome::Sent;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { got = co_await job.send(item); }));
        QCOMPARE(got, SendOutcome::FailedToRead);
        QVERIFY(peer->fileRequests.isEmpty());
        QCOMPARE(peerRecords().size(), 1);
        QVERIFY(peerRecords().first().failed);
    }
};

QTEST_MAIN(TestSendJob)
#include "test_send_job.moc"

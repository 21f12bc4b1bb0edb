#include "core/send_job.h"

#include "core/pieced_body.h"
#include "core/turn_waiter.h"
#include "net/http_client.h"
#include "pairing/content_fingerprint.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/pairing_proof.h"
#include "pairing/piece_crypto.h"
#include "pairing/resume_wire.h"
#include "pairing/peer_exchanges.h"
#include "pairing/proof_challenges.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"
#include "presence/network_detector.h"
#include "storage/media_save_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "transfer/interrupted_sends.h"

#include <QDebug>
#include <QSet>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Plaintext read, encrypted and written per piece: memory stays flat
// whatever the file size.
constexpr qint64 kBodyPiece = 256 * 1024;

void sendLog(const QString &message)
{
    qDebug().noquote() << "[Send]" << message;
}

void textLog(const QString &message)
{
    qDebug().noquote() << "[Text]" << message;
}

class SendError : public std::runtime_error
{
public:
    explicit SendError(const QString &what, bool stalled = false)
        : std::runtime_error(what.toStdString())
        , stalled(stalled)
    {
    }
    // The bytes, or the answer after them, stopped coming.
    const bool stalled;
};

// A request that got no usable answer.
SendError noAnswer(const HttpClientResult &reply)
{
    return SendError(reply.errorString, reply.error == HttpClientResult::Error::Stalled);
}

// The file to send could not be read whole.
class ReadError : public std::runtime_error
{
public:
    explicit ReadError(const QString &what)
        : std::runtime_error(what.toStdString())
    {
    }
};

// A sent record pointing at `path`, a file this app wrote itself (the copy
// it keeps of a sent file or text) or nothing ("").
TransferRecord sentRecord(const QString &deviceName, const QString &fileName, const QString &path, qint64 size,
                          bool failed)
{
    TransferRecord record;
    record.fileName = fileName;
    record.filePath = path;
    record.fileSize = size;
    record.sent = true;
    record.otherDevice = deviceName;
    record.time = AppClock::now();
    record.failed = failed;
    return record;
}

// A sent record pointing at the user's own file (the picked or shared file
// itself, when no copy of it was kept): marked, so that removing the record
// or clearing the history never deletes it, wherever it lies (a file picked
// from the Downloads folder lies in the default files folder).
TransferRecord userFileRecord(const QString &deviceName, const QString &fileName, const QString &userPath, qint64 size,
                              bool failed)
{
    TransferRecord record = sentRecord(deviceName, fileName, userPath, size, failed);
    record.userFile = !userPath.isEmpty();
    return record;
}

bool isSentTextName(const QString &name)
{
    return name.startsWith(QStringLiteral("text_")) && name.endsWith(QStringLiteral(".txt"));
}

// A file's body for /receive, read piece by piece. With a key each piece is
// encrypted as it is read and the tag follows the last one: the same bytes as
// encrypting the whole file at once. Exactly `size` bytes of the file are
// sent; a file that shrank meanwhile fails the send. With a `copy`, every
// piece read is also written there before it is encrypted: the kept copy of
// a sent file comes from the same reads as the payload, so it is whole when
// the peer answers (a copy that cannot be written stops being written; the
// send goes on).
class FileBody
{
public:
    FileBody(const QString &path, qint64 size, const std::optional<QByteArray> &key,
             std::shared_ptr<ReceivedFileSink> copy)
        : m_file(path)
        , m_copy(std::move(copy))
        , m_remaining(size)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw ReadError(QStringLiteral("Cannot read %1: %2").arg(path, m_file.errorString()));
        if (key)
            m_encryptor = std::make_unique<FileCrypto::Encryptor>(*key);
        m_contentLength = size + (key ? FileCrypto::TagBytes : 0);
    }

    std::optional<QByteArray> nonce() const
    {
        return m_encryptor ? std::optional<QByteArray>(m_encryptor->nonce()) : std::nullopt;
    }
    qint64 contentLength() const { return m_contentLength; }

    // The next piece; empty once the whole body was given.
    QByteArray next()
    {
        if (m_done)
            return {};
        QByteArray piece;
        if (m_remaining > 0) {
            piece = m_file.read(std::min(kBodyPiece, m_remaining));
            if (piece.isEmpty())
                throw ReadError(QStringLiteral("The file ended %1 bytes early").arg(m_remaining));
            m_remaining -= piece.size();
            if (m_copy && m_copy->ok())
                m_copy->write(piece);
            if (m_encryptor)
                m_encryptor->update(piece, piece.data()); // in place
        }
        if (m_remaining == 0) {
            m_done = true;
            if (m_encryptor)
                piece += m_encryptor->finish();
        }
        return piece;
    }

private:
    QFile m_file;
    std::shared_ptr<ReceivedFileSink> m_copy;
    std::unique_ptr<FileCrypto::Encryptor> m_encryptor;
    qint64 m_remaining = 0;
    qint64 m_contentLength = 0;
    bool m_done = false;
};

QCoro::Task<QByteArray> nextPiece(std::shared_ptr<FileBody> body)
{
    co_return body->next();
}

// A /receive carrying the file at `path`, streamed.
HttpClientRequest fileReceiveRequest(const QString &ip, quint16 port, const QString &fileName, const QString &ownIp,
                                     const QString &path, qint64 size, const std::optional<QByteArray> &key,
                                     std::shared_ptr<ReceivedFileSink> copy)
{
    auto body = std::make_shared<FileBody>(path, size, key, std::move(copy));
    HttpClientRequest request = WireMessages::receiveRequest(ip, port, fileName, ownIp, false, body->nonce());
    request.contentLength = body->contentLength();
    request.bodySource = [body] { return nextPiece(body); };
    request.stallTimeout = SendJob::stallLimit;
    request.replyStallTimeout = SendJob::replyWaitLimit(request.contentLength);
    return request;
}

// A /receive carrying a small payload whole.
HttpClientRequest bytesReceiveRequest(const QString &ip, quint16 port, const QString &fileName, const QString &ownIp,
                                      const QByteArray &bytes, bool sensitive, const std::optional<QByteArray> &key)
{
    std::optional<QByteArray> nonce;
    QByteArray body = bytes;
    if (key) {
        EncryptedPayload encrypted = FileCrypto::encrypt(bytes, *key);
        body = std::move(encrypted.body);
        nonce = encrypted.nonce;
    }
    HttpClientRequest request = WireMessages::receiveRequest(ip, port, fileName, ownIp, sensitive, nonce);
    request.body = body;
    request.stallTimeout = SendJob::stallLimit;
    request.replyStallTimeout = SendJob::replyWaitLimit(body.size());
    return request;
}

// /connect-trusted to a saved peer: the reply (the caller sorts out what it
// means) and the key agreed on success, if any. Stores the key under the
// peer's address and starts the trusted session; a success without a usable
// key drops any older key, so the payload goes unencrypted as the peer expects.
struct Reconnect
{
    HttpClientResult reply;
    HandshakeOutcome outcome = HandshakeOutcome::Unreachable;
    std::optional<QByteArray> key; // agreed on success, if any
    bool pieces = false;           // the answer says it takes payloads in pieces
    int offersAhead = 1;           // offers it keeps accepted at once
};

// What the device at `ip` answers "/discover" with on `port`: the name it
// gives, and the challenge it issued to us (another instance of this app).
struct DiscoverAnswer
{
    std::optional<QString> name;
    std::optional<QByteArray> challenge;
};

QCoro::Task<DiscoverAnswer> discoverAnswerAt(QString ip, quint16 port)
{
    const HttpClientResult reply = co_await HttpClient::get(ip, port, QStringLiteral("/discover"), 2s, 2s);
    if (!reply.ok() || reply.status != 200)
        co_return DiscoverAnswer{};
    const std::optional<DeviceEntry> found = DiscoveryService::parseReply(reply.body, ip, QString());
    if (!found)
        co_return DiscoverAnswer{};
    co_return DiscoverAnswer{found->value(QStringLiteral("name")).toString(),
                             ProofChallenges::fromDiscoverReply(reply.body)};
}

QCoro::Task<Reconnect> reconnectTrusted(QString deviceName, QString ip, QString ownName, QString ownIp)
{
    const X25519KeyPair keyPair = FileCrypto::generateKeyPair();
    const QString trustType = TrustedDeviceService::getType(deviceName);
    // A peer paired with a secret: prove who we are, and believe only an
    // answer that proves the same back.
    const bool strict = TrustedDeviceService::hasPairingSecret(deviceName);
    const std::optional<QByteArray> secret = TrustedDeviceService::pairingSecret(deviceName);
    std::optional<QByteArray> proof;
    std::optional<QByteArray> challenge;
    Reconnect result;
    // Its proof goes only where it answers under its own name: an address
    // that answers under another name went to another device, which is not
    // sent our proof (a plain peer that has us saved would open a session
    // for it). The peer is not reached. The same answer carries the
    // challenge the proof covers, so that a copy of it proves nothing later.
    if (strict) {
        const DiscoverAnswer there = co_await discoverAnswerAt(ip, SendJob::bgPort);
        if (there.name && !there.name->isEmpty() && *there.name != deviceName) {
            qDebug().noquote()
                << "[Send]" << QStringLiteral("%1 answers as %2, not %3: not asked").arg(ip, *there.name, deviceName);
            result.reply.error = HttpClientResult::Error::BadResponse;
            result.reply.errorString = QStringLiteral("another device answers at that address");
            co_return result;
        }
        // A device that has shown it issues challenges gets no proof
        // without one: such a proof could be played to it from here again.
        if (!there.challenge && TrustedDeviceService::expectsProofChallenge(deviceName)) {
            qDebug().noquote() << "[Send]"
                               << QStringLiteral("%1 at %2 gave no challenge: not asked").arg(deviceName, ip);
            result.reply.error = HttpClientResult::Error::BadResponse;
            result.reply.errorString = QStringLiteral("the peer gave no challenge");
            co_return result;
        }
        challenge = there.challenge;
    }
    if (secret)
        proof = PairingProof::requestProof(*secret, ownName, deviceName, keyPair.publicKey, ownIp,
                                           challenge.value_or(QByteArray()));
    // Built before the co_await: a temporary in its expression would be
    // destroyed twice (GCC 12).
    HttpClientRequest request = WireMessages::connectTrustedRequest(ip, SendJob::bgPort, ownName, ownIp,
                                                                    keyPair.publicKey, DiscoveryService::ownPlatform(),
                                                                    trustType, proof, proof ? challenge : std::nullopt);
    if (SendJob::resumable)
        ResumeWire::announce(request);
    result.reply = co_await HttpClient::send(std::move(request));
    result.outcome = WireMessages::connectTrustedOutcome(result.reply);
    if (strict && result.reply.ok()) {
        // Only an answer with a valid proof is believed. A refusal without
        // one is still an answer (the user is told the device did not accept
        // the connection), but anyone at that address can say "not_trusted":
        // it breaks no trust. An acceptance without one counts as not
        // reaching the peer. Either way the saved record stays, nothing is
        // sent, no key is kept.
        if (result.outcome == HandshakeOutcome::TrustBroken) {
            qDebug().noquote()
                << "[Send]"
                << QStringLiteral("%1 at %2 refused the connection without proving itself").arg(deviceName, ip);
            result.outcome = HandshakeOutcome::RefusedUnproven;
            co_return result;
        }
        if (result.outcome == HandshakeOutcome::Failed)
            co_return result; // another refusal: told as for any peer
        bool proven = false;
        if (secret && result.outcome == HandshakeOutcome::Success) {
            if (const std::optional<QByteArray> peerKey = WireMessages::replyPublicKey(result.reply))
                proven = PairingProof::matches(
                    PairingProof::replyProof(*secret, ownName, deviceName, keyPair.publicKey, *peerKey, *proof),
                    WireMessages::replyProof(result.reply));
        }
        if (!proven) {
            qDebug().noquote() << "[Send]"
                               << QStringLiteral("%1 at %2 did not prove itself%3")
                                      .arg(deviceName, ip,
                                           secret ? QString()
                                                  : QStringLiteral(" (the pairing secret is unusable; pair again)"));
            result.outcome = HandshakeOutcome::Unreachable;
            result.reply.error = HttpClientResult::Error::BadResponse;
            result.reply.errorString = QStringLiteral("the peer did not prove itself");
            co_return result;
        }
    }
    if (result.outcome == HandshakeOutcome::Success) {
        std::optional<QByteArray> key;
        if (const std::optional<QByteArray> peerKey = WireMessages::replyPublicKey(result.reply)) {
            try {
                key = FileCrypto::deriveSharedKey(keyPair, *peerKey);
            } catch (const CryptoError &) {
                // An unusable peer key: no key.
            }
        }
        if (!key)
            SecretKeyStore::clear(ip);
        SessionPair::establish(ip, deviceName, key, true);
        result.key = key;
        result.pieces = SendJob::resumable && ResumeWire::announces(result.reply.body);
        result.offersAhead = result.pieces ? ResumeWire::offersAhead(result.reply.body) : 1;
        // The answer came from this address and proved the secret: it is the
        // peer's proven address now.
        if (strict)
            TrustedDeviceService::updateProvenIp(deviceName, ip);
        // It answered a proof over its challenge: it must get one from now on.
        if (strict && challenge)
            TrustedDeviceService::markProofChallenge(deviceName);
    }
    co_return result;
}


// What a reconnection's answer means for the send: nothing once connected.
std::optional<SendOutcome> reconnectOutcome(const Reconnect &reconnect)
{
    switch (reconnect.outcome) {
    case HandshakeOutcome::Success: return std::nullopt;
    case HandshakeOutcome::TrustBroken: return SendOutcome::TrustRevoked;
    case HandshakeOutcome::RefusedUnproven: return SendOutcome::RefusedUnproven;
    case HandshakeOutcome::Unreachable: return SendOutcome::Unreachable;
    case HandshakeOutcome::Refused:
    case HandshakeOutcome::Failed: break;
    }
    return reconnect.reply.status == 403 ? SendOutcome::Refused : SendOutcome::ConnectFailed;
}

// The copy of a sent file, made after the record went to the history
// pointing at the user's own file: once the copy is whole the record points
// at it instead. A record gone by then (removed, the history cleared) takes
// the copy with it.
QCoro::Task<> keepCopyAfterwards(QString path, QString name, TransferRecord record)
{
    const std::optional<QString> kept = co_await MediaSaveService::keepCopyOf(path, name);
    if (!kept)
        co_return;
    TransferRecord withCopy = record;
    withCopy.filePath = *kept;
    withCopy.userFile = false;
    if (!TransferHistory::replace(record, withCopy)) {
        QFile::remove(*kept);
        sendLog(QStringLiteral("The record of %1 went before its copy was kept; the copy is removed").arg(name));
    }
}

} // namespace

SendItem SendItem::file(QString name, QString path, qint64 size, QString source)
{
    SendItem item;
    item.name = std::move(name);
    item.path = std::move(path);
    item.size = size;
    item.source = std::move(source);
    return item;
}

SendItem SendItem::ofText(const QString &text, bool sensitive)
{
    SendItem item;
    item.name = QStringLiteral("text_%1.txt").arg(AppClock::nowMs());
    item.text = text;
    item.size = text.toUtf8().size();
    item.sensitive = sensitive;
    return item;
}

SendJob::SendJob(SendKind kind, SendPeer peer)
    : m_kind(kind)
    , m_peer(std::move(peer))
{
}

SendJob::~SendJob()
{
    if (m_exchangeKey)
        m_exchangeKey->fill(0);
}

std::chrono::milliseconds SendJob::replyWaitLimit(qint64 bodyBytes)
{
    constexpr qint64 kBytesPerSecond = 50LL * 1024 * 1024;
    const qint64 seconds = (std::max<qint64>(0, bodyBytes) + kBytesPerSecond - 1) / kBytesPerSecond;
    return stallLimit + std::chrono::seconds(seconds);
}

QCoro::Task<> SendJob::identify()
{
    if (m_ownName)
        co_return;
    QString name;
    if (ownNameSource)
        name = co_await ownNameSource();
    else
        name = co_await DeviceIdentity::getName();
    if (ownAddressSource) {
        m_ownIp = co_await ownAddressSource();
    } else {
        const QVariantMap network = co_await NetworkDetector::detect();
        m_ownIp = network.value(QStringLiteral("ip")).toString();
    }
    m_ownName = name;
}

bool SendJob::reusesConnections() const
{
    // A peer paired with a secret is another instance of this app: its
    // server keeps a connection when asked, so the offers and payloads of a
    // batch share one. Other peers get one connection per request.
    return m_peer.trusted && TrustedDeviceService::hasPairingSecret(m_peer.deviceName);
}

void SendJob::phase(SendPhase step, const QString &itemName, const QString &itemSuffix)
{
    const QString line = sendPhaseStatus(step, m_kind, m_peer.title, itemName, itemSuffix);
    if (onPhase)
        onPhase(step, line);
}

void SendJob::apply(SendOutcome outcome, const SendItem *item)
{
    switch (sendOutcomeEffect(outcome, m_kind)) {
    case SendEffect::None: break;
    case SendEffect::RecordFailed:
        // The record points at the user's own file (never deleted with it),
        // or at nothing for a text.
        if (item)
            TransferHistory::add(userFileRecord(m_peer.deviceName, item->name, item->source, item->size, true));
        break;
    case SendEffect::BreakTrust:
        // The peer no longer trusts this device: stop trusting it too, and
        // keep it reachable as a temporary session, as when it says so by
        // "/demote-trust".
        DemotedDeviceService::add(m_peer.deviceName);
        TrustedDeviceService::remove(m_peer.deviceName);
        ReceiverSessionService::addTemporary(m_peer.ip, m_peer.deviceName);
        TransferAcceptanceService::clear(m_peer.ip);
        break;
    }
}

QCoro::Task<std::optional<SendOutcome>> SendJob::connect(std::optional<SendItem> item)
{
    if (!m_peer.trusted)
        co_return std::nullopt;
    phase(SendPhase::Connecting, item ? item->name : QString(), QString());
    std::optional<SendOutcome> outcome;
    try {
        // The peer must be able to reach us back on our background server.
        if (m_kind == SendKind::File && ensureBgServerRunning)
            co_await ensureBgServerRunning();
        co_await identify();
        // The peer decrypts with the key of the last /connect-trusted it
        // answered from us: no other exchange with it from here until this
        // job's last payload has gone.
        if (!m_exchange.holds()) {
            PeerExchanges::Hold turn = co_await PeerExchanges::acquire(m_peer.ip);
            m_exchange = std::move(turn);
        }
        const Reconnect reconnect = co_await reconnectTrusted(m_peer.deviceName, m_peer.ip, *m_ownName, m_ownIp);
        outcome = reconnectOutcome(reconnect);
        if (!outcome) {
            m_exchangeKey = reconnect.key;
            m_reconnected = true;
            m_peerPieces = reconnect.pieces;
            m_offersAhead = reconnect.offersAhead;
        }
        if (outcome == SendOutcome::Unreachable)
            sendLog(QStringLiteral("%1 not reached: %2").arg(m_peer.deviceName, reconnect.reply.errorString));
    } catch (const std::exception &e) {
        sendLog(
            QStringLiteral("Reconnecting to %1 failed: %2").arg(m_peer.deviceName, QString::fromLocal8Bit(e.what())));
        outcome = SendOutcome::Unreachable;
    }
    if (outcome) {
        m_exchange = PeerExchanges::Hold();
        apply(*outcome, item ? &*item : nullptr);
    }
    co_return outcome;
}

QCoro::Task<SendOutcome> SendJob::run(SendItem item)
{
    std::optional<SendItem> connecting = item;
    const std::optional<SendOutcome> ended = co_await connect(std::move(connecting));
    if (ended)
        co_return *ended;
    co_return co_await send(std::move(item));
}

bool SendJob::goesInPieces(const SendItem &item) const
{
    return m_reconnected && m_peerPieces && m_exchangeKey && !item.path.isEmpty()
           && item.size > PieceCrypto::PieceBytes;
}

// ---------------------------------------------------------------- batches

// A batch under way: the next file to start, the files under way, and the
// lanes waiting for the others to finish (a file in pieces goes alone).
class SendJob::BatchRun
{
public:
    QList<SendItem> items;
    std::function<void(const BatchEnd &)> onEnd;
    qsizetype next = 0;
    int busy = 0;
    bool aloneUnderWay = false; // a file in pieces goes
    bool stopped = false;
    QList<std::shared_ptr<TurnWaiter>> waiting;
};

int SendJob::batchLanes(const QList<SendItem> &items) const
{
    if (!m_reconnected || m_offersAhead <= 1 || !reusesConnections())
        return 1;
    // The peer tells a payload's offer by its name: two files of one name
    // under way at once could meet the other's acceptance.
    QSet<QString> names;
    for (const SendItem &item : items) {
        if (names.contains(item.name))
            return 1;
        names.insert(item.name);
    }
    return int(std::min<qsizetype>(m_offersAhead, items.size()));
}

QCoro::Task<qsizetype> SendJob::sendBatch(QList<SendItem> items, std::function<void(const BatchEnd &)> onEnd)
{
    auto run = std::make_shared<BatchRun>();
    run->items = std::move(items);
    run->onEnd = std::move(onEnd);
    const int lanes = std::max(1, batchLanes(run->items));
    if (lanes > 1)
        sendLog(QStringLiteral("Sending %1 files to %2, up to %3 at once")
                    .arg(run->items.size())
                    .arg(m_peer.deviceName)
                    .arg(lanes));
    std::vector<QCoro::Task<>> running;
    running.reserve(lanes);
    for (int i = 0; i < lanes; ++i)
        running.push_back(batchLane(run));
    for (QCoro::Task<> &lane : running)
        co_await lane;
    co_return run->next;
}

QCoro::Task<> SendJob::batchLane(std::shared_ptr<BatchRun> run)
{
    const qsizetype n = run->items.size();
    while (!run->stopped && run->next < n) {
        // A file in pieces goes alone: its pieces have the link to
        // themselves, and a cut leaves one file to resume, not several.
        const bool alone = goesInPieces(run->items[run->next]);
        if (run->aloneUnderWay || (alone && run->busy > 0)) {
            auto waiter = std::make_shared<TurnWaiter>();
            run->waiting.append(waiter);
            co_await TurnWaiter::wait(waiter);
            continue;
        }
        const qsizetype i = run->next++;
        ++run->busy;
        run->aloneUnderWay = alone;
        const QString itemSuffix = n == 1 ? QString() : QStringLiteral(" (%1/%2)").arg(i + 1).arg(n);
        bool interrupted = false;
        // Built before the co_await (GCC 12, see the engineering notes).
        SendItem item = run->items[i];
        const SendOutcome outcome = co_await sendOne(std::move(item), itemSuffix, &interrupted);
        --run->busy;
        if (alone)
            run->aloneUnderWay = false;
        if (!batchGoesOn(outcome))
            run->stopped = true;
        if (run->onEnd)
            run->onEnd({i, outcome, interrupted});
        for (const std::shared_ptr<TurnWaiter> &waiter : std::exchange(run->waiting, {}))
            waiter->wake();
    }
}

QCoro::Task<SendOutcome> SendJob::send(SendItem item)
{
    bool interrupted = false;
    const QString noSuffix;
    const SendOutcome outcome = co_await sendOne(std::move(item), noSuffix, &interrupted);
    m_interrupted = interrupted;
    co_return outcome;
}

QCoro::Task<SendOutcome> SendJob::sendOne(SendItem item, QString itemSuffix, bool *interrupted)
{
    SendOutcome outcome = SendOutcome::Failed;
    std::optional<QString> transferId;
    std::shared_ptr<ReceivedFileSink> copy;
    // A send in pieces under way: what a cut keeps for a resume.
    std::optional<InterruptedSend> cut;
    const auto bodySent = std::make_shared<qint64>(0);
    *interrupted = false;
    try {
        if (m_kind == SendKind::Batch && !QFileInfo(item.path).isFile())
            throw ReadError(QStringLiteral("Cannot read %1").arg(item.path));
        phase(SendPhase::Offering, item.name, itemSuffix);
        co_await identify();
        // To another instance of this app, a file goes in pieces that a cut
        // does not waste: the offer carries the file's fingerprint, and the
        // acceptance says how much of it the peer kept from an earlier cut.
        // A file of one piece has nothing to resume (a resume never starts
        // in the last piece): it goes whole, without a fingerprint to read
        // or a partial file for the peer to track.
        const bool inPieces = goesInPieces(item);
        std::optional<QByteArray> fingerprint;
        qint64 modifiedMs = 0;
        if (inPieces) {
            modifiedMs = QFileInfo(item.path).lastModified().toMSecsSinceEpoch();
            fingerprint = InterruptedSends::knownFingerprint(item.path, item.size, modifiedMs);
            if (!fingerprint)
                fingerprint = co_await ContentFingerprint::ofFile(item.path, item.size);
        }
        HttpClientRequest offer = WireMessages::fileRequestRequest(m_peer.ip, port(), item.name, item.size, *m_ownName);
        offer.keepAlive = reusesConnections();
        if (fingerprint)
            ResumeWire::askPieces(offer, *fingerprint, bool(givesWay));
        const HttpClientResult ask = co_await HttpClient::send(std::move(offer));
        if (!ask.ok())
            throw noAnswer(ask);
        if (!WireMessages::fileRequestAccepted(ask)) {
            outcome = SendOutcome::Declined;
        } else {
            phase(SendPhase::Sending, item.name, itemSuffix);
            // After a reconnection, the key of that exchange, whatever the
            // store holds for the address by now (an exchange the peer
            // started with us stores its own there); otherwise the session's.
            const std::optional<QByteArray> key = m_reconnected ? m_exchangeKey : SecretKeyStore::get(m_peer.ip);
            const std::optional<qint64> from =
                fingerprint ? ResumeWire::readAccepted(ask, item.size, PieceCrypto::PieceBytes) : std::nullopt;
            // A picked file's copy is written as its payload is read, under a
            // temporary name beside its place in the save folder. A file in
            // pieces (large, or resumed: only the rest is read) has its copy
            // made after the peer's answer instead, so that neither the
            // payload nor "Sent!" waits for a second write of the whole file.
            if (m_kind == SendKind::File && !item.path.isEmpty() && !isSentTextName(item.name) && !from)
                copy = std::make_shared<ReceivedFileSink>(item.name);
            HttpClientRequest request;
            if (from && key) {
                if (*from > 0) {
                    sendLog(QStringLiteral("Resuming %1 at %2 of %3").arg(item.name).arg(*from).arg(item.size));
                    if (onResume)
                        onResume(item.name, *from, item.size);
                }
                cut = InterruptedSend{m_peer.deviceName, item.name,  item.path,   item.source, item.size,
                                      *fingerprint,      modifiedMs, int(m_kind), 0,           *from};
                request =
                    piecedReceiveRequest({m_peer.ip, port(), item.name, m_ownIp, item.path, item.size, *from, *key,
                                          stallLimit, replyWaitLimit(PieceCrypto::bodySize(item.size)), givesWay});
            } else {
                request = item.path.isEmpty() ? bytesReceiveRequest(m_peer.ip, port(), item.name, m_ownIp,
                                                                    item.text.toUtf8(), item.sensitive, key)
                                              : fileReceiveRequest(m_peer.ip, port(), item.name, m_ownIp, item.path,
                                                                   item.size, key, copy);
            }
            request.keepAlive = reusesConnections();
            const qint64 already = from.value_or(0);
            // Whole pieces the socket took, for what a cut leaves kept.
            if (cut)
                request.onProgress = [bodySent](qint64 sent, qint64) { *bodySent = sent; };
            if (m_kind == SendKind::File) {
                const QString id =
                    ActiveTransferService::start(item.name, m_peer.deviceName, true, item.size, item.source);
                transferId = id;
                if (onTransferStarted)
                    onTransferStarted(id);
                // Body bytes the socket has taken so far (ciphertext and tag
                // included), after what the peer kept from before.
                request.onProgress = [id, already, bodySent](qint64 sent, qint64) {
                    *bodySent = sent;
                    ActiveTransferService::update(id, already + sent);
                };
            }
            const HttpClientResult reply = co_await HttpClient::send(std::move(request));
            if (!reply.ok())
                throw noAnswer(reply);
            if (m_kind == SendKind::Text)
                textLog(QStringLiteral("Send response status: %1").arg(reply.status));
            if (!WireMessages::receiveSucceeded(reply)) {
                outcome = SendOutcome::PayloadRefused;
            } else {
                if (transferId)
                    ActiveTransferService::complete(*transferId);
                transferId.reset();
                co_await recordSent(item, copy.get());
                outcome = SendOutcome::Sent;
            }
        }
    } catch (const ReadError &e) {
        sendLog(QStringLiteral("Reading %1 failed: %2").arg(item.name, QString::fromLocal8Bit(e.what())));
        outcome = SendOutcome::FailedToRead;
    } catch (const SendError &e) {
        sendLog(QStringLiteral("Sending %1 failed: %2").arg(item.name, QString::fromLocal8Bit(e.what())));
        outcome = e.stalled ? SendOutcome::Stalled : SendOutcome::Failed;
    } catch (const std::exception &e) {
        sendLog(QStringLiteral("Sending %1 failed: %2").arg(item.name, QString::fromLocal8Bit(e.what())));
        outcome = SendOutcome::Failed;
    }
    // A retry of the core's own accord that the device would have had to
    // ask someone about: it stays interrupted for the user's own Resume.
    if (outcome == SendOutcome::Declined && givesWay) {
        sendLog(QStringLiteral("The device would ask about %1: left for a resume by hand").arg(item.name));
        co_return outcome;
    }
    // Stopped to let another send to this device go first: kept for later,
    // not a failure the user should see.
    const bool gaveWay = cut && outcome == SendOutcome::Failed && givesWay && givesWay();
    if (gaveWay) {
        sendLog(QStringLiteral("Sending %1 gave way to another send").arg(item.name));
        outcome = SendOutcome::Cancelled;
    }
    if (transferId) {
        ActiveTransferService::fail(*transferId);
        // A send that the app's ending abandoned was recorded by it.
        if (ActiveTransferService::wasAbandoned(*transferId))
            outcome = SendOutcome::Cancelled;
    }
    // A send in pieces that broke off (the link, the peer, the app's ending)
    // is kept for a resume; one that arrived, or that the peer refused or
    // declined, is not.
    if (outcome == SendOutcome::Failed || outcome == SendOutcome::Stalled || outcome == SendOutcome::Cancelled) {
        if (cut) {
            cut->interruptedMs = AppClock::nowMs();
            // At most what the peer verified: the pieces that left whole.
            const qint64 wholePieces = *bodySent / (PieceCrypto::PieceBytes + PieceCrypto::TagBytes);
            cut->sentBytes = std::min(cut->size, cut->sentBytes + wholePieces * PieceCrypto::PieceBytes);
            InterruptedSends::keep(*cut);
            *interrupted = true;
            if (outcome != SendOutcome::Cancelled && onInterrupted)
                onInterrupted(m_peer.deviceName, item.name);
        }
    } else if (m_kind != SendKind::Text && outcome != SendOutcome::Unreachable) {
        InterruptedSends::drop(m_peer.deviceName, item.name);
    }
    apply(outcome, &item);
    co_return outcome;
}

QCoro::Task<> SendJob::recordSent(const SendItem &item, ReceivedFileSink *copy)
{
    switch (m_kind) {
    case SendKind::Batch:
        // A file of a batch keeps no copy: its record points at the user's
        // own file, which the history must never delete with the record.
        TransferHistory::add(userFileRecord(m_peer.deviceName, item.name, item.source, item.size, false));
        co_return;
    case SendKind::Text: {
        if (item.sensitive) {
            // A sensitive text never touches the disk: it stays in memory
            // until its timed deletion, keyed by the record's own time.
            TransferRecord record = sentRecord(m_peer.deviceName, item.name, QString(), item.size, false);
            record.isSensitive = true;
            const qint64 t = record.time.toMSecsSinceEpoch();
            SensitiveDeleteService::storeContent(t, item.text);
            TransferHistory::add(record);
            SensitiveDeleteService::schedule(m_peer.deviceName, t);
            co_return;
        }
        const SaveResult saved = MediaSaveService::saveTextToDownloads(item.text.toUtf8(), item.name);
        textLog(QStringLiteral("Save result path: %1").arg(saved.path.value_or(QStringLiteral("null"))));
        textLog(QStringLiteral("Adding to history"));
        TransferRecord record =
            sentRecord(m_peer.deviceName, item.name, saved.path.value_or(QString()), item.size, false);
        record.contentUri = saved.contentUri;
        TransferHistory::add(record);
        TransferHistory::flushPendingSaves(); // the saved text has its record at once
        co_return;
    }
    case SendKind::File: break;
    }
    // Keep a copy in this device's save folder. When no copy could be made
    // (an unwritable folder, a full disk) the record points at the user's
    // own file instead, marked as theirs.
    std::optional<QString> kept;
    std::optional<QString> contentUri;
    if (isSentTextName(item.name)) {
        QFile source(item.path);
        if (source.open(QIODevice::ReadOnly)) {
            const SaveResult saved = MediaSaveService::saveTextToDownloads(source.readAll(), item.name);
            contentUri = saved.contentUri;
            kept = saved.path;
        }
    } else if (copy && copy->ok() && copy->written() == item.size) {
        // Written as the payload went: published under a free name, never
        // over an existing file (a send killed before this leaves no half
        // file behind). As durable as a copy made afterwards: the rename is
        // synced, the content is left to the system's writeback rather than
        // holding "Sent!" for a sync of the whole file.
        kept = co_await copy->commitAsync(false);
        if (!kept)
            sendLog(QStringLiteral("Keeping a copy of %1 failed: %2").arg(item.name, copy->errorString()));
    } else {
        if (copy)
            sendLog(QStringLiteral("Keeping a copy of %1 as it was sent failed (%2); copying it now")
                        .arg(item.name, copy->errorString()));
        // The copy is made after "Sent!". Until it is whole the record points
        // at the user's own file, marked as theirs (what it keeps for good if
        // the copy fails or the app ends first); then at the copy.
        const TransferRecord record = userFileRecord(m_peer.deviceName, item.name, item.source, item.size, false);
        TransferHistory::add(record);
        TransferHistory::flushPendingSaves();
        keepCopyAfterwards(item.path, item.name, record);
        co_return;
    }
    TransferRecord record = kept ? sentRecord(m_peer.deviceName, item.name, *kept, item.size, false)
                                 : userFileRecord(m_peer.deviceName, item.name, item.source, item.size, false);
    record.contentUri = contentUri;
    TransferHistory::add(record);
    // The kept copy is already in the save folder: its record goes to the
    // store now, so an end of the process cannot leave the copy without one.
    TransferHistory::flushPendingSaves();
}

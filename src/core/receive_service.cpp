#include "core/receive_service.h"

#include "core/app_core.h"
#include "core/turn_waiter.h"
#include "net/net_log.h"
#include "pairing/auto_accept_threshold_service.h"
#include "pairing/content_fingerprint.h"
#include "pairing/file_crypto.h"
#include "pairing/piece_crypto.h"
#include "pairing/resume_wire.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/free_space.h"
#include "storage/media_save_service.h"
#include "storage/partial_receives.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "transfer/transfer_log.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>

#include <memory>

using namespace WireProtocol;

namespace {

void logReceive(const QString &message)
{
    qCDebug(lcReceive).noquote() << message;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Adds the time from its making to its end to `into`: what a receive waited
// for, for its log line.
class Stopwatch
{
public:
    explicit Stopwatch(qint64 &into)
        : m_into(into)
    {
        m_timer.start();
    }
    ~Stopwatch() { m_into += m_timer.nsecsElapsed(); }
    Stopwatch(const Stopwatch &) = delete;
    Stopwatch &operator=(const Stopwatch &) = delete;

private:
    qint64 &m_into;
    QElapsedTimer m_timer;
};

QString seconds(qint64 ns)
{
    return QString::number(double(ns) / 1e9, 'f', 2);
}

// The name a receiver session holds for `address`, if the session lives.
std::optional<QString> sessionNameFor(const QString &address)
{
    if (address.isEmpty())
        return std::nullopt;
    for (const QVariantMap &s : ReceiverSessionService::getAll()) {
        if (s.value(ReceiverSessionService::keyIp).toString() == address)
            return s.value(ReceiverSessionService::keyName).toString();
    }
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------- who is asking

namespace {

// Who a transfer request comes from. The address is the connection's, and
// the name is one that a key agreement vouched for: the receiver session of
// that address (registered by /verify or /connect-trusted), the receive-mode
// sender connected from it (4567), or the peer this device paired with
// itself at that address. A name written into a body is only a claim.
struct Requester
{
    QString address;
    QString name;
    bool known = false;
};

} // namespace

static Requester requesterOn4569(const HttpRequest &request)
{
    const QString remote = request.remoteIp();
    if (const std::optional<QString> name = sessionNameFor(remote))
        return {remote, *name, true};
    if (SessionPair::isConnected() && SessionPair::peerIp() == remote)
        return {remote, SessionPair::peerName().value_or(QString()), true};
    return {remote, QString(), false};
}

// Receive mode: the sender on screen counts only once it is connected, by
// the right PIN (/verify) or a /connect-trusted the handler accepted, from
// this address. A knock alone (/connect) proves nothing: anyone can knock
// under any name.
static Requester requesterOn4567(const AppCore &core, const HttpRequest &request)
{
    const QString remote = request.remoteIp();
    if (core._senderConnected && !core._senderIp.isEmpty() && core._senderIp == remote && !core._senderName.isEmpty())
        return {remote, core._senderName, true};
    return requesterOn4569(request);
}

// ---------------------------------------------------------------- accepted offers

void ReceiveService::PendingAcceptances::insert(const QString &address, PendingAcceptance acceptance)
{
    QList<PendingAcceptance> &list = m_byAddress[address];
    list.append(std::move(acceptance));
    while (list.size() > PerAddress)
        list.removeFirst();
}

std::optional<ReceiveService::PendingAcceptance>
ReceiveService::PendingAcceptances::take(const QString &address,
                                         const std::function<bool(const PendingAcceptance &)> &answers)
{
    const auto it = m_byAddress.find(address);
    if (it == m_byAddress.end() || it->isEmpty())
        return std::nullopt;
    qsizetype chosen = it->size() - 1;
    for (qsizetype i = it->size() - 1; i >= 0; --i) {
        if (answers((*it)[i])) {
            chosen = i;
            break;
        }
    }
    PendingAcceptance taken = it->takeAt(chosen);
    if (it->isEmpty())
        m_byAddress.erase(it);
    return taken;
}

// ---------------------------------------------------------------- question turns

QCoro::Task<> ReceiveService::takeQuestionTurn(QString sender)
{
    if (!m_asking.contains(sender)) {
        m_asking.insert(sender);
        co_return;
    }
    auto waiter = std::make_shared<TurnWaiter>();
    m_questionQueue[sender].append(waiter);
    co_await TurnWaiter::wait(waiter);
}

void ReceiveService::endQuestionTurn(const QString &sender)
{
    // The turn goes to the next question from the same sender, if any.
    const auto it = m_questionQueue.find(sender);
    if (it == m_questionQueue.end()) {
        m_asking.remove(sender);
        return;
    }
    const std::shared_ptr<TurnWaiter> next = it->takeFirst();
    if (it->isEmpty())
        m_questionQueue.erase(it);
    next->wake();
}

// ---------------------------------------------------------------- /filerequest

QCoro::Task<HttpResponse> ReceiveService::_handleFileRequest(const HttpRequest &request, WireServer server)
{
    const FileRequestMessage m = WireMessages::readFileRequest(request, server);
    const bool background = server == WireServer::Background;
    const Requester who = background ? requesterOn4569(request) : requesterOn4567(m_core, request);
    const QString address = who.address;

    // A device paired with a secret is heard only at its proven address: an
    // offer in its name from anywhere else is a stranger's. And a session in
    // such a device's name speaks for that device only: an offer from its
    // address that names another device comes from whoever has the address
    // now, which has no session of its own.
    // On receive mode's port the name is the session's alone (the offer's
    // is ignored), and a session in a proven device's name away from its
    // proven address is a host that only called itself that at the PIN
    // pairing, without the user replacing the saved device by it.
    const bool unproven = ProvenPeerService::refuses(who.name, address)
                          || (background
                              && (ProvenPeerService::refuses(m.senderName, address)
                                  || (who.known && !m.senderName.isEmpty() && m.senderName != who.name
                                      && TrustedDeviceService::hasPairingSecret(who.name))));
    if (!who.known || unproven) {
        // Nobody paired or reconnected from this address: the offer names a
        // sender nothing vouches for.
        if (background) {
            if (!m_core.person().hearsBackgroundOffers())
                co_return WireMessages::textReply(403, ReplyNotAvailable);
            if (!address.isEmpty())
                _bgIncomingSizes.insert(address, m.fileSize);
            co_return WireMessages::textReply(403, ReplyNotTrusted);
        }
        co_return WireMessages::textReply(403, ReplyDeclined);
    }
    const QString name = who.name;
    // The offer's name as it would be saved: no path and no characters that
    // could make it show another extension than it has.
    const QString shownName = SaveLocationService::cleanReceivedName(m.fileName);
    if (!m.senderName.isEmpty() && m.senderName != name)
        logReceive(
            QStringLiteral("/filerequest from %1 names itself \"%2\"; using \"%3\"").arg(address, m.senderName, name));

    const qint64 limit = AutoAcceptThresholdService::getThresholdBytes();
    const bool withinLimit = AutoAcceptThresholdService::isWithinLimit(m.fileSize, limit);
    // Auto-accept relies on the announced size, to which /receive holds the
    // payload. An offer without one (absent reads as 0) is always asked
    // about: the user sees what the limit cannot judge.
    const bool sized = m.fileSize > 0;
    QPointer<ReceiveService> self(this);
    bool accepted = false;

    // What the person is asked, with the auto-accept box or without. The
    // window opens the sender's conversation when it accepts.
    IncomingQuestion question;
    question.senderName = name;
    question.senderIp = address;
    question.fileName = shownName;
    question.size = m.fileSize;
    question.viaBackground = background;
    // A retry the sender made of its own accord is not put to anyone here:
    // what would be asked is declined, and the kept prefix stays for the
    // sender's user to resume.
    const std::optional<PieceOffer> offered =
        ResumeWire::speaks(address) && m.fileSize > 0 ? ResumeWire::readOffer(request.body) : std::nullopt;
    const bool unattended = offered && offered->unattended;
    const auto ask = [this, &question, unattended](bool withBox, bool friendWording) -> QCoro::Task<IncomingAnswer> {
        if (unattended) {
            logReceive(QStringLiteral("Declined a retry of %1 without asking").arg(question.fileName));
            co_return IncomingAnswer{};
        }
        question.withAutoAcceptBox = withBox;
        question.friendWording = friendWording;
        QPointer<ReceiveService> self(this);
        co_await takeQuestionTurn(question.senderName);
        const IncomingAnswer answer = co_await m_core.person().askFileRequest(question);
        if (self)
            self->endQuestionTurn(question.senderName);
        co_return answer;
    };

    if (background && !m_core.person().hearsBackgroundOffers())
        co_return WireMessages::textReply(403, ReplyNotAvailable);

    // Nobody is asked about a file that cannot fit: it would only fail
    // part-way. What an earlier cut of this file kept counts as there
    // already (and stays for a resume once there is room); every other
    // partial file takes its room like any file.
    {
        const qint64 kept = offered ? PartialReceives::resumePoint(name, shownName, m.fileSize, offered->fingerprint,
                                                                   PieceCrypto::PieceBytes)
                                    : 0;
        const QString folder = SaveLocationService::getPathForFile(shownName);
        const qint64 free = freeSpaceSource ? freeSpaceSource(folder) : FreeSpace::at(folder);
        if (free >= 0 && free < m.fileSize - kept) {
            logReceive(QStringLiteral("Declined %1 from %2: not enough space (%3 bytes needed, %4 free in %5)")
                           .arg(shownName, name)
                           .arg(m.fileSize - kept)
                           .arg(free)
                           .arg(folder));
            co_return WireMessages::textReply(403, ReplyDeclined);
        }
    }

    if (background) {
        if (!address.isEmpty())
            _bgIncomingSizes.insert(address, m.fileSize);

        const bool saved = TrustedDeviceService::isTrusted(name);
        const QString type = saved ? TrustedDeviceService::getType(name) : QStringLiteral("nearby");
        const bool isFriend = type == TrustFriend;
        const bool persistent = isFriend && TrustedDeviceService::getAutoAccept(name);
        const bool session = TransferAcceptanceService::isAutoAccept(address);
        logReceive(QStringLiteral("/filerequest from \"%1\" (IP: %2): isTrustedFriend=%3, "
                                  "persistentAutoAccept=%4, sessionAutoAccept=%5")
                       .arg(name, address, boolText(isFriend), boolText(persistent), boolText(session)));
        question.senderSaved = saved;

        if ((persistent || session) && (!isFriend || withinLimit) && sized) {
            accepted = true;
        } else if (persistent || session) {
            const IncomingAnswer answer = co_await ask(false, false);
            accepted = answer.accepted.value_or(false);
        } else if (TransferAcceptanceService::isFirstTransferDone(address)) {
            const IncomingAnswer answer = co_await ask(true, isFriend);
            accepted = answer.accepted.value_or(false);
            if (accepted && answer.autoAccept) {
                if (isFriend)
                    TrustedDeviceService::setAutoAccept(name, true);
                else
                    TransferAcceptanceService::setAutoAccept(address);
            }
        } else {
            const IncomingAnswer answer = co_await ask(false, false);
            accepted = answer.accepted.value_or(false);
            if (accepted)
                TransferAcceptanceService::markFirstTransferDone(address);
        }
    } else {
        _incomingFileSize = m.fileSize;
        const bool session = TransferAcceptanceService::isAutoAccept(address);
        const bool isFriend = TrustedDeviceService::getType(name) == TrustFriend;

        if (session && (!isFriend || withinLimit) && sized) {
            accepted = true;
        } else if (session) {
            const IncomingAnswer answer = co_await ask(false, false);
            accepted = answer.accepted.value_or(false);
        } else if (TransferAcceptanceService::isFirstTransferDone(address)) {
            const IncomingAnswer answer = co_await ask(true, false);
            accepted = answer.accepted.value_or(false);
            if (accepted && answer.autoAccept)
                TransferAcceptanceService::setAutoAccept(address);
        } else {
            const IncomingAnswer answer = co_await ask(false, false);
            accepted = answer.accepted.value_or(false);
            if (accepted)
                TransferAcceptanceService::markFirstTransferDone(address);
        }
    }

    // Another instance that resumes cut transfers asks for the payload in
    // pieces; a declined offer drops what an earlier cut of it left.
    const std::optional<PieceOffer> &inPieces = offered;
    if (!self || !accepted) {
        if (inPieces && !unattended)
            PartialReceives::remove(name, shownName);
        co_return WireMessages::textReply(403, ReplyDeclined);
    }
    if (inPieces) {
        PendingAcceptance offer{m.fileSize, m.fileName, name};
        offer.pieces = true;
        offer.fingerprint = inPieces->fingerprint;
        offer.resumeFrom =
            PartialReceives::resumePoint(name, shownName, m.fileSize, inPieces->fingerprint, PieceCrypto::PieceBytes);
        if (offer.resumeFrom > 0)
            logReceive(QStringLiteral("Resuming %1 from %2 at %3 of %4")
                           .arg(shownName, name)
                           .arg(offer.resumeFrom)
                           .arg(m.fileSize));
        (background ? self->_bgPendingAcceptances : self->_pendingAcceptances).insert(address, offer);
        co_return ResumeWire::acceptedInPieces(offer.resumeFrom);
    }
    if (background)
        self->_bgPendingAcceptances.insert(address, {m.fileSize, m.fileName, name});
    else
        self->_pendingAcceptances.insert(address, {m.fileSize, m.fileName, name});
    co_return WireMessages::textReply(200, ReplyAccepted);
}

// ---------------------------------------------------------------- /receive

namespace {

// Where a payload goes while it arrives: the temporary file of its save
// folder, or memory for a sensitive text (which is never written to disk).
// Ciphertext passes through the streaming decryptor first; nothing reaches
// the final name before the tag has verified.
class IncomingPayload
{
public:
    // `maxBodyBytes`: what the accepted offer allows on the wire (its size,
    // and the tag when encrypted); a body that passes it is refused there.
    IncomingPayload(const QString &fileName, bool sensitive, std::optional<QByteArray> key,
                    std::optional<QByteArray> nonce, qint64 maxBodyBytes)
        : m_maxBodyBytes(maxBodyBytes)
        , m_fileName(fileName)
    {
        m_toFile = !sensitive;
        m_keepText = sensitive;
        if (key && nonce)
            m_decryptor = std::make_unique<FileCrypto::Decryptor>(*key, *nonce);
    }

    // A payload in pieces from another instance, into the partial file kept
    // for `offer` (from its accepted start). Each piece reaches the file only
    // once its tag verified, so a cut leaves a verified prefix there.
    IncomingPayload(const QString &fileName, const ReceiveService::PendingAcceptance &offer, const QByteArray &key,
                    const QByteArray &nonce, qint64 maxBodyBytes)
        : m_maxBodyBytes(maxBodyBytes)
        , m_sender(offer.senderName)
        , m_fileName(fileName)
        , m_fingerprint(offer.fingerprint)
        , m_resumeFrom(offer.resumeFrom)
    {
        const QString folder = SaveLocationService::getPathForFile(fileName);
        const PartialReceive partial =
            PartialReceives::begin(m_sender, fileName, offer.size, offer.fingerprint, folder);
        m_partialPath = partial.path;
        m_sink = std::make_unique<ReceivedFileSink>(fileName, partial.path, offer.resumeFrom);
        m_pieces = std::make_unique<PieceCrypto::Decryptor>(key, nonce, offer.size,
                                                            offer.resumeFrom / PieceCrypto::PieceBytes);
        m_digest = std::make_shared<ContentFingerprint>();
        // Pieces are large files: the disk's side of the work, and the
        // file's fingerprint, go to threads of their own while this one
        // reads and decrypts.
        m_digestWhileWriting =
            m_sink->writeInBackground([digest = m_digest](QByteArrayView bytes) { digest->update(bytes); });
        // Each piece is decrypted straight into the block the writer gathers
        // (it becomes part of the file only once its tag verified): no copy
        // of every byte on this thread.
        m_pieces->placePiecesWith([sink = m_sink.get()](qsizetype size) { return sink->spaceFor(size); });
        m_plainBytes = offer.resumeFrom;
    }

    // Creates the file a payload goes to (a payload in pieces has its file
    // already).
    QCoro::Task<> open()
    {
        if (!m_toFile || m_sink)
            co_return;
        m_sink = co_await ReceivedFileSink::open(m_fileName);
    }

    bool ok() const { return !m_sink || m_sink->ok(); }
    bool inPieces() const { return bool(m_pieces); }
    // How much of `bytes` to write before waiting for room again: in
    // pieces, no more than the rest of the piece under way, so that a new
    // piece (and the block it is decrypted into) starts only once there is
    // room for it.
    qsizetype nextWrite(QByteArrayView bytes) const
    {
        if (!m_pieces)
            return bytes.size();
        return qsizetype(std::min<qint64>(bytes.size(), std::max<qint64>(1, m_pieces->untilPieceEnd())));
    }
    // Waits while the file's writes are behind (memory stays bounded).
    QCoro::Task<> room()
    {
        if (m_sink)
            co_await m_sink->room();
    }

    // A resumed payload: the kept prefix goes into the fingerprint first
    // (read on a worker thread). False when it cannot be read whole.
    QCoro::Task<bool> hashKeptPrefix()
    {
        if (!m_pieces || m_resumeFrom == 0)
            co_return true;
        co_return co_await ContentFingerprint::feedFile(m_partialPath, m_resumeFrom, m_digest);
    }

    bool write(QByteArrayView piece)
    {
        m_bodyBytes += piece.size();
        if (m_bodyBytes > m_maxBodyBytes) {
            m_overran = true;
            return false;
        }
        if (m_pieces) {
            // A piece that cannot be stored is not kept: the decryptor stops
            // at its start.
            struct NotStored
            { };
            try {
                m_pieces->update(piece, [&](QByteArrayView plain) {
                    if (!put(plain))
                        throw NotStored{};
                    if (!m_digestWhileWriting)
                        m_digest->update(plain);
                });
            } catch (const NotStored &) {
                return false;
            }
            return true;
        }
        if (!m_decryptor)
            return put(piece);
        const QByteArray plain = m_decryptor->update(piece);
        return put(plain);
    }

    // Waits until everything taken is written (and seen by the
    // fingerprint); false when a write failed.
    QCoro::Task<bool> settle()
    {
        if (!m_sink)
            co_return true;
        co_return co_await m_sink->settle();
    }

    // Verifies the tag, and for pieces the last piece and the file's
    // fingerprint (throws CryptoError). After settle().
    void verify()
    {
        if (m_decryptor)
            m_decryptor->finish();
        if (m_pieces) {
            m_pieces->finish();
            if (m_digest->finish() != m_fingerprint)
                throw CryptoError("the file differs from its fingerprint");
        }
    }

    // The payload broke off (the link, the sender): a payload in pieces
    // keeps its verified prefix for a resume; anything else goes.
    void interrupted()
    {
        if (!m_pieces) {
            discard();
            return;
        }
        if (m_sink)
            m_sink->keep();
        PartialReceives::touch(m_sender, m_fileName);
    }

    // Publishes the verified file; nothing for a sensitive text.
    QCoro::Task<std::optional<QString>> publish()
    {
        if (!m_sink)
            co_return std::nullopt;
        const std::optional<QString> path = co_await m_sink->commitAsync();
        if (m_pieces)
            PartialReceives::remove(m_sender, m_fileName, false);
        co_return path;
    }

    void discard()
    {
        if (m_sink)
            m_sink->discard();
        if (m_pieces)
            PartialReceives::remove(m_sender, m_fileName);
    }

    qint64 bodyBytes() const { return m_bodyBytes; }
    // The body went past what the offer allows.
    bool overran() const { return m_overran; }
    qint64 plainBytes() const { return m_plainBytes; }
    QString errorString() const { return m_sink ? m_sink->errorString() : m_textError; }
    // The sensitive text, whole (valid only once verified).
    QByteArray text() const { return m_text; }

private:
    // A sensitive text is held in memory only; one larger than any text
    // the text sheet could send is refused rather than let grow memory.
    static constexpr qint64 kMaxSensitiveTextBytes = 64LL * 1024 * 1024;

    bool put(QByteArrayView plain)
    {
        m_plainBytes += plain.size();
        if (m_keepText) {
            if (m_plainBytes > kMaxSensitiveTextBytes) {
                m_textError = QStringLiteral("sensitive text too large");
                return false;
            }
            m_text.append(plain);
        }
        return !m_sink || plain.isEmpty() || m_sink->write(plain);
    }

    bool m_toFile = false;
    std::unique_ptr<ReceivedFileSink> m_sink;
    std::unique_ptr<FileCrypto::Decryptor> m_decryptor;
    std::unique_ptr<PieceCrypto::Decryptor> m_pieces;
    std::shared_ptr<ContentFingerprint> m_digest;
    bool m_keepText = false;
    QByteArray m_text;
    QString m_textError;
    qint64 m_bodyBytes = 0;
    qint64 m_plainBytes = 0;
    qint64 m_maxBodyBytes = 0;
    bool m_overran = false;
    QString m_sender;
    QString m_fileName;
    QByteArray m_fingerprint;
    QString m_partialPath;
    qint64 m_resumeFrom = 0;
    bool m_digestWhileWriting = false;
};

} // namespace

QCoro::Task<HttpResponse> ReceiveService::_handleReceive(const HttpRequest &request, WireServer server)
{
    const bool background = server == WireServer::Background;
    const QString remote = request.remoteIp();

    // 1. Only a payload whose offer was accepted, once: the offer of its
    //    name and length when several are accepted.
    const qint64 announcedLength = request.stream->contentLength();
    const auto bodySizeFor = [](const PendingAcceptance &a, bool encrypted) {
        return a.pieces ? PieceCrypto::bodySize(a.size, a.resumeFrom / PieceCrypto::PieceBytes)
                        : a.size + (encrypted ? FileCrypto::TagBytes : 0);
    };
    PendingAcceptances &pending = background ? _bgPendingAcceptances : _pendingAcceptances;
    const std::optional<PendingAcceptance> taken = pending.take(remote, [&](const PendingAcceptance &a) {
        const ReceiveHeaders h = WireMessages::readReceiveHeaders(request, a.fileName);
        return h.fileName == a.fileName && (announcedLength < 0 || announcedLength == bodySizeFor(a, h.encrypted));
    });
    if (!taken)
        co_return WireMessages::textReply(403, ReplyDeclined);
    const PendingAcceptance accepted = *taken;
    const qint64 expected = accepted.size;
    const QString acceptedFrom = accepted.senderName;
    // The offer's name (exact JSON) tells how the header's bytes read: a
    // peer's "%20" stays as sent, our percent-encoded names decode.
    const ReceiveHeaders h = WireMessages::readReceiveHeaders(request, accepted.fileName);
    // The name as it is saved, recorded and shown.
    const QString fileName = SaveLocationService::cleanReceivedName(h.fileName);

    //    No more and no less than the offer announced: its bytes, and the tag
    //    after them when encrypted. A length that says otherwise is refused
    //    before a byte is taken; a body without one is held to it as it comes.
    //    In pieces: the pieces from the accepted start, each with its tag.
    const qint64 bodySize = bodySizeFor(accepted, h.encrypted);
    const auto refuseSize = [&](qint64 got) {
        const bool longer = got > bodySize;
        qCDebug(lcReceive).noquote() << QStringLiteral("Receiving %1 refused: %2 bytes where the offer allows %3")
                                            .arg(fileName)
                                            .arg(got)
                                            .arg(bodySize);
        return WireMessages::textReply(longer ? 413 : 400, longer ? ReplyLargerThanOffered : ReplyShorterThanOffered);
    };
    if (announcedLength >= 0 && announcedLength != bodySize)
        co_return refuseSize(announcedLength);

    // 2. Who sent it. The connection's address decides: a claimed
    //    "x-sender-ip" that is not the connection's own names another peer.
    const Requester who = background ? requesterOn4569(request) : requesterOn4567(m_core, request);
    if (background && !h.senderIp.isEmpty() && h.senderIp != remote)
        qCDebug(lcNet).noquote()
            << QStringLiteral("x-sender-ip %1 differs from connection address %2; using %2").arg(h.senderIp, remote);
    // A payload whose sender's session ended after its offer was accepted
    // (the receive-mode sender left the PIN dialog, its temporary session
    // ran out, a sweep missed it) is still the one the user accepted, from
    // that sender: it goes to the sender's conversation, under the name the
    // dialog showed and the conversation opened by "Accept" carries, not to
    // a conversation named by the bare address.
    const QString senderName = who.known ? who.name : !acceptedFrom.isEmpty() ? acceptedFrom : remote;
    const QString senderIp = remote;

    // 3. The key: the one agreed with this address (at /verify or
    //    /connect-trusted); on 4567 the receive-mode session's key for the
    //    sender on screen. A body that says it is encrypted is never taken
    //    as plaintext.
    std::optional<QByteArray> key = SecretKeyStore::get(remote);
    if (!key && !background && m_core._senderConnected && remote == m_core._senderIp)
        key = m_core._sessionKey;
    std::optional<QByteArray> nonce;
    if (h.encrypted && h.nonce.size() == FileCrypto::NonceBytes)
        nonce = h.nonce;

    //    A device paired with a secret sends only from its proven address,
    //    encrypted under the key of its proven exchange, each nonce once: a
    //    request replayed or forged from elsewhere cannot meet that. The
    //    sender is the one its session names: another device at a proven
    //    device's old address sends under its own session and key. Only a
    //    payload that no session names is held to the rules of whichever
    //    proven device the address belongs to.
    if (background) {
        const bool fromSecretHolder = who.known ? TrustedDeviceService::hasPairingSecret(who.name)
                                                : ProvenPeerService::secretHolderAt(remote).has_value();
        if (fromSecretHolder) {
            const std::optional<QByteArray> provenKey =
                who.known ? ProvenPeerService::keyFor(remote, who.name) : ProvenPeerService::keyFor(remote);
            const bool acceptable = !(who.known && ProvenPeerService::refuses(who.name, remote)) && provenKey && nonce
                                    && ProvenPeerService::takeNonce(remote, *nonce);
            if (!acceptable) {
                qCDebug(lcNet).noquote()
                    << QStringLiteral("/receive from %1 refused: not encrypted under its proven key").arg(remote);
                co_return WireMessages::textReply(403, ReplyDeclined);
            }
            key = provenKey;
        }
    }

    const QString id = ActiveTransferService::start(fileName, senderName, false, expected);
    QPointer<ReceiveService> self(this);
    const auto failWith = [&](const QString &why, QLatin1StringView body) {
        qCDebug(lcReceive).noquote() << QStringLiteral("Receiving %1 failed: %2").arg(fileName, why);
        ActiveTransferService::fail(id);
        return WireMessages::textReply(500, body);
    };
    // A payload that broke off or could not be written leaves a failed
    // entry in the conversation, so the user knows something did not
    // arrive. (A forged or undecryptable one leaves nothing.) When the app
    // is ending, its ending has recorded the transfer already.
    const auto recordBroken = [&] {
        if (ActiveTransferService::wasAbandoned(id))
            return;
        TransferRecord record;
        record.fileName = fileName;
        record.fileSize = expected;
        record.otherDevice = senderName;
        record.time = AppClock::now();
        record.failed = true;
        TransferHistory::add(record);
    };
    if (h.encrypted && (!key || !nonce))
        co_return failWith(QStringLiteral("no usable key or nonce"), ReplyDecryptionFailed);
    // Pieces were agreed: never a plaintext or sensitive body instead.
    if (accepted.pieces && (!h.encrypted || h.sensitive))
        co_return failWith(QStringLiteral("not in the pieces agreed"), ReplyDecryptionFailed);

    // A newer payload of the same file from the same sender takes over from
    // one whose read still waits: it ends quietly, keeping what it verified.
    std::shared_ptr<LiveReceive> live;
    const QString liveKey = senderName + QLatin1Char('\n') + fileName;
    if (accepted.pieces) {
        if (const std::shared_ptr<LiveReceive> older = m_liveReceives.value(liveKey)) {
            logReceive(
                QStringLiteral("%1 from %2 started again; the earlier connection ends").arg(fileName, senderName));
            older->superseded = true;
            older->stream->abort();
        }
        live = std::make_shared<LiveReceive>(LiveReceive{request.stream, false});
        m_liveReceives.insert(liveKey, live);
    }
    const auto unlisted = qScopeGuard([self, live, liveKey] {
        if (self && live && self->m_liveReceives.value(liveKey) == live)
            self->m_liveReceives.remove(liveKey);
    });

    std::optional<IncomingPayload> payloadHolder;
    if (accepted.pieces)
        payloadHolder.emplace(fileName, accepted, *key, *nonce, bodySize);
    else
        payloadHolder.emplace(fileName, h.sensitive, h.encrypted ? key : std::nullopt, nonce, bodySize);
    IncomingPayload &payload = *payloadHolder;
    co_await payload.open();
    if (!payload.ok()) {
        recordBroken();
        co_return failWith(payload.errorString(), ReplyCouldNotSave);
    }
    if (!co_await payload.hashKeptPrefix()) {
        payload.discard();
        recordBroken();
        co_return failWith(QStringLiteral("the kept part cannot be read"), ReplyCouldNotSave);
    }

    // 4. The body, piece by piece. Bytes that stop moving for the stall
    //    limit end the transfer: the sender vanished.
    HttpBodyStream *stream = request.stream;
    const auto stall = _transferStallLimit;
    // Where the time goes (logged for payloads in pieces, the large ones):
    // waiting for the sender's bytes, for the disk to take earlier ones,
    // and the rest, this thread's reading and decrypting.
    QElapsedTimer took;
    took.start();
    qint64 senderNs = 0;
    qint64 diskNs = 0;
    try {
        while (true) {
            std::optional<QByteArray> piece;
            {
                const Stopwatch disk(diskNs);
                co_await payload.room();
            }
            {
                const Stopwatch sender(senderNs);
                piece = co_await stream->read(stall);
            }
            if (!piece) {
                payload.interrupted();
                if (live && live->superseded) {
                    ActiveTransferService::drop(id);
                    co_return WireMessages::textReply(500, ReplyTransferFailed);
                }
                recordBroken();
                co_return failWith(QStringLiteral("the sender stopped sending"), ReplyTransferFailed);
            }
            if (piece->isEmpty() && stream->atEnd())
                break;
            QByteArrayView rest(*piece);
            bool written = true;
            do {
                const qsizetype n = payload.nextWrite(rest);
                written = payload.write(rest.first(n));
                rest = rest.sliced(n);
                if (written && !rest.isEmpty()) {
                    const Stopwatch disk(diskNs);
                    co_await payload.room();
                }
            } while (written && !rest.isEmpty());
            if (!written) {
                payload.discard();
                if (payload.overran()) {
                    ActiveTransferService::fail(id);
                    co_return refuseSize(payload.bodyBytes());
                }
                recordBroken();
                co_return failWith(payload.errorString(), ReplyCouldNotSave);
            }
            ActiveTransferService::update(id, payload.bodyBytes());
        }
    } catch (const CryptoError &e) {
        payload.discard();
        co_return failWith(QString::fromUtf8(e.what()), ReplyDecryptionFailed);
    }

    // 5. Verify and publish: only a whole payload, as long as announced.
    const qint64 bodyNs = took.nsecsElapsed();
    const bool settled = co_await payload.settle();
    const qint64 settledNs = took.nsecsElapsed();
    if (!settled) {
        payload.discard();
        recordBroken();
        co_return failWith(payload.errorString(), ReplyCouldNotSave);
    }
    try {
        payload.verify();
    } catch (const CryptoError &e) {
        payload.discard();
        co_return failWith(QString::fromUtf8(e.what()), ReplyDecryptionFailed);
    }
    if (payload.bodyBytes() != bodySize) {
        payload.discard();
        ActiveTransferService::fail(id);
        co_return refuseSize(payload.bodyBytes());
    }
    const std::optional<QString> path = co_await payload.publish();
    if (!h.sensitive && !path) {
        recordBroken();
        co_return failWith(payload.errorString(), ReplyCouldNotSave);
    }
    if (payload.inPieces())
        logReceive(QStringLiteral("Received %1 in pieces: body %2 s (waited %3 s for the sender, %4 s for the disk), "
                                  "writes settled %5 s, synced and published %6 s")
                       .arg(fileName, seconds(bodyNs), seconds(senderNs), seconds(diskNs), seconds(settledNs - bodyNs),
                            seconds(took.nsecsElapsed() - settledNs)));

    const qint64 size = payload.plainBytes();
    logReceive(QStringLiteral("Received file: %1, size: %2").arg(fileName).arg(size));
    const QDateTime t = AppClock::now();
    if (path)
        logReceive(QStringLiteral("Save result path: %1").arg(*path));

    ActiveTransferService::complete(id);
    logReceive(QStringLiteral("Adding to history"));
    TransferRecord record;
    record.fileName = fileName;
    record.filePath = path.value_or(QString());
    record.fileSize = size;
    record.sent = false;
    record.otherDevice = senderName;
    record.time = t;
    record.isSensitive = h.sensitive;
    if (h.sensitive) {
        // Kept in memory only, until its timed deletion keyed by the
        // record's time.
        const qint64 ms = t.toMSecsSinceEpoch();
        SensitiveDeleteService::storeContent(ms, QString::fromUtf8(payload.text()));
        TransferHistory::add(record);
        SensitiveDeleteService::schedule(senderName, ms);
    } else {
        TransferHistory::add(record);
    }
    // The sender takes "ok" to mean "kept": the record is in the store before
    // the reply can leave, not a turn of the loop later.
    TransferHistory::flushPendingSaves();

    if (self)
        self->m_core.person().tellReceived(fileName, senderName, senderIp, background);
    co_return WireMessages::textReply(200, ReplyOk);
}


// ---------------------------------------------------------------- routes

ReceiveService::ReceiveService(AppCore &core)
    : QObject(&core)
    , m_core(core)
{
    for (const WireServer which : {WireServer::Background, WireServer::ReceiveMode})
        core.addRoutes(which, this, [this, which](HttpServer &server) { addRoutes(server, which); });
}

void ReceiveService::addRoutes(HttpServer &server, WireServer which)
{
    server.route("POST", QString(PathFileRequest),
                 [this, which](const HttpRequest &r) { return _handleFileRequest(r, which); });
    server.route(
        "POST", QString(PathReceive), [this, which](const HttpRequest &r) { return _handleReceive(r, which); },
        HttpBodyMode::Stream);
    if (which == WireServer::Background)
        server.route("POST", QString(PathResumeDiscard),
                     [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> { co_return _handleResumeDiscard(r); });
}

HttpResponse ReceiveService::_handleResumeDiscard(const HttpRequest &request)
{
    const Requester who = requesterOn4569(request);
    // Only from where a saved device's exchange in pieces came, and only for
    // a prefix that device left: the fingerprint must match as well.
    if (!who.known || !ResumeWire::speaks(who.address))
        return WireMessages::textReply(403, ReplyNotTrusted);
    const std::optional<std::pair<QString, QByteArray>> discard = ResumeWire::readDiscard(request.body);
    if (!discard)
        return WireMessages::textReply(400, QLatin1StringView("Bad request"));
    const QString shownName = SaveLocationService::cleanReceivedName(discard->first);
    const std::optional<PartialReceive> kept = PartialReceives::find(who.name, shownName);
    if (!kept || kept->fingerprint != discard->second)
        return WireMessages::textReply(404, QLatin1StringView("Not found"));
    PartialReceives::remove(who.name, shownName);
    logReceive(QStringLiteral("%1 gave up %2: its kept prefix is removed").arg(who.name, shownName));
    return WireMessages::textReply(200, ReplyOk);
}

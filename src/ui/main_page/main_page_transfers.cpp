// The receiving side of transfers on both servers: /filerequest decides
// whether an offered file or text is taken (at once, by an auto-accept rule,
// or by asking the user), /receive streams the payload into a temporary file
// beside its final place, decrypting as it goes, and publishes it only once
// it is whole and its tag verified. Then the history record and the
// "Received" toast.

#include "ui/main_page/main_page_state.h"

#include "app/toast_service.h"
#include "pairing/auto_accept_threshold_service.h"
#include "pairing/file_crypto.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "storage/media_save_service.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"

#include <QCoro/QCoroSignal>
#include <QDebug>

#include <memory>

using namespace WireProtocol;

namespace {

void logAutoAccept(const QString &message)
{
    qDebug().noquote() << "[AutoAccept]" << message;
}

void logText(const QString &message)
{
    qDebug().noquote() << "[Text]" << message;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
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

// Answers of the request dialogs, carried as text by DialogRequest.
const QString kAccept = QStringLiteral("accept");
const QString kAcceptAuto = QStringLiteral("accept+auto");
const QString kDecline = QStringLiteral("decline");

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
static Requester requesterOn4567(const MainPageState &page, const HttpRequest &request)
{
    const QString remote = request.remoteIp();
    if (page._senderConnected && !page._senderIp.isEmpty() && page._senderIp == remote
        && !page._senderName.isEmpty())
        return {remote, page._senderName, true};
    return requesterOn4569(request);
}

// ---------------------------------------------------------------- /filerequest

QCoro::Task<HttpResponse> MainPageState::_handleFileRequest(const HttpRequest &request, WireServer server)
{
    const FileRequestMessage m = WireMessages::readFileRequest(request, server);
    const bool background = server == WireServer::Background;
    const Requester who = background ? requesterOn4569(request) : requesterOn4567(*this, request);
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
            if (!m_mounted)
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
        logAutoAccept(QStringLiteral("/filerequest from %1 names itself \"%2\"; using \"%3\"")
                          .arg(address, m.senderName, name));

    const qint64 limit = AutoAcceptThresholdService::getThresholdBytes();
    const bool withinLimit = AutoAcceptThresholdService::isWithinLimit(m.fileSize, limit);
    // Auto-accept relies on the announced size, to which /receive holds the
    // payload. An offer without one (absent reads as 0) is always asked
    // about: the user sees what the limit cannot judge.
    const bool sized = m.fileSize > 0;
    QPointer<MainPageState> self(this);
    bool accepted = false;

    if (background) {
        if (!m_mounted)
            co_return WireMessages::textReply(403, ReplyNotAvailable);
        if (!address.isEmpty())
            _bgIncomingSizes.insert(address, m.fileSize);

        const bool saved = TrustedDeviceService::isTrusted(name);
        const QString type = saved ? TrustedDeviceService::getType(name) : QStringLiteral("nearby");
        const bool isFriend = type == TrustFriend;
        const bool persistent = isFriend && TrustedDeviceService::getAutoAccept(name);
        const bool session = TransferAcceptanceService::isAutoAccept(address);
        logAutoAccept(QStringLiteral("/filerequest from \"%1\" (IP: %2): isTrustedFriend=%3, "
                                     "persistentAutoAccept=%4, sessionAutoAccept=%5")
                          .arg(name, address, boolText(isFriend), boolText(persistent), boolText(session)));

        auto openPage = [self, name, address, saved] {
            if (self)
                self->openConnectionPage({name, std::nullopt, address.isEmpty() ? std::nullopt : std::optional(address),
                                          saved, BackgroundPort, {}});
        };

        if ((persistent || session) && (!isFriend || withinLimit) && sized) {
            accepted = true;
        } else if (persistent || session) {
            const std::optional<bool> answer = co_await _askFileRequest(name, shownName, m.fileSize, openPage);
            accepted = answer.value_or(false);
        } else if (TransferAcceptanceService::isFirstTransferDone(address)) {
            const auto [yes, autoAccept] =
                co_await _askAutoAcceptRequest(name, shownName, m.fileSize, isFriend, openPage);
            if (autoAccept) {
                if (isFriend)
                    TrustedDeviceService::setAutoAccept(name, true);
                else
                    TransferAcceptanceService::setAutoAccept(address);
            }
            accepted = yes;
        } else {
            const std::optional<bool> answer = co_await _askFileRequest(name, shownName, m.fileSize, openPage);
            accepted = answer.value_or(false);
            if (accepted)
                TransferAcceptanceService::markFirstTransferDone(address);
        }
    } else {
        _incomingFileSize = m.fileSize;
        const bool session = TransferAcceptanceService::isAutoAccept(address);
        const bool isFriend = TrustedDeviceService::getType(name) == TrustFriend;
        auto openPage = [self, name, address] {
            if (self)
                self->openConnectionPage({name, std::nullopt, address.isEmpty() ? std::nullopt : std::optional(address),
                                          false, ReceiveModePort, {}});
        };

        if (session && (!isFriend || withinLimit) && sized) {
            accepted = true;
        } else if (!m_mounted) {
            co_return WireMessages::textReply(403, ReplyDeclined);
        } else if (session) {
            const std::optional<bool> answer = co_await _askFileRequest(name, shownName, m.fileSize, openPage);
            accepted = answer.value_or(false);
        } else if (TransferAcceptanceService::isFirstTransferDone(address)) {
            const auto [yes, autoAccept] =
                co_await _askAutoAcceptRequest(name, shownName, m.fileSize, false, openPage);
            if (autoAccept)
                TransferAcceptanceService::setAutoAccept(address);
            accepted = yes;
        } else {
            const std::optional<bool> answer = co_await _askFileRequest(name, shownName, m.fileSize, openPage);
            accepted = answer.value_or(false);
            if (accepted)
                TransferAcceptanceService::markFirstTransferDone(address);
        }
    }

    if (!self || !accepted)
        co_return WireMessages::textReply(403, ReplyDeclined);
    if (background)
        self->_bgPendingAcceptances.insert(address, {m.fileSize, m.fileName});
    else
        self->_pendingAcceptances.insert(address, {m.fileSize, m.fileName});
    co_return WireMessages::textReply(200, ReplyAccepted);
}

// ---------------------------------------------------------------- request dialogs

QCoro::Task<std::optional<bool>> MainPageState::_askFileRequest(QString senderName, QString fileName, qint64 size,
                                                                std::function<void()> onAccept)
{
    QPointer<MainPageState> self(this);
    DialogRequest request(++m_nextDialogRequest);
    m_openFileRequests.insert(request.id(), &request);
    Q_EMIT fileRequestDialogRequested(request.id(), senderName, fileName, TransferRecord::sizeLabelFor(size),
                                      false, false);
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (!self)
        co_return std::nullopt;
    self->m_openFileRequests.remove(request.id());
    const std::optional<QString> answer = request.answer();
    if (!answer)
        co_return std::nullopt;
    const bool accepted = *answer == kAccept || *answer == kAcceptAuto;
    if (accepted && onAccept)
        onAccept();
    co_return accepted;
}

QCoro::Task<std::pair<bool, bool>> MainPageState::_askAutoAcceptRequest(QString senderName, QString fileName,
                                                                        qint64 size, bool isFriend,
                                                                        std::function<void()> onAccept)
{
    QPointer<MainPageState> self(this);
    DialogRequest request(++m_nextDialogRequest);
    m_openFileRequests.insert(request.id(), &request);
    Q_EMIT fileRequestDialogRequested(request.id(), senderName, fileName, TransferRecord::sizeLabelFor(size),
                                      true, isFriend);
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (!self)
        co_return std::pair{false, false};
    self->m_openFileRequests.remove(request.id());
    const QString answer = request.answer().value_or(kDecline);
    const bool accepted = answer == kAccept || answer == kAcceptAuto;
    if (accepted && onAccept)
        onAccept();
    co_return std::pair{accepted, accepted && answer == kAcceptAuto};
}

void MainPageState::_answerFileRequest(int requestId, bool accepted, bool autoAccept)
{
    if (const QPointer<DialogRequest> request = m_openFileRequests.take(requestId))
        request->setAnswer(!accepted ? kDecline : autoAccept ? kAcceptAuto : kAccept);
}

void MainPageState::_dismissFileRequest(int requestId)
{
    if (const QPointer<DialogRequest> request = m_openFileRequests.take(requestId))
        request->setAnswer(std::nullopt);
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
    {
        if (!sensitive)
            m_sink = std::make_unique<ReceivedFileSink>(fileName);
        m_keepText = sensitive;
        if (key && nonce)
            m_decryptor = std::make_unique<FileCrypto::Decryptor>(*key, *nonce);
    }

    bool ok() const { return !m_sink || m_sink->ok(); }

    bool write(QByteArrayView piece)
    {
        m_bodyBytes += piece.size();
        if (m_bodyBytes > m_maxBodyBytes) {
            m_overran = true;
            return false;
        }
        if (!m_decryptor)
            return put(piece);
        const QByteArray plain = m_decryptor->update(piece);
        return put(plain);
    }

    // Verifies the tag (throws CryptoError).
    void verify()
    {
        if (m_decryptor)
            m_decryptor->finish();
    }

    // Publishes the verified file; nothing for a sensitive text.
    QCoro::Task<std::optional<QString>> publish()
    {
        if (!m_sink)
            co_return std::nullopt;
        co_return co_await m_sink->commitAsync();
    }

    void discard()
    {
        if (m_sink)
            m_sink->discard();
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

    std::unique_ptr<ReceivedFileSink> m_sink;
    std::unique_ptr<FileCrypto::Decryptor> m_decryptor;
    bool m_keepText = false;
    QByteArray m_text;
    QString m_textError;
    qint64 m_bodyBytes = 0;
    qint64 m_plainBytes = 0;
    qint64 m_maxBodyBytes = 0;
    bool m_overran = false;
};

} // namespace

QCoro::Task<HttpResponse> MainPageState::_handleReceive(const HttpRequest &request, WireServer server)
{
    const bool background = server == WireServer::Background;
    const QString remote = request.remoteIp();

    // 1. Only a payload whose offer was accepted, once.
    QHash<QString, PendingAcceptance> &pending = background ? _bgPendingAcceptances : _pendingAcceptances;
    const auto it = pending.constFind(remote);
    if (it == pending.cend())
        co_return WireMessages::textReply(403, ReplyDeclined);
    const qint64 expected = it->size;
    // The offer's name (exact JSON) tells how the header's bytes read: a
    // peer's "%20" stays as sent, our percent-encoded names decode.
    const ReceiveHeaders h = WireMessages::readReceiveHeaders(request, it->fileName);
    pending.erase(it);
    // The name as it is saved, recorded and shown.
    const QString fileName = SaveLocationService::cleanReceivedName(h.fileName);

    //    No more and no less than the offer announced: its bytes, and the tag
    //    after them when encrypted. A length that says otherwise is refused
    //    before a byte is taken; a body without one is held to it as it comes.
    const qint64 bodySize = expected + (h.encrypted ? FileCrypto::TagBytes : 0);
    const qint64 announcedLength = request.stream->contentLength();
    const auto refuseSize = [&](qint64 got) {
        const bool longer = got > bodySize;
        qDebug().noquote() << "[FileSave]"
                           << QStringLiteral("Receiving %1 refused: %2 bytes where the offer allows %3")
                                  .arg(fileName)
                                  .arg(got)
                                  .arg(bodySize);
        return WireMessages::textReply(longer ? 413 : 400,
                                       longer ? ReplyLargerThanOffered : ReplyShorterThanOffered);
    };
    if (announcedLength >= 0 && announcedLength != bodySize)
        co_return refuseSize(announcedLength);

    // 2. Who sent it. The connection's address decides: a claimed
    //    "x-sender-ip" that is not the connection's own names another peer.
    const Requester who = background ? requesterOn4569(request) : requesterOn4567(*this, request);
    if (background && !h.senderIp.isEmpty() && h.senderIp != remote)
        qDebug().noquote() << "[BgServer]"
                           << QStringLiteral("x-sender-ip %1 differs from connection address %2; using %2")
                                  .arg(h.senderIp, remote);
    const QString senderName = who.known ? who.name : remote;
    const QString senderIp = remote;

    // 3. The key: the one agreed with this address (at /verify or
    //    /connect-trusted); on 4567 the receive-mode session's key for the
    //    sender on screen. A body that says it is encrypted is never taken
    //    as plaintext.
    std::optional<QByteArray> key = SecretKeyStore::get(remote);
    if (!key && !background && _senderConnected && remote == _senderIp)
        key = _sessionKey;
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
            const bool acceptable = !(who.known && ProvenPeerService::refuses(who.name, remote)) && provenKey
                                    && nonce && ProvenPeerService::takeNonce(remote, *nonce);
            if (!acceptable) {
                qDebug().noquote() << "[BgServer]"
                                   << QStringLiteral("/receive from %1 refused: not encrypted under its proven key")
                                          .arg(remote);
                co_return WireMessages::textReply(403, ReplyDeclined);
            }
            key = provenKey;
        }
    }

    const QString id = ActiveTransferService::start(fileName, senderName, false, expected);
    QPointer<MainPageState> self(this);
    const auto failWith = [&](const QString &why, QLatin1StringView body) {
        qDebug().noquote() << "[FileSave]" << QStringLiteral("Receiving %1 failed: %2").arg(fileName, why);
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

    IncomingPayload payload(fileName, h.sensitive, h.encrypted ? key : std::nullopt, nonce, bodySize);
    if (!payload.ok()) {
        recordBroken();
        co_return failWith(payload.errorString(), ReplyCouldNotSave);
    }

    // 4. The body, piece by piece. Bytes that stop moving for the stall
    //    limit end the transfer: the sender vanished.
    HttpBodyStream *stream = request.stream;
    const auto stall = _transferStallLimit;
    try {
        while (true) {
            const std::optional<QByteArray> piece = co_await stream->read(stall);
            if (!piece) {
                payload.discard();
                recordBroken();
                co_return failWith(QStringLiteral("the sender stopped sending"), ReplyTransferFailed);
            }
            if (piece->isEmpty() && stream->atEnd())
                break;
            if (!payload.write(*piece)) {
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

    const qint64 size = payload.plainBytes();
    logText(QStringLiteral("Received file: %1, size: %2").arg(fileName).arg(size));
    const QDateTime t = AppClock::now();
    if (path)
        logText(QStringLiteral("Save result path: %1").arg(*path));

    ActiveTransferService::complete(id);
    logText(QStringLiteral("Adding to history"));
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

    if (self && !ConnectionPage::_openDevices.contains(senderName) && self->m_mounted)
        self->_showFileReceivedDialog(fileName, senderName, senderIp, background);
    co_return WireMessages::textReply(200, ReplyOk);
}

void MainPageState::_showFileReceivedDialog(const QString &fileName, const QString &senderName,
                                            const QString &senderIp, bool isTrusted)
{
    if (!m_mounted)
        return;
    QPointer<MainPageState> self(this);
    // Files arriving one after another show as one toast naming the latest.
    const QString message = QStringLiteral("Received: %1").arg(fileName);
    ToastService::showLatest(QStringLiteral("received"), message, [self, senderName, senderIp, isTrusted] {
        if (!self)
            return;
        self->openConnectionPage({senderName, std::nullopt,
                                  senderIp.isEmpty() ? std::nullopt : std::optional(senderIp), isTrusted,
                                  isTrusted ? BackgroundPort : ReceiveModePort, {}});
    });
}

// The sending side of a conversation: the picked file (with progress), texts
// and files handed in by other apps. A saved peer is reconnected first
// (/connect-trusted on its background port, a fresh key every time); then
// each item is offered (/filerequest, which waits for the peer's user) and
// sent (/receive), encrypted when a key is held for the peer's address.
//
// A send outlives its page: once started it runs to its end and records its
// outcome in the history even when the user leaves the page meanwhile. Only
// the page's own fields (status line, chosen file) are touched through a
// QPointer, and redrawn while the page is shown.

#include "ui/connection_page/connection_page_state.h"

#include "app/toast_service.h"
#include "net/http_client.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/pairing_proof.h"
#include "pairing/proof_challenges.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/blocking_file_work.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"
#include "presence/network_detector.h"
#include "storage/media_save_service.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "transfer/media_preparation.h"
#include "transfer/quality_services.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Plaintext read, encrypted and written per piece: memory stays flat
// whatever the file size.
constexpr qint64 kBodyPiece = 256 * 1024;

const QString kTrustRemovedToast = QStringLiteral("A device was removed from your trusted list");
const QString kTrustBrokenResult = QStringLiteral("trust_broken");

void textLog(const QString &message)
{
    qDebug().noquote() << "[Text]" << message;
}

class SendError : public std::runtime_error
{
public:
    explicit SendError(const QString &what)
        : std::runtime_error(what.toStdString())
    {
    }
};

// The page as a send sees it: fixed facts taken when the send started, and
// the live state (if the page still exists) for status and choice.
struct PageRef
{
    QPointer<ConnectionPageState> page;
    QString deviceName;
    QString title;

    explicit PageRef(ConnectionPageState *state)
        : page(state)
        , deviceName(state->page().deviceName)
        , title(state->_title())
    {
    }

    bool mounted() const { return page && page->mounted(); }

    template<typename Change>
    void change(Change &&apply) const
    {
        if (!page)
            return;
        apply(*page);
        if (page->mounted())
            page->redraw();
    }

    void status(const QString &text) const
    {
        change([&](ConnectionPageState &p) { p._status = text; });
    }
};

// Deletes a temporary file when the send that made it ends, however it ends.
struct RemoveOnExit
{
    QString path;
    RemoveOnExit() = default;
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;
    ~RemoveOnExit()
    {
        if (!path.isEmpty())
            MediaPreparation::removeTemporary({path});
    }
};

// The file a send carries, as chosen when it started. `path` is what goes on
// the wire (a rebuilt PDF lies in the temporary folder and is gone after the
// send); `source` is the user's own file it stands for, which a record points
// at when this app kept no copy of its own.
struct ChosenFile
{
    QString name;
    QString path;
    qint64 size = 0;
    QString source;
};

ChosenFile chosenFileOf(const ConnectionPageState &state)
{
    const QString path = state._selectedFilePath.value_or(QString());
    return {state._selectedFileName.value_or(ConnectionPageState::fileNameFromPath(path)), path,
            state._selectedFileSize, path};
}

QCoro::Task<QString> ownName()
{
    if (auto source = ConnectionPageState::nameSourceForTest)
        co_return co_await source();
    co_return co_await DeviceIdentity::getName();
}

QCoro::Task<QString> ownAddress()
{
    if (auto source = ConnectionPageState::ipSourceForTest)
        co_return co_await source();
    const QVariantMap network = co_await NetworkDetector::detect();
    co_return network.value(QStringLiteral("ip")).toString();
}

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
TransferRecord userFileRecord(const QString &deviceName, const QString &fileName, const QString &userPath,
                              qint64 size, bool failed)
{
    TransferRecord record = sentRecord(deviceName, fileName, userPath, size, failed);
    record.userFile = !userPath.isEmpty();
    return record;
}

// A failed send: the record points at the user's own file, or at nothing for
// a text.
void addFailedRecord(const PageRef &ref, const QString &fileName, const QString &userPath, qint64 size)
{
    TransferHistory::add(userFileRecord(ref.deviceName, fileName, userPath, size, true));
}

bool isSentTextName(const QString &name)
{
    return name.startsWith(QStringLiteral("text_")) && name.endsWith(QStringLiteral(".txt"));
}

// A file's body for /receive, read piece by piece. With a key each piece is
// encrypted as it is read and the tag follows the last one: the same bytes as
// encrypting the whole file at once. Exactly `size` bytes of the file are
// sent; a file that shrank meanwhile fails the send.
class FileBody
{
public:
    FileBody(const QString &path, qint64 size, const std::optional<QByteArray> &key)
        : m_file(path)
        , m_remaining(size)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw SendError(QStringLiteral("Cannot read %1: %2").arg(path, m_file.errorString()));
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
                throw SendError(QStringLiteral("The file ended %1 bytes early").arg(m_remaining));
            m_remaining -= piece.size();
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
                                     const QString &path, qint64 size, const std::optional<QByteArray> &key)
{
    auto body = std::make_shared<FileBody>(path, size, key);
    HttpClientRequest request = WireMessages::receiveRequest(ip, port, fileName, ownIp, false, body->nonce());
    request.contentLength = body->contentLength();
    request.bodySource = [body] { return nextPiece(body); };
    request.stallTimeout = ConnectionPageState::_transferStallLimit;
    request.replyStallTimeout = ConnectionPageState::_replyWaitLimit(request.contentLength);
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
    request.stallTimeout = ConnectionPageState::_transferStallLimit;
    request.replyStallTimeout = ConnectionPageState::_replyWaitLimit(body.size());
    return request;
}

// The peer said it no longer trusts this device (403 "demoted" or
// "not_trusted"): stop trusting it too and leave its page.
void breakTrust(const PageRef &ref, const QString &ip, bool keepAsTemporary)
{
    DemotedDeviceService::add(ref.deviceName);
    TrustedDeviceService::remove(ref.deviceName);
    if (keepAsTemporary) {
        ReceiverSessionService::addTemporary(ip, ref.deviceName);
        TransferAcceptanceService::clear(ip);
    }
    if (ref.mounted()) {
        ToastService::show(kTrustRemovedToast);
        Q_EMIT ref.page->closeRequested(kTrustBrokenResult);
    }
}

// /connect-trusted to a saved peer: the reply (the caller sorts out what it
// means) and the key agreed on success, if any. Stores the key under the
// peer's address and starts the trusted session; a success without a usable
// key drops any older key, so the payload goes unencrypted as the peer expects.
struct Reconnect
{
    HttpClientResult reply;
    HandshakeOutcome outcome = HandshakeOutcome::Unreachable;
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
    const HttpClientResult reply =
        co_await HttpClient::get(ip, port, QStringLiteral("/discover"), 2s, 2s);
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
        const DiscoverAnswer there = co_await discoverAnswerAt(ip, ConnectionPageState::_bgPortForTest);
        if (there.name && !there.name->isEmpty() && *there.name != deviceName) {
            qDebug().noquote() << "[Send]"
                               << QStringLiteral("%1 answers as %2, not %3: not asked").arg(ip, *there.name, deviceName);
            result.reply.error = HttpClientResult::Error::BadResponse;
            result.reply.errorString = QStringLiteral("another device answers at that address");
            co_return result;
        }
        // A device that has shown it issues challenges gets no proof
        // without one: such a proof could be played to it from here again.
        if (!there.challenge && TrustedDeviceService::expectsProofChallenge(deviceName)) {
            qDebug().noquote() << "[Send]" << QStringLiteral("%1 at %2 gave no challenge: not asked").arg(deviceName, ip);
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
    HttpClientRequest request = WireMessages::connectTrustedRequest(
        ip, ConnectionPageState::_bgPortForTest, ownName, ownIp, keyPair.publicKey, DiscoveryService::ownPlatform(),
        trustType, proof, proof ? challenge : std::nullopt);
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
            qDebug().noquote() << "[Send]"
                               << QStringLiteral("%1 at %2 refused the connection without proving itself")
                                      .arg(deviceName, ip);
            result.outcome = HandshakeOutcome::RefusedUnproven;
            co_return result;
        }
        if (result.outcome == HandshakeOutcome::Failed)
            co_return result; // another refusal: told as for any peer
        bool proven = false;
        if (secret && result.outcome == HandshakeOutcome::Success) {
            if (const std::optional<QByteArray> peerKey = WireMessages::replyPublicKey(result.reply))
                proven = PairingProof::matches(PairingProof::replyProof(*secret, ownName, deviceName,
                                                                        keyPair.publicKey, *peerKey, *proof),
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

QString couldNotConnectTo(const QString &title)
{
    return QStringLiteral("Could not connect to %1. Try again.").arg(title);
}

const QString kCouldNotConnect = QStringLiteral("Could not connect. Make sure their app is open.");

// A device paired with a secret answered with a refusal it did not prove.
QString refusedUnproven(const QString &title)
{
    return QStringLiteral("%1 answered but did not accept this connection. "
                          "If it removed this device, pair again.")
        .arg(title);
}

// ---------------------------------------------------------------------------
// One file, offered then streamed.

QCoro::Task<> sendFileViaPort(PageRef ref, ChosenFile file, QString ip, quint16 port)
{
    ref.status(QStringLiteral("Requesting permission..."));
    std::optional<QString> transferId;
    bool recorded = false;
    try {
        const QString name = co_await ownName();
        const QString ownIp = co_await ownAddress();

        const HttpClientResult ask =
            co_await HttpClient::send(WireMessages::fileRequestRequest(ip, port, file.name, file.size, name));
        if (!ask.ok())
            throw SendError(ask.errorString);
        if (!WireMessages::fileRequestAccepted(ask)) {
            addFailedRecord(ref, file.name, file.source, file.size);
            ref.status(QStringLiteral("%1 declined the file.").arg(ref.title));
            co_return;
        }

        ref.status(QStringLiteral("Sending %1...").arg(file.name));
        const std::optional<QByteArray> key = SecretKeyStore::get(ip);
        HttpClientRequest request = fileReceiveRequest(ip, port, file.name, ownIp, file.path, file.size, key);

        const QString id = ActiveTransferService::start(file.name, ref.deviceName, true, file.size, file.source);
        transferId = id;
        if (ref.mounted()) {
            ref.page->_reloadHistory();
            ref.page->_startProgressTimer();
        }
        // Body bytes the socket has taken so far (ciphertext and tag included).
        request.onProgress = [id](qint64 sent, qint64) { ActiveTransferService::update(id, sent); };

        const HttpClientResult reply = co_await HttpClient::send(std::move(request));
        if (!reply.ok())
            throw SendError(reply.errorString);

        if (!WireMessages::receiveSucceeded(reply)) {
            ActiveTransferService::fail(id);
            transferId.reset();
            if (!ActiveTransferService::wasAbandoned(id))
                addFailedRecord(ref, file.name, file.source, file.size);
            recorded = true;
            ref.status(QStringLiteral("Transfer failed. Try again."));
            co_return;
        }

        ActiveTransferService::complete(id);
        transferId.reset();
        // Keep a copy in this device's save folder. When no copy could be
        // made (an unwritable folder, a full disk) the record points at the
        // user's own file instead, marked as theirs.
        std::optional<QString> kept;
        std::optional<QString> contentUri;
        if (isSentTextName(file.name)) {
            QFile source(file.path);
            if (source.open(QIODevice::ReadOnly)) {
                const SaveResult saved = MediaSaveService::saveTextToDownloads(source.readAll(), file.name);
                contentUri = saved.contentUri;
                kept = saved.path;
            }
        } else {
            kept = co_await ConnectionPageState::_saveSentFileCopyFromPath(file.path, file.name);
        }
        TransferRecord record = kept ? sentRecord(ref.deviceName, file.name, *kept, file.size, false)
                                     : userFileRecord(ref.deviceName, file.name, file.source, file.size, false);
        record.contentUri = contentUri;
        TransferHistory::add(record);
        // The kept copy is already in the save folder: its record goes to
        // the store now, so an end of the process cannot leave the copy
        // without one.
        TransferHistory::flushPendingSaves();
        recorded = true;
        ref.change([](ConnectionPageState &p) {
            p._selectedFileName.reset();
            p._selectedFilePath.reset();
            p._selectedFileSize = 0;
            p._status = QStringLiteral("Sent!");
        });
    } catch (const std::exception &e) {
        qDebug().noquote() << "[Send] Sending" << file.name << "failed:" << e.what();
        if (transferId)
            ActiveTransferService::fail(*transferId);
        // A send that the app's ending abandoned was recorded by it.
        if (!recorded && !(transferId && ActiveTransferService::wasAbandoned(*transferId)))
            addFailedRecord(ref, file.name, file.source, file.size);
        ref.status(QStringLiteral("Error sending file. Try again."));
    }
}

QCoro::Task<> connectTrustedAndSend(PageRef ref, ChosenFile file, QString ip)
{
    const QString unreachable = QStringLiteral("Could not reach %1. Check network.").arg(ref.title);
    ref.status(QStringLiteral("Connecting to %1...").arg(ref.title));
    Reconnect reconnect;
    try {
        // The peer must be able to reach us back on our background server.
        if (auto ensure = ConnectionPageState::ensureBgServerRunning)
            co_await ensure();
        const QString name = co_await ownName();
        const QString ownIp = co_await ownAddress();
        reconnect = co_await reconnectTrusted(ref.deviceName, ip, name, ownIp);
    } catch (const std::exception &) {
        ref.status(unreachable);
        co_return;
    }

    switch (reconnect.outcome) {
    case HandshakeOutcome::Success:
        co_await sendFileViaPort(ref, file, ip, ConnectionPageState::_bgPortForTest);
        break;
    case HandshakeOutcome::TrustBroken:
        breakTrust(ref, ip, true);
        break;
    case HandshakeOutcome::Unreachable:
        ref.status(unreachable);
        break;
    case HandshakeOutcome::RefusedUnproven:
        ref.status(refusedUnproven(ref.title));
        break;
    default:
        ref.status(reconnect.reply.status == 403 ? couldNotConnectTo(ref.title) : kCouldNotConnect);
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points

void ConnectionPageState::doSend()
{
    _doSend();
}

QCoro::Task<> ConnectionPageState::_doSend()
{
    if (!_selectedFilePath || _isSending || !m_page.ip)
        co_return;
    const PageRef ref(this);
    const QString ip = *m_page.ip;
    const bool trusted = m_page.isTrusted;
    const quint16 port = m_page.port;
    const ChosenFile file = chosenFileOf(*this);
    const int pdfLevel = _pdfQuality;
    _isSending = true;
    _status = QStringLiteral("Connecting...");
    if (mounted())
        redraw();

    // A PDF below "Original" goes as a rebuilt copy in the temporary folder,
    // which is deleted however the send ends.
    ChosenFile sending = file;
    RemoveOnExit copy;
    if (file.name.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive) && pdfLevel <= 99) {
        ref.status(QStringLiteral("Compressing PDF..."));
        QString failure;
        try {
            const QString rebuilt = co_await _compressPdf(file.path, pdfLevel);
            copy.path = rebuilt;
        } catch (const std::exception &e) {
            failure = QString::fromStdString(e.what());
        }
        if (copy.path.isEmpty()) {
            // Nothing was offered to the peer; the choice stays for another try.
            qDebug().noquote() << "[Send] Compressing" << file.name << "failed:" << failure;
            ref.change([&](ConnectionPageState &p) {
                p._status = failure.isEmpty() ? QStringLiteral("Could not compress the PDF.")
                                              : QStringLiteral("Could not compress the PDF. %1").arg(failure);
                p._isSending = false;
            });
            co_return;
        }
        const qint64 rebuiltSize = QFileInfo(copy.path).size();
        if (rebuiltSize < file.size) {
            sending.path = copy.path;
            sending.size = rebuiltSize;
            ref.change([&](ConnectionPageState &p) {
                if (p._selectedFilePath == file.path) {
                    p._selectedFilePath = sending.path;
                    p._selectedFileSize = sending.size;
                }
            });
        } else {
            // Pictures of pages can outweigh a PDF of plain text: the point
            // was a smaller file, so the original goes.
            qDebug().noquote() << QStringLiteral("[Send] The rebuilt %1 is not smaller (%2 vs %3 bytes); "
                                                 "sending the original")
                                      .arg(file.name)
                                      .arg(rebuiltSize)
                                      .arg(file.size);
        }
    }

    if (trusted)
        co_await connectTrustedAndSend(ref, sending, ip);
    else
        co_await sendFileViaPort(ref, sending, ip, port);

    ref.change([&](ConnectionPageState &p) {
        // A failed send keeps the choice: the original file, not the copy.
        if (!copy.path.isEmpty() && p._selectedFilePath == copy.path) {
            p._selectedFilePath = file.path;
            p._selectedFileSize = file.size;
        }
        p._isSending = false;
    });
}

QCoro::Task<QString> ConnectionPageState::_compressPdf(QString path, int level)
{
    co_return co_await MediaPreparation::compressPdf(path, level);
}

QString ConnectionPageState::qualityLabel(int level)
{
    return PdfQualityService::labelFor(level);
}

int ConnectionPageState::defaultPdfQuality()
{
    return PdfQualityService::current();
}

int ConnectionPageState::pdfPageCount(const QString &path)
{
    return MediaPreparation::pdfPageCount(path);
}

QCoro::Task<> ConnectionPageState::_connectTrustedAndSend(QString ip)
{
    co_await connectTrustedAndSend(PageRef(this), chosenFileOf(*this), ip);
}

QCoro::Task<> ConnectionPageState::_sendFileViaPort(QString ip, quint16 port)
{
    co_await sendFileViaPort(PageRef(this), chosenFileOf(*this), ip, port);
}

void ConnectionPageState::sendTextContent(const QString &text, bool sensitive)
{
    _sendTextContent(text, sensitive);
}

QCoro::Task<> ConnectionPageState::_sendTextContent(QString text, bool sensitive)
{
    if (text.isEmpty() || !m_page.ip)
        co_return;
    const PageRef ref(this);
    const QString ip = *m_page.ip;
    const bool trusted = m_page.isTrusted;
    const quint16 port = trusted ? _bgPortForTest : m_page.port;
    const QString name = QStringLiteral("text_%1.txt").arg(AppClock::nowMs());
    const QByteArray bytes = text.toUtf8();
    const qint64 size = bytes.size();
    textLog(QStringLiteral("Starting send, text length: %1").arg(text.size()));
    ref.change([](ConnectionPageState &p) {
        p._isSending = true;
        p._status = QStringLiteral("Sending text...");
    });

    try {
        const QString ownDeviceName = co_await ownName();
        const QString ownIp = co_await ownAddress();

        if (trusted) {
            const Reconnect reconnect = co_await reconnectTrusted(ref.deviceName, ip, ownDeviceName, ownIp);
            switch (reconnect.outcome) {
            case HandshakeOutcome::Success:
                break;
            case HandshakeOutcome::Unreachable:
                throw SendError(reconnect.reply.errorString);
            case HandshakeOutcome::TrustBroken:
                breakTrust(ref, ip, true);
                ref.change([](ConnectionPageState &p) { p._isSending = false; });
                co_return;
            case HandshakeOutcome::RefusedUnproven:
                ref.change([&](ConnectionPageState &p) {
                    p._status = refusedUnproven(ref.title);
                    p._isSending = false;
                });
                co_return;
            default:
                ref.change([&](ConnectionPageState &p) {
                    p._status = reconnect.reply.status == 403 ? couldNotConnectTo(ref.title) : kCouldNotConnect;
                    p._isSending = false;
                });
                co_return;
            }
        }

        const HttpClientResult ask =
            co_await HttpClient::send(WireMessages::fileRequestRequest(ip, port, name, size, ownDeviceName));
        if (!ask.ok())
            throw SendError(ask.errorString);
        if (!WireMessages::fileRequestAccepted(ask)) {
            addFailedRecord(ref, name, QString(), size);
            ref.change([&](ConnectionPageState &p) {
                p._status = QStringLiteral("%1 declined the text.").arg(ref.title);
                p._isSending = false;
            });
            co_return;
        }

        ref.status(QStringLiteral("Sending text..."));
        const std::optional<QByteArray> key = SecretKeyStore::get(ip);
        const HttpClientResult reply =
            co_await HttpClient::send(bytesReceiveRequest(ip, port, name, ownIp, bytes, sensitive, key));
        if (!reply.ok())
            throw SendError(reply.errorString);
        textLog(QStringLiteral("Send response status: %1").arg(reply.status));

        QString doneStatus;
        if (!WireMessages::receiveSucceeded(reply)) {
            addFailedRecord(ref, name, QString(), size);
            doneStatus = QStringLiteral("Transfer failed. Try again.");
        } else if (sensitive) {
            // A sensitive text never touches the disk: it stays in memory
            // until its timed deletion, keyed by the record's own time.
            TransferRecord record = sentRecord(ref.deviceName, name, QString(), size, false);
            record.isSensitive = true;
            const qint64 t = record.time.toMSecsSinceEpoch();
            SensitiveDeleteService::storeContent(t, text);
            TransferHistory::add(record);
            SensitiveDeleteService::schedule(ref.deviceName, t);
            doneStatus = QStringLiteral("Text sent!");
        } else {
            const SaveResult saved = MediaSaveService::saveTextToDownloads(bytes, name);
            textLog(QStringLiteral("Save result path: %1").arg(saved.path.value_or(QStringLiteral("null"))));
            textLog(QStringLiteral("Adding to history"));
            TransferRecord record = sentRecord(ref.deviceName, name, saved.path.value_or(QString()), size, false);
            record.contentUri = saved.contentUri;
            TransferHistory::add(record);
            TransferHistory::flushPendingSaves(); // the saved text has its record at once
            doneStatus = QStringLiteral("Text sent!");
        }
        ref.change([&](ConnectionPageState &p) {
            p._status = doneStatus;
            p._isSending = false;
        });
    } catch (const std::exception &e) {
        textLog(QStringLiteral("Send failed: %1").arg(QString::fromLocal8Bit(e.what())));
        addFailedRecord(ref, name, QString(), size);
        ref.change([](ConnectionPageState &p) {
            p._status = QStringLiteral("Error sending text.");
            p._isSending = false;
        });
    }
}

QCoro::Task<> ConnectionPageState::_sendSharedFiles(QVariantList files)
{
    if (files.isEmpty() || !m_page.ip)
        co_return;
    const PageRef ref(this);
    const QString ip = *m_page.ip;
    const bool trusted = m_page.isTrusted;
    const quint16 port = trusted ? _bgPortForTest : m_page.port;
    const qsizetype n = files.size();
    ref.change([](ConnectionPageState &p) {
        p._isSending = true;
        p._status = QStringLiteral("Connecting...");
    });
    const auto finish = [&ref](const QString &status) {
        ref.change([&](ConnectionPageState &p) {
            p._status = status;
            p._isSending = false;
        });
    };

    std::optional<ChosenFile> current;
    // The file a record of the current item stands for: the user's own file
    // when a prepared copy (a re-encoded photo, deleted after the send) goes
    // in its place.
    QString currentRecordPath;
    bool currentRecorded = false;
    try {
        const QString ownDeviceName = co_await ownName();
        const QString ownIp = co_await ownAddress();

        if (trusted) {
            const Reconnect reconnect = co_await reconnectTrusted(ref.deviceName, ip, ownDeviceName, ownIp);
            switch (reconnect.outcome) {
            case HandshakeOutcome::Success:
                break;
            case HandshakeOutcome::Unreachable:
                throw SendError(reconnect.reply.errorString);
            case HandshakeOutcome::TrustBroken:
                breakTrust(ref, ip, false);
                ref.change([](ConnectionPageState &p) { p._isSending = false; });
                co_return;
            case HandshakeOutcome::RefusedUnproven:
                finish(refusedUnproven(ref.title));
                co_return;
            default:
                finish(reconnect.reply.status == 403 ? QStringLiteral("%1 needs to save you first.").arg(ref.title)
                                                     : kCouldNotConnect);
                co_return;
            }
        }

        qsizetype sent = 0;
        bool declined = false;
        for (qsizetype i = 0; i < n; ++i) {
            const QVariantMap item = files[i].toMap();
            const QString path = item.value(QStringLiteral("path"), files[i]).toString();
            const QString givenName = item.value(QStringLiteral("name")).toString();
            currentRecordPath = item.value(QStringLiteral("recordPath"), path).toString();
            const QFileInfo info(path);
            if (!info.isFile())
                throw SendError(QStringLiteral("Cannot read %1").arg(path));
            current = ChosenFile{givenName.isEmpty() ? fileNameFromPath(path) : givenName, path, info.size(),
                                 currentRecordPath};
            currentRecorded = false;
            const QString suffix = n == 1 ? QString() : QStringLiteral(" (%1/%2)").arg(i + 1).arg(n);

            ref.status(QStringLiteral("Waiting for acceptance%1...").arg(suffix));
            const HttpClientResult ask = co_await HttpClient::send(
                WireMessages::fileRequestRequest(ip, port, current->name, current->size, ownDeviceName));
            if (!ask.ok())
                throw SendError(ask.errorString);
            if (!WireMessages::fileRequestAccepted(ask)) {
                addFailedRecord(ref, current->name, currentRecordPath, current->size);
                currentRecorded = true;
                declined = true;
                continue;
            }

            ref.status(QStringLiteral("Sending%1...").arg(suffix));
            const std::optional<QByteArray> key = SecretKeyStore::get(ip);
            const HttpClientResult reply = co_await HttpClient::send(
                fileReceiveRequest(ip, port, current->name, ownIp, current->path, current->size, key));
            if (!reply.ok())
                throw SendError(reply.errorString);
            const bool went = WireMessages::receiveSucceeded(reply);
            // The record points at the user's own file, which the history
            // must never delete with the record.
            TransferHistory::add(
                userFileRecord(ref.deviceName, current->name, currentRecordPath, current->size, !went));
            currentRecorded = true;
            if (went)
                ++sent;
        }
        current.reset();

        // Only what went counts as sent.
        QString status;
        if (n == 1)
            status = sent == 1 ? QStringLiteral("Sent!")
                               : declined ? QStringLiteral("%1 declined the file.").arg(ref.title)
                                          : QStringLiteral("Transfer failed. Try again.");
        else if (sent == n)
            status = QStringLiteral("All %1 files sent!").arg(n);
        else
            status = QStringLiteral("%1 of %2 files sent.").arg(sent).arg(n);
        finish(status);
    } catch (const std::exception &e) {
        qDebug().noquote() << "[Send] Sending shared files failed:" << e.what();
        if (current && !currentRecorded)
            addFailedRecord(ref, current->name, currentRecordPath, current->size);
        finish(QStringLiteral("Error sending. Try again."));
    }
}

QCoro::Task<std::optional<QString>> ConnectionPageState::_saveSentFileCopyFromPath(QString path, QString name)
{
    // Under a free name, never over an existing file, and visible only once
    // whole (a send killed mid-copy leaves no half file behind).
    std::optional<QString> copy = co_await MediaSaveService::keepCopyOf(path, name);
    co_return copy;
}

std::chrono::milliseconds ConnectionPageState::_replyWaitLimit(qint64 bodyBytes)
{
    constexpr qint64 kBytesPerSecond = 50LL * 1024 * 1024;
    const qint64 seconds = (std::max<qint64>(0, bodyBytes) + kBytesPerSecond - 1) / kBytesPerSecond;
    return _transferStallLimit + std::chrono::seconds(seconds);
}

QString ConnectionPageState::fileNameFromPath(const QString &path)
{
#ifdef Q_OS_WIN
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
#else
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#endif
    const QString name = path.mid(cut + 1);
    if (name.isEmpty())
        return QStringLiteral("file_%1").arg(AppClock::nowMs());
    return name;
}

// The initiating side of PIN pairing, on the main page: knock on a nearby
// device in receive mode (/connect), ask the user for the PIN it shows, send
// the PIN with a fresh public key (/verify), hold a temporary session with
// the agreed key, and ask whether to save the peer.
//
// Dialogs are views: the hub emits a request, the view opens the dialog and
// answers through an invokable, and the waiting coroutine picks the answer
// up by request id (two pairings may run at once).

#include "ui/main_page/main_page_state.h"

#include "net/http_client.h"
#include "pairing/active_connection_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/pairing_secret_store.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "presence/discovery_service.h"
#include "ui/carried/carried_files.h"

#include <QCoro/QCoroSignal>

#include <exception>

namespace {

const QString kName = QStringLiteral("name");
const QString kIp = QStringLiteral("ip");

QString refusedMessage(const QString &name)
{
    return QStringLiteral("Connection refused by %1.").arg(name);
}

QString unreachableMessage(const QString &name)
{
    return QStringLiteral("Could not reach %1.\nMake sure their app is open and they tapped Receive.").arg(name);
}

QString wrongPinMessage()
{
    return QStringLiteral("Wrong PIN — please try again.");
}

// The message for a refused /verify. A plain receiver answers every
// refusal as a wrong PIN; ours says when pairing is paused after too many
// wrong PINs, or when this device gave too many of them.
QString refusedPinMessage(const QString &name, const QByteArray &body)
{
    if (body == QByteArrayView(WireProtocol::ReplyPairingPaused))
        return QStringLiteral("%1 has paused pairing after too many wrong PINs. Try again in a few minutes.").arg(name);
    if (body == QByteArrayView(WireProtocol::ReplyTooManyWrongPins))
        return QStringLiteral("Too many wrong PINs: %1 takes no more PINs from this device until its "
                              "receive mode is turned off and on.")
            .arg(name);
    return wrongPinMessage();
}

QString lostMessage(const QString &name)
{
    return QStringLiteral("Connection to %1 was lost. Try again.").arg(name);
}

// onClosed of the save question: carried files go to the new peer's
// conversation page.
std::function<void()> carriedFilesHandOff(QPointer<MainPageState> self, QString name)
{
    return [self, name] {
        const QList<PickedFile> taken = CarriedFiles::take();
        if (taken.isEmpty())
            return;
        // The session must still be this peer's: another pairing may have
        // taken it over while the question was open.
        const bool sessionHere = SessionPair::isConnected() && SessionPair::peerName() == name;
        ConnectionPageState *opened = nullptr;
        if (self && self->mounted() && sessionHere && !ConnectionPage::_openDevices.contains(name)) {
            // A trusted session has no expiry: the peer's background port.
            const bool trusted = SessionPair::isTrusted();
            const quint16 port = trusted ? WireProtocol::BackgroundPort : WireProtocol::ReceiveModePort;
            opened = self->openConnectionPage(
                {name, std::nullopt, SessionPair::peerIp(), trusted, port, CarriedFiles::toVariantList(taken)});
        }
        // No page took them: they stay carried, not lost.
        if (!opened)
            CarriedFiles::set(taken);
    };
}

} // namespace

void MainPageState::_connectToNearby(const QVariantMap &device)
{
    _pairWithNearby(device);
}

QCoro::Task<> MainPageState::_pairWithNearby(QVariantMap device)
{
    QPointer<MainPageState> self(this);
    const auto shown = [&self] { return self && self->m_mounted; };
    const QString ip = device.value(kIp).toString();
    const QString name = device.value(kName).toString();
    // Own copies: they must outlive the page if it goes while we wait.
    auto nameSource = m_options.nameSource;
    auto networkSource = m_options.networkSource;

    // 1. Who and where we are.
    const QString ownName = co_await nameSource();
    if (!shown())
        co_return;
    const QVariantMap network = co_await networkSource();
    if (!shown())
        co_return;
    const QString ownIp = network.value(kIp).toString();

    // 2. Knock: the receiver stores us and opens its PIN dialog.
    const HttpClientResult connectReply = co_await HttpClient::send(
        WireMessages::connectRequest(ip, _pairingPort, ownName, ownIp, DiscoveryService::ownPlatform()));
    if (!shown())
        co_return;
    switch (WireMessages::connectOutcome(connectReply)) {
    case HandshakeOutcome::Success:
        break;
    case HandshakeOutcome::Refused:
        self->_showPairingError(refusedMessage(name));
        co_return;
    default:
        self->_showPairingError(unreachableMessage(name));
        co_return;
    }

    // 3. The PIN the receiver shows, exactly as typed.
    const std::optional<QString> pin = co_await self->_askSenderPin(name);
    if (!shown() || !pin || pin->isEmpty())
        co_return;

    try {
        // 4. A fresh key pair, and the PIN with our public key.
        const X25519KeyPair keyPair = FileCrypto::generateKeyPair();
        const HttpClientResult verifyReply = co_await HttpClient::send(
            WireMessages::verifyRequest(ip, _pairingPort, *pin, keyPair.publicKey, ownIp, true));
        if (!shown())
            co_return;
        switch (WireMessages::verifyOutcome(verifyReply)) {
        case HandshakeOutcome::Success:
            break;
        case HandshakeOutcome::Refused:
            // 5. Any status but 200. Another instance of this app says
            // when it refused for too many wrong PINs rather than this one.
            self->_showPairingError(refusedPinMessage(name, verifyReply.body));
            co_return;
        default:
            self->_showPairingError(lostMessage(name));
            co_return;
        }

        // 6. The receiver's key. Without a usable one there is no shared key
        // and the session goes on without encryption.
        std::optional<QByteArray> sharedKey;
        std::optional<QByteArray> pairingSecret;
        bool challenges = false;
        if (const std::optional<QByteArray> peerKey = WireMessages::replyPublicKey(verifyReply)) {
            try {
                sharedKey = FileCrypto::deriveSharedKey(keyPair, *peerKey);
                // Another instance of this app: both sides derive the
                // pairing secret that proves later reconnections.
                if (const int version = WireMessages::replyPairingProofVersion(verifyReply)) {
                    QByteArray agreed = FileCrypto::x25519(keyPair.privateKey, *peerKey);
                    pairingSecret =
                        PairingSecretStore::deriveSecret(version, agreed, *sharedKey, keyPair.publicKey, *peerKey);
                    challenges = version == WireProtocol::PairingProofVersion;
                    agreed.fill(0);
                }
            } catch (const CryptoError &) {
                // An unusable key (for example all zeros): no shared key.
            }
        }
        // A device saved under this name keeps its record and secret: the
        // save question names it and replaces it only when the user says so.

        // 7, 8. A temporary session, and the record of the open connection.
        // A key held from an earlier pairing with this address is not this
        // session's: without a new one the session runs unencrypted, as the
        // receiver expects.
        if (!sharedKey)
            SecretKeyStore::clear(ip);
        SessionPair::establish(ip, name, sharedKey, false);
        ActiveConnectionService::save(ip, name);

        // 9. Ask how to save the peer.
        if (!shown())
            co_return;
        self->redraw();
        const QVariant knownPlatform = self->_devicePlatforms.value(name);
        const std::optional<QString> platform =
            knownPlatform.isValid() ? std::optional<QString>(knownPlatform.toString()) : std::nullopt;
        // Once the save question has closed, carried files go to this peer's
        // conversation page.
        std::function<void()> onClosed = carriedFilesHandOff(self, name);
        co_await self->_showInitiatorClassifyDialog(name, ip, std::move(onClosed), platform, pairingSecret,
                                                    challenges);
    } catch (const std::exception &) {
        // 10. Anything else that failed after the PIN was given.
        if (shown())
            self->_showPairingError(lostMessage(name));
    }
}

QCoro::Task<std::optional<QString>> MainPageState::_askSenderPin(QString name)
{
    QPointer<MainPageState> self(this);
    DialogRequest request(++m_nextDialogRequest);
    m_openPinRequests.insert(request.id(), &request);
    Q_EMIT senderPinRequested(request.id(), name);
    // The view may have answered at once.
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (self)
        self->m_openPinRequests.remove(request.id());
    co_return request.answer();
}

void MainPageState::_answerSenderPin(int requestId, bool confirmed, const QString &text)
{
    if (const QPointer<DialogRequest> request = m_openPinRequests.take(requestId))
        request->setAnswer(confirmed ? std::optional<QString>(text) : std::nullopt);
}

void MainPageState::_showPairingError(const QString &message)
{
    Q_EMIT pairingErrorRequested(message);
}

QCoro::Task<> MainPageState::_showInitiatorClassifyDialog(QString name, QString ip, std::function<void()> onClosed,
                                                          std::optional<QString> platform,
                                                          std::optional<QByteArray> secret, bool challenges)
{
    QPointer<MainPageState> self(this);
    DialogRequest request(++m_nextDialogRequest);
    m_openClassifyRequests.insert(request.id(), &request);
    Q_EMIT initiatorClassifyRequested(request.id(), name, TrustedDeviceService::isTrusted(name));
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (!self)
        co_return;
    self->m_openClassifyRequests.remove(request.id());
    const QString choice = request.answer().value_or(QString());

    // "My Device" or "Saved": this device's view of the peer. "Decide Later"
    // leaves the session temporary.
    if (choice == TrustedDeviceService::typeMyDevice || choice == TrustedDeviceService::typeFriend) {
        TrustedDeviceService::add(name, name, choice, platform.value_or(QString()));
        DemotedDeviceService::remove(name);
        if (!ip.isEmpty())
            TrustedDeviceService::updateLastIp(name, ip);
        if (secret)
            TrustedDeviceService::setPairingSecret(name, *secret);
        if (secret && challenges)
            TrustedDeviceService::markProofChallenge(name);
        // Only this peer's session: another pairing may have taken the
        // session over while the question was open.
        if (SessionPair::peerIp() == ip)
            SessionPair::markTrusted();
        co_await self->_loadTrustedDevices();
        if (self && self->m_mounted)
            self->_onReturnToActive();
    }

    if (onClosed)
        onClosed();
}

void MainPageState::_answerInitiatorClassify(int requestId, const QString &choice)
{
    if (const QPointer<DialogRequest> request = m_openClassifyRequests.take(requestId))
        request->setAnswer(choice);
}

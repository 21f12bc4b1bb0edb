// The receiving side of PIN pairing: receive mode's server on port 4567, its
// PIN and PIN dialog, the /connect, /verify and /connect-trusted handlers
// (the last one on both servers), the save question after a pairing, and the
// start-up steps that switch receive mode on when nothing is saved yet.

#include "ui/main_page/main_page_state.h"

#include "app/notification_service.h"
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
#include "presence/disconnect_notifier.h"
#include "presence/discovery_service.h"
#include "presence/scanner_service.h"
#include "ui/qr_code_image.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QRandomGenerator>

using namespace WireProtocol;

namespace {

void log(const QString &message)
{
    qDebug().noquote() << "[ReceiveMode]" << message;
}

// The address a message claims for its sender counts only when it is the
// address the connection comes from: anyone can write any address into a
// body or header, and the address decides which session, key and saved
// device the message touches. An absent claim stays absent.
QString senderAddress(const QString &claimed, const HttpRequest &request)
{
    if (claimed.isEmpty())
        return {};
    const QString remote = request.remoteIp();
    if (claimed != remote)
        log(QStringLiteral("Claimed address %1 differs from connection address %2; using %2")
                .arg(claimed, remote));
    return remote;
}

// A fresh key pair and the key shared with `peerKey`. No peer key, or one
// that yields no secret, gives no key and no own public key to send back.
// Zeroes a key this side holds before letting it go (its last copy, as far
// as implicit sharing allows).
void wipe(std::optional<QByteArray> &key)
{
    if (key)
        key->fill(0);
    key.reset();
}

struct Agreement
{
    std::optional<QByteArray> key;
    std::optional<QByteArray> ownPublicKey;
    QByteArray x25519Output; // for the pairing secret at /verify; wiped by its user
};

Agreement agreeKey(const std::optional<QByteArray> &peerKey)
{
    if (!peerKey)
        return {};
    try {
        X25519KeyPair own = FileCrypto::generateKeyPair();
        Agreement agreed{FileCrypto::deriveSharedKey(own, *peerKey), own.publicKey,
                         FileCrypto::x25519(own.privateKey, *peerKey)};
        own.privateKey.fill(0);
        return agreed;
    } catch (const CryptoError &e) {
        log(QStringLiteral("Key agreement failed: %1").arg(QString::fromUtf8(e.what())));
        return {};
    }
}

} // namespace

// ---------------------------------------------------------------- trust order

int MainPageState::_trustLevel(const QString &type)
{
    if (type == TrustMyDevice)
        return 2;
    if (type == TrustFriend)
        return 1;
    return 0;
}

QString MainPageState::_minTrustType(const QString &a, const QString &b)
{
    return _trustLevel(b) < _trustLevel(a) ? b : a;
}

QString MainPageState::_drawPin()
{
    // bounded(lowest, highest) excludes `highest`: 1000..9998.
    return QString::number(QRandomGenerator::system()->bounded(1000, 9999));
}

// ---------------------------------------------------------------- start and stop

void MainPageState::_setReceiveMode(bool on)
{
    _receiveMode = on;
    redraw();
    if (on)
        _startDiscoverableServer();
    else
        _stopDiscoverableServer();
}

QCoro::Task<> MainPageState::_startDiscoverableServer()
{
    if (_discoverableServer)
        co_return;

    QPointer<MainPageState> self(this);
    auto networkSource = m_options.networkSource;
    const QVariantMap net = co_await networkSource();
    if (!self)
        co_return;
    if (self->_discoverableServer) // a second start finished first
        co_return;
    if (networkTypeFromName(net.value(QStringLiteral("type")).toString()) == NetworkType::none) {
        self->_receiveMode = false;
        self->redraw();
        co_return;
    }

    self->_pin = _drawPin();
    self->_senderName.clear();
    self->_senderIp.clear();
    self->_senderPlatform = PlatformUnknown;
    self->_senderConnected = false;
    self->_pinVerified = false;
    wipe(self->_sessionKey);
    wipe(self->_pairingSecret);
    self->_pairingChallenges = false;
    self->_wrongPins = 0;
    self->_pinLockouts = 0;
    self->_pinLockedUntilMs = 0;
    self->_wrongPinsByIp.clear();
    self->_knockIp.clear();

    auto *server = new HttpServer(self);
    self->_addDiscoverableRoutes(*server);
    if (!server->listen(_discoverableServerPort, _discoverableServerAddress)) {
        log(QStringLiteral("Failed to start on port %1: %2").arg(_discoverableServerPort).arg(server->errorString()));
        delete server;
        self->_receiveMode = false;
        if (self->m_mounted)
            self->redraw();
        co_return;
    }
    if (!self->m_mounted) {
        server->close();
        delete server;
        co_return;
    }
    self->_discoverableServer = server;
    log(QStringLiteral("Listening on port %1").arg(server->port()));
    self->redraw();
}

void MainPageState::_stopDiscoverableServer()
{
    if (_pinDialogOpen && m_mounted)
        _closePinDialog();
    if (_discoverableServer) {
        _discoverableServer->close();
        _discoverableServer->deleteLater();
        _discoverableServer = nullptr;
    }
    _pin.reset();
    _senderName.clear();
    _senderIp.clear();
    _senderConnected = false;
    _pinVerified = false;
    wipe(_sessionKey);
    wipe(_pairingSecret);
    _pairingChallenges = false;
    // Turning receive mode off and on is how the user ends a pause and lets
    // shut-out addresses try again.
    _wrongPins = 0;
    _pinLockouts = 0;
    _pinLockedUntilMs = 0;
    _wrongPinsByIp.clear();
    _knockIp.clear();
    redraw();
}

void MainPageState::_addDiscoverableRoutes(HttpServer &server)
{
    server.route("GET", QStringLiteral("/discover"),
                 [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); });
    server.route("POST", QString(PathConnect), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
        co_return _handleConnect(r);
    });
    server.route("POST", QString(PathVerify), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
        co_return _handleVerify(r);
    });
    server.route("POST", QString(PathConnectTrusted), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
        co_return _handleConnectTrusted(r, WireServer::ReceiveMode);
    });
    m_core->installRoutes(WireServer::ReceiveMode, server);
}

// ---------------------------------------------------------------- handlers

bool MainPageState::_pinShutOut(const QString &address) const
{
    return _wrongPinsByIp.value(address) >= kMaxWrongPinsPerAddress;
}

int MainPageState::pairingPauseSecondsLeft() const
{
    const qint64 left = _pinLockedUntilMs - AppClock::nowMs();
    return left > 0 ? int((left + 999) / 1000) : 0;
}

HttpResponse MainPageState::_handleConnect(const HttpRequest &request)
{
    const ConnectMessage m = WireMessages::readConnect(request);
    const QString remote = request.remoteIp();

    // An address that guessed too often cannot knock either: its knock would
    // take the dialog from whoever is pairing.
    if (_pinShutOut(remote)) {
        log(QStringLiteral("Connect from %1 refused: too many wrong PINs").arg(remote));
        return WireMessages::textReply(403, ReplyTooManyWrongPins);
    }

    // The dialog shows one knock, and only a /verify from its address can
    // pair. A knock from another host takes the dialog over only with a new
    // PIN: the PIN on screen was read out for the sender shown, and must not
    // pair whoever knocks next.
    const bool otherHost = !_knockIp.isEmpty() && _knockIp != remote;
    _knockIp = remote;
    _senderName = m.senderName;
    _senderIp = senderAddress(m.senderIp, request);
    _senderPlatform = m.platform;
    _senderConnected = false;
    if (otherHost && _pin)
        _pin = _drawPin();
    log(QStringLiteral("Connect from %1 (%2)%3")
            .arg(_senderName, _senderIp, otherHost ? QStringLiteral(", another host: new PIN") : QString()));

    if (_pinDialogOpen || !m_mounted) {
        if (_pinDialogRedraw)
            _pinDialogRedraw();
    } else {
        _showPinDialog();
    }
    return WireMessages::textReply(200, ReplyWaiting);
}

HttpResponse MainPageState::_handleVerify(const HttpRequest &request)
{
    const VerifyMessage m = WireMessages::readVerify(request);
    const QString remote = request.remoteIp();

    // Guessing: see kMaxWrongPins. During a pause nothing is compared, so
    // the right PIN is refused too, with a reply that says why.
    if (AppClock::nowMs() < _pinLockedUntilMs)
        return WireMessages::textReply(403, ReplyPairingPaused);
    if (_pinShutOut(remote))
        return WireMessages::textReply(403, ReplyTooManyWrongPins);
    // Only the host whose knock the dialog shows can pair; anyone else's
    // PIN is not even compared (and not counted: it could not pair anyway).
    if (_knockIp.isEmpty() || remote != _knockIp) {
        log(QStringLiteral("Verify from %1 refused: the dialog shows a knock from %2")
                .arg(remote, _knockIp.isEmpty() ? QStringLiteral("nobody") : _knockIp));
        return WireMessages::textReply(403, ReplyWrongPin);
    }
    if (!_pin || m.pin != *_pin) {
        const int fromHere = ++_wrongPinsByIp[remote];
        if (fromHere >= kMaxWrongPinsPerAddress)
            log(QStringLiteral("%1 wrong PINs from %2: shut out until receive mode restarts")
                    .arg(fromHere).arg(remote));
        if (++_wrongPins >= kMaxWrongPins) {
            _wrongPins = 0;
            const int doublings = std::min(_pinLockouts, 20);
            ++_pinLockouts;
            const qint64 pause = std::min(kFirstPinLockoutMs << doublings, kMaxPinLockoutMs);
            _pinLockedUntilMs = AppClock::nowMs() + pause;
            if (_pin)
                _pin = _drawPin();
            log(QStringLiteral("%1 wrong PINs: new PIN, /verify paused for %2 s")
                    .arg(kMaxWrongPins).arg(pause / 1000));
        }
        if (_pinDialogRedraw)
            _pinDialogRedraw();
        redraw();
        return WireMessages::textReply(403, ReplyWrongPin);
    }
    _wrongPins = 0;
    _pinLockouts = 0;
    _pinLockedUntilMs = 0;
    _wrongPinsByIp.remove(remote);

    const QString headerIp = senderAddress(m.senderIp, request);
    if (!headerIp.isEmpty())
        _senderIp = headerIp;

    Agreement agreement = agreeKey(m.pubKey);
    _sessionKey = agreement.key;
    // Both instances of this app: a pairing secret from the agreement under
    // the PIN, for proving later reconnections. A plain peer gets none; an
    // older instance gets the first derivation.
    _pairingSecret.reset();
    if (m.pairingProof && agreement.key && agreement.ownPublicKey)
        _pairingSecret = PairingSecretStore::deriveSecret(m.pairingProofVersion, agreement.x25519Output,
                                                          *agreement.key, *m.pubKey, *agreement.ownPublicKey);
    agreement.x25519Output.fill(0);
    // Said now: closing the dialog below hands the secret to the save question.
    const bool withPairingProof = _pairingSecret.has_value();
    // Both current: its later reconnections must carry our challenge.
    _pairingChallenges = withPairingProof && m.pairingProofVersion == PairingProofVersion;

    // Without a header address there is no address to hold the session: the
    // address from /connect is only what the knocking peer said at the time.
    if (!headerIp.isEmpty()) {
        ReceiverSessionService::addTemporary(headerIp, _senderName);
        if (_sessionKey)
            SecretKeyStore::store(headerIp, *_sessionKey);
    }

    _senderConnected = true;
    _pinVerified = true;
    log(QStringLiteral("PIN verified for %1 (%2)").arg(_senderName, _senderIp));
    if (_pinDialogContext && m_mounted)
        _closePinDialog();
    redraw();
    return WireMessages::verifiedReply(agreement.ownPublicKey, withPairingProof, m.pairingProofVersion);
}

HttpResponse MainPageState::_handleConnectTrusted(const HttpRequest &request, WireServer server)
{
    const ConnectTrustedMessage m = WireMessages::readConnectTrusted(request);
    const QString name = m.senderName;
    QString ip = senderAddress(m.senderIp, request);

    if (DemotedDeviceService::isDemoted(name))
        return WireMessages::textReply(403, ReplyDemoted);

    // The saved device the request is for: the one of its name, else (an
    // unknown name from the address of a saved device) that device under a
    // new name. An empty name never takes over a record.
    QString recordName;
    if (TrustedDeviceService::isTrusted(name)) {
        recordName = name;
    } else if (!ip.isEmpty() && !name.isEmpty()) {
        if (const std::optional<QVariantMap> found = TrustedDeviceService::findByIp(ip)) {
            recordName = found->value(TrustedDeviceService::keyName).toString();
            if (DemotedDeviceService::isDemoted(recordName))
                return WireMessages::textReply(403, ReplyDemoted);
        }
    }
    if (recordName.isEmpty())
        return WireMessages::textReply(403, ReplyNotTrustedKey);

    // A device paired with a secret must prove it: the proof binds its name,
    // ours, its fresh key, the address this connection comes from and, from
    // another instance that has them, the challenge our "/discover" reply
    // issued to that address. Without a valid one the answer is the same as
    // for a stranger, and nothing changes.
    const bool strict = TrustedDeviceService::hasPairingSecret(recordName);
    std::optional<QByteArray> secret;
    if (strict) {
        ip = request.remoteIp();
        // A challenge counts once, and only from the address it was issued
        // to: it is taken before the proof is even checked.
        if (m.challenge && !ProofChallenges::take(ip, *m.challenge)) {
            log(QStringLiteral("Reconnect as %1 from %2 refused: a challenge not issued there, used or expired")
                    .arg(name, ip));
            return WireMessages::textReply(403, ReplyNotTrustedKey);
        }
        // A device that has shown it answers challenges is not believed
        // without one: its older proofs carry nothing fresh from this side.
        if (!m.challenge && TrustedDeviceService::expectsProofChallenge(recordName)) {
            log(QStringLiteral("Reconnect as %1 from %2 refused: no challenge").arg(name, ip));
            return WireMessages::textReply(403, ReplyNotTrustedKey);
        }
        secret = TrustedDeviceService::pairingSecret(recordName);
        const bool valid =
            secret && m.pubKey && !ip.isEmpty()
            && PairingProof::matches(PairingProof::requestProof(*secret, name, _deviceName, *m.pubKey, ip,
                                                                m.challenge.value_or(QByteArray())),
                                     m.proof);
        if (!valid) {
            log(QStringLiteral("Reconnect as %1 from %2 without a valid proof refused%3")
                    .arg(name, ip, secret ? QString() : QStringLiteral(" (the pairing secret is unusable; pair again)")));
            return WireMessages::textReply(403, ReplyNotTrustedKey);
        }
        // An older proof holds nothing fresh from this side: a copy of an
        // exchange already taken, played again, is refused and changes
        // nothing (as long as this app runs; a challenge holds beyond that).
        if (!ProvenPeerService::takeSenderKey(recordName, *m.pubKey)) {
            log(QStringLiteral("Reconnect as %1 from %2 refused: a proof seen before").arg(name, ip));
            return WireMessages::textReply(403, ReplyNotTrustedKey);
        }
    }
    const Agreement agreement = agreeKey(m.pubKey);
    if (strict && (!agreement.key || !agreement.ownPublicKey)) {
        log(QStringLiteral("Reconnect as %1 from %2 refused: no key agreed").arg(name, ip));
        return WireMessages::textReply(403, ReplyNotTrustedKey);
    }

    // It answers challenges: from now on it must.
    if (strict && m.challenge)
        TrustedDeviceService::markProofChallenge(recordName);

    bool renamed = false;
    if (recordName != name) {
        renamed = TrustedDeviceService::updateNameByIp(ip, name);
        log(QStringLiteral("%1 at %2 is now called %3").arg(recordName, ip, name));
        if (!TrustedDeviceService::isTrusted(name))
            return WireMessages::textReply(403, ReplyNotTrustedKey);
    }

    if (!name.isEmpty()) {
        TrustedDeviceService::updatePlatform(name, m.platform);
        if (!ip.isEmpty()) {
            if (strict)
                TrustedDeviceService::updateProvenIp(name, ip);
            else
                TrustedDeviceService::updateLastIp(name, ip);
        }
    }

    const QString own = TrustedDeviceService::getType(name);
    const QString effective = _minTrustType(own, m.senderTrustType);
    const bool ownMyDevice = own == TrustMyDevice;

    if (server == WireServer::ReceiveMode) {
        // The dialog now shows this sender: a knock shown from another host
        // loses its PIN.
        const QString remote = request.remoteIp();
        if (!_knockIp.isEmpty() && _knockIp != remote && _pin)
            _pin = _drawPin();
        _knockIp = remote;
        _senderName = name;
        _senderIp = ip;
    }

    if (server == WireServer::Background) {
        if (!ip.isEmpty()) {
            if (agreement.key)
                SecretKeyStore::store(ip, *agreement.key);
            if (ownMyDevice)
                TransferAcceptanceService::setAutoAccept(ip);
            ReceiverSessionService::addTrusted(ip, name);
        }
        // Payloads from a proven device must come under this exchange's key.
        if (strict)
            ProvenPeerService::prove(name, ip, agreement.key);
        DemotedDeviceService::remove(name);
    } else {
        _sessionKey = agreement.key;
        if (!ip.isEmpty() && ownMyDevice)
            TransferAcceptanceService::setAutoAccept(ip);
        DemotedDeviceService::remove(name);
        _senderConnected = true;
        if (_pinDialogRedraw)
            _pinDialogRedraw();
    }
    if (renamed)
        _loadTrustedDevices();
    if (m_mounted)
        redraw();
    log(QStringLiteral("Trusted reconnect from %1 (%2), effective %3%4")
            .arg(name, ip, effective, strict ? QStringLiteral(", proven") : QString()));
    std::optional<QByteArray> replyProof;
    if (strict)
        replyProof = PairingProof::replyProof(*secret, name, _deviceName, *m.pubKey, *agreement.ownPublicKey, m.proof);
    return WireMessages::connectedReply(effective, agreement.ownPublicKey, replyProof);
}

// ---------------------------------------------------------------- PIN dialog

QString MainPageState::qrPayload() const
{
    QByteArray json = "{\"name\":" + WireMessages::jsonString(_deviceName);
    json += ",\"ip\":" + WireMessages::jsonString(_localIp);
    json += ",\"port\":" + QByteArray::number(ReceiveModePort);
    json += ",\"pin\":" + WireMessages::jsonString(_pin.value_or(QStringLiteral("----"))) + '}';
    return QString::fromUtf8(json);
}

QString MainPageState::qrCodeDataUrl(const QString &text) const
{
    return QrCodeImage::dataUrl(text, 180, 10);
}

void MainPageState::_toggleQr()
{
    _showQr = !_showQr;
    if (_pinDialogRedraw)
        _pinDialogRedraw();
}

void MainPageState::_pinDialogShown(QObject *dialog)
{
    if (!_pinDialogOpen)
        return;
    _pinDialogContext = dialog;
    QPointer<MainPageState> self(this);
    _pinDialogRedraw = [self] {
        if (self)
            self->redraw();
    };
}

void MainPageState::_pinDialogClosed()
{
    // The closing is handled here, at once, rather than where
    // _showPinDialog resumes (signals resume coroutines through the event
    // loop): whoever closed the dialog, /verify or the end of receive mode,
    // must find the sender handled before it goes on.
    _finishPinDialog();
    if (const QPointer<DialogRequest> wait = std::exchange(m_pinDialogWait, nullptr))
        wait->setAnswer(std::nullopt);
    Q_EMIT pinDialogClosedSignal();
}

void MainPageState::_closePinDialog()
{
    Q_EMIT pinDialogCloseRequested();
}

QCoro::Task<> MainPageState::_showPinDialog()
{
    if (!m_mounted || _pinDialogOpen)
        co_return;

    _pinDialogOpen = true;
    // Answered once, when this dialog closes. Waiting on a signal of the page
    // itself would be unsafe: a queued wake-up is posted for every emission,
    // so the next dialog's close could resume this frame after it ended.
    DialogRequest closed(0);
    m_pinDialogWait = &closed;
    redraw();
    Q_EMIT pinDialogRequested();
    // The caller may wait for the dialog to be gone; its closing has been
    // handled by then (_finishPinDialog). The view may have closed it at once.
    if (!closed.isAnswered())
        co_await qCoro(&closed, &DialogRequest::answered);
}

void MainPageState::_finishPinDialog()
{
    if (!_pinDialogOpen)
        return;
    _pinDialogOpen = false;
    _pinDialogRedraw = nullptr;
    _pinDialogContext = nullptr;
    _showQr = false;

    if (_pinVerified) {
        _pinVerified = false;
        const std::optional<QByteArray> secret = std::exchange(_pairingSecret, std::nullopt);
        const bool challenges = std::exchange(_pairingChallenges, false);
        // A name that is saved already changes nothing by itself: the name
        // is only what the paired host called itself. The save question
        // names the saved device and replaces its record (and secret) only
        // when the user says so.
        if (!_senderName.isEmpty() && m_mounted)
            _showSaveDeviceDialog(_senderName, _senderIp, _senderPlatform, secret, challenges);
    } else if (!_senderIp.isEmpty()) {
        // Closed without a pairing: the sender's flags and receiver session
        // go, and the sender learns that we left (from our current address;
        // a page that runs no servers sends nothing).
        TransferAcceptanceService::clear(_senderIp);
        if (m_options.startServers) {
            [](std::function<QCoro::Task<QVariantMap>()> networkSource, QString peerIp) -> QCoro::Task<> {
                const QVariantMap net = co_await networkSource();
                co_await DisconnectNotifier::notify(peerIp, net.value(QStringLiteral("ip")).toString());
            }(m_options.networkSource, _senderIp);
        }
        ReceiverSessionService::clear(_senderIp);
    }
    // Each PIN serves one attempt. When receive mode is ending there is no
    // PIN to replace.
    if (_pin)
        _pin = _drawPin();
    _senderName.clear();
    _senderIp.clear();
    _knockIp.clear();
    _senderConnected = false;
    redraw();
}

// ---------------------------------------------------------------- save question

void MainPageState::_showSaveDeviceDialog(const QString &name, const QString &ip, const QString &platform,
                                          std::optional<QByteArray> secret, bool challenges)
{
    if (!m_mounted)
        return;
    const int requestId = ++m_nextDialogRequest;
    m_saveQuestions.insert(requestId, {name, ip, platform, secret, challenges});
    Q_EMIT saveDeviceRequested(requestId, name, TrustedDeviceService::isTrusted(name));
}

void MainPageState::_answerSaveDevice(int requestId, const QString &choice)
{
    const auto it = m_saveQuestions.constFind(requestId);
    if (it == m_saveQuestions.cend())
        return;
    const SaveQuestion q = *it;
    m_saveQuestions.erase(it);
    _applySaveDeviceChoice(choice, q.name, q.ip, q.platform, q.secret, q.challenges);
    Q_EMIT saveDeviceAnswered(requestId, choice);
}

void MainPageState::_applySaveDeviceChoice(const QString &choice, const QString &name, const QString &ip,
                                           const QString &platform, std::optional<QByteArray> secret,
                                           bool challenges)
{
    if (choice != TrustMyDevice && choice != TrustFriend)
        return; // "Decide Later": nothing is saved

    TrustedDeviceService::add(name, name, choice, platform);
    DemotedDeviceService::remove(name);
    if (!ip.isEmpty()) {
        TrustedDeviceService::updateLastIp(name, ip);
        ReceiverSessionService::promoteToTrusted(ip);
        if (choice == TrustMyDevice)
            TransferAcceptanceService::setAutoAccept(ip);
    }
    // A new record holds no secret; a pairing with another instance of this
    // app stores the one both sides derived.
    if (secret)
        TrustedDeviceService::setPairingSecret(name, *secret);
    if (secret && challenges)
        TrustedDeviceService::markProofChallenge(name);
    log(QStringLiteral("Saved %1 as %2").arg(name, choice));
    _loadTrustedDevices();
    redraw();
    if (choice == TrustFriend)
        _onReturnToActive();
}

// ---------------------------------------------------------------- start-up and hooks

QCoro::Task<> MainPageState::_initLocalState()
{
    QPointer<MainPageState> self(this);
    DemotedDeviceService::load();
    co_await _loadTrustedDevices();
    if (!self || !self->m_mounted)
        co_return;
    if (self->_trustedDevices.isEmpty()) {
        self->_receiveMode = true;
        self->redraw();
        self->_startDiscoverableServer();
    }
}

void MainPageState::_installSessionHooks()
{
    QPointer<MainPageState> self(this);
    SessionPair::onChanged = [self] {
        if (self && self->m_mounted) {
            const std::optional<QString> peer = SessionPair::peerIp();
            if (peer) {
                const QString key = QStringLiteral("ip");
                self->_nearbyDevices.removeIf(
                    [&](const QVariant &d) { return d.toMap().value(key).toString() == *peer; });
            }
            self->redraw();
        }
        NotificationService::startForegroundService();
        if (SessionPair::isConnected())
            ScannerService::pauseScan();
    };
    ReceiverSessionService::onChanged = [self] {
        const QList<QVariantMap> sessions = ReceiverSessionService::getAll();
        if (self && self->m_mounted) {
            QSet<QString> addresses;
            for (const QVariantMap &s : sessions)
                addresses.insert(s.value(ReceiverSessionService::keyIp).toString());
            const QString key = QStringLiteral("ip");
            self->_nearbyDevices.removeIf(
                [&](const QVariant &d) { return addresses.contains(d.toMap().value(key).toString()); });
            self->redraw();
        }
        NotificationService::startForegroundService();
        if (!sessions.isEmpty())
            ScannerService::pauseScan();
    };
}

void MainPageState::_clearSessionHooks()
{
    SessionPair::onChanged = nullptr;
    ReceiverSessionService::onChanged = nullptr;
}

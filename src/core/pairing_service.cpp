#include "core/pairing_service.h"

#include "core/app_core.h"
#include "app/notification_service.h"
#include "net/http_client.h"
#include "pairing/active_connection_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/file_crypto.h"
#include "pairing/pairing_log.h"
#include "pairing/pairing_proof.h"
#include "pairing/pairing_secret_store.h"
#include "pairing/proof_challenges.h"
#include "pairing/proven_peer_service.h"
#include "pairing/resume_wire.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "presence/announce_service.h"
#include "presence/disconnect_notifier.h"
#include "presence/discovery_service.h"
#include "presence/network_detector.h"
#include "presence/scanner_service.h"
#include "pairing/wire_protocol.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QSet>

#include <exception>

using namespace WireProtocol;

namespace {

void log(const QString &message)
{
    qCDebug(lcPairing).noquote() << message;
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
        log(QStringLiteral("Claimed address %1 differs from connection address %2; using %2").arg(claimed, remote));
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


// ---------------------------------------------------------------- the service

PairingService::PairingService(AppCore &core)
    : m_core(core)
{
    // "/discover" and the pairing routes on 4567; the receiving of files and
    // texts adds its own there. "/connect-trusted" on 4569 as well.
    core.addRoutes(WireServer::ReceiveMode, this, [this](HttpServer &server) { addRoutes(server); });
    core.addRoutes(WireServer::Background, this, [this](HttpServer &server) {
        server.route("POST", QString(PathConnectTrusted), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            co_return _handleConnectTrusted(r, WireServer::Background);
        });
    });
}

PairingService::~PairingService()
{
    m_core.removeRoutes(this);
}

// ---------------------------------------------------------------- trust order

int PairingService::_trustLevel(const QString &type)
{
    if (type == TrustMyDevice)
        return 2;
    if (type == TrustFriend)
        return 1;
    return 0;
}

QString PairingService::_minTrustType(const QString &a, const QString &b)
{
    return _trustLevel(b) < _trustLevel(a) ? b : a;
}

QString PairingService::_drawPin()
{
    // bounded(lowest, highest) excludes `highest`: 1000..9998.
    return QString::number(QRandomGenerator::system()->bounded(1000, 9999));
}

// ---------------------------------------------------------------- start and stop

void PairingService::_setReceiveMode(bool on)
{
    m_core._receiveMode = on;
    m_core.changed();
    if (on)
        _startDiscoverableServer();
    else
        _stopDiscoverableServer();
}

QCoro::Task<> PairingService::_startDiscoverableServer()
{
    if (m_core._discoverableServer)
        co_return;

    QPointer<PairingService> self(this);
    auto networkSource = m_core.options().networkSource;
    const QVariantMap net = co_await networkSource();
    if (!self)
        co_return;
    AppCore &core = self->m_core;
    if (core._discoverableServer) // a second start finished first
        co_return;
    if (networkTypeFromName(net.value(QStringLiteral("type")).toString()) == NetworkType::none) {
        core._receiveMode = false;
        core.changed();
        co_return;
    }

    core._pin = _drawPin();
    core._senderName.clear();
    core._senderIp.clear();
    core._senderPlatform = PlatformUnknown;
    core._senderConnected = false;
    core._pinVerified = false;
    wipe(core._sessionKey);
    wipe(core._pairingSecret);
    core._pairingChallenges = false;
    self->_wrongPins = 0;
    self->_pinLockouts = 0;
    self->_pinLockedUntilMs = 0;
    self->_wrongPinsByIp.clear();
    self->_knockIp.clear();

    // Every service's routes for this port, ours ("/discover" and the
    // pairing messages) first.
    auto *server = new HttpServer(self);
    core.installRoutes(WireServer::ReceiveMode, *server);
    if (!server->listen(_discoverableServerPort, _discoverableServerAddress)) {
        log(QStringLiteral("Failed to start on port %1: %2").arg(_discoverableServerPort).arg(server->errorString()));
        delete server;
        core._receiveMode = false;
        core.changed();
        co_return;
    }
    core._discoverableServer = server;
    log(QStringLiteral("Listening on port %1").arg(server->port()));
    core.changed();
}

void PairingService::_stopDiscoverableServer()
{
    if (_pinDialogOpen)
        _closePinDialog();
    AppCore &core = m_core;
    if (core._discoverableServer) {
        core._discoverableServer->close();
        core._discoverableServer->deleteLater();
        core._discoverableServer = nullptr;
    }
    core._pin.reset();
    core._senderName.clear();
    core._senderIp.clear();
    core._senderConnected = false;
    core._pinVerified = false;
    wipe(core._sessionKey);
    wipe(core._pairingSecret);
    core._pairingChallenges = false;
    // Turning receive mode off and on is how the user ends a pause and lets
    // shut-out addresses try again.
    _wrongPins = 0;
    _pinLockouts = 0;
    _pinLockedUntilMs = 0;
    _wrongPinsByIp.clear();
    _knockIp.clear();
    core.changed();
}

void PairingService::addRoutes(HttpServer &server)
{
    server.route("GET", QString(WireProtocol::PathDiscover),
                 [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); });
    server.route("POST", QString(PathConnect),
                 [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> { co_return _handleConnect(r); });
    server.route("POST", QString(PathVerify),
                 [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> { co_return _handleVerify(r); });
    server.route("POST", QString(PathConnectTrusted), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
        co_return _handleConnectTrusted(r, WireServer::ReceiveMode);
    });
}

// ---------------------------------------------------------------- handlers

bool PairingService::_pinShutOut(const QString &address) const
{
    return _wrongPinsByIp.value(address) >= kMaxWrongPinsPerAddress;
}

int PairingService::pairingPauseSecondsLeft() const
{
    const qint64 left = _pinLockedUntilMs - AppClock::nowMs();
    return left > 0 ? int((left + 999) / 1000) : 0;
}

HttpResponse PairingService::_handleConnect(const HttpRequest &request)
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
    AppCore &core = m_core;
    const bool otherHost = !_knockIp.isEmpty() && _knockIp != remote;
    _knockIp = remote;
    core._senderName = m.senderName;
    core._senderIp = senderAddress(m.senderIp, request);
    core._senderPlatform = m.platform;
    core._senderConnected = false;
    if (otherHost && core._pin)
        core._pin = _drawPin();
    log(QStringLiteral("Connect from %1 (%2)%3")
            .arg(core._senderName, core._senderIp, otherHost ? QStringLiteral(", another host: new PIN") : QString()));

    if (_pinDialogOpen)
        Q_EMIT pinDialogChanged();
    else
        _showPinDialog();
    return WireMessages::textReply(200, ReplyWaiting);
}

HttpResponse PairingService::_handleVerify(const HttpRequest &request)
{
    const VerifyMessage m = WireMessages::readVerify(request);
    const QString remote = request.remoteIp();
    AppCore &core = m_core;
    std::optional<QString> &_pin = core._pin;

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
                    .arg(fromHere)
                    .arg(remote));
        if (++_wrongPins >= kMaxWrongPins) {
            _wrongPins = 0;
            const int doublings = std::min(_pinLockouts, 20);
            ++_pinLockouts;
            const qint64 pause = std::min(kFirstPinLockoutMs << doublings, kMaxPinLockoutMs);
            _pinLockedUntilMs = AppClock::nowMs() + pause;
            if (_pin)
                _pin = _drawPin();
            log(QStringLiteral("%1 wrong PINs: new PIN, /verify paused for %2 s").arg(kMaxWrongPins).arg(pause / 1000));
        }
        Q_EMIT pinDialogChanged();
        core.changed();
        return WireMessages::textReply(403, ReplyWrongPin);
    }
    _wrongPins = 0;
    _pinLockouts = 0;
    _pinLockedUntilMs = 0;
    _wrongPinsByIp.remove(remote);

    const QString headerIp = senderAddress(m.senderIp, request);
    if (!headerIp.isEmpty())
        core._senderIp = headerIp;

    Agreement agreement = agreeKey(m.pubKey);
    core._sessionKey = agreement.key;
    std::optional<QByteArray> &_pairingSecret = core._pairingSecret;
    // Both instances of this app: a pairing secret from the agreement under
    // the PIN, for proving later reconnections. A plain peer gets none; an
    // older instance gets the first derivation.
    _pairingSecret.reset();
    if (m.pairingProof && agreement.key && agreement.ownPublicKey)
        _pairingSecret = PairingSecretStore::deriveSecret(m.pairingProofVersion, agreement.x25519Output, *agreement.key,
                                                          *m.pubKey, *agreement.ownPublicKey);
    agreement.x25519Output.fill(0);
    // Said now: closing the dialog below hands the secret to the save question.
    const bool withPairingProof = _pairingSecret.has_value();
    // Both current: its later reconnections must carry our challenge.
    core._pairingChallenges = withPairingProof && m.pairingProofVersion == PairingProofVersion;

    // Without a header address there is no address to hold the session: the
    // address from /connect is only what the knocking peer said at the time.
    if (!headerIp.isEmpty()) {
        ReceiverSessionService::addTemporary(headerIp, core._senderName);
        if (core._sessionKey)
            SecretKeyStore::store(headerIp, *core._sessionKey);
    }

    core._senderConnected = true;
    core._pinVerified = true;
    log(QStringLiteral("PIN verified for %1 (%2)").arg(core._senderName, core._senderIp));
    if (_pinDialogOpen)
        _closePinDialog();
    core.changed();
    return WireMessages::verifiedReply(agreement.ownPublicKey, withPairingProof, m.pairingProofVersion);
}

HttpResponse PairingService::_handleConnectTrusted(const HttpRequest &request, WireServer server)
{
    AppCore &core = m_core;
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
            && PairingProof::matches(PairingProof::requestProof(*secret, name, core._deviceName, *m.pubKey, ip,
                                                                m.challenge.value_or(QByteArray())),
                                     m.proof);
        if (!valid) {
            log(QStringLiteral("Reconnect as %1 from %2 without a valid proof refused%3")
                    .arg(name, ip,
                         secret ? QString() : QStringLiteral(" (the pairing secret is unusable; pair again)")));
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
        if (!_knockIp.isEmpty() && _knockIp != remote && core._pin)
            core._pin = _drawPin();
        _knockIp = remote;
        core._senderName = name;
        core._senderIp = ip;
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
        core._sessionKey = agreement.key;
        if (!ip.isEmpty() && ownMyDevice)
            TransferAcceptanceService::setAutoAccept(ip);
        DemotedDeviceService::remove(name);
        core._senderConnected = true;
        Q_EMIT pinDialogChanged();
    }
    if (renamed)
        reloadTrustedDevices();
    core.changed();
    log(QStringLiteral("Trusted reconnect from %1 (%2), effective %3%4")
            .arg(name, ip, effective, strict ? QStringLiteral(", proven") : QString()));
    std::optional<QByteArray> replyProof;
    if (strict)
        replyProof =
            PairingProof::replyProof(*secret, name, core._deviceName, *m.pubKey, *agreement.ownPublicKey, m.proof);
    // Another instance of this app that resumes cut transfers says so; the
    // answer says the same back. A plain peer sees nothing new.
    const bool pieces = ResumeWire::announces(request.body);
    ResumeWire::heard(request.remoteIp(), pieces);
    HttpResponse reply = WireMessages::connectedReply(effective, agreement.ownPublicKey, replyProof);
    if (pieces) {
        ResumeWire::announce(reply);
        ResumeWire::announceOffersAhead(reply);
    }
    return reply;
}

// ---------------------------------------------------------------- PIN dialog

void PairingService::_showPinDialog()
{
    if (_pinDialogOpen)
        return;
    _pinDialogOpen = true;
    m_core.changed();
    Q_EMIT pinDialogWanted();
}

void PairingService::_closePinDialog()
{
    Q_EMIT pinDialogCloseWanted();
    // Nobody shows it: nobody will report the close.
    if (!m_core.hasPerson())
        _finishPinDialog();
}

void PairingService::_finishPinDialog()
{
    if (!_pinDialogOpen)
        return;
    _pinDialogOpen = false;
    AppCore &core = m_core;

    if (core._pinVerified) {
        core._pinVerified = false;
        const std::optional<QByteArray> secret = std::exchange(core._pairingSecret, std::nullopt);
        const bool challenges = std::exchange(core._pairingChallenges, false);
        // A name that is saved already changes nothing by itself: the name
        // is only what the paired host called itself. The save question
        // names the saved device and replaces its record (and secret) only
        // when the user says so.
        if (!core._senderName.isEmpty())
            _showSaveDeviceDialog(core._senderName, core._senderIp, core._senderPlatform, secret, challenges);
    } else if (!core._senderIp.isEmpty()) {
        // Closed without a pairing: the sender's flags and receiver session
        // go, and the sender learns that we left (from our current address;
        // a core that runs no servers sends nothing).
        TransferAcceptanceService::clear(core._senderIp);
        if (core.options().startServers) {
            [](std::function<QCoro::Task<QVariantMap>()> networkSource, QString peerIp) -> QCoro::Task<> {
                const QVariantMap net = co_await networkSource();
                co_await DisconnectNotifier::notify(peerIp, net.value(QStringLiteral("ip")).toString());
            }(core.options().networkSource, core._senderIp);
        }
        ReceiverSessionService::clear(core._senderIp);
    }
    // Each PIN serves one attempt. When receive mode is ending there is no
    // PIN to replace.
    if (core._pin)
        core._pin = _drawPin();
    core._senderName.clear();
    core._senderIp.clear();
    _knockIp.clear();
    core._senderConnected = false;
    core.changed();
}

// ---------------------------------------------------------------- save question

QCoro::Task<> PairingService::_showSaveDeviceDialog(QString name, QString ip, QString platform,
                                                    std::optional<QByteArray> secret, bool challenges)
{
    QPointer<PairingService> self(this);
    const QString choice = co_await m_core.person().askHowToSaveAfterPairing(
        name, TrustedDeviceService::isTrusted(name), PairingSide::Receiver);
    if (self)
        self->_applySaveDeviceChoice(choice, name, ip, platform, secret, challenges);
}

void PairingService::_applySaveDeviceChoice(const QString &choice, const QString &name, const QString &ip,
                                            const QString &platform, std::optional<QByteArray> secret, bool challenges)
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
    reloadTrustedDevices();
    if (choice == TrustFriend)
        lookAround();
}

void PairingService::reloadTrustedDevices()
{
    QVariantList devices;
    for (const QVariantMap &device : TrustedDeviceService::getAll())
        devices.append(device);
    m_core._trustedDevices = devices;
    m_core.changed();
}

void PairingService::lookAround()
{
    // A core that runs no servers sends nothing.
    if (!m_core.options().startServers)
        return;
    AnnounceService::announceToTrustedWithRetry();
    ScannerService::clearAllHeartbeatScanTriggered();
    ScannerService::triggerManual();
}

// ---------------------------------------------------------------- start-up and hooks

QCoro::Task<> PairingService::_initLocalState()
{
    DemotedDeviceService::load();
    reloadTrustedDevices();
    if (m_core._trustedDevices.isEmpty()) {
        m_core._receiveMode = true;
        m_core.changed();
        _startDiscoverableServer();
    }
    co_return;
}

void PairingService::_installSessionHooks()
{
    QPointer<PairingService> self(this);
    SessionPair::onChanged = [self] {
        if (self) {
            const std::optional<QString> peer = SessionPair::peerIp();
            if (peer) {
                const QString key = QStringLiteral("ip");
                self->m_core._nearbyDevices.removeIf(
                    [&](const QVariant &d) { return d.toMap().value(key).toString() == *peer; });
            }
            self->m_core.changed();
        }
        NotificationService::startForegroundService();
        if (SessionPair::isConnected())
            ScannerService::pauseScan();
    };
    ReceiverSessionService::onChanged = [self] {
        const QList<QVariantMap> sessions = ReceiverSessionService::getAll();
        if (self) {
            QSet<QString> addresses;
            for (const QVariantMap &s : sessions)
                addresses.insert(s.value(ReceiverSessionService::keyIp).toString());
            const QString key = QStringLiteral("ip");
            self->m_core._nearbyDevices.removeIf(
                [&](const QVariant &d) { return addresses.contains(d.toMap().value(key).toString()); });
            self->m_core.changed();
        }
        NotificationService::startForegroundService();
        if (!sessions.isEmpty())
            ScannerService::pauseScan();
    };
}

void PairingService::_clearSessionHooks()
{
    SessionPair::onChanged = nullptr;
    ReceiverSessionService::onChanged = nullptr;
}

// ---------------------------------------------------------------- sending side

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

} // namespace

QCoro::Task<> PairingService::_pairWithNearby(QVariantMap device, std::function<void()> onSaved)
{
    QPointer<PairingService> self(this);
    const auto alive = [&self] { return !self.isNull(); };
    const QString ip = device.value(kIp).toString();
    const QString name = device.value(kName).toString();
    // Own copies: they must outlive the core if it goes while we wait.
    auto nameSource = m_core.options().nameSource;
    auto networkSource = m_core.options().networkSource;

    // 1. Who and where we are.
    const QString ownName = co_await nameSource();
    if (!alive())
        co_return;
    const QVariantMap network = co_await networkSource();
    if (!alive())
        co_return;
    const QString ownIp = network.value(kIp).toString();

    // 2. Knock: the receiver stores us and opens its PIN dialog.
    const HttpClientResult connectReply = co_await HttpClient::send(
        WireMessages::connectRequest(ip, _pairingPort, ownName, ownIp, DiscoveryService::ownPlatform()));
    if (!alive())
        co_return;
    switch (WireMessages::connectOutcome(connectReply)) {
    case HandshakeOutcome::Success: break;
    case HandshakeOutcome::Refused: self->m_core.person().tellPairingFailed(refusedMessage(name)); co_return;
    default: self->m_core.person().tellPairingFailed(unreachableMessage(name)); co_return;
    }

    // 3. The PIN the receiver shows, exactly as typed.
    const std::optional<QString> pin = co_await self->m_core.person().askPin(name);
    if (!alive() || !pin || pin->isEmpty())
        co_return;

    try {
        // 4. A fresh key pair, and the PIN with our public key.
        const X25519KeyPair keyPair = FileCrypto::generateKeyPair();
        const HttpClientResult verifyReply = co_await HttpClient::send(
            WireMessages::verifyRequest(ip, _pairingPort, *pin, keyPair.publicKey, ownIp, true));
        if (!alive())
            co_return;
        switch (WireMessages::verifyOutcome(verifyReply)) {
        case HandshakeOutcome::Success: break;
        case HandshakeOutcome::Refused:
            // 5. Any status but 200. Another instance of this app says
            // when it refused for too many wrong PINs rather than this one.
            self->m_core.person().tellPairingFailed(refusedPinMessage(name, verifyReply.body));
            co_return;
        default: self->m_core.person().tellPairingFailed(lostMessage(name)); co_return;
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
        self->m_core.changed();
        const QVariant knownPlatform = self->m_core._devicePlatforms.value(name);
        const std::optional<QString> platform =
            knownPlatform.isValid() ? std::optional<QString>(knownPlatform.toString()) : std::nullopt;
        co_await self->_showInitiatorClassifyDialog(name, ip, std::move(onSaved), platform, pairingSecret, challenges);
    } catch (const std::exception &) {
        // 10. Anything else that failed after the PIN was given.
        if (alive())
            self->m_core.person().tellPairingFailed(lostMessage(name));
    }
}

QCoro::Task<> PairingService::_showInitiatorClassifyDialog(QString name, QString ip, std::function<void()> onClosed,
                                                           std::optional<QString> platform,
                                                           std::optional<QByteArray> secret, bool challenges)
{
    QPointer<PairingService> self(this);
    const QString choice = co_await m_core.person().askHowToSaveAfterPairing(
        name, TrustedDeviceService::isTrusted(name), PairingSide::Sender);
    if (!self)
        co_return;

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
        self->reloadTrustedDevices();
        self->lookAround();
    }

    if (onClosed)
        onClosed();
}

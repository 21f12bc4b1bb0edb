// The presence notices saved devices and session peers send to the
// background server: announce, disconnect, connection-window change, trust
// revoked and name change; the two notices they give the person; the reset
// after a connection ended; the heartbeat's verdicts; and the service's start
// and stop.
//
// Every notice is plain HTTP from somewhere on the local network, so each
// handler acts only on what the connection's own address may speak for: a
// member or header naming an address counts only when it is that address,
// and a name counts only when a saved record or a session ties it to that
// address. Replies are "ok" whatever happened, so a sender learns nothing.
// Repeated notices change nothing twice: no store write, toast or dialog per
// copy, and changes are published coalesced, so a peer that floods the port
// costs the front doors little.

#include "core/presence_service.h"

#include "core/app_core.h"
#include "net/net_log.h"
#include "presence/presence_log.h"

#include "app/toast_service.h"
#include "net/http_client.h"
#include "pairing/demoted_device_service.h"
#include "pairing/pairing_proof.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "presence/announce_service.h"
#include "presence/disconnect_notifier.h"
#include "presence/discovery_service.h"
#include "presence/pending_name_change_service.h"
#include "presence/presence_protocol.h"
#include "presence/scanner_service.h"
#include "storage/transfer_history.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <initializer_list>
#include <stdexcept>

using namespace PresenceProtocol;

namespace {

void logNameUpdate(const QString &message)
{
    qCDebug(lcPresence).noquote() << message;
}

void logHeartbeat(const QString &message)
{
    qCDebug(lcPresence).noquote() << message;
}

HttpResponse ok()
{
    return HttpResponse::text(200, QString(ReplyOk));
}

// Whether the device called `name` still answers at `address`: its
// "/discover" reply carries that name. An announce that moves a saved device
// to another address while the device is still where it was comes from
// somebody else using its name. (Tests keep every probe on loopback.)
QCoro::Task<bool> stillAnswersAs(QString address, QString name)
{
    using namespace std::chrono_literals;
    if (ScannerService::heartbeatLoopbackOnly && !QHostAddress(address).isLoopback())
        co_return false;
    const HttpClientResult reply = co_await HttpClient::get(address, ScannerService::heartbeatPort,
                                                            QString(PresenceProtocol::PathDiscover), 2s, 2s);
    if (!reply.ok() || reply.status != 200)
        co_return false;
    const std::optional<DeviceEntry> found = DiscoveryService::parseReply(reply.body, address, QString());
    co_return found && found->value(QStringLiteral("name")).toString() == name;
}

bool knownPlatform(const QString &platform)
{
    return !platform.isEmpty() && platform != PlatformUnknown;
}

// The saved record named `name`, if any.
std::optional<QVariantMap> savedRecord(const QString &name)
{
    for (const QVariantMap &record : TrustedDeviceService::getAll()) {
        if (record.value(TrustedDeviceService::keyName).toString() == name)
            return record;
    }
    return std::nullopt;
}

// The live receiver session of `address` (ended ones do not count).
std::optional<QVariantMap> liveReceiverSession(const QString &address)
{
    if (address.isEmpty())
        return std::nullopt;
    for (const QVariantMap &session : ReceiverSessionService::getAll()) {
        if (session.value(ReceiverSessionService::keyIp).toString() == address)
            return session;
    }
    return std::nullopt;
}

// The sender-side session is connected with the peer at `address`.
bool pairedWith(const QString &address)
{
    return !address.isEmpty() && SessionPair::isConnected() && SessionPair::peerIp() == address;
}

// A notice that names, or comes through a session of, a device paired with
// a secret counts only from that device's proven address; from anywhere
// else it is ignored like one from a stranger.
bool unprovenSender(std::initializer_list<QString> names, const QString &remote)
{
    for (const QString &name : names) {
        if (ProvenPeerService::refuses(name, remote)) {
            qCDebug(lcNet).noquote()
                << QStringLiteral("Notice naming %1 from %2 ignored: not its proven address").arg(name, remote);
            return true;
        }
    }
    return false;
}

const QString kTheOtherDevice = QStringLiteral("The other device");
const QString kOtherDevice = QStringLiteral("Other device");

} // namespace

// ---------------------------------------------------------------- start and stop

PresenceService::PresenceService(AppCore &core)
    : QObject(&core)
    , m_core(core)
{
    _postDisconnectRestart.setSingleShot(true);
    connect(&_postDisconnectRestart, &QTimer::timeout, this, &PresenceService::_restartScannerAfterDisconnect);
    core.addRoutes(WireServer::Background, this, [this](HttpServer &server) { _addBgRoutes(server); });
}

PresenceService::~PresenceService()
{
    stop();
}

void PresenceService::startWatching()
{
    // Who and where we are, re-read every 30 s.
    _loadIdentity();
    _refreshTimer = new QTimer(this);
    _refreshTimer->setInterval(kRefreshIntervalMs);
    connect(_refreshTimer, &QTimer::timeout, this, [this] { _loadIdentity(); });
    _refreshTimer->start();

    // Connectivity changes.
    if (m_core.options().watchConnectivity)
        _initConnectivity();

    // Scanner hooks (onScanStarted, onScanResult, onHeartbeatResult,
    // onScanWindowOpened, onScanWindowClosed).
    _installScannerHooks();
}

void PresenceService::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (_refreshTimer) {
        _refreshTimer->stop();
        delete _refreshTimer;
        _refreshTimer = nullptr;
    }
    disconnect(_connectivitySub);
    _connectivitySub = {};
    _postDisconnectRestart.stop();
    _clearScannerHooks();
}

void PresenceService::_addBgRoutes(HttpServer &server)
{
    server.route("POST", QString(PathAnnounce), [this](const HttpRequest &r) { return _handleAnnounce(r); });
    server.route("POST", QString(PathDisconnect), [this](const HttpRequest &r) { return _handleDisconnect(r); });
    server.route("POST", QString(PathSettings), [this](const HttpRequest &r) { return _handleSettings(r); });
    server.route("POST", QString(PathDemoteTrust), [this](const HttpRequest &r) { return _handleDemoteTrust(r); });
    server.route("POST", QString(PathNameUpdate), [this](const HttpRequest &r) { return _handleNameUpdate(r); });
}

// ---------------------------------------------------------------- announce

QCoro::Task<HttpResponse> PresenceService::_handleAnnounce(const HttpRequest &request)
{
    try {
        const std::optional<AnnounceService::Announce> body = AnnounceService::readAnnounceBody(request.body);
        if (!body)
            co_return ok();
        const QString fromName = body->fromName;
        const QString fromIp = body->fromIp;
        QString platform = body->platform;
        if (fromName.isEmpty() || fromIp.isEmpty() || fromIp != request.remoteIp())
            co_return ok();
        bool provenHere = false;
        // A device paired with a secret that announces a new address is
        // believed once it proves the secret there.
        if (ProvenPeerService::refuses(fromName, fromIp)) {
            QPointer<PresenceService> self(this);
            const QString ownName = m_core._deviceName;
            const QString ownIp = m_core._localIp;
            const QString ownPlatform = DiscoveryService::ownPlatform();
            const quint16 peerPort = ScannerService::heartbeatPort;
            const bool reachable = !ScannerService::heartbeatLoopbackOnly || QHostAddress(fromIp).isLoopback();
            const bool proven =
                reachable
                && co_await ProvenPeerService::proveAt(fromName, fromIp, ownName, ownIp, ownPlatform, peerPort);
            if (!self || !proven) {
                unprovenSender({fromName}, fromIp);
                co_return ok();
            }
            provenHere = true;
        }

        bool changed = false;
        if (!TrustedDeviceService::isTrusted(fromName)) {
            // Not saved under this name: a saved device at this address that
            // took a new name, or nobody we know.
            const std::optional<QVariantMap> found = TrustedDeviceService::findByIp(fromIp);
            if (!found)
                co_return ok();
            const QString oldName = found->value(TrustedDeviceService::keyName).toString();
            // A revoked device stays revoked, under its old name or the new one.
            if (DemotedDeviceService::isDemoted(oldName) || DemotedDeviceService::isDemoted(fromName))
                co_return ok();
            // The address of a device paired with a secret proves nothing
            // about who announces from it now: that device renamed itself
            // only if it proves the secret under the new name (asked once).
            if (TrustedDeviceService::hasPairingSecret(oldName)) {
                _proveRenamedDevice(oldName, fromName, fromIp, platform);
                co_return ok();
            }
            if (!TrustedDeviceService::updateNameByIp(fromIp, fromName))
                co_return ok();
            // The old name is no longer saved: it is neither online nor a
            // heartbeat target any more.
            ScannerService::removeHeartbeatTarget(oldName);
            m_core._heartbeatMisses.remove(oldName);
            m_core._onlineTrusted.remove(oldName);
            _loadTrustedDevices();
            changed = true;
        }

        // A saved name announced from a new address: the device moved, or
        // another host uses its name. While the device still answers at its
        // known address the announce is not believed.
        const std::optional<QString> knownIp = TrustedDeviceService::cachedLastIp(fromName);
        if (!changed && knownIp && !knownIp->isEmpty() && *knownIp != fromIp) {
            QPointer<PresenceService> self(this);
            const bool stillThere = co_await stillAnswersAs(*knownIp, fromName);
            if (!self)
                co_return ok();
            if (stillThere) {
                qCDebug(lcNet).noquote() << QStringLiteral("Announce of %1 from %2 ignored: it still answers at %3")
                                                .arg(fromName, fromIp, *knownIp);
                co_return ok();
            }
        }

        if (TrustedDeviceService::cachedLastIp(fromName) != fromIp)
            TrustedDeviceService::updateLastIp(fromName, fromIp);

        ScannerService::setHeartbeatTarget(fromName, fromIp);
        ScannerService::clearHeartbeatScanTriggered(fromName);
        m_core._heartbeatMisses.remove(fromName);

        // Written only when it differs: every write reaches the disk. A
        // device paired with a secret that did not just prove itself here
        // takes a new platform only once it does.
        if (knownPlatform(platform)) {
            const std::optional<QVariantMap> record = savedRecord(fromName);
            if (record && record->value(TrustedDeviceService::keyPlatform).toString() != platform) {
                if (!record->contains(TrustedDeviceService::keyPairingSecret) || provenHere) {
                    TrustedDeviceService::updatePlatform(fromName, platform);
                } else {
                    _proveFoundAt(fromName, fromIp, platform);
                    platform.clear();
                }
            }
        }

        if (live()) {
            if (m_core._onlineTrusted.value(fromName).toString() != fromIp) {
                m_core._onlineTrusted.insert(fromName, fromIp);
                changed = true;
            }
            if (knownPlatform(platform) && m_core._devicePlatforms.value(fromName).toString() != platform) {
                m_core._devicePlatforms.insert(fromName, platform);
                changed = true;
            }
            if (changed)
                _presenceRedraw();
        }
    } catch (...) {
    }
    co_return ok();
}

// ---------------------------------------------------------------- disconnect

QCoro::Task<HttpResponse> PresenceService::_handleDisconnect(const HttpRequest &request)
{
    try {
        const QString ip = QString::fromUtf8(request.header(HeaderFromIp)).trimmed();
        if (!ip.isEmpty() && ip != request.remoteIp())
            co_return ok();

        // Whether the sender had a session with us, and under which name.
        bool hadSession = false;
        QString name;
        if (pairedWith(ip)) {
            hadSession = true;
            name = SessionPair::peerName().value_or(QString());
        }
        QString sessionName;
        if (const std::optional<QVariantMap> session = liveReceiverSession(ip)) {
            hadSession = true;
            sessionName = session->value(ReceiverSessionService::keyName).toString();
            if (name.isEmpty())
                name = sessionName;
        }
        if (!ip.isEmpty() && unprovenSender({name, sessionName}, ip))
            co_return ok();

        if (pairedWith(ip))
            SessionPair::clear();
        if (!ip.isEmpty()) {
            // Only a session that exists is ended: clearing an unknown
            // address would still run the session hook's redraw.
            if (ReceiverSessionService::getNameForIp(ip))
                ReceiverSessionService::clear(ip);
            TransferAcceptanceService::clear(ip);
            if (ip == m_core._senderIp && m_core._discoverableServer) {
                // The sender paired with receive mode left: its server goes;
                // the receive-mode switch keeps its state.
                m_core._discoverableServer->close();
                m_core._discoverableServer->deleteLater();
                m_core._discoverableServer = nullptr;
            }
        }

        if (live()) {
            _presenceRedraw();
            if (hadSession) {
                m_core.person().tellConnectionEnded(name.isEmpty() ? kTheOtherDevice : name);
                _postDisconnectReset();
            }
        }
    } catch (...) {
    }
    co_return ok();
}

// ---------------------------------------------------------------- connection window

QCoro::Task<HttpResponse> PresenceService::_handleSettings(const HttpRequest &request)
{
    try {
        const std::optional<DisconnectNotifier::SettingsNotice> body =
            DisconnectNotifier::readSettingsBody(request.body);
        if (!body)
            co_return ok();
        const int minutes = body->minutes;
        QString senderName = body->senderName;
        if (senderName.isEmpty())
            senderName = kOtherDevice;
        const QString senderIp = body->senderIp;
        if (senderIp.isEmpty() || senderIp != request.remoteIp())
            co_return ok();
        const std::optional<QVariantMap> session = liveReceiverSession(senderIp);
        if (unprovenSender({body->senderName,
                            session ? session->value(ReceiverSessionService::keyName).toString() : QString(),
                            pairedWith(senderIp) ? SessionPair::peerName().value_or(QString()) : QString()},
                           senderIp))
            co_return ok();

        // A window belongs to a session, and a peer sets only the windows of
        // sessions at its own address: the sender-side session is matched by
        // address alone, never by the name a body claims.
        bool extended = false;
        if (liveReceiverSession(senderIp)) {
            ReceiverSessionService::extendSession(senderIp, minutes);
            extended = true;
        }
        if (pairedWith(senderIp)) {
            SessionPair::extendSession(minutes);
            extended = true;
        }
        // Without a session there is no window to tell the user about.
        if (extended && live()) {
            _presenceRedraw();
            m_core.person().tellConnectionTimeUpdated(senderName, minutes);
        }
    } catch (...) {
    }
    co_return ok();
}

// ---------------------------------------------------------------- trust revoked

QCoro::Task<HttpResponse> PresenceService::_handleDemoteTrust(const HttpRequest &request)
{
    // Not caught: a body that is not a JSON object gets the server's 500.
    const std::optional<QString> body = DisconnectNotifier::readDemotionBody(request.body);
    if (!body)
        throw std::runtime_error("trust-revoked notice without a JSON object");
    const QString name = *body;
    if (name.isEmpty())
        co_return ok();

    // Only the named device itself may revoke: the message must come from its
    // saved address, from a receiver session under that name, or from the
    // sender-side session's peer of that name.
    const QString remote = request.remoteIp();
    if (remote.isEmpty())
        co_return ok();
    if (unprovenSender({name}, remote))
        co_return ok();
    bool fromThatDevice = false;
    if (const std::optional<QVariantMap> record = savedRecord(name))
        fromThatDevice = record->value(TrustedDeviceService::keyLastIp).toString() == remote;
    if (const std::optional<QVariantMap> session = liveReceiverSession(remote))
        fromThatDevice = fromThatDevice || session->value(ReceiverSessionService::keyName).toString() == name;
    if (pairedWith(remote) && SessionPair::peerName() == name)
        fromThatDevice = true;
    if (!fromThatDevice)
        co_return ok();
    // Revoked already: a repeat changes nothing and shows nothing.
    if (!TrustedDeviceService::isTrusted(name) && DemotedDeviceService::isDemoted(name))
        co_return ok();
    // Its address alone does not speak for a device paired with a secret
    // (whoever holds the address now could send this): the notice must
    // carry the revocation proof under that secret.
    if (TrustedDeviceService::hasPairingSecret(name)) {
        const std::optional<QByteArray> secret = TrustedDeviceService::pairingSecret(name);
        const std::optional<QByteArray> proof = DisconnectNotifier::readDemotionProof(request.body);
        if (!secret || !proof
            || !PairingProof::matches(PairingProof::revokedProof(*secret, name, m_core._deviceName), *proof)) {
            qCDebug(lcNet).noquote()
                << QStringLiteral("Trust revoked by %1 from %2 ignored: not proven").arg(name, remote);
            co_return ok();
        }
    }

    QPointer<PresenceService> self(this);
    TrustedDeviceService::remove(name);
    DemotedDeviceService::add(name);
    // A live session from that address goes on as a temporary one, without
    // the transfers it was allowed to take unasked.
    if (const std::optional<QVariantMap> session = liveReceiverSession(remote)) {
        ReceiverSessionService::addTemporary(remote, session->value(ReceiverSessionService::keyName).toString());
        TransferAcceptanceService::clear(remote);
    }
    if (SessionPair::isConnected() && SessionPair::peerName() == name)
        SessionPair::demote();
    co_await _loadTrustedDevices();
    if (self && self->live()) {
        ToastService::show(QStringLiteral("A device was removed from your trusted list"));
        self->_presenceRedraw();
    }
    co_return ok();
}

// ---------------------------------------------------------------- name change

QCoro::Task<HttpResponse> PresenceService::_handleNameUpdate(const HttpRequest &request)
{
    QPointer<PresenceService> self(this);
    try {
        const std::optional<QString> body = DisconnectNotifier::readNameChangeBody(request.body);
        if (!body)
            co_return ok();
        const QString newName = *body;
        if (newName.isEmpty())
            co_return ok();
        const QString remote = request.remoteIp();

        // The name the sender had with us: its sender-side session, else its
        // receiver session.
        std::optional<QString> knownOldName;
        if (!remote.isEmpty()) {
            if (pairedWith(remote) && !SessionPair::peerName().value_or(QString()).isEmpty())
                knownOldName = SessionPair::peerName();
            else if (const std::optional<QString> n = ReceiverSessionService::getNameForIp(remote); n && !n->isEmpty())
                knownOldName = n;
        }
        logNameUpdate(QStringLiteral("received from %1 new name: %2").arg(knownOldName.value_or(remote), newName));

        // The saved record this sender owns: the one its session names, else
        // the one at its address. A name another saved device holds is not
        // taken over (two records of one name would merge two devices'
        // trust), and a saved device does not take a revoked name. A device
        // paired with a secret is named by a session or not at all: found
        // only by its address, whoever sends from there now is asked to
        // prove the secret under the new name (once) before its record moves.
        std::optional<QVariantMap> ownRecord;
        if (knownOldName)
            ownRecord = savedRecord(*knownOldName);
        const bool bySession = ownRecord.has_value();
        // Named by a session, a device paired with a secret is still only
        // an address until it proves the secret under the new name there:
        // its record, sessions and history move only then (asked once).
        if (bySession && ownRecord->contains(TrustedDeviceService::keyPairingSecret)) {
            if (unprovenSender({*knownOldName}, remote))
                co_return ok();
            if (*knownOldName != newName && !TrustedDeviceService::isTrusted(newName)
                && !DemotedDeviceService::isDemoted(newName))
                _proveRenamedDevice(*knownOldName, newName, remote);
            co_return ok();
        }
        bool proofFirst = false;
        if (!ownRecord) {
            ownRecord = TrustedDeviceService::findByIp(remote);
            if (ownRecord && ownRecord->contains(TrustedDeviceService::keyPairingSecret)) {
                _proveRenamedDevice(ownRecord->value(TrustedDeviceService::keyName).toString(), newName, remote);
                ownRecord.reset();
                proofFirst = true;
            }
        }
        const QString ownRecordName =
            ownRecord ? ownRecord->value(TrustedDeviceService::keyName).toString() : QString();
        if (unprovenSender({knownOldName.value_or(QString()), ownRecordName}, remote))
            co_return ok();
        if (TrustedDeviceService::isTrusted(newName) && ownRecordName != newName) {
            logNameUpdate(QStringLiteral("ignored: %1 is the name of another saved device").arg(newName));
            co_return ok();
        }
        if (ownRecord && DemotedDeviceService::isDemoted(newName)) {
            logNameUpdate(QStringLiteral("ignored: %1 is a revoked name").arg(newName));
            co_return ok();
        }

        if (knownOldName && *knownOldName != newName) {
            if (pairedWith(remote))
                SessionPair::updateName(newName);
            ReceiverSessionService::updateName(remote, newName);
        }

        // The record renamed is the one chosen above: by address only when
        // that is the record the address leads to.
        bool changed = false;
        const std::optional<QVariantMap> atAddress = TrustedDeviceService::findByIp(remote);
        const bool addressLeadsThere =
            !atAddress || atAddress->value(TrustedDeviceService::keyName).toString() == ownRecordName;
        if (bySession && !addressLeadsThere)
            changed = TrustedDeviceService::renameDevice(ownRecordName, newName, remote);
        else if (!proofFirst)
            changed = TrustedDeviceService::updateNameByIp(remote, newName, knownOldName.value_or(QString()));

        // The sender's entry among the devices online: its record's, else
        // the one at its address, never one of a device with a secret that
        // another record names.
        std::optional<QString> oldKey;
        if (!ownRecordName.isEmpty() && m_core._onlineTrusted.value(ownRecordName).toString() == remote)
            oldKey = ownRecordName;
        for (auto it = m_core._onlineTrusted.cbegin(); !oldKey && it != m_core._onlineTrusted.cend(); ++it) {
            if (it.value().toString() == remote && !TrustedDeviceService::hasPairingSecret(it.key())) {
                oldKey = it.key();
                break;
            }
        }
        logNameUpdate(QStringLiteral("renamed=%1 oldKey=%2 senderIp=%3 newName=%4 trustedOnlineKeys=[%5]")
                          .arg(changed ? QStringLiteral("true") : QStringLiteral("false"),
                               oldKey.value_or(QStringLiteral("null")), remote, newName,
                               m_core._onlineTrusted.keys().join(QStringLiteral(", "))));

        if (changed) {
            // The saved record's previous name is the last resort: without it
            // the history would stay behind under a name nobody has.
            QString oldName = knownOldName.value_or(oldKey.value_or(ownRecordName));
            if (!oldName.isEmpty() && oldName != newName)
                co_await _moveHistoryToNewName(oldName, newName);
            PendingNameChangeService::add(remote, newName);
        }

        if (self && self->live()) {
            if (changed && oldKey && *oldKey != newName) {
                self->m_core._onlineTrusted.remove(*oldKey);
                self->m_core._onlineTrusted.insert(newName, remote);
                if (self->m_core._devicePlatforms.contains(*oldKey))
                    self->m_core._devicePlatforms.insert(newName, self->m_core._devicePlatforms.take(*oldKey));
                self->m_core._heartbeatMisses.remove(*oldKey);
                ScannerService::removeHeartbeatTarget(*oldKey);
                ScannerService::setHeartbeatTarget(newName, remote);
            }
            co_await self->_loadTrustedDevices();
        }
    } catch (...) {
    }
    co_return ok();
}

QCoro::Task<> PresenceService::_moveHistoryToNewName(QString oldName, QString newName)
{
    co_await TransferHistory::renameDevice(oldName, newName);
    TransferRecord line;
    line.fileName = QStringLiteral("%1 changed their name to %2").arg(oldName, newName);
    line.otherDevice = newName;
    line.time = AppClock::now();
    line.isSystemMessage = true;
    TransferHistory::add(line);
}

// ---------------------------------------------------------------- after a disconnect

void PresenceService::_postDisconnectReset()
{
    m_core._scanMisses.clear();
    if (live()) {
        m_core._nearbyDevices.clear();
        m_core.changed();
    }
    ScannerService::stop();
    _postDisconnectRestart.start(_postDisconnectResetDelay);
}

void PresenceService::_restartScannerAfterDisconnect()
{
    // A page that runs no servers runs no scanner either (it touches no
    // network).
    if (!live() || !m_core.options().startServers)
        return;
    ScannerService::start();
}

// ---------------------------------------------------------------- heartbeat

QCoro::Task<> PresenceService::_processHeartbeatResult(QMap<QString, bool> results)
{
    if (!live())
        co_return;
    constexpr int kMissesBeforeOffline = 3;

    // Names gone offline; removed from the live map at the end (a recovery
    // sweep started here may have published in between).
    QStringList offline;
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        const QString &name = it.key();
        if (it.value()) {
            m_core._heartbeatMisses.remove(name);
            continue;
        }
        const int misses = m_core._heartbeatMisses.value(name, 0).toInt() + 1;
        m_core._heartbeatMisses.insert(name, misses);
        logHeartbeat(QStringLiteral("%1 unreachable — miss %2/3").arg(name).arg(misses));

        if (misses == 1 && !ScannerService::isHeartbeatScanTriggered(name)) {
            ScannerService::markHeartbeatScanTriggered(name);
            ScannerService::_runScan();
            logHeartbeat(QStringLiteral("%1 miss #1 — recovery scan triggered").arg(name));
        }
        if (misses < kMissesBeforeOffline)
            continue;

        m_core._heartbeatMisses.remove(name);
        if (const std::optional<QString> ip = ScannerService::heartbeatTarget(name)) {
            // The sessions at its address end with it. For a device with a
            // pairing secret only those in its own name: it may be missed
            // because another device answers there now, whose sessions are
            // its own.
            const bool ownOnly = TrustedDeviceService::hasPairingSecret(name);
            const bool paired = pairedWith(*ip) && (!ownOnly || SessionPair::peerName() == name);
            const std::optional<QString> sessionName = ReceiverSessionService::getNameForIp(*ip);
            const bool received = sessionName && (!ownOnly || *sessionName == name);
            const bool hadSession = paired || (received && liveReceiverSession(*ip).has_value());
            if (paired)
                SessionPair::clear();
            if (received)
                ReceiverSessionService::clear(*ip);
            if (received || !ownOnly)
                TransferAcceptanceService::clear(*ip);
            if (hadSession && live())
                ToastService::show(QStringLiteral("%1 has disconnected").arg(name));
        }
        ScannerService::removeHeartbeatTarget(name);
        ScannerService::clearHeartbeatScanTriggered(name);
        offline.append(name);
        logHeartbeat(QStringLiteral("%1 marked offline after 3 missed heartbeats").arg(name));
    }
    if (!offline.isEmpty() && live()) {
        for (const QString &name : std::as_const(offline))
            m_core._onlineTrusted.remove(name);
        m_core.changed();
    }
}

// ---------------------------------------------------------------- redraws

void PresenceService::_presenceRedraw()
{
    if (!live())
        return;
    if (_presenceRedrawGap && _presenceRedrawGap->isActive()) {
        _presenceRedrawPending = true;
        return;
    }
    if (!_presenceRedrawGap) {
        _presenceRedrawGap = new QTimer(this);
        _presenceRedrawGap->setSingleShot(true);
        _presenceRedrawGap->setTimerType(Qt::PreciseTimer);
        _presenceRedrawGap->setInterval(kPresenceRedrawGapMs);
        connect(_presenceRedrawGap, &QTimer::timeout, this, [this] {
            if (!_presenceRedrawPending || !live())
                return;
            _presenceRedrawPending = false;
            m_core.changed();
            _presenceRedrawGap->start();
        });
    }
    m_core.changed();
    _presenceRedrawGap->start();
}

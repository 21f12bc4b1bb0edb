// The presence notices saved devices and session peers send to the
// background server: announce, disconnect, connection-window change, trust
// revoked and name change; the two notice dialogs they open; the reset after
// a connection ended; and the heartbeat's verdicts.
//
// Every notice is plain HTTP from somewhere on the local network, so each
// handler acts only on what the connection's own address may speak for: a
// member or header naming an address counts only when it is that address,
// and a name counts only when a saved record or a session ties it to that
// address. Replies are "ok" whatever happened, so a sender learns nothing.
// Repeated notices change nothing twice: no store write, toast or dialog per
// copy, and redraws are coalesced, so a peer that floods the port costs the
// window little.

#include "ui/main_page/main_page_state.h"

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
    qDebug().noquote() << "[NameUpdate]" << message;
}

void logHeartbeat(const QString &message)
{
    qDebug().noquote() << "[Heartbeat]" << message;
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

// "45m", "2h", "1h 30m".
QString windowText(int minutes)
{
    if (minutes < 60)
        return QStringLiteral("%1m").arg(minutes);
    const int hours = minutes / 60;
    const int rest = minutes % 60;
    return rest == 0 ? QStringLiteral("%1h").arg(hours) : QStringLiteral("%1h %2m").arg(hours).arg(rest);
}

// A notice that names, or comes through a session of, a device paired with
// a secret counts only from that device's proven address; from anywhere
// else it is ignored like one from a stranger.
bool unprovenSender(std::initializer_list<QString> names, const QString &remote)
{
    for (const QString &name : names) {
        if (ProvenPeerService::refuses(name, remote)) {
            qDebug().noquote() << "[BgServer]"
                               << QStringLiteral("Notice naming %1 from %2 ignored: not its proven address")
                                      .arg(name, remote);
            return true;
        }
    }
    return false;
}

const QString kTheOtherDevice = QStringLiteral("The other device");
const QString kOtherDevice = QStringLiteral("Other device");

} // namespace

// ---------------------------------------------------------------- announce

QCoro::Task<HttpResponse> MainPageState::_handleAnnounce(const HttpRequest &request)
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
            QPointer<MainPageState> self(this);
            const QString ownName = _deviceName;
            const QString ownIp = _localIp;
            const QString ownPlatform = DiscoveryService::ownPlatform();
            const quint16 peerPort = ScannerService::heartbeatPort;
            const bool reachable = !ScannerService::heartbeatLoopbackOnly || QHostAddress(fromIp).isLoopback();
            const bool proven = reachable
                                && co_await ProvenPeerService::proveAt(fromName, fromIp, ownName, ownIp,
                                                                       ownPlatform, peerPort);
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
            _heartbeatMisses.remove(oldName);
            _onlineTrusted.remove(oldName);
            _loadTrustedDevices();
            changed = true;
        }

        // A saved name announced from a new address: the device moved, or
        // another host uses its name. While the device still answers at its
        // known address the announce is not believed.
        const std::optional<QString> knownIp = TrustedDeviceService::cachedLastIp(fromName);
        if (!changed && knownIp && !knownIp->isEmpty() && *knownIp != fromIp) {
            QPointer<MainPageState> self(this);
            const bool stillThere = co_await stillAnswersAs(*knownIp, fromName);
            if (!self)
                co_return ok();
            if (stillThere) {
                qDebug().noquote() << "[BgServer]"
                                   << QStringLiteral("Announce of %1 from %2 ignored: it still answers at %3")
                                          .arg(fromName, fromIp, *knownIp);
                co_return ok();
            }
        }

        if (TrustedDeviceService::cachedLastIp(fromName) != fromIp)
            TrustedDeviceService::updateLastIp(fromName, fromIp);

        ScannerService::setHeartbeatTarget(fromName, fromIp);
        ScannerService::clearHeartbeatScanTriggered(fromName);
        _heartbeatMisses.remove(fromName);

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

        if (m_mounted) {
            if (_onlineTrusted.value(fromName).toString() != fromIp) {
                _onlineTrusted.insert(fromName, fromIp);
                changed = true;
            }
            if (knownPlatform(platform) && _devicePlatforms.value(fromName).toString() != platform) {
                _devicePlatforms.insert(fromName, platform);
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

QCoro::Task<HttpResponse> MainPageState::_handleDisconnect(const HttpRequest &request)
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
            if (ip == _senderIp && _discoverableServer) {
                // The sender paired with receive mode left: its server goes;
                // the receive-mode switch keeps its state.
                _discoverableServer->close();
                _discoverableServer->deleteLater();
                _discoverableServer = nullptr;
            }
        }

        if (m_mounted) {
            _presenceRedraw();
            if (hadSession) {
                _showDisconnectDialog(name.isEmpty() ? kTheOtherDevice : name);
                _postDisconnectReset();
            }
        }
    } catch (...) {
    }
    co_return ok();
}

// ---------------------------------------------------------------- connection window

QCoro::Task<HttpResponse> MainPageState::_handleSettings(const HttpRequest &request)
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
        if (extended && m_mounted) {
            _presenceRedraw();
            _showTimeAdjustDialog(senderName, minutes);
        }
    } catch (...) {
    }
    co_return ok();
}

// ---------------------------------------------------------------- trust revoked

QCoro::Task<HttpResponse> MainPageState::_handleDemoteTrust(const HttpRequest &request)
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
            || !PairingProof::matches(PairingProof::revokedProof(*secret, name, _deviceName), *proof)) {
            qDebug().noquote() << "[BgServer]"
                               << QStringLiteral("Trust revoked by %1 from %2 ignored: not proven").arg(name, remote);
            co_return ok();
        }
    }

    QPointer<MainPageState> self(this);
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
    if (self && self->m_mounted) {
        ToastService::show(QStringLiteral("A device was removed from your trusted list"));
        self->_presenceRedraw();
    }
    co_return ok();
}

// ---------------------------------------------------------------- name change

QCoro::Task<HttpResponse> MainPageState::_handleNameUpdate(const HttpRequest &request)
{
    QPointer<MainPageState> self(this);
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
        if (!ownRecordName.isEmpty() && _onlineTrusted.value(ownRecordName).toString() == remote)
            oldKey = ownRecordName;
        for (auto it = _onlineTrusted.cbegin(); !oldKey && it != _onlineTrusted.cend(); ++it) {
            if (it.value().toString() == remote && !TrustedDeviceService::hasPairingSecret(it.key())) {
                oldKey = it.key();
                break;
            }
        }
        logNameUpdate(QStringLiteral("renamed=%1 oldKey=%2 senderIp=%3 newName=%4 trustedOnlineKeys=[%5]")
                          .arg(changed ? QStringLiteral("true") : QStringLiteral("false"),
                               oldKey.value_or(QStringLiteral("null")), remote, newName,
                               _onlineTrusted.keys().join(QStringLiteral(", "))));

        if (changed) {
            // The saved record's previous name is the last resort: without it
            // the history would stay behind under a name nobody has.
            QString oldName = knownOldName.value_or(oldKey.value_or(ownRecordName));
            if (!oldName.isEmpty() && oldName != newName)
                co_await _moveHistoryToNewName(oldName, newName);
            PendingNameChangeService::add(remote, newName);
        }

        if (self && self->m_mounted) {
            if (changed && oldKey && *oldKey != newName) {
                self->_onlineTrusted.remove(*oldKey);
                self->_onlineTrusted.insert(newName, remote);
                if (self->_devicePlatforms.contains(*oldKey))
                    self->_devicePlatforms.insert(newName, self->_devicePlatforms.take(*oldKey));
                self->_heartbeatMisses.remove(*oldKey);
                ScannerService::removeHeartbeatTarget(*oldKey);
                ScannerService::setHeartbeatTarget(newName, remote);
            }
            co_await self->_loadTrustedDevices();
        }
    } catch (...) {
    }
    co_return ok();
}

QCoro::Task<> MainPageState::_moveHistoryToNewName(QString oldName, QString newName)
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

void MainPageState::_postDisconnectReset()
{
    _scanMisses.clear();
    if (m_mounted) {
        _nearbyDevices.clear();
        redraw();
    }
    ScannerService::stop();
    _postDisconnectRestart.start(_postDisconnectResetDelay);
}

void MainPageState::_restartScannerAfterDisconnect()
{
    // A page that runs no servers runs no scanner either (it touches no
    // network).
    if (!m_mounted || !m_options.startServers)
        return;
    ScannerService::start();
}

// ---------------------------------------------------------------- notice dialogs

void MainPageState::_showDisconnectDialog(const QString &name)
{
    if (!m_mounted)
        return;
    _disconnectDialogText = QStringLiteral("%1 has disconnected.").arg(name);
    Q_EMIT presenceDialogsChanged();
    if (!_disconnectDialogOpen) {
        _disconnectDialogOpen = true;
        Q_EMIT disconnectDialogRequested();
    }
}

void MainPageState::_showTimeAdjustDialog(const QString &senderName, int minutes)
{
    if (!m_mounted)
        return;
    const QString text = QStringLiteral("%1 set the connection window to %2.").arg(senderName, windowText(minutes));
    if (text != _timeAdjustDialogText) {
        _timeAdjustDialogText = text;
        Q_EMIT presenceDialogsChanged();
    }
    if (!_timeAdjustDialogOpen) {
        _timeAdjustDialogOpen = true;
        Q_EMIT timeAdjustDialogRequested();
    }
}

void MainPageState::_disconnectDialogClosed()
{
    _disconnectDialogOpen = false;
    _disconnectDialogText.clear();
    Q_EMIT presenceDialogsChanged();
}

void MainPageState::_timeAdjustDialogClosed()
{
    _timeAdjustDialogOpen = false;
    _timeAdjustDialogText.clear();
    Q_EMIT presenceDialogsChanged();
}

// ---------------------------------------------------------------- heartbeat

QCoro::Task<> MainPageState::_processHeartbeatResult(QMap<QString, bool> results)
{
    if (!m_mounted)
        co_return;
    constexpr int kMissesBeforeOffline = 3;

    // Names gone offline; removed from the live map at the end (a recovery
    // sweep started here may have published in between).
    QStringList offline;
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        const QString &name = it.key();
        if (it.value()) {
            _heartbeatMisses.remove(name);
            continue;
        }
        const int misses = _heartbeatMisses.value(name, 0).toInt() + 1;
        _heartbeatMisses.insert(name, misses);
        logHeartbeat(QStringLiteral("%1 unreachable — miss %2/3").arg(name).arg(misses));

        if (misses == 1 && !ScannerService::isHeartbeatScanTriggered(name)) {
            ScannerService::markHeartbeatScanTriggered(name);
            ScannerService::_runScan();
            logHeartbeat(QStringLiteral("%1 miss #1 — recovery scan triggered").arg(name));
        }
        if (misses < kMissesBeforeOffline)
            continue;

        _heartbeatMisses.remove(name);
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
            if (hadSession && m_mounted)
                ToastService::show(QStringLiteral("%1 has disconnected").arg(name));
        }
        ScannerService::removeHeartbeatTarget(name);
        ScannerService::clearHeartbeatScanTriggered(name);
        offline.append(name);
        logHeartbeat(QStringLiteral("%1 marked offline after 3 missed heartbeats").arg(name));
    }
    if (!offline.isEmpty() && m_mounted) {
        for (const QString &name : std::as_const(offline))
            _onlineTrusted.remove(name);
        redraw();
    }
}

// ---------------------------------------------------------------- redraws

void MainPageState::_presenceRedraw()
{
    if (!m_mounted)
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
            if (!_presenceRedrawPending || !m_mounted)
                return;
            _presenceRedrawPending = false;
            redraw();
            _presenceRedrawGap->start();
        });
    }
    redraw();
    _presenceRedrawGap->start();
}

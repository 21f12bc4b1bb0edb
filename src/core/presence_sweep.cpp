// Presence's side of the sweep: the scanner hooks, the merge of each sweep's
// results into the core's lists, and the Scan chip.

#include "core/presence_service.h"

#include "core/app_core.h"
#include "presence/presence_log.h"

#include "app/toast_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "presence/announce_service.h"
#include "pairing/wire_protocol.h"
#include "presence/discovery_service.h"
#include "presence/pending_name_change_service.h"
#include "presence/scanner_service.h"

#include <QDebug>
#include <QHostAddress>
#include <QPointer>
#include <QSet>

namespace {

// Sweeps in a row that may miss a peer with a session before it counts as
// gone.
constexpr int kScanMissesBeforeDisconnect = 6;
// A sweep entry's "discoveredVia": the port that answered, as a text.
const QString kViaReceiveMode = QString::number(WireProtocol::ReceiveModePort);

bool knownPlatform(const QString &platform)
{
    return !platform.isEmpty() && platform != QLatin1String("unknown");
}

// The platform stored in the saved record `name`, if any.
QString storedPlatform(const QString &name)
{
    for (const QVariantMap &record : TrustedDeviceService::getAll()) {
        if (record.value(TrustedDeviceService::keyName).toString() == name)
            return record.value(TrustedDeviceService::keyPlatform).toString();
    }
    return QString();
}

} // namespace

// Asks a saved device found at an address without its proof there for that
// proof (at most one attempt at a time per address, failed addresses
// rested); once proven it shows online, is probed at that address, and takes
// the platform it answered with.
QCoro::Task<> PresenceService::_proveFoundAt(QString name, QString ip, QString platform)
{
    if (ScannerService::heartbeatLoopbackOnly && !QHostAddress(ip).isLoopback())
        co_return;
    QPointer<PresenceService> page(this);
    const bool proven = co_await ProvenPeerService::proveAt(
        name, ip, m_core._deviceName, m_core._localIp, DiscoveryService::ownPlatform(), ScannerService::heartbeatPort);
    if (!proven || !page || !page->live() || !TrustedDeviceService::isTrusted(name))
        co_return;
    if (knownPlatform(platform)) {
        if (storedPlatform(name) != platform)
            TrustedDeviceService::updatePlatform(name, platform);
        page->m_core._devicePlatforms.insert(name, platform);
    }
    page->m_core._onlineTrusted.insert(name, ip);
    ScannerService::setHeartbeatTarget(name, ip);
    ScannerService::clearHeartbeatScanTriggered(name);
    page->m_core.changed();
}

QCoro::Task<> PresenceService::_proveRenamedDevice(QString oldName, QString newName, QString ip, QString platform)
{
    if (ScannerService::heartbeatLoopbackOnly && !QHostAddress(ip).isLoopback())
        co_return;
    if (DemotedDeviceService::isDemoted(oldName) || DemotedDeviceService::isDemoted(newName)
        || TrustedDeviceService::isTrusted(newName))
        co_return;
    QPointer<PresenceService> page(this);
    const bool proven =
        co_await ProvenPeerService::proveAt(oldName, ip, m_core._deviceName, m_core._localIp,
                                            DiscoveryService::ownPlatform(), ScannerService::heartbeatPort, newName);
    // The record of that name moves, whichever other record last had the
    // address; a name saved meanwhile is not taken over.
    if (!proven || !page || !page->live() || TrustedDeviceService::isTrusted(newName)
        || !TrustedDeviceService::renameDevice(oldName, newName, ip))
        co_return;
    // Its sessions at that address are its own: they take the new name too.
    if (SessionPair::isConnected() && SessionPair::peerIp() == ip && SessionPair::peerName() == oldName)
        SessionPair::updateName(newName);
    if (ReceiverSessionService::getNameForIp(ip) == oldName)
        ReceiverSessionService::updateName(ip, newName);
    co_await _moveHistoryToNewName(oldName, newName);
    if (!page || !page->live())
        co_return;
    page->m_core._onlineTrusted.remove(oldName);
    page->m_core._onlineTrusted.insert(newName, ip);
    if (page->m_core._devicePlatforms.contains(oldName))
        page->m_core._devicePlatforms.insert(newName, page->m_core._devicePlatforms.take(oldName));
    if (knownPlatform(platform)) {
        if (storedPlatform(newName) != platform)
            TrustedDeviceService::updatePlatform(newName, platform);
        page->m_core._devicePlatforms.insert(newName, platform);
    }
    page->m_core._heartbeatMisses.remove(oldName);
    ScannerService::removeHeartbeatTarget(oldName);
    ScannerService::setHeartbeatTarget(newName, ip);
    // Listed as nearby until now; saved from here on.
    page->m_core._nearbyDevices.removeIf([&](const QVariant &d) {
        const QVariantMap m = d.toMap();
        return m.value(QStringLiteral("ip")).toString() == ip && m.value(QStringLiteral("name")).toString() == newName;
    });
    co_await page->_loadTrustedDevices();
}

void PresenceService::_leaveAnsweredAddresses(const QList<QVariantMap> &results)
{
    const QString kName = QStringLiteral("name");
    const QString kIp = QStringLiteral("ip");

    // Where each device with a secret is held to be.
    const QList<QVariantMap> sessions = ReceiverSessionService::getAll();
    const std::optional<QString> pairedIp = SessionPair::isConnected() ? SessionPair::peerIp() : std::nullopt;
    QHash<QString, QStringList> holdersAt; // address -> device names
    for (const QVariantMap &record : TrustedDeviceService::getAll()) {
        if (!record.contains(TrustedDeviceService::keyPairingSecret))
            continue;
        const QString holder = record.value(TrustedDeviceService::keyName).toString();
        QSet<QString> places;
        if (const QString online = m_core._onlineTrusted.value(holder).toString(); !online.isEmpty())
            places.insert(online);
        if (const std::optional<QString> target = ScannerService::heartbeatTarget(holder))
            places.insert(*target);
        if (pairedIp && SessionPair::peerName() == holder)
            places.insert(*pairedIp);
        for (const QVariantMap &session : sessions) {
            if (session.value(ReceiverSessionService::keyName).toString() == holder)
                places.insert(session.value(ReceiverSessionService::keyIp).toString());
        }
        for (const QString &place : std::as_const(places))
            holdersAt[place].append(holder);
    }
    if (holdersAt.isEmpty())
        return;

    for (const QVariantMap &entry : results) {
        const QString name = entry.value(kName).toString();
        const QString ip = entry.value(kIp).toString();
        for (const QString &holder : holdersAt.value(ip)) {
            if (holder == name)
                continue;
            qCDebug(lcPresence).noquote()
                << QStringLiteral("%1 no longer answers at %2 (%3 does)").arg(holder, ip, name);
            m_core._onlineTrusted.remove(holder);
            m_core._heartbeatMisses.remove(holder);
            if (ScannerService::heartbeatTarget(holder) == ip)
                ScannerService::removeHeartbeatTarget(holder);
            bool hadSession = false;
            if (pairedIp == ip && SessionPair::peerName() == holder) {
                SessionPair::clear();
                hadSession = true;
            }
            if (ReceiverSessionService::getNameForIp(ip) == holder) {
                ReceiverSessionService::clear(ip);
                TransferAcceptanceService::clear(ip);
                hadSession = true;
            }
            if (hadSession && live())
                ToastService::show(QStringLiteral("%1 has disconnected").arg(holder));
        }
    }
}

void PresenceService::_installScannerHooks()
{
    QPointer<PresenceService> self(this);
    ScannerService::onScanStarted = [self] {
        if (!self || !self->live())
            return;
        self->m_core._isScanning = true;
        self->m_core.changed();
    };
    ScannerService::onScanResult = [self](QList<QVariantMap> results) -> QCoro::Task<> {
        if (self)
            co_await self->_processScanResult(std::move(results));
    };
    ScannerService::onHeartbeatResult = [self](QMap<QString, bool> results) -> QCoro::Task<> {
        if (self)
            co_await self->_processHeartbeatResult(std::move(results));
    };
    ScannerService::onScanWindowOpened = [self] {
        if (!self || !self->live())
            return;
        self->m_core._scanWindowOpen = true;
        self->m_core.changed();
    };
    ScannerService::onScanWindowClosed = [self] {
        if (!self || !self->live())
            return;
        self->m_core._scanWindowOpen = false;
        self->m_core.changed();
    };
}

void PresenceService::_clearScannerHooks()
{
    ScannerService::onScanStarted = nullptr;
    ScannerService::onScanResult = nullptr;
    ScannerService::onHeartbeatResult = nullptr;
    ScannerService::onScanWindowOpened = nullptr;
    ScannerService::onScanWindowClosed = nullptr;
}

void PresenceService::_scan()
{
    // Saved devices learn where we are; a page that runs no servers sends
    // nothing.
    if (m_core.options().startServers)
        AnnounceService::announceToTrustedWithRetry();
    ScannerService::clearAllHeartbeatScanTriggered();
    ScannerService::triggerManual();
}

QCoro::Task<> PresenceService::_processScanResult(QList<QVariantMap> results)
{
    if (!live())
        co_return;

    const QString kName = QStringLiteral("name");
    const QString kIp = QStringLiteral("ip");
    const QString kVia = QStringLiteral("discoveredVia");
    const QString kPlatform = QStringLiteral("platform");

    // 1. Saved names.
    QSet<QString> savedNames;
    for (const QVariant &device : std::as_const(m_core._trustedDevices))
        savedNames.insert(device.toMap().value(kName).toString());

    // 1b. A device with a pairing secret is where its name answers, not
    //     where its address was: an address of such a device that answers
    //     under another name shows the device gone from there (moved away,
    //     or renamed while away, which it may still prove). It is no longer
    //     online or probed there, and its sessions there end; the device now
    //     at that address is judged by its own name below.
    _leaveAnsweredAddresses(results);

    // 2. Addresses that have a session: such peers are not offered for
    // pairing.
    const std::optional<QString> pairedIp = SessionPair::isConnected() ? SessionPair::peerIp() : std::nullopt;
    const QList<QVariantMap> receiverSessions = ReceiverSessionService::getAll();
    QSet<QString> sessionIps;
    if (pairedIp)
        sessionIps.insert(*pairedIp);
    for (const QVariantMap &session : receiverSessions)
        sessionIps.insert(session.value(ReceiverSessionService::keyIp).toString());

    // 3. Work on copies; they are published in one redraw.
    QVariantMap online = m_core._onlineTrusted;
    QVariantMap platforms = m_core._devicePlatforms;
    QVariantList nearby;
    bool nameChanged = false;

    // 4. Each result in order.
    for (const QVariantMap &entry : std::as_const(results)) {
        const QString name = entry.value(kName).toString();
        const QString ip = entry.value(kIp).toString();
        const QString platform = entry.value(kPlatform).toString();
        const QString via = entry.contains(kVia) ? entry.value(kVia).toString() : kViaReceiveMode;

        // A device paired with a secret takes a new platform only from
        // an answer it proves: anyone at its address could say anything.
        const bool holdsSecret = savedNames.contains(name) && TrustedDeviceService::hasPairingSecret(name);
        const bool platformToProve = holdsSecret && knownPlatform(platform) && storedPlatform(name) != platform;
        if (platform != QLatin1String("unknown") && !platformToProve) {
            platforms.insert(name, platform);
            if (savedNames.contains(name) && !holdsSecret)
                TrustedDeviceService::updatePlatform(name, platform);
        }

        if (savedNames.contains(name) && ProvenPeerService::refuses(name, ip)) {
            // A device paired with a secret answers under its name at an
            // address it has not proven: it moved, or another host uses its
            // name. Neither shown online nor probed there until it proves
            // itself at that address.
            _proveFoundAt(name, ip, platform);
            continue;
        }
        if (platformToProve)
            _proveFoundAt(name, ip, platform);
        if (savedNames.contains(name)) {
            online.insert(name, ip);
            ScannerService::setHeartbeatTarget(name, ip);
            ScannerService::clearHeartbeatScanTriggered(name);
            if (TrustedDeviceService::cachedLastIp(name) != ip)
                TrustedDeviceService::updateLastIp(name, ip);
            // Found under its new name: a pending rename is done.
            if (PendingNameChangeService::get(ip) == name)
                PendingNameChangeService::remove(ip);
            continue;
        }

        // A saved device that told us its new name answers under it at the
        // address it told us from; anything else is a stranger, offered
        // for pairing only in receive mode (port 4567).
        const std::optional<QString> pendingName = PendingNameChangeService::get(ip);
        if (!pendingName || *pendingName != name) {
            // At the proven address of a device with a pairing secret: that
            // device may have renamed itself while its notice could not reach
            // us, and is asked (once) to prove it. Until it does, the device
            // there is what it says it is: in receive mode it is offered for
            // pairing like anyone else.
            if (const std::optional<QString> holder = ProvenPeerService::secretHolderAt(ip))
                _proveRenamedDevice(*holder, name, ip, platform);
            if (!sessionIps.contains(ip) && via == kViaReceiveMode)
                nearby.append(entry);
            continue;
        }
        for (auto it = online.begin(); it != online.end(); ++it) {
            if (it.value().toString() == ip) {
                if (it.key() != name)
                    online.erase(it);
                break;
            }
        }
        online.insert(name, ip);
        savedNames.insert(name);
        ScannerService::setHeartbeatTarget(name, ip);
        m_core._heartbeatMisses.remove(name);
        PendingNameChangeService::remove(ip);
        nameChanged = true;
    }

    // 5, 6. Only saved devices are online or heartbeat targets.
    for (auto it = online.begin(); it != online.end();) {
        if (savedNames.contains(it.key()))
            ++it;
        else
            it = online.erase(it);
    }
    for (const QString &target : ScannerService::heartbeatTargetNames()) {
        if (!savedNames.contains(target))
            ScannerService::removeHeartbeatTarget(target);
    }

    // 7. Seen addresses.
    QSet<QString> seen;
    for (const QVariantMap &entry : std::as_const(results))
        seen.insert(entry.value(kIp).toString());

    // 8. Peers with a session, address -> display name, the paired peer first.
    QList<QPair<QString, QString>> sessionPeers;
    auto addPeer = [&sessionPeers](const QString &ip, const QString &name) {
        for (auto &peer : sessionPeers) {
            if (peer.first == ip) {
                peer.second = name;
                return;
            }
        }
        sessionPeers.append({ip, name});
    };
    if (pairedIp) {
        const QString pairedName = SessionPair::peerName().value_or(QString());
        addPeer(*pairedIp, pairedName.isEmpty() ? *pairedIp : pairedName);
    }
    for (const QVariantMap &session : receiverSessions) {
        const QString ip = session.value(ReceiverSessionService::keyIp).toString();
        const QString name = session.value(ReceiverSessionService::keyName).toString();
        addPeer(ip, name.isEmpty() ? ip : name);
    }

    // 9. A peer with a session that six sweeps in a row missed is gone.
    for (const auto &[ip, name] : std::as_const(sessionPeers)) {
        if (seen.contains(ip)) {
            m_core._scanMisses.remove(ip);
            continue;
        }
        const int misses = m_core._scanMisses.value(ip, 0).toInt() + 1;
        if (misses < kScanMissesBeforeDisconnect) {
            m_core._scanMisses.insert(ip, misses);
            continue;
        }
        m_core._scanMisses.remove(ip);
        if (SessionPair::peerIp() == ip)
            SessionPair::clear();
        ReceiverSessionService::clear(ip);
        TransferAcceptanceService::clear(ip);
        if (live())
            ToastService::show(QStringLiteral("%1 has disconnected").arg(name));
    }

    // 10. Publish.
    if (!live())
        co_return;
    m_core._isScanning = false;
    m_core._onlineTrusted = online;
    m_core._nearbyDevices = nearby;
    m_core._devicePlatforms = platforms;
    m_core.changed();
    // 11. A rename came through: the saved list shows the new name.
    if (nameChanged)
        _loadTrustedDevices();
}

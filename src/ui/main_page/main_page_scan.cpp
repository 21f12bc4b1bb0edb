// The main page's side of the sweep: the scanner hooks, the merge of each
// sweep's results into the page's lists, and the Scan chip.

#include "ui/main_page/main_page_state.h"

#include "app/toast_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/proven_peer_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "presence/announce_service.h"
#include "presence/discovery_service.h"
#include "presence/pending_name_change_service.h"
#include "presence/scanner_service.h"

#include <QHostAddress>
#include <QPointer>
#include <QSet>

namespace {

// Sweeps in a row that may miss a peer with a session before it counts as
// gone.
constexpr int kScanMissesBeforeDisconnect = 6;

// Asks a saved device found at an unproven address for its proof there
// (at most one attempt at a time, failed addresses rested); once proven it
// shows online and is probed at that address.
QCoro::Task<> proveFoundAddress(QPointer<MainPageState> page, QString name, QString ip)
{
    if (ScannerService::heartbeatLoopbackOnly && !QHostAddress(ip).isLoopback())
        co_return;
    const bool proven = co_await ProvenPeerService::proveAt(name, ip, page->_deviceName, page->_localIp,
                                                            DiscoveryService::ownPlatform(),
                                                            ScannerService::heartbeatPort);
    if (!proven || !page || !page->mounted() || !TrustedDeviceService::isTrusted(name))
        co_return;
    page->_onlineTrusted.insert(name, ip);
    ScannerService::setHeartbeatTarget(name, ip);
    ScannerService::clearHeartbeatScanTriggered(name);
    page->redraw();
}

// Asks the saved device `oldName`, found at its proven address answering
// as `newName`, to prove the pairing secret under the new name; once it has,
// its record, history and online state move to the new name.
QCoro::Task<> proveRenamedDevice(QPointer<MainPageState> page, QString oldName, QString newName, QString ip)
{
    if (ScannerService::heartbeatLoopbackOnly && !QHostAddress(ip).isLoopback())
        co_return;
    const bool proven = co_await ProvenPeerService::proveAt(oldName, ip, page->_deviceName, page->_localIp,
                                                            DiscoveryService::ownPlatform(),
                                                            ScannerService::heartbeatPort, newName);
    if (!proven || !page || !page->mounted() || !TrustedDeviceService::updateNameByIp(ip, newName, oldName))
        co_return;
    co_await MainPageState::_moveHistoryToNewName(oldName, newName);
    if (!page || !page->mounted())
        co_return;
    page->_onlineTrusted.remove(oldName);
    page->_onlineTrusted.insert(newName, ip);
    if (page->_devicePlatforms.contains(oldName))
        page->_devicePlatforms.insert(newName, page->_devicePlatforms.take(oldName));
    page->_heartbeatMisses.remove(oldName);
    ScannerService::removeHeartbeatTarget(oldName);
    ScannerService::setHeartbeatTarget(newName, ip);
    co_await page->_loadTrustedDevices();
}

} // namespace

void MainPageState::_installScannerHooks()
{
    QPointer<MainPageState> self(this);
    ScannerService::onScanStarted = [self] {
        if (!self || !self->m_mounted)
            return;
        self->_isScanning = true;
        self->redraw();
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
        if (!self || !self->m_mounted)
            return;
        self->_scanWindowOpen = true;
        self->redraw();
    };
    ScannerService::onScanWindowClosed = [self] {
        if (!self || !self->m_mounted)
            return;
        self->_scanWindowOpen = false;
        self->redraw();
    };
}

void MainPageState::_clearScannerHooks()
{
    ScannerService::onScanStarted = nullptr;
    ScannerService::onScanResult = nullptr;
    ScannerService::onHeartbeatResult = nullptr;
    ScannerService::onScanWindowOpened = nullptr;
    ScannerService::onScanWindowClosed = nullptr;
}

void MainPageState::_scan()
{
    // Saved devices learn where we are; a page that runs no servers sends
    // nothing.
    if (m_options.startServers)
        AnnounceService::announceToTrustedWithRetry();
    ScannerService::clearAllHeartbeatScanTriggered();
    ScannerService::triggerManual();
}

QCoro::Task<> MainPageState::_processScanResult(QList<QVariantMap> results)
{
    if (!m_mounted)
        co_return;

    const QString kName = QStringLiteral("name");
    const QString kIp = QStringLiteral("ip");
    const QString kVia = QStringLiteral("discoveredVia");
    const QString kPlatform = QStringLiteral("platform");

    // 1. Saved names.
    QSet<QString> savedNames;
    for (const QVariant &device : std::as_const(_trustedDevices))
        savedNames.insert(device.toMap().value(kName).toString());

    // 2. Addresses that have a session: such peers are not offered for
    // pairing.
    const std::optional<QString> pairedIp =
        SessionPair::isConnected() ? SessionPair::peerIp() : std::nullopt;
    const QList<QVariantMap> receiverSessions = ReceiverSessionService::getAll();
    QSet<QString> sessionIps;
    if (pairedIp)
        sessionIps.insert(*pairedIp);
    for (const QVariantMap &session : receiverSessions)
        sessionIps.insert(session.value(ReceiverSessionService::keyIp).toString());

    // 3. Work on copies; they are published in one redraw.
    QVariantMap online = _onlineTrusted;
    QVariantMap platforms = _devicePlatforms;
    QVariantList nearby;
    bool nameChanged = false;

    // 4. Each result in order.
    for (const QVariantMap &entry : std::as_const(results)) {
        const QString name = entry.value(kName).toString();
        const QString ip = entry.value(kIp).toString();
        const QString platform = entry.value(kPlatform).toString();
        const QString via = entry.contains(kVia) ? entry.value(kVia).toString() : QStringLiteral("4567");

        if (platform != QLatin1String("unknown")) {
            platforms.insert(name, platform);
            if (savedNames.contains(name))
                TrustedDeviceService::updatePlatform(name, platform);
        }

        if (savedNames.contains(name) && ProvenPeerService::refuses(name, ip)) {
            // A device paired with a secret answers under its name at an
            // address it has not proven: it moved, or another host uses its
            // name. Neither shown online nor probed there until it proves
            // itself at that address.
            proveFoundAddress(this, name, ip);
            continue;
        }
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
            // A device with a pairing secret answering at its proven address
            // under another name renamed itself while its notice could not
            // reach us; it keeps its record once it proves the secret under
            // the new name.
            if (const std::optional<QString> holder = ProvenPeerService::secretHolderAt(ip);
                holder && !DemotedDeviceService::isDemoted(*holder)) {
                proveRenamedDevice(this, *holder, name, ip);
                continue;
            }
            if (!sessionIps.contains(ip) && via == QLatin1String("4567"))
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
        _heartbeatMisses.remove(name);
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
            _scanMisses.remove(ip);
            continue;
        }
        const int misses = _scanMisses.value(ip, 0).toInt() + 1;
        if (misses < kScanMissesBeforeDisconnect) {
            _scanMisses.insert(ip, misses);
            continue;
        }
        _scanMisses.remove(ip);
        if (SessionPair::peerIp() == ip)
            SessionPair::clear();
        ReceiverSessionService::clear(ip);
        TransferAcceptanceService::clear(ip);
        if (m_mounted)
            ToastService::show(QStringLiteral("%1 has disconnected").arg(name));
    }

    // 10. Publish.
    if (!m_mounted)
        co_return;
    _isScanning = false;
    _onlineTrusted = online;
    _nearbyDevices = nearby;
    _devicePlatforms = platforms;
    redraw();
    // 11. A rename came through: the saved list shows the new name.
    if (nameChanged)
        _loadTrustedDevices();
}

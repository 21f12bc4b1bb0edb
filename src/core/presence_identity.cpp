// Who and where this device is: the identity and its refresh, the saved
// devices, the connectivity listener (re-read the address when the network
// comes back, show "no connection" at once when it goes), the return to
// activity, and this device's new name, told to every peer in touch, each of
// whose conversations gets a line about it.

#include "core/presence_service.h"

#include "core/app_core.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/connectivity_monitor.h"
#include "presence/announce_service.h"
#include "presence/device_identity.h"
#include "presence/disconnect_notifier.h"
#include "presence/presence_log.h"
#include "storage/transfer_history.h"

namespace {

bool isOffline(const QStringList &kinds)
{
    return kinds.isEmpty() || (kinds.size() == 1 && kinds.first() == QLatin1String("none"));
}

bool isOnline(const QStringList &kinds)
{
    return kinds.contains(QLatin1String("wifi")) || kinds.contains(QLatin1String("ethernet"))
           || kinds.contains(QLatin1String("mobile"));
}

} // namespace

QCoro::Task<> PresenceService::_loadIdentity()
{
    QPointer<PresenceService> self(this);
    // Own copies: they must outlive the core if it goes while we wait.
    auto nameSource = m_core.options().nameSource;
    auto networkSource = m_core.options().networkSource;

    const QString name = co_await nameSource();
    if (!self || !self->live())
        co_return;
    const QVariantMap net = co_await networkSource();
    if (!self || !self->live())
        co_return;

    const QString ip = net.value(QStringLiteral("ip")).toString();
    const QString type = net.value(QStringLiteral("type")).toString();
    // A new address on a network that never went away (another lease, a
    // switch of access point): saved devices learn it now rather than at
    // the next heartbeat of theirs that misses.
    const QString previousIp = self->m_core._localIp;
    const bool moved =
        !ip.isEmpty() && !previousIp.isEmpty() && previousIp != ip && previousIp != QLatin1String("No connection");
    if (moved && self->m_core.options().startServers) {
        qCDebug(lcPresence).noquote() << QStringLiteral("Address changed to %1").arg(ip);
        AnnounceService::announceToTrustedWithRetry();
    }
    self->m_core._deviceName = name;
    self->m_core._localIp = ip.isEmpty() ? QStringLiteral("No connection") : ip;
    self->m_core._networkType = networkTypeFromName(type);
    self->m_core.changed();
    Q_EMIT self->identityLoaded();
}

QCoro::Task<> PresenceService::_loadTrustedDevices()
{
    QVariantList devices;
    for (const QVariantMap &device : TrustedDeviceService::getAll())
        devices.append(device);
    m_core._trustedDevices = devices;
    if (live())
        m_core.changed();
    co_return;
}

void PresenceService::_onReturnToActive()
{
    if (!m_core.options().startServers)
        return;
    // The Scan chip's steps (presence_sweep.cpp): announce to saved devices,
    // clear the heartbeat triggers, sweep now.
    _scan();
}

QCoro::Task<> PresenceService::_initConnectivity()
{
    ConnectivityMonitor *monitor = ConnectivityMonitor::instance();
    m_core._lastConnectivity = monitor->current();
    disconnect(_connectivitySub);
    _connectivitySub = connect(monitor, &ConnectivityMonitor::changed, this, &PresenceService::_onConnectivityChanged);
    co_return;
}

void PresenceService::_onConnectivityChanged(const QStringList &kinds)
{
    const std::optional<QStringList> previous = m_core._lastConnectivity;
    m_core._lastConnectivity = kinds;
    if (!previous)
        return;

    const bool wasOffline = isOffline(*previous);
    const bool online = isOnline(kinds);
    if (online) {
        if (wasOffline) {
            _loadIdentity();
            _onReturnToActive();
        }
        return;
    }
    if (!live())
        return;
    // Every saved device shows offline; the address stays until the next
    // identity load.
    m_core._networkType = NetworkType::none;
    m_core._onlineTrusted = QVariantMap();
    m_core.changed();
}

QList<std::pair<QString, QString>> PresenceService::_nameChangeTargets(const QVariantMap &onlineDevices)
{
    QList<std::pair<QString, QString>> peers;
    const auto put = [&peers](const QString &name, const QString &ip, bool replace) {
        for (auto &p : peers) {
            if (p.first == name) {
                if (replace)
                    p.second = ip;
                return;
            }
        }
        peers.append({name, ip});
    };
    // The peer we paired with, then the peers paired with us (the later
    // address of a name wins), then saved devices online under other names.
    const QString pairedIp = SessionPair::peerIp().value_or(QString());
    const QString pairedName = SessionPair::peerName().value_or(QString());
    if (SessionPair::isConnected() && !pairedIp.isEmpty() && !pairedName.isEmpty())
        put(pairedName, pairedIp, true);
    for (const QVariantMap &s : ReceiverSessionService::getAll()) {
        const QString ip = s.value(ReceiverSessionService::keyIp).toString();
        const QString name = s.value(ReceiverSessionService::keyName).toString();
        if (!ip.isEmpty() && !name.isEmpty())
            put(name, ip, true);
    }
    for (auto it = onlineDevices.cbegin(); it != onlineDevices.cend(); ++it) {
        const QString ip = it.value().toString();
        if (!ip.isEmpty())
            put(it.key(), ip, false);
    }
    return peers;
}

void PresenceService::_tellPeersOfRename(const QString &oldName, const QString &newName,
                                         const QVariantMap &onlineDevices)
{
    if (newName == oldName)
        return;
    const QList<std::pair<QString, QString>> peers = _nameChangeTargets(onlineDevices);
    for (const auto &[name, ip] : peers)
        DisconnectNotifier::notifyNameChange(ip, newName);
    const QDateTime now = AppClock::now();
    for (const auto &[name, ip] : peers) {
        TransferRecord record;
        record.fileName = QStringLiteral("You changed your name from %1 to %2").arg(oldName, newName);
        record.sent = true;
        record.otherDevice = name;
        record.time = now;
        record.isSystemMessage = true;
        TransferHistory::add(record);
    }
}

QCoro::Task<> PresenceService::_renameThisDevice(QString answer)
{
    QPointer<PresenceService> self(this);
    answer = answer.trimmed();
    if (const std::optional<QString> problem = DeviceIdentity::nameProblem(answer)) {
        qCDebug(lcPresence).noquote() << QStringLiteral("new name refused: %1").arg(*problem);
        co_return;
    }
    auto nameSource = m_core.options().nameSource;
    const QString oldName = co_await nameSource();
    co_await DeviceIdentity::setName(answer);
    if (self)
        self->_loadIdentity();
    const QString newName = co_await nameSource();
    const QVariantMap online = self ? self->m_core._onlineTrusted : QVariantMap();
    _tellPeersOfRename(oldName, newName, online);
}

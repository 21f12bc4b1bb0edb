// The main page's connectivity listener: re-read the address when the network
// comes back, show "no connection" at once when it goes.

#include "ui/main_page/main_page_state.h"

#include "platform/connectivity_monitor.h"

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

QCoro::Task<> MainPageState::_initConnectivity()
{
    ConnectivityMonitor *monitor = ConnectivityMonitor::instance();
    _lastConnectivity = monitor->current();
    disconnect(_connectivitySub);
    _connectivitySub = connect(monitor, &ConnectivityMonitor::changed, this,
                               &MainPageState::_onConnectivityChanged);
    co_return;
}

void MainPageState::_onConnectivityChanged(const QStringList &kinds)
{
    const std::optional<QStringList> previous = _lastConnectivity;
    _lastConnectivity = kinds;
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
    if (!m_mounted)
        return;
    // Every saved device shows offline; the address stays until the next
    // identity load.
    _networkType = NetworkType::none;
    _onlineTrusted = QVariantMap();
    redraw();
}

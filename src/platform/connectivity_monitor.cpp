/*
 * Samples the interface list on a timer, reduces it to a short list of kinds and emits a signal
 * only when that list differs from the stored one. The stored list is filled before the timer
 * starts, so the first tick compares against a real reading.
 */
#include "connectivity_monitor.h"

#include "network_interfaces.h"

#include <QSet>

ConnectivityMonitor *ConnectivityMonitor::instance()
{
    static ConnectivityMonitor *monitor = new ConnectivityMonitor();
    return monitor;
}

ConnectivityMonitor::ConnectivityMonitor()
    : _current(kindsNow())
{
    // Reading the interface list asks the kernel only; nothing is sent.
    _timer.setInterval(2000);
    connect(&_timer, &QTimer::timeout, this, &ConnectivityMonitor::poll);
    _timer.start();
}

QStringList ConnectivityMonitor::kindsNow()
{
    // The fixed order makes equal sets compare equal as lists in poll(): two Ethernet adapters and
    // a tunnel of kind "other" give {"ethernet", "other"} whichever is listed first.
    static const QStringList order = {QStringLiteral("wifi"), QStringLiteral("ethernet"), QStringLiteral("mobile"),
                                      QStringLiteral("other")};
    QSet<QString> present;
    for (const NetworkInterfaceInfo &iface : NetworkInterfaces::list()) {
        if (iface.kind == QLatin1String("loopback"))
            continue;
        bool routable = false;
        for (const QString &ip : iface.ipv4)
            routable = routable || !ip.startsWith(QLatin1String("127."));
        // An interface with no IPv4 address, or with 127.x ones only, does not count as connected.
        if (!routable)
            continue;
        present.insert(order.contains(iface.kind) ? iface.kind : QStringLiteral("other"));
    }
    QStringList kinds;
    for (const QString &kind : order) {
        if (present.contains(kind))
            kinds << kind;
    }
    if (kinds.isEmpty())
        kinds << QStringLiteral("none");
    return kinds;
}

QStringList ConnectivityMonitor::current() const
{
    return _current;
}

void ConnectivityMonitor::poll()
{
    const QStringList kinds = kindsNow();
    if (kinds == _current)
        return;
    // Stored before the signal, so a slot that calls current() or poll() already sees the new
    // kinds.
    _current = kinds;
    Q_EMIT changed(kinds);
}

void ConnectivityMonitor::setPollInterval(int ms)
{
    _timer.setInterval(ms);
}

int ConnectivityMonitor::pollInterval() const
{
    return _timer.interval();
}

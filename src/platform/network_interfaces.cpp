/*
 * Lists the active network interfaces that have an IPv4 address, each with a name, a kind and its
 * addresses, as Qt reports them. Static overrides can take the place of the real answers; once
 * set, they hold for later calls in the process until replaced or reset.
 */
#include "network_interfaces.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

std::optional<QList<NetworkInterfaceInfo>> NetworkInterfaces::_testInterfaces;
// Kept apart from the address, so that a test can force "no Wi-Fi address" as well as a given one.
bool NetworkInterfaces::_wifiOverridden = false;
std::optional<QString> NetworkInterfaces::_testWifiAddress;

namespace {

QString kindOf(const QNetworkInterface &iface)
{
    // The flag is tested before the type, so a loopback interface is recognised even when its type
    // says something else.
    if (iface.flags().testFlag(QNetworkInterface::IsLoopBack))
        return QStringLiteral("loopback");
    switch (iface.type()) {
    case QNetworkInterface::Loopback: return QStringLiteral("loopback");
    case QNetworkInterface::Wifi: return QStringLiteral("wifi");
    case QNetworkInterface::Ethernet: return QStringLiteral("ethernet");
    case QNetworkInterface::Ppp:
    case QNetworkInterface::Phonet:
    case QNetworkInterface::Ieee80216: return QStringLiteral("mobile");
    default: return QStringLiteral("other");
    }
}

} // namespace

QList<NetworkInterfaceInfo> NetworkInterfaces::list()
{
    // Returned as given: the filters below do not apply to a test's list.
    if (_testInterfaces)
        return *_testInterfaces;

    QList<NetworkInterfaceInfo> out;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : all) {
        const auto flags = iface.flags();
        // An interface can be switched on and still not be running, for example with its cable
        // unplugged, so both flags are required.
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning))
            continue;
        NetworkInterfaceInfo info;
#ifdef Q_OS_WIN
        info.name = iface.humanReadableName();
#else
        info.name = iface.name();
#endif
        info.kind = kindOf(iface);
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol)
                info.ipv4 << ip.toString();
        }
        // An interface that has only IPv6 addresses ends up empty here and is left out.
        if (!info.ipv4.isEmpty())
            out << info;
    }
    return out;
}

std::optional<QString> NetworkInterfaces::wifiAddress()
{
    if (_wifiOverridden)
        return _testWifiAddress;
    // No desktop platform offers a Wi-Fi information service; the interface
    // walk of network detection finds the address instead.
    return std::nullopt;
}

void NetworkInterfaces::setForTest(std::optional<QList<NetworkInterfaceInfo>> interfaces)
{
    // nullopt brings the real interfaces back, while an empty list stands for a machine without
    // any.
    _testInterfaces = std::move(interfaces);
}

void NetworkInterfaces::setWifiAddressForTest(std::optional<QString> address)
{
    _wifiOverridden = true;
    _testWifiAddress = std::move(address);
}

void NetworkInterfaces::resetForTest()
{
    _testInterfaces.reset();
    _wifiOverridden = false;
    _testWifiAddress.reset();
}

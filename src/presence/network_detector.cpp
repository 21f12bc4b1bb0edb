/*
 * Works out this device's address, its /24 subnet and the kind of network from the interface list
 * and the platform's Wi-Fi answer. detect() fetches both inputs and hands them to classify(),
 * which makes the whole decision without a platform call of its own. classify() first settles on
 * one address, then puts it through a chain of rules in which the first match wins. The type
 * leaves as text through networkTypeName().
 */
#include "network_detector.h"

#include <QRegularExpression>

QString networkTypeName(NetworkType type)
{
    // No default case, so a compiler that checks enum switches can point out a new type left out
    // here; none leaves the switch for the final return.
    switch (type) {
    case NetworkType::wifi: return QStringLiteral("wifi");
    case NetworkType::iphoneHotspot: return QStringLiteral("iphoneHotspot");
    case NetworkType::androidHotspot: return QStringLiteral("androidHotspot");
    case NetworkType::none: break;
    }
    return QStringLiteral("none");
}

NetworkType networkTypeFromName(const QString &name)
{
    // Compares with networkTypeName() itself, so the two directions cannot drift apart. A new type
    // has to join this list too, or its name reads back as none.
    for (NetworkType t : {NetworkType::wifi, NetworkType::iphoneHotspot, NetworkType::androidHotspot}) {
        if (name == networkTypeName(t))
            return t;
    }
    return NetworkType::none;
}

QString networkTypeLabel(NetworkType type)
{
    switch (type) {
    case NetworkType::wifi: return QStringLiteral("Wi-Fi");
    case NetworkType::iphoneHotspot: return QStringLiteral("iPhone Hotspot");
    case NetworkType::androidHotspot: return QStringLiteral("Android Hotspot");
    case NetworkType::none: break;
    }
    return QStringLiteral("No Connection");
}

const QStringList &NetworkDetector::_virtualPrefixes()
{
    static const QStringList prefixes = {
        QStringLiteral("docker"),  QStringLiteral("veth"),    QStringLiteral("br-"), QStringLiteral("virbr"),
        QStringLiteral("vmnet"),   QStringLiteral("vboxnet"), QStringLiteral("tun"), QStringLiteral("tap"),
        QStringLiteral("wsl"),     QStringLiteral("lxc"),     QStringLiteral("lxd"), QStringLiteral("dummy"),
        QStringLiteral("bond"),    QStringLiteral("team"),    QStringLiteral("ovs"), QStringLiteral("vlan"),
        QStringLiteral("macvlan"), QStringLiteral("ipvlan"),
    };
    return prefixes;
}

const QStringList &NetworkDetector::_excludedAddressPrefixes()
{
    static const QStringList prefixes = {QStringLiteral("127."), QStringLiteral("192.0.0."), QStringLiteral("169.254."),
                                         QStringLiteral("172.17.")};
    return prefixes;
}

bool NetworkDetector::_isVirtualIface(const QString &name)
{
    // "br-1a2b" is skipped as virtual, "br0" is not.
    for (const QString &prefix : _virtualPrefixes()) {
        if (name.startsWith(prefix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

bool NetworkDetector::_isHotspotIface(const QString &name)
{
    if (name == QLatin1String("ap0") || name.startsWith(QLatin1String("wlan_ap"))
        || name.startsWith(QLatin1String("swlan")) || name.endsWith(QLatin1String("ap")))
        return true;
    // wlan1, wlan2, ... (a second radio serving the hotspot); wlan0 is the
    // station. Any non-zero digit makes the number at least 1, however long.
    static const QRegularExpression numbered(QStringLiteral("^wlan(\\d+)$"));
    const QRegularExpressionMatch m = numbered.match(name);
    if (!m.hasMatch())
        return false;
    const QString digits = m.captured(1);
    // "wlan10" returns true at its first digit; "wlan0" and "wlan00" fall through to false.
    for (const QChar c : digits) {
        if (c != QLatin1Char('0'))
            return true;
    }
    return false;
}

namespace {

bool hasAnyPrefix(const QString &address, const QStringList &prefixes)
{
    for (const QString &prefix : prefixes) {
        if (address.startsWith(prefix))
            return true;
    }
    return false;
}

QVariantMap result(NetworkType type, const QString &ip, const QString &subnet)
{
    return {{QStringLiteral("type"), networkTypeName(type)},
            {QStringLiteral("ip"), ip},
            {QStringLiteral("subnet"), subnet}};
}

} // namespace

QVariantMap NetworkDetector::classify(const QList<NetworkInterfaceInfo> &interfaces, std::optional<QString> wifiAddress)
{
    // A Wi-Fi address that passes here is taken as it is, without the interface and
    // excluded-address tests below; a dropped one falls back to the interface list.
    if (wifiAddress && (wifiAddress->isEmpty() || wifiAddress->startsWith(QLatin1String("192.0.0."))))
        wifiAddress.reset();

    QString ip;
    if (wifiAddress) {
        ip = *wifiAddress;
    } else {
        // The first acceptable address wins, so the order of the list matters. The inner break
        // leaves only the address loop; the isEmpty() test ends the outer one.
        for (const NetworkInterfaceInfo &iface : interfaces) {
            if (_isVirtualIface(iface.name))
                continue;
            for (const QString &address : iface.ipv4) {
                if (!hasAnyPrefix(address, _excludedAddressPrefixes())) {
                    ip = address;
                    break;
                }
            }
            if (!ip.isEmpty())
                break;
        }
    }
    if (ip.isEmpty())
        return result(NetworkType::none, QString(), QString());

    const QString subnet = ip.split(QLatin1Char('.')).mid(0, 3).join(QLatin1Char('.'));

    if (ip.startsWith(QLatin1String("172.20.10.")))
        return result(NetworkType::iphoneHotspot, ip, QStringLiteral("172.20.10"));
    if (hasAnyPrefix(ip, {QStringLiteral("192.168.137."), QStringLiteral("10.42.0."), QStringLiteral("192.168.43.")}))
        return result(NetworkType::androidHotspot, ip, subnet);
    for (const NetworkInterfaceInfo &iface : interfaces) {
        if (_isHotspotIface(iface.name))
            return result(NetworkType::androidHotspot, ip, subnet);
    }
    if (ip.startsWith(QLatin1String("10.")))
        return result(NetworkType::androidHotspot, ip, subnet);
    return result(NetworkType::wifi, ip, subnet);
}

QCoro::Task<QVariantMap> NetworkDetector::detect()
{
    // Both platform sources answer synchronously and cannot throw; they
    // return nothing when the platform has nothing to say.
    co_return classify(NetworkInterfaces::list(), NetworkInterfaces::wifiAddress());
}

#pragma once

// This device's own IPv4 address, its /24 subnet and the kind of network it
// is on. Computed afresh on every call; nothing is cached.

#include "platform/network_interfaces.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>
#include <optional>

enum class NetworkType {
    wifi,
    iphoneHotspot,
    androidHotspot,
    none
};

// "wifi", "iphoneHotspot", "androidHotspot", "none": the value of "type".
QString networkTypeName(NetworkType type);
// The inverse of networkTypeName; an unknown text is `none`.
NetworkType networkTypeFromName(const QString &name);
// The label shown to the user: "Wi-Fi", "iPhone Hotspot", "Android Hotspot", "No Connection".
QString networkTypeLabel(NetworkType type);

class NetworkDetector
{
public:
    // {"type": networkTypeName, "ip": dotted address or "", "subnet": first
    // three octets or ""}. Never fails: platform errors count as nothing found.
    static QCoro::Task<QVariantMap> detect();

    // The decision of detect() for a given interface list and Wi-Fi service
    // answer.
    static QVariantMap classify(const QList<NetworkInterfaceInfo> &interfaces, std::optional<QString> wifiAddress);

    // True when `name` begins with one of the virtual-interface prefixes
    // (case-sensitive).
    static bool _isVirtualIface(const QString &name);
    // True when the interface name marks this device as a hotspot itself.
    static bool _isHotspotIface(const QString &name);

    static const QStringList &_virtualPrefixes();
    static const QStringList &_excludedAddressPrefixes();
};

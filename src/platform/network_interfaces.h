#pragma once

// This device's network interfaces and Wi-Fi address, as the platform reports
// them. Everything that reads interfaces goes through here so that a test can
// substitute a fixed list.

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct NetworkInterfaceInfo
{
    QString name;     // as the user knows it (Windows: the friendly name)
    QStringList ipv4; // dotted IPv4 addresses, in platform order
    // "wifi", "ethernet", "mobile", "loopback" or "other"; empty counts as "other".
    QString kind = {};
};

class NetworkInterfaces
{
public:
    // Interfaces that are up and running and carry at least one IPv4
    // address, in the platform's order. Loopback is included.
    static QList<NetworkInterfaceInfo> list();
    // This device's Wi-Fi IPv4 address from the platform's Wi-Fi information
    // service. Desktop platforms have none, so this is empty there.
    static std::optional<QString> wifiAddress();

    // Test control. setForTest: a fixed interface list, std::nullopt restores
    // the platform's. setWifiAddressForTest: the Wi-Fi service answers
    // `address` (std::nullopt: no address). resetForTest restores both.
    static void setForTest(std::optional<QList<NetworkInterfaceInfo>> interfaces);
    static void setWifiAddressForTest(std::optional<QString> address);
    static void resetForTest();

private:
    static std::optional<QList<NetworkInterfaceInfo>> _testInterfaces;
    static bool _wifiOverridden;
    static std::optional<QString> _testWifiAddress;
};

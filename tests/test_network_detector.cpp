/*
 * Feeds made-up interface lists and Wi-Fi addresses to NetworkDetector and compares the resulting
 * type, ip and subnet. classify() takes both inputs as arguments, so its rows depend on nothing in
 * the machine. detect() has no arguments and reads NetworkInterfaces, which its test fills
 * beforehand and cleanup() resets. The name rules are checked twice, directly through the
 * underscore helpers and again through classify(), so a helper that is right but no longer applied
 * still fails.
 */
#include "presence/network_detector.h"

#include "coro_test.h"

#include <QTest>

using Ifaces = QList<NetworkInterfaceInfo>;
using MaybeAddress = std::optional<QString>;
// Lets QTest store the optional address in a table column and QFETCH read it back with the same
// type.
Q_DECLARE_METATYPE(MaybeAddress)

class TestNetworkDetector : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QTest calls this after each test function and each data row, also after a failed one, so the
    // injected interfaces of one test never reach the next.
    void cleanup() { NetworkInterfaces::resetForTest(); }

    void classify_data()
    {
        QTest::addColumn<Ifaces>("interfaces");
        QTest::addColumn<MaybeAddress>("wifi");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("subnet");
        const NetworkInterfaceInfo lo{"lo", {"127.0.0.1"}};
        // Holds no value at all, which is a different input from the empty string tried further
        // down; both must lead to the interfaces.
        const MaybeAddress noWifi;

        // Choice of the address.
        QTest::newRow("nothing at all") << Ifaces{} << noWifi << "none"
                                        << ""
                                        << "";
        // Both addresses fall under excluded prefixes, so none is left and ip and subnet are empty
        // strings, not missing keys.
        QTest::newRow("loopback and link-local only") << Ifaces{lo, {"eth0", {"169.254.10.3"}}} << noWifi << "none"
                                                      << ""
                                                      << "";
        QTest::newRow("wifi address wins over interfaces")
            << Ifaces{{"eth0", {"192.168.1.20"}}} << MaybeAddress("192.168.5.9") << "wifi"
            << "192.168.5.9"
            << "192.168.5";
        QTest::newRow("wifi 192.0.0.x counts as none")
            << Ifaces{lo, {"eth0", {"192.168.1.20"}}} << MaybeAddress("192.0.0.2") << "wifi"
            << "192.168.1.20"
            << "192.168.1";
        QTest::newRow("empty wifi address counts as none")
            << Ifaces{{"eth0", {"192.168.1.20"}}} << MaybeAddress("") << "wifi"
            << "192.168.1.20"
            << "192.168.1";
        QTest::newRow("virtual skipped by name, not address")
            << Ifaces{{"docker0", {"172.18.0.1"}}, {"eth0", {"192.168.0.5"}}} << noWifi << "wifi"
            << "192.168.0.5"
            << "192.168.0";
        QTest::newRow("every virtual prefix skipped")
            << Ifaces{{"docker0", {"192.168.9.1"}}, {"veth12", {"192.168.9.2"}},    {"br-3f", {"192.168.9.3"}},
                      {"virbr0", {"192.168.9.4"}},  {"vmnet8", {"192.168.9.5"}},    {"vboxnet0", {"192.168.9.6"}},
                      {"tun0", {"192.168.9.7"}},    {"tap0", {"192.168.9.8"}},      {"wsl", {"192.168.9.9"}},
                      {"lxcbr0", {"192.168.9.10"}}, {"lxdbr0", {"192.168.9.11"}},   {"dummy0", {"192.168.9.12"}},
                      {"bond0", {"192.168.9.13"}},  {"team0", {"192.168.9.14"}},    {"ovs-system", {"192.168.9.15"}},
                      {"vlan10", {"192.168.9.16"}}, {"macvlan0", {"192.168.9.17"}}, {"ipvlan0", {"192.168.9.18"}},
                      {"enp3s0", {"192.168.1.4"}}}
            << noWifi << "wifi"
            << "192.168.1.4"
            << "192.168.1";
        // The capital E keeps vEthernet from matching the prefix that skips veth12, so it counts
        // as an ordinary interface and wins by coming first.
        QTest::newRow("virtual prefixes are case-sensitive")
            << Ifaces{{"vEthernet (WSL)", {"172.25.16.1"}}, {"Ethernet", {"192.168.1.3"}}} << noWifi << "wifi"
            << "172.25.16.1"
            << "172.25.16";
        QTest::newRow("excluded prefixes skipped within an interface, order kept")
            << Ifaces{{"eth0", {"127.0.1.1", "192.0.0.4", "169.254.1.1", "172.17.0.3", "192.168.3.3", "192.168.4.4"}}}
            << noWifi << "wifi"
            << "192.168.3.3"
            << "192.168.3";
        QTest::newRow("172.18 is not excluded") << Ifaces{{"eth0", {"172.18.0.2"}}} << noWifi << "wifi"
                                                << "172.18.0.2"
                                                << "172.18.0";
        // The list is not sorted by name: eth1 stands first and is taken before eth0.
        QTest::newRow("first interface in list order wins")
            << Ifaces{{"eth1", {"192.168.7.7"}}, {"eth0", {"192.168.1.1"}}} << noWifi << "wifi"
            << "192.168.7.7"
            << "192.168.7";

        // Classification.
        QTest::newRow("iphone hotspot") << Ifaces{{"en0", {"172.20.10.4"}}} << noWifi << "iphoneHotspot"
                                        << "172.20.10.4"
                                        << "172.20.10";
        // ap0 alone would make this androidHotspot, so the address range has to be tested before
        // the interface names.
        QTest::newRow("iphone hotspot beats hotspot iface names")
            << Ifaces{{"ap0", {"172.20.10.4"}}} << noWifi << "iphoneHotspot"
            << "172.20.10.4"
            << "172.20.10";
        QTest::newRow("windows hotspot range") << Ifaces{{"eth0", {"192.168.137.5"}}} << noWifi << "androidHotspot"
                                               << "192.168.137.5"
                                               << "192.168.137";
        QTest::newRow("linux shared range") << Ifaces{{"eth0", {"10.42.0.1"}}} << noWifi << "androidHotspot"
                                            << "10.42.0.1"
                                            << "10.42.0";
        QTest::newRow("android range") << Ifaces{{"wlan0", {"192.168.43.100"}}} << noWifi << "androidHotspot"
                                       << "192.168.43.100"
                                       << "192.168.43";
        QTest::newRow("10.x without hotspot names") << Ifaces{{"eth0", {"10.0.0.7"}}} << noWifi << "androidHotspot"
                                                    << "10.0.0.7"
                                                    << "10.0.0";
        // wlan1 has no address and cannot supply the ip, but its mere presence in the list changes
        // the type. The next row is the same without it.
        QTest::newRow("wlan1 present") << Ifaces{{"wlan0", {"192.168.1.7"}}, {"wlan1", {}}} << noWifi
                                       << "androidHotspot"
                                       << "192.168.1.7"
                                       << "192.168.1";
        QTest::newRow("only wlan0") << Ifaces{{"wlan0", {"192.168.1.7"}}} << noWifi << "wifi"
                                    << "192.168.1.7"
                                    << "192.168.1";
        // The name starts with tun, so its address is skipped, and ends in ap, so it still marks a
        // hotspot. The hotspot check must therefore run over the full list, not the one left after
        // virtual interfaces are removed.
        QTest::newRow("virtual iface with hotspot name still counts")
            << Ifaces{{"eth0", {"192.168.1.7"}}, {"tunap", {"172.18.0.1"}}} << noWifi << "androidHotspot"
            << "192.168.1.7"
            << "192.168.1";
    }

    void classify()
    {
        QFETCH(Ifaces, interfaces);
        QFETCH(MaybeAddress, wifi);
        QFETCH(QString, type);
        QFETCH(QString, ip);
        QFETCH(QString, subnet);
        // The whole map is compared, so a missing or additional key fails as well as a wrong
        // value.
        const QVariantMap expected{{"type", type}, {"ip", ip}, {"subnet", subnet}};
        QCOMPARE(NetworkDetector::classify(interfaces, wifi), expected);
    }

    void hotspotInterfaceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hotspot");
        // wlan01 counts because its number is not zero, and the last name has more digits than a
        // 32-bit integer can hold, so the number must not be lost to a failed conversion.
        for (const char *yes : {"ap0", "wlan_ap0", "swlan0", "swlan", "softap", "uap", "wlan1", "wlan2", "wlan10",
                                "wlan01", "wlan100000000000000000000"})
            QTest::newRow(yes) << QString::fromLatin1(yes) << true;
        // Near misses: wlan00 is still zero, wlan1a has something after the digits, xwlan1
        // something before, ap1 is not ap0, and capitals do not match.
        for (const char *no :
             {"wlan0", "wlan00", "wlan", "wlan1a", "xwlan1", "ap1", "eth0", "AP0", "wlanAP", "apx", "wlan_a"})
            QTest::newRow(no) << QString::fromLatin1(no) << false;
    }

    void hotspotInterfaceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, hotspot);
        QCOMPARE(NetworkDetector::_isHotspotIface(name), hotspot);
        // The rule is applied through classification of a plain private address.
        const QVariantMap r = NetworkDetector::classify({{"eth0", {"192.168.1.7"}}, {name, {}}}, std::nullopt);
        QCOMPARE(r.value("type").toString(), hotspot ? QStringLiteral("androidHotspot") : QStringLiteral("wifi"));
    }

    void virtualPrefixes()
    {
        // A new prefix breaks this count; give it an interface in the "every virtual prefix
        // skipped" row too.
        QCOMPARE(NetworkDetector::_virtualPrefixes().size(), 18);
        QCOMPARE(NetworkDetector::_excludedAddressPrefixes(), QStringList({"127.", "192.0.0.", "169.254.", "172.17."}));
        QVERIFY(NetworkDetector::_isVirtualIface("br-1a2b"));
        QVERIFY(!NetworkDetector::_isVirtualIface("bridge0")); // "br-" needs the hyphen
        QVERIFY(!NetworkDetector::_isVirtualIface("Docker0"));
        QVERIFY(!NetworkDetector::_isVirtualIface("eth0"));
    }

    void typeNamesAndLabels()
    {
        // Each row is checked in both directions, type to name and name back to type, so the two
        // mappings cannot drift apart.
        const QList<std::tuple<NetworkType, QString, QString>> table = {
            {NetworkType::wifi, "wifi", "Wi-Fi"},
            {NetworkType::iphoneHotspot, "iphoneHotspot", "iPhone Hotspot"},
            {NetworkType::androidHotspot, "androidHotspot", "Android Hotspot"},
            {NetworkType::none, "none", "No Connection"},
        };
        for (const auto &[type, name, label] : table) {
            QCOMPARE(networkTypeName(type), name);
            QCOMPARE(networkTypeLabel(type), label);
            QCOMPARE(networkTypeFromName(name), type);
        }
        // Names match by exact case, and an unknown one falls back to none.
        QCOMPARE(networkTypeFromName("WIFI"), NetworkType::none);
    }

    // The Wi-Fi address is of an excluded range and lo is loopback, so detect() has to fall
    // through to eth0, just as classify() does with the same input.
    void detectReadsThePlatformSources()
    {
        NetworkInterfaces::setForTest(Ifaces{{"lo", {"127.0.0.1"}}, {"eth0", {"192.168.50.2"}}});
        NetworkInterfaces::setWifiAddressForTest(QStringLiteral("192.0.0.2"));
        // QCOMPARE leaves a function by a plain return, which a coroutine does not allow, hence
        // the CO_COMPARE checks inside and one QVERIFY around the run.
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> {
            const QVariantMap r = co_await NetworkDetector::detect();
            CO_COMPARE(r.value("ip").toString(), QStringLiteral("192.168.50.2"));
            CO_COMPARE(r.value("subnet").toString(), QStringLiteral("192.168.50"));
            CO_COMPARE(r.value("type").toString(), QStringLiteral("wifi"));
        }));
    }
};

// A QCoreApplication is enough, so the test runs without a display.
QTEST_GUILESS_MAIN(TestNetworkDetector)
#include "test_network_detector.moc"

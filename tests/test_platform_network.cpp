/*
 * Checks how network interfaces are reduced to a list of connectivity kinds, when a change of that
 * list is signalled, and which desktop settings program is started. Apart from one test on the
 * machine's real interfaces, the network tests put in a list of their own with setForTest(). The
 * monitor is a shared instance that keeps its last result between tests, so a test polls once for
 * a known baseline before it counts signals. The settings test swaps in a launcher that records
 * start attempts instead of running programs. cleanup() takes out both replacements after each
 * row.
 */
#include "platform/connectivity_monitor.h"
#include "platform/network_interfaces.h"
#include "platform/system_settings.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTest>

class TestPlatformNetwork : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        NetworkInterfaces::resetForTest();
        // The launcher's lambdas hold references to local variables of the test, so they must not
        // stay installed once it has returned.
        SystemSettings::setLauncherForTest({}, {});
    }

    // Reads this machine's interfaces (a local query; nothing is sent).
    void realListHasOnlyIpv4AndLoopback()
    {
        const QList<NetworkInterfaceInfo> list = NetworkInterfaces::list();
        bool loopback = false;
        for (const NetworkInterfaceInfo &iface : list) {
            QVERIFY(!iface.name.isEmpty());
            QVERIFY(!iface.ipv4.isEmpty());
            for (const QString &ip : iface.ipv4) {
                QHostAddress address;
                // setAddress() also accepts IPv6 text, so the protocol is checked as well.
                QVERIFY2(address.setAddress(ip) && address.protocol() == QAbstractSocket::IPv4Protocol, qPrintable(ip));
            }
            if (iface.ipv4.contains(QStringLiteral("127.0.0.1"))) {
                loopback = true;
                QCOMPARE(iface.kind, QStringLiteral("loopback"));
            }
        }
        // Needs a machine whose loopback interface is up with 127.0.0.1.
        QVERIFY(loopback);
        QCOMPARE(NetworkInterfaces::wifiAddress(), std::nullopt);
    }

    void kindsFromInterfaces_data()
    {
        QTest::addColumn<QList<NetworkInterfaceInfo>>("interfaces");
        QTest::addColumn<QStringList>("kinds");
        const NetworkInterfaceInfo lo{"lo", {"127.0.0.1"}, "loopback"};
        QTest::newRow("nothing") << QList<NetworkInterfaceInfo>{} << QStringList{"none"};
        QTest::newRow("loopback only") << QList<NetworkInterfaceInfo>{lo} << QStringList{"none"};
        // No kind is given here, so the loopback address alone has to rule the interface out.
        QTest::newRow("unknown kind on 127/8 is not connectivity")
            << QList<NetworkInterfaceInfo>{{"lo", {"127.0.0.1"}}} << QStringList{"none"};
        // Seven interfaces in mixed order give four kinds. Loopback is dropped, the two ethernet
        // entries count once, and the order is fixed whatever the input order. The last entry has
        // no kind and adds nothing beyond the "other" that docker0 already brings.
        QTest::newRow("ordered and unique") << QList<NetworkInterfaceInfo>{lo,
                                                                           {"ppp0", {"100.64.1.2"}, "mobile"},
                                                                           {"docker0", {"172.17.0.1"}, "other"},
                                                                           {"eth0", {"192.168.1.2"}, "ethernet"},
                                                                           {"wlp2s0", {"192.168.1.3"}, "wifi"},
                                                                           {"eth1", {"192.168.2.3"}, "ethernet"},
                                                                           {"x", {"10.1.1.1"}}}
                                            << QStringList{"wifi", "ethernet", "mobile", "other"};
    }

    void kindsFromInterfaces()
    {
        QFETCH(QList<NetworkInterfaceInfo>, interfaces);
        QFETCH(QStringList, kinds);
        NetworkInterfaces::setForTest(interfaces);
        QCOMPARE(ConnectivityMonitor::kindsNow(), kinds);
    }

    void pollEmitsOnlyOnChange()
    {
        ConnectivityMonitor *monitor = ConnectivityMonitor::instance();
        NetworkInterfaces::setForTest(QList<NetworkInterfaceInfo>{{"eth0", {"192.168.1.2"}, "ethernet"}});
        // Sets the baseline before the spy exists, so a change from whatever an earlier test left
        // behind is not counted.
        monitor->poll();
        QSignalSpy spy(monitor, &ConnectivityMonitor::changed);

        monitor->poll(); // same kinds
        NetworkInterfaces::setForTest(QList<NetworkInterfaceInfo>{{"eth0", {"192.168.1.9"}, "ethernet"}});
        monitor->poll(); // new address, same kinds
        QCOMPARE(spy.count(), 0);

        NetworkInterfaces::setForTest(QList<NetworkInterfaceInfo>{});
        monitor->poll();
        QCOMPARE(spy.count(), 1);
        // With no interfaces the signal carries the single entry "none", not an empty list.
        QCOMPARE(spy.at(0).at(0).toStringList(), QStringList{"none"});
        QCOMPARE(monitor->current(), QStringList{"none"});

        NetworkInterfaces::setForTest(QList<NetworkInterfaceInfo>{{"wlan0", {"192.168.1.2"}, "wifi"}});
        monitor->poll();
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toStringList(), QStringList{"wifi"});
    }

    void timerPollsByItself()
    {
        ConnectivityMonitor *monitor = ConnectivityMonitor::instance();
        // Also shows that no earlier test has left another interval on the shared monitor.
        QCOMPARE(monitor->pollInterval(), 2000);
        NetworkInterfaces::setForTest(QList<NetworkInterfaceInfo>{});
        monitor->poll();
        QSignalSpy spy(monitor, &ConnectivityMonitor::changed);
        monitor->setPollInterval(10);
        NetworkInterfaces::setForTest(QList<NetworkInterfaceInfo>{{"eth0", {"192.168.1.2"}, "ethernet"}});
        // The wait runs the event loop, which lets the timer fire. The test makes no poll() call
        // after the list changes, so the signal can only come from the timer.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QCOMPARE(monitor->current(), QStringList{"ethernet"});
        // Put back because the instance outlives this test.
        monitor->setPollInterval(2000);
    }

    void linuxSettingsProgramChoice_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QStringList>("started"); // program + arguments of each start attempt
        QTest::newRow("nothing installed") << QStringList{} << QStringList{} << false << QStringList{};
        // The GNOME program is listed second but still wins, so the order of preference does not
        // come from the order of the installed list.
        QTest::newRow("gnome preferred") << QStringList{"nm-connection-editor", "gnome-control-center"} << QStringList{}
                                         << true << QStringList{"/usr/bin/gnome-control-center wifi"};
        QTest::newRow("only the connection editor") << QStringList{"nm-connection-editor"} << QStringList{} << true
                                                    << QStringList{"/usr/bin/nm-connection-editor"};
        // A failed start moves on to the next program, and both attempts are recorded in order.
        QTest::newRow("falls through a program that fails to start")
            << QStringList{"gnome-control-center", "nm-connection-editor"} << QStringList{"gnome-control-center"}
            << true << QStringList{"/usr/bin/gnome-control-center wifi", "/usr/bin/nm-connection-editor"};
        // The result is false when each installed program fails, though the attempt still counts.
        QTest::newRow("all fail") << QStringList{"nm-connection-editor"} << QStringList{"nm-connection-editor"} << false
                                  << QStringList{"/usr/bin/nm-connection-editor"};
    }

    void linuxSettingsProgramChoice()
    {
#ifndef Q_OS_LINUX
        QSKIP("Linux desktop settings programs");
#endif
        QFETCH(QStringList, installed);
        QFETCH(QStringList, failing);
        QFETCH(bool, opened);
        QFETCH(QStringList, started);
        // The Wi-Fi and hotspot calls are held to the same expectations, so both open the same
        // programs with the same arguments, including "wifi". The attempts list is new for each
        // pass.
        for (bool hotspot : {false, true}) {
            QStringList attempts;
            // The first function looks a program up and returns its path, or an empty string if it
            // is not installed. The second stands for the start and returns whether it worked.
            SystemSettings::setLauncherForTest(
                [&](const QString &name) { return installed.contains(name) ? "/usr/bin/" + name : QString(); },
                [&](const QString &program, const QStringList &args) {
                    attempts << (QStringList{program} + args).join(' ');
                    // The failing list holds bare names, so the path is cut to its last part:
                    // /usr/bin/gnome-control-center becomes gnome-control-center.
                    return !failing.contains(program.section('/', -1));
                });
            const bool result = hotspot ? SystemSettings::openHotspotSettings() : SystemSettings::openWifiSettings();
            QCOMPARE(result, opened);
            QCOMPARE(attempts, started);
        }
    }
};

// No window is opened here, so a core application is enough; it still provides the event loop that
// the timer test needs.
QTEST_GUILESS_MAIN(TestPlatformNetwork)
#include "test_platform_network.moc"

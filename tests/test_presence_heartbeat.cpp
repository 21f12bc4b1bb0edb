// The scanner's heartbeat: probes of saved devices between sweeps, its timer
// and the health check that keeps the timer alive, and the announce at start.
// Probes reach stand-in peers on 127.0.0.1 (ephemeral ports) or are replaced
// by fakes; sweeps are always fakes.

#include "coro_test.h"

#include "net/http_server.h"
#include "pairing/trusted_device_service.h"
#include "platform/preferences_store.h"
#include "presence/announce_service.h"
#include "presence/discovery_service.h"
#include "presence/scanner_service.h"

#include <QCoro/QCoroSignal>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

class Gate : public QObject
{
    Q_OBJECT
public:
    QCoro::Task<> wait()
    {
        if (!m_open)
            co_await qCoro(this, &Gate::opened);
    }
    void open()
    {
        m_open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

} // namespace

class TestPresenceHeartbeat : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int prefsN = 0;
    QList<QMap<QString, bool>> rounds;

    static QTimer *heartbeatTimer() { return ScannerService::_heartbeatTimer; }

    void installHook()
    {
        ScannerService::onHeartbeatResult = [this](QMap<QString, bool> results) -> QCoro::Task<> {
            rounds.append(results);
            co_return;
        };
    }

    void runHeartbeat()
    {
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::_runHeartbeat(); }));
    }

    void start()
    {
        QTest::ignoreMessage(QtDebugMsg, "Started");
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::start(); }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    void init()
    {
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsN)));
        ScannerService::resetForTest();
        DiscoveryService::resetForTest();
        AnnounceService::resetForTest();
        TrustedDeviceService::resetForTest();
        // A network is there, and sweeps find nothing without touching it.
        DiscoveryService::options.subnet = QStringLiteral("127.0.0");
        DiscoveryService::options.ownIp = kLoopback;
        ScannerService::sweep = []() -> QCoro::Task<QList<DeviceEntry>> { co_return QList<DeviceEntry>{}; };
        rounds.clear();
        installHook();
    }

    void cleanup()
    {
        ScannerService::resetForTest();
        DiscoveryService::resetForTest();
        AnnounceService::resetForTest();
        TrustedDeviceService::resetForTest();
        PreferencesStore::resetForTest();
    }

    // The real probe: any HTTP reply counts as reachable, whatever its
    // status; no reply (refused, or none within the bound) does not.
    void probeCountsAnyReply_data()
    {
        QTest::addColumn<QString>("peerKind"); // "status" or "refused" or "silent"
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("200") << "status" << 200 << true;
        QTest::newRow("404") << "status" << 404 << true;
        QTest::newRow("500") << "status" << 500 << true;
        QTest::newRow("refused") << "refused" << 0 << false;
        QTest::newRow("accepts, never answers") << "silent" << 0 << false;
    }

    void probeCountsAnyReply()
    {
        QFETCH(QString, peerKind);
        QFETCH(int, status);
        QFETCH(bool, reachable);

        HttpServer server;
        QTcpServer silent;
        QList<QString> paths;
        if (peerKind == QLatin1String("status")) {
            server.setFallback([&paths, status](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                paths.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
                co_return HttpResponse::text(status, QStringLiteral("whatever"));
            });
            QVERIFY(server.listen(0, QHostAddress::LocalHost));
            ScannerService::heartbeatPort = server.port();
        } else {
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
            ScannerService::heartbeatPort = silent.serverPort();
            if (peerKind == QLatin1String("refused"))
                silent.close();
        }
        ScannerService::timing.heartbeatReplyTimeout = 200ms;
        ScannerService::setHeartbeatTarget(QStringLiteral("Desk"), kLoopback);

        runHeartbeat();
        QCOMPARE(rounds.size(), 1);
        QCOMPARE(rounds.first(), (QMap<QString, bool>{{QStringLiteral("Desk"), reachable}}));
        if (peerKind == QLatin1String("status"))
            QCOMPARE(paths, QList<QString>{QStringLiteral("GET /discover")});
    }

    // All targets are probed at the same time and reported in one map.
    void probesRunTogether()
    {
        Gate gate;
        QStringList probed;
        ScannerService::heartbeatProbe = [&](QString ip) -> QCoro::Task<bool> {
            probed.append(ip);
            co_await gate.wait();
            co_return ip != QLatin1String("10.1.1.3");
        };
        ScannerService::setHeartbeatTarget(QStringLiteral("Desk"), QStringLiteral("10.1.1.2"));
        ScannerService::setHeartbeatTarget(QStringLiteral("Phone"), QStringLiteral("10.1.1.3"));

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto round = ScannerService::_runHeartbeat();
            // Both probes are under way before either has ended.
            CO_COMPARE(probed.size(), 2);
            CO_VERIFY(rounds.isEmpty());
            gate.open();
            co_await std::move(round);
        }));
        QCOMPARE(rounds.size(), 1);
        QCOMPARE(rounds.first(),
                 (QMap<QString, bool>{{QStringLiteral("Desk"), true}, {QStringLiteral("Phone"), false}}));
    }

    void noTargetsNoRound()
    {
        int probes = 0;
        ScannerService::heartbeatProbe = [&](QString) -> QCoro::Task<bool> {
            ++probes;
            co_return true;
        };
        runHeartbeat();
        QCOMPARE(probes, 0);
        QVERIFY(rounds.isEmpty());
    }

    void failuresAreSwallowed()
    {
        ScannerService::setHeartbeatTarget(QStringLiteral("Desk"), kLoopback);
        // A probe that throws counts as unreachable.
        ScannerService::heartbeatProbe = [](QString) -> QCoro::Task<bool> {
            throw std::runtime_error("probe failed");
            co_return true;
        };
        runHeartbeat();
        QCOMPARE(rounds, (QList<QMap<QString, bool>>{{{QStringLiteral("Desk"), false}}}));

        // A hook that throws ends the round quietly; the next one runs.
        ScannerService::onHeartbeatResult = [](QMap<QString, bool>) -> QCoro::Task<> {
            throw std::runtime_error("merge failed");
            co_return;
        };
        runHeartbeat();
        installHook();
        runHeartbeat();
        QCOMPARE(rounds.size(), 2);
    }

    // start: the heartbeat runs on its own timer through window and pause;
    // stop ends it; the health check revives a dead one while the window is
    // open.
    void heartbeatTimerLifecycle()
    {
        ScannerService::timing.heartbeatPeriod = 20ms;
        ScannerService::heartbeatProbe = [](QString) -> QCoro::Task<bool> { co_return true; };
        ScannerService::setHeartbeatTarget(QStringLiteral("Desk"), QStringLiteral("10.1.1.2"));
        start();
        QVERIFY(heartbeatTimer() && heartbeatTimer()->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(rounds.size() >= 2, 5000);

        // Paused: heartbeats go on.
        QTest::ignoreMessage(QtDebugMsg, "Scan window expired — paused");
        ScannerService::pauseScan();
        const qsizetype before = rounds.size();
        QTRY_VERIFY_WITH_TIMEOUT(rounds.size() > before, 5000);

        // A dead heartbeat timer is left alone while paused, and revived once
        // the window is open again.
        heartbeatTimer()->stop();
        ScannerService::_healthCheck();
        QVERIFY(!heartbeatTimer()->isActive());
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::triggerManual(); }));
        ScannerService::timing.heartbeatPeriod = 15s;
        QTest::ignoreMessage(QtDebugMsg, "Health check: heartbeat timer dead — restarting");
        ScannerService::_healthCheck();
        QVERIFY(heartbeatTimer() && heartbeatTimer()->isActive());
        QCOMPARE(heartbeatTimer()->interval(), 15000);

        QTest::ignoreMessage(QtDebugMsg, "Stopped");
        ScannerService::stop();
        QVERIFY(!heartbeatTimer());
        QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>{QStringLiteral("Desk")});
    }

    // start announces to saved devices without waiting for the announce.
    void startAnnouncesWithoutWaiting()
    {
        HttpServer peer;
        QList<QByteArray> bodies;
        peer.route("POST", QStringLiteral("/announce"), [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            bodies.append(r.body);
            co_return HttpResponse::text(200, QStringLiteral("ok"));
        });
        QVERIFY(peer.listen(0, QHostAddress::LocalHost));
        TrustedDeviceService::add(QStringLiteral("Desk"), QStringLiteral("Desk"), TrustedDeviceService::typeFriend);
        TrustedDeviceService::updateLastIp(QStringLiteral("Desk"), kLoopback);
        AnnounceService::options.port = peer.port();
        AnnounceService::nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo-4821"); };
        // The own address comes only when the test says so.
        Gate addressKnown;
        AnnounceService::addressSource = [&addressKnown]() -> QCoro::Task<QString> {
            co_await addressKnown.wait();
            co_return QString(kLoopback);
        };
        ScannerService::announce = nullptr; // the real announce

        start();
        QVERIFY(ScannerService::isRunning());
        QVERIFY(bodies.isEmpty());
        addressKnown.open();
        QTRY_COMPARE_WITH_TIMEOUT(bodies.size(), 1, 5000);
        QVERIFY(bodies.first().startsWith(R"({"fromName":"Oslo-4821","fromIp":"127.0.0.1",)"));

        // A second start while running announces nothing more.
        int announces = 0;
        ScannerService::announce = [&announces] { ++announces; };
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::start(); }));
        QCOMPARE(announces, 0);
    }
};

QTEST_GUILESS_MAIN(TestPresenceHeartbeat)
#include "test_presence_heartbeat.moc"

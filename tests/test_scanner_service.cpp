// The scan window: sweeps are replaced by gated fakes so a test decides when
// each sweep ends; timer-driven steps are called directly.

#include "coro_test.h"

#include "platform/app_clock.h"
#include "presence/discovery_service.h"
#include "presence/scanner_service.h"

#include <QCoro/QCoroSignal>
#include <QTest>
#include <QTimer>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

// A latch with a signal. The signal resumes a sweep that is already suspended on it; the flag lets
// a sweep that checks after open() pass straight through, because it would otherwise wait for a
// signal that has already been emitted.
class Gate : public QObject
{
    Q_OBJECT
public:
    bool opened = false;
    void open()
    {
        opened = true;
        Q_EMIT openedSignal();
    }
Q_SIGNALS:
    void openedSignal();
};

// ScannerService is reached through static members, so its state outlives a single test. init()
// therefore resets it and points its hooks at this object's counters, and each test compares those
// counters with the service's timers and flags.
class TestScannerService : public QObject
{
    Q_OBJECT

    // One gate per sweep started, in order; a sweep ends when its gate opens.
    std::vector<std::unique_ptr<Gate>> gates;
    // Read once, as a sweep starts: changing it later does not free a sweep that is already
    // waiting.
    bool gated = false;
    // Read after the gate wait, so a gated sweep takes the value that holds when it resumes.
    bool throwInSweep = false;
    int results = 0;
    int started = 0;
    int opened = 0;
    int closed = 0;

    // Counts sweeps started since gates was last cleared, whether or not they ended, so clearing
    // gates also restarts this count.
    int sweeps() const { return int(gates.size()); }

    void installFakes()
    {
        ScannerService::sweep = [this]() -> QCoro::Task<QList<DeviceEntry>> {
            // Stored before any wait or throw, so suspended and failing sweeps count too. The
            // unique_ptr keeps the Gate at one address when the vector grows, which a sweep
            // suspended on it relies on.
            gates.push_back(std::make_unique<Gate>());
            Gate *gate = gates.back().get();
            if (gated && !gate->opened)
                co_await qCoro(gate, &Gate::openedSignal);
            if (throwInSweep)
                throw std::runtime_error("sweep failed");
            co_return QList<DeviceEntry>{{{"name", "Peer"}, {"ip", "10.1.1.2"}}};
        };
        ScannerService::onScanStarted = [this] { ++started; };
        ScannerService::onScanResult = [this](QList<DeviceEntry> list) -> QCoro::Task<> {
            // The fake sweep returns one entry, so results rises only when that list arrives
            // whole.
            CO_COMPARE(list.size(), 1);
            ++results;
            co_return;
        };
        ScannerService::onScanWindowOpened = [this] { ++opened; };
        ScannerService::onScanWindowClosed = [this] { ++closed; };
    }

    void start()
    {
        // An expected message that never comes fails the test, so this helper fits only a start
        // that really prints the line.
        QTest::ignoreMessage(QtDebugMsg, "Started");
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::start(); }));
    }

    // These read the service's static pointers afresh on each call. A pointer can be null once its
    // timer is gone, hence the null check before isActive() in the tests.
    static QTimer *scanTimer() { return ScannerService::_scanTimer; }
    static QTimer *windowTimer() { return ScannerService::_windowTimer; }
    static QTimer *healthTimer() { return ScannerService::_healthTimer; }
    static bool inProgress() { return ScannerService::_scanInProgress; }

private Q_SLOTS:
    void init()
    {
        ScannerService::resetForTest();
        DiscoveryService::resetForTest();
        // A network is there; nothing here sweeps it.
        DiscoveryService::options.subnet = QStringLiteral("127.0.0");
        DiscoveryService::options.ownIp = QStringLiteral("127.0.0.1");
        gates.clear();
        gated = false;
        throwInSweep = false;
        results = started = opened = closed = 0;
        // Installed again for each test, since a test may replace a hook, as failuresAreSwallowed
        // does with onScanResult.
        installFakes();
    }

    void cleanup()
    {
        // Let waiting sweeps end before their gates go.
        for (auto &g : gates)
            g->open();
        QCoreApplication::processEvents();
        ScannerService::resetForTest();
        DiscoveryService::resetForTest();
        // healthCheckReleasesStuckSweep sets the clock to a fixed time, which must not carry over
        // into the next test.
        AppClock::resetForTest();
        gates.clear();
    }

    void startOpensWindowWithSweepAtOnce()
    {
        start();
        QCOMPARE(sweeps(), 1);
        QCOMPARE(started, 1);
        // start() does not wait for its sweep to end, but an ungated fake never suspends, so the
        // result is already counted when start() returns.
        QCOMPARE(results, 1);
        QCOMPARE(opened, 1);
        QVERIFY(ScannerService::isRunning());
        QVERIFY(windowTimer() && windowTimer()->isActive());
        QVERIFY(healthTimer() && healthTimer()->isActive());

        // A second start while the window is open does nothing.
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::start(); }));
        QCOMPARE(sweeps(), 1);
        QCOMPARE(opened, 1);
    }

    void startWaitsForNetworkThenStartsAnyway()
    {
        DiscoveryService::options.subnet = QString();
        // Three delays give three retries, 1 + 2 + 3 = 6 ms of waiting, after which the scanner
        // starts although the subnet is still empty.
        ScannerService::timing.networkRetryDelaysMs = {1, 2, 3};
        QTest::ignoreMessage(QtDebugMsg, "Network not ready — retry 1 (1 ms)");
        QTest::ignoreMessage(QtDebugMsg, "Network not ready — retry 2 (2 ms)");
        QTest::ignoreMessage(QtDebugMsg, "Network not ready — retry 3 (3 ms)");
        start();
        QVERIFY(ScannerService::isRunning());
        QCOMPARE(sweeps(), 1);
    }

    // The real timers: sweeps repeat inside the window, then it expires.
    void windowSweepsPeriodicallyThenExpires()
    {
        ScannerService::timing.scanPeriod = 20ms;
        ScannerService::timing.window = 300ms;
        start();
        QTest::ignoreMessage(QtDebugMsg, "Scan window expired — paused");
        QTRY_COMPARE_WITH_TIMEOUT(closed, 1, 5000);
        // A 20 ms period fits about 15 times into 300 ms; asking for only two sweeps leaves room
        // for a slow machine.
        QVERIFY(sweeps() >= 2);
        QVERIFY(!ScannerService::isRunning());
        // Paused: the health check keeps running, no more sweeps.
        QVERIFY(healthTimer() && healthTimer()->isActive());
        const int before = sweeps();
        // The sweep timer is not running here either, but the window has closed, so the health
        // check must not revive it as it does in healthCheckRestartsDeadSweepTimer.
        ScannerService::_healthCheck();
        QCOMPARE(sweeps(), before);
        QVERIFY(!ScannerService::isRunning());
    }

    void sweepsDoNotOverlap()
    {
        gated = true;
        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> {
            // A QCoro task runs at once up to its first suspension, so the first sweep is waiting
            // at its gate before the second call is made.
            auto first = ScannerService::_runScan();
            auto second = ScannerService::_runScan();
            // Ready without any gate opening: the overlapping call returns instead of queueing
            // behind the first.
            CO_VERIFY(second.isReady());
            CO_COMPARE(sweeps(), 1);
            gates[0]->open();
            co_await first;
            CO_COMPARE(results, 1);
            CO_VERIFY(!inProgress());
            // Once ended, the next one runs.
            gates.clear();
            gated = false;
            co_await ScannerService::_runScan();
            // One, not two, because clearing gates dropped the first sweep from the count.
            CO_COMPARE(sweeps(), 1);
            CO_COMPARE(results, 2);
        }));
    }

    void failuresAreSwallowed()
    {
        throwInSweep = true;
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::_runScan(); }));
        QCOMPARE(results, 0);
        QVERIFY(!inProgress());

        throwInSweep = false;
        ScannerService::onScanResult = [](QList<DeviceEntry>) -> QCoro::Task<> {
            throw std::runtime_error("merge failed");
            // Never reached, but it makes the lambda a coroutine, so the exception is kept in the
            // task and surfaces at co_await instead of at the call.
            co_return;
        };
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::_runScan(); }));
        QVERIFY(!inProgress());
        // The second sweep could start only because the first failure had cleared the in-progress
        // flag.
        QCOMPARE(sweeps(), 2);
    }

    void pauseScanClosesWindowAtOnce()
    {
        start();
        QTest::ignoreMessage(QtDebugMsg, "Scan window expired — paused");
        ScannerService::pauseScan();
        QCOMPARE(closed, 1);
        QVERIFY(!ScannerService::isRunning());
        // Closing the window drops its timer altogether, while the health timer lives on.
        QVERIFY(!windowTimer());
        QVERIFY(healthTimer() && healthTimer()->isActive());
    }

    void triggerManualReopensPausedWindow()
    {
        start();
        QTest::ignoreMessage(QtDebugMsg, "Scan window expired — paused");
        ScannerService::pauseScan();
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::triggerManual(); }));
        QCOMPARE(opened, 2);
        QCOMPARE(sweeps(), 2);
        QVERIFY(ScannerService::isRunning());
        QVERIFY(windowTimer() && windowTimer()->isActive());
        // In milliseconds: the reopened window gets the full default length, as this test leaves
        // timing.window alone.
        QCOMPARE(windowTimer()->interval(), 30000);
    }

    void triggerManualDoesNotExtendOpenWindow()
    {
        start();
        QTimer *window = windowTimer();
        QTimer *scan = scanTimer();
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::triggerManual(); }));
        QCOMPARE(sweeps(), 2);
        QCOMPARE(opened, 1);
        // The same timer objects as before the trigger: the extra sweep ran without replacing
        // either one.
        QCOMPARE(windowTimer(), window);
        QCOMPARE(scanTimer(), scan);
    }

    void triggerManualFromStoppedScanner()
    {
        // No start() comes first, so there is no sweep timer and the trigger has to bring up the
        // whole scanner.
        QTest::ignoreMessage(QtDebugMsg, "Manual trigger: timer dead — restarting");
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await ScannerService::triggerManual(); }));
        QVERIFY(ScannerService::isRunning());
        QVERIFY(windowTimer() && windowTimer()->isActive());
        QCOMPARE(sweeps(), 1);
        // The page learns that the window is open.
        QCOMPARE(opened, 1);
    }

    void healthCheckRestartsDeadSweepTimer()
    {
        start();
        scanTimer()->stop();
        // isRunning() follows the sweep timer, so it turns false although the window is still
        // open.
        QVERIFY(!ScannerService::isRunning());
        QTest::ignoreMessage(QtDebugMsg, "Health check: timer dead — restarting");
        ScannerService::_healthCheck();
        QVERIFY(ScannerService::isRunning());
        QCOMPARE(scanTimer()->interval(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(sweeps(), 2, 5000);
    }

    void healthCheckReleasesStuckSweep()
    {
        const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        AppClock::setForTest(t0);
        gated = true;
        start();
        QCOMPARE(sweeps(), 1);
        QVERIFY(inProgress());

        // The limit is exclusive: at exactly 25,000 ms the sweep still counts as running, and the
        // 1 ms added below makes it stuck.
        AppClock::advanceForTest(25'000);
        ScannerService::_healthCheck();
        QVERIFY(inProgress());

        AppClock::advanceForTest(1);
        QTest::ignoreMessage(QtDebugMsg, "Health check: scan stuck — resetting flag");
        ScannerService::_healthCheck();
        QVERIFY(!inProgress());

        // The next tick sweeps again; the stuck sweep ending late must not
        // let a third one overlap the second.
        ScannerService::_runScan();
        QCOMPARE(sweeps(), 2);
        gates[0]->open();
        QTRY_COMPARE_WITH_TIMEOUT(results, 1, 5000);
        // The late first sweep still delivers its result, but the flag now belongs to the second
        // sweep and must stay set.
        QVERIFY(inProgress());
        ScannerService::_runScan();
        // Still two: the third call is turned away while the second sweep waits at gates[1].
        QCOMPARE(sweeps(), 2);
        gates[1]->open();
        QTRY_COMPARE_WITH_TIMEOUT(results, 2, 5000);
        QVERIFY(!inProgress());
    }

    void stopCancelsEverythingButTargets()
    {
        start();
        ScannerService::setHeartbeatTarget("Desk", "10.1.1.9");
        QTest::ignoreMessage(QtDebugMsg, "Stopped");
        ScannerService::stop();
        QVERIFY(!ScannerService::isRunning());
        // Unlike pauseScan(), stop() removes the health timer as well, so nothing is left to
        // restart the sweeps.
        QVERIFY(!windowTimer() && !healthTimer() && !scanTimer());
        QCOMPARE(ScannerService::heartbeatTargetNames(), QList<QString>{"Desk"});
        // start works again after stop.
        start();
        QVERIFY(ScannerService::isRunning());
        // One opening for each of the two starts.
        QCOMPARE(opened, 2);
    }
};

// The timers and queued events need only an event loop, so a QCoreApplication without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestScannerService)
#include "test_scanner_service.moc"

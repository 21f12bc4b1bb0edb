#pragma once

// Decides when the subnet sweep runs and keeps saved devices' online state
// fresh between sweeps. Sweeps come in bursts: a 30-second scan window with a
// sweep at once and then every 5 seconds, opened at start-up and on request,
// closed early as soon as a connection is open. Outside the window only the
// heartbeat runs: every 15 seconds each heartbeat target is probed once. A
// health check every 30 seconds restarts dead timers and releases a sweep
// that got stuck. Process-wide; reports to the main page through the hooks.

#include "presence/discovery_service.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;

class ScannerService
{
public:
    // Periods and limits. Tests shorten them; resetForTest() restores them.
    struct Timing
    {
        std::chrono::milliseconds scanPeriod{5'000};
        std::chrono::milliseconds window{30'000};
        std::chrono::milliseconds healthPeriod{30'000};
        std::chrono::milliseconds stuckLimit{25'000};
        std::chrono::milliseconds heartbeatPeriod{15'000};
        // A heartbeat probe: connecting, then waiting for any reply. The
        // reply wait is bounded too so that a round always ends.
        std::chrono::milliseconds heartbeatConnectTimeout{4'000};
        std::chrono::milliseconds heartbeatReplyTimeout{4'000};
        // Waits before the second, third and fourth network check at start.
        QList<int> networkRetryDelaysMs{500, 1000, 2000};
    };
    static Timing timing;

    // The sweep each _runScan awaits; a fresh DiscoveryService by default.
    // Tests replace it to control when a sweep ends.
    static std::function<QCoro::Task<QList<DeviceEntry>>()> sweep;

    // Heartbeat probes go to this port of each target ("/discover").
    static quint16 heartbeatPort;
    // One heartbeat probe: true when the address gave any HTTP reply. Null:
    // GET "/discover" on heartbeatPort, where a device with a pairing secret
    // also counts as missed when the address answers under another name (its
    // address went to somebody else). Tests replace it to decide
    // reachability without a network.
    static std::function<QCoro::Task<bool>(QString ip)> heartbeatProbe;
    // When set, the built-in probe reports addresses outside 127.0.0.0/8
    // unreachable without sending anything. Set by resetForTest().
    static bool heartbeatLoopbackOnly;
    // Started, not awaited, by start(). Null: the announce to saved devices
    // (AnnounceService::announceToTrustedWithRetry). Tests replace it.
    static std::function<void()> announce;

    // Hooks installed by the main page; a cleared hook is skipped.
    static std::function<void()> onScanStarted;
    static std::function<QCoro::Task<>(QList<DeviceEntry>)> onScanResult;
    static std::function<QCoro::Task<>(QMap<QString, bool>)> onHeartbeatResult;
    static std::function<void()> onScanWindowOpened;
    static std::function<void()> onScanWindowClosed;

    // Waits (briefly) for a network, announces this device to its saved
    // devices, opens the scan window with a sweep at once and starts the
    // health check and the heartbeat. Does nothing while the sweep timer runs.
    static QCoro::Task<> start();
    // Cancels every timer; heartbeat targets stay.
    static void stop();
    // Opens the window again when it was closed, restarts a dead sweep timer,
    // and sweeps now. A window that is still open is not extended.
    static QCoro::Task<> triggerManual();
    // Closes the scan window at once (a connection is open).
    static void pauseScan();
    // True while the sweep timer runs, i.e. the scan window is open.
    static bool isRunning();

    static void setHeartbeatTarget(const QString &name, const QString &ip);
    static void removeHeartbeatTarget(const QString &name);
    static QList<QString> heartbeatTargetNames();
    static std::optional<QString> heartbeatTarget(const QString &name);
    static void clearHeartbeatScanTriggered(const QString &name);
    static void clearAllHeartbeatScanTriggered();
    static bool isHeartbeatScanTriggered(const QString &name);
    // Records that a recovery sweep was started for `name`; cleared when the
    // device is seen again, by clearAll... and by stop().
    static void markHeartbeatScanTriggered(const QString &name);

    // Timer-driven steps, also callable directly. _runScan is also the
    // recovery sweep after a first missed heartbeat.
    static QCoro::Task<> _runScan();
    // Probes every heartbeat target at once and hands the map name ->
    // reachable to onHeartbeatResult. Nothing (no hook call) without targets.
    // Rounds are not serialised: a slow one may overlap the next.
    static QCoro::Task<> _runHeartbeat();
    static void _onWindowExpired();
    static void _healthCheck();

    // Restores the defaults, except that nothing leaves loopback: the
    // announce at start becomes a no-op and heartbeatLoopbackOnly is set.
    static void resetForTest();

private:
    friend class TestScannerService;
    friend class TestPresenceHeartbeat;

    static void startScanTimer();
    static void startWindowTimer();
    static void startHealthTimer();
    static void startHeartbeatTimer();
    static QCoro::Task<bool> probe(QString name, QString ip);
    static bool alive(const QTimer *timer);
    static void cancel(QTimer *&timer);

    static QTimer *_scanTimer;
    static QTimer *_windowTimer;
    static QTimer *_healthTimer;
    static QTimer *_heartbeatTimer;
    static bool _scanInProgress;
    static bool _windowExpired;
    static std::optional<QDateTime> _scanStartedAt;
    // Identifies the running sweep, so that a sweep released as stuck does
    // not clear the flag of the sweep that started after it.
    static quint64 _scanGeneration;
    static QMap<QString, QString> _heartbeatTargets;
    static QSet<QString> _heartbeatScanTriggered;
};

/*
 * Runs the timers that drive subnet sweeps and heartbeat probes, and passes their outcomes to
 * hooks. start() and triggerManual() open the window; each tick of the sweep timer calls
 * _runScan(), which awaits a sweep and then onScanResult, while _runHeartbeat() probes the targets
 * and reports to onHeartbeatResult. The state is static and has no lock, so everything has to run
 * on one thread, the one whose event loop serves the timers. Coroutines suspend midway, so timers,
 * targets and hooks may change between two steps; hence the copies of hooks and the numbering of
 * sweeps.
 */
#include "presence/scanner_service.h"

#include "net/http_client.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "presence/announce_service.h"
#include "presence/presence_log.h"
#include "presence/presence_protocol.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QHostAddress>
#include <QTimer>

#include <vector>

ScannerService::Timing ScannerService::timing;
std::function<QCoro::Task<QList<DeviceEntry>>()> ScannerService::sweep;
quint16 ScannerService::heartbeatPort = PresenceProtocol::BackgroundPort;
std::function<QCoro::Task<bool>(QString)> ScannerService::heartbeatProbe;
std::function<void()> ScannerService::announce;
bool ScannerService::heartbeatLoopbackOnly = false;

std::function<void()> ScannerService::onScanStarted;
std::function<QCoro::Task<>(QList<DeviceEntry>)> ScannerService::onScanResult;
std::function<QCoro::Task<>(QMap<QString, bool>)> ScannerService::onHeartbeatResult;
std::function<void()> ScannerService::onScanWindowOpened;
std::function<void()> ScannerService::onScanWindowClosed;

// Created without a parent, so cancel() is what frees them. A non-null pointer does not mean a
// running timer: the single-shot window timer stays allocated after it fired.
QTimer *ScannerService::_scanTimer = nullptr;
QTimer *ScannerService::_windowTimer = nullptr;
QTimer *ScannerService::_healthTimer = nullptr;
QTimer *ScannerService::_heartbeatTimer = nullptr;
bool ScannerService::_scanInProgress = false;
// Set by expiry and by pauseScan() but not by stop(), so triggerManual() and _healthCheck() can
// tell a closed window from a sweep timer that died.
bool ScannerService::_windowExpired = false;
std::optional<QDateTime> ScannerService::_scanStartedAt;
quint64 ScannerService::_scanGeneration = 0;
QMap<QString, QString> ScannerService::_heartbeatTargets;
QSet<QString> ScannerService::_heartbeatScanTriggered;

namespace {

void log(const QString &message)
{
    qCDebug(lcPresence).noquote() << message;
}

// Hooks are copied before the call: the hook may clear or replace itself.
void callHook(const std::function<void()> &hook)
{
    if (!hook)
        return;
    const auto copy = hook;
    // _runScan() calls onScanStarted outside its own try block, after setting _scanInProgress; an
    // exception getting out of here would leave that flag set.
    try {
        copy();
    } catch (...) {
    }
}

} // namespace

// --- timers ---------------------------------------------------------------

bool ScannerService::alive(const QTimer *timer)
{
    return timer && timer->isActive();
}

void ScannerService::cancel(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
    // Deferred: the timer may be the one whose timeout is running right now.
    timer->deleteLater();
    timer = nullptr;
}

void ScannerService::startScanTimer()
{
    cancel(_scanTimer);
    _scanTimer = new QTimer;
    // The timer is also the context object, so the connection goes away with it. The first tick
    // comes one scanPeriod later; a caller that wants a sweep now calls _runScan() itself.
    QObject::connect(_scanTimer, &QTimer::timeout, _scanTimer, [] { _runScan(); });
    _scanTimer->start(timing.scanPeriod);
}

void ScannerService::startWindowTimer()
{
    cancel(_windowTimer);
    _windowTimer = new QTimer;
    _windowTimer->setSingleShot(true);
    QObject::connect(_windowTimer, &QTimer::timeout, _windowTimer, [] { _onWindowExpired(); });
    _windowTimer->start(timing.window);
}

void ScannerService::startHealthTimer()
{
    cancel(_healthTimer);
    _healthTimer = new QTimer;
    QObject::connect(_healthTimer, &QTimer::timeout, _healthTimer, [] { _healthCheck(); });
    _healthTimer->start(timing.healthPeriod);
}

void ScannerService::startHeartbeatTimer()
{
    cancel(_heartbeatTimer);
    _heartbeatTimer = new QTimer;
    QObject::connect(_heartbeatTimer, &QTimer::timeout, _heartbeatTimer, [] { _runHeartbeat(); });
    _heartbeatTimer->start(timing.heartbeatPeriod);
}

// --- lifecycle -------------------------------------------------------------

QCoro::Task<> ScannerService::start()
{
    if (alive(_scanTimer))
        co_return;

    // Give the network a moment to come up, then start in any case: sweeps
    // simply find nothing until it is there.
    for (int attempt = 0; attempt <= timing.networkRetryDelaysMs.size(); ++attempt) {
        // The first check runs without a wait. With the default delays there are at most four
        // checks and 3.5 s of waiting between them.
        if (attempt > 0) {
            const int delay = timing.networkRetryDelaysMs.at(attempt - 1);
            log(QStringLiteral("Network not ready — retry %1 (%2 ms)").arg(attempt).arg(delay));
            co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
        }
        const DiscoveryService::Network net = co_await DiscoveryService::network();
        if (net.connected)
            break;
    }

    // Saved devices learn our (possibly new) address without waiting for a
    // sweep; the announce runs on by itself.
    if (announce)
        callHook(announce);
    else
        AnnounceService::announceToTrustedWithRetry();

    _windowExpired = false;
    // Not awaited: a QCoro task starts running at the call and goes on by itself, so the timers
    // below start without waiting for the sweep to end.
    _runScan();
    startScanTimer();
    startWindowTimer();
    startHealthTimer();
    startHeartbeatTimer();
    callHook(onScanWindowOpened);
    log(QStringLiteral("Started"));
}

void ScannerService::stop()
{
    // A sweep or heartbeat round that is already suspended is not interrupted and can still call
    // its hook. onScanWindowClosed is not called here.
    cancel(_scanTimer);
    cancel(_windowTimer);
    cancel(_healthTimer);
    cancel(_heartbeatTimer);
    _windowExpired = false;
    _scanInProgress = false;
    _heartbeatScanTriggered.clear();
    log(QStringLiteral("Stopped"));
}

QCoro::Task<> ScannerService::triggerManual()
{
    if (_windowExpired) {
        _windowExpired = false;
        startWindowTimer();
        startScanTimer();
        startHealthTimer();
        callHook(onScanWindowOpened);
    } else if (!alive(_scanTimer)) {
        log(QStringLiteral("Manual trigger: timer dead — restarting"));
        startScanTimer();
        if (!alive(_windowTimer))
            startWindowTimer();
        // The window is open again (from a stopped scanner, say): the page
        // must show it, as it does for every other opening.
        callHook(onScanWindowOpened);
    }
    // Returns at once when a sweep is already running, so the end of this call does not prove that
    // a new sweep took place.
    co_await _runScan();
}

void ScannerService::pauseScan()
{
    // Otherwise a window timer still running would fire later and report the window closed a
    // second time.
    cancel(_windowTimer);
    _onWindowExpired();
}

bool ScannerService::isRunning()
{
    return alive(_scanTimer);
}

// --- timer-driven steps ----------------------------------------------------

QCoro::Task<> ScannerService::_runScan()
{
    // Drops the request instead of queueing it: with a 5 s period, a sweep lasting 7 s makes the
    // tick at 5 s do nothing and the one at 10 s start the next.
    if (_scanInProgress)
        co_return;
    _scanInProgress = true;
    const quint64 generation = ++_scanGeneration;
    _scanStartedAt = AppClock::now();
    callHook(onScanStarted);

    try {
        QList<DeviceEntry> results;
        if (sweep) {
            // The copy lives in the coroutine frame. A lambda coroutine reads its captures from
            // the function object, which must therefore outlive every suspension, even if the
            // static is replaced meanwhile.
            const auto run = sweep;
            results = co_await run();
        } else {
            DiscoveryService discovery;
            results = co_await discovery.scanForDevices();
        }
        if (onScanResult) {
            const auto hook = onScanResult;
            co_await hook(std::move(results));
        }
    } catch (...) {
        // A failed sweep or merge leaves the scanner running.
    }

    // A sweep released as stuck by the health check may end after a newer
    // one started; only the current sweep clears the flag.
    if (generation == _scanGeneration)
        _scanInProgress = false;
}

QCoro::Task<bool> ScannerService::probe(QString name, QString ip)
{
    try {
        if (heartbeatProbe) {
            const auto injected = heartbeatProbe;
            co_return co_await injected(ip);
        }
        if (heartbeatLoopbackOnly && !QHostAddress(ip).isLoopback())
            co_return false;
        const HttpClientResult reply =
            co_await HttpClient::get(ip, heartbeatPort, QString(PresenceProtocol::PathDiscover),
                                     timing.heartbeatConnectTimeout, timing.heartbeatReplyTimeout);
        // Any complete HTTP reply counts, whatever its status: the device is
        // there, even if it is unwell. A device paired with a secret is
        // believed where its name answers: another name there means its
        // address now belongs to somebody else.
        if (reply.ok() && reply.status == 200 && TrustedDeviceService::hasPairingSecret(name)) {
            const std::optional<DeviceEntry> found = DiscoveryService::parseReply(reply.body, ip, QString());
            // A 200 reply without a readable name does not count against the device: answered
            // stays empty and the probe still returns true.
            const QString answered = found ? found->value(QStringLiteral("name")).toString() : QString();
            if (!answered.isEmpty() && answered != name) {
                qCDebug(lcPresence).noquote() << QStringLiteral("%1 answers as %2, not %3").arg(ip, answered, name);
                co_return false;
            }
        }
        co_return reply.ok();
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> ScannerService::_runHeartbeat()
{
    if (_heartbeatTargets.isEmpty())
        co_return;
    try {
        // Targets may change while the probes run; this round keeps its own.
        const QMap<QString, QString> targets = _heartbeatTargets;
        std::vector<QCoro::Task<bool>> probes;
        probes.reserve(size_t(targets.size()));
        for (auto it = targets.cbegin(); it != targets.cend(); ++it)
            probes.push_back(probe(it.key(), it.value())); // all start at once
        QMap<QString, bool> results;
        size_t i = 0;
        // Walks the same copy in the same key order, so probes[i] belongs to it.key(). The probes
        // are already under way, so the round lasts about as long as its slowest one, not their
        // sum.
        for (auto it = targets.cbegin(); it != targets.cend(); ++it, ++i) {
            const bool reachable = co_await std::move(probes[i]);
            results.insert(it.key(), reachable);
        }
        // The results can name targets that were removed or given another address since the round
        // began.
        if (onHeartbeatResult) {
            const auto hook = onHeartbeatResult;
            co_await hook(std::move(results));
        }
    } catch (...) {
        // A failed round changes nothing; the next one runs as usual.
    }
}

void ScannerService::_onWindowExpired()
{
    _windowExpired = true;
    // Stops further ticks only; a sweep in progress runs on, and its results still go to
    // onScanResult.
    cancel(_scanTimer);
    callHook(onScanWindowClosed);
    log(QStringLiteral("Scan window expired — paused"));
}

void ScannerService::_healthCheck()
{
    // With the window closed the sweep timer is meant to be dead and must not be revived.
    if (_windowExpired)
        return;
    if (!alive(_scanTimer)) {
        log(QStringLiteral("Health check: timer dead — restarting"));
        startScanTimer();
        _runScan();
    }
    if (!alive(_heartbeatTimer)) {
        log(QStringLiteral("Health check: heartbeat timer dead — restarting"));
        startHeartbeatTimer();
    }
    // Only the flag is released: the old sweep is not cancelled and may still deliver results,
    // while the next tick can start a new one. With the default limit a sweep 26 s old is
    // released, and one 20 s old waits for a later check.
    if (_scanInProgress && _scanStartedAt && _scanStartedAt->msecsTo(AppClock::now()) > timing.stuckLimit.count()) {
        log(QStringLiteral("Health check: scan stuck — resetting flag"));
        _scanInProgress = false;
    }
}

// --- heartbeat targets -----------------------------------------------------

void ScannerService::setHeartbeatTarget(const QString &name, const QString &ip)
{
    // One address per name: a new one replaces the old and is used from the next round on.
    _heartbeatTargets.insert(name, ip);
}

void ScannerService::removeHeartbeatTarget(const QString &name)
{
    _heartbeatTargets.remove(name);
}

QList<QString> ScannerService::heartbeatTargetNames()
{
    return _heartbeatTargets.keys();
}

std::optional<QString> ScannerService::heartbeatTarget(const QString &name)
{
    const auto it = _heartbeatTargets.constFind(name);
    if (it == _heartbeatTargets.constEnd())
        return std::nullopt;
    return *it;
}

void ScannerService::clearHeartbeatScanTriggered(const QString &name)
{
    _heartbeatScanTriggered.remove(name);
}

void ScannerService::clearAllHeartbeatScanTriggered()
{
    _heartbeatScanTriggered.clear();
}

bool ScannerService::isHeartbeatScanTriggered(const QString &name)
{
    return _heartbeatScanTriggered.contains(name);
}

void ScannerService::markHeartbeatScanTriggered(const QString &name)
{
    _heartbeatScanTriggered.insert(name);
}

void ScannerService::resetForTest()
{
    // _scanGeneration is left counting: if it went back to 0, a sweep still suspended from before
    // could share its number with a new one.
    cancel(_scanTimer);
    cancel(_windowTimer);
    cancel(_healthTimer);
    cancel(_heartbeatTimer);
    _scanInProgress = false;
    _windowExpired = false;
    _scanStartedAt.reset();
    _heartbeatTargets.clear();
    _heartbeatScanTriggered.clear();
    timing = Timing{};
    sweep = nullptr;
    heartbeatPort = PresenceProtocol::BackgroundPort;
    heartbeatProbe = nullptr;
    heartbeatLoopbackOnly = true;
    // An empty function rather than null, since null makes start() use AnnounceService.
    announce = [] {};
    onScanStarted = nullptr;
    onScanResult = nullptr;
    onHeartbeatResult = nullptr;
    onScanWindowOpened = nullptr;
    onScanWindowClosed = nullptr;
}

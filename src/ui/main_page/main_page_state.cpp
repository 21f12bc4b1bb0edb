#include "main_page_state.h"

#include "app/notification_service.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/system_settings.h"
#include "presence/announce_service.h"
#include "presence/device_identity.h"
#include "presence/network_detector.h"
#include "presence/scanner_service.h"
#include "presence/version_server.h"

#include <QDebug>
#include <QGuiApplication>

MainPageState::MainPageState(QObject *parent)
    : MainPageState(Options{}, parent)
{
}

MainPageState::MainPageState(const Options &options, QObject *parent)
    : QObject(parent), m_ownedCore(std::make_unique<AppCore>(options)), m_core(m_ownedCore.get())
{
    setUp();
}

MainPageState::MainPageState(AppCore &core, QObject *parent)
    : QObject(parent), m_core(&core)
{
    setUp();
}

void MainPageState::setUp()
{
    connect(m_core, &AppCore::stateChanged, this, &MainPageState::redraw);
    m_core->addBgRoutes(this, [this](HttpServer &server) { _addBgRoutes(server); });
    _connectPairing();

    // The nearby list follows every redraw; its "paired" flag reads the
    // sender session at that moment.
    _postDisconnectRestart.setSingleShot(true);
    connect(&_postDisconnectRestart, &QTimer::timeout, this, &MainPageState::_restartScannerAfterDisconnect);

    m_nearbyModel = new NearbyDeviceModel(this);
    connect(this, &MainPageState::redrawn, this, [this] {
        m_nearbyModel->setDevices(_nearbyDevices,
                                  SessionPair::isConnected() ? SessionPair::peerIp() : std::nullopt);
    });
}

MainPageState::~MainPageState()
{
    teardown();
}

void MainPageState::initState()
{
    if (m_initialised)
        return;
    m_initialised = true;

    // 1. Reachable by static code; observe the app's lifecycle.
    _instance = this;
    if (qGuiApp) {
        m_wasActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
        m_appStateSub = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                &MainPageState::_onAppStateChanged);
    }

    // 2. Session hooks (SessionPair::onChanged, ReceiverSessionService::onChanged),
    //    and the conversation pages' way to bring the background server back
    //    before a saved peer is asked to reach it.
    _installSessionHooks();
    ConnectionPageState::ensureBgServerRunning = [] { return MainPageState::ensureBgServerRunning(); };
    ConnectionPageState::onlineAddressOf = [this](const QString &name) -> std::optional<QString> {
        const QString address = _onlineTrusted.value(name).toString();
        return address.isEmpty() ? std::nullopt : std::optional(address);
    };

    // 3. Who and where we are.
    _loadIdentity();

    // 4. Re-read both every 30 s.
    _refreshTimer = new QTimer(this);
    _refreshTimer->setInterval(kRefreshIntervalMs);
    connect(_refreshTimer, &QTimer::timeout, this, [this] { _loadIdentity(); });
    _refreshTimer->start();

    // 5. Connectivity changes.
    if (m_options.watchConnectivity)
        _initConnectivity();

    // 6. Scanner hooks (onScanStarted, onScanResult, onHeartbeatResult,
    //    onScanWindowOpened, onScanWindowClosed).
    _installScannerHooks();

    // 7. The foreground-service notice.
    NotificationService::startForegroundService();

    if (!m_options.startServers)
        return;

    // 8. Background server on 4569.
    _startBgReceiveServer();

    // 9. Version server on 8080.
    VersionServer::start();

    // 10. Saved and demoted devices; receive mode when none is saved.
    _initLocalState();

    // 11. The scanner.
    ScannerService::start();

    // 12. Files handed over by other apps: none on the desktop.
}

void MainPageState::teardown()
{
    if (m_tornDown)
        return;
    m_tornDown = true;
    m_mounted = false;

    // 1. No longer reachable; stop observing the lifecycle.
    if (_instance == this)
        _instance = nullptr;
    disconnect(m_appStateSub);

    // 2. Timers and subscriptions.
    if (_refreshTimer) {
        _refreshTimer->stop();
        delete _refreshTimer;
        _refreshTimer = nullptr;
    }
    disconnect(_connectivitySub);
    _connectivitySub = {};
    _postDisconnectRestart.stop();

    // 3. Session hooks.
    _clearSessionHooks();
    ConnectionPageState::ensureBgServerRunning = nullptr;
    ConnectionPageState::onlineAddressOf = nullptr;

    // 4. Scanner hooks.
    _clearScannerHooks();

    // 5. Servers, closed forcibly; the page's routes leave the core, and the
    //    core asks nobody from now on.
    m_core->removeBgRoutes(this);
    m_core->detachPerson(this);
    if (_bgServer)
        _bgServer->close();
    if (_discoverableServer)
        _discoverableServer->close();

    // 6. Version server.
    if (m_options.startServers)
        VersionServer::stop();

    // 7. Questions still open end as dismissed, so that what waits for them
    //    (a PIN dialog, a sender's offer, a pairing) finishes and frees its
    //    frame instead of waiting for ever. The waiters resume through the
    //    event loop and check that this page is gone before touching it.
    _dismissOpenDialogs();
}

void MainPageState::_dismissOpenDialogs()
{
    QList<QPointer<DialogRequest>> open;
    if (m_pinDialogWait)
        open.append(std::exchange(m_pinDialogWait, nullptr));
    for (auto *requests : {&m_openPinRequests, &m_openClassifyRequests, &m_openFileRequests}) {
        for (const QPointer<DialogRequest> &request : std::as_const(*requests))
            open.append(request);
        requests->clear();
    }
    for (const QPointer<DialogRequest> &request : std::as_const(open))
        if (request)
            request->setAnswer(std::nullopt);
    _dismissSaveQuestions();
}

QCoro::Task<> MainPageState::_loadIdentity()
{
    QPointer<MainPageState> self(this);
    // Own copies: they must outlive the page if it goes while we wait.
    auto nameSource = m_options.nameSource;
    auto networkSource = m_options.networkSource;

    const QString name = co_await nameSource();
    if (!self || !self->m_mounted)
        co_return;
    const QVariantMap net = co_await networkSource();
    if (!self || !self->m_mounted)
        co_return;

    const QString ip = net.value(QStringLiteral("ip")).toString();
    const QString type = net.value(QStringLiteral("type")).toString();
    // A new address on a network that never went away (another lease, a
    // switch of access point): saved devices learn it now rather than at
    // the next heartbeat of theirs that misses.
    const QString previousIp = self->_localIp;
    const bool moved = !ip.isEmpty() && !previousIp.isEmpty() && previousIp != ip
                       && previousIp != QLatin1String("No connection");
    if (moved && self->m_options.startServers) {
        qDebug().noquote() << "[Announce]" << QStringLiteral("Address changed to %1").arg(ip);
        AnnounceService::announceToTrustedWithRetry();
    }
    self->_deviceName = name;
    self->_localIp = ip.isEmpty() ? QStringLiteral("No connection") : ip;
    self->_networkType = networkTypeFromName(type);
    self->redraw();
    Q_EMIT self->identityLoaded();
}

QCoro::Task<> MainPageState::_loadTrustedDevices()
{
    QVariantList devices;
    for (const QVariantMap &device : TrustedDeviceService::getAll())
        devices.append(device);
    _trustedDevices = devices;
    if (m_mounted)
        redraw();
    co_return;
}

void MainPageState::_onReturnToActive()
{
    if (!m_options.startServers)
        return;
    // The Scan chip's steps (main_page_scan.cpp): announce to saved devices,
    // clear the heartbeat triggers, sweep now.
    _scan();
}

void MainPageState::_onAppStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive) {
        return;
    }
    // The first activation after start is not a return: init already loaded
    // everything.
    const bool returning = m_wasActive;
    m_wasActive = true;
    if (!returning || !m_mounted)
        return;
    _loadIdentity();
    _onReturnToActive();
}

bool MainPageState::scannerRunning() const
{
    return ScannerService::isRunning();
}

void MainPageState::_openWifiSettings()
{
    SystemSettings::openWifiSettings();
}

void MainPageState::_openHotspotSettings()
{
    SystemSettings::openHotspotSettings();
}

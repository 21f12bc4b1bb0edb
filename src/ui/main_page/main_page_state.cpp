#include "main_page_state.h"

#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/system_settings.h"
#include "presence/scanner_service.h"

#include <QDebug>
#include <QCoro/QCoroSignal>
#include <QGuiApplication>

MainPageState::MainPageState(QObject *parent)
    : MainPageState(Options{}, parent)
{
}

MainPageState::MainPageState(const Options &options, QObject *parent)
    : QObject(parent)
    , m_ownedCore(std::make_unique<AppCore>(options))
    , m_core(m_ownedCore.get())
{
    setUp();
}

MainPageState::MainPageState(AppCore &core, QObject *parent)
    : QObject(parent)
    , m_core(&core)
{
    setUp();
}

void MainPageState::setUp()
{
    connect(m_core, &AppCore::stateChanged, this, &MainPageState::redraw);
    connect(&m_core->presence(), &PresenceService::identityLoaded, this, &MainPageState::identityLoaded);
    _connectPairing();

    // The nearby list follows every redraw; its "paired" flag reads the
    // sender session at that moment.
    m_nearbyModel = new NearbyDeviceModel(this);
    m_notices = new DesktopNotices(*this, DesktopNotifications::instance(), this);
    connect(this, &MainPageState::redrawn, this, [this] {
        m_nearbyModel->setDevices(m_core->_nearbyDevices,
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
        m_appStateSub =
            connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &MainPageState::_onAppStateChanged);
    }

    // 2. Session hooks (SessionPair::onChanged, ReceiverSessionService::onChanged),
    //    and the conversation pages' way to bring the background server back
    //    before a saved peer is asked to reach it.
    _installSessionHooks();
    ConnectionPageState::ensureBgServerRunning = [] { return MainPageState::ensureBgServerRunning(); };
    ConnectionPageState::onlineAddressOf = [this](const QString &name) -> std::optional<QString> {
        const QString address = m_core->_onlineTrusted.value(name).toString();
        return address.isEmpty() ? std::nullopt : std::optional(address);
    };

    // 3. The core's start-up (once, whichever page asks first): who and
    //    where we are, re-read every 30 s; connectivity; scanner hooks; the
    //    foreground-service notice; the background server (4569); the
    //    version server (8080); saved and demoted devices, with receive mode
    //    when none is saved; the scanner.
    if (!m_core->started()) {
        m_startedCore = true;
        m_core->start([this] { _initLocalState(); });
    }

    // 4. Files handed over by other apps: none on the desktop.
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

    // 2. Session hooks.
    _clearSessionHooks();
    ConnectionPageState::ensureBgServerRunning = nullptr;
    ConnectionPageState::onlineAddressOf = nullptr;

    // 3. The page's routes leave the core; the core stops with the page that
    //    started it, or that owns it (its timers, subscriptions and hooks,
    //    its servers closed forcibly, the version server).
    m_core->removeBgRoutes(this);
    m_core->detachPerson(this);
    if (m_startedCore || m_ownedCore)
        m_core->stop();

    // 4. Questions still open end as dismissed, so that what waits for them
    //    (a PIN dialog, a sender's offer, a pairing) finishes and frees its
    //    frame instead of waiting for ever. The waiters resume through the
    //    event loop and check that this page is gone before touching it.
    _dismissOpenDialogs();
    // 5. Notices that nobody could answer any more go from the desktop.
    delete std::exchange(m_notices, nullptr);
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

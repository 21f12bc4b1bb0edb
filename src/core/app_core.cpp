#include "core/app_core.h"
#include "core/resume_service.h"

#include "app/notification_service.h"
#include "core/pairing_service.h"
#include "core/presence_service.h"
#include "core/receive_service.h"
#include "net/net_log.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"
#include "presence/network_detector.h"
#include "presence/scanner_service.h"
#include "presence/version_server.h"
#include "pairing/wire_protocol.h"

#include <QDebug>

AppCore::AppCore(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    // Filling empty sources here lets later callers invoke both without checking for an empty
    // std::function.
    if (!m_options.nameSource)
        m_options.nameSource = [] { return DeviceIdentity::getName(); };
    if (!m_options.networkSource)
        m_options.networkSource = [] { return NetworkDetector::detect(); };
    m_receiving = new ReceiveService(*this);
    s_instance = this;
    m_pairing = std::make_unique<PairingService>(*this);
    m_presence = new PresenceService(*this);
    // Interrupted sends and their retries live as long as the core.
    new ResumeService(this);
}

AppCore::~AppCore()
{
    stop();
    // PairingService's destructor calls removeRoutes() on this core, so it has to go while
    // m_routes still exists.
    m_pairing.reset();
    // A core made later may have taken the slot, and its pointer must survive this one's end.
    if (s_instance == this)
        s_instance = nullptr;
}

void AppCore::start(const std::function<void()> &localState)
{
    if (m_started || m_stopped)
        return;
    // Set before any step runs, so a nested call to start() returns at once.
    m_started = true;

    // 1. Who and where we are, re-read every 30 s; connectivity changes;
    //    the scanner hooks.
    m_presence->startWatching();

    // 2. The foreground-service notice.
    NotificationService::startForegroundService();

    if (!m_options.startServers)
        return;

    // 3. Background server on 4569.
    startBgServer();

    // 4. Version server on 8080.
    VersionServer::start();

    // 5. Saved and demoted devices; receive mode when none is saved.
    if (localState)
        localState();

    // 6. The scanner.
    ScannerService::start();
}

void AppCore::stop()
{
    if (m_stopped)
        return;
    // Set even when start() never ran, which blocks any later start.
    m_stopped = true;

    // 1. Presence: timers, subscriptions, scanner hooks.
    m_presence->stop();

    // 2. Servers, closed forcibly.
    if (_bgServer)
        _bgServer->close();
    if (_discoverableServer)
        _discoverableServer->close();

    // 3. Version server.
    if (m_options.startServers)
        VersionServer::stop();
}

Person &AppCore::person()
{
    if (m_person)
        return *m_person;
    return m_nobody;
}

void AppCore::attachPerson(Person *person)
{
    m_person = person;
}

void AppCore::detachPerson(Person *person)
{
    // A late detach from a replaced person leaves the newer one attached.
    if (m_person == person)
        m_person = nullptr;
}

namespace {

void bgLog(const QString &message)
{
    qCDebug(lcNet).noquote() << message;
}

} // namespace

void AppCore::addRoutes(WireServer server, QObject *owner, RouteInstaller installer)
{
    m_routes.append({server, owner, std::move(installer)});
}

void AppCore::removeRoutes(QObject *owner)
{
    // Only the list changes: a server already equipped keeps its handlers.
    m_routes.removeIf([owner](const Routes &routes) { return routes.owner == owner; });
}

void AppCore::installRoutes(WireServer which, HttpServer &server) const
{
    // The owner is a QPointer, null once destroyed, so an installer capturing a dead service is
    // skipped.
    for (const Routes &routes : m_routes)
        if (routes.server == which && routes.owner)
            routes.install(server);
}

QCoro::Task<> AppCore::startBgServer()
{
    if (_bgServer)
        co_return;

    auto *server = new HttpServer(this);
    server->route("GET", QString(WireProtocol::PathDiscover),
                  [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); });
    installRoutes(WireServer::Background, *server);
    if (!server->listen(_bgServerPort, _bgServerAddress)) {
        bgLog(QStringLiteral("Failed to start on port %1: %2").arg(_bgServerPort).arg(server->errorString()));
        delete server;
        co_return;
    }
    // Set only after listen() succeeds, so a failed start leaves it null and
    // ensureBgServerRunning() can try again.
    _bgServer = server;
    bgLog(QStringLiteral("Listening on port %1").arg(server->port()));
}

QCoro::Task<> AppCore::ensureBgServerRunning()
{
    AppCore *core = s_instance;
    if (!core || core->_bgServer)
        co_return;
    bgLog(QStringLiteral("Not running — attempting restart"));
    co_await core->startBgServer();
}

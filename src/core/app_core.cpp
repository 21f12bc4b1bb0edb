#include "core/app_core.h"

#include "core/receive_service.h"

#include "core/pairing_service.h"
#include "net/net_log.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"
#include "presence/network_detector.h"

#include <QDebug>

AppCore::AppCore(const Options &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    if (!m_options.nameSource)
        m_options.nameSource = [] { return DeviceIdentity::getName(); };
    if (!m_options.networkSource)
        m_options.networkSource = [] { return NetworkDetector::detect(); };
    m_receiving = new ReceiveService(*this);
    s_instance = this;
    m_pairing = std::make_unique<PairingService>(*this);
}

AppCore::~AppCore()
{
    m_pairing.reset();
    if (s_instance == this)
        s_instance = nullptr;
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
    m_routes.removeIf([owner](const Routes &routes) { return routes.owner == owner; });
}

void AppCore::installRoutes(WireServer which, HttpServer &server) const
{
    for (const Routes &routes : m_routes)
        if (routes.server == which && routes.owner)
            routes.install(server);
}

QCoro::Task<> AppCore::startBgServer()
{
    if (_bgServer)
        co_return;

    auto *server = new HttpServer(this);
    server->route("GET", QStringLiteral("/discover"),
                  [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); });
    installRoutes(WireServer::Background, *server);
    if (!server->listen(_bgServerPort, _bgServerAddress)) {
        bgLog(QStringLiteral("Failed to start on port %1: %2").arg(_bgServerPort).arg(server->errorString()));
        delete server;
        co_return;
    }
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

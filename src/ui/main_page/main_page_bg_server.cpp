// The background server on port 4569: always on while the main page exists.
// It answers discovery probes and carries the presence notices, the PIN-less
// reconnection and the transfers between saved devices.

#include "ui/main_page/main_page_state.h"

#include "presence/discovery_service.h"
#include "presence/presence_protocol.h"

#include <QDebug>

namespace {

void log(const QString &message)
{
    qDebug().noquote() << "[BgServer]" << message;
}

} // namespace

void MainPageState::_addBgRoutes(HttpServer &server)
{
    // Routes in this order: "/discover", "/announce", "/disconnect",
    // "/settings", "/demote-trust", "/connect-trusted", "/filerequest",
    // "/receive", "/nameupdate". Each handler's owner adds its line here.
    server.route("GET", QStringLiteral("/discover"),
                 [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); });
    server.route("POST", QString(PresenceProtocol::PathAnnounce),
                 [this](const HttpRequest &r) { return _handleAnnounce(r); });
    server.route("POST", QString(PresenceProtocol::PathDisconnect),
                 [this](const HttpRequest &r) { return _handleDisconnect(r); });
    server.route("POST", QString(PresenceProtocol::PathSettings),
                 [this](const HttpRequest &r) { return _handleSettings(r); });
    server.route("POST", QString(PresenceProtocol::PathDemoteTrust),
                 [this](const HttpRequest &r) { return _handleDemoteTrust(r); });
    server.route("POST", QStringLiteral("/connect-trusted"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> { co_return _handleConnectTrusted(r, WireServer::Background); });
    server.route("POST", QString(WireProtocol::PathFileRequest), [this](const HttpRequest &r) {
        return _handleFileRequest(r, WireServer::Background);
    });
    server.route(
        "POST", QString(WireProtocol::PathReceive),
        [this](const HttpRequest &r) { return _handleReceive(r, WireServer::Background); }, HttpBodyMode::Stream);
    server.route("POST", QString(PresenceProtocol::PathNameUpdate),
                 [this](const HttpRequest &r) { return _handleNameUpdate(r); });
}

QCoro::Task<> MainPageState::_startBgReceiveServer()
{
    if (_bgServer)
        co_return;

    auto *server = new HttpServer(this);
    _addBgRoutes(*server);
    if (!server->listen(_bgServerPort, _bgServerAddress)) {
        log(QStringLiteral("Failed to start on port %1: %2").arg(_bgServerPort).arg(server->errorString()));
        delete server;
        co_return;
    }
    _bgServer = server;
    log(QStringLiteral("Listening on port %1").arg(server->port()));
}

QCoro::Task<> MainPageState::ensureBgServerRunning()
{
    MainPageState *page = _instance;
    if (!page || page->_bgServer)
        co_return;
    log(QStringLiteral("Not running — attempting restart"));
    co_await page->_startBgReceiveServer();
}

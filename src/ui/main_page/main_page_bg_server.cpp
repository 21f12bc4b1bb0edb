// The page's routes on the core's background server (4569), until each moves
// to its service in the core.

#include "ui/main_page/main_page_state.h"


#include <QDebug>

void MainPageState::_addBgRoutes(HttpServer &server)
{
    // Beside the core's "/discover" and presence's notices ("/announce",
    // "/disconnect", "/settings", "/demote-trust", "/nameupdate"):
    // "/connect-trusted", "/filerequest", "/receive". Each handler's owner
    // adds its line here.
    server.route("POST", QStringLiteral("/connect-trusted"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> { co_return _handleConnectTrusted(r, WireServer::Background); });
    server.route("POST", QString(WireProtocol::PathFileRequest), [this](const HttpRequest &r) {
        return _handleFileRequest(r, WireServer::Background);
    });
    server.route(
        "POST", QString(WireProtocol::PathReceive),
        [this](const HttpRequest &r) { return _handleReceive(r, WireServer::Background); }, HttpBodyMode::Stream);
}

QCoro::Task<> MainPageState::_startBgReceiveServer()
{
    return m_core->startBgServer();
}

QCoro::Task<> MainPageState::ensureBgServerRunning()
{
    return AppCore::ensureBgServerRunning();
}

// The page's routes on the core's background server (4569), until each moves
// to its service in the core.

#include "ui/main_page/main_page_state.h"

#include "presence/presence_protocol.h"

#include <QDebug>

void MainPageState::_addBgRoutes(HttpServer &server)
{
    // After the core's "/discover": "/announce", "/disconnect", "/settings",
    // "/demote-trust", "/connect-trusted", "/filerequest", "/receive",
    // "/nameupdate". Each handler's owner adds its line here.
    server.route("POST", QString(PresenceProtocol::PathAnnounce),
                 [this](const HttpRequest &r) { return _handleAnnounce(r); });
    server.route("POST", QString(PresenceProtocol::PathDisconnect),
                 [this](const HttpRequest &r) { return _handleDisconnect(r); });
    server.route("POST", QString(PresenceProtocol::PathSettings),
                 [this](const HttpRequest &r) { return _handleSettings(r); });
    server.route("POST", QString(PresenceProtocol::PathDemoteTrust),
                 [this](const HttpRequest &r) { return _handleDemoteTrust(r); });
    server.route("POST", QString(PresenceProtocol::PathNameUpdate),
                 [this](const HttpRequest &r) { return _handleNameUpdate(r); });
}

QCoro::Task<> MainPageState::_startBgReceiveServer()
{
    return m_core->startBgServer();
}

QCoro::Task<> MainPageState::ensureBgServerRunning()
{
    return AppCore::ensureBgServerRunning();
}

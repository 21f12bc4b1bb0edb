/*
 * Serves a small page and a JSON version document from one HttpServer held in a static pointer.
 * start() first runs stop(), then builds a new server, sets its routes and stores it in _server
 * only once listen() has succeeded. A non-null _server therefore means a bound server, and port()
 * and stop() rely on that alone.
 */
#include "version_server.h"

#include "net/http_server.h"

#include <QJsonObject>

std::unique_ptr<HttpServer> VersionServer::_server;

// Joined anew on each call. kVersion goes into the markup without escaping, so it must stay free
// of characters such as "<" and "&".
QByteArray VersionServer::page()
{
    return QByteArrayLiteral("<!DOCTYPE html>\n"
                             "<html lang=\"en\">\n"
                             "<head>\n"
                             "<meta charset=\"UTF-8\">\n"
                             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                             "<title>Wispernest</title>\n"
                             "<style>\n"
                             "body { font-family: sans-serif; display: flex; flex-direction: column; "
                             "align-items: center; justify-content: center; min-height: 100vh; margin: 0; "
                             "background: #f4f8fb; color: #0f2030; }\n"
                             "h1 { font-size: 2rem; margin-bottom: 8px; }\n"
                             "p { color: #6b7a8b; margin-bottom: 32px; font-size: 1rem; }\n"
                             "a { background: #1976d2; color: #fff; text-decoration: none; padding: 16px 40px; "
                             "border-radius: 10px; font-size: 1.1rem; font-weight: 600; }\n"
                             "a:hover { background: #1565c0; }\n"
                             "</style>\n"
                             "</head>\n"
                             "<body>\n"
                             "<h1>Wispernest</h1>\n"
                             "<p>Version ")
           + kVersion.toUtf8()
           + QByteArrayLiteral("</p>\n"
                               "<a href=\"/apk\">Download APK</a>\n"
                               "</body>\n"
                               "</html>\n");
}

QCoro::Task<> VersionServer::start(quint16 port, const QHostAddress &address)
{
    // The old server has to release its port first, or a restart on the same port would collide
    // with itself.
    co_await stop();
    auto server = std::make_unique<HttpServer>();
    server->route("GET", QStringLiteral("/"),
                  [](const HttpRequest &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::html(200, page()); });
    server->route("GET", QStringLiteral("/version"), [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("version"), kVersion}});
    });
    // Every other method and path, "/apk" included: this desktop build has
    // no installer to offer.
    server->setFallback([](const HttpRequest &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::empty(404); });
    // After a failed bind the local server dies with this coroutine and _server stays null from
    // the stop() above, so port() gives 0.
    if (server->listen(port, address))
        _server = std::move(server);
}

QCoro::Task<> VersionServer::stop()
{
    if (_server) {
        _server->close();
        _server.reset();
    }
    // Nothing here waits; the co_return is what makes this function a coroutine.
    co_return;
}

quint16 VersionServer::port()
{
    return _server ? _server->port() : 0;
}

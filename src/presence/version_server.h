#pragma once

// The tiny version site on port 8080: a page with the app's name, version and
// a download link, and the version as JSON at "/version". Everything else is
// 404 with an empty body. Nothing else in the app depends on it.

#include <QHostAddress>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>

class HttpServer;

class VersionServer
{
public:
    static inline const QString kVersion = QStringLiteral("1.0.0+125");
    static constexpr quint16 kPort = 8080;

    // Stops a running server, then serves `port` on `address` (every IPv4
    // address by default). A failure to bind, such as a taken port, is
    // ignored silently and leaves the server stopped.
    static QCoro::Task<> start(quint16 port = kPort, const QHostAddress &address = QHostAddress::AnyIPv4);
    // Closes the running server forcibly, if any.
    static QCoro::Task<> stop();

    // The bound port, 0 while stopped.
    static quint16 port();

    static QByteArray page();

private:
    static std::unique_ptr<HttpServer> _server;
};

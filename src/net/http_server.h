#pragma once

// HTTP/1.1 server on Qt sockets with Boost.Beast's parser. Routes are exact
// (method, path) pairs. Every connection is served by its own coroutine, so a
// handler that waits (for a person, say) never blocks other connections.
//
// Answers of the framework itself:
//   no route                      404 "Route not found"
//   handler threw                 500 "Internal Server Error"
//   malformed request             400 "Bad Request", connection closed
//   head larger than the limit    431 "Request Header Fields Too Large", closed
//   whole body larger than limit  413 "Payload Too Large", closed
//   head not complete in time     connection closed
//   whole body not complete in time  connection closed
//   too many open connections     503 "Service Unavailable", closed (in total,
//                                 or from the peer's address alone)
//
// A connection serves one request and closes, unless the request asks to
// keep it (HttpReuseHeader): then it serves the next request on it as well,
// within the limits' keepAliveIdle and maxRequestsPerConnection. Framework
// errors always close.
//
// Accepting never stops for good: when the process runs out of file
// descriptors, the listening socket pauses briefly and then takes the
// waiting connections again.

#include "http_message.h"

#include <QObject>
#include <QTcpServer>
#include <functional>

using HttpHandler = std::function<QCoro::Task<HttpResponse>(const HttpRequest &)>;

enum class HttpBodyMode {
    Whole,  // body read completely (up to maxWholeBodyBytes) into request.body
    Stream, // handler reads request.stream itself; no size limit
};

// Defaults fit the app's own messages: whole bodies are small JSON objects
// (payloads always stream), and one honest peer never holds more than a
// handful of connections at once, while a sweep of a /24 reaches a device
// once per sweeping peer.
struct HttpServerLimits
{
    qsizetype maxHeaderBytes = 16 * 1024;
    qint64 maxWholeBodyBytes = 64 * 1024;
    std::chrono::milliseconds headTimeout{10'000};      // accept to end of head
    std::chrono::milliseconds wholeBodyTimeout{30'000}; // end of head to end of a whole body
    int maxConnections = 512;                           // served at once, all peers together
    int maxConnectionsPerAddress = 64;                  // served at once for one peer address
    // A connection whose request asked to be kept (HttpReuseHeader) stays
    // open after the answer: the next head must be complete this long after
    // it, or the connection is closed. 0: every connection closes after one
    // answer.
    std::chrono::milliseconds keepAliveIdle{5'000};
    int maxRequestsPerConnection = 256; // answers on one kept connection; the last one closes it
};

class HttpServer : public QObject
{
    Q_OBJECT
public:
    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    void route(const QByteArray &method, const QString &path, HttpHandler handler,
               HttpBodyMode mode = HttpBodyMode::Whole);
    // Handler for requests that match no route (body read whole); without
    // one they get 404 "Route not found".
    void setFallback(HttpHandler handler);

    // Binds `address` (every IPv4 address by default) on `port`; 0 picks a
    // free port. Returns false when the port is taken or cannot be bound.
    bool listen(quint16 port, const QHostAddress &address = QHostAddress::AnyIPv4);
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;

    // Stops listening and drops every open connection at once.
    void close();

    HttpServerLimits &limits();
    int openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

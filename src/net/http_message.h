#pragma once

// Plain values shared by the HTTP server and client. Header names are kept
// lower-cased; lookups are case-insensitive.

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

// Connection reuse between two ends that both know it. A request that
// carries this header ("1", with "connection: keep-alive") asks to keep the
// connection for a next request; an answer that carries it too says the
// connection stays open. Any other answer (a server that knows nothing of
// it, or one that closes after each answer) closes the connection as
// before, so such servers see one request per connection, as always.
inline constexpr QByteArrayView HttpReuseHeader{"x-reuse-connection"};

// First value of `name` (any case) in `headers`, or an empty array.
QByteArray httpHeaderValue(const HttpHeaderList &headers, QByteArrayView name);

// A request body handed to a handler piece by piece as it arrives, so large
// payloads never sit whole in memory.
class HttpBodyStream
{
public:
    virtual ~HttpBodyStream() = default;
    // The next piece of the body. An empty array together with atEnd() means
    // the body is complete; std::nullopt means the connection closed or stayed
    // idle longer than `idle` before the body was complete.
    virtual QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds idle) = 0;
    virtual bool atEnd() const = 0;
    // The announced length ("content-length"), -1 for a chunked body.
    virtual qint64 contentLength() const = 0;
    virtual qint64 received() const = 0;
    // Ends the connection the body comes on: a read waiting on it returns
    // std::nullopt at once.
    virtual void abort() = 0;
};

struct HttpRequest
{
    QByteArray method;      // "GET", "POST", ...
    QString path;           // decoded path without the query
    QByteArray query;       // raw query text after '?', if any
    HttpHeaderList headers; // names lower-cased
    QHostAddress remoteAddress;
    QByteArray body;                  // the whole body (routes registered as Whole)
    HttpBodyStream *stream = nullptr; // the body as a stream (routes registered as Stream)

    QByteArray header(QByteArrayView name) const { return httpHeaderValue(headers, name); }
    // The peer's IPv4 address as a dotted string (IPv4-mapped IPv6 unwrapped).
    QString remoteIp() const;
};

struct HttpResponse
{
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    HttpHeaderList headers; // extra headers; control characters in values are written as spaces

    static HttpResponse text(int status, const QString &body);
    static HttpResponse json(int status, const QJsonObject &body);
    // JSON given as bytes, for bodies whose member order matters.
    static HttpResponse jsonBytes(int status, const QByteArray &body);
    static HttpResponse html(int status, const QByteArray &body);
    static HttpResponse empty(int status);
};

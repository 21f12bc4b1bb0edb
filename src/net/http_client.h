#pragma once

// HTTP/1.1 client: one direct connection per request (never a proxy),
// closed after use, unless the request asks to keep it (keepAlive) and the
// server's answer agrees (HttpReuseHeader): then the next such request to
// the same host and port goes over it. Separate limits for connecting (connect + sending a whole
// body) and for waiting for the reply, and optionally a stall limit for
// payloads of any size that must keep moving.

#include "http_message.h"

#include <functional>

struct HttpClientRequest
{
    QByteArray method = "GET";
    QString host; // IPv4 address or host name
    quint16 port = 80;
    QString path = QStringLiteral("/");
    HttpHeaderList headers;

    // Whole body...
    QByteArray body;
    // ...or a streamed one: called until it returns an empty array; the
    // announced length must then be set in contentLength.
    std::function<QCoro::Task<QByteArray>()> bodySource;
    qint64 contentLength = -1;
    // Called as body bytes leave (sent so far, total).
    std::function<void(qint64, qint64)> onProgress;

    std::chrono::milliseconds connectTimeout{5'000};
    std::chrono::milliseconds replyTimeout{0}; // 0: no limit
    // Fails the request (Error::Stalled) when no byte leaves or arrives for
    // this long, while the body is sent and while the reply is awaited,
    // however long the whole exchange takes. 0: no such limit.
    std::chrono::milliseconds stallTimeout{0};
    // Once the whole body has left, the limit on silence while the reply is
    // awaited: a receiver may read everything and then work on it (decrypt,
    // save) before it answers. 0: stallTimeout.
    std::chrono::milliseconds replyStallTimeout{0};
    qint64 maxResponseBytes = 16 * 1024 * 1024;
    // Ask the server to keep the connection, and take a kept one to the same
    // host and port if there is one. A server that does not agree closes it
    // as usual. A request with a whole body that finds a kept connection
    // closed before any answer byte is sent again over a fresh one.
    bool keepAlive = false;
};

struct HttpClientResult
{
    enum class Error {
        None,
        ConnectFailed,
        ConnectTimeout,
        SendFailed,
        ReplyTimeout,
        BadResponse,
        Closed,
        Stalled
    };
    Error error = Error::None;
    QString errorString;
    int status = 0;
    HttpHeaderList headers;
    QByteArray body;

    bool ok() const { return error == Error::None; }
    QByteArray header(QByteArrayView name) const { return httpHeaderValue(headers, name); }
};

class HttpClient
{
public:
    // Kept connections stay idle at most this long, well inside the
    // server's own limit (HttpServerLimits::keepAliveIdle), so a request
    // never races the server closing one.
    static inline std::chrono::milliseconds keptIdleLimit{2'000};
    // Connections kept at the moment (tests).
    static int keptConnections();
    // Closes every kept connection.
    static void dropKeptConnections();

    static QCoro::Task<HttpClientResult> send(HttpClientRequest request);

    static QCoro::Task<HttpClientResult> get(const QString &host, quint16 port, const QString &path,
                                             std::chrono::milliseconds connectTimeout,
                                             std::chrono::milliseconds replyTimeout);
    // POST with "content-type: application/json"; the body is sent as given so
    // that member order is kept (QJsonObject would sort the members).
    static QCoro::Task<HttpClientResult> postJson(const QString &host, quint16 port, const QString &path,
                                                  const QByteArray &jsonBody, HttpHeaderList extraHeaders,
                                                  std::chrono::milliseconds connectTimeout,
                                                  std::chrono::milliseconds replyTimeout);
};

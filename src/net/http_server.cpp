#include "http_server.h"

#include "http_socket_io.h"
#include "http_wire.h"

#include <QHash>
#include <QTimer>
#include <QUrl>

#include <exception>

using namespace std::chrono_literals;

namespace {

constexpr qsizetype kReadPiece = 64 * 1024;      // bytes taken from the socket at a time for heads and small bodies
constexpr qint64 kSocketReadBuffer = 256 * 1024; // Qt's per-socket receive buffer cap
// A streamed body is taken as it comes, up to all that the socket holds: a
// piece never outgrows the socket's receive buffer, so memory per connection
// stays bounded while large payloads cost fewer turns of the loop.
constexpr qsizetype kStreamPiece = kSocketReadBuffer;
constexpr auto kWriteIdle = 30s; // a reader that takes nothing for this long is dropped
constexpr auto kLinger = 2s;     // draining an unread request before closing
constexpr qint64 kLingerBytes = 4 * 1024 * 1024;
constexpr int kMaxLingering = 64;    // refused connections drained at once; past that, reset
constexpr auto kAcceptRetry = 250ms; // pause after accept() failed (out of descriptors)

} // namespace

// Emits closeAll() when the server is closed; every open connection's socket
// is connected to it and aborts, which wakes its coroutine wherever it waits.
class HttpConnectionCloser : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void closeAll();
};

namespace {

struct Route
{
    HttpHandler handler;
    HttpBodyMode mode = HttpBodyMode::Whole;
};

// State the connection coroutines share with the server. Each coroutine holds
// a reference, so the server object may be destroyed while connections wind
// down.
struct ServerShared
{
    QHash<QPair<QByteArray, QString>, Route> routes;
    HttpHandler fallback;
    HttpServerLimits limits;
    HttpConnectionCloser closer;
    int open = 0;                      // connections being served
    int lingering = 0;                 // rejected connections being drained
    QHash<QString, int> openByAddress; // connections being served, per peer address
};

// The peer's address as a key: IPv4-mapped IPv6 counts as its IPv4 address.
QString addressKey(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// One slot of the connection cap, freed when the socket closes (a forced
// close frees it at once, even if a handler is still busy) or when the
// coroutine ends, whichever comes first.
class ConnectionSlot
{
public:
    ConnectionSlot(std::shared_ptr<ServerShared> shared, QTcpSocket *socket, QString address)
        : m_shared(std::move(shared))
        , m_released(std::make_shared<bool>(false))
        , m_address(std::move(address))
    {
        ++m_shared->open;
        ++m_shared->openByAddress[m_address];
        QObject::connect(
            socket, &QAbstractSocket::disconnected, socket,
            [shared = m_shared, released = m_released, address = m_address] { release(*shared, *released, address); });
    }
    ~ConnectionSlot() { release(*m_shared, *m_released, m_address); }
    ConnectionSlot(const ConnectionSlot &) = delete;
    ConnectionSlot &operator=(const ConnectionSlot &) = delete;

private:
    static void release(ServerShared &shared, bool &released, const QString &address)
    {
        if (released)
            return;
        released = true;
        --shared.open;
        // Entries go when their count does, so addresses seen once do not pile up.
        const auto it = shared.openByAddress.find(address);
        if (it != shared.openByAddress.end() && --it.value() <= 0)
            shared.openByAddress.erase(it);
    }
    std::shared_ptr<ServerShared> m_shared;
    std::shared_ptr<bool> m_released;
    QString m_address;
};

struct Connection
{
    QTcpSocket *socket;
    HttpWireParser parser;
    QByteArray input; // received, not yet parsed
    // A streamed body with a content-length is not fed through the parser:
    // its bytes are handed out as read. The bytes of it still to come, or
    // -1 while the parser frames the body.
    qint64 bodyLeft = -1;

    // The request was read to its end.
    bool requestComplete() const { return bodyLeft < 0 ? parser.complete() : bodyLeft == 0; }
};

class ServerBodyStream final : public HttpBodyStream
{
public:
    explicit ServerBodyStream(Connection &c)
        : m_c(c)
    {
    }

    QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds idle) override
    {
        if (m_c.bodyLeft >= 0)
            co_return co_await readLengthDelimited(idle);
        while (true) {
            QByteArray piece;
            const auto st = m_c.parser.feedBody(m_c.input, piece, kReadPiece);
            if (st == HttpWireParser::Status::Malformed)
                co_return std::nullopt;
            m_received += piece.size();
            if (st == HttpWireParser::Status::Complete)
                m_atEnd = true;
            if (!piece.isEmpty() || m_atEnd)
                co_return piece;
            // Only now is the socket read again: while the handler is busy with
            // a piece, Qt's bounded receive buffer fills and TCP pushes back.
            if (!co_await httpReadSome(m_c.socket, m_c.input, kReadPiece, httpDeadline(idle)))
                co_return std::nullopt;
        }
    }
    bool atEnd() const override { return m_atEnd; }
    qint64 contentLength() const override
    {
        const auto len = m_c.parser.contentLength();
        return len ? qint64(*len) : -1;
    }
    qint64 received() const override { return m_received; }
    void abort() override { m_c.socket->abort(); }

private:
    // The body's bytes as read, without a copy: the socket's bytes become
    // the piece, and bytes past the body stay for the next request.
    QCoro::Task<std::optional<QByteArray>> readLengthDelimited(std::chrono::milliseconds idle)
    {
        if (m_c.bodyLeft == 0) {
            m_atEnd = true;
            co_return QByteArray();
        }
        if (m_c.input.isEmpty()
            && !co_await httpReadSome(m_c.socket, m_c.input, std::min<qint64>(kStreamPiece, m_c.bodyLeft),
                                      httpDeadline(idle)))
            co_return std::nullopt;
        QByteArray piece;
        if (m_c.input.size() <= m_c.bodyLeft) {
            piece = std::move(m_c.input);
            m_c.input = QByteArray();
        } else {
            piece = m_c.input.left(m_c.bodyLeft);
            m_c.input.remove(0, m_c.bodyLeft);
        }
        m_c.bodyLeft -= piece.size();
        m_received += piece.size();
        co_return piece;
    }

    Connection &m_c;
    qint64 m_received = 0;
    bool m_atEnd = false;
};

HttpResponse frameworkError(int status)
{
    switch (status) {
    case 400: return HttpResponse::text(400, QStringLiteral("Bad Request"));
    case 404: return HttpResponse::text(404, QStringLiteral("Route not found"));
    case 413: return HttpResponse::text(413, QStringLiteral("Payload Too Large"));
    case 431: return HttpResponse::text(431, QStringLiteral("Request Header Fields Too Large"));
    case 503: return HttpResponse::text(503, QStringLiteral("Service Unavailable"));
    default: return HttpResponse::text(500, QStringLiteral("Internal Server Error"));
    }
}

// Reads and drops what the peer still sends, for a short while, so that
// closing with unread bytes does not reset the connection before the peer
// has read the response.
QCoro::Task<> drainBeforeClose(QTcpSocket *socket)
{
    const QDeadlineTimer deadline(kLinger);
    qint64 drained = 0;
    QByteArray scratch;
    while (drained < kLingerBytes) {
        scratch.clear();
        if (!co_await httpReadSome(socket, scratch, kReadPiece, deadline))
            break;
        drained += scratch.size();
    }
}

// Writes the response and waits until it has left; false when the peer
// stopped reading or the connection closed meanwhile. With `keepAlive` the
// answer says the connection stays open.
QCoro::Task<bool> writeResponse(QTcpSocket *socket, const HttpResponse &response, bool keepAlive)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        co_return false;
    socket->write(HttpWire::responseHead(response.status, response.contentType, response.headers, response.body.size(),
                                         keepAlive));
    socket->write(response.body);
    // Each wait allows kWriteIdle, so a slow but moving reader gets its reply.
    while (socket->bytesToWrite() > 0) {
        const qint64 before = socket->bytesToWrite();
        if (!co_await httpFlush(socket, 0, QDeadlineTimer(kWriteIdle)) && socket->bytesToWrite() >= before)
            break;
    }
    co_return socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0;
}

// Writes the response and closes the connection. `requestConsumed` tells
// whether the request was read to its end; if not, the rest is drained first.
QCoro::Task<> respondAndClose(Connection &c, const HttpResponse &response, bool requestConsumed)
{
    QTcpSocket *socket = c.socket;
    co_await writeResponse(socket, response, false);
    if (socket->state() != QAbstractSocket::ConnectedState)
        co_return;
    if (!requestConsumed || !c.input.isEmpty() || socket->bytesAvailable() > 0)
        co_await drainBeforeClose(socket);
    socket->disconnectFromHost();
}

QString decodedPath(const QByteArray &target, QByteArray *query)
{
    QByteArray path = target;
    // Absolute form ("http://host/path") names the path after the authority.
    if (path.startsWith("http://") || path.startsWith("https://")) {
        const qsizetype slash = path.indexOf('/', path.indexOf("//") + 2);
        path = slash < 0 ? QByteArray("/") : path.mid(slash);
    }
    const qsizetype hash = path.indexOf('#');
    if (hash >= 0)
        path.truncate(hash);
    const qsizetype q = path.indexOf('?');
    if (q >= 0) {
        *query = path.mid(q + 1);
        path.truncate(q);
    }
    return QUrl::fromPercentEncoding(path);
}

// Whether a request asks to keep its connection (see HttpReuseHeader).
bool asksReuse(const HttpRequest &request)
{
    return request.header(HttpReuseHeader) == "1";
}

QCoro::Task<> serveConnection(std::shared_ptr<ServerShared> shared, HttpSocketPtr socket, QString address)
{
    ConnectionSlot slot(shared, socket.get(), std::move(address));
    const HttpServerLimits limits = shared->limits;
    Connection c{socket.get(), HttpWireParser(HttpWireParser::Kind::Request, limits.maxHeaderBytes), {}};

    // Head: from accept to the end of the head within headTimeout; on a kept
    // connection, from the last answer to the end of the next head within
    // keepAliveIdle.
    QDeadlineTimer headDeadline(limits.headTimeout);
    for (int served = 0;; ++served) {
        while (true) {
            const auto st = c.parser.feedHead(c.input);
            if (st == HttpWireParser::Status::HeadDone || st == HttpWireParser::Status::Complete)
                break;
            if (st == HttpWireParser::Status::HeadTooLarge) {
                co_await respondAndClose(c, frameworkError(431), false);
                co_return;
            }
            if (st == HttpWireParser::Status::Malformed) {
                co_await respondAndClose(c, frameworkError(400), false);
                co_return;
            }
            if (!co_await httpReadSome(c.socket, c.input, kReadPiece, headDeadline)) {
                // A kept connection with no new request is closed in order.
                if (served > 0 && c.input.isEmpty() && socket->state() == QAbstractSocket::ConnectedState)
                    socket->disconnectFromHost();
                else
                    socket->abort();
                co_return;
            }
        }

        HttpRequest request;
        request.method = c.parser.method();
        request.path = decodedPath(c.parser.target(), &request.query);
        request.headers = c.parser.headers();
        request.remoteAddress = socket->peerAddress();

        // A copy: the handler's captures must outlive a server destroyed meanwhile.
        Route route;
        if (const auto found = shared->routes.constFind({request.method, request.path});
            found != shared->routes.constEnd()) {
            route = found.value();
        } else if (shared->fallback) {
            route.handler = shared->fallback;
        } else {
            co_await respondAndClose(c, frameworkError(404), c.requestComplete());
            co_return;
        }

        ServerBodyStream stream(c);
        if (route.mode == HttpBodyMode::Whole) {
            // One limit for the whole body, not per read: a peer trickling a
            // byte now and then cannot hold the connection open for ever.
            const QDeadlineTimer bodyDeadline = httpDeadline(limits.wholeBodyTimeout);
            const auto announced = c.parser.contentLength();
            if (announced && *announced > quint64(limits.maxWholeBodyBytes)) {
                co_await respondAndClose(c, frameworkError(413), false);
                co_return;
            }
            while (true) {
                const auto st = c.parser.feedBody(c.input, request.body, limits.maxWholeBodyBytes + 1);
                if (st == HttpWireParser::Status::Complete && request.body.size() <= limits.maxWholeBodyBytes)
                    break;
                if (request.body.size() > limits.maxWholeBodyBytes) {
                    co_await respondAndClose(c, frameworkError(413), false);
                    co_return;
                }
                if (st == HttpWireParser::Status::Malformed) {
                    co_await respondAndClose(c, frameworkError(400), false);
                    co_return;
                }
                if (!co_await httpReadSome(c.socket, c.input, kReadPiece, bodyDeadline)) {
                    socket->abort();
                    co_return;
                }
            }
        } else {
            if (!c.parser.chunked() && !c.parser.complete()) {
                if (const auto length = c.parser.contentLength())
                    c.bodyLeft = qint64(*length);
            }
            request.stream = &stream;
        }

        HttpResponse response;
        bool failed = false;
        try {
            response = co_await route.handler(request);
        } catch (...) {
            failed = true;
        }
        if (failed)
            response = frameworkError(500);

        // Kept only when the peer asked, its request was read to the end and
        // this connection has not served its share of requests yet; the last
        // answer says "close", so the peer knows to open another.
        const bool keep = asksReuse(request) && !failed && c.requestComplete() && limits.keepAliveIdle.count() > 0
                          && served + 1 < limits.maxRequestsPerConnection;
        if (!keep) {
            co_await respondAndClose(c, response, c.requestComplete());
            co_return;
        }
        if (!co_await writeResponse(c.socket, response, true)) {
            socket->abort();
            co_return;
        }
        c.parser.reset();
        c.bodyLeft = -1;
        headDeadline = QDeadlineTimer(limits.keepAliveIdle);
    }
}

// Over the connection cap: answer 503 without reading the request.
QCoro::Task<> rejectConnection(std::shared_ptr<ServerShared> shared, HttpSocketPtr socket)
{
    // Drained rejections are bounded too; past that, the peer gets a reset.
    if (shared->lingering >= std::min(kMaxLingering, shared->limits.maxConnections)) {
        socket->abort();
        co_return;
    }
    ++shared->lingering;
    Connection c{socket.get(), HttpWireParser(HttpWireParser::Kind::Request, 1), {}};
    co_await respondAndClose(c, frameworkError(503), false);
    --shared->lingering;
}

} // namespace

struct HttpServer::Impl
{
    QTcpServer tcp;
    QTimer retryAccept;
    std::shared_ptr<ServerShared> shared = std::make_shared<ServerShared>();
};

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    connect(&d->tcp, &QTcpServer::newConnection, this, [this] {
        ServerShared &shared = *d->shared;
        while (QTcpSocket *raw = d->tcp.nextPendingConnection()) {
            // The coroutine owns the socket, not the QTcpServer: the socket
            // must outlive this object while its coroutine winds down.
            raw->setParent(nullptr);
            raw->setReadBufferSize(kSocketReadBuffer);
            // Answers leave in two writes (head, body); on a kept connection
            // Nagle's algorithm would hold the second back until the peer's
            // delayed acknowledgement.
            raw->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            HttpSocketPtr socket(raw);
            connect(&shared.closer, &HttpConnectionCloser::closeAll, raw, &QAbstractSocket::abort);
            QString address = addressKey(raw->peerAddress());
            if (shared.open >= shared.limits.maxConnections
                || shared.openByAddress.value(address) >= shared.limits.maxConnectionsPerAddress)
                rejectConnection(d->shared, std::move(socket));
            else
                serveConnection(d->shared, std::move(socket), std::move(address));
        }
    });
    // QTcpServer stops accepting for good when accept() fails for a reason
    // other than "try again", above all when the process is out of file
    // descriptors (the waiting connection stays queued, so accepting on at
    // once would spin). Resume after a pause: connections that close
    // meanwhile give descriptors back.
    d->retryAccept.setSingleShot(true);
    d->retryAccept.setInterval(kAcceptRetry);
    connect(&d->tcp, &QTcpServer::acceptError, this, [this] { d->retryAccept.start(); });
    connect(&d->retryAccept, &QTimer::timeout, this, [this] {
        if (d->tcp.isListening())
            d->tcp.resumeAccepting();
    });
}

HttpServer::~HttpServer()
{
    close();
}

void HttpServer::route(const QByteArray &method, const QString &path, HttpHandler handler, HttpBodyMode mode)
{
    d->shared->routes.insert({method, path}, Route{std::move(handler), mode});
}

void HttpServer::setFallback(HttpHandler handler)
{
    d->shared->fallback = std::move(handler);
}

bool HttpServer::listen(quint16 port, const QHostAddress &address)
{
    if (d->tcp.isListening())
        d->tcp.close();
    return d->tcp.listen(address, port);
}

bool HttpServer::isListening() const
{
    return d->tcp.isListening();
}

quint16 HttpServer::port() const
{
    return d->tcp.serverPort();
}

QString HttpServer::errorString() const
{
    return d->tcp.errorString();
}

void HttpServer::close()
{
    d->retryAccept.stop();
    d->tcp.close();
    Q_EMIT d->shared->closer.closeAll();
}

HttpServerLimits &HttpServer::limits()
{
    return d->shared->limits;
}

int HttpServer::openConnections() const
{
    return d->shared->open;
}

#include "http_server.moc"

#include "http_client.h"

#include "http_socket_io.h"
#include "http_wire.h"
#include "tcp_connector.h"

#include <QNetworkProxy>
#include <QTimer>

#include <vector>

#include <unistd.h>

namespace {

constexpr qsizetype kPiece = 64 * 1024;   // body bytes queued at a time
constexpr qint64 kHighWater = 256 * 1024; // socket write buffer kept below this
constexpr qsizetype kResponseHeadLimit = 64 * 1024;

using Error = HttpClientResult::Error;

HttpClientResult failure(Error error, const QString &text)
{
    HttpClientResult r;
    r.error = error;
    r.errorString = text;
    return r;
}

// Request target from a path that may carry a query: bytes that may not
// appear raw in a request line are percent-encoded, the rest is kept.
QByteArray requestTarget(const QString &path)
{
    const QByteArray raw = path.isEmpty() ? QByteArray("/") : path.toUtf8();
    QByteArray out;
    out.reserve(raw.size());
    for (const char ch : raw) {
        const auto u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' || ch == '`'
            || ch == '{' || ch == '|' || ch == '}') {
            out += '%';
            out += QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
        } else {
            out += ch;
        }
    }
    return out.startsWith('/') ? out : "/" + out;
}

struct Connected
{
    bool ok = false;
    bool timedOut = false;
    QString errorString;
};

// A numeric address is connected to through TcpConnector where it works
// (the sweep's hundreds of connects then cost the event loop one
// descriptor); a host name goes through the socket's own lookup.
QCoro::Task<Connected> connectSocket(QTcpSocket *socket, const QString &host, quint16 port, QDeadlineTimer deadline)
{
    QHostAddress address;
    const bool numeric = address.setAddress(host);
    if (numeric && TcpConnector::supported()) {
        const TcpConnector::Result r = co_await TcpConnector::connect(address, port, deadline);
        if (r.descriptor < 0)
            co_return Connected{false, r.timedOut, r.errorString};
        if (!socket->setSocketDescriptor(r.descriptor, QAbstractSocket::ConnectedState)) {
            ::close(int(r.descriptor));
            co_return Connected{false, false, socket->errorString()};
        }
        co_return Connected{true, false, {}};
    }
    if (numeric)
        socket->connectToHost(address, port);
    else
        socket->connectToHost(host, port);
    while (socket->state() == QAbstractSocket::HostLookupState || socket->state() == QAbstractSocket::ConnectingState) {
        if (deadline.hasExpired()) {
            socket->abort();
            co_return Connected{false, true, {}};
        }
        const auto left = deadline.isForever()
                              ? std::chrono::milliseconds(-1)
                              : std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        co_await httpWaitForActivity(socket, left);
    }
    if (socket->state() == QAbstractSocket::ConnectedState)
        co_return Connected{true, false, {}};
    co_return Connected{false, false, socket->errorString()};
}

// What readReply saw besides the reply itself.
struct ReplyEnd
{
    bool anyByte = false;  // some of an answer arrived
    bool leftover = false; // bytes came after the complete reply
    bool atEof = false;    // the reply ended with the connection
};

// A reply read from the socket.
QCoro::Task<HttpClientResult> readReply(QTcpSocket *socket, QByteArray input, const HttpClientRequest &request,
                                        ReplyEnd *end = nullptr)
{
    ReplyEnd seen;
    if (!end)
        end = &seen;
    HttpWireParser parser(HttpWireParser::Kind::Response, kResponseHeadLimit);
    HttpClientResult result;
    const QDeadlineTimer deadline = httpDeadline(request.replyTimeout);
    const std::chrono::milliseconds stallLimit =
        request.replyStallTimeout.count() > 0 ? request.replyStallTimeout : request.stallTimeout;
    const bool stallLimited = stallLimit.count() > 0;
    while (true) {
        auto st = parser.feedHead(input);
        if (st == HttpWireParser::Status::HeadDone || st == HttpWireParser::Status::Complete)
            st = parser.feedBody(input, result.body, request.maxResponseBytes + 1);
        if (result.body.size() > request.maxResponseBytes)
            co_return failure(Error::BadResponse,
                              QStringLiteral("Response larger than %1 bytes").arg(request.maxResponseBytes));
        if (st == HttpWireParser::Status::Complete)
            break;
        if (st == HttpWireParser::Status::HeadTooLarge || st == HttpWireParser::Status::Malformed)
            co_return failure(Error::BadResponse, QStringLiteral("Malformed response"));
        // Each read restarts the stall limit; the reply limit runs on.
        QDeadlineTimer wait = deadline;
        if (stallLimited) {
            const QDeadlineTimer stall(stallLimit);
            if (deadline.isForever() || stall.deadlineNSecs() < deadline.deadlineNSecs())
                wait = stall;
        }
        const bool got = co_await httpReadSome(socket, input, kPiece, wait);
        end->anyByte = end->anyByte || got;
        if (!got) {
            if (socket->state() == QAbstractSocket::ConnectedState) {
                if (stallLimited && !deadline.hasExpired())
                    co_return failure(Error::Stalled,
                                      QStringLiteral("No reply byte for %1 ms").arg(stallLimit.count()));
                co_return failure(Error::ReplyTimeout, QStringLiteral("No complete reply in time"));
            }
            if (parser.finishAtEof()) {
                end->atEof = true;
                break;
            }
            co_return failure(Error::Closed, QStringLiteral("Connection closed before a complete reply"));
        }
    }
    end->leftover = !input.isEmpty();
    result.status = parser.status();
    result.headers = parser.headers();
    co_return result;
}

enum class FlushResult {
    Done,
    Stalled,
    Failed
};

// Waits until at most `threshold` bytes are left to write, for as long as the
// socket keeps taking bytes: Stalled once `stall` passes with none leaving.
QCoro::Task<FlushResult> flushWhileMoving(QTcpSocket *socket, qint64 threshold, std::chrono::milliseconds stall)
{
    qint64 left = socket->bytesToWrite();
    QDeadlineTimer deadline(stall);
    while (socket->bytesToWrite() > threshold) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            co_return FlushResult::Failed;
        if (deadline.hasExpired())
            co_return FlushResult::Stalled;
        co_await httpWaitForActivity(socket, std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
        if (socket->bytesToWrite() < left) {
            left = socket->bytesToWrite();
            deadline.setRemainingTime(stall);
        }
    }
    co_return socket->state() == QAbstractSocket::ConnectedState ? FlushResult::Done : FlushResult::Failed;
}

// Connections kept for a next request, oldest first; each goes after
// HttpClient::keptIdleLimit, when its server closes it, or when taken.
struct LaterDeleter
{
    void operator()(QObject *o) const { o->deleteLater(); }
};

struct KeptConnection
{
    QString key; // "host:port"
    HttpSocketPtr socket;
    QDeadlineTimer idle;
    // Receives the socket's signals while it is kept; gone with the entry.
    std::unique_ptr<QObject, LaterDeleter> watch;
};
// Enough for a batch to one peer (up to 16 exchanges under way at once) to
// find its connections kept.
constexpr int kMaxKept = 32;
std::vector<KeptConnection> &kept()
{
    // Never destroyed: sockets must not outlive the event loop in a static.
    static auto *list = new std::vector<KeptConnection>;
    return *list;
}

QString keptKey(const QString &host, quint16 port)
{
    return host + QLatin1Char(':') + QString::number(port);
}

bool stillUsable(const KeptConnection &k)
{
    // Bytes nobody asked for, or a close seen, make it unusable.
    return !k.idle.hasExpired() && k.socket && k.socket->state() == QAbstractSocket::ConnectedState
           && k.socket->bytesAvailable() == 0;
}

// Closes the sockets given. Aborting emits the socket's signals at once, and
// they may come back here: the list is left whole before any of that.
void closeAll(std::vector<HttpSocketPtr> sockets)
{
    for (HttpSocketPtr &socket : sockets) {
        if (socket)
            socket->abort();
    }
}

void dropUnusable()
{
    auto &list = kept();
    std::vector<HttpSocketPtr> gone;
    for (auto it = list.begin(); it != list.end();) {
        if (stillUsable(*it)) {
            ++it;
        } else {
            gone.push_back(std::move(it->socket));
            it = list.erase(it);
        }
    }
    closeAll(std::move(gone));
}

HttpSocketPtr takeKept(const QString &key)
{
    dropUnusable();
    auto &list = kept();
    // The newest: the least likely to be near its idle limit.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->key == key) {
            HttpSocketPtr socket = std::move(it->socket);
            list.erase(std::next(it).base());
            return socket;
        }
    }
    return {};
}

void keep(const QString &key, HttpSocketPtr socket)
{
    dropUnusable();
    auto &list = kept();
    if (int(list.size()) >= kMaxKept) {
        std::vector<HttpSocketPtr> oldest;
        oldest.push_back(std::move(list.front().socket));
        list.erase(list.begin());
        closeAll(std::move(oldest));
    }
    std::unique_ptr<QObject, LaterDeleter> watch(new QObject);
    // Closed once idle for the limit, or when the server closes it first.
    QTimer::singleShot(HttpClient::keptIdleLimit, watch.get(), [] { dropUnusable(); });
    QObject::connect(socket.get(), &QAbstractSocket::disconnected, watch.get(), [] { dropUnusable(); });
    list.push_back({key, std::move(socket), QDeadlineTimer(HttpClient::keptIdleLimit), std::move(watch)});
}

// How an exchange over a connection ended for the connection.
struct ExchangeEnd
{
    bool reusable = false;     // the answer agreed to keep it, and it is clean
    bool closedUnused = false; // closed before any answer byte
};

// Sends `request` over the connected `socket` and reads the reply; a whole
// body must have left by `sendDeadline`.
QCoro::Task<HttpClientResult> exchange(QTcpSocket *socket, const HttpClientRequest &request,
                                       QDeadlineTimer sendDeadline, ExchangeEnd &end)
{
    const bool streamed = bool(request.bodySource);
    const bool chunked = streamed && request.contentLength < 0;
    const qint64 total = streamed ? request.contentLength : request.body.size();
    const QByteArray hostHeader =
        request.port == 80 ? request.host.toUtf8() : request.host.toUtf8() + ':' + QByteArray::number(request.port);
    socket->write(HttpWire::requestHead(request.method, requestTarget(request.path), hostHeader, request.headers, total,
                                        request.keepAlive));

    qint64 queued = 0; // body bytes handed to the socket
    qint64 reported = -1;
    const auto progress = [&] {
        if (!request.onProgress)
            return;
        const qint64 sent = std::max<qint64>(0, queued - socket->bytesToWrite());
        if (sent > reported) {
            reported = sent;
            request.onProgress(sent, total);
        }
    };
    // Keeps the write buffer bounded; false when the socket stalled or closed.
    // With a stall limit the body may take as long as it needs while it moves.
    bool stalled = false;
    const auto drain = [&](qint64 threshold) -> QCoro::Task<bool> {
        bool ok = false;
        if (request.stallTimeout.count() > 0) {
            const FlushResult flushed = co_await flushWhileMoving(socket, threshold, request.stallTimeout);
            stalled = flushed == FlushResult::Stalled;
            ok = flushed == FlushResult::Done;
        } else {
            const QDeadlineTimer deadline = streamed ? httpDeadline(request.connectTimeout) : sendDeadline;
            ok = co_await httpFlush(socket, threshold, deadline);
        }
        progress();
        co_return ok;
    };

    bool sendOk = true;
    QString sendError;
    while (sendOk) {
        // The server may answer before taking the whole body; stop sending then.
        if (socket->bytesAvailable() > 0)
            break;
        QByteArray piece;
        if (streamed) {
            try {
                piece = co_await request.bodySource();
            } catch (const std::exception &e) {
                sendOk = false;
                sendError = QStringLiteral("Body source failed: %1").arg(QString::fromLocal8Bit(e.what()));
                break;
            } catch (...) {
                sendOk = false;
                sendError = QStringLiteral("Body source failed");
                break;
            }
        } else {
            piece = request.body.mid(queued, kPiece);
        }
        if (piece.isEmpty()) {
            if (chunked)
                socket->write("0\r\n\r\n");
            else if (queued != total) {
                sendOk = false;
                sendError = QStringLiteral("Body shorter than announced (%1 of %2 bytes)").arg(queued).arg(total);
            }
            break;
        }
        if (!chunked && queued + piece.size() > total) {
            sendOk = false;
            sendError = QStringLiteral("Body longer than announced (%1 bytes)").arg(total);
            break;
        }
        if (chunked)
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n");
        socket->write(piece);
        if (chunked)
            socket->write("\r\n");
        queued += piece.size();
        if (!co_await drain(kHighWater)) {
            sendOk = false;
            sendError = QStringLiteral("Sending the request failed");
        }
    }
    if (sendOk && !co_await drain(0)) {
        sendOk = false;
        sendError = QStringLiteral("Sending the request failed");
    }
    if (!sendOk) {
        // A reply that already arrived (the server refused the body) still counts.
        if (socket->bytesAvailable() > 0) {
            HttpClientRequest noWait;
            noWait.maxResponseBytes = request.maxResponseBytes;
            noWait.replyTimeout = std::chrono::milliseconds(1);
            auto early = co_await readReply(socket, {}, noWait);
            if (early.ok()) {
                socket->abort();
                co_return early;
            }
        }
        socket->abort();
        end.closedUnused = !stalled && socket->bytesAvailable() == 0;
        if (stalled)
            co_return failure(Error::Stalled,
                              QStringLiteral("No body byte left for %1 ms").arg(request.stallTimeout.count()));
        co_return failure(Error::SendFailed, sendError);
    }

    ReplyEnd replyEnd;
    HttpClientResult result = co_await readReply(socket, {}, request, &replyEnd);
    end.closedUnused = result.error == Error::Closed && !replyEnd.anyByte;
    end.reusable = request.keepAlive && result.ok() && !replyEnd.leftover && !replyEnd.atEof
                   && result.header(HttpReuseHeader) == "1" && !result.header("connection").toLower().contains("close")
                   && socket->state() == QAbstractSocket::ConnectedState;
    if (!end.reusable)
        socket->abort();
    co_return result;
}


} // namespace

int HttpClient::keptConnections()
{
    dropUnusable();
    return int(kept().size());
}

void HttpClient::dropKeptConnections()
{
    std::vector<HttpSocketPtr> all;
    for (auto &k : kept())
        all.push_back(std::move(k.socket));
    kept().clear();
    closeAll(std::move(all));
}

QCoro::Task<HttpClientResult> HttpClient::send(HttpClientRequest request)
{
    const QString key = keptKey(request.host, request.port);
    if (request.keepAlive) {
        if (HttpSocketPtr socket = takeKept(key)) {
            ExchangeEnd end;
            HttpClientResult result =
                co_await exchange(socket.get(), request, httpDeadline(request.connectTimeout), end);
            if (end.reusable)
                keep(key, std::move(socket));
            // A kept connection the server closed just before this request
            // came: a whole body goes again over a fresh one (a streamed
            // body is spent).
            if (!end.closedUnused || request.bodySource)
                co_return result;
        }
    }

    HttpSocketPtr socket(new QTcpSocket);
    socket->setProxy(QNetworkProxy::NoProxy);

    // Connecting and sending a whole body share one limit; a streamed body
    // gets the same limit for each step that makes no progress.
    const QDeadlineTimer sendDeadline = httpDeadline(request.connectTimeout);
    // A connection that never comes up moves no byte either.
    const QDeadlineTimer connectDeadline = request.connectTimeout.count() <= 0 && request.stallTimeout.count() > 0
                                               ? QDeadlineTimer(request.stallTimeout)
                                               : sendDeadline;
    const Connected connected = co_await connectSocket(socket.get(), request.host, request.port, connectDeadline);
    if (!connected.ok) {
        if (connected.timedOut)
            co_return failure(Error::ConnectTimeout,
                              QStringLiteral("Connecting to %1:%2 timed out").arg(request.host).arg(request.port));
        co_return failure(Error::ConnectFailed, connected.errorString);
    }
    // A message leaves in a few writes (head, body pieces); on a kept
    // connection Nagle's algorithm would hold the last small one back until
    // the peer's delayed acknowledgement, some 40 ms per request.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    ExchangeEnd end;
    HttpClientResult result = co_await exchange(socket.get(), request, sendDeadline, end);
    if (end.reusable)
        keep(key, std::move(socket));
    co_return result;
}

QCoro::Task<HttpClientResult> HttpClient::get(const QString &host, quint16 port, const QString &path,
                                              std::chrono::milliseconds connectTimeout,
                                              std::chrono::milliseconds replyTimeout)
{
    HttpClientRequest request;
    request.method = "GET";
    request.host = host;
    request.port = port;
    request.path = path;
    request.connectTimeout = connectTimeout;
    request.replyTimeout = replyTimeout;
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpClientResult> HttpClient::postJson(const QString &host, quint16 port, const QString &path,
                                                   const QByteArray &jsonBody, HttpHeaderList extraHeaders,
                                                   std::chrono::milliseconds connectTimeout,
                                                   std::chrono::milliseconds replyTimeout)
{
    HttpClientRequest request;
    request.method = "POST";
    request.host = host;
    request.port = port;
    request.path = path;
    request.headers = std::move(extraHeaders);
    request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
    request.body = jsonBody;
    request.connectTimeout = connectTimeout;
    request.replyTimeout = replyTimeout;
    co_return co_await send(std::move(request));
}

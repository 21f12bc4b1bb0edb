// HTTP server and client against each other on 127.0.0.1, ephemeral ports.

#include "coro_test.h"
#include "net/http_client.h"
#include "net/http_server.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <stdexcept>

#ifdef Q_OS_LINUX
#include <QDir>
#include <QScopeGuard>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

// Lets a test hold a handler at a waiting point and release it later.
class Gate : public QObject
{
    Q_OBJECT
public:
    // Suspends the caller until open() is called, and lets it straight through once the gate is
    // open; nothing closes a gate again. The caller is counted in waiting for as long as it is
    // held, which lets a test see that a handler has really reached this point before it goes on.
    QCoro::Task<> wait()
    {
        ++waiting;
        // The flag covers a caller that comes late: opened() has already been emitted by then, and
        // waiting for it would hang.
        if (!m_open)
            co_await qCoro(this, &Gate::opened);
        --waiting;
    }
    void open()
    {
        // Set before the signal, so a coroutine that is resumed by it and calls wait() again finds
        // the gate open.
        m_open = true;
        Q_EMIT opened();
    }
    int waiting = 0;
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// True once `raw` holds a whole response (head plus content-length bytes).
bool completeResponse(const QByteArray &raw)
{
    // Without a content-length header this gives false however much has arrived, so the callers
    // then wait for the connection to close. The body is counted, not looked at.
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QByteArray head = raw.left(end).toLower();
    const qsizetype at = head.indexOf("content-length: ");
    if (at < 0)
        return false;
    // The header's name, colon and space are 16 characters, so the digits start at at + 16 and run
    // to the next carriage return. For a header found at position 17 the number is read from
    // position 33.
    const qint64 length = head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
    return raw.size() - end - 4 >= length;
}

// Raw client: writes `bytes`, then collects the response until it is
// complete (then hangs up, as a browser told "connection: close" would) or
// until the server closes the connection.
QByteArray rawExchange(quint16 port, const QByteArray &bytes, int timeoutMs = 5000)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    // The kernel completes the handshake for a listening socket by itself, so this blocking wait
    // works although the server shares the thread and cannot run meanwhile. The texts returned on
    // failure do not start with "HTTP", so a caller's check fails and shows them.
    if (!s.waitForConnected(2000))
        return "not connected";
    s.write(bytes);
    QByteArray got;
    QObject::connect(&s, &QTcpSocket::readyRead, &s, [&] { got += s.readAll(); });
    QElapsedTimer t;
    t.start();
    // qWait() runs the event loop, which the server needs to read and answer; a blocking read here
    // would wait for a server that cannot move. An empty result means that the server closed
    // without sending a byte, while a connection that stays up without a whole answer gives "still
    // open".
    while (s.state() == QAbstractSocket::ConnectedState && !completeResponse(got) && t.elapsed() < timeoutMs)
        QTest::qWait(10);
    got += s.readAll();
    if (s.state() == QAbstractSocket::ConnectedState && !completeResponse(got))
        return "still open";
    return got;
}

// Takes what follows the first blank line as it stands; a chunked body would keep its framing.
// Empty when no head has been completed.
QByteArray bodyOf(const QByteArray &raw)
{
    const qsizetype end = raw.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : raw.mid(end + 4);
}

// The limits keep a broken test from hanging. Tests that are about a limit, or that hold an answer
// back on purpose, overwrite them.
HttpClientRequest makeRequest(quint16 port, const QByteArray &method, const QString &path)
{
    HttpClientRequest r;
    r.host = kHost;
    r.port = port;
    r.method = method;
    r.path = path;
    r.connectTimeout = 3s;
    r.replyTimeout = 5s;
    return r;
}

} // namespace

// Each test gets a fresh server with a common set of routes and a fresh gate from init(). Server,
// client and raw sockets live in one thread and share its event loop, so a test must keep the loop
// turning (runCoro(), qWait(), the QTRY_ macros) for both sides to make progress; where the thread
// is put to sleep, that is part of the test. cleanup() opens the gate and lets held handlers
// finish before it destroys the server.
class TestHttp : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that forcedClose() can destroy it in the middle of a test; it can
    // therefore be null in cleanup().
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<Gate> gate;
    // The copy that the /echo handler makes of the latest request, for checks after the answer has
    // come back. The other routes leave it alone.
    HttpRequest lastRequest;
    quint16 port = 0;

private Q_SLOTS:
    void init()
    {
        server = std::make_unique<HttpServer>();
        gate = std::make_unique<Gate>();
        server->route("GET", "/hello", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(200, QStringLiteral("hello"));
        });
        server->route("POST", "/echo", [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            lastRequest = r;
            HttpResponse res = HttpResponse::text(201, QString());
            res.contentType = "application/octet-stream";
            res.body = r.body;
            res.headers.append(qMakePair(QByteArray("X-Reply-Tag"), QByteArray("tagged")));
            co_return res;
        });
        // The co_return after the throw is not reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the plain call, instead of being stored in the task
        // and thrown where the task is awaited.
        server->route("GET", "/throw-std", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            throw std::runtime_error("boom");
            co_return HttpResponse::empty(200);
        });
        // An int is no std::exception, so the server has to answer this one through a catch for
        // everything.
        server->route("GET", "/throw-other", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            throw 42;
            co_return HttpResponse::empty(200);
        });
        server->route("GET", "/wait", [this](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_await gate->wait();
            co_return HttpResponse::text(200, QStringLiteral("waited"));
        });
        // Streamed: 200 when the body read is exactly as long as announced.
        server->route(
            "POST", "/count",
            [](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                // The loop ends with the count when an empty piece comes together with atEnd(),
                // and with 400 when read() gives no value, as for a body that breaks off. Reading
                // up to that empty piece leaves nothing of the body on a kept connection, where
                // the next request follows directly.
                qint64 got = 0;
                while (auto part = co_await r.stream->read(2s)) {
                    got += part->size();
                    if (part->isEmpty() && r.stream->atEnd())
                        co_return HttpResponse::text(got == r.stream->contentLength() ? 200 : 400,
                                                     QString::number(got));
                }
                co_return HttpResponse::text(400, QStringLiteral("incomplete"));
            },
            HttpBodyMode::Stream);
        // Streamed, answered without reading the body.
        server->route(
            "POST", "/ignore",
            [](const HttpRequest &) -> QCoro::Task<HttpResponse> { co_return HttpResponse::empty(200); },
            HttpBodyMode::Stream);
        server->route("GET", "/big", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(200, QString(1000, QLatin1Char('b')));
        });
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // the chosen number is read back.
        QVERIFY(server->listen(0, QHostAddress::LocalHost));
        port = server->port();
        QVERIFY(port != 0);
    }

    void cleanup()
    {
        // The client keeps connections in state shared by the whole process, so those left from
        // one test would otherwise be there in the next, where the server is another one.
        HttpClient::dropKeptConnections();
        gate->open(); // let held handlers finish before the next test
        // The server is destroyed after the held handlers have gone on, so they still find it. In
        // the rows of forcedClose() that destroy it earlier the pointer is already null, and
        // reset() does nothing.
        QTRY_COMPARE(gate->waiting, 0);
        server.reset();
    }

    void routing_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("route") << QByteArray("GET") << "/hello" << 200 << QByteArray("hello");
        QTest::newRow("query ignored") << QByteArray("GET") << "/hello?x=1&y=2" << 200 << QByteArray("hello");
        QTest::newRow("percent-decoded path") << QByteArray("GET") << "/hel%6Co" << 200 << QByteArray("hello");
        // A known path with another method is answered like an unknown one, with 404 and not 405.
        QTest::newRow("wrong method") << QByteArray("POST") << "/hello" << 404 << QByteArray("Route not found");
        QTest::newRow("unknown path") << QByteArray("GET") << "/nope" << 404 << QByteArray("Route not found");
        QTest::newRow("prefix is not a match")
            << QByteArray("GET") << "/hello/x" << 404 << QByteArray("Route not found");
        // The body is a fixed text; the exception's own message ("boom") does not reach the
        // client.
        QTest::newRow("std exception") << QByteArray("GET") << "/throw-std" << 500
                                       << QByteArray("Internal Server Error");
        QTest::newRow("other exception") << QByteArray("GET") << "/throw-other" << 500
                                         << QByteArray("Internal Server Error");
    }
    void routing()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::send(makeRequest(port, method, path));
            if (!r.ok())
                qWarning() << r.errorString;
            CO_VERIFY(r.ok());
            CO_COMPARE(r.status, status);
            CO_COMPARE(r.body, body);
            CO_COMPARE(r.header("Content-Length"), QByteArray::number(body.size()));
            // The request does not ask for the connection to be kept, so the server announces the
            // close and then carries it out, which the count after the coroutine confirms. The
            // count is polled, since the close is handled by the event loop.
            CO_COMPARE(r.header("connection"), QByteArray("close"));
        }));
        QTRY_COMPARE(server->openConnections(), 0);
    }

    void fallbackHandler()
    {
        server->setFallback([](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(418, QString::fromUtf8(r.method + " " + r.path.toUtf8()));
        });
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::send(makeRequest(port, "PUT", "/x"));
            CO_COMPARE(r.status, 418);
            CO_COMPARE(r.body, QByteArray("PUT /x"));
            r = co_await HttpClient::get(kHost, port, "/hello", 3s, 3s);
            CO_COMPARE(r.body, QByteArray("hello"));
        }));
    }

    void requestDetails()
    {
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpHeaderList extra;
            extra.append(qMakePair(QByteArray("X-Custom-Name"), QByteArray("Value Kept")));
            const QByteArray json = R"({"b":1,"a":2})";
            auto r = co_await HttpClient::postJson(kHost, port, "/echo?k=v", json, extra, 3s, 3s);
            CO_VERIFY(r.ok());
            CO_COMPARE(r.status, 201);
            CO_COMPARE(r.body, QByteArray(R"({"b":1,"a":2})"));
            CO_COMPARE(r.header("x-reply-tag"), QByteArray("tagged"));
            CO_COMPARE(r.header("CONTENT-TYPE"), QByteArray("application/octet-stream"));
        }));
        QCOMPARE(lastRequest.method, QByteArray("POST"));
        QCOMPARE(lastRequest.path, QStringLiteral("/echo"));
        QCOMPARE(lastRequest.query, QByteArray("k=v"));
        QCOMPARE(lastRequest.header("x-custom-name"), QByteArray("Value Kept"));
        QCOMPARE(lastRequest.header("X-CUSTOM-NAME"), QByteArray("Value Kept"));
        QCOMPARE(lastRequest.header("Content-Type"), QByteArray("application/json"));
        // Names arrive in lower case whatever the sender wrote, while values keep their case, and
        // header() finds them in either spelling.
        for (const auto &h : lastRequest.headers)
            QCOMPARE(h.first, h.first.toLower());
        QCOMPARE(lastRequest.remoteIp(), QStringLiteral("127.0.0.1"));
        QCOMPARE(lastRequest.stream, nullptr);
    }

    // Whole bodies arrive complete whether announced by length or chunked.
    void wholeBodies()
    {
        // Needed because the payload, 64 bytes of hash times 3000, makes 192000 bytes and the
        // default limit for a whole body is 64 KiB.
        server->limits().maxWholeBodyBytes = 1024 * 1024;
        const QByteArray payload = QCryptographicHash::hash("seed", QCryptographicHash::Sha512).repeated(3000);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto req = makeRequest(port, "POST", "/echo");
            req.body = payload;
            auto r = co_await HttpClient::send(req);
            CO_COMPARE(r.status, 201);
            CO_COMPARE(r.body, payload);

            int pieces = 0;
            auto chunked = makeRequest(port, "POST", "/echo");
            // No length is set on this request, so the client sends the body chunked. The source
            // gives bytes 0 to 999, 1000 to 1999 and 2000 to 2999; the empty array on the fourth
            // call ends the body.
            chunked.bodySource = [&]() -> QCoro::Task<QByteArray> {
                co_return pieces < 3 ? payload.mid(1000 * pieces++, 1000) : QByteArray();
            };
            r = co_await HttpClient::send(chunked);
            CO_COMPARE(r.status, 201);
            CO_COMPARE(r.body, payload.left(3000));
            CO_VERIFY(lastRequest.header("transfer-encoding").contains("chunked"));
        }));
    }

    // A streamed body reaches the handler piece by piece while it is still
    // being sent, and a slow handler holds the sender back.
    void streamedBody()
    {
        // 48 MiB in pieces of 64 KiB, 768 in all. The body has to be far larger than what the
        // socket buffers on both sides can hold; a smaller one would fit into them, and a sender
        // that ignores a slow reader would go unnoticed.
        constexpr qint64 total = 48 * 1024 * 1024;
        constexpr qsizetype piece = 64 * 1024;
        int handlerPieces = 0;
        qsizetype largestPiece = 0;
        qint64 receivedAtFirstPiece = -1;
        qint64 clientSentWhileHandlerPaused = -1;
        qint64 announced = 0;
        QByteArray serverHash;
        qint64 lastProgress = 0;
        int progressCalls = 0;
        bool progressMonotonic = true;

        // The handler writes to local variables of the test by reference. That works because the
        // test function waits for the answer before it reads them or returns.
        server->route(
            "POST", "/upload",
            [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                announced = r.stream->contentLength();
                QCryptographicHash hash(QCryptographicHash::Sha256);
                qint64 got = 0;
                while (true) {
                    auto part = co_await r.stream->read(5s);
                    if (!part)
                        co_return HttpResponse::text(400, QStringLiteral("incomplete"));
                    if (part->isEmpty() && r.stream->atEnd())
                        break;
                    if (handlerPieces == 0) {
                        receivedAtFirstPiece = r.stream->received();
                        // A slow consumer: the sender must stall, not fill memory here.
                        co_await QCoro::sleepFor(300ms);
                        // lastProgress is written by the client's callback in the same thread, so
                        // this takes a sample of how much had gone out by the end of the 300 ms in
                        // which nothing was read.
                        clientSentWhileHandlerPaused = lastProgress;
                    }
                    ++handlerPieces;
                    largestPiece = std::max(largestPiece, part->size());
                    got += part->size();
                    hash.addData(*part);
                }
                serverHash = hash.result();
                co_return HttpResponse::text(200, QString::number(got));
            },
            HttpBodyMode::Stream);

        QCryptographicHash clientHash(QCryptographicHash::Sha256);
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                auto req = makeRequest(port, "POST", "/upload");
                req.contentLength = total;
                qint64 produced = 0;
                req.bodySource = [&]() -> QCoro::Task<QByteArray> {
                    if (produced >= total)
                        co_return QByteArray();
                    // The letter changes with each piece (a for the first, z for the 26th, then a
                    // again), so the two hashes also differ if neighbouring pieces are swapped.
                    QByteArray p(piece, char('a' + (produced / piece) % 26));
                    produced += p.size();
                    clientHash.addData(p);
                    co_return p;
                };
                // sent may stay the same but not go down between calls, and the total passed along
                // must be the announced length. The last call must report all of it.
                req.onProgress = [&](qint64 sent, qint64 all) {
                    progressMonotonic = progressMonotonic && sent >= lastProgress && all == total;
                    lastProgress = sent;
                    ++progressCalls;
                };
                auto r = co_await HttpClient::send(req);
                CO_VERIFY(r.ok());
                CO_COMPARE(r.status, 200);
                CO_COMPARE(r.body, QByteArray::number(total));
            },
            60000));
        QCOMPARE(announced, total);
        QCOMPARE(serverHash, clientHash.result());
        // No piece may exceed 256 KiB, so 48 MiB needs at least 192 of them; 100 is a loose lower
        // bound that a body handed over in one go would fail.
        QVERIFY(handlerPieces > 100);
        // A piece handed out never outgrows the socket's receive buffer.
        constexpr qsizetype socketBuffer = 256 * 1024;
        QVERIFY(largestPiece <= socketBuffer);
        QVERIFY(receivedAtFirstPiece <= socketBuffer);
        // With the handler paused, the client may fill the buffers in between, but must be well
        // short of 24 MiB.
        QVERIFY2(clientSentWhileHandlerPaused < total / 2, qPrintable(QString::number(clientSentWhileHandlerPaused)));
        QVERIFY(progressMonotonic);
        QVERIFY(progressCalls > 10);
        QCOMPARE(lastProgress, total);
    }

    // A handler waiting for a person does not hold up other connections.
    void waitingHandlerDoesNotBlock()
    {
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            // A QCoro task starts running when it is created, so this request is on its way
            // although it is awaited later.
            auto slow = HttpClient::get(kHost, port, "/wait", 3s, 10s);
            while (gate->waiting == 0)
                co_await QCoro::sleepFor(5ms);
            auto fast = co_await HttpClient::get(kHost, port, "/hello", 3s, 3s);
            CO_COMPARE(fast.status, 200);
            CO_VERIFY(!slow.isReady());
            gate->open();
            auto r = co_await std::move(slow);
            CO_COMPARE(r.status, 200);
            CO_COMPARE(r.body, QByteArray("waited"));
        }));
    }

    // Forced close or destruction of the server while a handler waits and
    // while a body streams in: clients see the connection drop and the
    // suspended handlers later finish without touching freed objects.
    void forcedClose_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::addColumn<bool>("streaming");
        QTest::newRow("close, handler waiting") << false << false;
        QTest::newRow("close, body streaming") << false << true;
        QTest::newRow("destroy, handler waiting") << true << false;
        QTest::newRow("destroy, body streaming") << true << true;
    }
    void forcedClose()
    {
        QFETCH(bool, destroy);
        QFETCH(bool, streaming);
        // Captured by reference in the handler, so the test must not return while the handler
        // still runs; the wait for the gate at the end sees to that.
        bool streamEnded = false;
        bool streamFailed = false;
        qint64 streamReceived = 0;
        server->route(
            "POST", "/slow-upload",
            [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                while (true) {
                    // Far longer than the test lasts, so a read that fails has failed because the
                    // connection went and not because time ran out.
                    auto part = co_await r.stream->read(30s);
                    if (!part) {
                        streamFailed = true;
                        break;
                    }
                    streamReceived = r.stream->received();
                    if (r.stream->atEnd())
                        break;
                }
                // Set before the wait at the gate, so the test can tell that reading has ended
                // while the handler is still suspended.
                streamEnded = true;
                co_await gate->wait();
                co_return HttpResponse::text(200, QStringLiteral("late"));
            },
            HttpBodyMode::Stream);

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest req = makeRequest(port, "GET", "/wait");
            req.replyTimeout = 20s;
            bool sourceBlocked = false;
            if (streaming) {
                req = makeRequest(port, "POST", "/slow-upload");
                req.connectTimeout = 20s;
                // 10 MiB are announced and 1 KiB is sent, so the body is certainly unfinished when
                // the server goes.
                req.contentLength = 10 * 1024 * 1024;
                int pieces = 0;
                // Sends one piece, then holds the body back until the gate opens.
                req.bodySource = [&]() -> QCoro::Task<QByteArray> {
                    // The first call returns a piece at once, the second reports itself and waits,
                    // and after the gate opens the calls go on with more pieces.
                    if (pieces++ == 1) {
                        sourceBlocked = true;
                        co_await gate->wait();
                    }
                    co_return QByteArray(1024, 'x');
                };
            }
            auto pending = HttpClient::send(req);
            if (streaming) {
                // The first piece has reached the handler, the rest is held back.
                while (!sourceBlocked || streamReceived < 1024)
                    co_await QCoro::sleepFor(5ms);
            } else {
                while (gate->waiting == 0)
                    co_await QCoro::sleepFor(5ms);
            }
            CO_COMPARE(server->openConnections(), 1);
            if (destroy)
                server.reset();
            else
                server->close();
            if (streaming) {
                // The handler's read fails as soon as the connection drops.
                while (!streamEnded)
                    co_await QCoro::sleepFor(5ms);
                CO_VERIFY(streamFailed);
                gate->open(); // lets the body source go on into the dead socket
                auto r = co_await std::move(pending);
                // The kind of error is left open here, as the client may notice the loss while
                // sending or while waiting for the answer.
                CO_VERIFY(!r.ok());
            } else {
                auto r = co_await std::move(pending);
                // The reply limit of 20 s is far off, so the client learns of the end from the
                // connection itself.
                CO_COMPARE(r.error, HttpClientResult::Error::Closed);
                // Release the held handler: it must wind down quietly.
                gate->open();
            }
            // Lets the held coroutines pass the gate before the locals they refer to go out of
            // scope.
            while (gate->waiting > 0)
                co_await QCoro::sleepFor(5ms);
        }));
        if (!destroy) {
            QVERIFY(!server->isListening());
            QTRY_COMPARE(server->openConnections(), 0);
            // The port is free again and can be listened on anew.
            QVERIFY(server->listen(0, QHostAddress::LocalHost));
            // The route was set before close(), so an answer shows that closing keeps the routes.
            QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
                auto r = co_await HttpClient::get(kHost, server->port(), "/hello", 3s, 3s);
                CO_COMPARE(r.status, 200);
            }));
        }
    }

    // The server's own limits, driven through raw sockets.
    void limits_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected"); // status line prefix, empty: closed silently
        QTest::addColumn<QByteArray>("body");
        const QByteArray longValue(2048, 'v');
        QTest::newRow("not http") << QByteArray("BLAH\r\n\r\n") << QByteArray("HTTP/1.1 400")
                                  << QByteArray("Bad Request");
        QTest::newRow("broken header line") << QByteArray("GET /hello HTTP/1.1\r\nno colon here\r\n\r\n")
                                            << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        QTest::newRow("bad chunk framing")
            << QByteArray("POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nabc\r\n")
            << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        QTest::newRow("oversized head") << QByteArray("GET /hello HTTP/1.1\r\nx-long: " + longValue + "\r\n\r\n")
                                        << QByteArray("HTTP/1.1 431") << QByteArray("Request Header Fields Too Large");
        // No blank line ever comes, so the server has to refuse by the size reached so far; if it
        // waited for the end of the head, the time limit would close the connection without an
        // answer.
        QTest::newRow("oversized head, never ends")
            << QByteArray("GET /hello HTTP/1.1\r\nx-long: " + longValue) << QByteArray("HTTP/1.1 431")
            << QByteArray("Request Header Fields Too Large");
        // Refused on the announced length alone, one over the limit of 1000: none of the body is
        // sent.
        QTest::newRow("announced body too large") << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: 1001\r\n\r\n")
                                                  << QByteArray("HTTP/1.1 413") << QByteArray("Payload Too Large");
        // 3e8 is 1000 in hexadecimal, so the first chunk fills the limit exactly and the single
        // byte in the second goes over it.
        QTest::newRow("chunked body too large")
            << QByteArray("POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n3e8\r\n" + QByteArray(1000, 'c')
                          + "\r\n1\r\nc\r\n0\r\n\r\n")
            << QByteArray("HTTP/1.1 413") << QByteArray("Payload Too Large");
        QTest::newRow("body at the limit")
            << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: 1000\r\n\r\n" + QByteArray(1000, 'k'))
            << QByteArray("HTTP/1.1 201") << QByteArray(1000, 'k');
        // Chunks of 2 and 1 bytes make "abc". The extension after the semicolon is skipped and
        // does not end up in the body.
        QTest::newRow("chunked body") << QByteArray(
            "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n1;ext=1\r\nc\r\n0\r\n\r\n")
                                      << QByteArray("HTTP/1.1 201") << QByteArray("abc");
        // Framing a proxy and this server could read differently.
        QTest::newRow("content-length and chunked") << QByteArray(
            "POST /echo HTTP/1.1\r\ncontent-length: 3\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                                                    << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        // Taking either length would leave it in doubt where the body ends, so the request is
        // refused instead of one value being picked.
        QTest::newRow("conflicting content-lengths")
            << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\nabcd")
            << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        QTest::newRow("negative content-length") << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: -1\r\n\r\n")
                                                 << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        // The number has more than the 19 digits of the largest signed 64-bit value, and must not
        // wrap round to some usable length.
        QTest::newRow("content-length overflow")
            << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: 99999999999999999999999\r\n\r\n")
            << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        // Chunk framing lines are not body: one that never ends must not be
        // buffered without bound.
        QTest::newRow("endless chunk extension")
            << QByteArray("POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n1;x=" + QByteArray(512 * 1024, 'e'))
            << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        QTest::newRow("endless trailer") << QByteArray(
            "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n0\r\nx-trailer: "
            + QByteArray(512 * 1024, 't'))
                                         << QByteArray("HTTP/1.1 400") << QByteArray("Bad Request");
        // From here on the requests are incomplete and the limits of 300 ms end them; the
        // connection is closed without an answer.
        QTest::newRow("head never completes") << QByteArray("GET /hello HT") << QByteArray() << QByteArray();
        QTest::newRow("nothing sent") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("whole body stalls")
            << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc") << QByteArray() << QByteArray();
    }
    void limits()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, body);
        server->limits().maxHeaderBytes = 1024;
        // Small limits let the rows test both sides of the boundary: 1000 bytes pass and 1001 are
        // refused. The times are short because the rows with stalled requests last as long as the
        // limit.
        server->limits().maxWholeBodyBytes = 1000;
        server->limits().headTimeout = 300ms;
        server->limits().wholeBodyTimeout = 300ms;
        const QByteArray got = rawExchange(port, request);
        if (expected.isEmpty()) {
            QCOMPARE(got, QByteArray());
        } else {
            QVERIFY2(got.startsWith(expected), got.left(200).constData());
            QCOMPARE(bodyOf(got), body);
            QVERIFY(got.toLower().contains("\r\nconnection: close\r\n"));
        }
        QTRY_COMPARE(server->openConnections(), 0);
    }

    // A head or a whole body that keeps trickling in, a byte at a time,
    // never resets its limit: the connection is dropped once the limit is
    // spent, however lively the peer looks.
    void trickle_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("head") << QByteArray("GET /hello HTTP/1.1\r\nx-slow: ");
        // 60 bytes are announced, and at one byte each 50 ms they would take 3 s, ten times the
        // limit.
        QTest::newRow("whole body") << QByteArray("POST /echo HTTP/1.1\r\ncontent-length: 60\r\n\r\n");
    }
    void trickle()
    {
        QFETCH(QByteArray, start);
        server->limits().headTimeout = 300ms;
        server->limits().wholeBodyTimeout = 300ms;
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(s.waitForConnected(2000));
        s.write(start);
        QByteArray got;
        connect(&s, &QTcpSocket::readyRead, &s, [&] { got += s.readAll(); });
        int sent = 0;
        QTimer drip;
        connect(&drip, &QTimer::timeout, &s, [&] {
            // If each byte restarted the 300 ms, the drip at 50 ms would keep the connection alive
            // and sent would reach 60. With a fixed limit it ends after about six bytes.
            if (sent < 60 && s.state() == QAbstractSocket::ConnectedState) {
                s.write("x");
                ++sent;
            }
        });
        drip.start(50);
        QTRY_VERIFY_WITH_TIMEOUT(s.state() != QAbstractSocket::ConnectedState || completeResponse(got), 10000);
        QCOMPARE(got, QByteArray());
        QVERIFY2(sent < 60, qPrintable(QString::number(sent)));
        QTRY_COMPARE(server->openConnections(), 0);
    }

    // Header values set by a handler or a caller (a peer's name, a file
    // name) can never start a header line of their own, in a response or
    // in a request.
    void headerValuesCannotBreakLines()
    {
        server->route("GET", "/named", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            HttpResponse r = HttpResponse::text(200, QStringLiteral("ok"));
            // The handler tries each place where a line break could get in: the content type, a
            // value with CR and LF, a value with LF alone, and a header name.
            r.contentType = "text/plain\r\nx-injected: type";
            r.headers.append(qMakePair(QByteArray("x-name"), QByteArray("Evil\r\nx-injected: value")));
            r.headers.append(qMakePair(QByteArray("x-bare-lf"), QByteArray("a\nx-injected: lf")));
            r.headers.append(qMakePair(QByteArray("x-bad\r\nx-injected"), QByteArray("name")));
            co_return r;
        });
        const QByteArray got = rawExchange(port, "GET /named HTTP/1.1\r\n\r\n");
        QVERIFY2(got.startsWith("HTTP/1.1 200"), got.constData());
        const QByteArray head = got.left(got.indexOf("\r\n\r\n"));
        // Both line ends are looked for, because some readers accept a single CR or LF as the end
        // of a line. The text itself may stay in the value, as long as no line starts with it.
        QVERIFY2(!head.contains("\nx-injected"), head.constData());
        QVERIFY2(!head.contains("\rx-injected"), head.constData());
        QVERIFY(head.toLower().contains("\r\nx-name: evil"));
        QCOMPARE(bodyOf(got), QByteArray("ok"));

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpHeaderList extra;
            extra.append(qMakePair(QByteArray("x-sender"), QByteArray("Evil\r\nx-injected: 1")));
            extra.append(qMakePair(QByteArray("x-bad\nx-injected"), QByteArray("2")));
            auto r = co_await HttpClient::postJson(kHost, port, "/echo", "{}", extra, 3s, 3s);
            CO_COMPARE(r.status, 201);
        }));
        QCOMPARE(lastRequest.header("x-injected"), QByteArray());
        QVERIFY(lastRequest.header("x-sender").startsWith("Evil"));
        for (const auto &h : lastRequest.headers)
            QVERIFY2(!h.first.contains("injected"), h.first.constData());
    }

    // Mutated requests from a fixed seed, a batch at a time: every one gets
    // an HTTP answer or a closed connection, and afterwards the server
    // still serves a good request and holds no connection.
    void mutatedRequests()
    {
        server->limits().maxHeaderBytes = 1024;
        server->limits().maxWholeBodyBytes = 1000;
        server->limits().headTimeout = 200ms;
        server->limits().wholeBodyTimeout = 200ms;
        const QList<QByteArray> seeds{
            "GET /hello?x=1 HTTP/1.1\r\nhost: a\r\n\r\n",
            "POST /echo HTTP/1.1\r\ncontent-length: 5\r\ncontent-type: application/json\r\n\r\n{\"a\"}",
            "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2;e=1\r\nab\r\n1\r\nc\r\n0\r\nt: 1\r\n\r\n",
        };
        // Pieces that carry meaning in the protocol, such as line ends, framing headers, and
        // lengths that are negative or too large. Inserted at random places they hit the parser's
        // special cases more often than random bytes would.
        const QList<QByteArray> tokens{"\r\n",
                                       "\n",
                                       "\r",
                                       ":",
                                       " ",
                                       "\t",
                                       QByteArray(1, '\0'),
                                       "chunked",
                                       "content-length: ",
                                       "transfer-encoding: ",
                                       "-1",
                                       "ffffffffffffffff",
                                       "99999999999999999999",
                                       ";",
                                       "\r\n\r\n",
                                       "0\r\n\r\n",
                                       "%00",
                                       "\xff"};
        QRandomGenerator rng(20240611);
        const auto mutate = [&](QByteArray m) {
            const int edits = 1 + int(rng.bounded(4));
            for (int e = 0; e < edits; ++e) {
                // A request can be empty after a cut, and the generator is not asked then, as no
                // index lies in an empty range.
                const int at = m.isEmpty() ? 0 : int(rng.bounded(m.size()));
                switch (rng.bounded(5)) {
                case 0:
                    if (!m.isEmpty())
                        m[at] = char(rng.bounded(256));
                    break;
                case 1: m.insert(at, tokens.at(int(rng.bounded(tokens.size())))); break;
                case 2: m.remove(at, 1 + int(rng.bounded(8))); break;
                case 3: m.truncate(at); break;
                // Repeats a stretch of the request in place, which can double headers, chunks or
                // the end of the head.
                case 4: m.insert(at, m.mid(at, int(rng.bounded(2000)))); break;
                }
            }
            return m;
        };

        constexpr int kBatches = 10, kBatch = 30;
        for (int b = 0; b < kBatches; ++b) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            // Sized before the lambdas refer to the entries by index and not resized afterwards,
            // so an answer lands in the slot of its own request.
            std::vector<QByteArray> got(kBatch), sent(kBatch);
            for (int i = 0; i < kBatch; ++i) {
                sent[i] = mutate(seeds.at(int(rng.bounded(seeds.size()))));
                auto s = std::make_unique<QTcpSocket>();
                QTcpSocket *raw = s.get();
                connect(raw, &QTcpSocket::readyRead, raw, [raw, &got, i] { got[i] += raw->readAll(); });
                connect(raw, &QTcpSocket::connected, raw, [raw, &sent, i] { raw->write(sent[i]); });
                raw->connectToHost(QHostAddress::LocalHost, port);
                sockets.push_back(std::move(s));
            }
            const auto settled = [&] {
                for (int i = 0; i < kBatch; ++i) {
                    if (sockets[i]->state() == QAbstractSocket::ConnectedState && !completeResponse(got[i]))
                        return false;
                }
                return true;
            };
            QTRY_VERIFY_WITH_TIMEOUT(settled(), 10000);
            for (int i = 0; i < kBatch; ++i) {
                // No answer at all is allowed: a mutated request may never become complete, and
                // then the time limit closes it.
                QVERIFY2(got[i].isEmpty() || got[i].startsWith("HTTP/1.1 "), got[i].left(80).constData());
                // 500 stands for an exception in a handler. Outside the routes made to throw, it
                // would mean that strange input had caused one.
                QVERIFY2(!got[i].startsWith("HTTP/1.1 500") || sent[i].contains("/throw"),
                         sent[i].toPercentEncoding().constData());
            }
        }
        QTRY_COMPARE(server->openConnections(), 0);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::get(kHost, port, "/hello", 3s, 3s);
            CO_COMPARE(r.status, 200);
            CO_COMPARE(r.body, QByteArray("hello"));
        }));
    }

    // The event loop stalls (a busy UI thread) while a socket event and the
    // time limit of the wait for it both fall due, so both are handled in
    // the same turn: the waiting coroutine must be woken once, and nothing
    // may be delivered to a wait that has already ended.
    void stalledLoopWakesOnce()
    {
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        bool stallOnRequest = false;
        std::vector<std::unique_ptr<QTcpSocket>> accepted;
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = raw.nextPendingConnection()) {
                accepted.emplace_back(s);
                // nextPendingConnection() returns a socket that belongs to the QTcpServer. Taking
                // the parent away leaves the unique_ptr as its one owner.
                s->setParent(nullptr);
                connect(s, &QTcpSocket::readyRead, s, [s, &stallOnRequest] {
                    if (!s->readAll().contains("\r\n\r\n") || !stallOnRequest)
                        return;
                    s->write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
                    // Without this the reply would sit in the socket's buffer until the event loop
                    // turns again, after the sleep, and would not arrive during the client's wait.
                    s->flush();
                    QThread::msleep(40); // the reply arrives and the client's limit passes
                });
            }
        });
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                for (int i = 0; i < 20; ++i) {
                    // Connecting: the handshake completes while the limit passes.
                    stallOnRequest = false;
                    auto req = makeRequest(raw.serverPort(), "GET", "/");
                    req.connectTimeout = 20ms;
                    req.replyTimeout = 20ms;
                    auto pending = HttpClient::send(req);
                    // The task has already started to connect. Sleeping for twice the limit of 20
                    // ms lets the handshake and the timeout both come due while the loop stands
                    // still.
                    QThread::msleep(40);
                    const auto r = co_await std::move(pending);
                    // Which of the two events wins is left open, so success and failure both pass;
                    // what counts is that the coroutine is woken once and the loop goes on.
                    CO_VERIFY(!r.ok() || r.status == 200);
                    // Waiting for the reply: it lands while the limit passes.
                    stallOnRequest = true;
                    // With the limit on connecting out of the way, the 20 ms for the reply are the
                    // ones that pass.
                    req.connectTimeout = 2s;
                    const auto r2 = co_await HttpClient::send(req);
                    CO_VERIFY(!r2.ok() || r2.body == "ok");
                    co_await QCoro::sleepFor(1ms); // deliver anything still queued
                }
            },
            30000));
    }

    // Two idle connections fill a cap (in total, or for their address alone):
    // the next one from 127.0.0.1 gets 503, one from 127.0.0.2 gets what the
    // row expects, and freeing a slot admits 127.0.0.1 again. Both loopback
    // addresses reach a server listening on 127.0.0.1.
    void connectionCap_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("perAddress");
        QTest::addColumn<int>("otherAddressStatus");
        QTest::newRow("total cap") << 2 << 100 << 503;
        QTest::newRow("per-address cap") << 100 << 2 << 200;
    }
    void connectionCap()
    {
        QFETCH(int, total);
        QFETCH(int, perAddress);
        QFETCH(int, otherAddressStatus);
        server->limits().maxConnections = total;
        server->limits().maxConnectionsPerAddress = perAddress;
        // The idle connections send no head, and a short limit would cut them and free the slots
        // in the middle of the test.
        server->limits().headTimeout = 20s;
        QTcpSocket idle[2];
        for (auto &s : idle) {
            s.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(s.waitForConnected(2000));
        }
        QTRY_COMPARE(server->openConnections(), 2);
        // Three refusals in a row: turning a connection away must not free one of the slots held
        // by the idle ones.
        for (int i = 0; i < 3; ++i) {
            const QByteArray got = rawExchange(port, "GET /hello HTTP/1.1\r\n\r\n");
            QVERIFY2(got.startsWith("HTTP/1.1 503"), got.constData());
            QCOMPARE(bodyOf(got), QByteArray("Service Unavailable"));
        }
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::get(kHost, port, "/hello", 3s, 3s);
            CO_COMPARE(r.status, 503);
        }));

        QTcpSocket other;
        // Binding before connecting sets the source address the server sees; port 0 leaves the
        // port to the system.
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        other.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(other.waitForConnected(2000));
        other.write("GET /hello HTTP/1.1\r\n\r\n");
        QByteArray got;
        connect(&other, &QTcpSocket::readyRead, &other, [&] { got += other.readAll(); });
        QTRY_VERIFY(completeResponse(got));
        QVERIFY2(got.startsWith("HTTP/1.1 " + QByteArray::number(otherAddressStatus)), got.constData());

        idle[0].abort();
        QTRY_COMPARE(server->openConnections(), 1);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::get(kHost, port, "/hello", 3s, 3s);
            CO_COMPARE(r.status, 200);
        }));
    }

    // The app's servers run with the default limits: a JSON body or a head
    // of a size no message of the app has is refused.
    void defaultLimits_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        // 65537 is 64 times 1024 plus 1, one byte over the limit; the next row, with one byte
        // less, passes.
        QTest::newRow("JSON body over 64 KiB")
            << QByteArray("POST /echo HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: 65537\r\n\r\n")
                   + QByteArray(65537, ' ')
            << QByteArray("HTTP/1.1 413");
        QTest::newRow("JSON body at 64 KiB")
            << QByteArray("POST /echo HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: 65536\r\n\r\n")
                   + QByteArray(65536, ' ')
            << QByteArray("HTTP/1.1 201");
        // The value alone is 16 KiB, so the request line and the header's name take the head over
        // the limit.
        QTest::newRow("head over 16 KiB")
            << QByteArray("GET /hello HTTP/1.1\r\nx-big: " + QByteArray(16 * 1024, 'h') + "\r\n\r\n")
            << QByteArray("HTTP/1.1 431");
    }
    void defaultLimits()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        const QByteArray got = rawExchange(port, request);
        QVERIFY2(got.startsWith(expected), got.left(100).constData());
    }

    // Limits on heads and whole bodies never cut a request whose handler
    // takes its time (a person deciding) or whose stream arrives slowly.
    void slowHandlersAreNotCut_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::newRow("handler waiting") << false;
        QTest::newRow("stream trickling") << true;
    }
    void slowHandlersAreNotCut()
    {
        QFETCH(bool, streaming);
        // A quarter of the 600 ms for which the gate stays shut, so a limit that ran on into the
        // handler or the stream would cut the request.
        server->limits().headTimeout = 150ms;
        server->limits().wholeBodyTimeout = 150ms;
        server->route(
            "POST", "/slow-stream",
            [](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                QByteArray all;
                while (true) {
                    auto part = co_await r.stream->read(5s);
                    if (!part)
                        co_return HttpResponse::text(400, QStringLiteral("cut"));
                    all += *part;
                    if (r.stream->atEnd())
                        break;
                }
                co_return HttpResponse::text(200, QString::fromLatin1(all));
            },
            HttpBodyMode::Stream);
        QTimer::singleShot(600ms, gate.get(), &Gate::open);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest req = makeRequest(port, "GET", "/wait");
            req.replyTimeout = 10s;
            int pieces = 0;
            if (streaming) {
                req = makeRequest(port, "POST", "/slow-stream");
                req.contentLength = 3;
                req.bodySource = [&]() -> QCoro::Task<QByteArray> {
                    // Four calls: the first gives x, the second waits for the gate and gives x,
                    // the third gives x, and the fourth, with pieces at 4, ends the body. That
                    // makes the 3 bytes announced.
                    if (pieces++ == 1)
                        co_await gate->wait();
                    co_return pieces <= 3 ? QByteArray("x") : QByteArray();
                };
            }
            const auto r = co_await HttpClient::send(req);
            CO_VERIFY(r.ok());
            CO_COMPARE(r.status, 200);
            CO_COMPARE(r.body, QByteArray(streaming ? "xxx" : "waited"));
        }));
    }

#ifdef Q_OS_LINUX
    // Out of file descriptors, accept() fails and leaves the connection
    // queued. Once descriptors are free again, that connection and new ones
    // are served: the server has not stopped accepting for good.
    void acceptResumesAfterDescriptorsRunOut()
    {
        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &saved) == 0);
        // Puts the limit back even when a check below returns early; the rest of the tests run in
        // the same process.
        const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &saved); });
        int highest = 0;
        // RLIMIT_NOFILE limits the highest descriptor number, not how many are open, so the new
        // limit has to be set above the highest one in use.
        for (const QString &fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = std::max(highest, fd.toInt());
        rlimit tight = saved;
        // Leaves a few numbers free beyond those in use. With a highest descriptor of 20 the limit
        // is 28, and 27 is the last number that can be given out.
        tight.rlim_cur = rlim_t(highest + 8);
        QVERIFY(setrlimit(RLIMIT_NOFILE, &tight) == 0);
        // Take every descriptor but one: the client's socket gets it, the
        // server's accept() finds none.
        std::vector<int> fillers;
        // Each dup() takes the lowest free number, gaps included, until the limit makes it fail.
        for (int fd; (fd = ::dup(0)) >= 0;)
            fillers.push_back(fd);
        QVERIFY(!fillers.empty());
        ::close(fillers.back());
        fillers.pop_back();
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(client >= 0);
        const auto closeClient = qScopeGuard([&] { ::close(client); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel puts the connection into the listening queue by itself, so this succeeds
        // without accept() and needs no descriptor on the server's side yet.
        QVERIFY(::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0);
        const QByteArray request("GET /hello HTTP/1.1\r\n\r\n");
        QCOMPARE(::send(client, request.constData(), size_t(request.size()), 0), ssize_t(request.size()));
        // The listening socket is readable now; this turn's accept() fails.
        QCoreApplication::processEvents();
        QCOMPARE(server->openConnections(), 0);

        for (const int fd : fillers)
            ::close(fd);
        // No new connection is made before the answer is awaited, so the server has to return to
        // the queued one by itself.
        QVERIFY(setrlimit(RLIMIT_NOFILE, &saved) == 0);
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                char buf[512];
                // Must not block, since the server that is to answer runs in the same thread and
                // moves on between the attempts.
                const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    got.append(buf, n);
                return completeResponse(got);
            }(),
            5000);
        QVERIFY2(got.startsWith("HTTP/1.1 200"), got.constData());
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::get(kHost, port, "/hello", 3s, 3s);
            CO_COMPARE(r.status, 200);
        }));
    }
#endif

    // A body refused early (413) is reported as the server's answer, not as
    // a send failure, even though the client was still sending.
    void earlyAnswerToLargeUpload()
    {
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto req = makeRequest(port, "POST", "/echo");
            // 3 MiB against a default limit of 64 KiB: the length in the head is enough for a
            // refusal, while most of the body is still in the client's hands. If the client
            // reported its broken send first, the 413 would be lost.
            req.body = QByteArray(3 * 1024 * 1024, 'z');
            auto r = co_await HttpClient::send(req);
            CO_VERIFY(r.ok());
            CO_COMPARE(r.status, 413);
            CO_COMPARE(r.body, QByteArray("Payload Too Large"));
        }));
    }

    // Client failures against servers that misbehave.
    void clientFailures_data()
    {
        QTest::addColumn<QByteArray>("answer"); // what a raw server writes after the request head
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        using E = HttpClientResult::Error;
        QTest::newRow("never answers") << QByteArray() << false << int(E::ReplyTimeout) << 0 << QByteArray();
        QTest::newRow("closes without answer") << QByteArray() << true << int(E::Closed) << 0 << QByteArray();
        QTest::newRow("garbage") << QByteArray("garbage\r\n\r\n") << true << int(E::BadResponse) << 0 << QByteArray();
        QTest::newRow("truncated body") << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc") << true
                                        << int(E::Closed) << 0 << QByteArray();
        QTest::newRow("too large") << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 101\r\n\r\n"
                                                 + QByteArray(101, 'x'))
                                   << false << int(E::BadResponse) << 0 << QByteArray();
        // With neither a length nor chunks, the end of the connection marks the end of the body,
        // so a close is a success here. In the row with a length of 10 and 3 bytes sent, the same
        // close is an error.
        QTest::newRow("body until close")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\nabc") << true << int(E::None) << 200 << QByteArray("abc");
        QTest::newRow("endless chunk extension")
            << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1;x=" + QByteArray(512 * 1024, 'e'))
            << false << int(E::BadResponse) << 0 << QByteArray();
        QTest::newRow("chunked reply") << QByteArray(
            "HTTP/1.1 202 Accepted\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n")
                                       << false << int(E::None) << 202 << QByteArray("abc");
        // Answers with a 1xx status come before the real one and are skipped. They have no body,
        // so the content-length of 9 must be ignored; otherwise nine bytes of the final answer's
        // head would be swallowed.
        QTest::newRow("interim responses first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\ncontent-length: 9\r\n\r\n"
                          "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc")
            << false << int(E::None) << 200 << QByteArray("abc");
    }
    void clientFailures()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, closeAfter);
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        std::vector<std::unique_ptr<QTcpSocket>> accepted;
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = raw.nextPendingConnection()) {
                accepted.emplace_back(s);
                s->setParent(nullptr);
                connect(s, &QTcpSocket::readyRead, s, [s, answer, closeAfter, seen = std::make_shared<QByteArray>()] {
                    *seen += s->readAll();
                    // The request may come in several parts. The "#" added before the answer is
                    // written marks the socket as done, so data that comes later does not bring a
                    // second answer.
                    if (!seen->contains("\r\n\r\n") || seen->endsWith("#"))
                        return;
                    *seen += "#";
                    s->write(answer);
                    // disconnectFromHost() writes out what is pending before it closes, so the
                    // answer still arrives whole.
                    if (closeAfter)
                        s->disconnectFromHost();
                });
            }
        });
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto req = makeRequest(raw.serverPort(), "GET", "/");
            req.replyTimeout = 300ms;
            req.maxResponseBytes = 100;
            auto r = co_await HttpClient::send(req);
            CO_COMPARE(int(r.error), error);
            CO_COMPARE(r.status, status);
            CO_COMPARE(r.body, body);
            CO_VERIFY(r.ok() || !r.errorString.isEmpty());
        }));
    }

    void connectFailures()
    {
        // Refused: a port that was just freed.
        quint16 freed = 0;
        {
            // Listening for a moment finds a port that was free; leaving the scope closes it, and
            // connecting then meets nobody.
            QTcpServer s;
            QVERIFY(s.listen(QHostAddress::LocalHost, 0));
            freed = s.serverPort();
        }
        // Never accepted: a listener whose kernel backlog is full drops
        // further handshakes, so connecting hangs until the limit.
        QTcpServer full;
        full.setListenBacklogSize(0);
        QVERIFY(full.listen(QHostAddress::LocalHost, 0));
        // The server then takes nothing out of the kernel's queue, so the queue stays full once
        // the sockets below have filled it.
        full.pauseAccepting();
        std::vector<std::unique_ptr<QTcpSocket>> fillers;
        for (int i = 0; i < 4; ++i) {
            fillers.push_back(std::make_unique<QTcpSocket>());
            fillers.back()->connectToHost(QHostAddress::LocalHost, full.serverPort());
        }
        QTRY_VERIFY(fillers.front()->state() == QAbstractSocket::ConnectedState);

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto r = co_await HttpClient::get(kHost, freed, "/", 2s, 2s);
            CO_COMPARE(r.error, HttpClientResult::Error::ConnectFailed);
            CO_VERIFY(!r.errorString.isEmpty());

            QElapsedTimer t;
            t.start();
            r = co_await HttpClient::get(kHost, full.serverPort(), "/", 400ms, 2s);
            CO_COMPARE(r.error, HttpClientResult::Error::ConnectTimeout);
            // 50 ms less than the limit, because a coarse timer may fire a little early.
            CO_VERIFY(t.elapsed() >= 350);
        }));
    }

    // A kept connection, seen from a raw client: the server keeps it only
    // when the request asks, answers the requests on it in order, and still
    // holds it to its limits (the next head's time, the requests per
    // connection, framework errors).
    void serverKeepsAskedConnections_data()
    {
        QTest::addColumn<QByteArrayList>("writes"); // each after the answer to the one before
        QTest::addColumn<int>("idleMs");            // keepAliveIdle
        QTest::addColumn<int>("maxRequests");
        QTest::addColumn<QList<int>>("statuses"); // answers got, in order
        QTest::addColumn<bool>("lastKeeps");      // the last answer says the connection stays
        // The header x-reuse-connection is how a client asks for the connection to be kept.
        // Without it the server closes after its answer.
        const QByteArray kept = "GET /hello HTTP/1.1\r\nx-reuse-connection: 1\r\n\r\n";
        const QByteArray plain = "GET /hello HTTP/1.1\r\n\r\n";
        QTest::newRow("asked: kept for the next")
            << QByteArrayList{kept, kept, kept} << 300 << 256 << QList<int>{200, 200, 200} << true;
        QTest::newRow("not asked: closed") << QByteArrayList{plain, kept} << 300 << 256 << QList<int>{200} << false;
        QTest::newRow("asked, then a plain request closes")
            << QByteArrayList{kept, plain, kept} << 300 << 256 << QList<int>{200, 200} << false;
        QTest::newRow("pipelined") << QByteArrayList{kept + kept + plain} << 300 << 256 << QList<int>{200, 200, 200}
                                   << false;
        const QByteArray counted = "POST /count HTTP/1.1\r\nx-reuse-connection: 1\r\ncontent-length: 5\r\n\r\nhello";
        // The first write holds a whole counted request, a GET and a counted request short of its
        // last two bytes; the second write supplies "lo". The stream of a request must stop
        // exactly at its 5 bytes for the next one to be understood.
        QTest::newRow("streamed body, the next request right behind it")
            << QByteArrayList{counted + kept + counted.left(counted.size() - 2), "lo", plain} << 300 << 256
            << QList<int>{200, 200, 200, 200} << false;
        // The handler answers with the body unread and incomplete, so what follows on the
        // connection cannot be taken for a new request; the server closes, although asked to keep.
        QTest::newRow("streamed body left unread closes")
            << QByteArrayList{"POST /ignore HTTP/1.1\r\nx-reuse-connection: 1\r\ncontent-length: 5\r\n\r\nhel", kept}
            << 300 << 256 << QList<int>{200} << false;
        QTest::newRow("server keeps none") << QByteArrayList{kept, kept} << 0 << 256 << QList<int>{200} << false;
        // With two requests allowed, the second answer announces the close and the third request
        // is not sent.
        QTest::newRow("requests per connection")
            << QByteArrayList{kept, kept, kept} << 300 << 2 << QList<int>{200, 200} << false;
        QTest::newRow("no route closes") << QByteArrayList{kept, "GET /none HTTP/1.1\r\nx-reuse-connection: 1\r\n\r\n"}
                                         << 300 << 256 << QList<int>{200, 404} << false;
        QTest::newRow("broken next head closes")
            << QByteArrayList{kept, "BLAH\r\n\r\n"} << 300 << 256 << QList<int>{200, 400} << false;
        QTest::newRow("oversized next head closes")
            << QByteArrayList{kept, "GET /hello HTTP/1.1\r\nx-long: " + QByteArray(2048, 'v') + "\r\n\r\n"} << 300
            << 256 << QList<int>{200, 431} << false;
        // The next head must be whole within the idle limit, however it trickles.
        QTest::newRow("next head never completes")
            << QByteArrayList{kept, "GET /hello HT"} << 300 << 256 << QList<int>{200} << true;
    }
    void serverKeepsAskedConnections()
    {
        QFETCH(QByteArrayList, writes);
        QFETCH(int, idleMs);
        QFETCH(int, maxRequests);
        QFETCH(QList<int>, statuses);
        QFETCH(bool, lastKeeps);
        server->limits().maxHeaderBytes = 1024;
        server->limits().keepAliveIdle = std::chrono::milliseconds(idleMs);
        server->limits().maxRequestsPerConnection = maxRequests;

        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(s.waitForConnected(2000));
        QByteArray got;
        connect(&s, &QTcpSocket::readyRead, &s, [&] { got += s.readAll(); });
        QList<int> seen;
        QByteArray lastHead;
        // Takes every whole answer out of `got`.
        const auto takeAnswers = [&] {
            while (completeResponse(got)) {
                const qsizetype end = got.indexOf("\r\n\r\n");
                lastHead = got.left(end).toLower();
                seen.append(got.mid(9, 3).toInt());
                const qsizetype at = lastHead.indexOf("content-length: ");
                const qint64 length = lastHead.mid(at + 16, lastHead.indexOf('\r', at) - at - 16).toLongLong();
                // Leaves what belongs to the next answer, as pipelined requests can bring several
                // answers at once.
                got.remove(0, end + 4 + length);
            }
        };
        for (const QByteArray &w : writes) {
            // Rows with a further write after a closing answer stop here, so their list of
            // statuses is shorter than their list of writes.
            if (s.state() != QAbstractSocket::ConnectedState || lastHead.contains("\r\nconnection: close"))
                break;
            const qsizetype before = seen.size();
            s.write(w);
            QElapsedTimer t;
            t.start();
            // Ends with the first new answer, on a closed connection, or after 2 s. The row with a
            // head that is never completed gets no second answer and leaves when the server's idle
            // limit closes the connection.
            while (s.state() == QAbstractSocket::ConnectedState && seen.size() == before && t.elapsed() < 2000) {
                QTest::qWait(5);
                takeAnswers();
            }
        }
        takeAnswers();
        QCOMPARE(seen, statuses);
        // The server shows its agreement by two headers together, and a refusal by the close; the
        // three checks make sure that they do not contradict one another.
        QCOMPARE(lastHead.contains("\r\nx-reuse-connection: 1"), lastKeeps);
        QCOMPARE(lastHead.contains("\r\nconnection: keep-alive"), lastKeeps);
        QCOMPARE(lastHead.contains("\r\nconnection: close"), !lastKeeps);
        // Closed by the server: after a closing answer (once the unread rest
        // of a refused request is drained), after the idle limit on a kept
        // connection.
        QTRY_COMPARE_WITH_TIMEOUT(int(s.state()), int(QAbstractSocket::UnconnectedState), 5000);
        QTRY_COMPARE(server->openConnections(), 0);
    }

    // The client against servers of every kind: one that agrees to keep
    // connections, plain ones that close after each answer or that do not
    // know the header, and one that closes a kept connection when the next
    // request comes (a whole body goes again over a fresh connection, a
    // streamed one fails).
    void clientReusesOnlyAgreedConnections_data()
    {
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closeAfterAnswer");
        QTest::addColumn<bool>("dropSecondRequest"); // close, unanswered, a second request on a connection
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<int>("connections"); // for three requests
        QTest::addColumn<int>("failures");
        const QByteArray agrees =
            "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nx-reuse-connection: 1\r\ncontent-length: 2\r\n\r\nok";
        const QByteArray closes = "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 2\r\n\r\nok";
        const QByteArray unknowing = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
        QTest::newRow("agreeing server") << true << agrees << false << false << false << 1 << 0;
        QTest::newRow("agreeing server, streamed") << true << agrees << false << false << true << 1 << 0;
        QTest::newRow("not asked") << false << agrees << false << false << false << 3 << 0;
        QTest::newRow("closes after each answer") << true << closes << true << false << false << 3 << 0;
        QTest::newRow("says close, keeps it open") << true << closes << false << false << false << 3 << 0;
        // Silence about the header is not consent: an ordinary server's answer leads to a new
        // connection each time.
        QTest::newRow("knows nothing of the header") << true << unknowing << false << false << false << 3 << 0;
        // The second request is dropped on the first connection and sent again on a second; the
        // third request is dropped there and goes over a third one. That makes three connections
        // and no failure seen by the caller.
        QTest::newRow("drops the kept connection") << true << agrees << false << true << false << 3 << 0;
        // The source of a streamed body cannot be asked for the same bytes again, so the second
        // request fails; the third opens a second connection and succeeds. Two connections, one
        // failure.
        QTest::newRow("drops it, streamed") << true << agrees << false << true << true << 2 << 1;
    }
    void clientReusesOnlyAgreedConnections()
    {
        QFETCH(bool, asks);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closeAfterAnswer);
        QFETCH(bool, dropSecondRequest);
        QFETCH(bool, streamed);
        QFETCH(int, connections);
        QFETCH(int, failures);
        QTcpServer raw;
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        std::vector<std::unique_ptr<QTcpSocket>> accepted;
        QByteArrayList heads;
        connect(&raw, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *s = raw.nextPendingConnection()) {
                accepted.emplace_back(s);
                s->setParent(nullptr);
                auto seen = std::make_shared<QByteArray>();
                auto answered = std::make_shared<int>(0);
                connect(s, &QTcpSocket::readyRead, s, [&, s, seen, answered] {
                    *seen += s->readAll();
                    // Requests here are a head and a 2-byte body.
                    while (seen->indexOf("\r\n\r\n") >= 0 && seen->size() >= seen->indexOf("\r\n\r\n") + 4 + 2) {
                        const qsizetype end = seen->indexOf("\r\n\r\n");
                        heads.append(seen->left(end).toLower());
                        seen->remove(0, end + 4 + 2);
                        // The counter is raised here when the row drops requests and in the test
                        // below when it does not, so it goes up once per request.
                        if (dropSecondRequest && ++*answered == 2) {
                            s->abort();
                            return;
                        }
                        if (!dropSecondRequest)
                            ++*answered;
                        s->write(answer);
                        if (closeAfterAnswer)
                            s->disconnectFromHost();
                    }
                });
            }
        });
        int failed = 0;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            for (int i = 0; i < 3; ++i) {
                auto req = makeRequest(raw.serverPort(), "POST", "/");
                req.keepAlive = asks;
                if (streamed) {
                    req.contentLength = 2;
                    auto given = std::make_shared<bool>(false);
                    req.bodySource = [given]() -> QCoro::Task<QByteArray> {
                        // exchange() returns the old value while setting the flag: the first call
                        // gives "hi", the later ones an empty array. The flag is shared by
                        // pointer, so it lives as long as the source does.
                        co_return std::exchange(*given, true) ? QByteArray() : QByteArray("hi");
                    };
                } else {
                    req.body = "hi";
                }
                auto r = co_await HttpClient::send(req);
                if (!r.ok()) {
                    CO_COMPARE(r.error, HttpClientResult::Error::Closed);
                    ++failed;
                    continue;
                }
                CO_COMPARE(r.status, 200);
                CO_COMPARE(r.body, QByteArray("ok"));
            }
        }));
        // accepted keeps sockets that have closed as well, so its size is the number of
        // connections ever made.
        QCOMPARE(int(accepted.size()), connections);
        QCOMPARE(failed, failures);
        for (const QByteArray &head : heads) {
            // Requests that were dropped without an answer are in the list too, so a repeated
            // request must carry the same headers.
            QCOMPARE(head.contains("\r\nx-reuse-connection: 1"), asks);
            QCOMPARE(head.contains("\r\nconnection: close"), !asks);
        }
        HttpClient::dropKeptConnections();
        QCOMPARE(HttpClient::keptConnections(), 0);
    }

    // Client and server of this code together: a kept connection goes idle
    // on the client before the server's limit, so neither races the other.
    void keptConnectionEndsIdle()
    {
        server->limits().keepAliveIdle = 2s;
        const auto before = HttpClient::keptIdleLimit;
        HttpClient::keptIdleLimit = 200ms;
        // The limit is a static of the client and would carry over into other tests.
        auto restore = qScopeGuard([before] { HttpClient::keptIdleLimit = before; });
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            for (int i = 0; i < 3; ++i) {
                auto req = makeRequest(port, "POST", "/echo");
                req.keepAlive = true;
                req.body = QByteArray::number(i);
                auto r = co_await HttpClient::send(req);
                CO_COMPARE(r.status, 201);
                CO_COMPARE(r.body, QByteArray::number(i));
                CO_COMPARE(HttpClient::keptConnections(), 1);
                CO_COMPARE(server->openConnections(), 1);
            }
        }));
        QTRY_COMPARE_WITH_TIMEOUT(HttpClient::keptConnections(), 0, 1000);
        // The wait is shorter than the server's own 2 s, so the close it sees comes from the
        // client's 200 ms.
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, 1000);
    }

    // A body source that fails or lies about its length fails the send.
    void badBodySources()
    {
        server->route(
            "POST", "/sink",
            [](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                // Ends on a failed read as well, so the handler finishes when the client gives up
                // in the middle.
                while (auto part = co_await r.stream->read(2s)) {
                    if (r.stream->atEnd())
                        break;
                }
                co_return HttpResponse::text(200, QStringLiteral("ok"));
            },
            HttpBodyMode::Stream);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto throwing = makeRequest(port, "POST", "/sink");
            throwing.contentLength = 10;
            // As in the throwing routes, the co_return makes this a coroutine, so the exception is
            // raised where the client awaits the piece. Its text has to reach errorString.
            throwing.bodySource = []() -> QCoro::Task<QByteArray> {
                throw std::runtime_error("disk gone");
                co_return QByteArray();
            };
            auto r = co_await HttpClient::send(throwing);
            CO_COMPARE(r.error, HttpClientResult::Error::SendFailed);
            CO_VERIFY(r.errorString.contains("disk gone"));

            int calls = 0;
            auto tooLong = makeRequest(port, "POST", "/sink");
            tooLong.contentLength = 10;
            tooLong.bodySource = [&]() -> QCoro::Task<QByteArray> {
                // Two pieces of 8 bytes make 16 where 10 were announced; sending the surplus would
                // spoil the framing.
                co_return calls++ < 2 ? QByteArray(8, 'x') : QByteArray();
            };
            r = co_await HttpClient::send(tooLong);
            CO_COMPARE(r.error, HttpClientResult::Error::SendFailed);

            calls = 0;
            auto tooShort = makeRequest(port, "POST", "/sink");
            tooShort.contentLength = 10;
            tooShort.bodySource = [&]() -> QCoro::Task<QByteArray> {
                // 8 bytes and then the end, 2 short: the server would go on waiting for them, so
                // the client has to give up the request as failed.
                co_return calls++ < 1 ? QByteArray(8, 'x') : QByteArray();
            };
            r = co_await HttpClient::send(tooShort);
            CO_COMPARE(r.error, HttpClientResult::Error::SendFailed);
        }));
    }
};

// Sockets, timers and coroutines need an event loop but no window system, so a core application
// object is enough.
QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"

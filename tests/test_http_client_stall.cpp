// The client's stall limit on 127.0.0.1, ephemeral ports: a request fails
// when its bytes stop moving (while the body is sent, or while the reply is
// awaited), however long it may take while they move.

#include "coro_test.h"
#include "net/http_client.h"
#include "net/http_server.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QCoro/QCoroTimer>

using namespace std::chrono_literals;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
constexpr auto kStall = 300ms;

// A peer that accepts connections and then does what it is told: take only a
// few bytes and stop reading, take everything and never answer, or answer
// 413 as soon as the head is in (and read nothing more).
class RawPeer : public QTcpServer
{
public:
    enum class Mode {
        StopReading,
        ReadButNeverAnswer,
        RejectEarly
    };

    explicit RawPeer(Mode mode)
        : m_mode(mode)
    {
        if (!listen(QHostAddress::LocalHost, 0))
            qFatal("raw peer cannot listen");
    }

    qint64 received = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        // A small read buffer: once it is full the socket stops taking bytes
        // from the kernel, so the connection's windows fill up.
        if (m_mode != Mode::ReadButNeverAnswer)
            socket->setReadBufferSize(4096);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (m_mode == Mode::StopReading)
                return;
            if (m_mode == Mode::RejectEarly) {
                if (!m_answered && socket->peek(4096).contains("\r\n\r\n")) {
                    m_answered = true;
                    socket->write("HTTP/1.1 413 Payload Too Large\r\ncontent-length: 3\r\n\r\nbig");
                }
                return;
            }
            received += socket->readAll().size();
        });
    }

private:
    Mode m_mode;
    bool m_answered = false;
};

// An endless body of zeros (its announced length is far beyond what any
// buffer holds); counts what the client pulled from it.
struct EndlessBody
{
    qint64 pulled = 0;
    void attach(HttpClientRequest &request)
    {
        request.contentLength = qint64(1) << 32;
        request.bodySource = [this]() -> QCoro::Task<QByteArray> {
            pulled += 256 * 1024;
            co_return QByteArray(256 * 1024, '\0');
        };
    }
};

HttpClientRequest post(quint16 port)
{
    HttpClientRequest request;
    request.method = "POST";
    request.host = kHost;
    request.port = port;
    request.path = QStringLiteral("/receive");
    request.connectTimeout = 0ms; // the stall limit alone guards the body
    request.stallTimeout = kStall;
    return request;
}

} // namespace

class TestHttpClientStall : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void peerThatStopsReadingFailsTheSendAfterTheLimit()
    {
        RawPeer peer(RawPeer::Mode::StopReading);
        EndlessBody body;
        qint64 lastProgress = -1;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest request = post(peer.serverPort());
            body.attach(request);
            request.onProgress = [&](qint64 sent, qint64) { lastProgress = sent; };
            QElapsedTimer clock;
            clock.start();
            const HttpClientResult result = co_await HttpClient::send(std::move(request));
            CO_COMPARE(result.error, HttpClientResult::Error::Stalled);
            CO_VERIFY(clock.elapsed() >= kStall.count());
        }));
        // The client stopped pulling from the body once the socket stopped
        // taking bytes: what it holds stays bounded.
        QVERIFY(body.pulled < (qint64(1) << 32));
        QVERIFY(lastProgress >= 0 && lastProgress <= body.pulled);
    }

    void peerThatNeverAnswersFailsTheWaitForTheReply_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<bool>("replyLimit"); // a longer limit once the body has left
        QTest::newRow("whole body") << false << false;
        QTest::newRow("streamed body") << true << false;
        QTest::newRow("streamed body, reply limit") << true << true;
    }

    void peerThatNeverAnswersFailsTheWaitForTheReply()
    {
        QFETCH(bool, streamed);
        QFETCH(bool, replyLimit);
        RawPeer peer(RawPeer::Mode::ReadButNeverAnswer);
        const QByteArray payload(100 * 1024, 'p');
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest request = post(peer.serverPort());
            if (replyLimit)
                request.replyStallTimeout = 2 * kStall;
            if (streamed) {
                auto given = std::make_shared<bool>(false);
                request.contentLength = payload.size();
                request.bodySource = [given, payload]() -> QCoro::Task<QByteArray> {
                    const bool first = !*given;
                    *given = true;
                    co_return first ? payload : QByteArray();
                };
            } else {
                request.body = payload;
            }
            QElapsedTimer clock;
            clock.start();
            const HttpClientResult result = co_await HttpClient::send(std::move(request));
            CO_COMPARE(result.error, HttpClientResult::Error::Stalled);
            CO_VERIFY(clock.elapsed() >= kStall.count());
        }));
        QTRY_VERIFY_WITH_TIMEOUT(peer.received > payload.size(), 2000);
    }

    // A slow exchange whose bytes keep moving outlasts the limit many times
    // over: the limit is on silence, not on the whole request.
    void slowButMovingExchangeSucceeds()
    {
        HttpServer server;
        QByteArray got;
        server.route(
            "POST", QStringLiteral("/receive"),
            [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                while (!r.stream->atEnd()) {
                    const std::optional<QByteArray> piece = co_await r.stream->read(5000ms);
                    if (!piece)
                        co_return HttpResponse::text(400, QStringLiteral("cut"));
                    got += *piece;
                }
                // Thinking before the answer, but less than the limit.
                co_await QCoro::sleepFor(kStall / 2);
                co_return HttpResponse::text(200, QStringLiteral("ok"));
            },
            HttpBodyMode::Stream);
        QVERIFY(server.listen(0, QHostAddress::LocalHost));

        static constexpr int kPieces = 8;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest request = post(server.port());
            auto given = std::make_shared<int>(0);
            request.contentLength = kPieces * 1000;
            request.bodySource = [given]() -> QCoro::Task<QByteArray> {
                if (*given == kPieces)
                    co_return QByteArray();
                ++*given;
                // A reader that is slow to produce.
                co_await QCoro::sleepFor(kStall / 3);
                co_return QByteArray(1000, 'b');
            };
            QElapsedTimer clock;
            clock.start();
            const HttpClientResult result = co_await HttpClient::send(std::move(request));
            CO_VERIFY(result.ok());
            CO_COMPARE(result.status, 200);
            CO_VERIFY(clock.elapsed() > 2 * kStall.count());
        }));
        QCOMPARE(got, QByteArray(kPieces * 1000, 'b'));
    }

    // A peer that takes the whole body and then works on it longer than the
    // stall limit before it answers: the reply limit, not the stall limit,
    // bounds that wait.
    void answerAfterTheWholeBodyWaitsForTheReplyLimit()
    {
        HttpServer server;
        QByteArray got;
        server.route("POST", QStringLiteral("/receive"), [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            got = r.body;
            co_await QCoro::sleepFor(3 * kStall);
            co_return HttpResponse::text(200, QStringLiteral("ok"));
        });
        QVERIFY(server.listen(0, QHostAddress::LocalHost));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest request = post(server.port());
            request.body = QByteArray(10 * 1024, 'w');
            request.replyStallTimeout = 10 * kStall;
            const HttpClientResult result = co_await HttpClient::send(std::move(request));
            CO_VERIFY(result.ok());
            CO_COMPARE(result.status, 200);
        }));
        QCOMPARE(got.size(), 10 * 1024);
    }

    // An answer given before the body was taken (a refusal) is still the
    // result, not a stall.
    void earlyAnswerWinsOverTheStall()
    {
        RawPeer peer(RawPeer::Mode::RejectEarly);
        EndlessBody body;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            HttpClientRequest request = post(peer.serverPort());
            body.attach(request);
            const HttpClientResult result = co_await HttpClient::send(std::move(request));
            CO_VERIFY(result.ok());
            CO_COMPARE(result.status, 413);
        }));
    }
};

QTEST_GUILESS_MAIN(TestHttpClientStall)
#include "test_http_client_stall.moc"

// Outgoing connects waited for together, on 127.0.0.1: a connect ends with a
// socket the HTTP client can use, with the system's reason, or at its limit;
// hundreds of them wait at once without holding up one that can finish, and
// none leaves a socket behind.

#include "coro_test.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/tcp_connector.h"

#include <QDir>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// A port that takes no connection: listening with a backlog of zero, never
// accepting, its queue filled by one connection. Later handshakes get no
// answer, as from a host that is not there.
class SilentPort
{
public:
    SilentPort()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), len) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            qFatal("silent port cannot listen");
        port = ntohs(addr.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_filler, reinterpret_cast<sockaddr *>(&addr), len) != 0)
            qFatal("silent port cannot be filled");
    }
    ~SilentPort()
    {
        ::close(m_filler);
        ::close(m_listener);
    }
    quint16 port = 0;

private:
    int m_listener = -1;
    int m_filler = -1;
};

} // namespace

class TestTcpConnector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(TcpConnector::supported()); }

    void requestsGoThroughOrSayWhy()
    {
        HttpServer server;
        server.route("GET", "/hello", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(200, QStringLiteral("hello"));
        });
        QVERIFY(server.listen(0, kLoopback));
        // A port nothing listens on: taken and let go again.
        quint16 closedPort = 0;
        {
            HttpServer gone;
            QVERIFY(gone.listen(0, kLoopback));
            closedPort = gone.port();
        }
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            const HttpClientResult ok =
                co_await HttpClient::get(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("/hello"), 2s, 2s);
            CO_COMPARE(ok.error, HttpClientResult::Error::None);
            CO_COMPARE(ok.status, 200);
            CO_COMPARE(ok.body, QByteArray("hello"));

            const HttpClientResult refused =
                co_await HttpClient::get(QStringLiteral("127.0.0.1"), closedPort, QStringLiteral("/hello"), 2s, 2s);
            CO_COMPARE(refused.error, HttpClientResult::Error::ConnectFailed);
            CO_COMPARE(refused.errorString, QStringLiteral("Connection refused"));

            SilentPort silent;
            QElapsedTimer clock;
            clock.start();
            const HttpClientResult unanswered =
                co_await HttpClient::get(QStringLiteral("127.0.0.1"), silent.port, QStringLiteral("/hello"), 300ms, 2s);
            CO_COMPARE(unanswered.error, HttpClientResult::Error::ConnectTimeout);
            CO_VERIFY(clock.elapsed() >= 290);
        }));
        QCOMPARE(TcpConnector::pendingCount(), 0);
    }

    // What a sweep of a subnet does: hundreds of connects waiting at once.
    // One that can finish does not wait for them; all end at their limit
    // and close their sockets.
    void manyWaitTogether()
    {
        HttpServer server;
        server.route("GET", "/hello", [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(200, QStringLiteral("hello"));
        });
        QVERIFY(server.listen(0, kLoopback));
        SilentPort silent;
        const int before = openDescriptors();
        constexpr int kWaiting = 300;
        int timedOut = 0;
        int other = 0;
        std::vector<QCoro::Task<>> waits;
        for (int i = 0; i < kWaiting; ++i)
            waits.push_back([](quint16 port, int &timedOut, int &other) -> QCoro::Task<> {
                const TcpConnector::Result r =
                    co_await TcpConnector::connect(kLoopback, port, QDeadlineTimer(std::chrono::milliseconds(1500)));
                (r.timedOut && r.descriptor < 0 ? timedOut : other) += 1;
            }(silent.port, timedOut, other));
        QCOMPARE(TcpConnector::pendingCount(), kWaiting);
        QVERIFY(openDescriptors() >= before + kWaiting);

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            QElapsedTimer clock;
            clock.start();
            const HttpClientResult ok =
                co_await HttpClient::get(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("/hello"), 5s, 5s);
            CO_COMPARE(ok.status, 200);
            CO_VERIFY(clock.elapsed() < 1000);
            CO_COMPARE(TcpConnector::pendingCount(), kWaiting);
            for (auto &w : waits)
                co_await std::move(w);
        }));
        QCOMPARE(timedOut, kWaiting);
        QCOMPARE(other, 0);
        QCOMPARE(TcpConnector::pendingCount(), 0);
        QTRY_COMPARE(openDescriptors(), before);
    }
};

QTEST_GUILESS_MAIN(TestTcpConnector)
#include "test_tcp_connector.moc"

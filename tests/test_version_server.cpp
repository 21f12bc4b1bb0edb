// The version site, on 127.0.0.1 and ephemeral ports.

#include "coro_test.h"
#include "net/http_client.h"
#include "presence/version_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

using namespace std::chrono_literals;

namespace {

// Numeric IPv4 loopback, the address that QHostAddress::LocalHost binds. A name such as localhost
// could resolve to ::1 first, where nothing listens.
const QString kHost = QStringLiteral("127.0.0.1");

// Sends one request and yields the client's result as it is, so a caller can check a failed
// connection as well as a status. The arguments are copied into r before the await, and r lives in
// this coroutine's frame until the reply is in.
QCoro::Task<HttpClientResult> request(quint16 port, const QByteArray &method, const QString &path,
                                      const QByteArray &body = {})
{
    HttpClientRequest r;
    r.host = kHost;
    r.port = port;
    r.method = method;
    r.path = path;
    r.body = body;
    r.connectTimeout = 3s;
    r.replyTimeout = 3s;
    co_return co_await HttpClient::send(r);
}

// Global because a Qt message handler is a plain function pointer and cannot carry captured state.
// A test that uses it clears it first.
QStringList g_messages;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_messages << text;
}

} // namespace

class TestVersionServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before every test function and again for each data row, so each one gets a
    // fresh server. Port 0 lets the system choose a free port, which callers then read from
    // port().
    void init()
    {
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await VersionServer::start(0, QHostAddress::LocalHost); }));
        // start() yields no result, so a port other than 0 is the sign that the server listens.
        QVERIFY(VersionServer::port() != 0);
    }
    // Runs after a failed test too. After takenPortIgnored the port is already 0, so stop() must
    // also complete with nothing listening.
    void cleanup()
    {
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await VersionServer::stop(); }));
        QCOMPARE(VersionServer::port(), quint16(0));
    }

    void pageServed()
    {
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> {
            auto r = co_await request(VersionServer::port(), "GET", "/");
            CO_COMPARE(r.status, 200);
            CO_COMPARE(r.header("content-type"), QByteArray("text/html; charset=utf-8"));
            CO_COMPARE(r.body, VersionServer::page());
        }));
        // The parts of the page in their order.
        const QByteArray page = VersionServer::page();
        const QList<QByteArray> parts = {"<!DOCTYPE html>",
                                         "<html lang=\"en\">",
                                         "<meta charset=\"UTF-8\">",
                                         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                                         "<title>Wispernest</title>",
                                         "font-family: sans-serif",
                                         "display: flex; flex-direction: column;",
                                         "align-items: center; justify-content: center; min-height: 100vh;",
                                         "margin: 0",
                                         "background: #f4f8fb",
                                         "color: #0f2030",
                                         "h1 { font-size: 2rem; margin-bottom: 8px; }",
                                         "p { color: #6b7a8b; margin-bottom: 32px; font-size: 1rem; }",
                                         "background: #1976d2",
                                         "color: #fff",
                                         "text-decoration: none",
                                         "padding: 16px 40px",
                                         "border-radius: 10px",
                                         "font-size: 1.1rem",
                                         "font-weight: 600",
                                         "a:hover { background: #1565c0; }",
                                         "<h1>Wispernest</h1>",
                                         "<p>Version 1.0.0+125</p>",
                                         "<a href=\"/apk\">Download APK</a>",
                                         "</html>"};
        qsizetype at = 0;
        // Each search begins where the previous part ended: with "<!DOCTYPE html>" found at 0, the
        // next one starts at 15. A part that exists but stands too early is therefore not found,
        // and the failure prints that part.
        for (const QByteArray &part : parts) {
            const qsizetype found = page.indexOf(part, at);
            QVERIFY2(found >= 0, part.constData());
            at = found + part.size();
        }
    }

    void versionJson()
    {
        // A query string must not change which answer is chosen.
        const QStringList paths = {QStringLiteral("/version"), QStringLiteral("/version?x=1")};
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            for (const QString &path : paths) {
                auto r = co_await request(VersionServer::port(), "GET", path);
                CO_COMPARE(r.status, 200);
                CO_COMPARE(r.header("content-type"), QByteArray("application/json; charset=utf-8"));
                // Objects are compared, so spacing does not matter but an extra member fails. The
                // version text also stands in the page parts of pageServed; the two change
                // together.
                const QJsonObject expected{{QStringLiteral("version"), QStringLiteral("1.0.0+125")}};
                CO_COMPARE(QJsonDocument::fromJson(r.body).object(), expected);
            }
        }));
    }

    void notFound_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::newRow("POST /") << QByteArray("POST") << "/";
        QTest::newRow("GET /apk") << QByteArray("GET") << "/apk";
        QTest::newRow("installer name") << QByteArray("GET") << "/wispernest-1.apk";
        // This row and the next one pin exact matching: a prefix match on "/version" would answer
        // both with 200.
        QTest::newRow("near miss") << QByteArray("GET") << "/versions";
        QTest::newRow("trailing slash") << QByteArray("GET") << "/version/";
        QTest::newRow("PUT /version") << QByteArray("PUT") << "/version";
        QTest::newRow("DELETE /") << QByteArray("DELETE") << "/";
    }
    void notFound()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            QByteArray body;
            // The other methods carry one byte, so the 404 is also checked for a request that has
            // a body.
            if (method != "GET")
                body = "x";
            auto r = co_await request(VersionServer::port(), method, path, body);
            // ok() holds although the status is 404: it tells that an exchange took place, not
            // that the server agreed.
            CO_VERIFY(r.ok());
            CO_COMPARE(r.status, 404);
            CO_COMPARE(r.body, QByteArray());
            CO_COMPARE(r.header("content-type"), QByteArray());
            CO_COMPARE(r.header("content-length"), QByteArray("0"));
        }));
    }

    void secondStartReplacesFirst()
    {
        const quint16 first = VersionServer::port();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await VersionServer::start(0, QHostAddress::LocalHost);
            const quint16 second = VersionServer::port();
            // The first port is still in init's hands when start() is called again, so a different
            // number shows that a new listener was opened.
            CO_VERIFY(second != 0 && second != first);
            auto old = co_await request(first, "GET", "/version");
            // ConnectFailed rather than ReplyTimeout: the old listener is closed, not merely
            // silent.
            CO_COMPARE(old.error, HttpClientResult::Error::ConnectFailed);
            auto now = co_await request(second, "GET", "/version");
            CO_COMPARE(now.status, 200);
        }));
    }

    // A taken port: nothing is served, nothing is logged, the owner keeps it.
    void takenPortIgnored()
    {
        QTcpServer owner;
        QVERIFY(owner.listen(QHostAddress::LocalHost, 0));
        g_messages.clear();
        const auto previous = qInstallMessageHandler(captureMessage);
        const bool done = wn::runCoro(
            [&]() -> QCoro::Task<> { co_await VersionServer::start(owner.serverPort(), QHostAddress::LocalHost); });
        // The handler is put back before the first check, because a failing QVERIFY returns at
        // once and would leave captureMessage installed for the tests that follow. That is why the
        // outcome waits in done.
        qInstallMessageHandler(previous);
        QVERIFY(done);
        // init had a server running, so port 0 also shows that a failed start does not leave the
        // earlier one in place.
        QCOMPARE(VersionServer::port(), quint16(0));
        QCOMPARE(g_messages, QStringList());
        QVERIFY(owner.isListening());
    }
};

QTEST_GUILESS_MAIN(TestVersionServer)
#include "test_version_server.moc"

// The subnet sweep on loopback: 127.0.0.1..254 stand in for the /24, and two
// ephemeral ports stand in for the receive-mode and background ports. Hosts
// are HTTP servers bound to single 127.0.0.x addresses.

#include "coro_test.h"

#include "net/http_client.h"
#include "net/http_server.h"
#include "pairing/proof_challenges.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"

#include <QCoro/QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <memory>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#include <vector>

using namespace std::chrono_literals;

namespace {

QString host(int h)
{
    return QStringLiteral("127.0.0.%1").arg(h);
}

// A handler that answers `body` with `status` after `delay`.
HttpHandler answer(int status, QByteArray body, std::chrono::milliseconds delay = 0ms)
{
    return [=](const HttpRequest &) -> QCoro::Task<HttpResponse> {
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        HttpResponse r = HttpResponse::jsonBytes(status, body);
        co_return r;
    };
}

} // namespace

class TestDiscoveryService : public QObject
{
    Q_OBJECT

    // Loopback hosts of one test: servers on the stand-in ports.
    std::vector<std::unique_ptr<HttpServer>> servers;
    std::vector<std::unique_ptr<QTcpServer>> silent;
    quint16 receivePort = 0;
    quint16 backgroundPort = 0;

    bool serve(int h, quint16 port, const HttpHandler &handler)
    {
        auto server = std::make_unique<HttpServer>();
        server->route("GET", QStringLiteral("/discover"), handler);
        if (!server->listen(port, QHostAddress(host(h))))
            return false;
        servers.push_back(std::move(server));
        return true;
    }

    // Picks two ports that are free on the addresses the test uses.
    void pickPorts(const QList<int> &hosts)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            QTcpServer a, b;
            if (!a.listen(QHostAddress(host(hosts.first())), 0) || !b.listen(QHostAddress(host(hosts.first())), 0))
                continue;
            bool free = true;
            for (int h : hosts) {
                QTcpServer ta, tb;
                if (h != hosts.first()
                    && (!ta.listen(QHostAddress(host(h)), a.serverPort())
                        || !tb.listen(QHostAddress(host(h)), b.serverPort()))) {
                    free = false;
                    break;
                }
            }
            if (free) {
                receivePort = a.serverPort();
                backgroundPort = b.serverPort();
                return;
            }
        }
        QFAIL("no pair of ports free on the loopback hosts");
    }

    QList<DeviceEntry> sweep()
    {
        QList<DeviceEntry> result;
        const bool done = wn::runCoro(
            [&]() -> QCoro::Task<> {
                DiscoveryService discovery;
                result = co_await discovery.scanForDevices();
            },
            20000);
        Q_UNUSED(done);
        return result;
    }

private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        DiscoveryService::resetForTest();
        DeviceIdentity::resetForTest();
    }

    void cleanup()
    {
        servers.clear();
        silent.clear();
        DiscoveryService::resetForTest();
    }

    // Entry rules, bad replies, the own address and a hung host in one sweep
    // of 127.0.0.1..254.
    void sweepOfSubnet()
    {
        const QList<int> hosts{4, 5, 6, 7, 8, 9, 10, 11};
        pickPorts(hosts);
        if (QTest::currentTestFailed())
            return;
        const quint16 rx = receivePort, bg = backgroundPort;

        // .4 answers late and only on the receive-mode port: listed last
        // although its address comes first.
        QVERIFY(serve(4, rx, answer(200, R"({"name":"Late","platform":"ios"})", 1000ms)));
        // .5 answers on both ports, the background one first: listed once,
        // via 4567, with the receive-mode reply, at the place of its first
        // entry.
        QVERIFY(serve(5, rx, answer(200, R"({"name":"Both","platform":"android"})", 300ms)));
        QVERIFY(serve(5, bg, answer(200, R"({"name":"BothBg","platform":"windows"})")));
        // .6 is a running device of ours, background port only.
        QVERIFY(serve(6, bg, [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); }));
        // .7: the receive-mode reply first, without platform; the late
        // background reply must not replace it.
        QVERIFY(serve(7, rx, answer(200, R"({"name":"Fast"})")));
        QVERIFY(serve(7, bg, answer(200, R"({"name":"FastBg","platform":"linux"})", 300ms)));
        // .8 and .9: replies that do not make an entry.
        QVERIFY(serve(8, rx, answer(200, "not json")));
        QVERIFY(serve(8, bg, answer(200, R"({"name":5,"platform":"linux"})")));
        QVERIFY(serve(9, rx, answer(404, R"({"name":"NotFound"})")));
        QVERIFY(serve(9, bg, answer(200, "{\"name\":\"\xff\xfe\"}")));
        // .10 is this device: never probed.
        QVERIFY(serve(10, rx, answer(200, R"({"name":"Me"})")));
        QVERIFY(serve(10, bg, answer(200, R"({"name":"Me"})")));
        // .11 accepts connections and never answers.
        auto hung = std::make_unique<QTcpServer>();
        QVERIFY(hung->listen(QHostAddress(host(11)), rx));
        silent.push_back(std::move(hung));

        DiscoveryService::options.subnet = QStringLiteral("127.0.0");
        DiscoveryService::options.ownIp = host(10);
        DiscoveryService::options.receivePort = rx;
        DiscoveryService::options.backgroundPort = bg;
        DiscoveryService::options.replyTimeout = 2500ms;

        const QList<DeviceEntry> result = sweep();

        QString ownName;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { ownName = co_await DeviceIdentity::getName(); }));

        QHash<QString, DeviceEntry> byIp;
        QStringList order;
        for (const DeviceEntry &e : result) {
            QVERIFY2(!byIp.contains(e.value("ip").toString()), "one entry per address");
            byIp.insert(e.value("ip").toString(), e);
            order << e.value("ip").toString();
        }
        QCOMPARE(QSet<QString>(order.begin(), order.end()), (QSet<QString>{host(4), host(5), host(6), host(7)}));
        QCOMPARE(order.last(), host(4));

        auto entry = [](QString name, QString ip, QString via, QString platform) {
            return DeviceEntry{{"name", name}, {"ip", ip}, {"discoveredVia", via}, {"platform", platform}};
        };
        QCOMPARE(byIp.value(host(4)), entry("Late", host(4), "4567", "ios"));
        QCOMPARE(byIp.value(host(5)), entry("Both", host(5), "4567", "android"));
        QCOMPARE(byIp.value(host(6)), entry(ownName, host(6), "4569", DiscoveryService::ownPlatform()));
        QCOMPARE(byIp.value(host(7)), entry("Fast", host(7), "4567", "unknown"));
    }

    // A sweep opens a socket per probe, all at once. Under a low limit on
    // open files (256 is a common default) the later probes could not even
    // create their sockets and a device there would silently go unseen.
    void sweepUnderLowOpenFileLimit()
    {
#ifndef Q_OS_UNIX
        QSKIP("no limit on open files here");
#else
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // A low hard limit is raised for the test where that is allowed (root).
        if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024) {
            rlimit raised = saved;
            raised.rlim_max = 1024;
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
                QSKIP("the hard limit on open files is too low for a sweep and cannot be raised");
        }
        const QList<int> hosts{250};
        pickPorts(hosts);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(serve(250, receivePort, answer(200, R"({"name":"Far","platform":"linux"})")));
        DiscoveryService::options.subnet = QStringLiteral("127.0.0");
        DiscoveryService::options.ownIp = host(1);
        DiscoveryService::options.receivePort = receivePort;
        DiscoveryService::options.backgroundPort = backgroundPort;

        rlimit low{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &low), 0);
        low.rlim_cur = 256;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
        const QList<DeviceEntry> result = sweep();
        setrlimit(RLIMIT_NOFILE, &saved);

        QCOMPARE(result.size(), 1);
        QCOMPARE(result.first().value("ip").toString(), host(250));
        QCOMPARE(result.first().value("name").toString(), QStringLiteral("Far"));
#endif
    }

    void noNetworkGivesEmptyList()
    {
        DiscoveryService::options.subnet = QString();
        QVERIFY(sweep().isEmpty());
    }

    // What a peer sees of our "/discover" reply on the wire: the name and
    // platform a plain peer reads, in that order, then a challenge issued to
    // the asking address, a new one for every probe.
    void discoverReplyOnTheWire()
    {
        ProofChallenges::resetForTest();
        HttpServer server;
        server.route("GET", QStringLiteral("/discover"),
                     [](const HttpRequest &r) { return DiscoveryService::discoverReply(r.remoteIp()); });
        QVERIFY(server.listen(0, QHostAddress::LocalHost));

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            const QString name = co_await DeviceIdentity::getName();
            CO_VERIFY(!name.isEmpty());
            QList<QByteArray> challenges;
            for (int i = 0; i < 3; ++i) {
                const HttpClientResult reply = co_await HttpClient::get(QStringLiteral("127.0.0.1"), server.port(),
                                                                        QStringLiteral("/discover"), 2000ms, 2000ms);
                CO_VERIFY(reply.ok());
                CO_COMPARE(reply.status, 200);
                CO_COMPARE(reply.header("content-type"), QByteArray("application/json"));
                const QByteArray plain = QStringLiteral(R"({"name":"%1","platform":"%2",)")
                                             .arg(name, DiscoveryService::ownPlatform())
                                             .toUtf8();
                CO_VERIFY(reply.body.startsWith(plain));
                const std::optional<QByteArray> challenge = ProofChallenges::fromDiscoverReply(reply.body);
                CO_VERIFY(challenge);
                CO_COMPARE(reply.body, plain + "\"challenge\":\"" + challenge->toBase64() + "\"}");
                CO_VERIFY(!challenges.contains(*challenge));
                challenges.append(*challenge);
                // What a sweep makes of it is unchanged.
                const auto entry = DiscoveryService::parseReply(reply.body, QStringLiteral("127.0.0.1"), "4569");
                CO_VERIFY(entry);
                CO_COMPARE(entry->value("name").toString(), name);
            }
            // Issued to the asking address, for it alone, once.
            CO_VERIFY(!ProofChallenges::take(QStringLiteral("127.0.0.2"), challenges[0]));
            CO_VERIFY(ProofChallenges::take(QStringLiteral("127.0.0.1"), challenges[0]));
            CO_VERIFY(!ProofChallenges::take(QStringLiteral("127.0.0.1"), challenges[0]));
        }));
    }

    // A flood of "/discover" from one address or from many keeps the table
    // of challenges bounded: per address and in all, the oldest dropped
    // first, the newest still good.
    void discoverFloodKeepsChallengesBounded()
    {
        ProofChallenges::resetForTest();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            const QString flooder = QStringLiteral("10.1.0.1");
            QList<QByteArray> fromFlooder;
            for (int i = 0; i < 50; ++i) {
                const HttpResponse r = co_await DiscoveryService::discoverReply(flooder);
                fromFlooder.append(*ProofChallenges::fromDiscoverReply(r.body));
            }
            CO_COMPARE(ProofChallenges::held(), ProofChallenges::kPerAddress);
            CO_VERIFY(!ProofChallenges::take(flooder, fromFlooder.first()));
            CO_VERIFY(ProofChallenges::take(flooder, fromFlooder.last()));

            QByteArray first;
            QByteArray last;
            const int many = 3 * ProofChallenges::kMaxChallenges;
            for (int i = 0; i < many; ++i) {
                const QString address = QStringLiteral("10.2.%1.%2").arg(i / 250).arg(i % 250);
                const HttpResponse r = co_await DiscoveryService::discoverReply(address);
                const QByteArray challenge = *ProofChallenges::fromDiscoverReply(r.body);
                if (i == 0)
                    first = challenge;
                last = challenge;
                CO_VERIFY(ProofChallenges::held() <= ProofChallenges::kMaxChallenges);
            }
            CO_COMPARE(ProofChallenges::held(), ProofChallenges::kMaxChallenges);
            CO_VERIFY(!ProofChallenges::take(QStringLiteral("10.2.0.0"), first));
            const int n = many - 1;
            CO_VERIFY(ProofChallenges::take(QStringLiteral("10.2.%1.%2").arg(n / 250).arg(n % 250), last));
        }));
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryService)
#include "test_discovery_service.moc"

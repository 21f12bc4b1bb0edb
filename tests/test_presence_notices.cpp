// The sending side of the presence messages: announces to saved devices and
// the notices about a live connection, each received by a stand-in peer on
// 127.0.0.1 (ephemeral ports).

#include "coro_test.h"

#include "net/http_server.h"
#include "pairing/trusted_device_service.h"
#include "platform/preferences_store.h"
#include "presence/announce_service.h"
#include "presence/disconnect_notifier.h"
#include "presence/discovery_service.h"
#include "presence/pending_name_change_service.h"

#include <QCoro/QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

// A copy of what the tests inspect in a request, so it can be read after the handler that received
// it has finished.
struct Received
{
    QByteArray method;
    QString path;
    HttpHeaderList headers;
    QByteArray body;
    QString remoteIp;

    QByteArray header(QByteArrayView name) const { return httpHeaderValue(headers, name); }
    // Tells a missing header from one sent with an empty value. Comparing values cannot do that,
    // because a null and an empty QByteArray compare equal.
    bool hasHeader(QByteArrayView name) const
    {
        for (const auto &h : headers)
            if (QByteArrayView(h.first).compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

// A peer's background server: records every request, answers `status`.
struct StandInPeer
{
    HttpServer server;
    QList<Received> requests;
    int status = 200;

    StandInPeer()
    {
        // No other route is registered, so every path ends up here. The request is recorded before
        // the answer goes out, so a sender that has its reply can count on the entry being in
        // `requests`. `status` is read per request and may be changed after listen(). The lambda
        // holds `this`, so the object must stay at its address.
        server.setFallback([this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            requests.append({r.method, r.path, r.headers, r.body, r.remoteIp()});
            co_return HttpResponse::text(status, QStringLiteral("ok"));
        });
    }
    // Port 0 lets the system pick a free port, so port() is meaningful only after this has
    // succeeded.
    bool listen() { return server.listen(0, QHostAddress::LocalHost); }
    quint16 port() const { return server.port(); }

    int count(const QString &path) const
    {
        int n = 0;
        for (const Received &r : requests)
            n += r.path == path ? 1 : 0;
        return n;
    }
};

// A peer that accepts connections and never answers.
struct SilentPeer
{
    QTcpServer server;
    QList<QTcpSocket *> accepted;
    int hungUp = 0;

    bool listen()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        // One newConnection signal may stand for several waiting connections, so the loop drains
        // the queue. The sockets belong to the server as its children, and `accepted` only points
        // at them. `hungUp` rises once for each connection that ends, and since nothing here
        // closes one, that means the sender did.
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                accepted.append(s);
                QObject::connect(s, &QTcpSocket::disconnected, s, [this] { ++hungUp; });
            }
        });
        return true;
    }
    quint16 port() const { return server.serverPort(); }
};

// A port on which nobody listens.
quint16 closedPort()
{
    // Binds a free port just to learn its number, then releases it so that a connection there is
    // refused. A return of 0 means that no port could be bound, and callers have to check for it.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Collects the presence lines (the announcer's); everything else goes on as before.
class AnnounceLog
{
public:
    AnnounceLog()
    {
        // Set before the handler is installed, so that the handler finds the instance from its
        // first message on. The destructor goes the other way round: it restores the old handler,
        // then clears the pointer. With a single static pointer, only one log may be alive at a
        // time.
        s_current = this;
        m_previous = qInstallMessageHandler(&AnnounceLog::handle);
    }
    ~AnnounceLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The category has to match exactly, and it may be null, which qstrcmp must not be left to
        // decide. A matching line is kept and not passed on, so it does not show up in the test
        // output.
        if (s_current && context.category && qstrcmp(context.category, "wispernest.presence") == 0) {
            s_current->lines.append(message);
            return;
        }
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }
    // A Qt message handler is a plain function pointer and cannot capture anything, so this static
    // leads it to the live instance.
    static inline AnnounceLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};

void saveDevice(const QString &name, const std::optional<QString> &lastIp)
{
    TrustedDeviceService::add(name, name, TrustedDeviceService::typeFriend);
    // Without a value the device is saved but no address is ever recorded for it, which is the
    // case that announces have to skip.
    if (lastIp)
        TrustedDeviceService::updateLastIp(name, *lastIp);
}

// Answers the addresses of `sequence` one per call, then its last one.
std::function<QCoro::Task<QString>()> addressSequence(QStringList sequence, std::shared_ptr<int> calls)
{
    // The counter is shared because the function is copied into the service while the test goes on
    // reading the count.
    return [sequence, calls]() -> QCoro::Task<QString> {
        const int i = (*calls)++;
        co_return sequence.isEmpty() ? QString() : sequence.value(qMin(i, int(sequence.size()) - 1));
    };
}

} // namespace

// Lets a test data column hold a function that starts a coroutine. The macro has to stand outside
// any namespace and before the class that uses the type.
Q_DECLARE_METATYPE(std::function<QCoro::Task<>()>)

class TestPresenceNotices : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Numbers the preference files, so each test and each data row starts with a file of its own.
    int prefsN = 0;
    std::unique_ptr<StandInPeer> peer;

    // Every request started before this one has reached the peer by the time
    // it arrives: each notice connects at once when started, and the peer
    // accepts connections in order.
    void barrier()
    {
        // Counts from the present number, so it can be used more than once in a test. Tests call
        // it before asserting that something did not arrive, since a bare count could simply be
        // too early. It leaves a /nameupdate entry of its own in `requests`, and it needs the
        // notifier's port to point at `peer`.
        const int before = peer->count(QStringLiteral("/nameupdate"));
        // The returned task is dropped on purpose: a QCoro task starts when called and runs on
        // without its handle, while the wait below keeps the event loop turning.
        DisconnectNotifier::notifyNameChange(kLoopback, QStringLiteral("barrier"));
        QTRY_COMPARE_WITH_TIMEOUT(peer->count(QStringLiteral("/nameupdate")), before + 1, 5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Redirects the standard paths to test locations, so a run does not touch the user's own
        // data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    void init()
    {
        // Runs before every test and every data row. The ports and sources are set after the
        // resets, so that no reset can undo them.
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsN)));
        TrustedDeviceService::resetForTest();
        AnnounceService::resetForTest();
        DisconnectNotifier::resetForTest();
        PendingNameChangeService::resetForTest();
        peer = std::make_unique<StandInPeer>();
        QVERIFY(peer->listen());
        AnnounceService::options.port = peer->port();
        // Shrinks the waits between address looks to a hundredth, 500 ms to 5 ms for example. The
        // log lines still name the unscaled times, and the retry tests rely on that.
        AnnounceService::options.delayScale = 0.01;
        DisconnectNotifier::options.port = peer->port();
        AnnounceService::nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo-4821"); };
        AnnounceService::addressSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };
    }

    void cleanup()
    {
        peer.reset();
        AnnounceService::resetForTest();
        DisconnectNotifier::resetForTest();
        TrustedDeviceService::resetForTest();
        PreferencesStore::resetForTest();
    }

    // One announce per saved device with a last address, in wire form.
    void announceGoesToEverySavedDeviceWithAnAddress()
    {
        // Two of the three devices have an address, so two announces are expected. Both share the
        // same address, which shows that sends go per device and are not merged by address.
        saveDevice(QStringLiteral("Desk"), kLoopback);
        saveDevice(QStringLiteral("NoAddress"), std::nullopt);
        saveDevice(QStringLiteral("Laptop"), kLoopback);
        AnnounceService::nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Zoë \"Desk\""); };

        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await AnnounceService::announceToTrusted(); }));
        // announceToTrusted returns before its sends are done, so their arrival has to be waited
        // for. The barrier and second count then rule out a third announce.
        QTRY_COMPARE_WITH_TIMEOUT(peer->count(QStringLiteral("/announce")), 2, 5000);
        barrier();
        QCOMPARE(peer->count(QStringLiteral("/announce")), 2);

        // Both announces had arrived before the barrier's request was sent, so the first entry is
        // an announce.
        const Received &r = peer->requests.first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.header("content-type"), QByteArray("application/json"));
        // Members in wire order, UTF-8, escaped as JSON.
        const QByteArray expected = "{\"fromName\":\"Zo\xc3\xab \\\"Desk\\\"\",\"fromIp\":\"127.0.0.1\",\"platform\":\""
                                    + DiscoveryService::ownPlatform().toUtf8() + "\"}";
        QCOMPARE(r.body, expected);
        const QJsonObject parsed = QJsonDocument::fromJson(r.body).object();
        QCOMPARE(parsed.value("fromName").toString(), QStringLiteral("Zoë \"Desk\""));
    }

    void announceNeedsSavedDevicesAndAnAddress_data()
    {
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("address");
        // Each row takes away just one of the two conditions, so each is shown to be enough to
        // stop the announce.
        QTest::newRow("no saved device") << false << kLoopback;
        QTest::newRow("no own address") << true << QString();
    }

    void announceNeedsSavedDevicesAndAnAddress()
    {
        QFETCH(bool, saved);
        QFETCH(QString, address);
        if (saved)
            saveDevice(QStringLiteral("Desk"), kLoopback);
        AnnounceService::addressSource = [address]() -> QCoro::Task<QString> { co_return QString(address); };
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await AnnounceService::announceToTrusted(); }));
        barrier();
        QCOMPARE(peer->count(QStringLiteral("/announce")), 0);
    }

    // The wait for an own address: up to four looks, 500/1000/2000 ms apart.
    void retryScheduleWaitsForTheAddress_data()
    {
        QTest::addColumn<QStringList>("addresses"); // one per look
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<int>("looks");
        QTest::addColumn<int>("announces");

        const QStringList retries{"IP not ready — retry 1 (500 ms)", "IP not ready — retry 2 (1000 ms)",
                                  "IP not ready — retry 3 (2000 ms)"};
        // `looks` counts the looks of the wait alone, and `announces` is 0 or 1.
        QTest::newRow("address at once") << QStringList{kLoopback} << QStringList{} << 1 << 1;
        QTest::newRow("address at the second look") << QStringList{"", kLoopback} << retries.mid(0, 1) << 2 << 1;
        QTest::newRow("address at the fourth look") << QStringList{"", "", "", kLoopback} << retries << 4 << 1;
        // The single empty entry is repeated for every call, so all four looks fail: three log a
        // retry, the fourth gives up.
        QTest::newRow("no address at all")
            << QStringList{""} << (retries + QStringList{"Gave up waiting for IP after retries"}) << 4 << 0;
    }

    void retryScheduleWaitsForTheAddress()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QStringList, log);
        QFETCH(int, looks);
        QFETCH(int, announces);
        saveDevice(QStringLiteral("Desk"), kLoopback);
        auto calls = std::make_shared<int>(0);
        AnnounceService::addressSource = addressSequence(addresses, calls);

        AnnounceLog captured;
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await AnnounceService::announceToTrustedWithRetry(); }));
        QCOMPARE(captured.lines, log);
        // The looks of the wait, plus the one announceToTrusted makes itself.
        QCOMPARE(*calls, looks + announces);
        QTRY_COMPARE_WITH_TIMEOUT(peer->count(QStringLiteral("/announce")), announces, 5000);
        barrier();
        QCOMPARE(peer->count(QStringLiteral("/announce")), announces);
    }

    // Two calls while the address is missing: the older one gives up at its
    // next look, only the newer one announces.
    void onlyTheLatestCallAnnounces()
    {
        saveDevice(QStringLiteral("Desk"), kLoopback);
        auto calls = std::make_shared<int>(0);
        // Calls 0 and 1 are the first looks of the two waits and find nothing. Call 2 is the newer
        // wait's second look and succeeds, and call 3, made by announceToTrusted, gets the
        // repeated last entry.
        AnnounceService::addressSource = addressSequence({"", "", kLoopback}, calls);
        AnnounceLog captured;

        QVERIFY(wn::runCoro([]() -> QCoro::Task<> {
            // Both tasks start when called, so the second is under way while the first sits in its
            // retry wait. Awaiting each one only after both have started keeps them overlapping.
            auto first = AnnounceService::announceToTrustedWithRetry();
            auto second = AnnounceService::announceToTrustedWithRetry();
            co_await first;
            co_await second;
        }));
        // Each call looked once and logged its first retry; the older one
        // then stopped without looking again or giving up aloud.
        QCOMPARE(captured.lines, QStringList(2, "IP not ready — retry 1 (500 ms)"));
        // Two first looks, one second look by the newer call and one by announceToTrusted. A fifth
        // would mean that the older call had looked again.
        QCOMPARE(*calls, 4);
        QTRY_COMPARE_WITH_TIMEOUT(peer->count(QStringLiteral("/announce")), 1, 5000);
        barrier();
        QCOMPARE(peer->count(QStringLiteral("/announce")), 1);
    }

    // Every notice in wire form, as the peer's server receives it.
    void noticeRequestShapes_data()
    {
        // The rows hold functions, not running sends, because Qt Test builds the data before
        // init() has set the peer's port for the row.
        QTest::addColumn<std::function<QCoro::Task<>()>>("send");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("fromIpHeader"); // absent when null
        QTest::addColumn<QByteArray>("contentType");  // absent when null
        QTest::addColumn<QByteArray>("body");

        // The only notice that carries its address in a header and has no body; the others send
        // JSON. The first argument is where the notice goes, the second what the peer is told, and
        // they differ here so that a mix-up would show.
        QTest::newRow("disconnect") << std::function<QCoro::Task<>()>(
            [] { return DisconnectNotifier::notify(kLoopback, "10.20.0.5"); })
                                    << "/disconnect" << QByteArray("10.20.0.5") << QByteArray() << QByteArray();
        QTest::newRow("connection window")
            << std::function<QCoro::Task<>()>(
                   [] { return DisconnectNotifier::notifySettings(kLoopback, "10.20.0.5", 90, "Oslo-4821"); })
            << "/settings" << QByteArray() << QByteArray("application/json")
            << QByteArray(R"({"minutes":90,"senderName":"Oslo-4821","senderIP":"10.20.0.5"})");
        // The quotes and the line break in the name have to arrive as JSON escapes, not as raw
        // characters.
        QTest::newRow("name change") << std::function<QCoro::Task<>()>(
            [] { return DisconnectNotifier::notifyNameChange(kLoopback, "Bergen \"2\"\n"); })
                                     << "/nameupdate" << QByteArray() << QByteArray("application/json")
                                     << QByteArray("{\"name\":\"Bergen \\\"2\\\"\\n\"}");
        QTest::newRow("trust revoked") << std::function<QCoro::Task<>()>([] {
            return DisconnectNotifier::notifyDemotion(kLoopback, "Oslo-4821");
        }) << "/demote-trust" << QByteArray()
                                       << QByteArray("application/json") << QByteArray(R"({"deviceName":"Oslo-4821"})");
    }

    void noticeRequestShapes()
    {
        QFETCH(std::function<QCoro::Task<>()>, send);
        QFETCH(QString, path);
        QFETCH(QByteArray, fromIpHeader);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);

        QVERIFY(wn::runCoro([send]() -> QCoro::Task<> { co_await send(); }));
        // Needs no waiting, because the peer records a request before it answers and the send has
        // been awaited to its end.
        QCOMPARE(peer->requests.size(), 1);
        const Received &r = peer->requests.first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.path, path);
        QCOMPARE(r.hasHeader("x-from-ip"), !fromIpHeader.isNull());
        QCOMPARE(r.header("x-from-ip"), fromIpHeader);
        // A row with a null type only demands that the type is not JSON, so a default type added
        // to an empty POST would pass too.
        QCOMPARE(r.hasHeader("content-type") && r.header("content-type") == "application/json", !contentType.isNull());
        QCOMPARE(r.body, body);
    }

    // A peer that refuses, fails or never answers: every send ends on its
    // own, within its bound, silently, and a silent peer's connection is let
    // go. The announce never waits for its sends at all.
    void failuresAreSilentAndBounded_data()
    {
        QTest::addColumn<QString>("peerKind"); // "refused", "error status", "silent"
        QTest::newRow("refused") << "refused";
        QTest::newRow("error status") << "error status";
        QTest::newRow("silent") << "silent";
    }

    void failuresAreSilentAndBounded()
    {
        QFETCH(QString, peerKind);
        // Listens only in the "silent" row; in the others it stays idle.
        SilentPeer silent;
        quint16 port = peer->port();
        if (peerKind == QLatin1String("refused")) {
            port = closedPort();
            QVERIFY(port != 0);
        } else if (peerKind == QLatin1String("error status")) {
            peer->status = 500;
        } else {
            QVERIFY(silent.listen());
            port = silent.port();
        }
        AnnounceService::options.port = port;
        // Short bounds keep the silent row quick: four awaited notices of at most about 200 ms
        // each take some 800 ms, far below the 10000 ms allowed for the whole run.
        AnnounceService::options.replyTimeout = 200ms;
        DisconnectNotifier::options.port = port;
        DisconnectNotifier::options.replyTimeout = 200ms;
        DisconnectNotifier::options.demotionReplyTimeout = 200ms;
        saveDevice(QStringLiteral("Desk"), kLoopback);

        AnnounceLog captured;
        QVERIFY(wn::runCoro(
            [&]() -> QCoro::Task<> {
                // The announce returns while its send is still under way.
                co_await AnnounceService::announceToTrusted();
                // No connection may have ended yet. Had the announce waited out its reply timeout,
                // the sender would already have hung up. CO_COMPARE is used because QCOMPARE
                // contains a plain return, which a coroutine does not allow.
                if (peerKind == QLatin1String("silent"))
                    CO_COMPARE(silent.hungUp, 0);
                co_await DisconnectNotifier::notify(kLoopback, kLoopback);
                co_await DisconnectNotifier::notifySettings(kLoopback, kLoopback, 30, "Oslo-4821");
                co_await DisconnectNotifier::notifyNameChange(kLoopback, "Bergen-1234");
                co_await DisconnectNotifier::notifyDemotion(kLoopback, "Oslo-4821");
            },
            10000));
        // Holds for all three kinds of peer: a failed send writes nothing to the presence log. For
        // the refused port, this and the run ending in time are the whole check.
        QVERIFY(captured.lines.isEmpty());
        if (peerKind == QLatin1String("silent")) {
            // Announce plus four notices: each connection closed by its sender.
            QTRY_COMPARE_WITH_TIMEOUT(silent.hungUp, 5, 5000);
            // Checked once all five have hung up. A larger number would mean that some send had
            // connected again after its timeout.
            QCOMPARE(silent.accepted.size(), 5);
        } else if (peerKind == QLatin1String("error status")) {
            // The announce may still be on its way when the notices are done, so the total of five
            // is waited for.
            QTRY_COMPARE_WITH_TIMEOUT(peer->requests.size(), 5, 5000);
        }
    }

    void pendingRenamesByAddress()
    {
        QVERIFY(!PendingNameChangeService::get("10.0.0.7"));
        PendingNameChangeService::add("10.0.0.7", "Bergen-1234");
        PendingNameChangeService::add("10.0.0.7", "Bergen-5678"); // a later rename wins
        PendingNameChangeService::add("10.0.0.8", "");            // nothing to remember
        PendingNameChangeService::add("", "Trondheim-1111");
        QCOMPARE(PendingNameChangeService::get("10.0.0.7"), std::optional<QString>("Bergen-5678"));
        // An empty name leaves no entry behind, so the lookup gives no value instead of an empty
        // string. The same goes for an empty address below.
        QVERIFY(!PendingNameChangeService::get("10.0.0.8"));
        QVERIFY(!PendingNameChangeService::get(""));
        PendingNameChangeService::remove("10.0.0.7");
        QVERIFY(!PendingNameChangeService::get("10.0.0.7"));
    }
};

// Runs the tests on a QCoreApplication, which supplies the event loop for sockets and coroutines
// without needing a display. The moc include below is needed because the Q_OBJECT class is defined
// in a source file.
QTEST_GUILESS_MAIN(TestPresenceNotices)
#include "test_presence_notices.moc"

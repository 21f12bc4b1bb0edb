// The main page's saved-device tiles and live connections as the hub builds
// them from the stores and sessions (which address a saved device is shown
// at, when it is online, its type and platform; which sessions are listed,
// in what order, with which page port), and the conversation pages their
// buttons open. Then what the hub does when a saved device is edited or
// removed, a connection window is set or a live connection is ended, down
// to the notices a peer's background server (a loopback stand-in) receives.

#include "test_main_page_state_fixture.h"

#include "coro_test.h"

#include "app/toast_service.h"
#include "net/http_server.h"
#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "presence/disconnect_notifier.h"
#include "presence/scanner_service.h"

#include <QSignalSpy>
#include <QTcpSocket>

#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

struct Session
{
    QString ip;
    QString name;
    bool trusted = false;
    bool expired = false;
};

// Who is online, who holds a session, who is saved or demoted.
// Rows name only the members they need; the rest start empty.
struct Scene
{
    QVariantMap online{};       // device name -> address
    QList<Session> receivers{}; // in insertion order
    std::optional<Session> sender{};
    QStringList saved{};
    QStringList demoted{};
    bool network = true;
};

const QDateTime kNow(QDate(2025, 3, 14), QTime(10, 0));

// Sets up the stores for `scene` on a frozen clock at kNow. Expired sessions
// are given an end a minute ago.
void apply(MainPageState &page, const Scene &scene)
{
    AppClock::setForTest(kNow);
    for (const QString &name : scene.saved)
        TrustedDeviceService::add(name, name, TrustedDeviceService::typeFriend);
    for (const QString &name : scene.demoted)
        DemotedDeviceService::add(name);
    for (const Session &s : scene.receivers) {
        if (s.trusted)
            ReceiverSessionService::addTrusted(s.ip, s.name);
        else
            ReceiverSessionService::addTemporary(s.ip, s.name);
        if (s.expired)
            ReceiverSessionService::extendSession(s.ip, -1);
    }
    if (scene.sender) {
        SessionPair::establish(scene.sender->ip, scene.sender->name, std::nullopt, scene.sender->trusted);
        if (scene.sender->expired)
            SessionPair::extendSession(-1);
    }
    page.core()._onlineTrusted = scene.online;
    page.core()._networkType = scene.network ? NetworkType::wifi : NetworkType::none;
    page.core()._trustedDevices.clear();
    for (const QVariantMap &record : TrustedDeviceService::getAll())
        page.core()._trustedDevices.append(record);
}

// A live entry written compactly: "{id} {name} {ip} {trusted|temporary}
// {port} {seconds left|-}".
QString describe(const QVariantMap &e)
{
    const qint64 expires = e.value("expiresAtMs").toLongLong();
    return QStringLiteral("%1 %2 %3 %4 %5 %6")
        .arg(e.value("id").toString(), e.value("name").toString(), e.value("ip").toString(),
             e.value("isTrusted").toBool() ? "trusted" : "temporary", e.value("port").toString(),
             expires ? QString::number((expires - kNow.toMSecsSinceEpoch()) / 1000) : QStringLiteral("-"));
}

QCoro::Task<HttpResponse> recordNotice(QStringList *log, QString entry)
{
    log->append(entry);
    co_return HttpResponse::text(200, QStringLiteral("ok"));
}

// A peer's background server on 127.0.0.1 and an ephemeral port, where the
// notifier sends while it lives. Each notice is kept as
// "{path} {x-from-ip}|{body}".
struct PeerStandIn
{
    HttpServer server;
    QStringList notices;

    PeerStandIn()
    {
        for (const char *path : {"/disconnect", "/settings", "/demote-trust"}) {
            server.route("POST", QString::fromLatin1(path), [this](const HttpRequest &r) {
                return recordNotice(
                    &notices, QStringLiteral("%1 %2|%3")
                                  .arg(r.path, QString::fromUtf8(r.header("x-from-ip")), QString::fromUtf8(r.body)));
            });
        }
        if (server.listen(0, QHostAddress::LocalHost))
            DisconnectNotifier::options.port = server.port();
    }

    // Sends a notice of our own and waits for it, so that any notice started
    // before it has had its chance to arrive; gives what came before it.
    QStringList noticesBeforeSentinel()
    {
        DisconnectNotifier::notifyDemotion(QStringLiteral("127.0.0.1"), QStringLiteral("sentinel"));
        const QString sentinel = QStringLiteral(R"(/demote-trust |{"deviceName":"sentinel"})");
        if (!QTest::qWaitFor([&] { return notices.contains(sentinel); }, 5000))
            return {QStringLiteral("<sentinel never arrived>")};
        QStringList before = notices;
        before.removeAll(sentinel);
        return before;
    }
};

// The end of a receiver session, seconds from kNow; -1 for none, and
// "none" when there is no session at `ip`.
QString receiverSession(const QString &ip)
{
    for (const QVariantMap &s : ReceiverSessionService::getAll()) {
        if (s.value(ReceiverSessionService::keyIp).toString() != ip)
            continue;
        const QVariant end = s.value(ReceiverSessionService::keyExpiresAt);
        const QString window =
            end.isNull() ? QStringLiteral("no end") : QString::number(kNow.secsTo(end.toDateTime())) + "s";
        return QStringLiteral("%1 %2 %3")
            .arg(s.value(ReceiverSessionService::keyName).toString(),
                 s.value(ReceiverSessionService::keyIsTrusted).toBool() ? "trusted" : "temporary", window);
    }
    return QStringLiteral("none");
}

// The sender-side session: "{name}@{ip} {window}" or "none".
QString senderSession()
{
    if (!SessionPair::peerIp())
        return QStringLiteral("none");
    const auto end = SessionPair::expiresAt();
    return QStringLiteral("%1@%2 %3")
        .arg(SessionPair::peerName().value_or(""), *SessionPair::peerIp(),
             end ? QString::number(kNow.secsTo(*end)) + "s" : QStringLiteral("no end"));
}

QStringList savedNames(const MainPageState &page)
{
    QStringList names;
    for (const QVariant &t : page.savedDeviceTiles())
        names << t.toMap().value("name").toString();
    return names;
}

} // namespace

Q_DECLARE_METATYPE(Scene)

class TestMainPageDevices : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_files = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++m_files)));
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        // Notices reach loopback only; the scanner never starts here.
        DisconnectNotifier::resetForTest();
        ScannerService::resetForTest();
    }

    void cleanup()
    {
        ScannerService::stop();
        // Notices still on their way end (answered or timed out) before the
        // next case, never suspended at exit.
        QTRY_COMPARE_WITH_TIMEOUT(DisconnectNotifier::inFlight(), 0, 15000);
        DisconnectNotifier::resetForTest();
        TransferAcceptanceService::resetForTest();
        AppClock::resetForTest();
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        ReceiverSessionService::resetForTest();
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        ConnectionPage::_openDevices.clear();
        ToastService::instance()->clear();
        PreferencesStore::resetForTest();
    }

    // Where the tile of the saved device "Desk-PC" says it can be reached,
    // and whether it counts as online.
    void savedTileAddress_data()
    {
        QTest::addColumn<Scene>("scene");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("online");

        const Session deskAsReceiver{"10.0.0.6", "Desk-PC"};
        const Session deskAsSender{"10.0.0.7", "Desk-PC"};
        QTest::newRow("seen online: wins over both sessions")
            << Scene{{{"Desk-PC", "10.0.0.5"}}, {deskAsReceiver}, deskAsSender} << "10.0.0.5" << true;
        QTest::newRow("receiver session under its name: the first one")
            << Scene{{{"Other", "10.0.0.2"}},
                     {{"10.0.0.8", "Other"}, deskAsReceiver, {"10.0.0.9", "Desk-PC", true}},
                     deskAsSender}
            << "10.0.0.6" << true;
        QTest::newRow("sender session with it")
            << Scene{{}, {{"10.0.0.8", "Other"}}, deskAsSender} << "10.0.0.7" << true;
        QTest::newRow("sender session with another peer") << Scene{{}, {}, Session{"10.0.0.7", "Other"}} << "" << false;
        QTest::newRow("expired sender session")
            << Scene{{}, {}, Session{"10.0.0.7", "Desk-PC", false, true}} << "" << false;
        QTest::newRow("expired receiver session")
            << Scene{{}, {{"10.0.0.6", "Desk-PC", false, true}}, {}} << "" << false;
        QTest::newRow("address known but no network")
            << Scene{{{"Desk-PC", "10.0.0.5"}}, {}, deskAsSender, {}, {}, false} << "10.0.0.5" << false;
        QTest::newRow("nothing known") << Scene{} << "" << false;
    }

    void savedTileAddress()
    {
        QFETCH(Scene, scene);
        QFETCH(QString, address);
        QFETCH(bool, online);
        MainPageState page(FakeIdentity::options());
        scene.saved = {"Desk-PC"};
        apply(page, scene);

        const QVariantList tiles = page.savedDeviceTiles();
        QCOMPARE(tiles.size(), 1);
        const QVariantMap tile = tiles.first().toMap();
        QCOMPARE(tile.value("name").toString(), QStringLiteral("Desk-PC"));
        QCOMPARE(tile.value("address").toString(), address);
        QCOMPARE(tile.value("online").toBool(), online);
        // Reading the lists (QML does it while evaluating bindings) ends no
        // session, so it sets off no redraw.
        int changes = 0;
        SessionPair::onChanged = [&] { ++changes; };
        ReceiverSessionService::onChanged = [&] { ++changes; };
        page.savedDeviceTiles();
        page.liveConnections();
        QCOMPARE(changes, 0);
        QCOMPARE(SessionPair::peerIp().has_value(), scene.sender.has_value());
    }

    // Type, label and platform of each tile, in stored order.
    void savedTileLook()
    {
        MainPageState page(FakeIdentity::options());
        PreferencesStore::setString(
            TrustedDeviceService::prefKey,
            QStringLiteral(R"([{"name":"Old-PC","label":"Work laptop","icon":"computer","platform":"windows"},)"
                           R"({"name":"Old-Phone","label":"Old-Phone","icon":"person","platform":"android"},)"
                           R"({"name":"Bare","label":""},)"
                           R"({"name":"Typed","label":"Typed","icon":"computer","type":"friend"},)"
                           R"({"name":"Mine","label":"Mine","icon":"person","type":"mydevice","platform":"ios"}])"));
        page.core()._devicePlatforms = {{"Old-PC", "linux"}, {"Typed", "unknown"}};
        page._loadTrustedDevices();

        QStringList shown;
        for (const QVariant &t : page.savedDeviceTiles()) {
            const QVariantMap m = t.toMap();
            shown << QStringLiteral("%1|%2|%3|%4")
                         .arg(m.value("name").toString(), m.value("label").toString(), m.value("type").toString(),
                              m.value("platform").toString());
        }
        QCOMPARE(shown, QStringList({
                            "Old-PC|Work laptop|mydevice|linux",  // icon "computer"; the live platform wins
                            "Old-Phone|Old-Phone|friend|android", // icon "person"; the stored platform
                            "Bare|Bare|friend|",                  // no icon, no label: the name
                            "Typed|Typed|friend|unknown",         // a stored type beats the icon
                            "Mine|Mine|mydevice|ios",
                        }));
    }

    // Which sessions are listed under "ACTIVE CONNECTIONS", in what order,
    // and how each entry is filled.
    void liveConnections_data()
    {
        QTest::addColumn<Scene>("scene");
        QTest::addColumn<QStringList>("entries");

        const Session pixel{"10.0.0.31", "Pixel"};
        QTest::newRow("nothing") << Scene{} << QStringList();
        QTest::newRow("temporary sender")
            << Scene{{}, {}, pixel} << QStringList{"sender-10.0.0.31 Pixel 10.0.0.31 temporary 4567 300"};
        QTest::newRow("trusted sender not saved here")
            << Scene{{}, {}, Session{"10.0.0.31", "Pixel", true}}
            << QStringList{"sender-10.0.0.31 Pixel 10.0.0.31 trusted 4569 -"};
        QTest::newRow("demoted sender keeps the background port")
            << Scene{{}, {}, pixel, {}, {"Pixel"}}
            << QStringList{"sender-10.0.0.31 Pixel 10.0.0.31 temporary 4569 300"};
        QTest::newRow("saved sender is listed under saved devices") << Scene{{}, {}, pixel, {"Pixel"}} << QStringList();
        QTest::newRow("expired sender") << Scene{{}, {}, Session{"10.0.0.31", "Pixel", false, true}} << QStringList();
        QTest::newRow("receivers: saved names, the sender's address and expired ones left out")
            << Scene{{},
                     {{"10.0.0.40", "Ann"},
                      {"10.0.0.41", "Desk-PC"},
                      {"10.0.0.31", "Pixel"},
                      {"10.0.0.42", "Bo", true},
                      {"10.0.0.43", "Gone", false, true},
                      {"10.0.0.44", "Cy"}},
                     pixel,
                     {"Desk-PC"}}
            << QStringList{"sender-10.0.0.31 Pixel 10.0.0.31 temporary 4567 300",
                           "receiver-10.0.0.40 Ann 10.0.0.40 temporary 4567 300",
                           "receiver-10.0.0.42 Bo 10.0.0.42 trusted 4569 -",
                           "receiver-10.0.0.44 Cy 10.0.0.44 temporary 4567 300"};
        QTest::newRow("an expired sender session hides no receiver session")
            << Scene{{}, {{"10.0.0.31", "Pixel"}}, Session{"10.0.0.31", "Pixel", false, true}}
            << QStringList{"receiver-10.0.0.31 Pixel 10.0.0.31 temporary 4567 300"};
        QTest::newRow("demoted receiver") << Scene{{}, {{"10.0.0.40", "Ann"}}, {}, {}, {"Ann"}}
                                          << QStringList{"receiver-10.0.0.40 Ann 10.0.0.40 temporary 4569 300"};
    }

    void liveConnections()
    {
        QFETCH(Scene, scene);
        QFETCH(QStringList, entries);
        MainPageState page(FakeIdentity::options());
        apply(page, scene);

        QStringList shown;
        for (const QVariant &e : page.liveConnections())
            shown << describe(e.toMap());
        QCOMPARE(shown, entries);
    }

    // A trusted receiver session given a window keeps reading as trusted,
    // with its end.
    void liveConnectionTrustedWithWindow()
    {
        MainPageState page(FakeIdentity::options());
        apply(page, Scene{{}, {{"10.0.0.42", "Bo", true}}});
        ReceiverSessionService::extendSession("10.0.0.42", 30);
        QCOMPARE(describe(page.liveConnections().value(0).toMap()),
                 QStringLiteral("receiver-10.0.0.42 Bo 10.0.0.42 trusted 4569 1800"));
    }

    // Each button opens the page it should, and nothing while a page for
    // that name is open.
    void buttonsOpenPages_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label"); // "" for none
        QTest::addColumn<QString>("ip");    // "" for none
        QTest::addColumn<bool>("isTrusted");
        QTest::addColumn<int>("port"); // as handed in
        QTest::addColumn<int>("pagePort");

        QTest::newRow("Open on a saved device") << "saved"
                                                << "Desk-PC"
                                                << "Work laptop"
                                                << "10.0.0.5" << true << 0 << 4569;
        QTest::newRow("Offline on a saved device") << "offline"
                                                   << "Desk-PC"
                                                   << "Work laptop"
                                                   << "" << true << 0 << 4569;
        QTest::newRow("Open on a live connection") << "live"
                                                   << "Pixel"
                                                   << ""
                                                   << "10.0.0.31" << false << 4567 << 4567;
        QTest::newRow("Open on a trusted live connection") << "live"
                                                           << "Bo"
                                                           << ""
                                                           << "10.0.0.42" << true << 4569 << 4569;
        QTest::newRow("live connection without a port") << "live"
                                                        << "Ann"
                                                        << ""
                                                        << "10.0.0.40" << false << 0 << 4567;
    }

    void buttonsOpenPages()
    {
        QFETCH(QString, button);
        QFETCH(QString, name);
        QFETCH(QString, label);
        QFETCH(QString, ip);
        QFETCH(bool, isTrusted);
        QFETCH(int, port);
        QFETCH(int, pagePort);

        MainPageState page(FakeIdentity::options());
        QList<ConnectionPageState *> opened;
        connect(&page, &MainPageState::connectionPageRequested, this,
                [&](ConnectionPageState *s) { opened.append(s); });
        auto tap = [&] {
            if (button == "saved")
                page._sendToTrusted(ip, name, label);
            else if (button == "offline")
                page.openOfflineTrusted(name, label);
            else
                page.openLiveConnection(name, ip, isTrusted, port);
        };

        ConnectionPage::_openDevices.insert(name);
        tap();
        QVERIFY(opened.isEmpty());

        ConnectionPage::_openDevices.remove(name);
        tap();
        QCOMPARE(opened.size(), 1);
        const ConnectionPage &p = opened.first()->page();
        QCOMPARE(p.deviceName, name);
        QCOMPARE(p.label.value_or("<none>"), label.isEmpty() ? QStringLiteral("<none>") : label);
        QCOMPARE(p.ip.value_or("<none>"), ip.isEmpty() ? QStringLiteral("<none>") : ip);
        QCOMPARE(p.isTrusted, isTrusted);
        QCOMPARE(int(p.port), pagePort);
        QVERIFY(p.carriedFiles.isEmpty());
    }

    // A saved device's page that closes because the peer dropped us reloads
    // the saved devices and says so; any other close only redraws.
    void savedPageClosing_data()
    {
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("reloaded");
        QTest::newRow("trust_broken") << "trust_broken" << true;
        QTest::newRow("other result") << "done" << false;
    }

    void savedPageClosing()
    {
        QFETCH(QString, result);
        QFETCH(bool, reloaded);
        MainPageState page(FakeIdentity::options());
        TrustedDeviceService::add("Desk-PC", "Desk-PC", TrustedDeviceService::typeMyDevice);
        TrustedDeviceService::add("Anna", "Anna", TrustedDeviceService::typeFriend);
        page._loadTrustedDevices();
        page.core()._onlineTrusted = {{"Desk-PC", "10.0.0.5"}};

        ConnectionPageState *opened = nullptr;
        connect(&page, &MainPageState::connectionPageRequested, this, [&](ConnectionPageState *s) { opened = s; });
        page._sendToTrusted("10.0.0.5", "Desk-PC", "Desk-PC");
        QVERIFY(opened);

        // The sending pipeline demoted the peer and removed it from the store.
        TrustedDeviceService::remove("Desk-PC");
        int redraws = 0;
        connect(&page, &MainPageState::redrawn, this, [&] { ++redraws; });
        Q_EMIT opened->closeRequested(result);
        opened->close();

        QStringList names;
        for (const QVariant &t : page.savedDeviceTiles())
            names << t.toMap().value("name").toString();
        QCOMPARE(names, (reloaded ? QStringList{"Anna"} : QStringList{"Desk-PC", "Anna"}));
        QVERIFY(redraws >= 1);
        ToastService *toasts = ToastService::instance();
        QCOMPARE(toasts->count(), reloaded ? 1 : 0);
        if (reloaded)
            QCOMPARE(toasts->data(toasts->index(0), ToastService::MessageRole).toString(),
                     QStringLiteral("A device was removed from your trusted list"));
    }

    // The "Edit" chip asks for the sheet with the device's type (the stored
    // one, else the icon's) and its auto-accept flag; a page that is gone
    // asks for nothing.
    void editSheetRequest_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("mounted");
        QTest::addColumn<QString>("request"); // "{type} {flag}" or "" for none

        QTest::newRow("typed friend, flag off")
            << R"({"name":"Desk-PC","label":"Desk-PC","icon":"computer","type":"friend","autoAccept":false})" << true
            << "friend false";
        QTest::newRow("untyped computer icon, no flag stored")
            << R"({"name":"Desk-PC","label":"Desk-PC","icon":"computer"})" << true << "mydevice true";
        QTest::newRow("untyped without icon") << R"({"name":"Desk-PC","label":"Desk-PC"})" << true << "friend true";
        QTest::newRow("page gone") << R"({"name":"Desk-PC","label":"Desk-PC","type":"friend"})" << false << "";
    }

    void editSheetRequest()
    {
        QFETCH(QString, stored);
        QFETCH(bool, mounted);
        QFETCH(QString, request);
        PreferencesStore::setString(TrustedDeviceService::prefKey, "[" + stored + "]");
        MainPageState page(FakeIdentity::options());
        page._loadTrustedDevices();
        QSignalSpy asked(&page, &MainPageState::editDeviceRequested);
        if (!mounted)
            page.teardown();

        page._editTrustedDevice(page.core()._trustedDevices.value(0).toMap());
        QCOMPARE(asked.size(), request.isEmpty() ? 0 : 1);
        if (!request.isEmpty()) {
            QCOMPARE(asked.first().value(0).toString(), QStringLiteral("Desk-PC"));
            QCOMPARE(asked.first().value(1).toString() + " " + (asked.first().value(2).toBool() ? "true" : "false"),
                     request);
        }
    }

    // "Save" stores the chosen type and the flag ("My Device" always off),
    // and a flag that is off ends the acceptance given to the device's
    // online address this session; nothing else is touched.
    void saveDevice_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<bool>("acceptanceKept");

        QTest::newRow("Saved, switch on") << "friend" << true << true << true << true;
        QTest::newRow("Saved, switch off, online") << "friend" << false << true << false << false;
        QTest::newRow("My Device with the hidden switch on") << "mydevice" << true << true << false << false;
        QTest::newRow("Saved, switch off, offline") << "friend" << false << false << false << true;
    }

    void saveDevice()
    {
        QFETCH(QString, type);
        QFETCH(bool, switchOn);
        QFETCH(bool, online);
        QFETCH(bool, flag);
        QFETCH(bool, acceptanceKept);
        MainPageState page(FakeIdentity::options());
        TrustedDeviceService::add("Desk-PC", "Desk-PC",
                                  type == "friend" ? TrustedDeviceService::typeMyDevice
                                                   : TrustedDeviceService::typeFriend);
        TrustedDeviceService::add("Anna", "Anna", TrustedDeviceService::typeFriend);
        TrustedDeviceService::setAutoAccept("Anna", false);
        page._loadTrustedDevices();
        if (online)
            page.core()._onlineTrusted = {{"Desk-PC", "10.0.0.5"}};
        // Acceptance given this session: at the device's online address, at
        // the address of a session under its name, and to another device.
        ReceiverSessionService::addTrusted("10.0.0.6", "Desk-PC");
        for (const char *ip : {"10.0.0.5", "10.0.0.6", "10.0.0.9"})
            TransferAcceptanceService::setAutoAccept(ip);
        QSignalSpy redraws(&page, &MainPageState::redrawn);

        page._saveTrustedDevice("Desk-PC", type, switchOn);

        QCOMPARE(TrustedDeviceService::getType("Desk-PC"), type);
        QCOMPARE(TrustedDeviceService::getAutoAccept("Desk-PC"), flag);
        QCOMPARE(TransferAcceptanceService::isAutoAccept("10.0.0.5"), acceptanceKept);
        QVERIFY(TransferAcceptanceService::isAutoAccept("10.0.0.6"));
        QVERIFY(TransferAcceptanceService::isAutoAccept("10.0.0.9"));
        // The other device keeps its own settings; the list is reloaded.
        QCOMPARE(TrustedDeviceService::getType("Anna"), TrustedDeviceService::typeFriend);
        QVERIFY(!TrustedDeviceService::getAutoAccept("Anna"));
        QCOMPARE(page.savedDeviceTiles().value(0).toMap().value("type").toString(), type);
        QVERIFY(redraws.size() >= 1);
    }

    // "Remove": the device is demoted and dropped from the saved devices; a
    // session with it goes on as a temporary one; when an address is known
    // (online, else a receiver session under its name, else the sender
    // session's peer) that address gets a temporary session, loses its
    // acceptance and is told, with this device's name read at that moment.
    void removeDevice_data()
    {
        QTest::addColumn<Scene>("scene");
        QTest::addColumn<QString>("address");  // "" when none is known
        QTest::addColumn<QString>("sender");   // the sender session afterwards
        QTest::addColumn<QString>("receiver"); // the session at 127.0.0.1 afterwards

        QTest::newRow("seen online; the sender session under its name is demoted")
            << Scene{{{"Desk-PC", "127.0.0.1"}}, {{"10.0.0.6", "Desk-PC", true}}, Session{"10.0.0.7", "Desk-PC", true}}
            << "127.0.0.1"
            << "Desk-PC@10.0.0.7 300s"
            << "Desk-PC temporary 300s";
        QTest::newRow("a receiver session under its name")
            << Scene{{{"Other", "10.0.0.2"}},
                     {{"10.0.0.8", "Other", true}, {"127.0.0.1", "Desk-PC", true}},
                     Session{"10.0.0.9", "Other", true}}
            << "127.0.0.1"
            << "Other@10.0.0.9 no end"
            << "Desk-PC temporary 300s";
        QTest::newRow("the sender session with it")
            << Scene{{}, {}, Session{"127.0.0.1", "Desk-PC", true}} << "127.0.0.1"
            << "Desk-PC@127.0.0.1 300s"
            << "Desk-PC temporary 300s";
        QTest::newRow("nowhere") << Scene{{{"Other", "10.0.0.2"}}} << ""
                                 << "none"
                                 << "none";
    }

    void removeDevice()
    {
        QFETCH(Scene, scene);
        QFETCH(QString, address);
        QFETCH(QString, sender);
        QFETCH(QString, receiver);
        PeerStandIn peer;
        QVERIFY(peer.server.isListening());
        MainPageState page(FakeIdentity::options());
        scene.saved = {"Desk-PC", "Anna"};
        apply(page, scene);
        for (const char *ip : {"127.0.0.1", "10.0.0.2"})
            TransferAcceptanceService::setAutoAccept(ip);
        // This device's name as the action reads it (the page never loaded one).
        FakeIdentity::name = QStringLiteral("Oslo-Renamed");

        QVERIFY(
            wn::runCoro([&]() -> QCoro::Task<> { co_await page.core().presence()._removeTrustedDevice("Desk-PC"); }));

        QVERIFY(DemotedDeviceService::isDemoted("Desk-PC"));
        QVERIFY(!TrustedDeviceService::isTrusted("Desk-PC"));
        QVERIFY(TrustedDeviceService::isTrusted("Anna"));
        QCOMPARE(savedNames(page), QStringList{"Anna"});
        QCOMPARE(senderSession(), sender);
        QCOMPARE(receiverSession("127.0.0.1"), receiver);
        QCOMPARE(TransferAcceptanceService::isAutoAccept("127.0.0.1"), address.isEmpty());
        QVERIFY(TransferAcceptanceService::isAutoAccept("10.0.0.2"));
        if (!address.isEmpty()) {
            // It moved from the saved devices to the active connections,
            // with a countdown.
            bool listed = false;
            for (const QVariant &e : page.liveConnections())
                listed |= e.toMap().value("name") == "Desk-PC" && !e.toMap().value("isTrusted").toBool()
                          && e.toMap().value("expiresAtMs").toLongLong() > 0;
            QVERIFY(listed);
            QTRY_COMPARE_WITH_TIMEOUT(peer.notices, QStringList{R"(/demote-trust |{"deviceName":"Oslo-Renamed"})"},
                                      5000);
        } else {
            QCOMPARE(peer.noticesBeforeSentinel(), QStringList());
        }
    }

    // Where the window dialog's slider starts, and how a window reads.
    void adjustInitialValue_data()
    {
        QTest::addColumn<qint64>("leftMs"); // -1: no end
        QTest::addColumn<int>("minutes");
        QTest::newRow("no end") << qint64(-1) << 5;
        QTest::newRow("2 min left") << qint64(2 * 60'000) << 5;
        QTest::newRow("ended") << qint64(-60'000 - 1) << 5;
        QTest::newRow("37.9 min left: whole minutes") << qint64(37 * 60'000 + 54'000) << 37;
        QTest::newRow("240 min left") << qint64(240 * 60'000) << 240;
        QTest::newRow("300 min left") << qint64(300 * 60'000) << 240;
    }

    void adjustInitialValue()
    {
        QFETCH(qint64, leftMs);
        QFETCH(int, minutes);
        AppClock::setForTest(kNow);
        MainPageState page(FakeIdentity::options());
        const double expiresAtMs = leftMs == -1 ? 0 : double(kNow.toMSecsSinceEpoch() + leftMs);
        QCOMPARE(page._adjustInitialMinutes(expiresAtMs), minutes);

        // The dialog is asked for with that value, for a live entry only.
        QSignalSpy asked(&page, &MainPageState::adjustDialogRequested);
        page._showAdjustDialog("receiver-10.0.0.40", "Ann", expiresAtMs);
        page._showAdjustDialog("nonsense", "Ann", expiresAtMs);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first(), (QVariantList{"receiver-10.0.0.40", "Ann", minutes}));
    }

    void formatDuration()
    {
        MainPageState page(FakeIdentity::options());
        const QList<std::pair<int, QString>> cases = {{5, "5m"},      {59, "59m"}, {60, "1h"}, {65, "1h 5m"},
                                                      {125, "2h 5m"}, {180, "3h"}, {240, "4h"}};
        for (const auto &[minutes, text] : cases)
            QCOMPARE(page._formatDuration(minutes), text);
    }

    // "Apply" gives the entry's session an end that many minutes from now
    // (replacing what was left), redraws and tells the peer the window with
    // this device's name and address; a session that is gone stays gone and
    // nobody is told.
    void adjustApply_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("sessionAlive");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("receiver");
        QTest::newRow("sender entry") << "sender-127.0.0.1" << true << "Pixel@127.0.0.1 1500s"
                                      << "Pixel temporary 120s";
        QTest::newRow("receiver entry") << "receiver-127.0.0.1" << true << "Other@10.0.0.9 120s"
                                        << "Pixel temporary 1500s";
        QTest::newRow("sender entry whose session ended") << "sender-127.0.0.1" << false << "none"
                                                          << "Pixel temporary 120s";
        QTest::newRow("receiver entry whose session ended") << "receiver-127.0.0.1" << false << "Other@10.0.0.9 120s"
                                                            << "none";
    }

    void adjustApply()
    {
        QFETCH(QString, id);
        QFETCH(bool, sessionAlive);
        QFETCH(QString, sender);
        QFETCH(QString, receiver);
        PeerStandIn peer;
        QVERIFY(peer.server.isListening());
        AppClock::setForTest(kNow);
        MainPageState page(FakeIdentity::options());
        // Both sessions have two minutes left; the one the entry does not
        // stand for must keep them.
        const bool senderEntry = id.startsWith("sender-");
        if (senderEntry)
            SessionPair::establish("127.0.0.1", "Pixel", std::nullopt, false);
        else
            SessionPair::establish("10.0.0.9", "Other", std::nullopt, false);
        SessionPair::extendSession(sessionAlive || !senderEntry ? 2 : -1);
        ReceiverSessionService::addTemporary("127.0.0.1", "Pixel");
        ReceiverSessionService::extendSession("127.0.0.1", sessionAlive || senderEntry ? 2 : -1);
        QSignalSpy redraws(&page, &MainPageState::redrawn);

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page.core().presence()._onAdjust(id, 25); }));

        QCOMPARE(senderSession(), sender);
        QCOMPARE(receiverSession("127.0.0.1"), receiver);
        if (sessionAlive) {
            QVERIFY(redraws.size() >= 1);
            QTRY_COMPARE_WITH_TIMEOUT(
                peer.notices,
                QStringList{R"(/settings |{"minutes":25,"senderName":"Oslo-4821","senderIP":"192.168.1.20"})"}, 5000);
        } else {
            QCOMPARE(peer.noticesBeforeSentinel(), QStringList());
        }
    }

    // Ending a live connection, with no confirmation: the session (and the
    // other kind of session at that address) and its acceptance go, a
    // receive-mode sender's server closes at once with its open connections
    // while the switch stays, the peer is told and the scanner is reset.
    void disconnect_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("senderAtPeer");      // the sender session is with the entry's address
        QTest::addColumn<bool>("receiveModeSender"); // _senderIp is the entry's address
        QTest::addColumn<QString>("sender");         // the sender session afterwards

        QTest::newRow("sender entry") << "sender-127.0.0.1" << true << false << "none";
        QTest::newRow("receiver entry") << "receiver-127.0.0.1" << false << false << "Other@10.0.0.9 300s";
        QTest::newRow("receiver entry of the receive-mode sender")
            << "receiver-127.0.0.1" << false << true << "Other@10.0.0.9 300s";
        QTest::newRow("receiver entry at the sender session's address")
            << "receiver-127.0.0.1" << true << false << "none";
    }

    void disconnect()
    {
        QFETCH(QString, id);
        QFETCH(bool, senderAtPeer);
        QFETCH(bool, receiveModeSender);
        QFETCH(QString, sender);
        PeerStandIn peer;
        QVERIFY(peer.server.isListening());
        AppClock::setForTest(kNow);
        MainPageState page(FakeIdentity::options());
        const QString ip = QStringLiteral("127.0.0.1");
        if (senderAtPeer)
            SessionPair::establish(ip, "Pixel", std::nullopt, false);
        else
            SessionPair::establish("10.0.0.9", "Other", std::nullopt, false);
        ReceiverSessionService::addTemporary(ip, "Pixel");
        ReceiverSessionService::addTemporary("10.0.0.40", "Ann");
        TransferAcceptanceService::setAutoAccept(ip);
        TransferAcceptanceService::setAutoAccept("10.0.0.40");
        page.core()._nearbyDevices = {QVariantMap{{"name", "Nearby"}, {"ip", "10.0.0.50"}}};
        page.core()._scanMisses = {{"10.0.0.40", 3}};

        // Receive mode is on with its server, a connection open to it.
        page.core()._receiveMode = true;
        page.core()._senderIp = receiveModeSender ? ip : QStringLiteral("10.0.0.77");
        auto *receiveServer = new HttpServer(&page);
        QVERIFY(receiveServer->listen(0, QHostAddress::LocalHost));
        const quint16 receivePort = receiveServer->port();
        page.core()._discoverableServer = receiveServer;
        QTcpSocket openConnection;
        openConnection.connectToHost(QHostAddress::LocalHost, receivePort);
        QVERIFY(openConnection.waitForConnected(3000));
        QTRY_COMPARE_WITH_TIMEOUT(receiveServer->openConnections(), 1, 3000);

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page.core().presence()._onDisconnect(id); }));

        QCOMPARE(senderSession(), sender);
        QCOMPARE(receiverSession(ip), QStringLiteral("none"));
        QCOMPARE(receiverSession("10.0.0.40"), QStringLiteral("Ann temporary 300s"));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(ip));
        QVERIFY(TransferAcceptanceService::isAutoAccept("10.0.0.40"));
        QVERIFY(page.core()._receiveMode);
        if (receiveModeSender) {
            // Closed at once: the open connection is dropped and nobody
            // gets in any more.
            QVERIFY(!page.core()._discoverableServer);
            QTRY_COMPARE_WITH_TIMEOUT(openConnection.state(), QAbstractSocket::UnconnectedState, 3000);
            QTcpSocket late;
            late.connectToHost(QHostAddress::LocalHost, receivePort);
            QVERIFY(!late.waitForConnected(3000));
        } else {
            QCOMPARE(page.core()._discoverableServer.data(), receiveServer);
            QVERIFY(receiveServer->isListening());
            QCOMPARE(openConnection.state(), QAbstractSocket::ConnectedState);
        }
        // The scanner reset forgot the sweep misses and the nearby devices.
        QVERIFY(page.core()._scanMisses.isEmpty());
        QVERIFY(page.core()._nearbyDevices.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(peer.notices, QStringList{"/disconnect 192.168.1.20|"}, 5000);
        QCOMPARE(page.liveConnections().size(), sender == "none" ? 1 : 2);
    }
};

QTEST_MAIN(TestMainPageDevices)
#include "test_main_page_devices.moc"

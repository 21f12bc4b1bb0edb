// The main page's saved-device tiles and live connections as the hub builds
// them from the stores and sessions (which address a saved device is shown
// at, when it is online, its type and platform; which sessions are listed,
// in what order, with which page port), and the conversation pages their
// buttons open.

#include "test_main_page_state_fixture.h"

#include "app/toast_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"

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
struct Scene
{
    QVariantMap online;         // device name -> address
    QList<Session> receivers;   // in insertion order
    std::optional<Session> sender;
    QStringList saved;
    QStringList demoted;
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
    page._onlineTrusted = scene.online;
    page._networkType = scene.network ? NetworkType::wifi : NetworkType::none;
    page._trustedDevices.clear();
    for (const QVariantMap &record : TrustedDeviceService::getAll())
        page._trustedDevices.append(record);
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
    }

    void cleanup()
    {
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
        QTest::newRow("sender session with another peer")
            << Scene{{}, {}, Session{"10.0.0.7", "Other"}} << "" << false;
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
        page._devicePlatforms = {{"Old-PC", "linux"}, {"Typed", "unknown"}};
        page._loadTrustedDevices();

        QStringList shown;
        for (const QVariant &t : page.savedDeviceTiles()) {
            const QVariantMap m = t.toMap();
            shown << QStringLiteral("%1|%2|%3|%4").arg(m.value("name").toString(), m.value("label").toString(),
                                                      m.value("type").toString(), m.value("platform").toString());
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
        QTest::newRow("saved sender is listed under saved devices")
            << Scene{{}, {}, pixel, {"Pixel"}} << QStringList();
        QTest::newRow("expired sender")
            << Scene{{}, {}, Session{"10.0.0.31", "Pixel", false, true}} << QStringList();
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
        QTest::newRow("demoted receiver")
            << Scene{{}, {{"10.0.0.40", "Ann"}}, {}, {}, {"Ann"}}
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
        QTest::addColumn<QString>("label");      // "" for none
        QTest::addColumn<QString>("ip");         // "" for none
        QTest::addColumn<bool>("isTrusted");
        QTest::addColumn<int>("port");           // as handed in
        QTest::addColumn<int>("pagePort");

        QTest::newRow("Open on a saved device") << "saved" << "Desk-PC" << "Work laptop" << "10.0.0.5" << true << 0 << 4569;
        QTest::newRow("Offline on a saved device") << "offline" << "Desk-PC" << "Work laptop" << "" << true << 0 << 4569;
        QTest::newRow("Open on a live connection") << "live" << "Pixel" << "" << "10.0.0.31" << false << 4567 << 4567;
        QTest::newRow("Open on a trusted live connection") << "live" << "Bo" << "" << "10.0.0.42" << true << 4569 << 4569;
        QTest::newRow("live connection without a port") << "live" << "Ann" << "" << "10.0.0.40" << false << 0 << 4567;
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
        page._onlineTrusted = {{"Desk-PC", "10.0.0.5"}};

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
};

QTEST_MAIN(TestMainPageDevices)
#include "test_main_page_devices.moc"

/*
 * Checks how the main page loads and shows this device's identity, reacts to connectivity and
 * foreground changes, and sets up and takes down its shared state. FakeIdentity supplies the name
 * and network and counts the loads; each test sets those values, runs one step of the page
 * directly and then reads the fields behind page.core(). Loads are coroutines, so a test either
 * runs them to the end, waits for a signal or holds them at a gate. The counter and the values are
 * static and are put back before every test. One test works on the preferences store instead and
 * needs no page.
 */
#include "test_main_page_state_fixture.h"

#include "coro_test.h"
#include "platform/preferences_store.h"
#include "ui/connection_page/connection_page_state.h"

#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

// A gate an identity source can wait on, so a test can tear the page down
// while a load is in flight.
class Gate : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    // Resumes a load that is already waiting. An emission with nobody waiting is lost, so the load
    // has to be started before the gate is opened.
    void opened();
};

// Qt Test runs these slots in the order they are declared and takes the rows of a test from the
// slot of the same name ending in _data.
class TestMainPageState : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void startupRemovesObsoleteConnectionMinutes();
    void fieldsStartAtTheirInitialValues();
    void loadIdentity_data();
    void loadIdentity();
    void loadIdentityDropsResultForPageThatIsGone();
    void initAndTeardownManageInstanceAndRefreshTimer();
    void connectivityListener_data();
    void connectivityListener();
    void returnToForegroundReloadsIdentity();
};

void TestMainPageState::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void TestMainPageState::init()
{
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    // Tests compare absolute counts, so loads left over from an earlier test would break them.
    FakeIdentity::loads = 0;
}

void TestMainPageState::startupRemovesObsoleteConnectionMinutes()
{
    // The application name is part of AppDataLocation, so this gives the test a preferences file
    // of its own. It must be set before the path is built below.
    QCoreApplication::setApplicationName(QStringLiteral("wn_test_main_page_state_startup"));
    PreferencesStore::resetForTest();
    const QString file = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/preferences.sqlite";
    // A file from an earlier run would bring its own keys along.
    QFile::remove(file);
    PreferencesStore::open();
    PreferencesStore::setInt(QStringLiteral("connection_open_minutes"), 15);
    // A key that must survive, to show that the clean-up removes one entry and not the whole
    // store.
    PreferencesStore::setString(QStringLiteral("device_name"), QStringLiteral("Lima-1234"));
    // Lets go of the store, so the startup steps have to work from what was written to the file.
    PreferencesStore::resetForTest();

    wnRunStartupSteps();
    QVERIFY(!PreferencesStore::contains(QStringLiteral("connection_open_minutes")));

    // Gone from the file too, and nothing else went with it.
    PreferencesStore::resetForTest();
    PreferencesStore::open();
    QVERIFY(!PreferencesStore::contains(QStringLiteral("connection_open_minutes")));
    QCOMPARE(PreferencesStore::getString(QStringLiteral("device_name")), QStringLiteral("Lima-1234"));
    PreferencesStore::resetForTest();
}

// Builds the page without initState, so these are the constructor's placeholders. "Loading..."
// matters further down too, as the sign that no name was written.
void TestMainPageState::fieldsStartAtTheirInitialValues()
{
    MainPageState page(FakeIdentity::options());
    QCOMPARE(page.core()._deviceName, QStringLiteral("Loading..."));
    QCOMPARE(page.core()._localIp, QString());
    QCOMPARE(page.core()._networkType, NetworkType::none);
    QCOMPARE(page.core()._senderPlatform, QStringLiteral("unknown"));
    QVERIFY(!page.core()._pin.has_value());
    QVERIFY(!page.core()._lastConnectivity.has_value());
    QVERIFY(!page.core()._receiveMode && !page.core()._isScanning && !page.core()._scanWindowOpen);
    QVERIFY(page.core()._bgServer.isNull() && page.core()._discoverableServer.isNull());
    QCOMPARE(FakeIdentity::loads, 0); // nothing runs before the init step
}

void TestMainPageState::loadIdentity_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("ip");
    // Differs from ip only when there is no address, where the page shows a text instead.
    QTest::addColumn<QString>("shownIp");
    QTest::addColumn<NetworkType>("networkType");
    QTest::newRow("wifi") << "wifi"
                          << "192.168.1.20"
                          << "192.168.1.20" << NetworkType::wifi;
    QTest::newRow("iphone hotspot") << "iphoneHotspot"
                                    << "172.20.10.4"
                                    << "172.20.10.4" << NetworkType::iphoneHotspot;
    QTest::newRow("no address") << "none"
                                << ""
                                << "No connection" << NetworkType::none;
}

void TestMainPageState::loadIdentity()
{
    QFETCH(QString, type);
    QFETCH(QString, ip);
    QFETCH(QString, shownIp);
    QFETCH(NetworkType, networkType);
    // Another name than the one init sets, so a match proves that the load read the source as it
    // is now.
    FakeIdentity::set(QStringLiteral("Kyoto-0042"), type, ip);

    MainPageState page(FakeIdentity::options());
    QSignalSpy redrawn(&page, &MainPageState::redrawn);
    QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page._loadIdentity(); }));
    QCOMPARE(page.core()._deviceName, QStringLiteral("Kyoto-0042"));
    QCOMPARE(page.core()._localIp, shownIp);
    QCOMPARE(page.localIp(), shownIp);
    QCOMPARE(page.core()._networkType, networkType);
    // The accessor gives the type back as the source's string, while the core field above holds
    // the enum.
    QCOMPARE(page.networkType(), type);
    // At least one redraw is required; how many a load causes is left open.
    QVERIFY(redrawn.count() >= 1);
}

namespace {
// Global so that the name source can be a lambda without captures. A coroutine does not copy its
// lambda's captures into its own frame, so they could be gone once the page and its options are
// deleted in mid-load.
Gate *g_gate = nullptr;
}

void TestMainPageState::loadIdentityDropsResultForPageThatIsGone()
{
    Gate gate;
    g_gate = &gate;
    MainPageState::Options o = FakeIdentity::options();
    o.nameSource = []() -> QCoro::Task<QString> {
        co_await qCoro(g_gate, &Gate::opened);
        co_return QStringLiteral("Late-0001");
    };
    // Takes its pointers as parameters, which live in the coroutine's frame. The flag is set only
    // after _loadIdentity has returned, so it tells a finished load from one stuck at the gate.
    const auto runLoad = [](MainPageState *p, bool *done) -> QCoro::Task<> {
        co_await p->_loadIdentity();
        *done = true;
    };

    bool finished = false;
    // On the heap, so that it can be deleted while the load is suspended.
    auto *gone = new MainPageState(o);
    // QCoro tasks start at once, so the load is already waiting at the gate when this returns.
    auto first = runLoad(gone, &finished);
    delete gone; // the page goes while the name is being read
    Q_EMIT gate.opened();
    // The load ran to its end without touching the page.
    QTRY_VERIFY_WITH_TIMEOUT(finished, 2000);

    // Torn down but still alive: no write either.
    finished = false;
    // Uses the same options, and so the same gate; this time the page object outlives the load and
    // its fields can be inspected.
    MainPageState page(o);
    QSignalSpy loaded(&page, &MainPageState::identityLoaded);
    auto second = runLoad(&page, &finished);
    page.teardown();
    Q_EMIT gate.opened();
    QTRY_VERIFY_WITH_TIMEOUT(finished, 2000);
    QCOMPARE(page.core()._deviceName, QStringLiteral("Loading..."));
    // A load that ends after teardown must not announce itself either.
    QCOMPARE(loaded.count(), 0);
    g_gate = nullptr;
}

void TestMainPageState::initAndTeardownManageInstanceAndRefreshTimer()
{
    MainPageState page(FakeIdentity::options());
    QSignalSpy loaded(&page, &MainPageState::identityLoaded);
    page.initState();
    QCOMPARE(MainPageState::_instance, &page);
    QVERIFY(page.core().presence()._refreshTimer && page.core().presence()._refreshTimer->isActive());
    QCOMPARE(page.core().presence()._refreshTimer->interval(), 30'000);
    // Waits for the load that initState started, so that the tick below cannot overlap with it.
    QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 2000);
    QCOMPARE(page.core()._deviceName, QStringLiteral("Oslo-4821"));

    // The timer's tick reloads the identity.
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("none"), QString());
    // Emits the timer's signal by name instead of waiting 30 seconds.
    QMetaObject::invokeMethod(page.core().presence()._refreshTimer, "timeout");
    QTRY_COMPARE_WITH_TIMEOUT(page.core()._localIp, QStringLiteral("No connection"), 2000);

    page.initState(); // runs once
    // One load from initState and one from the tick; a second initState that did its work again
    // would make it 3.
    QCOMPARE(FakeIdentity::loads, 2);

    // Conversation pages opened offline learn here where a device is back.
    QVERIFY(ConnectionPageState::onlineAddressOf);
    // The lookup reads the page's current online map by name, so an entry set now is found at
    // once, and an unknown name gives nullopt rather than an empty address.
    page.core()._onlineTrusted = {{QStringLiteral("Desk-1"), QStringLiteral("192.168.1.30")}};
    QCOMPARE(ConnectionPageState::onlineAddressOf(QStringLiteral("Desk-1")), QStringLiteral("192.168.1.30"));
    QCOMPARE(ConnectionPageState::onlineAddressOf(QStringLiteral("Laptop")), std::nullopt);

    page.teardown();
    // The hook answers from this page's data, so it must be gone before the page is.
    QVERIFY(!ConnectionPageState::onlineAddressOf);
    QCOMPARE(MainPageState::_instance, nullptr);
    QVERIFY(!page.core().presence()._refreshTimer);
    QVERIFY(!page.mounted());
}

// A reload needs a previous state that was empty or exactly "none", followed by a usable network.
// Going offline needs a new state with no usable network in it. Changes between usable networks do
// neither.
void TestMainPageState::connectivityListener_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("reloads");
    QTest::addColumn<bool>("goesOffline");
    const QStringList none{QStringLiteral("none")};
    const QStringList wifi{QStringLiteral("wifi")};
    const QStringList ethernet{QStringLiteral("ethernet")};
    QTest::newRow("none -> wifi") << none << wifi << true << false;
    QTest::newRow("empty -> mobile") << QStringList() << QStringList{"mobile"} << true << false;
    QTest::newRow("wifi -> ethernet") << wifi << ethernet << false << false;
    QTest::newRow("wifi -> wifi+ethernet") << wifi << QStringList{"wifi", "ethernet"} << false << false;
    QTest::newRow("wifi -> none") << wifi << none << false << true;
    // "other" by itself does not count as a network, so the page goes offline although the list is
    // not "none".
    QTest::newRow("ethernet -> other only") << ethernet << QStringList{"other"} << false << true;
    // The earlier list holds "none" but is not only that, so the change to wifi does not count as
    // coming back.
    QTest::newRow("none+other -> wifi is not a return") << QStringList{"none", "other"} << wifi << false << false;
}

void TestMainPageState::connectivityListener()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(bool, reloads);
    QFETCH(bool, goesOffline);

    MainPageState page(FakeIdentity::options());
    // Seeded as online even in rows that come from "none", so that clearing or keeping these
    // fields can be told apart.
    page.core()._networkType = NetworkType::wifi;
    page.core()._localIp = QStringLiteral("192.168.1.20");
    page.core()._onlineTrusted = {{QStringLiteral("Desk-1"), QStringLiteral("192.168.1.30")}};
    page.core()._lastConnectivity = before;
    // The .77 differs from the seeded .20, so the shown address tells whether a reload took place.
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.77"));

    // Called directly because the fixture's options turn connectivity watching off. Without
    // initState there is no other load, so the count below belongs to the listener alone.
    page.core().presence()._onConnectivityChanged(after);
    QCOMPARE(page.core()._lastConnectivity, std::optional<QStringList>(after));
    QCOMPARE(FakeIdentity::loads, reloads ? 1 : 0);
    if (reloads)
        QCOMPARE(page.core()._localIp, QStringLiteral("192.168.1.77"));
    if (goesOffline) {
        QCOMPARE(page.core()._networkType, NetworkType::none);
        QVERIFY(page.core()._onlineTrusted.isEmpty());
        QCOMPARE(page.core()._localIp, QStringLiteral("192.168.1.20")); // stays until the next load
    } else {
        QCOMPARE(page.core()._networkType, NetworkType::wifi);
        // Saved devices stay online through a reload as well; only the loss of the network empties
        // the map.
        QCOMPARE(page.core()._onlineTrusted.size(), 1);
    }
}

void TestMainPageState::returnToForegroundReloadsIdentity()
{
    MainPageState page(FakeIdentity::options());
    page.initState();
    // The load from initState has to be counted first, or the comparisons below could not tell it
    // from a reload.
    QTRY_COMPARE_WITH_TIMEOUT(FakeIdentity::loads, 1, 2000);

    // The first activation is the start itself, not a return.
    page._onAppStateChanged(Qt::ApplicationActive);
    QCOMPARE(FakeIdentity::loads, 1);
    page._onAppStateChanged(Qt::ApplicationInactive);
    page._onAppStateChanged(Qt::ApplicationHidden);
    // Leaving the foreground, in either step, loads nothing.
    QCOMPARE(FakeIdentity::loads, 1);
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.99"));
    page._onAppStateChanged(Qt::ApplicationActive);
    // Two steps away and one back make a single reload: 1 + 1 = 2.
    QCOMPARE(FakeIdentity::loads, 2);
    QCOMPARE(page.core()._localIp, QStringLiteral("192.168.1.99"));
}

// The .moc include below is needed because classes with Q_OBJECT are defined in this .cpp.
QTEST_MAIN(TestMainPageState)
#include "test_main_page_state.moc"

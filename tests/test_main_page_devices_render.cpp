// "SAVED DEVICES" and "ACTIVE CONNECTIONS" on the main page, rendered
// offscreen in both themes at the default and the narrowest window width
// and saved as PNGs under the build folder; what each tile shows and where
// its button sits; the live countdown ticking on the app's clock; and the
// buttons driven through the view up to the conversation pages they open.

#include "test_main_page_state_fixture.h"

#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

const QDateTime kNow(QDate(2025, 3, 14), QTime(10, 0));

QColor over(const QColor &top, double alpha, const QColor &under)
{
    auto mix = [&](int t, int u) { return int(std::lround(t * alpha + u * (1 - alpha))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

// `c` drawn over the opaque `under`, its own alpha applied.
QColor flat(const QColor &c, const QColor &under)
{
    return over(c, c.alphaF(), under);
}

bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

QRectF sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

bool inside(const QRectF &inner, const QRectF &outer)
{
    return inner.left() > outer.left() && inner.right() < outer.right() && inner.top() > outer.top()
        && inner.bottom() < outer.bottom();
}

QImage grab(QQuickWindow *window)
{
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestMainPageDevicesRender : public QObject
{
    Q_OBJECT

    // Every test here fails when our QML printed a warning while it ran.
    std::unique_ptr<QmlWarningLog> qmlWarnings;
    QTemporaryDir m_dir;
    int m_files = 0;

    static QQuickItem *item(ShellHarness &shell, const QString &name)
    {
        for (QQuickItem *i : ShellHarness::items(shell.window(), name))
            if (i->isVisible())
                return i;
        return ShellHarness::items(shell.window(), name).value(0);
    }
    static QString text(ShellHarness &shell, const QString &name)
    {
        QQuickItem *i = item(shell, name);
        return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }
    static void click(ShellHarness &shell, QQuickItem *target)
    {
        QVERIFY(target);
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, at);
    }

    // Two saved devices (Desk-PC online, Anna-S23 offline) and two live
    // connections (this device paired to Pixel 7 for five minutes; Studio
    // reconnected to us as a saved device that we did not save).
    static void fill(ShellHarness &shell)
    {
        TrustedDeviceService::add("Desk-PC", "Desk-PC", TrustedDeviceService::typeMyDevice, "windows");
        TrustedDeviceService::add("Anna-S23", "Anna's phone", TrustedDeviceService::typeFriend, "android");
        shell.page._loadTrustedDevices();
        shell.page._onlineTrusted = {{"Desk-PC", "192.168.1.40"}};
        SessionPair::establish("192.168.1.31", "Pixel 7", std::nullopt, false);
        ReceiverSessionService::addTrusted("192.168.1.52", "Studio");
        shell.page.redraw();
    }

    // Opens the main page at `width`, once the identity is shown.
    static void show(ShellHarness &shell, int width)
    {
        QQuickWindow *window = shell.window();
        window->setWidth(width);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "deviceNameLabel"), QStringLiteral("Oslo-4821"), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(item(shell, "savedDevicesSection")->width(), qreal(width - 32), 2000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        qmlWarnings = std::make_unique<QmlWarningLog>();
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
    }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++m_files)));
        AppClock::setForTest(kNow);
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
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    void render_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("scene"); // "filled", "empty", "no_network"
        for (const bool dark : {false, true}) {
            for (const int width : {440, 360}) {
                const QString tag = QStringLiteral("devices_%1_%2").arg(dark ? "dark" : "light").arg(width);
                QTest::newRow(qPrintable(tag)) << dark << width << "filled";
            }
        }
        QTest::newRow("devices_empty_light_440") << false << 440 << "empty";
        QTest::newRow("devices_no_network_dark_360") << true << 360 << "no_network";
    }

    void render()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        QFETCH(QString, scene);
        const bool network = scene != "no_network";
        FakeIdentity::set(QStringLiteral("Oslo-4821"), network ? "wifi" : "none", network ? "192.168.1.20" : "");
        ShellHarness shell(dark);
        show(shell, width);
        if (scene != "empty")
            fill(shell);
        const OceanTheme &theme = OceanTheme::forBrightness(dark);

        QQuickItem *saved = item(shell, "savedDevicesSection");
        QQuickItem *live = item(shell, "liveConnectionsSection");
        QQuickItem *nearby = item(shell, "nearbySection");
        QVERIFY(saved && live && nearby);
        QCOMPARE(text(shell, "savedDevicesTitle"), QStringLiteral("SAVED DEVICES"));

        if (scene == "empty") {
            QVERIFY(item(shell, "savedDevicesEmpty")->isVisible());
            QVERIFY(!item(shell, "savedDevicesList")->isVisible());
            QCOMPARE(text(shell, "savedDevicesEmptyText"),
                     QStringLiteral("No saved devices yet. Connect to a device below to add one."));
            // No sessions: no title, no gap; discovery follows the saved devices.
            QVERIFY(!live->isVisible());
            QTRY_COMPARE_WITH_TIMEOUT(sceneRect(nearby).top(), sceneRect(saved).bottom() + 20, 2000);
        } else {
            QVERIFY(!item(shell, "savedDevicesEmpty")->isVisible());
            QVERIFY(live->isVisible());
            QCOMPARE(text(shell, "liveConnectionsTitle"), QStringLiteral("ACTIVE CONNECTIONS"));
            QTRY_VERIFY_WITH_TIMEOUT(sceneRect(saved).bottom() < sceneRect(live).top()
                                         && sceneRect(live).bottom() < sceneRect(nearby).top(),
                                     2000);

            // Saved devices: online with its address and "Open"; offline
            // (or no network at all) "Unavailable" and "Offline".
            const bool deskOnline = network;
            QCOMPARE(text(shell, "savedLabel_Desk-PC"), QStringLiteral("Desk-PC"));
            QCOMPARE(text(shell, "savedLabel_Anna-S23"), QStringLiteral("Anna's phone"));
            QCOMPARE(text(shell, "savedAddress_Desk-PC"),
                     deskOnline ? QStringLiteral("192.168.1.40") : QStringLiteral("Unavailable"));
            QCOMPARE(text(shell, "savedAddress_Anna-S23"), QStringLiteral("Unavailable"));
            QCOMPARE(text(shell, "savedOpenButton_Desk-PC"), deskOnline ? QStringLiteral("Open") : QStringLiteral("Offline"));
            QCOMPARE(text(shell, "savedOpenButton_Anna-S23"), QStringLiteral("Offline"));
            QCOMPARE(text(shell, "savedEmoji_Desk-PC"), QStringLiteral("🖥️"));
            QCOMPARE(text(shell, "savedEmoji_Anna-S23"), QStringLiteral("👤"));
            QCOMPARE(item(shell, "savedPlatform_Desk-PC")->property("label").toString(), QStringLiteral("Windows"));
            QCOMPARE(item(shell, "savedPlatform_Anna-S23")->property("label").toString(), QStringLiteral("Android"));

            // Live connections: the sender entry first, its window counting
            // down in accent; the trusted one "Saved" in success.
            QVERIFY(sceneRect(item(shell, "liveTile_Pixel 7")).top() < sceneRect(item(shell, "liveTile_Studio")).top());
            QCOMPARE(text(shell, "liveName_Pixel 7"), QStringLiteral("Pixel 7"));
            QCOMPARE(text(shell, "liveIp_Pixel 7"), QStringLiteral("192.168.1.31"));
            QCOMPARE(text(shell, "liveCountdown_Pixel 7"), QStringLiteral("5:00"));
            QCOMPARE(item(shell, "liveCountdown_Pixel 7")->property("color").value<QColor>(), theme.accent);
            QCOMPARE(text(shell, "liveCountdown_Studio"), QStringLiteral("Saved"));
            QCOMPARE(item(shell, "liveCountdown_Studio")->property("color").value<QColor>(), theme.success);
        }

        const QImage img = grab(shell.window());
        QVERIFY(!img.isNull());
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + QTest::currentDataTag() + ".png"));

        if (scene == "empty")
            return;

        // Laid out: every tile inside its section and the window, every
        // button inside its tile, the address clear of the button.
        const QRectF windowRect(0, 0, width, shell.window()->height());
        for (const QString &name : {QStringLiteral("Desk-PC"), QStringLiteral("Anna-S23")}) {
            const QRectF tile = sceneRect(item(shell, "savedTile_" + name));
            const QRectF button = sceneRect(item(shell, "savedOpenButton_" + name));
            QVERIFY2(tile.left() >= sceneRect(saved).left() && tile.right() <= sceneRect(saved).right(), qPrintable(name));
            QVERIFY2(inside(tile, windowRect), qPrintable(name));
            QVERIFY2(inside(button, tile), qPrintable(name));
            QVERIFY2(sceneRect(item(shell, "savedLabel_" + name)).right() < button.left(), qPrintable(name));
            QVERIFY2(!item(shell, "savedAddress_" + name)->property("truncated").toBool(), qPrintable(name));
        }
        for (const QString &name : {QStringLiteral("Pixel 7"), QStringLiteral("Studio")}) {
            const QRectF tile = sceneRect(item(shell, "liveTile_" + name));
            QVERIFY2(inside(tile, windowRect), qPrintable(name));
            QVERIFY2(inside(sceneRect(item(shell, "liveOpenButton_" + name)), tile), qPrintable(name));
            QVERIFY2(inside(sceneRect(item(shell, "liveCountdown_" + name)), tile), qPrintable(name));
            QVERIFY2(sceneRect(item(shell, "liveCountdown_" + name)).right()
                         < sceneRect(item(shell, "liveOpenButton_" + name)).left(),
                     qPrintable(name));
            // Room to spare: the address is not cut short.
            QVERIFY2(!item(shell, "liveIp_" + name)->property("truncated").toBool(), qPrintable(name));
        }

        // Colours as drawn: the tiles' fills and the main buttons'.
        auto fillAt = [&](const QString &name) {
            const QRectF r = sceneRect(item(shell, name));
            return img.pixelColor(int(r.left()) + 5, int(r.center().y()));
        };
        const QColor surface = flat(theme.surface, theme.background);
        QVERIFY(near(fillAt("savedTile_Anna-S23"), surface));
        QVERIFY(near(fillAt("liveTile_Studio"), flat(theme.accentSoft, theme.background)));
        QVERIFY(near(fillAt("savedOpenButton_Anna-S23"), flat(theme.inactive, surface)));
        QVERIFY(near(fillAt("liveOpenButton_Studio"), flat(theme.accent, flat(theme.accentSoft, theme.background))));
        if (network) {
            QVERIFY(near(fillAt("savedOpenButton_Desk-PC"), theme.success));
            // The online tile's outline is green, the offline tile's is not.
            const QRectF desk = sceneRect(item(shell, "savedTile_Desk-PC"));
            const QColor outline = img.pixelColor(int(desk.center().x()), int(desk.top()));
            QVERIFY2(outline.green() > outline.red() + 20, qPrintable(outline.name()));
        }
    }

    // The window of the sender entry counts down once per second on the
    // app's clock, in whole minutes and seconds, and stops at "0:00"; the
    // entry keeps its tile across redraws and leaves with the session.
    void countdownTicks()
    {
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        show(shell, 440);
        SessionPair::establish("192.168.1.31", "Pixel 7", std::nullopt, false);
        shell.page.redraw();
        QCOMPARE(text(shell, "liveCountdown_Pixel 7"), QStringLiteral("5:00"));

        AppClock::advanceForTest(61'000);
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "liveCountdown_Pixel 7"), QStringLiteral("3:59"), 2500);

        QPointer<QQuickItem> tile = item(shell, "liveTile_Pixel 7");
        SessionPair::extendSession(240); // replaces what was left
        shell.page.redraw();
        QCOMPARE(item(shell, "liveTile_Pixel 7"), tile.data());
        QCOMPARE(text(shell, "liveCountdown_Pixel 7"), QStringLiteral("240:00"));

        AppClock::advanceForTest(240 * 60'000 + 1'500);
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "liveCountdown_Pixel 7"), QStringLiteral("0:00"), 2500);
        QVERIFY(item(shell, "liveTile_Pixel 7")->isVisible());

        shell.page.redraw();
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "liveTile_Pixel 7"), 2000);
        QVERIFY(!item(shell, "liveConnectionsSection")->isVisible());
    }

    // "Open" and "Offline" on the saved tiles and "Open" on the live tiles
    // push the conversation page each should; the saved device's page
    // closing with "trust_broken" takes the device off the list.
    void buttonsThroughTheView()
    {
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        show(shell, 440);
        fill(shell);

        QList<QPointer<ConnectionPageState>> opened;
        connect(&shell.page, &MainPageState::connectionPageRequested, this,
                [&](ConnectionPageState *s) { opened.append(s); });
        auto openedPage = [&](QQuickItem *button) -> ConnectionPageState * {
            const qsizetype before = opened.size();
            click(shell, button);
            if (!QTest::qWaitFor([&] { return opened.size() == before + 1; }, 2000))
                return nullptr;
            // On screen: the page is shown and its state knows it.
            const bool shown = QTest::qWaitFor(
                [&] {
                    QQuickItem *pageItem = item(shell, "connectionPage");
                    return pageItem && pageItem->isVisible() && opened.last()
                        && ConnectionPage::_openDevices.contains(opened.last()->page().deviceName)
                        && !item(shell, "pageStack")->property("busy").toBool();
                },
                2000);
            return shown ? opened.last().data() : nullptr;
        };
        auto backToMain = [&] {
            QTest::keyClick(shell.window(), Qt::Key_Escape);
            QTRY_VERIFY_WITH_TIMEOUT(ConnectionPage::_openDevices.isEmpty(), 2000);
            QTRY_VERIFY_WITH_TIMEOUT(item(shell, "mainPage")->isVisible() && !item(shell, "connectionPage"), 3000);
        };
        auto describe = [](ConnectionPageState *s) {
            const ConnectionPage &p = s->page();
            return QStringLiteral("%1|%2|%3|%4|%5")
                .arg(p.deviceName, p.label.value_or("-"), p.ip.value_or("-"),
                     p.isTrusted ? "trusted" : "temporary")
                .arg(p.port);
        };

        ConnectionPageState *anna = openedPage(item(shell, "savedOpenButton_Anna-S23"));
        QVERIFY(anna);
        QCOMPARE(describe(anna), QStringLiteral("Anna-S23|Anna's phone|-|trusted|4569"));
        backToMain();

        ConnectionPageState *pixel = openedPage(item(shell, "liveOpenButton_Pixel 7"));
        QVERIFY(pixel);
        QCOMPARE(describe(pixel), QStringLiteral("Pixel 7|-|192.168.1.31|temporary|4567"));
        backToMain();

        ConnectionPageState *studio = openedPage(item(shell, "liveOpenButton_Studio"));
        QVERIFY(studio);
        QCOMPARE(describe(studio), QStringLiteral("Studio|-|192.168.1.52|trusted|4569"));
        backToMain();

        ConnectionPageState *desk = openedPage(item(shell, "savedOpenButton_Desk-PC"));
        QVERIFY(desk);
        QCOMPARE(describe(desk), QStringLiteral("Desk-PC|Desk-PC|192.168.1.40|trusted|4569"));
        // A second tap while the page is open (reached through the hub, the
        // button being covered) opens nothing.
        shell.page._sendToTrusted("192.168.1.40", "Desk-PC", "Desk-PC");
        QCOMPARE(opened.size(), 4);

        // The peer dropped us: its record is gone and the page closes.
        TrustedDeviceService::remove("Desk-PC");
        Q_EMIT desk->closeRequested(QStringLiteral("trust_broken"));
        QTRY_VERIFY_WITH_TIMEOUT(ConnectionPage::_openDevices.isEmpty(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "savedTile_Desk-PC"), 3000);
        QVERIFY(item(shell, "savedTile_Anna-S23"));
        ToastService *toasts = ToastService::instance();
        QCOMPARE(toasts->count(), 1);
        QCOMPARE(toasts->data(toasts->index(0), ToastService::MessageRole).toString(),
                 QStringLiteral("A device was removed from your trusted list"));
    }
};

QTEST_MAIN(TestMainPageDevicesRender)
#include "test_main_page_devices_render.moc"

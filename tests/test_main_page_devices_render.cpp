// "SAVED DEVICES" and "ACTIVE CONNECTIONS" on the main page, rendered
// offscreen in both themes at the default and the narrowest window width
// and saved as PNGs under the build folder; what each tile shows and where
// its buttons sit; the live countdown ticking on the app's clock; the
// buttons driven through the view up to the conversation pages they open;
// and the edit sheet and the connection window dialog, rendered and driven.

#include "test_main_page_state_fixture.h"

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
    static QObject *popup(ShellHarness &shell, const char *name)
    {
        return shell.window()->findChild<QObject *>(QLatin1String(name));
    }
    // The popup has finished its enter transition.
    static bool opened(ShellHarness &shell, const char *name)
    {
        QObject *p = popup(shell, name);
        return p && p->property("opened").toBool();
    }
    // Where a popup lies in the window.
    static QRectF popupRect(QObject *p)
    {
        return QRectF(p->property("x").toReal(), p->property("y").toReal(), p->property("width").toReal(),
                      p->property("height").toReal());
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
        shell.page.core()._onlineTrusted = {{"Desk-PC", "192.168.1.40"}};
        SessionPair::establish("192.168.1.31", "Pixel 7", std::nullopt, false);
        ReceiverSessionService::addTrusted("192.168.1.52", "Studio");
        shell.page.redraw();
        // Laid out: the rows just added stand one under the other.
        QTRY_VERIFY_WITH_TIMEOUT(item(shell, "savedTile_Anna-S23") && item(shell, "liveTile_Studio")
                                     && sceneRect(item(shell, "savedTile_Desk-PC")).bottom()
                                            < sceneRect(item(shell, "savedTile_Anna-S23")).top()
                                     && sceneRect(item(shell, "liveTile_Pixel 7")).bottom()
                                            < sceneRect(item(shell, "liveTile_Studio")).top(),
                                 2000);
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
        // The sessions here are with made-up LAN addresses: notices to them
        // are dropped unsent, and the scanner never starts.
        DisconnectNotifier::resetForTest();
        ScannerService::resetForTest();
    }

    void cleanup()
    {
        ScannerService::stop();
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
            QCOMPARE(text(shell, "savedOpenButton_Desk-PC"),
                     deskOnline ? QStringLiteral("Open") : QStringLiteral("Offline"));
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
            QVERIFY2(tile.left() >= sceneRect(saved).left() && tile.right() <= sceneRect(saved).right(),
                     qPrintable(name));
            QVERIFY2(inside(tile, windowRect), qPrintable(name));
            QVERIFY2(inside(button, tile), qPrintable(name));
            // The edit chip sits before the main button, clear of the label.
            const QRectF chip = sceneRect(item(shell, "editChip_" + name));
            QCOMPARE(text(shell, "editChip_" + name), QStringLiteral("Edit"));
            QVERIFY2(inside(chip, tile), qPrintable(name));
            QVERIFY2(chip.right() < button.left(), qPrintable(name));
            QVERIFY2(sceneRect(item(shell, "savedLabel_" + name)).right() < chip.left(), qPrintable(name));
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
            // "Open", then "⏱" (only while not trusted), then the
            // broken-link button, all inside the tile.
            QQuickItem *adjust = item(shell, "adjustButton_" + name);
            const QRectF disconnect = sceneRect(item(shell, "disconnectButton_" + name));
            QVERIFY2(inside(disconnect, tile), qPrintable(name));
            QCOMPARE(adjust->isVisible(), name == "Pixel 7");
            if (adjust->isVisible()) {
                QVERIFY2(inside(sceneRect(adjust), tile), qPrintable(name));
                QVERIFY(sceneRect(item(shell, "liveOpenButton_" + name)).right() < sceneRect(adjust).left());
                QVERIFY(sceneRect(adjust).right() < disconnect.left());
            } else {
                QVERIFY(sceneRect(item(shell, "liveOpenButton_" + name)).right() < disconnect.left());
            }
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
        QVERIFY(near(fillAt("liveTile_Pixel 7"), flat(theme.accentSoft, theme.background)));
        QVERIFY(near(fillAt("savedOpenButton_Anna-S23"), flat(theme.inactive, surface)));
        QVERIFY(near(fillAt("liveOpenButton_Pixel 7"), flat(theme.accent, flat(theme.accentSoft, theme.background))));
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
                .arg(p.deviceName, p.label.value_or("-"), p.ip.value_or("-"), p.isTrusted ? "trusted" : "temporary")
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

    // The edit sheet of a "My Device" and of a "Saved" device in both
    // themes: what it shows, which box is selected, the auto-accept switch
    // only for "Saved", everything inside the sheet; then a change of type
    // saved through it.
    void editSheet_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("type");
        for (const bool dark : {false, true})
            for (const QString type : {"mydevice", "friend"})
                QTest::newRow(qPrintable(QStringLiteral("edit_sheet_%1_%2").arg(dark ? "dark" : "light", type)))
                    << dark << type;
    }

    void editSheet()
    {
        QFETCH(bool, dark);
        QFETCH(QString, type);
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(dark);
        show(shell, 440);
        fill(shell);
        TrustedDeviceService::setAutoAccept("Anna-S23", false);
        const OceanTheme &theme = OceanTheme::forBrightness(dark);
        const bool mine = type == "mydevice";
        const QString name = mine ? QStringLiteral("Desk-PC") : QStringLiteral("Anna-S23");

        click(shell, item(shell, "editChip_" + name));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "editDeviceSheet"), 2000);
        QCOMPARE(text(shell, "editDeviceName"), name);
        QCOMPARE(text(shell, "editTypeDescription"),
                 mine ? QStringLiteral("Transfers accepted silently — no prompts.")
                      : QStringLiteral("Accept / Decline popup shown for each transfer."));
        QCOMPARE(item(shell, "autoAcceptSwitch")->isVisible(), !mine);
        // The stored flag: Desk-PC's is on by default, Anna's was turned off.
        QCOMPARE(item(shell, "autoAcceptSwitch")->property("checked").toBool(), mine);
        QCOMPARE(text(shell, "editSave"), QStringLiteral("Save"));
        QCOMPARE(text(shell, "editRemove"), QStringLiteral("Remove"));

        // The mouse passes over the boxes and rests on the sheet's title, so
        // no box shows its hover.
        for (const char *part : {"typeMyDevice", "typeFriend", "editDeviceName"})
            QTest::mouseMove(shell.window(), sceneRect(item(shell, part)).center().toPoint());
        for (QQuickItem *box : {item(shell, "typeMyDevice"), item(shell, "typeFriend")}) {
            for (QQuickItem *layer : box->childItems())
                if (layer->property("hovered").isValid()) // its hover layer has faded out
                    QTRY_COMPARE_WITH_TIMEOUT(layer->opacity(), 0.0, 2000);
        }
        const QImage img = grab(shell.window());
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + QTest::currentDataTag() + ".png"));

        // Everything lies inside the sheet, which lies on the window's
        // bottom edge; the two boxes side by side, "Remove" left of "Save".
        const QRectF sheet = popupRect(popup(shell, "editDeviceSheet"));
        const QRectF windowRect(0, 0, shell.window()->width(), shell.window()->height());
        QVERIFY(sheet.left() >= 0 && sheet.right() <= windowRect.right());
        QCOMPARE(sheet.bottom(), windowRect.bottom());
        QStringList parts{"editDeviceName",      "typeMyDevice", "typeFriend",
                          "editTypeDescription", "editSave",     "editRemove"};
        if (!mine)
            parts << "autoAcceptSwitch";
        for (const QString &part : parts)
            QVERIFY2(inside(sceneRect(item(shell, part)), sheet), qPrintable(part));
        const QRectF myBox = sceneRect(item(shell, "typeMyDevice"));
        const QRectF friendBox = sceneRect(item(shell, "typeFriend"));
        QVERIFY(myBox.right() < friendBox.left());
        QCOMPARE(myBox.top(), friendBox.top());
        QCOMPARE(myBox.height(), friendBox.height());
        QVERIFY(sceneRect(item(shell, "editRemove")).right() < sceneRect(item(shell, "editSave")).left());

        // The selected box: accentSoft with an accent outline and a bold
        // accent label; the other plain surface, border, textSecondary.
        QQuickItem *selected = item(shell, mine ? "typeMyDevice" : "typeFriend");
        QQuickItem *other = item(shell, mine ? "typeFriend" : "typeMyDevice");
        const QColor surface = flat(theme.surface, theme.background);
        auto at = [&](QQuickItem *box, int dx) {
            const QRectF r = sceneRect(box);
            return img.pixelColor(int(r.left()) + dx, int(r.center().y()));
        };
        QVERIFY(near(at(selected, 10), flat(theme.accentSoft, surface)));
        QVERIFY(near(at(selected, 1), theme.accent, 40));
        QVERIFY(near(at(other, 10), surface));
        auto label = [](QQuickItem *box) { return box->findChild<QQuickItem *>(QStringLiteral("choiceLabel")); };
        QCOMPARE(label(selected)->property("color").value<QColor>(), theme.accent);
        QVERIFY(label(selected)->property("font").value<QFont>().bold());
        QCOMPARE(label(other)->property("color").value<QColor>(), theme.textSecondary);
        QVERIFY(!label(other)->property("font").value<QFont>().bold());

        // Switching the type redraws the sheet; "Save" stores the new type
        // and, for "Saved", the switch as set.
        click(shell, other);
        QTRY_COMPARE_WITH_TIMEOUT(item(shell, "autoAcceptSwitch")->isVisible(), mine, 2000);
        if (mine) {
            QVERIFY(item(shell, "autoAcceptSwitch")->property("checked").toBool()); // Desk-PC: default on
            click(shell, item(shell, "autoAcceptSwitch"));
            QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "autoAcceptSwitch")->property("checked").toBool(), 2000);
        }
        click(shell, item(shell, "editSave"));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "editDeviceSheet"), 3000);
        QCOMPARE(TrustedDeviceService::getType(name),
                 mine ? TrustedDeviceService::typeFriend : TrustedDeviceService::typeMyDevice);
        QVERIFY(!TrustedDeviceService::getAutoAccept(name));
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "savedEmoji_" + name),
                                  mine ? QStringLiteral("👤") : QStringLiteral("🖥️"), 2000);
    }

    // "Remove" closes the sheet at once; the online device leaves the saved
    // devices and its address goes on as a temporary connection.
    void removeThroughTheSheet()
    {
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        show(shell, 440);
        fill(shell);

        click(shell, item(shell, "editChip_Desk-PC"));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "editDeviceSheet"), 2000);
        click(shell, item(shell, "editRemove"));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "editDeviceSheet"), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "savedTile_Desk-PC"), 2000);
        QVERIFY(item(shell, "savedTile_Anna-S23"));
        QVERIFY(DemotedDeviceService::isDemoted("Desk-PC"));
        QTRY_VERIFY_WITH_TIMEOUT(item(shell, "liveTile_Desk-PC"), 2000);
        QCOMPARE(text(shell, "liveIp_Desk-PC"), QStringLiteral("192.168.1.40"));
        QCOMPARE(text(shell, "liveCountdown_Desk-PC"), QStringLiteral("5:00"));
        QVERIFY(item(shell, "adjustButton_Desk-PC")->isVisible());
    }

    // The connection window dialog in both themes, from the sender entry's
    // "⏱": the name, the window it starts at (even between two stops) in
    // large accent type, the slider's ends; moving the slider snaps to
    // 5-minute stops, "Cancel" changes nothing and "Apply" sets the window.
    void adjustDialog_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("startMinutes");
        QTest::addColumn<QString>("startText");
        QTest::newRow("adjust_dialog_light") << false << 126 << "2h 5m";
        QTest::newRow("adjust_dialog_dark") << true << 38 << "37m";
    }

    void adjustDialog()
    {
        QFETCH(bool, dark);
        QFETCH(int, startMinutes);
        QFETCH(QString, startText);
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(dark);
        show(shell, 440);
        fill(shell);
        const OceanTheme &theme = OceanTheme::forBrightness(dark);
        // Twenty seconds into the window: the dialog starts at the whole
        // minutes left, one less than the window was set to.
        SessionPair::extendSession(startMinutes);
        AppClock::advanceForTest(20'000);
        shell.page.redraw();

        auto openDialog = [&] {
            click(shell, item(shell, "adjustButton_Pixel 7"));
            return QTest::qWaitFor([&] { return opened(shell, "adjustDialog"); }, 2000);
        };
        QVERIFY(openDialog());
        QCOMPARE(text(shell, "adjustTitle"), QStringLiteral("Pixel 7"));
        QCOMPARE(text(shell, "adjustValue"), startText);
        QCOMPARE(item(shell, "adjustValue")->property("color").value<QColor>(), theme.accent);
        QQuickItem *slider = item(shell, "adjustSlider");
        QCOMPARE(slider->property("value").toDouble(), double(startMinutes - 1));
        QCOMPARE(text(shell, "adjustMinLabel"), QStringLiteral("5m"));
        QCOMPARE(text(shell, "adjustMaxLabel"), QStringLiteral("4h"));

        const QImage img = grab(shell.window());
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + QTest::currentDataTag() + ".png"));
        const QRectF dialog = popupRect(popup(shell, "adjustDialog"));
        QVERIFY(inside(dialog, QRectF(0, 0, shell.window()->width(), shell.window()->height())));
        for (const char *part : {"adjustTitle", "adjustValue", "adjustSlider", "adjustMinLabel", "adjustMaxLabel",
                                 "adjustCancel", "adjustApply"})
            QVERIFY2(inside(sceneRect(item(shell, part)), dialog), part);
        QVERIFY(sceneRect(item(shell, "adjustCancel")).right() < sceneRect(item(shell, "adjustApply")).left());
        QVERIFY(sceneRect(item(shell, "adjustMinLabel")).right() < sceneRect(item(shell, "adjustMaxLabel")).left());

        // "Cancel": nothing changes.
        const auto before = SessionPair::expiresAt();
        click(shell, item(shell, "adjustCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "adjustDialog"), 3000);
        QCOMPARE(SessionPair::expiresAt(), before);

        // A tap on the track moves the slider to the nearest stop.
        QVERIFY(openDialog());
        slider = item(shell, "adjustSlider");
        const double padding = slider->property("leftPadding").toDouble();
        const double track = slider->property("availableWidth").toDouble();
        const QPointF at = slider->mapToScene(QPointF(padding + track * 0.3, slider->height() / 2));
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, at.toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(slider->property("value").toDouble() != double(startMinutes - 1), 2000);
        const int chosen = qRound(slider->property("value").toDouble());
        QCOMPARE(chosen % 5, 0);
        QVERIFY2(qAbs(chosen - (5 + 0.3 * 235)) <= 5, qPrintable(QString::number(chosen)));
        QCOMPARE(text(shell, "adjustValue"), shell.page._formatDuration(chosen));

        // "Apply": the window now ends that long from now.
        click(shell, item(shell, "adjustApply"));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "adjustDialog"), 3000);
        QCOMPARE(SessionPair::expiresAt(), AppClock::now().addSecs(chosen * 60));
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "liveCountdown_Pixel 7"), QStringLiteral("%1:00").arg(chosen), 2500);
    }

    // The broken-link button ends a connection at once, without asking;
    // the section goes when the last one is gone.
    void disconnectThroughTheView()
    {
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        show(shell, 440);
        fill(shell);

        click(shell, item(shell, "disconnectButton_Pixel 7"));
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "liveTile_Pixel 7"), 2000);
        QVERIFY(!SessionPair::peerIp());
        QVERIFY(item(shell, "liveTile_Studio"));

        click(shell, item(shell, "disconnectButton_Studio"));
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "liveTile_Studio"), 2000);
        QVERIFY(ReceiverSessionService::getAll().isEmpty());
        QVERIFY(!item(shell, "liveConnectionsSection")->isVisible());
    }
};

QTEST_MAIN(TestMainPageDevicesRender)
#include "test_main_page_devices_render.moc"

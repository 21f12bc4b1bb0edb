// The main page's discovery section, navigation bar and the sender's pairing
// dialogs, rendered offscreen in both themes: what each state must show,
// saved as PNGs under the build folder. Then the controls driven through
// the view: the Scan chip, the receive-mode switch, and a whole pairing from
// "Connect" to the save question against a stand-in receiver on loopback.

#include "test_main_page_state_fixture.h"

#include "net/http_server.h"
#include "pairing/file_crypto.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "platform/preferences_store.h"
#include "presence/scanner_service.h"

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QSignalSpy>
#include <QStandardPaths>

namespace {

// One row holds both input and expectation: name, ip and platform go into the entry given to the
// page, while badge is only compared with what the page shows.
struct Tile
{
    QString name;
    QString ip;
    QVariant platform; // invalid: the entry has no "platform"
    QString badge;     // shown text, "" for no badge
};

// The names end up in object names such as "nearbyTile_Pixel 7", so they must differ from each
// other. The last one, 47 characters long, is the only one render() expects to be cut short;
// "unknown" and a missing platform must both end in no badge.
const QList<Tile> kTiles = {
    {"Pixel 7", "192.168.1.31", "android", "Android"},
    {"Desk-PC", "192.168.1.40", "windows", "Windows"},
    {"Studio", "192.168.1.52", "unknown", ""},
    {"iPad", "192.168.1.63", QVariant(), ""},
    {"Living-room media centre upstairs by the window", "192.168.1.74", "linux", "Linux"},
};
// Must match the ip of a row in kTiles: render() opens the session with it and decides by it which
// tile expects "Open" instead of "Connect".
const QString kPairedIp = QStringLiteral("192.168.1.31");

QVariantList nearbyEntries()
{
    QVariantList list;
    for (const Tile &t : kTiles) {
        QVariantMap e{{"name", t.name}, {"ip", t.ip}};
        // The key is left out altogether for an invalid variant, so the page meets a map without
        // "platform" and not one holding an empty value.
        if (t.platform.isValid())
            e.insert("platform", t.platform);
        list.append(e);
    }
    return list;
}

// Blends each channel as top * alpha + under * (1 - alpha). The alpha of `top` itself is ignored
// and the result is opaque; flat() is the variant that uses the colour's own alpha.
QColor over(const QColor &top, double alpha, const QColor &under)
{
    // Rounds to the nearest step: a channel of 0 at alpha 0.06 over 255 gives 239.7, so 240.
    auto mix = [&](int t, int u) { return int(std::lround(t * alpha + u * (1 - alpha))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

// `c` drawn over the opaque `under`, its own alpha applied.
QColor flat(const QColor &c, const QColor &under)
{
    return over(c, c.alphaF(), under);
}

// Each channel is judged by itself and the limit is inclusive: with the default, 100 against 106
// passes and 100 against 107 does not. Alpha is not compared.
bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Scene coordinates, rounded to whole units. render() uses them directly as pixel positions in the
// grabbed image, which holds as long as one scene unit is one image pixel.
QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// The point is worked out at the moment of the call, so an item that is still moving has to settle
// before it is clicked.
QPoint centre(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Asks for a fresh frame and waits for it before reading the window, so that state changed just
// before is in the picture.
QImage grab(QQuickWindow *window)
{
    // The spy is connected before update(), so the swap it waits for can't slip by unseen. After
    // three seconds without one the grab goes ahead all the same.
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Each test builds its own page and reaches its parts by object name. The session, key, trust and
// scanner services and the static ports are shared by the whole process, which is why init() and
// cleanup() reset state around each test.
class TestMainPageRender : public QObject
{
    Q_OBJECT

    // Every test here fails when our QML printed a warning while it ran.
    std::unique_ptr<QmlWarningLog> qmlWarnings;

    // Items made by repeaters and popups hang off the item tree, not the
    // window's object tree: walk the items, and the objects they own.
    static void collect(QQuickItem *root, const QString &name, QList<QObject *> &out)
    {
        // The root is added before its descendants, so the results come in tree order and find()
        // and item() return the outermost match first.
        if (root->objectName() == name)
            out.append(root);
        // Popups are plain objects and not items, so they turn up only here. Children that are
        // items are skipped, because the walk over childItems() meets them under their visual
        // parent and they would otherwise be listed twice.
        for (QObject *child : root->children())
            if (!qobject_cast<QQuickItem *>(child) && child->objectName() == name)
                out.append(child);
        for (QQuickItem *child : root->childItems())
            collect(child, name, out);
    }
    QList<QObject *> all(ShellHarness &shell, const QString &name)
    {
        QList<QObject *> out;
        collect(shell.window()->contentItem(), name, out);
        return out;
    }
    // value(0) yields a null pointer for an empty list, so callers can poll for an object that has
    // not been created yet.
    QObject *find(ShellHarness &shell, const QString &name) { return all(shell, name).value(0); }
    // Takes the first match whether visible or not, which lets a test assert that something is
    // hidden. Use shownItem() where an old popup may still be in the tree.
    QQuickItem *item(ShellHarness &shell, const QString &name)
    {
        for (QObject *o : all(shell, name))
            if (auto *i = qobject_cast<QQuickItem *>(o))
                return i;
        return nullptr;
    }
    // The item of that name that is on screen (popups that closed linger
    // until deleted).
    QQuickItem *shownItem(ShellHarness &shell, const QString &name)
    {
        // isVisible() also takes the ancestors into account, so an item inside a closed popup is
        // passed over. A null result therefore means "not on screen", and the tests wait for
        // exactly that when something should go away.
        for (QObject *o : all(shell, name))
            if (auto *i = qobject_cast<QQuickItem *>(o); i && i->isVisible())
                return i;
        return nullptr;
    }
    // The event is sent to the window and not to the item, so normal hit testing applies and an
    // item covered by a popup does not get the click. A failed QVERIFY here leaves only this
    // helper; the calling test runs on.
    void click(ShellHarness &shell, QQuickItem *target)
    {
        QVERIFY(target);
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, centre(target));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Moves the standard locations to test directories, so this has to come before anything
        // looks up a path there.
        QStandardPaths::setTestModeEnabled(true);
        qmlWarnings = std::make_unique<QmlWarningLog>();
        // Saving an image does not create directories, so the folder must exist before the first
        // grab. mkpath() also succeeds when it is already there.
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        // Receive mode started from the switch stays on loopback.
        MainPageState::_discoverableServerPort = 0;
        // Port 0, set above, lets the system pick a free port. Both values are set once for the
        // whole run, as cleanup() does not touch them.
        MainPageState::_discoverableServerAddress = QHostAddress(QHostAddress::LocalHost);
    }

    // Repeats the resets of cleanup(), so the first test also starts from a known state.
    void init()
    {
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TrustedDeviceService::resetForTest();
        ScannerService::resetForTest();
    }

    // Runs after a failed test too. The resets come first and the warning check last, because a
    // failing QVERIFY2 returns at once and would skip whatever followed it.
    void cleanup()
    {
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        TrustedDeviceService::resetForTest();
        ScannerService::resetForTest();
        // Whatever a test stored is removed key by key, so that it can't change what the next test
        // sees.
        for (const QString &key : PreferencesStore::keys())
            PreferencesStore::remove(key);
        MainPageState::_pairingPort = 4567;
        // take() is called once and its result kept, as the text is needed both for the check and
        // for the message. The test's shell, a local there, is already gone, so warnings from its
        // teardown count as well.
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    // Five states in two themes make ten rows. The row name also becomes the PNG's file name, so
    // it must be unique and usable as one.
    void render_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("network");
        QTest::addColumn<bool>("filled");
        QTest::addColumn<bool>("receiveMode");
        QTest::addColumn<bool>("scanWindowOpen");
        QTest::addColumn<QString>("dialog"); // "", "pin", "error"
        for (const bool dark : {false, true}) {
            const QString theme = dark ? "_dark" : "_light";
            QTest::newRow(qPrintable("discovery_filled" + theme)) << dark << true << true << true << true << "";
            QTest::newRow(qPrintable("discovery_empty" + theme)) << dark << true << false << false << false << "";
            QTest::newRow(qPrintable("discovery_no_network" + theme)) << dark << false << false << false << false << "";
            QTest::newRow(qPrintable("sender_pin_dialog" + theme)) << dark << true << true << false << false << "pin";
            QTest::newRow(qPrintable("pairing_error" + theme)) << dark << true << true << false << false << "error";
        }
    }

    void render()
    {
        QFETCH(bool, dark);
        QFETCH(bool, network);
        QFETCH(bool, filled);
        QFETCH(bool, receiveMode);
        QFETCH(bool, scanWindowOpen);
        QFETCH(QString, dialog);
        // Set before the shell is built, so the page reads this identity from its start.
        FakeIdentity::set(QStringLiteral("Oslo-4821"), network ? "wifi" : "none", network ? "192.168.1.20" : "");

        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The name is waited for and not compared at once; only when it is shown does the test
        // overwrite the page's state below.
        QTRY_COMPARE_WITH_TIMEOUT(item(shell, "deviceNameLabel")->property("text").toString(),
                                  QStringLiteral("Oslo-4821"), 3000);

        if (filled) {
            // A session with this address is what turns the first tile into the paired one; the
            // entries themselves carry no such mark.
            SessionPair::establish(kPairedIp, QStringLiteral("Pixel 7"), std::nullopt, false);
            shell.page.core()._nearbyDevices = nearbyEntries();
        }
        // The fields are written directly, past the page's own handlers, so the wanted state is
        // shown without a click, a server or a sweep.
        shell.page.core()._receiveMode = receiveMode;
        shell.page.core()._scanWindowOpen = scanWindowOpen;
        // A sweep in flight while the list is empty: the chip's spinner.
        shell.page.core()._isScanning = !filled && network;
        // The checks below read the items straight after this call without waiting, so redraw()
        // has to bring the view up to date before it returns.
        shell.page.redraw();

        const QString errorText =
            QStringLiteral("Could not reach Desk-PC.\nMake sure their app is open and they tapped Receive.");
        if (dialog == "pin")
            shell.page._askSenderPin(QStringLiteral("Desk-PC"));
        else if (dialog == "error")
            shell.page._showPairingError(errorText);

        // What the section shows.
        QCOMPARE(item(shell, "scanHint")->isVisible(), !scanWindowOpen);
        // True only for the discovery_empty rows: the filled ones have a list, and
        // discovery_no_network has no network to sweep.
        QCOMPARE(item(shell, "scanChipSpinner")->isVisible(), !filled && network);
        QCOMPARE(item(shell, "receiveModeLabel")->property("text").toString(),
                 receiveMode ? QStringLiteral("Discoverable") : QStringLiteral("Hidden"));
        QCOMPARE(item(shell, "nearbyEmpty")->isVisible(), !filled);
        QCOMPARE(item(shell, "nearbyList")->isVisible(), filled);
        QVERIFY(item(shell, "navSettings")->isEnabled());
        QVERIFY(item(shell, "navHistory")->isEnabled());
        if (filled) {
            for (const Tile &t : kTiles) {
                const bool paired = t.ip == kPairedIp;
                QVERIFY2(item(shell, "nearbyTile_" + t.name), qPrintable(t.name));
                QCOMPARE(item(shell, "nearbyName_" + t.name)->property("text").toString(), t.name);
                QCOMPARE(item(shell, "pairedBadge_" + t.name)->isVisible(), paired);
                QCOMPARE(item(shell, "openButton_" + t.name)->isVisible(), paired);
                QCOMPARE(item(shell, "connectButton_" + t.name)->isVisible(), !paired);
                QQuickItem *badge = item(shell, "platformBadge_" + t.name);
                QCOMPARE(badge->isVisible(), !t.badge.isEmpty());
                QCOMPARE(badge->property("label").toString(), t.badge);
                // A hidden badge must also give up its height, or the tile would keep a gap where
                // it would stand.
                if (t.badge.isEmpty())
                    QCOMPARE(badge->height(), 0.0);
            }
            // "Open" on the paired tile leads to its conversation.
            QVERIFY(item(shell, "openButton_Pixel 7")->isEnabled());
        }

        if (dialog == "pin") {
            // The popup may take a moment to appear, so the field is polled for and looked up
            // again once it is there.
            QTRY_VERIFY_WITH_TIMEOUT(shownItem(shell, "senderPinField"), 2000);
            QQuickItem *field = shownItem(shell, "senderPinField");
            // Focus has to land in the field by itself, so that the user can type the PIN without
            // tapping first.
            QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 2000);
            QCOMPARE(field->property("maximumLength").toInt(), 4);
            QQuickItem *hint = shownItem(shell, "senderPinHint");
            QVERIFY(hint);
            QCOMPARE(hint->property("text").toString(), QStringLiteral("0000"));
        }
        if (dialog == "error") {
            QTRY_VERIFY_WITH_TIMEOUT(shownItem(shell, "pairingErrorText"), 2000);
            QCOMPARE(shownItem(shell, "pairingErrorText")->property("text").toString(), errorText);
        }
        // Let the switch's slide and the popups' enter transitions finish.
        QQuickItem *pill = item(shell, "receiveModeSwitch");
        QQuickItem *knob = item(shell, "receiveModeKnob");
        // The knob rests 4 units from either end: on the left when discoverable, on the right when
        // hidden. With a pill 60 wide and a knob 20 wide, for example, the hidden position would
        // be 60 - 20 - 4 = 36.
        const qreal knobEnd = receiveMode ? 4 : pill->width() - knob->width() - 4;
        QTRY_COMPARE_WITH_TIMEOUT(knob->x(), knobEnd, 2000);
        // The lambda is run again on each poll. "opened" turns true only when the enter transition
        // has ended, unlike plain visibility; rows without a dialog pass at once through
        // isEmpty().
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QObject *popup = find(shell, dialog == "pin" ? "senderPinDialog" : "pairingErrorDialog");
                return dialog.isEmpty() || (popup && popup->property("opened").toBool());
            }(),
            2000);

        const QImage img = grab(window);
        QVERIFY(!img.isNull());
        // Saved before the layout and colour checks, so the picture is there to look at when one
        // of them fails.
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + QTest::currentDataTag() + ".png"));

        // Laid out: a long name is cut short, and every button stays inside
        // its tile.
        if (filled) {
            for (const Tile &t : kTiles) {
                const bool paired = t.ip == kPairedIp;
                const QRect tileRect = sceneRect(item(shell, "nearbyTile_" + t.name));
                const QRect button = sceneRect(item(shell, (paired ? "openButton_" : "connectButton_") + t.name));
                QVERIFY2(button.left() > tileRect.left() && button.right() < tileRect.right(), qPrintable(t.name));
                // The limit of 20 fits this list only: the short names have at most 7 characters
                // and the long one has 47. Check it again when adding a tile.
                QCOMPARE(item(shell, "nearbyName_" + t.name)->property("truncated").toBool(), t.name.size() > 20);
            }
        }

        // Tiles: the paired one on accentSoft, the others on surface.
        if (filled && dialog.isEmpty()) {
            // Colours are compared only without a dialog, as a popup lies over the tiles and would
            // change the sampled pixels.
            const OceanTheme &theme = OceanTheme::forBrightness(dark);
            // Tiles scrolled under the navigation bar are not on the picture.
            const int visibleBottom = sceneRect(item(shell, "bottomNav")).top();
            int checked = 0;
            for (const Tile &t : kTiles) {
                const QRect r = sceneRect(item(shell, "nearbyTile_" + t.name));
                // The tile still has a scene position behind the bar, but the pixel there belongs
                // to the bar, so it can't be sampled.
                if (r.center().y() >= visibleBottom)
                    continue;
                ++checked;
                // Six pixels in from the left edge at mid height, which keeps clear of the rounded
                // corners and of the tile's contents.
                const QColor fill = img.pixelColor(r.left() + 6, r.center().y());
                // Theme colours may be translucent while the image holds the blended result, so
                // the expected colour is flattened over the background first.
                const QColor expected = flat(t.ip == kPairedIp ? theme.accentSoft : theme.surface, theme.background);
                QVERIFY2(near(fill, expected), qPrintable(t.name + " " + fill.name() + " vs " + expected.name()));
            }
            // Keeps the loop from passing by skipping everything: at least three of the five tiles
            // must really have been sampled.
            QVERIFY(checked >= 3);
            // The Scan chip on accent at 6% while the scanner is idle.
            const QRect chip = sceneRect(item(shell, "scanChip"));
            // Sampled at the middle of the chip but only two pixels below its top, above the
            // label. Only the discovery_filled rows get here, and they have no sweep running.
            QVERIFY(
                near(img.pixelColor(chip.center().x(), chip.top() + 2), over(theme.accent, 0.06, theme.background)));
        }
    }

    // The badge's table, every row.
    void platformBadge_data()
    {
        // A QVariant column and not a string, so that the last row can stand for a platform that
        // was never set, which differs from "".
        QTest::addColumn<QVariant>("platform");
        QTest::addColumn<QString>("shown");
        QTest::newRow("android") << QVariant("android") << "Android";
        QTest::newRow("ios") << QVariant("ios") << "iOS";
        QTest::newRow("linux") << QVariant("linux") << "Linux";
        QTest::newRow("windows") << QVariant("windows") << "Windows";
        QTest::newRow("macos") << QVariant("macos") << "macOS";
        // A value outside the known names is shown as it was given.
        QTest::newRow("other") << QVariant("FreeBSD") << "FreeBSD";
        QTest::newRow("empty") << QVariant("") << "";
        QTest::newRow("unknown") << QVariant("unknown") << "";
        QTest::newRow("absent") << QVariant() << "";
    }

    void platformBadge()
    {
        QFETCH(QVariant, platform);
        QFETCH(QString, shown);
        // Declared before the engine and so destroyed after it: the context property only points
        // to the theme and does not own it.
        ThemeController theme(false, nullptr);
        QQmlEngine engine;
        engine.rootContext()->setContextProperty("ocean", &theme);
        QQmlComponent component(&engine, QUrl("qrc:/Wispernest/components/PlatformBadge.qml"));
        QVariantMap props;
        // When absent, the property is not passed at all, so the component's own default is what
        // gets tested.
        if (platform.isValid())
            props.insert("platform", platform);
        // Creation returns null when the QML fails to load, and errorString() then says why. The
        // unique_ptr goes first at the end, before the component and engine it depends on.
        std::unique_ptr<QObject> badge(component.createWithInitialProperties(props));
        QVERIFY2(badge, qPrintable(component.errorString()));
        QCOMPARE(badge->property("label").toString(), shown);
        QCOMPARE(badge->property("visible").toBool(), !shown.isEmpty());
        // Being invisible is not enough: the implicit width must be zero too, so that a layout
        // reserves no room for the badge.
        QCOMPARE(badge->property("implicitWidth").toDouble() > 0, !shown.isEmpty());
    }

    void scanChip_inertWhileSweeping()
    {
        int sweeps = 0;
        // Takes the place of the real sweep: it counts the call and finishes at once with no
        // devices. The counter is captured by reference and declared ahead of the shell, so it
        // outlives the page that triggers it.
        ScannerService::sweep = [&sweeps]() -> QCoro::Task<QList<DeviceEntry>> {
            ++sweeps;
            co_return {};
        };
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        QQuickItem *chip = item(shell, "scanChip");
        const OceanTheme &theme = OceanTheme::light();
        QCOMPARE(chip->property("contentColor").value<QColor>(), theme.textSecondary);

        // Only the flag is set, no sweep is running, so a count above zero after the click can
        // come only from the click.
        shell.page.core()._isScanning = true;
        shell.page.redraw();
        QVERIFY(item(shell, "scanChipSpinner")->isVisible());
        click(shell, chip);
        // Gives work queued by the click a chance to run; without it a count of zero would prove
        // little.
        QCoreApplication::processEvents();
        QCOMPARE(sweeps, 0);

        shell.page.core()._isScanning = false;
        shell.page.redraw();
        QVERIFY(!item(shell, "scanChipSpinner")->isVisible());
        click(shell, chip);
        // The same click on the idle chip now starts a sweep, which also shows that the earlier
        // one was ignored because of the flag and did not merely miss.
        QTRY_COMPARE_WITH_TIMEOUT(sweeps, 1, 2000);
        // The sweep timer runs now: the chip turns accent, the hint goes.
        QTRY_COMPARE_WITH_TIMEOUT(chip->property("contentColor").value<QColor>(), theme.accent, 2000);
        QVERIFY(!item(shell, "scanHint")->isVisible());
    }

    void receiveModeSwitch_answersAtOnce()
    {
        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        QQuickItem *pill = item(shell, "receiveModeSwitch");
        QQuickItem *knob = item(shell, "receiveModeKnob");
        QQuickItem *label = item(shell, "receiveModeLabel");
        QCOMPARE(label->property("text").toString(), QStringLiteral("Hidden"));
        // The knob's left edge is past the middle, so the whole knob lies in the right half.
        QVERIFY(knob->x() > pill->width() / 2);

        click(shell, pill);
        // Redrawn before the server is up.
        QVERIFY(shell.page.core()._receiveMode);
        QCOMPARE(label->property("text").toString(), QStringLiteral("Discoverable"));
        // Amounts to the knob's centre being left of the pill's centre. Polled, because the knob
        // slides there while the label changes at once.
        QTRY_VERIFY_WITH_TIMEOUT(knob->x() < pill->width() / 2 - knob->width() / 2, 2000);
        // The server comes up after the switch has already answered, so it is waited for
        // separately.
        QTRY_VERIFY_WITH_TIMEOUT(shell.page.core()._discoverableServer, 2000);

        click(shell, pill);
        QVERIFY(!shell.page.core()._receiveMode);
        QCOMPARE(label->property("text").toString(), QStringLiteral("Hidden"));
        // Switching off must take effect within the click itself: either the server object is gone
        // or it has stopped listening, and no waiting is allowed for.
        QVERIFY(!shell.page.core()._discoverableServer || !shell.page.core()._discoverableServer->isListening());
        QTRY_VERIFY_WITH_TIMEOUT(knob->x() > pill->width() / 2, 2000);
    }

    // "Connect" to the save question through the view, against a stand-in
    // receiver; then a refusal shown in the error dialog, closed by a tap
    // outside.
    void connectThroughTheView()
    {
        HttpServer receiver;
        int connectStatus = 200;
        // connectStatus is captured by reference, so changing it later turns the same route from
        // accepting to refusing without a second server.
        receiver.route("POST", "/connect", [&](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(connectStatus, connectStatus == 200 ? "waiting" : "Busy");
        });
        receiver.route("POST", "/verify", [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            if (body.value("pin").toString() != "4821")
                co_return HttpResponse::text(403, "Wrong PIN");
            const X25519KeyPair own = FileCrypto::generateKeyPair();
            co_return HttpResponse::jsonBytes(200, R"({"status":"verified","pubKey":")" + own.publicKey.toBase64()
                                                       + R"("})");
        });
        QVERIFY(receiver.listen(0, QHostAddress::LocalHost));
        // Port 0 made the system choose, so the real port is known only after listen() and must be
        // set before "Connect" is clicked.
        MainPageState::_pairingPort = receiver.port();

        FakeIdentity::set(QStringLiteral("Oslo-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(false);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window()));
        shell.page.core()._nearbyDevices = {QVariantMap{{"name", "Loop"}, {"ip", "127.0.0.1"}, {"platform", "linux"}}};
        shell.page.redraw();

        click(shell, item(shell, "connectButton_Loop"));
        QTRY_VERIFY_WITH_TIMEOUT(shownItem(shell, "senderPinField"), 3000);
        QQuickItem *field = shownItem(shell, "senderPinField");
        QTRY_VERIFY_WITH_TIMEOUT(field->hasActiveFocus(), 2000);
        // The keys go to the window and reach the field only through its focus, hence the wait
        // above. Six digits are typed so that the last two show the length limit at work.
        for (const char digit : QByteArray("482199"))
            QTest::keyClick(shell.window(), digit);
        QCOMPARE(field->property("text").toString(), QStringLiteral("4821")); // at most four
        QVERIFY(!shownItem(shell, "senderPinHint"));
        // The button may still be moving during the enter transition, and click() aims at where it
        // is at that moment.
        QTRY_VERIFY_WITH_TIMEOUT(find(shell, "senderPinDialog")->property("opened").toBool(), 2000);
        click(shell, shownItem(shell, "senderPinConfirm"));

        // The save question comes only after the PIN was accepted; by then the session already
        // stands, whatever the user answers.
        QTRY_VERIFY_WITH_TIMEOUT(shownItem(shell, "classifySaved"), 3000);
        QVERIFY(SessionPair::isConnected());
        QTRY_VERIFY_WITH_TIMEOUT(find(shell, "classifyDialog")->property("opened").toBool(), 2000);
        click(shell, shownItem(shell, "classifySaved"));
        // The answer has to reach both places: the stored device, with type "friend", and the
        // running session.
        QTRY_VERIFY_WITH_TIMEOUT(TrustedDeviceService::isTrusted("Loop"), 2000);
        QCOMPARE(TrustedDeviceService::getType("Loop"), QStringLiteral("friend"));
        QVERIFY(SessionPair::isTrusted());
        // A peer with a session is no longer offered for pairing.
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "nearbyTile_Loop"), 2000);

        // A refusal: the error dialog, closed by a tap outside it.
        SessionPair::resetForTest();
        // With the session reset, the same peer may be offered again; the list is filled anew so
        // that its tile comes back.
        shell.page.core()._nearbyDevices = {QVariantMap{{"name", "Loop"}, {"ip", "127.0.0.1"}, {"platform", "linux"}}};
        shell.page.redraw();
        connectStatus = 403;
        // The previous popup has to be off the screen first, or it could catch the click meant for
        // the tile.
        QTRY_VERIFY_WITH_TIMEOUT(!shownItem(shell, "classifySaved"), 2000);
        click(shell, item(shell, "connectButton_Loop"));
        QTRY_VERIFY_WITH_TIMEOUT(shownItem(shell, "pairingErrorText"), 3000);
        // The text is the page's own wording for a refusal; the "Busy" in the response body is not
        // shown.
        QCOMPARE(shownItem(shell, "pairingErrorText")->property("text").toString(),
                 QStringLiteral("Connection refused by Loop."));
        QTRY_VERIFY_WITH_TIMEOUT(find(shell, "pairingErrorDialog")->property("opened").toBool(), 2000);
        // A point near the window's top left corner, away from the dialog. It is pressed only once
        // the dialog is fully open, so that the tap counts as one outside it.
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, QPoint(8, 8));
        QTRY_VERIFY_WITH_TIMEOUT(!shownItem(shell, "pairingErrorText"), 2000);
    }
};

// Supplies main() and runs the private slots. The moc include after it is needed because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestMainPageRender)
#include "test_main_page_render.moc"

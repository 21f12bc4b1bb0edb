#include "test_main_page_state_fixture.h"

#include "platform/preferences_store.h"
#include "platform/system_settings.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>

// Renders the root view offscreen in each theme and network state, saves the
// frames as PNGs under the build folder, and checks what each must show:
// texts, the guidance panel, and the colours of lit and unlit segments.
class TestMainWindowRender : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void render_data();
    void render();
    void everySettingsControlOpensSystemSettings();
    void storeNoticeStaysOnTheWindow_data();
    void storeNoticeStaysOnTheWindow();
};

namespace {

QColor over(const QColor &top, double alpha, const QColor &under)
{
    auto mix = [&](int t, int u) { return int(std::lround(t * alpha + u * (1 - alpha))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

bool near(const QColor &a, const QColor &b, int tolerance = 6)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor &c)
{
    return c.name(QColor::HexRgb);
}

// Any pixel of `rect` within `tolerance` of `colour`.
bool anyPixelNear(const QImage &img, const QRect &rect, const QColor &colour, int tolerance)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (near(img.pixelColor(x, y), colour, tolerance))
                return true;
        }
    }
    return false;
}

QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

} // namespace

void TestMainWindowRender::initTestCase()
{
    QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
}

void TestMainWindowRender::render_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("withToasts");
    QTest::addColumn<int>("width"); // 0: the window's own width
    QTest::newRow("main_light") << false << "wifi"
                                << "192.168.1.20" << false << 0;
    QTest::newRow("main_dark") << true << "wifi"
                               << "192.168.1.20" << false << 0;
    QTest::newRow("main_light_no_network") << false << "none"
                                           << "" << false << 0;
    QTest::newRow("main_dark_no_network") << true << "none"
                                          << "" << false << 0;
    QTest::newRow("main_light_hotspot") << false << "androidHotspot"
                                        << "10.0.0.7" << false << 0;
    QTest::newRow("toasts_light") << false << "wifi"
                                  << "192.168.1.20" << true << 0;
    QTest::newRow("toasts_dark") << true << "none"
                                 << "" << true << 0;
    // The narrowest window the app allows, and a wide desktop window.
    QTest::newRow("narrow_light_no_network") << false << "none"
                                             << "" << true << 360;
    QTest::newRow("narrow_dark") << true << "wifi"
                                 << "192.168.1.20" << false << 360;
    QTest::newRow("wide_light_no_network") << false << "none"
                                           << "" << true << 1000;
    QTest::newRow("wide_dark") << true << "wifi"
                               << "192.168.1.20" << false << 1000;
}

void TestMainWindowRender::render()
{
    QFETCH(bool, dark);
    QFETCH(QString, type);
    QFETCH(QString, ip);
    QFETCH(bool, withToasts);
    QFETCH(int, width);
    FakeIdentity::set(QStringLiteral("Oslo-4821"), type, ip);

    ShellHarness shell(dark);
    QQuickWindow *window = shell.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    if (width > 0)
        window->setWidth(width);

    QQuickItem *name = shell.item("deviceNameLabel");
    QQuickItem *address = shell.item("localIpLabel");
    QVERIFY(name && address);
    QTRY_COMPARE_WITH_TIMEOUT(name->property("text").toString(), QStringLiteral("Oslo-4821"), 3000);
    const QString shownIp = ip.isEmpty() ? QStringLiteral("No connection") : ip;
    QCOMPARE(address->property("text").toString(), shownIp);
    QCOMPARE(address->opacity(), 0.67);
    // Text is set in Inter wherever the machine has it (the set-up installs
    // it), with the emoji font behind it for names that carry emoji.
    if (QFontDatabase::families().contains(QStringLiteral("Inter"))) {
        for (QQuickItem *label : {name, address}) {
            const QFont font = label->property("font").value<QFont>();
            QCOMPARE(QFontInfo(font).family(), QStringLiteral("Inter"));
            if (QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
                QVERIFY(font.families().contains(QStringLiteral("Noto Color Emoji")));
        }
    }

    // The store works: no notice about it.
    QQuickItem *storeNotice = shell.item("storeNotice");
    QVERIFY(storeNotice);
    QVERIFY(!storeNotice->isVisible());

    QQuickItem *guidance = shell.item("noWifiGuidance");
    QVERIFY(guidance);
    QCOMPARE(guidance->isVisible(), type == QLatin1String("none"));
    if (guidance->isVisible()) {
        // The first item of the scroll area.
        QQuickItem *sections = shell.item("mainSections");
        QCOMPARE(sections->childItems().value(0), guidance);
    }

    if (withToasts) {
        shell.toasts.add(QStringLiteral("Desk-PC has disconnected"));
        shell.toasts.add(QStringLiteral("Received: holiday-photos-2024-summer-edition-final.zip"), [] {});
        const auto toastsShown = [&] {
            const auto items = ShellHarness::items(window, QStringLiteral("toast"));
            return items.size() == 2
                   && std::all_of(items.begin(), items.end(), [](QQuickItem *i) { return i->opacity() == 1.0; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(toastsShown(), 2000);
    }

    // Let the frame settle, then grab it.
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    QVERIFY(swapped.wait(3000));
    const QImage img = window->grabWindow().convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!img.isNull());
    const QString file = QStringLiteral(WN_SCREENS_DIR) + "/" + QTest::currentDataTag() + ".png";
    QVERIFY(img.save(file));

    // The header band is drawn in headerBackground.
    const OceanTheme &theme = OceanTheme::forBrightness(dark);
    QQuickItem *header = shell.item("headerBand");
    const QRect headerRect = sceneRect(header);
    QVERIFY2(near(img.pixelColor(headerRect.left() + 4, headerRect.top() + 4), theme.headerBackground),
             qPrintable(describe(img.pixelColor(headerRect.left() + 4, headerRect.top() + 4))));

    // Segments: lit one on its colour at 18%, icon in that colour; unlit ones
    // on the band itself with a dimmed textSecondary icon.
    struct Segment
    {
        const char *name;
        bool lit;
        QColor litColor;
    };
    const bool hotspot = type.contains(QLatin1String("Hotspot"));
    const Segment segments[] = {
        {"netSegmentNone", type == QLatin1String("none"), theme.textSecondary},
        {"netSegmentWifi", type == QLatin1String("wifi"), theme.success},
        {"netSegmentHotspot", hotspot, theme.success},
    };
    for (const Segment &s : segments) {
        QQuickItem *seg = shell.item(s.name);
        QVERIFY2(seg, s.name);
        const QRect r = sceneRect(seg);
        const QColor edge = img.pixelColor(r.left() + 3, r.center().y());
        const QColor expectedBg = s.lit ? over(s.litColor, 0.18, theme.headerBackground) : theme.headerBackground;
        QVERIFY2(
            near(edge, expectedBg),
            qPrintable(
                QStringLiteral("%1 background %2, expected %3").arg(s.name, describe(edge), describe(expectedBg))));
        const QRect iconArea = r.adjusted(8, 4, -8, -4);
        if (s.lit) {
            QVERIFY2(anyPixelNear(img, iconArea, s.litColor, 20), s.name);
        } else {
            const QColor dim = over(theme.textSecondary, 0.4, theme.headerBackground);
            QVERIFY2(anyPixelNear(img, iconArea, dim, 14), s.name);
            QVERIFY2(!anyPixelNear(img, iconArea, theme.success, 40), s.name);
        }
    }

    // At any width the content column is centred, at most 640 wide, with
    // everything of the discovery row inside it (nothing runs off the
    // window's edge).
    const QRect column = sceneRect(shell.item("mainSections"));
    QVERIFY2(
        qAbs(column.left() - (window->width() - 1 - column.right())) <= 1,
        qPrintable(QStringLiteral("column %1..%2 in %3").arg(column.left()).arg(column.right()).arg(window->width())));
    QVERIFY(column.width() <= 640);
    QVERIFY(column.left() >= 16);
    for (const char *inside : {"receiveModeSwitch", "scanChip", "noWifiGuidance", "joinWifiButton",
                               "createHotspotButton", "networkIndicator"}) {
        QQuickItem *it = shell.item(inside);
        QVERIFY2(it, inside);
        if (!it->isVisible())
            continue;
        const QRect r = sceneRect(it);
        QVERIFY2(r.left() >= column.left() && r.right() <= column.right(),
                 qPrintable(QStringLiteral("%1 at %2..%3 outside %4..%5")
                                .arg(inside)
                                .arg(r.left())
                                .arg(r.right())
                                .arg(column.left())
                                .arg(column.right())));
    }

    // The page between the header and the navigation bar is drawn in the page
    // background, and the navigation bar in the surface colour.
    QQuickItem *nav = shell.item("bottomNav");
    QVERIFY(nav);
    const QRect navRect = sceneRect(nav);
    QVERIFY(near(img.pixelColor(4, navRect.top() - 4), theme.background));
    QVERIFY(near(img.pixelColor(navRect.center().x(), navRect.bottom() - 4), theme.surface));
}

void TestMainWindowRender::everySettingsControlOpensSystemSettings()
{
    // Launches are recorded, never made.
    int launches = 0;
    SystemSettings::setLauncherForTest([](const QString &name) { return "/usr/bin/" + name; },
                                       [&](const QString &, const QStringList &) {
                                           ++launches;
                                           return true;
                                       });
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("none"), QString());
    ShellHarness shell(false);
    QQuickWindow *window = shell.window();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY_WITH_TIMEOUT(shell.item("noWifiGuidance")->isVisible(), 3000);

    // Lit or not, every segment is a tap target; so are both guidance buttons.
    const char *controls[] = {"netSegmentNone", "netSegmentWifi", "netSegmentHotspot", "joinWifiButton",
                              "createHotspotButton"};
    for (const char *name : controls) {
        QQuickItem *item = shell.item(name);
        QVERIFY2(item, name);
        const int before = launches;
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(item).center());
        QVERIFY2(launches == before + 1, name);
    }
    SystemSettings::setLauncherForTest({}, {});
}

void TestMainWindowRender::storeNoticeStaysOnTheWindow_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("width");
    QTest::newRow("store_notice_light") << false << 0;
    QTest::newRow("store_notice_dark_narrow") << true << 360;
}

// A preferences store that cannot open its file: a notice above every page
// names the file and the reason, and is still there long after a toast
// would have gone.
void TestMainWindowRender::storeNoticeStaysOnTheWindow()
{
    QFETCH(bool, dark);
    QFETCH(int, width);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile blocker(dir.filePath("AppData"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath("AppData/Wispernest/preferences.sqlite");
    PreferencesStore::open(path);
    QVERIFY(!PreferencesStore::isDurable());
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));

    {
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (width > 0)
            window->setWidth(width);
        QTRY_COMPARE_WITH_TIMEOUT(shell.item("deviceNameLabel")->property("text").toString(),
                                  QStringLiteral("Oslo-4821"), 3000);

        QQuickItem *notice = shell.item("storeNotice");
        QVERIFY(notice && notice->isVisible());
        const QString message = shell.item("storeNoticeMessage")->property("text").toString();
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(message.contains(PreferencesStore::failure()), qPrintable(message));
        QVERIFY(!PreferencesStore::failure().isEmpty());
        QCOMPARE(shell.item("storeNoticeTitle")->property("text").toString(),
                 QStringLiteral("Changes are not being saved"));
        // Across the top of the window, above the page, and all of its text
        // inside it.
        QTRY_COMPARE(notice->width(), qreal(window->width()));
        const QRect noticeRect = sceneRect(notice);
        QCOMPARE(noticeRect.top(), 0);
        QVERIFY(sceneRect(shell.item("headerBand")).top() >= noticeRect.bottom());
        const QRect messageRect = sceneRect(shell.item("storeNoticeMessage"));
        QVERIFY(messageRect.bottom() <= noticeRect.bottom() && messageRect.right() <= noticeRect.right());

        // Longer than any toast lives.
        QTest::qWait(ToastService::kVisibleMs + ToastService::kFadeOutMs + 200);
        QVERIFY(notice->isVisible());

        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        QVERIFY(swapped.wait(3000));
        const QImage img = window->grabWindow().convertToFormat(QImage::Format_ARGB32);
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + QTest::currentDataTag() + ".png"));
        // Drawn in the red of failed sends, on its pale ground.
        const QColor ground = dark ? QColor(0x3A, 0x1E, 0x24) : QColor(0xFD, 0xEC, 0xEC);
        QVERIFY2(near(img.pixelColor(4, noticeRect.top() + 4), ground),
                 qPrintable(describe(img.pixelColor(4, noticeRect.top() + 4))));
    }
    PreferencesStore::resetForTest();
}

QTEST_MAIN(TestMainWindowRender)
#include "test_main_window_render.moc"

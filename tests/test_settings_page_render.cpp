// The settings page in the root view, offscreen, in both themes at the
// narrowest and a wide window: opened from the bottom navigation, its
// sections and cards, its dialogs driven through the view, and its closing.
// Every screen is saved as a PNG under the build folder.

#include "test_main_page_state_fixture.h"

#include "app/ocean_theme.h"
#include "pairing/auto_accept_threshold_service.h"
#include "platform/preferences_store.h"
#include "presence/device_identity.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "platform/autostart_entry.h"
#include "ui/settings_page/settings_page_state.h"
#include "ui/window_life.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace {

// Gives the item's whole area in scene coordinates, so that items with different parents can be
// compared directly. A left edge of 0 here means flush with the left edge of the window.
QRectF sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Allows half a pixel of slack on each side, because layouts can land on fractional positions. An
// inner right edge of 360.4 passes against an outer one of 360, while 360.6 fails.
bool within(const QRectF &inner, const QRectF &outer)
{
    return inner.left() >= outer.left() - 0.5 && inner.right() <= outer.right() + 0.5
           && inner.top() >= outer.top() - 0.5 && inner.bottom() <= outer.bottom() + 0.5;
}

// Asks for a new frame and waits for it, so that the image shows the latest property changes. The
// spy is set up before update() so that the swap cannot be missed. The wait ends after 3 seconds
// either way, and the window is then grabbed as it stands.
QImage grab(QQuickWindow *window)
{
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestSettingsPageRender : public QObject
{
    Q_OBJECT

    std::unique_ptr<QmlWarningLog> qmlWarnings;
    // Holds the preference databases of the whole run and is removed together with the test
    // object.
    QTemporaryDir m_dir;
    // Counted up before use, so the first database is prefs-1.sqlite and no test row opens the
    // file of another.
    int m_files = 0;

    // Prefers a visible item, since several can share one name. If none is visible it falls back
    // to the first match, and to null if there is no match at all. A non-null result therefore
    // does not mean the item is on screen, and callers that care ask isVisible() themselves.
    static QQuickItem *item(ShellHarness &shell, const QString &name)
    {
        for (QQuickItem *i : ShellHarness::items(shell.window(), name))
            if (i->isVisible())
                return i;
        return ShellHarness::items(shell.window(), name).value(0);
    }
    // A missing item yields a marker such as "<no settingsTitle>" instead of a null access, so a
    // failed comparison names the item that was not found.
    static QString text(ShellHarness &shell, const QString &name)
    {
        QQuickItem *i = item(shell, name);
        return i ? i->property("text").toString() : QStringLiteral("<no %1>").arg(name);
    }
    // Dialogs are looked up as plain objects under the window, because a Qt Quick popup is not
    // itself an item. The tests take null to mean that the dialog has gone, and wait for that
    // after closing one.
    static QObject *popup(ShellHarness &shell, const char *name)
    {
        return shell.window()->findChild<QObject *>(QLatin1String(name));
    }
    // A Qt Quick popup reports "opened" only when its enter transition is over, so waiting for
    // this also keeps clicks and screenshots off a moving dialog.
    static bool opened(ShellHarness &shell, const char *name)
    {
        QObject *p = popup(shell, name);
        return p && p->property("opened").toBool();
    }
    // Sends a mouse click to the window at the target's centre rather than calling the item.
    // Whatever lies on top at that point receives it, so the target must be scrolled into view and
    // uncovered first.
    static void click(ShellHarness &shell, QQuickItem *target)
    {
        QVERIFY(target);
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, at);
    }
    // The file name joins the screen and the current data row: "top" in the row dark_360 becomes
    // settings_top_dark_360.png. Row tags must therefore stay usable in file names and differ
    // between tests that save the same screen.
    static void save(ShellHarness &shell, const QString &screen)
    {
        const QImage img = grab(shell.window());
        QVERIFY(!img.isNull());
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR "/settings_%1_%2.png").arg(screen, QTest::currentDataTag())));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Moves the standard paths to Qt's test locations, so it has to come before anything that
        // asks for one.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        qmlWarnings = std::make_unique<QmlWarningLog>();
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
    }

    // Gives each data row an empty preferences database and reset identity and history, so that a
    // value stored by one row cannot show up in the next.
    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++m_files)));
        DeviceIdentity::resetForTest();
        TransferHistory::resetForTest();
    }

    void cleanup()
    {
        TransferHistory::resetForTest();
        DeviceIdentity::resetForTest();
        ToastService::instance()->clear();
        PreferencesStore::resetForTest();
        // The warning check stays last because a failing QVERIFY2 returns at once and would skip
        // any reset placed after it.
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    // Makes four rows: light_360, light_1000, dark_360 and dark_1000. The tags also end up in the
    // screenshot names.
    void render_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width");
        for (const bool dark : {false, true})
            for (const int width : {360, 1000})
                QTest::newRow(qPrintable(QStringLiteral("%1_%2").arg(dark ? "dark" : "light").arg(width)))
                    << dark << width;
    }

    void render()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        FakeIdentity::set(QStringLiteral("Lisbon-4821"), "wifi", "192.168.1.20");
        // Stored as well as faked, because the check after the refused name reads the preference
        // itself.
        DeviceIdentity::setName(QStringLiteral("Lisbon-4821"));
        SaveLocationService::setMediaPath(QStringLiteral("/home/anna/Pictures/Wispernest received photos and videos"));
        SaveLocationService::setFilesPath(QStringLiteral("/home/anna/Downloads"));
        // Built after the identity and both folders are set, so the page finds them on its first
        // load.
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        window->setWidth(width);
        window->setHeight(780);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "deviceNameLabel"), QStringLiteral("Lisbon-4821"), 3000);
        const OceanTheme &theme = OceanTheme::forBrightness(dark);

        // "Settings" in the bottom navigation pushes the page.
        QQuickItem *nav = item(shell, "navSettings");
        QVERIFY(nav && nav->isEnabled());
        click(shell, nav);
        // The page item may not exist yet, so the null test has to come before isVisible().
        // Waiting for the device name as well makes sure the values have been loaded, not just the
        // page created.
        QTRY_VERIFY_WITH_TIMEOUT(item(shell, "settingsPage") && item(shell, "settingsPage")->isVisible()
                                     && text(shell, "settingValue_deviceName") == QLatin1String("Lisbon-4821"),
                                 3000);
        // The push has settled.
        QTRY_VERIFY_WITH_TIMEOUT(!item(shell, "pageStack")->property("busy").toBool()
                                     && sceneRect(item(shell, "settingsPage")).left() == 0
                                     && !item(shell, "mainPage")->isVisible(),
                                 3000);
        QCOMPARE(text(shell, "settingsTitle"), QStringLiteral("Settings"));

        // The cards, in order, with their values.
        const QList<std::pair<QString, QString>> cards = {
            {"deviceName", "Lisbon-4821"},
            {"network", "Wi-Fi · 192.168.1.20"},
            {"mediaPath", "/home/anna/Pictures/Wispernest received photos and videos"},
            {"filesPath", "/home/anna/Downloads"},
            {"keepOpen", "New connections start at 5 min · max 4 hours"},
            {"threshold", "500MB"},
            {"photoQuality", "Original"},
            {"pdfQuality", "Original"},
            {"clearHistory", "Remove all transfers and saved files"},
        };
        // Starts below any position in the window, so the first card passes. After that each card
        // must start strictly lower than the one before, which proves the order.
        qreal lastTop = -1;
        const QRectF column = sceneRect(item(shell, "settingsColumn"));
        for (const auto &[key, value] : cards) {
            QCOMPARE(text(shell, "settingValue_" + key), value);
            QQuickItem *card = item(shell, "settingCard_" + key);
            QVERIFY2(sceneRect(card).top() > lastTop, qPrintable(key));
            lastTop = sceneRect(card).top();
            QVERIFY2(within(sceneRect(card), column), qPrintable(key));
            QQuickItem *button = item(shell, "settingButton_" + key);
            // Not each card shows a button; "keepOpen" has a hidden one. item() still returns the
            // hidden button, so the pointer can be asked for its visibility.
            if (button->isVisible()) {
                QVERIFY2(within(sceneRect(button), sceneRect(card)), qPrintable(key));
                // The text must end before the button begins, so a long path cannot run underneath
                // it.
                QVERIFY2(sceneRect(item(shell, "settingValue_" + key)).right() < sceneRect(button).left(),
                         qPrintable(key));
            }
        }
        QCOMPARE(text(shell, "settingButton_deviceName"), QStringLiteral("Edit"));
        QCOMPARE(text(shell, "settingButton_network"), QStringLiteral("Refresh"));
        QCOMPARE(text(shell, "settingButton_clearHistory"), QStringLiteral("Clear"));
        QVERIFY(!item(shell, "settingButton_keepOpen")->isVisible());
        // The font is checked rather than the text, because this capitalization applies only when
        // drawing and leaves the text property in its own case.
        QCOMPARE(item(shell, "settingsSection_saveLocations")->property("font").value<QFont>().capitalization(),
                 QFont::AllUppercase);
        // A long path is cut on one line; the window-width text wraps.
        QQuickItem *media = item(shell, "settingValue_mediaPath");
        QCOMPARE(media->property("lineCount").toInt(), 1);
        QCOMPARE(item(shell, "settingValue_keepOpen")->property("wrapMode").toInt(), int(Text_WordWrap));
        save(shell, "top");

        // Scrolled to the end: tips, support and sharing.
        QQuickItem *scroller = item(shell, "settingsScroll");
        // The furthest scroll position is the content height less the visible height: 1500 of
        // content in a view of 700 gives 800.
        scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
        QCOMPARE(text(shell, "supportRowTitle"), QStringLiteral("Wispernest Support"));
        QCOMPARE(text(shell, "supportRowSubtitle"), QStringLiteral("support@wispernest.app"));
        QCOMPARE(text(shell, "shareRowTitle"), QStringLiteral("Share Wispernest"));
        QCOMPARE(text(shell, "shareRowSubtitle"), QStringLiteral("Tell a friend · http://192.168.1.20:8080/"));
        QVERIFY(item(shell, "tip_trust")->height() > 100); // four paragraphs, wrapped
        QTRY_VERIFY_WITH_TIMEOUT(within(sceneRect(item(shell, "supportBlock")), QRectF(0, 0, width, window->height())),
                                 2000);
        save(shell, "bottom");
        // Back to the top, because the click below needs the device name button inside the window.
        scroller->setProperty("contentY", 0);

        // The name dialog: a refused name shows why and keeps it open.
        click(shell, item(shell, "settingButton_deviceName"));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "deviceNameDialog"), 2000);
        QQuickItem *field = item(shell, "deviceNameField");
        QCOMPARE(field->property("text").toString(), QStringLiteral("Lisbon-4821"));
        QVERIFY(field->hasActiveFocus());
        QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("e.g. Lisbon-4821"));
        QCOMPARE(field->property("maximumLength").toInt(), 32);
        QCOMPARE(text(shell, "deviceNameHint"), QStringLiteral("Leave blank to generate a new name"));
        // Selects the old name, so that typing replaces it instead of adding to it.
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        for (const char c : QByteArrayLiteral("Studio/Desk"))
            QTest::keyClick(window, c);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "deviceNameError"), QStringLiteral("A name cannot contain / or \\."),
                                  2000);
        QVERIFY(opened(shell, "deviceNameDialog"));
        save(shell, "name_error");
        click(shell, item(shell, "deviceNameCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "deviceNameDialog"), 2000);
        // Neither the refused attempt nor "Cancel" may have changed the stored name.
        QCOMPARE(PreferencesStore::getString(DeviceIdentity::prefKey).value_or(QString()),
                 QStringLiteral("Lisbon-4821"));

        // A choice dialog: the value in use filled; a row chooses.
        click(shell, item(shell, "settingButton_threshold"));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "settingsChoiceDialog"), 2000);
        QCOMPARE(text(shell, "settingsChoiceTitle"), QStringLiteral("Auto-Accept Size Limit"));
        for (const QString label : {"100MB", "250MB", "500MB", "1GB", "No limit"}) {
            QQuickItem *radio = item(shell, "choiceRadio_" + label);
            QVERIFY2(radio, qPrintable(label));
            QCOMPARE(radio->property("selected").toBool(), label == QLatin1String("500MB"));
            // The accent border belongs to all five radios; only "selected" tells the current one
            // apart.
            QCOMPARE(radio->property("border").value<QObject *>()->property("color").value<QColor>(), theme.accent);
        }
        save(shell, "choice");
        click(shell, item(shell, "choiceRow_250MB"));
        QTRY_COMPARE_WITH_TIMEOUT(text(shell, "settingValue_threshold"), QStringLiteral("250MB"), 2000);
        // The label counts in binary units: 250 × 1024 × 1024 = 262144000 bytes.
        QCOMPARE(AutoAcceptThresholdService::getThresholdBytes(), qint64(262144000));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "settingsChoiceDialog"), 2000);

        // The clear-history dialog; "Cancel" keeps everything.
        QQuickItem *clearCard = item(shell, "settingCard_clearHistory");
        // Measured against the scroller's content item, so the result does not depend on the
        // current scroll position.
        const qreal cardY =
            clearCard->mapToItem(scroller->property("contentItem").value<QQuickItem *>(), QPointF()).y();
        // Leaves 100 pixels above the card but never scrolls past the end. With a card at 1400,
        // 1500 of content and a view of 700, the smaller of 1300 and 800 is used.
        scroller->setProperty("contentY",
                              std::min(cardY - 100, scroller->property("contentHeight").toReal() - scroller->height()));
        click(shell, item(shell, "settingButton_clearHistory"));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "clearHistoryDialog"), 2000);
        QCOMPARE(text(shell, "clearHistoryText"),
                 QStringLiteral("This removes all transfer records and deletes all saved files. Cannot be undone."));
        QCOMPARE(text(shell, "clearHistoryConfirm"), QStringLiteral("Clear All"));
        save(shell, "clear");
        click(shell, item(shell, "clearHistoryCancel"));
        QTRY_VERIFY_WITH_TIMEOUT(!popup(shell, "clearHistoryDialog"), 2000);

        // Back: the page goes and the main page reloads its header.
        const int loadsBefore = FakeIdentity::loads;
        click(shell, item(shell, "settingsBackButton"));
        // An empty list means the page item has been destroyed, not merely hidden.
        QTRY_VERIFY_WITH_TIMEOUT(ShellHarness::items(window, "settingsPage").isEmpty(), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(FakeIdentity::loads > loadsBefore, 2000);
        QCOMPARE(SettingsPageState::_instance, nullptr);
    }

    // Two rows cover both tray states and both themes without crossing them.
    void backgroundSettings_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("dark");
        QTest::newRow("tray_light") << true << false;
        QTest::newRow("notray_dark") << false << true;
    }

    // "Keep running when the window is closed" (only with a tray) and
    // "Start at login" (the autostart entry in a fresh XDG_CONFIG_HOME):
    // the switches show what holds and change it.
    void backgroundSettings()
    {
        QFETCH(bool, tray);
        QFETCH(bool, dark);
        QTemporaryDir config;
        QVERIFY(config.isValid());
        // The variable and the tray override are set before the shell exists, so the switches are
        // first drawn from them.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        WindowLife::setTrayAvailableForTest(tray);
        // Also runs when a failed check returns early. The shell is declared later and so is
        // destroyed first, while the overrides still hold; the temporary folder is declared
        // earlier and outlives them.
        const auto restore = qScopeGuard([] {
            WindowLife::setTrayAvailableForTest(std::nullopt);
            qunsetenv("XDG_CONFIG_HOME");
        });
        FakeIdentity::set(QStringLiteral("Lisbon-4821"), "wifi", "192.168.1.20");
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        window->setWidth(360);
        window->setHeight(780);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        click(shell, item(shell, "navSettings"));
        QTRY_VERIFY_WITH_TIMEOUT(item(shell, "settingsPage") && !item(shell, "pageStack")->property("busy").toBool()
                                     && sceneRect(item(shell, "settingsPage")).left() == 0,
                                 3000);
        // Scrolled to the section.
        QQuickItem *scroller = item(shell, "settingsScroll");
        QQuickItem *section = item(shell, "settingsSection_background");
        QVERIFY(section);
        scroller->setProperty("contentY",
                              section->mapToItem(scroller->property("contentItem").value<QQuickItem *>(), QPointF()).y()
                                  - 16);
        QQuickItem *keep = item(shell, "settingSwitch_keepRunning");
        QQuickItem *login = item(shell, "settingSwitch_startAtLogin");
        QVERIFY(keep && login);
        QCOMPARE(text(shell, "settingTitle_keepRunning"), QStringLiteral("Keep running when the window is closed"));
        QCOMPARE(text(shell, "settingTitle_startAtLogin"), QStringLiteral("Start at login"));
        QCOMPARE(text(shell, "settingValue_keepRunning"),
                 tray ? QStringLiteral("Receive in the background; open or quit from the tray icon")
                      : QStringLiteral("Needs a system tray, which this desktop does not have"));
        QCOMPARE(keep->property("checked").toBool(), tray); // the default follows the tray
        QCOMPARE(keep->isEnabled(), tray);
        QVERIFY(!login->property("checked").toBool());
        QVERIFY(within(sceneRect(login), sceneRect(item(shell, "settingCard_startAtLogin"))));
        QVERIFY(sceneRect(item(shell, "settingValue_startAtLogin")).right() < sceneRect(login).left());
        save(shell, "background");

        // Sent in both rows: with a tray it turns the switch off, without one it lands on a
        // disabled switch.
        click(shell, keep);
        if (tray)
            QTRY_VERIFY_WITH_TIMEOUT(!keep->property("checked").toBool(), 2000);
        // Without a tray the switch cannot be tapped and nothing is stored.
        QVERIFY(PreferencesStore::getBool(WindowLife::kKeepRunningKey) == (tray ? std::optional(false) : std::nullopt));
        // Off in both rows, but for different reasons: switched off with a tray, never on without
        // one.
        QCOMPARE(keep->property("checked").toBool(), false);

        click(shell, login);
        QTRY_VERIFY_WITH_TIMEOUT(login->property("checked").toBool(), 2000);
        QVERIFY(QFile::exists(config.filePath(QStringLiteral("autostart/wispernest.desktop"))));
        save(shell, "background_changed");
        // Removed by hand: the next redraw shows it off.
        QVERIFY(QFile::remove(AutostartEntry::path()));
        // The file was removed outside the page, so the test asks for the redraw itself. The
        // instance exists only while the page is open.
        SettingsPageState::_instance->redraw();
        QTRY_VERIFY_WITH_TIMEOUT(!login->property("checked").toBool(), 2000);
        // On again, then off from the switch: the file goes.
        click(shell, login);
        QTRY_VERIFY_WITH_TIMEOUT(login->property("checked").toBool() && AutostartEntry::isEnabled(), 2000);
        click(shell, login);
        QTRY_VERIFY_WITH_TIMEOUT(!login->property("checked").toBool(), 2000);
        QVERIFY(!AutostartEntry::isEnabled());
    }

private:
    // Read through property(), the wrap mode arrives as a number, so the QML value is repeated
    // here for the comparison.
    static constexpr int Text_WordWrap = 1; // Text.WordWrap
};

QTEST_MAIN(TestSettingsPageRender)
#include "test_settings_page_render.moc"

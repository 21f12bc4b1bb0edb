// The tray icon under a real tray host (run-with-tray-host: Xvfb and an
// XEmbed tray): it docks, a click opens the window, its menu's actions do
// what they say, and closing the window leaves the app in the tray. The
// menu is saved as PNGs under the build folder.

#include "test_main_page_state_fixture.h"

#include "core/app_core.h"
#include "platform/preferences_store.h"
#include "tray/tray_icon.h"
#include "ui/window_life.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QWidget>

namespace {

// The widget the tray host embeds (Qt's XEmbed icon).
QWidget *dockedIcon()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0)
            return w;
    return nullptr;
}

void saveMenu(QMenu *menu, const QString &name)
{
    const QImage image = menu->grab().toImage();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QStringLiteral(WN_SCREENS_DIR "/tray_menu_%1.png").arg(name)));
}

void clickAction(QMenu *menu, QAction *action)
{
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 3000);
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 3000);
}

} // namespace

class TestTrayIcon : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs.sqlite")));
        // Receive mode from the menu stays on loopback.
        useLoopbackServers();
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    }

    void cleanupTestCase()
    {
        restoreServerAddresses();
        PreferencesStore::resetForTest();
    }

    void trayIcon()
    {
        // The tray host claims the tray a moment after it starts.
        QTRY_VERIFY_WITH_TIMEOUT(TrayIcon::available(), 10000);
        ShellHarness shell(false);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        AppCore &core = shell.page.core();
        int quits = 0;
        WindowLife::Options options;
        options.quit = [&quits] { ++quits; };
        WindowLife life(window, options);
        WindowLife *owner = &life;
        life.setTray(std::make_unique<TrayIcon>(
            core, TrayIcon::Actions{.open = [owner] { owner->open(); }, .quit = [&quits] { ++quits; }}));
        TrayIcon *tray = life.tray();

        // Docked: the tray host embedded and mapped the icon.
        QTRY_VERIFY_WITH_TIMEOUT(dockedIcon() && dockedIcon()->isVisible(), 5000);
        QWidget *icon = dockedIcon();
        QTRY_VERIFY_WITH_TIMEOUT(icon->windowHandle() && icon->windowHandle()->isExposed(), 5000);
        QVERIFY(tray->icon()->geometry().isValid());
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Wispernest"));

        // Closing the window keeps the app in the tray (the default there).
        window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 3000);
        QCOMPARE(quits, 0);
        // A click on the icon opens it.
        QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible() && window->isExposed(), 3000);

        // The menu, on a right click.
        QMenu *menu = tray->menu();
        QCOMPARE(menu->actions().size(), 4); // Open, Receive mode, separator, Quit
        QCOMPARE(tray->openAction()->text(), QStringLiteral("Open"));
        QCOMPARE(tray->receiveModeAction()->text(), QStringLiteral("Receive mode"));
        QCOMPARE(tray->quitAction()->text(), QStringLiteral("Quit"));
        QVERIFY(!tray->receiveModeAction()->isChecked());
        QTest::mouseClick(icon, Qt::RightButton, {}, icon->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 3000);
        saveMenu(menu, QStringLiteral("receive_off"));

        // Receive mode on, through the core: its server starts with a PIN.
        clickAction(menu, tray->receiveModeAction());
        QTRY_VERIFY_WITH_TIMEOUT(core._receiveMode && core._discoverableServer, 5000);
        QVERIFY(shell.page.receiveMode());
        QVERIFY(tray->receiveModeAction()->isChecked());
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Wispernest \u00b7 Receive mode on"));
        menu->popup(tray->icon()->geometry().bottomLeft());
        QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 3000);
        saveMenu(menu, QStringLiteral("receive_on"));
        menu->hide();

        // Switched off from the window: the check mark follows.
        shell.page._setReceiveMode(false);
        QTRY_VERIFY_WITH_TIMEOUT(!tray->receiveModeAction()->isChecked(), 3000);
        QVERIFY(!core._discoverableServer);

        // Open from the menu brings back a hidden window.
        window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 3000);
        QTest::mouseClick(icon, Qt::RightButton, {}, icon->rect().center());
        clickAction(menu, tray->openAction());
        QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 3000);

        // Quit ends the app.
        QTest::mouseClick(icon, Qt::RightButton, {}, icon->rect().center());
        clickAction(menu, tray->quitAction());
        QTRY_COMPARE(quits, 1);
    }
};

QTEST_MAIN(TestTrayIcon)
#include "test_tray_icon.moc"

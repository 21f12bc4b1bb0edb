// What closing the window and a hidden start do (WindowLife), on a real
// window offscreen, and the start-at-login entry (AutostartEntry) in a fresh
// XDG_CONFIG_HOME.

#include "platform/autostart_entry.h"
#include "platform/preferences_store.h"
#include "platform/sibling_program.h"
#include "ui/window_life.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QRasterWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class TestWindowLife : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_files = 0;
    int m_quits = 0;
    int m_notices = 0;

    // The notice hook: -1 none, 0 a notice that could not be shown, 1 one
    // that is up.
    void installNotice(int notice)
    {
        WindowLife::hiddenWithoutTray = nullptr;
        if (notice >= 0)
            WindowLife::hiddenWithoutTray = [this, notice] {
                ++m_notices;
                return notice == 1;
            };
    }
    WindowLife::Options options(bool startedHidden, bool tray)
    {
        return {.startedHidden = startedHidden, .trayShown = [tray] { return tray; }, .quit = [this] { ++m_quits; }};
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++m_files)));
        m_quits = 0;
        m_notices = 0;
    }

    void cleanup()
    {
        WindowLife::hiddenWithoutTray = nullptr;
        WindowLife::setTrayAvailableForTest(std::nullopt);
        PreferencesStore::resetForTest();
    }

    void closingTheWindow_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<int>("keepRunning"); // stored choice; -1 unset
        QTest::addColumn<bool>("startedHidden");
        QTest::addColumn<int>("notice");
        QTest::addColumn<bool>("runsOn");
        QTest::addColumn<int>("noticesAsked");
        QTest::newRow("tray, choice unset: on") << true << -1 << false << -1 << true << 0;
        QTest::newRow("tray, turned off") << true << 0 << false << 1 << false << 0;
        QTest::newRow("tray, turned on") << true << 1 << false << 1 << true << 0;
        QTest::newRow("tray, hidden start, turned off") << true << 0 << true << 1 << false << 0;
        QTest::newRow("no tray, window start") << false << -1 << false << 1 << false << 0;
        QTest::newRow("no tray, stored on") << false << 1 << false << 1 << false << 0;
        QTest::newRow("no tray, hidden start, notice up") << false << -1 << true << 1 << true << 1;
        QTest::newRow("no tray, hidden start, notice failed") << false << 1 << true << 0 << false << 1;
        QTest::newRow("no tray, hidden start, no notice") << false << 1 << true << -1 << false << 0;
    }

    // A close either hides the window and leaves the app running (and again
    // after Open), or lets the window close and ends the app once.
    void closingTheWindow()
    {
        QFETCH(bool, tray);
        QFETCH(int, keepRunning);
        QFETCH(bool, startedHidden);
        QFETCH(int, notice);
        QFETCH(bool, runsOn);
        QFETCH(int, noticesAsked);
        // The stored choice's default follows the desktop's tray.
        WindowLife::setTrayAvailableForTest(tray);
        if (keepRunning >= 0)
            WindowLife::setKeepRunning(keepRunning == 1);
        installNotice(notice);

        QRasterWindow window;
        window.resize(200, 150);
        WindowLife life(&window, options(startedHidden, tray));
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        life.open();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        m_notices = 0;

        // A close that hides the window is refused; one that ends the app
        // goes through.
        QCOMPARE(window.close(), !runsOn);
        QCoreApplication::processEvents();
        QCOMPARE(m_notices, noticesAsked);
        if (!runsOn) {
            QTRY_COMPARE(m_quits, 1);
            QVERIFY(!window.isVisible());
            return;
        }
        QVERIFY(!window.isVisible());
        QCOMPARE(m_quits, 0);
        // Open brings it back; it closes to the background again.
        life.open();
        QVERIFY(window.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.close();
        QCoreApplication::processEvents();
        QVERIFY(!window.isVisible());
        QCOMPARE(m_quits, 0);
    }

    void hiddenStart_data()
    {
        QTest::addColumn<bool>("startedHidden");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<int>("notice");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("noticesAsked");
        QTest::newRow("window start") << false << false << 1 << true << 0;
        QTest::newRow("hidden, tray") << true << true << 1 << false << 0;
        QTest::newRow("hidden, notice up") << true << false << 1 << false << 1;
        QTest::newRow("hidden, notice failed") << true << false << 0 << true << 1;
        QTest::newRow("hidden, no notice") << true << false << -1 << true << 0;
    }

    // A hidden start stays hidden only where the user can find the app.
    void hiddenStart()
    {
        QFETCH(bool, startedHidden);
        QFETCH(bool, tray);
        QFETCH(int, notice);
        QFETCH(bool, shown);
        QFETCH(int, noticesAsked);
        installNotice(notice);
        QRasterWindow window;
        window.resize(200, 150);
        WindowLife life(&window, options(startedHidden, tray));
        life.start();
        QCOMPARE(window.isVisible(), shown);
        QCOMPARE(m_notices, noticesAsked);
        QCOMPARE(m_quits, 0);
    }

    void trayGoneWhileHidden_data()
    {
        QTest::addColumn<int>("notice");
        QTest::addColumn<bool>("shown");
        QTest::newRow("no notice: the window shows") << -1 << true;
        QTest::newRow("notice failed: the window shows") << 0 << true;
        QTest::newRow("notice up: stays hidden") << 1 << false;
    }

    // The tray's host ends while the window is hidden in it.
    void trayGoneWhileHidden()
    {
        QFETCH(int, notice);
        QFETCH(bool, shown);
        installNotice(notice);
        bool tray = true;
        QRasterWindow window;
        window.resize(200, 150);
        WindowLife::Options hidden = options(false, true);
        hidden.trayShown = [&tray] { return tray; };
        WindowLife life(&window, hidden);
        life.open();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.close();
        QVERIFY(!window.isVisible());
        life.checkTrayStillThere(); // still there: nothing happens
        QVERIFY(!window.isVisible());
        QCOMPARE(m_notices, 0);
        tray = false;
        life.checkTrayStillThere();
        QCOMPARE(window.isVisible(), shown);
        QCOMPARE(m_notices, notice >= 0 ? 1 : 0);
        QCOMPARE(m_quits, 0);
    }

    // The root view of a hidden start is loaded unshown (its QML says
    // visible: true); a normal start keeps what the QML says.
    void hiddenStartLoadsTheViewUnshown()
    {
        const QByteArray qml = "import QtQuick\nWindow { visible: true; width: 100; height: 80 }\n";
        for (const bool hidden : {true, false}) {
            QQmlApplicationEngine engine;
            WindowLife::prepareView(engine, hidden);
            engine.loadData(qml);
            auto *window = qobject_cast<QWindow *>(engine.rootObjects().value(0));
            QVERIFY(window);
            QCOMPARE(window->isVisible(), !hidden);
        }
    }

    // The entry is written where XDG says, runs the program hidden, and is
    // its own state: removing it turns the setting off.
    void autostartEntry()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString config = home.filePath(QStringLiteral("config"));
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        const QString path = config + QStringLiteral("/autostart/wispernest.desktop");
        QCOMPARE(AutostartEntry::path(), path);
        QVERIFY(!AutostartEntry::isEnabled());

        QVERIFY(AutostartEntry::setEnabled(true, QStringLiteral("/opt/My Apps/wispernest")));
        QVERIFY(AutostartEntry::isEnabled());
        QSettings entry(path, QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("wispernest"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\nExec=\"/opt/My Apps/wispernest\" --hidden\n"));
        file.close();

        // Written again over itself: one file, no leftovers beside it.
        QVERIFY(AutostartEntry::setEnabled(true, QStringLiteral("wispernest")));
        QVERIFY(AutostartEntry::contents(QStringLiteral("wispernest")).contains("\nExec=wispernest --hidden\n"));
        QCOMPARE(QDir(config + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("wispernest.desktop")});

        QVERIFY(AutostartEntry::setEnabled(false));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!AutostartEntry::isEnabled());
        QVERIFY(AutostartEntry::setEnabled(false)); // already off

        // A relative XDG_CONFIG_HOME is not a valid one: ~/.config.
        qputenv("XDG_CONFIG_HOME", "relative/config");
        QCOMPARE(AutostartEntry::path(), QDir::homePath() + QStringLiteral("/.config/autostart/wispernest.desktop"));

        // A folder that cannot be made: the setting stays off and says so.
        QFile blocker(home.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_CONFIG_HOME", blocker.fileName().toUtf8());
        QVERIFY(!AutostartEntry::setEnabled(true, QStringLiteral("wispernest")));
        QVERIFY(!AutostartEntry::isEnabled());
        qunsetenv("XDG_CONFIG_HOME");
    }

    // The Exec line names the binary by its bare name only when PATH leads
    // to this very binary.
    void autostartProgram()
    {
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QByteArray path = qgetenv("PATH");
        const QString self = QCoreApplication::applicationFilePath();
        QCOMPARE(AutostartEntry::currentProgram(), QFileInfo(self).canonicalFilePath());
        QVERIFY(QFile::link(self, bin.filePath(QStringLiteral("wispernest"))));
        qputenv("PATH", bin.path().toUtf8() + ':' + path);
        QCOMPARE(AutostartEntry::currentProgram(), QStringLiteral("wispernest"));
        qputenv("PATH", path);
    }

    // The window's program runs in place of the command users typed: the
    // entry starts that command again, not the window's program under
    // libexec.
    void autostartProgramIsTheOneStarted()
    {
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString typed = bin.filePath(QStringLiteral("wispernest"));
        QFile file(typed);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv(SiblingProgram::kStartedAsVariable, typed.toUtf8());
        QCOMPARE(AutostartEntry::currentProgram(), QFileInfo(typed).canonicalFilePath());
        qunsetenv(SiblingProgram::kStartedAsVariable);
        QCOMPARE(AutostartEntry::currentProgram(),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }
};

QTEST_MAIN(TestWindowLife)
#include "test_window_life.moc"

#pragma once

// What closing the window does, and starting without one.
//
// Closing the window (its close button, the window manager, Alt+F4):
//   - with a tray icon shown and "Keep running when the window is closed"
//     on (the default where a tray exists): the window hides and the core
//     runs on; the tray's Open brings it back;
//   - with no tray, when the app was started hidden (`--hidden`, as start at
//     login does): the window hides, and hiddenWithoutTray must put up a
//     notice that offers Open and Quit;
//   - otherwise the app ends (the ordered ending of wnMain).
// Starting hidden keeps the window unshown on the same terms: with neither a
// tray icon nor a notice the window is shown after all. The same holds when
// the tray goes away (its host ended) while the window is hidden. A running
// app is never left where the user can neither find nor end it.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QCommandLineOption;
class QQmlApplicationEngine;
class QWindow;
class TrayIcon;

class WindowLife : public QObject
{
    Q_OBJECT
public:
    enum class OnClose {
        Hide,
        Quit
    };

    struct Options
    {
        // Started with `--hidden`.
        bool startedHidden = false;
        // Whether a tray icon is shown now; empty: the tray given to
        // setTray is shown and the desktop still has a tray (none: false).
        std::function<bool()> trayShown;
        // Ends the app; empty: QCoreApplication::quit, which returns from
        // wnMain's loop into the ordered ending.
        std::function<void()> quit;
    };

    // The notice of a hidden app with no tray (filled by the notification
    // layer): called each time the window hides or stays hidden without a
    // tray icon. It returns true once a notice offering Open and Quit is up;
    // false or no hook at all means nobody could find the app, so the
    // window is shown (at start) or the app ends (on close).
    static inline std::function<bool()> hiddenWithoutTray;

    // The stored "Keep running when the window is closed"; unset means on
    // exactly when the desktop has a tray.
    static inline const QString kKeepRunningKey = QStringLiteral("keep_running_when_closed");
    static bool keepRunning();
    static void setKeepRunning(bool on);
    // Whether the desktop has a tray (TrayIcon::available, or the test's
    // answer).
    static bool trayAvailable();
    static void setTrayAvailableForTest(std::optional<bool> available);

    // `--hidden`: start without showing the window.
    static const QCommandLineOption &hiddenOption();

    // The decision on a close, from the three facts it depends on.
    static OnClose onClose(bool trayShown, bool keepRunning, bool startedHidden);

    // Call before the root view loads: a hidden start loads the window
    // unshown.
    static void prepareView(QQmlApplicationEngine &engine, bool startedHidden);

    WindowLife(QWindow *window, Options options, QObject *parent = nullptr);
    ~WindowLife() override;

    // The tray icon this life shows the window from (Open, a click) and
    // ends the app from (Quit); shown at once.
    void setTray(std::unique_ptr<TrayIcon> tray);
    TrayIcon *tray() const { return m_tray.get(); }

    // At start, once the view has loaded: a hidden start stays hidden only
    // where the user can find the app (the tray or the notice).
    void start();
    // Shows the window above the others.
    void open();
    // While the window is hidden in the tray (every kTrayCheckMs): when the
    // tray has gone, the notice is asked for, or else the window shows.
    void checkTrayStillThere();
    static constexpr int kTrayCheckMs = 3000;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool trayShown() const;
    // Asks for the notice; false when there is none.
    bool noticeUp() const;
    void quit();
    // Hidden in the tray: watch that the tray stays.
    void hiddenInTray();

    QPointer<QWindow> m_window;
    Options m_options;
    std::unique_ptr<TrayIcon> m_tray;
    QTimer m_trayCheck;
};

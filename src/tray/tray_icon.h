#pragma once

// The icon in the desktop's tray (where it has one) that keeps a running app
// findable while its window is hidden. Its menu:
//   Open          shows the window;
//   Receive mode  on/off, through the core's pairing, as the main page's
//                 switch does; follows the core when it changes elsewhere;
//   Quit          the app's orderly ending.
// A click on the icon opens the window too.
//
// This folder is the only one that uses Qt Widgets: the tray and the
// application object it needs.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class AppCore;
class QAction;
class QGuiApplication;
class QMenu;
class QSystemTrayIcon;

class TrayIcon : public QObject
{
    Q_OBJECT
public:
    struct Actions
    {
        std::function<void()> open;
        std::function<void()> quit;
    };

    TrayIcon(AppCore &core, Actions actions, QObject *parent = nullptr);
    ~TrayIcon() override;

    // The application object for a process that may show a tray icon (a
    // QApplication: the tray needs one). Keep `argc` alive as long as it.
    static std::unique_ptr<QGuiApplication> makeApplication(int &argc, char **argv);
    // Whether the desktop has a tray now (needs makeApplication's object).
    static bool available();

    void show();
    void hide();
    bool isVisible() const;

    QSystemTrayIcon *icon() const { return m_icon; }
    QMenu *menu() const { return m_menu.get(); }
    QAction *openAction() const { return m_open; }
    QAction *receiveModeAction() const { return m_receiveMode; }
    QAction *quitAction() const { return m_quit; }

private:
    // Check mark and tooltip from the core's receive mode.
    void follow();

    AppCore &m_core;
    Actions m_actions;
    // The menu has no parent widget; it goes with the icon.
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_icon = nullptr;
    QAction *m_open = nullptr;
    QAction *m_receiveMode = nullptr;
    QAction *m_quit = nullptr;
};

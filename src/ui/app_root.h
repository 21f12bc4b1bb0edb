#pragma once

// Process start shared by the shipped binary and the test host: readies the
// toolkit, runs the start-up steps and shows the root view.

#include <memory>

class AppCore;
class MainPageState;
class QGuiApplication;
class QQmlApplicationEngine;
class QWindow;
class ThemeController;
class ToastService;
class WindowLife;

// Parses the command line (files to send), hands them to an instance that
// already runs and returns 0, or starts the app with them carried.
int wnMain(int argc, char *argv[]);

// Shows `window` above the others, restored and focused (a later start of
// the app asked for it).
void wnBringToFront(QWindow *window);

// Steps of process start between readying the toolkit and showing the root
// view: notifications, the preferences store and its obsolete key.
void wnRunStartupSteps();

// The app's one locale, English (United States), whatever the machine's:
// the default QLocale (Qt and QML) and the C library's number and time
// formatting. Call right after the QGuiApplication is made (it takes the
// C library's locale from the environment).
void wnApplyLocale();

// Fonts (Inter with a platform fallback, colour emoji for glyphs) and the
// Basic controls style. Call before the first QML engine is created.
void wnApplyLookAndFeel(QGuiApplication &app);

// Exposes the theme, the toasts and the main page's state to `engine`'s QML
// (as `ocean`, `toasts` and `mainPage`) and loads the root view
// `WispernestApp`. Returns false when the view failed to load.
bool wnLoadRootView(QQmlApplicationEngine &engine, ThemeController *theme, MainPageState *page, ToastService *toasts);

// The application object of the window's process: a QApplication, which the
// tray icon needs. Keep `argc` alive as long as it.
std::unique_ptr<QGuiApplication> wnMakeApplication(int &argc, char **argv);

// Once the root view has loaded: the tray icon where the desktop has one
// (Open, Receive mode, Quit) and what closing the window does (WindowLife);
// shows the window unless the start was hidden and the app stays findable.
std::unique_ptr<WindowLife> wnStartWindowLife(QQmlApplicationEngine &engine, AppCore &core, bool startedHidden);

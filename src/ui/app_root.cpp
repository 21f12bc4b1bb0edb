#include "app_root.h"

#include "app/notification_service.h"
#include "platform/desktop_notifications.h"
#include "app/store_notice.h"
#include "app/theme_controller.h"
#include "app/toast_service.h"
#include "cli/command_server.h"
#include "platform/platform_log.h"
#include "core/app_shutdown.h"
#include "ui/carried/carried_files.h"
#include "ui/main_page/main_page_state.h"
#include "ui/history_page/history_page_state.h"
#include "ui/viewers/viewer_requests.h"
#include "platform/exit_guard.h"
#include "platform/open_file_limit.h"
#include "platform/preferences_store.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "storage/media_save_service.h"
#include "storage/sensitive_delete_service.h"
#include "tray/tray_icon.h"
#include "ui/window_life.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtQml/qqml.h>
#include <QQuickStyle>
#include <QWindow>

#include <clocale>

namespace {
// Read by nothing since open connections moved to their own store; removed at
// every start so old installs lose it.
const QString kObsoleteConnectionMinutesKey = QStringLiteral("connection_open_minutes");

// The per-user socket through which a later start hands its files to the
// running instance.
const QString kInstanceSocketName = QStringLiteral("wispernest.sock");
// What a `--hidden` start hands to a running instance.
const QString kHiddenStart = QStringLiteral("--hidden");

QIcon appIcon()
{
    // The SVG needs Qt's SVG plugin; without it the window keeps the
    // platform's default icon rather than a broken one.
    if (!QImageReader::supportedImageFormats().contains("svg"))
        return {};
    return QIcon(QStringLiteral(":/packaging/icons/wispernest.svg"));
}

} // namespace

void wnBringToFront(QWindow *window)
{
    if (!window)
        return;
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

void wnRunStartupSteps()
{
    NotificationService::init();
    // Every peer connection and every file being received holds a
    // descriptor; the soft limit (often 1024) is raised to what the system
    // allows once, before the servers start.
    OpenFileLimit::raiseToHard();
    PreferencesStore::open();
    PreferencesStore::remove(kObsoleteConnectionMinutesKey);
    // A receive cut short by a crash or a kill left its hidden temporary
    // file; nothing receives yet, so every one found is stale.
    MediaSaveService::removeStaleTemporaryFiles();
    // Resumption of pending sensitive-text deletions starts here, not awaited.
    SensitiveDeleteService::resumePending();
}

void wnApplyLocale()
{
    // One locale whatever the machine's: sizes, times and dates read the
    // same everywhere ("1.5 MB", "5/3 09:07"), in Qt and in QML (Qt.locale(),
    // the controls' own formatting).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // QCoreApplication took the C library's locale from the environment;
    // number and time formatting below Qt (printf, strtod, strftime, in
    // libraries too) goes back to the plain form, with a decimal point.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_TIME, "C");
}

void wnApplyLookAndFeel(QGuiApplication &app)
{
    // The style can be set only before the first QML import of Qt Quick
    // Controls; a second call (a second root view in one process) keeps it.
    if (QQuickStyle::name() != QLatin1String("Basic"))
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    ThemeController probe(false, nullptr);
    QFont font(probe.uiFontFamily());
    font.setFamilies({probe.uiFontFamily(), probe.emojiFontFamily()});
    font.setPixelSize(14);
    app.setFont(font);
}

bool wnLoadRootView(QQmlApplicationEngine &engine, ThemeController *theme, MainPageState *page, ToastService *toasts)
{
    QQmlContext *ctx = engine.rootContext();
    ctx->setContextProperty(QStringLiteral("ocean"), theme);
    ctx->setContextProperty(QStringLiteral("toasts"), toasts);
    ctx->setContextProperty(QStringLiteral("mainPage"), page);
    ctx->setContextProperty(QStringLiteral("carriedFiles"), CarriedFiles::instance());
    ctx->setContextProperty(QStringLiteral("storeStatus"), StoreNotice::instance());
    // The history page makes its own state; taps anywhere open the viewers
    // through `viewers`.
    qmlRegisterType<HistoryPageState>("Wispernest.History", 1, 0, "HistoryPageState");
    ctx->setContextProperty(QStringLiteral("viewers"), ViewerRequests::instance());
    engine.load(QUrl(QStringLiteral("qrc:/Wispernest/Main.qml")));
    return !engine.rootObjects().isEmpty();
}

std::unique_ptr<QGuiApplication> wnMakeApplication(int &argc, char **argv)
{
    return TrayIcon::makeApplication(argc, argv);
}

std::unique_ptr<WindowLife> wnStartWindowLife(QQmlApplicationEngine &engine, AppCore &core, bool startedHidden)
{
    auto *window = qobject_cast<QWindow *>(engine.rootObjects().value(0));
    WindowLife::Options options;
    options.startedHidden = startedHidden;
    auto life = std::make_unique<WindowLife>(window, options);
    if (TrayIcon::available()) {
        WindowLife *owner = life.get();
        life->setTray(std::make_unique<TrayIcon>(
            core, TrayIcon::Actions{.open = [owner] { owner->open(); }, .quit = [] { QCoreApplication::quit(); }}));
    }
    // A hidden app with no tray is found through a notice that stays up
    // (Open, Quit) while the window is away; there is none without a
    // notification service, and WindowLife then shows the window or quits.
    WindowLife::hiddenWithoutTray = [] {
        DesktopNotifications *notices = DesktopNotifications::instance();
        if (!notices->serviceAvailable())
            return false;
        notices->showResident(QStringLiteral("Wispernest is running"),
                              QStringLiteral("Receiving from your devices in the background."));
        return true;
    };
    if (window)
        QObject::connect(window, &QWindow::visibleChanged, life.get(), [](bool visible) {
            if (visible)
                DesktopNotifications::instance()->hideResident();
        });
    life->start();
    return life;
}

int wnMain(int argc, char *argv[])
{
    wnUseDefaultLogPattern();
    const std::unique_ptr<QGuiApplication> application = wnMakeApplication(argc, argv);
    QGuiApplication &app = *application;
    // Before anything formats a number or a date.
    wnApplyLocale();
    QGuiApplication::setApplicationName(QStringLiteral("Wispernest"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Wispernest"));
    QGuiApplication::setApplicationVersion(QStringLiteral(WN_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("wispernest"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Send files, photos and texts to devices on your local network."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("Files to send."),
                                 QStringLiteral("[files...]"));
    parser.addOption(WindowLife::hiddenOption());
    parser.process(app);
    // Absolute here: a running instance has another current folder.
    const QStringList files = CarriedFiles::absolutePaths(parser.positionalArguments());

    // A second instance would fight the first over the servers' ports: hand
    // the files to the running one, which shows itself, and stop.
    // A hidden start (at login) that finds the app running leaves it as it
    // is: it hands over kHiddenStart, never a file path (those are
    // absolute), and the running one neither carries nor shows anything.
    const bool hidden = parser.isSet(WindowLife::hiddenOption());
    SingleInstance instance(SingleInstance::defaultServerName(kInstanceSocketName));
    switch (instance.claimOrHandOver(hidden && files.isEmpty() ? QStringList{kHiddenStart} : files)) {
    case SingleInstance::Outcome::HandedOver: return 0;
    case SingleInstance::Outcome::NoAnswer:
        qCWarning(lcApp).noquote() << "Wispernest is already running but does not answer";
        return 1;
    case SingleInstance::Outcome::Unavailable:
        qCWarning(lcApp).noquote() << "no single-instance socket; starting anyway";
        break;
    case SingleInstance::Outcome::Listening: break;
    }

    ExitGuard::keepDisplayOnLoopThread();
    wnApplyLookAndFeel(app);
    QGuiApplication::setWindowIcon(appIcon());

    wnRunStartupSteps();
    if (!files.isEmpty())
        CarriedFiles::carry(files);

    // Declared before the engine so the views go first and the hub last.
    ThemeController theme;
    // The core outlives every view of it.
    AppCore core(AppCore::Options{});
    MainPageState page(core);
    QQmlApplicationEngine engine;
    WindowLife::prepareView(engine, hidden);
    if (!wnLoadRootView(engine, &theme, &page, ToastService::instance()))
        return 1;
    const std::unique_ptr<WindowLife> life = wnStartWindowLife(engine, core, hidden);
    QObject::connect(&instance, &SingleInstance::received, &engine, [&engine](const QStringList &handed) {
        if (handed == QStringList{kHiddenStart})
            return;
        if (!handed.isEmpty())
            CarriedFiles::carry(handed);
        wnBringToFront(qobject_cast<QWindow *>(engine.rootObjects().value(0)));
    });
    // Commands from later starts (devices, send, pair, --quit).
    CommandServer commands(core, instance);

    // Every way of ending runs AppShutdown::endInOrder, under the watchdog.
    AppShutdown::closeServers = [&page, &instance] {
        page.teardown();
        instance.close();
    };
    const auto endInOrder = [](const QString &reason, AppShutdown::Context context) {
        ExitGuard::startWatchdog(AppShutdown::kWatchdogMs);
        AppShutdown::endInOrder(reason, context);
    };
    // A logout sends SIGTERM or SIGHUP; Ctrl+C in a terminal SIGINT.
    TerminationSignals termination;
    termination.install();
    QObject::connect(&termination, &TerminationSignals::received, &app, [endInOrder](int signal) {
        endInOrder(TerminationSignals::name(signal), AppShutdown::Context::EventLoop);
        QCoreApplication::exit(0);
    });
    // The display going away makes the platform plugin call exit() under
    // the running loop.
    ExitGuard::armExitCall(
        [endInOrder] { endInOrder(QStringLiteral("exit() under the running loop"), AppShutdown::Context::InsideExit); },
        AppShutdown::kWatchdogMs);
    ExitGuard::watchDisplayConnection();
    const int rc = app.exec();
    ExitGuard::disarm();
    endInOrder(QStringLiteral("quit"), AppShutdown::Context::EventLoop);
    page.teardown();
    AppShutdown::closeServers = nullptr;
    WindowLife::hiddenWithoutTray = nullptr;
    return rc;
}

#include "app_root.h"

#include "app/notification_service.h"
#include "app/theme_controller.h"
#include "app/toast_service.h"
#include "ui/main_page/main_page_state.h"
#include "platform/preferences_store.h"

#include <QFont>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

namespace {
// Read by nothing since open connections moved to their own store; removed at
// every start so old installs lose it.
const QString kObsoleteConnectionMinutesKey = QStringLiteral("connection_open_minutes");
} // namespace

void wnRunStartupSteps()
{
    NotificationService::init();
    PreferencesStore::open();
    PreferencesStore::remove(kObsoleteConnectionMinutesKey);
    // Resumption of pending sensitive-text deletions starts here, not awaited.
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

bool wnLoadRootView(QQmlApplicationEngine &engine, ThemeController *theme, MainPageState *page,
                    ToastService *toasts)
{
    QQmlContext *ctx = engine.rootContext();
    ctx->setContextProperty(QStringLiteral("ocean"), theme);
    ctx->setContextProperty(QStringLiteral("toasts"), toasts);
    ctx->setContextProperty(QStringLiteral("mainPage"), page);
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    return !engine.rootObjects().isEmpty();
}

int wnMain(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Wispernest"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Wispernest"));
    wnApplyLookAndFeel(app);

    wnRunStartupSteps();

    // Declared before the engine so the views go first and the hub last.
    ThemeController theme;
    MainPageState page;
    QQmlApplicationEngine engine;
    if (!wnLoadRootView(engine, &theme, &page, ToastService::instance()))
        return 1;
    const int rc = app.exec();
    page.teardown();
    return rc;
}

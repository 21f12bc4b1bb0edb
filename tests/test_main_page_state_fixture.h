#pragma once

// A main page that touches no network: servers and connectivity off, this
// device's name and network read from fixed values the test sets. Optionally
// the whole root view on top of it, offscreen.

#include "app/theme_controller.h"
#include "app/toast_service.h"
#include "ui/app_root.h"
#include "ui/main_page/main_page_state.h"

#include <QCoro/QCoroSignal>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

// Collects what the QML engine reports while it lives: binding and type
// errors, failed assignments, binding loops (printed with the file's
// "qrc:/Wispernest/" URL) and console.warn/console.error from our QML. Everything
// still goes on to the handler that was there before.
class QmlWarningLog
{
public:
    QmlWarningLog()
    {
        s_log = this;
        m_previous = qInstallMessageHandler(&QmlWarningLog::handle);
    }
    ~QmlWarningLog()
    {
        qInstallMessageHandler(m_previous);
        s_log = nullptr;
    }
    QmlWarningLog(const QmlWarningLog &) = delete;
    QmlWarningLog &operator=(const QmlWarningLog &) = delete;

    // The warnings so far, one per line, and forgets them.
    QString take()
    {
        const QString all = m_lines.join(QLatin1Char('\n'));
        m_lines.clear();
        return all;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (s_log && type != QtDebugMsg && type != QtInfoMsg) {
            const QLatin1String category(context.category ? context.category : "");
            if (message.contains(QLatin1String("qrc:/Wispernest/")) || category == QLatin1String("qml")
                || category == QLatin1String("js"))
                s_log->m_lines.append(message);
        }
        if (s_log && s_log->m_previous)
            s_log->m_previous(type, context, message);
        else
            fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }

    static inline QmlWarningLog *s_log = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

struct FakeIdentity
{
    static inline QString name = QStringLiteral("Oslo-4821");
    static inline QVariantMap network;
    static inline int loads = 0;

    static void set(const QString &deviceName, const QString &type, const QString &ip)
    {
        name = deviceName;
        network = {{QStringLiteral("type"), type},
                   {QStringLiteral("ip"), ip},
                   {QStringLiteral("subnet"), ip.section(QLatin1Char('.'), 0, 2)}};
    }

    static MainPageState::Options options()
    {
        MainPageState::Options o;
        o.startServers = false;
        o.watchConnectivity = false;
        o.nameSource = []() -> QCoro::Task<QString> {
            ++loads;
            co_return QString(name); // a copy: QCoro moves from lvalues
        };
        o.networkSource = []() -> QCoro::Task<QVariantMap> { co_return QVariantMap(network); };
        return o;
    }
};

// Both servers of a test page on 127.0.0.1 with ephemeral ports, so tests
// never bind the real ports; restoreServerAddresses() puts the shipped ones
// back.
inline void useLoopbackServers()
{
    MainPageState::_discoverableServerPort = 0;
    MainPageState::_discoverableServerAddress = QHostAddress(QHostAddress::LocalHost);
    MainPageState::_bgServerPort = 0;
    MainPageState::_bgServerAddress = QHostAddress(QHostAddress::LocalHost);
}

inline void restoreServerAddresses()
{
    MainPageState::_discoverableServerPort = 4567;
    MainPageState::_discoverableServerAddress = QHostAddress(QHostAddress::AnyIPv4);
    MainPageState::_bgServerPort = 4569;
    MainPageState::_bgServerAddress = QHostAddress(QHostAddress::AnyIPv4);
}

// The root view over a test page. Members are declared so that the views go
// before the state they show.
struct ShellHarness
{
    ThemeController theme;
    MainPageState page;
    ToastService toasts;
    QQmlApplicationEngine engine;

    explicit ShellHarness(bool dark)
        : theme(dark, nullptr)
        , page(FakeIdentity::options())
    {
        wnApplyLookAndFeel(*qGuiApp);
        QVERIFY(wnLoadRootView(engine, &theme, &page, &toasts));
    }

    QQuickWindow *window() const { return qobject_cast<QQuickWindow *>(engine.rootObjects().value(0)); }

    QQuickItem *item(const char *objectName) const
    {
        const QList<QQuickItem *> found = items(window(), QLatin1String(objectName));
        return found.value(0);
    }

    // Every item named `objectName` in the window's visual tree (popups and
    // the overlay layer included), in painting order.
    static QList<QQuickItem *> items(QQuickWindow *window, const QString &objectName)
    {
        QList<QQuickItem *> out;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *i) {
            if (i->objectName() == objectName)
                out.append(i);
            for (QQuickItem *c : i->childItems())
                walk(c);
        };
        walk(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem());
        return out;
    }
};

// wispernest-testhost: the app exactly as build/wispernest starts it, plus a
// control channel for end-to-end drivers on the local socket named by
// WN_CONTROL_SOCKET (a path in the file system, so drivers in the machine's
// own namespace reach instances running in lab namespaces without any
// network traffic).

#include "control_server.h"
#include "testhost_log.h"
#include "ui/app_root.h"

#include <QCoreApplication>
#include <QDebug>
#include <QQmlApplicationEngine>
#include <QUrl>

Q_LOGGING_CATEGORY(lcTestHost, "wispernest.testhost")

// qFatal under the test host's category (Qt 6.4 has no qCFatal).
#define testHostFatal(...)                                                                                             \
    QMessageLogger(__FILE__, __LINE__, Q_FUNC_INFO, lcTestHost().categoryName()).fatal(__VA_ARGS__)

namespace {

// Runs when the app's QGuiApplication is constructed inside wnMain; the
// server itself is created once the event loop turns, so the app's start-up
// path stays the shipped one.
void installControlChannel()
{
    const QString path = qEnvironmentVariable("WN_CONTROL_SOCKET");
    if (path.isEmpty()) {
        qCWarning(lcTestHost).noquote() << "WN_CONTROL_SOCKET not set: no control channel";
        return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [path] {
            auto *server = new ControlServer(QCoreApplication::instance());
            if (!server->listen(path))
                testHostFatal("cannot listen on %s: %s", qPrintable(path), qPrintable(server->errorString()));
            qCDebug(lcTestHost).noquote() << "control channel on" << path;
            // A driver's own QML window beside the app's (tests of the
            // control channel itself use one with known items).
            const QString fixture = qEnvironmentVariable("WN_TESTHOST_FIXTURE");
            if (!fixture.isEmpty()) {
                auto *engine = new QQmlApplicationEngine(QCoreApplication::instance());
                engine->load(QUrl::fromLocalFile(fixture));
                if (engine->rootObjects().isEmpty())
                    testHostFatal("cannot load fixture %s", qPrintable(fixture));
            }
        },
        Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installControlChannel)

int main(int argc, char *argv[])
{
    return wnMain(argc, argv);
}

// Start-up and idle cost of the app shell, offscreen, with no server, scan or
// announcement started (nothing leaves the machine).
//
//   startup_bench [runs=5] [idleSeconds=5]
//
// Launches itself `runs` times as a child that builds the real root view and
// prints one line when its first frame has been swapped; the time from
// launching the process to that line is the start-up time (exec, loading,
// QML compile, first render). The last child is then left idle for
// `idleSeconds` and its CPU time (utime+stime from /proc) and memory
// (VmRSS, VmHWM) are read. One JSON line with the figures goes to stdout.

#include "app/theme_controller.h"
#include "app/toast_service.h"
#include "ui/app_root.h"
#include "ui/main_page/main_page_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

int runChild(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true); // never the user's preferences
    wnApplyLookAndFeel(app);

    MainPageState::Options options;
    options.startServers = false;
    options.nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Bench-0001"); };
    options.networkSource = []() -> QCoro::Task<QVariantMap> {
        co_return QVariantMap{{"type", "wifi"}, {"ip", "192.168.1.20"}, {"subnet", "192.168.1"}};
    };
    ThemeController theme;
    MainPageState page(options);
    QQmlApplicationEngine engine;
    if (!wnLoadRootView(engine, &theme, &page, ToastService::instance()))
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return 1;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [] {
        static bool once = false;
        if (once)
            return;
        once = true;
        std::fputs("FRAME\n", stdout);
        std::fflush(stdout);
    });
    return app.exec();
}

struct ProcStat
{
    double cpuSeconds = 0;
    qint64 rssKb = 0;
    qint64 hwmKb = 0;
};

ProcStat readProc(qint64 pid)
{
    ProcStat out;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // Fields after the parenthesised command name; utime and stime are
        // fields 14 and 15 overall.
        const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (f.size() > 13)
            out.cpuSeconds = (f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &l : status.readAll().split('\n')) {
            const auto value = [&] { return l.mid(l.indexOf(':') + 1).trimmed().split(' ').first().toLongLong(); };
            if (l.startsWith("VmRSS:"))
                out.rssKb = value();
            else if (l.startsWith("VmHWM:"))
                out.hwmKb = value();
        }
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int idleSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;

    QList<double> startMs;
    ProcStat idleStart, idleEnd;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer clock;
        clock.start();
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
        bool framed = false;
        while (!framed && child.waitForReadyRead(30'000)) {
            while (child.canReadLine()) {
                if (child.readLine().trimmed() == "FRAME")
                    framed = true;
            }
        }
        if (!framed) {
            std::fprintf(stderr, "child never drew a frame\n");
            child.kill();
            child.waitForFinished();
            return 1;
        }
        startMs.append(clock.nsecsElapsed() / 1e6);

        if (i == runs - 1) {
            // Let the first seconds' one-off work pass, then measure idle.
            QThread::msleep(1000);
            idleStart = readProc(child.processId());
            QThread::sleep(idleSeconds);
            idleEnd = readProc(child.processId());
        }
        child.kill();
        child.waitForFinished();
    }

    QList<double> sorted = startMs;
    std::sort(sorted.begin(), sorted.end());
    QJsonArray all;
    for (double v : startMs)
        all.append(qRound(v * 10) / 10.0);
    const double idleCpu = idleEnd.cpuSeconds - idleStart.cpuSeconds;
    QJsonObject out{
        {"bench", "startup"},
        {"runs", runs},
        {"firstFrameMs", all},
        {"firstFrameMedianMs", qRound(sorted[sorted.size() / 2] * 10) / 10.0},
        {"idleSeconds", idleSeconds},
        {"idleCpuSeconds", idleCpu},
        {"idleCpuPercent", qRound(1000.0 * idleCpu / idleSeconds) / 10.0},
        {"vmRssKb", idleEnd.rssKb},
        {"vmHwmKb", idleEnd.hwmKb},
    };
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}

// The conversation page while a batch of small files goes out: what the
// window costs per file, with nothing else in the process. The real root
// view shows a saved peer's conversation; a driver plays the steps a batch
// send shows at a fixed rate (two status lines and one history record per
// file, as the send job and the history give them) and then the end of the
// batch. No network: the page's peer is never contacted.
//
// Reported: the process's CPU per file (the history's own saves included),
// frames drawn and their work (synchronising to swap), the longest event-loop
// stall (a 5 ms timer's lateness, as the lab's "loopStall" fact measures),
// and when each stall over 30 ms came.
//
//   QT_QPA_PLATFORM=offscreen conversation_bench [files] [files per second] [earlier records]

#include "app/theme_controller.h"
#include "app/toast_service.h"
#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"
#include "ui/app_root.h"
#include "ui/connection_page/connection_page_state.h"
#include "ui/main_page/main_page_state.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const QString kPeer = QStringLiteral("Desk-PC");

double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

TransferRecord sentRecord(int i, const QDateTime &time)
{
    TransferRecord r;
    r.fileName = QStringLiteral("note_%1.bin").arg(i, 5, 10, QLatin1Char('0'));
    r.filePath = QStringLiteral("/home/user/notes/") + r.fileName;
    r.fileSize = 4096;
    r.sent = true;
    r.otherDevice = kPeer;
    r.time = time;
    return r;
}

QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *c : root->childItems())
        if (QQuickItem *f = findItem(c, name))
            return f;
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 300;
    const int earlier = argc > 3 ? std::atoi(argv[3]) : 40;

    QTemporaryDir dir;
    PreferencesStore::open(dir.filePath(QStringLiteral("prefs.sqlite")));
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < earlier; ++i)
        TransferHistory::add(sentRecord(100000 + i, start.addSecs(-3600 + i)));
    TransferHistory::flushPendingSaves();

    MainPageState::Options options;
    options.startServers = false;
    options.watchConnectivity = false;
    options.nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo-4821"); };
    options.networkSource = []() -> QCoro::Task<QVariantMap> {
        co_return QVariantMap{{QStringLiteral("type"), QStringLiteral("wifi")},
                              {QStringLiteral("ip"), QStringLiteral("192.168.1.20")},
                              {QStringLiteral("subnet"), QStringLiteral("192.168.1")}};
    };
    ThemeController theme(false, nullptr);
    MainPageState hub(options);
    ToastService toasts;
    QQmlApplicationEngine engine;
    wnApplyLookAndFeel(app);
    if (!wnLoadRootView(engine, &theme, &hub, &toasts)) {
        std::fprintf(stderr, "the root view did not load\n");
        return 1;
    }
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    ConnectionPageState *state =
        hub.openConnectionPage({kPeer, QStringLiteral("Office PC"), QStringLiteral("192.168.1.40"), true, 4569, {}});
    QQuickItem *list = nullptr;
    const bool settled = QTest::qWaitFor(
        [&] {
            list = findItem(window->contentItem(), QStringLiteral("entriesList"));
            return list && list->property("count").toInt() == earlier;
        },
        10000);
    if (!state || !settled) {
        std::fprintf(stderr, "the conversation did not open\n");
        return 1;
    }
    QTest::qWait(500);
    std::printf("conversation: %d files at %d files/s, %d earlier records, %s\n", files, rate, earlier,
                qPrintable(QGuiApplication::platformName()));

    // Frames and their work.
    QElapsedTimer clock;
    clock.start();
    qint64 syncStart = -1;
    std::vector<double> work;
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { syncStart = clock.nsecsElapsed(); },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            if (syncStart >= 0)
                work.push_back(double(clock.nsecsElapsed() - syncStart) / 1e6);
            syncStart = -1;
        },
        Qt::DirectConnection);

    // Event-loop stalls: how late a 5 ms timer comes.
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(5);
    qint64 last = clock.elapsed();
    qint64 worstStall = 0;
    std::vector<std::pair<qint64, qint64>> stalls; // (when, ms) over 30 ms
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worstStall = std::max(worstStall, now - last - 5);
        if (now - last - 5 > 30)
            stalls.emplace_back(last, now - last - 5);
        last = now;
    });
    watch.start();

    const double cpuStart = cpuMs();
    const qint64 begin = clock.elapsed();
    state->_isSending = true;
    state->_status = QStringLiteral("Connecting...");
    state->redraw();
    int done = 0;
    QTimer driver;
    driver.setTimerType(Qt::PreciseTimer);
    driver.setInterval(1);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        const qint64 due = std::min<qint64>(files, (clock.elapsed() - begin) * rate / 1000 + 1);
        for (; done < due; ++done) {
            const QString suffix = QStringLiteral(" (%1/%2)").arg(done + 1).arg(files);
            state->_showStepLine(QStringLiteral("Waiting for acceptance%1...").arg(suffix));
            state->_showStepLine(QStringLiteral("Sending%1...").arg(suffix));
            TransferHistory::add(sentRecord(done, QDateTime::currentDateTime()));
        }
        if (done >= files) {
            driver.stop();
            state->_status = QStringLiteral("All %1 files sent!").arg(files);
            state->_isSending = false;
            state->redraw();
        }
    });
    driver.start();
    (void)QTest::qWaitFor([&] { return !driver.isActive(); }, 600000);
    const double sendMs = double(clock.elapsed() - begin);
    // The last rows and the end of the batch reach the screen.
    (void)QTest::qWaitFor([&] { return list->property("count").toInt() == earlier + files; }, 10000);
    QTest::qWait(400);
    const double cpu = cpuMs() - cpuStart;
    const double wallMs = double(clock.elapsed() - begin);
    watch.stop();

    std::printf("driven in %.0f ms (%.0f files/s); measured over %.0f ms\n", sendMs, files * 1000.0 / sendMs, wallMs);
    std::printf("CPU %.0f ms: %.3f ms per file (%.0f %% of one core)\n", cpu, cpu / files, 100.0 * cpu / wallMs);
    std::printf("frames %zu (%.0f/s): work p50 %.2f  p99 %.2f  max %.2f ms; %.2f ms of frames per file\n", work.size(),
                double(work.size()) * 1000.0 / wallMs, percentile(work, 0.5), percentile(work, 0.99),
                work.empty() ? 0.0 : *std::max_element(work.begin(), work.end()), [&] {
                    double sum = 0;
                    for (double w : work)
                        sum += w;
                    return sum / files;
                }());
    std::printf("worst event-loop stall %lld ms; rows %d\n", (long long)worstStall, list->property("count").toInt());
    for (const auto &[when, ms] : stalls)
        std::printf("  stall of %lld ms at %lld ms into the batch\n", (long long)ms, (long long)(when - begin));
    return 0;
}

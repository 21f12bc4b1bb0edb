// The history page with 20,000 records of 50 peers in the store: the time
// from opening the page to its first frame with the list drawn, the memory
// it takes, and the cost of every frame while the list is scrolled through
// at fling speed, in both views ("By Date" and "By Device").
//
// Per frame it records the render thread's work (from the start of
// synchronising to the frame swapped) and the interval between swaps; it
// reports their 50th/99th percentiles and maximum. Runs offscreen in its own
// window: nothing touches the network.
//
//   QT_QPA_PLATFORM=offscreen history_page_bench [records] [peers] [seconds]

#include "app/theme_controller.h"
#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"
#include "ui/app_root.h"
#include "ui/history_page/history_page_state.h"
#include "ui/viewers/viewer_requests.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqml.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Resident memory of this process in KiB, scanned from the kernel's status text; -1 when the file
// can't be opened or holds no such line.
long rssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Builds one JSON array per peer in memory and writes each straight to the store under the
// history's own key, so filling costs one write per peer instead of one per record. `peers` must
// be above zero, because it divides the record index.
void fillStore(int records, int peers)
{
    const QDateTime base = QDateTime::currentDateTime().addDays(-400);
    std::vector<QByteArray> arrays(peers, QByteArray("["));
    // Newest first in each array, as the store keeps them.
    for (int i = records - 1; i >= 0; --i) {
        // Records are dealt round-robin: with 20,000 records and 50 peers, record 19,999 goes to
        // peer 49, 19,998 to peer 48, and each peer ends up with 400.
        const int peer = i % peers;
        TransferRecord r;
        r.otherDevice = QStringLiteral("Device %1").arg(peer, 2, 10, QLatin1Char('0'));
        r.fileName = (i % 7 == 0) ? QStringLiteral("text_%1.txt").arg(1700000000000LL + i)
                                  : QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        r.filePath = QStringLiteral("/home/user/Pictures/") + r.fileName;
        r.fileSize = 1000 + qint64(i) * 997;
        // The flags use different remainders, so they overlap in varying combinations; record 0
        // has all of them set.
        r.sent = i % 3 == 0;
        r.failed = i % 53 == 0;
        r.isSensitive = i % 41 == 0;
        r.sensitiveDeleted = r.isSensitive;
        // Time grows with the index, which is why the descending loop yields newest first. At
        // 1,700 s apart, 20,000 records span about 393.5 of the 400 days, so the newest is still
        // about 6.5 days old; indexes above 20,329 would land in the future.
        r.time = base.addSecs(qint64(i) * 1700);
        QByteArray &a = arrays[peer];
        if (a.size() > 1)
            a += ',';
        a += r.toJson();
    }
    // The name must be formatted exactly as in `otherDevice` above, or key and records would
    // disagree. A peer that got no records is stored as "[]".
    for (int p = 0; p < peers; ++p)
        PreferencesStore::setString(TransferHistory::keyPrefix
                                        + QStringLiteral("Device %1").arg(p, 2, 10, QLatin1Char('0')),
                                    QString::fromUtf8(arrays[p] + ']'));
}

// Timings of one scroll. Both marks are nanoseconds on `clock`, with -1 meaning not seen yet, so
// the first swap adds no interval and n swaps give n - 1 intervals.
struct FrameLog
{
    QElapsedTimer clock;
    qint64 syncStart = -1;
    qint64 lastSwap = -1;
    std::vector<double> work;     // ms, sync start to swap
    std::vector<double> interval; // ms, swap to swap
};

// Nearest-rank percentile, 0 for an empty set. The vector is taken by value, so sorting leaves the
// caller's frame order alone. With 100 samples, p = 0.99 gives 0.99 * 99 + 0.5 = 98.51, hence
// index 98, the second largest.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Prints one line per scroll. The maximum is guarded separately because dereferencing max_element
// of an empty vector is undefined.
void report(const char *name, const FrameLog &log)
{
    const auto over = std::count_if(log.work.begin(), log.work.end(), [](double ms) { return ms > 16.0; });
    std::printf("%-22s frames %5zu  work p50 %6.2f  p99 %6.2f  max %6.2f ms  (over 16 ms: %ld)  "
                "interval p50 %6.2f  p99 %6.2f  max %6.2f ms\n",
                name, log.work.size(), percentile(log.work, 0.5), percentile(log.work, 0.99),
                log.work.empty() ? 0.0 : *std::max_element(log.work.begin(), log.work.end()), long(over),
                percentile(log.interval, 0.5), percentile(log.interval, 0.99),
                log.interval.empty() ? 0.0 : *std::max_element(log.interval.begin(), log.interval.end()));
}

// Depth-first search of the visual tree, returning the first item with that object name, or null.
// `root` itself is tested too and must not be null.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *c : root->childItems())
        if (QQuickItem *f = findItem(c, name))
            return f;
    return nullptr;
}

// Scrolls `list` from its top to `distance` pixels down over `seconds`,
// recording every frame.
FrameLog fling(QQuickWindow *window, QQuickItem *list, double distance, int seconds)
{
    FrameLog log;
    log.clock.start();
    // With a threaded render loop these signals come from the render thread. A direct connection
    // runs the lambda there at once; a queued one would time the GUI thread's delay instead.
    auto c1 = QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&log] { log.syncStart = log.clock.nsecsElapsed(); },
        Qt::DirectConnection);
    auto c2 = QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&log] {
            const qint64 now = log.clock.nsecsElapsed();
            if (log.syncStart >= 0)
                log.work.push_back(double(now - log.syncStart) / 1e6);
            if (log.lastSwap >= 0)
                log.interval.push_back(double(now - log.lastSwap) / 1e6);
            log.lastSwap = now;
            // Cleared so that a swap without a new synchronisation adds an interval but no work
            // sample.
            log.syncStart = -1;
        },
        Qt::DirectConnection);

    // A list's top is not always contentY 0: a top margin of 8 with originY 0 puts it at -8. The
    // end is capped by the content height for lists shorter than `distance`.
    const qreal top = list->property("originY").toReal() - list->property("topMargin").toReal();
    const qreal end = std::min(top + distance, list->property("contentHeight").toReal());
    // The default easing is linear, so the speed stays constant for the whole run.
    QPropertyAnimation scroll(list, "contentY");
    scroll.setStartValue(top);
    scroll.setEndValue(end);
    scroll.setDuration(seconds * 1000);
    // The wait spins the event loop, which the animation needs in order to advance, and returns as
    // soon as it finishes; the extra 10 s leaves room for slow frames.
    QSignalSpy finished(&scroll, &QPropertyAnimation::finished);
    scroll.start();
    finished.wait(seconds * 1000 + 10000);

    // The lambdas hold references to the local `log`, so they must be disconnected before it goes
    // out of scope.
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    return log;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int peers = argc > 2 ? std::atoi(argv[2]) : 50;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 6;

    // Declared before the engine, so the directory is removed only after the engine and its window
    // are destroyed.
    QTemporaryDir dir;
    PreferencesStore::open(dir.filePath(QStringLiteral("prefs.sqlite")));
    PreferencesStore::setBool(HistoryPageState::swipeHintKey, true);
    fillStore(records, peers);
    std::printf("history page: %d records, %d peers, %s\n", records, peers,
                qPrintable(QGuiApplication::platformName()));

    wnApplyLookAndFeel(app);
    // The engine does not own context properties, so the theme has to outlive it and is declared
    // first.
    ThemeController theme(false, nullptr);
    QQmlApplicationEngine engine;
    // Context properties and the registered type must be in place before loadData, which creates
    // the page and evaluates its bindings.
    engine.rootContext()->setContextProperty(QStringLiteral("ocean"), &theme);
    engine.rootContext()->setContextProperty(QStringLiteral("viewers"), ViewerRequests::instance());
    qmlRegisterType<HistoryPageState>("Wispernest.History", 1, 0, "HistoryPageState");

    const long rssBefore = rssKb();
    QElapsedTimer open;
    open.start();
    // The URL only serves as the base for relative imports: "pages" resolves to
    // qrc:/Wispernest/pages.
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import "pages"
        ApplicationWindow {
            width: 440; height: 780; visible: true
            StackView { anchors.fill: parent; initialItem: HistoryPage {} }
        }
    )",
                    QUrl(QStringLiteral("qrc:/Wispernest/BenchRoot.qml")));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    QQuickItem *list = nullptr;
    // The first frame that shows tiles.
    while (open.elapsed() < 60000) {
        // Each turn requests a frame, since an idle window draws none, and counts only a swap seen
        // in that turn. The list is looked up until found, then kept.
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->requestUpdate();
        swapped.wait(500);
        list = list ? list : findItem(window->contentItem(), QStringLiteral("historyList"));
        if (list && list->isVisible() && list->property("count").toInt() > 0 && !swapped.isEmpty())
            break;
    }
    const double firstFrameMs = double(open.nsecsElapsed()) / 1e6;
    if (!list) {
        std::fprintf(stderr, "no list\n");
        return 1;
    }
    std::printf("open to first frame with tiles: %.1f ms; rows %d\n", firstFrameMs, list->property("count").toInt());
    std::printf("RSS: %ld KiB before, %ld KiB with the page open (+%ld KiB)\n", rssBefore, rssKb(),
                rssKb() - rssBefore);

    const double distance = 25000.0 * seconds; // 25,000 px/s, a hard fling
    report("fling By Date", fling(window, list, distance, seconds));

    QObject *state =
        findItem(window->contentItem(), QStringLiteral("historyPage"))->property("historyState").value<QObject *>();
    // Covers both the property change, which runs synchronously, and the next swap, waiting at
    // most 2 s for it.
    QElapsedTimer regroup;
    regroup.start();
    state->setProperty("byDevice", true);
    {
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->requestUpdate();
        swapped.wait(2000);
    }
    std::printf("switch to By Device and draw: %.1f ms\n", double(regroup.nsecsElapsed()) / 1e6);
    report("fling By Device", fling(window, list, distance, seconds));
    std::printf("RSS after scrolling: %ld KiB\n", rssKb());
    return 0;
}

// "loopStall": how long the window's event loop was kept from running, for
// benchmarks that must show the window stays responsive during a transfer.
// A precise 5 ms timer notes how late each tick came; the fact gives the
// longest delay (ms) since the previous {"reset": true}, when it ended
// ("worstAtMs": milliseconds since the epoch, to place it in what the
// benchmark was doing) and, with "reset", starts a new measurement. The timer starts with the first call.

#include "test_facts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTimer>

namespace {

struct LoopWatch
{
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worst = 0;
    qint64 worstAt = 0;
    qint64 ticks = 0;

    LoopWatch()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            if (now - last - 5 > worst) {
                worst = now - last - 5;
                worstAt = QDateTime::currentMSecsSinceEpoch();
            }
            last = now;
            ++ticks;
        });
        clock.start();
        timer.start();
    }
};

const TestFacts::Registration loopStallFact(QStringLiteral("loopStall"), [](const QJsonValue &args) -> QJsonValue {
    static LoopWatch *watch = new LoopWatch;
    const QJsonObject out{{QStringLiteral("worstMs"), watch->worst},
                          {QStringLiteral("worstAtMs"), watch->worstAt},
                          {QStringLiteral("ticks"), watch->ticks}};
    if (args.toObject().value(QStringLiteral("reset")).toBool()) {
        watch->worst = 0;
        watch->worstAt = 0;
        watch->ticks = 0;
        watch->last = watch->clock.elapsed();
    }
    return out;
});

} // namespace

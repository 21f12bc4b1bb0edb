#pragma once

// Runs a coroutine test body on the current thread's event loop under a
// watchdog, so a hung co_await fails fast instead of hanging the suite.
//
//   QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
//       auto reply = co_await client.get(...);
//       CO_COMPARE(reply.status, 200);
//   }));
//
// Inside the body use CO_VERIFY / CO_COMPARE (they co_return on failure).

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <functional>

namespace wn {

inline bool runCoro(const std::function<QCoro::Task<>()> &body, int timeoutMs = 15000)
{
    QEventLoop loop;
    bool done = false;
    QCoro::Task<> task = body();
    QCoro::connect(std::move(task), &loop, [&] {
        done = true;
        loop.quit();
    });
    if (!done) {
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
        watchdog.start(timeoutMs);
        loop.exec();
    }
    if (!done) {
        // The suspended coroutine still refers to the test's locals, so the
        // process cannot safely go on.
        qFatal("watchdog: coroutine test did not finish within %d ms", timeoutMs);
    }
    return done;
}

} // namespace wn

#define CO_VERIFY(statement)                                                                                           \
    do {                                                                                                               \
        if (!QTest::qVerify(static_cast<bool>(statement), #statement, "", __FILE__, __LINE__))                         \
            co_return;                                                                                                 \
    } while (false)

#define CO_COMPARE(actual, expected)                                                                                   \
    do {                                                                                                               \
        if (!QTest::qCompare(actual, expected, #actual, #expected, __FILE__, __LINE__))                                \
            co_return;                                                                                                 \
    } while (false)

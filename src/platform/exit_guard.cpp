#include "platform/exit_guard.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef Q_OS_WIN
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr int kConcurrentExitCalls = 8;

std::atomic<bool> s_armed{false};
std::atomic<bool> s_registered{false};
std::atomic<bool> s_finished{false};
std::atomic<bool> s_watchdog{false};
std::atomic<bool> s_queued{false};
int s_limitMs = 5000;
std::function<void()> s_ending;

void waitForFinished(int limitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!s_finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs the ending for an exit that someone else started on this thread,
// then leaves; never returns.
[[noreturn]] void endInsteadOfExit()
{
    // From here the process never runs its static destructors: they would
    // run under a live application and its threads.
    ExitGuard::startWatchdog(s_limitMs);
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !s_ending)
        ExitGuard::leaveNow(s_finished.load() ? 0 : 1);
    if (QThread::currentThread() == app->thread()) {
        // The ending runs once however many exit() calls come.
        s_ending();
    } else {
        // The loop's thread goes on running: the ending runs there, between
        // two of its steps (or in its own exit() call), while this thread
        // waits for it.
        if (!s_queued.exchange(true))
            QMetaObject::invokeMethod(
                app, [] { s_ending(); }, Qt::QueuedConnection);
        waitForFinished(s_limitMs);
    }
    ExitGuard::leaveNow(s_finished.load() ? 0 : 1);
}

void onExitCall()
{
    if (s_armed.load())
        endInsteadOfExit();
}

} // namespace

void ExitGuard::armExitCall(std::function<void()> ending, int limitMs)
{
    s_ending = std::move(ending);
    s_limitMs = limitMs;
    // Once per thread that may call exit() at the same time (the loop's, the
    // X11 event reader, the render thread): the C library hands each caller
    // the next handler in the list, and a caller that finds none left runs
    // the static destructors and ends the process with its own status while
    // the first one is still ending in order.
    if (!s_registered.exchange(true)) {
        for (int i = 0; i < kConcurrentExitCalls; ++i)
            std::atexit(onExitCall);
    }
    s_armed = true;
}

void ExitGuard::endIfArmed()
{
    if (s_armed.load())
        endInsteadOfExit();
}

void ExitGuard::disarm()
{
    s_armed = false;
}

void ExitGuard::startWatchdog(int limitMs)
{
    if (s_watchdog.exchange(true))
        return;
    std::thread([limitMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(limitMs));
        ExitGuard::leaveNow(s_finished.load() ? 0 : 1);
    }).detach();
}

void ExitGuard::markFinished()
{
    s_finished = true;
}

bool ExitGuard::finished()
{
    return s_finished.load();
}

void ExitGuard::leaveNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

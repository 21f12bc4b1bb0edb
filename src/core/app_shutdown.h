#pragma once

// The one orderly ending of the app, whatever ends it: the window closed,
// a quit, SIGTERM / SIGINT / SIGHUP, or the display going away (a desktop
// logout). In this order:
//   1. transfers in flight end as failed, each with its failed record on
//      this side (a send's record points at the file it was sending);
//   2. temporary files still open are removed (receives on their way to
//      disk, kept copies of sent files, prepared photos and PDFs);
//   3. the servers close (skipped when the process is already inside
//      exit(): the system closes the sockets a moment later);
//   4. history writes still pending are written;
//   5. the preferences store closes.
// The process start bounds it with ExitGuard's watchdog (kWatchdogMs): the
// process is gone within that time, with status 0 once the ending finished.

#include <QString>

#include <functional>

class AppShutdown
{
public:
    static constexpr int kWatchdogMs = 5000;

    // Closes the servers and the single-instance socket (installed by the
    // process start; none in tests).
    static inline std::function<void()> closeServers;

    enum class Context {
        EventLoop, // the loop runs or has returned: everything can be touched
        InsideExit // exit() was called under the running loop
    };

    // Runs the ending once; later calls do nothing.
    static void endInOrder(const QString &reason, Context context = Context::EventLoop);
    static bool ended();

    static void resetForTest();
};

#pragma once

// Keeps the end of the process orderly and bounded.
//
// Toolkit code can call exit() while the event loop runs: Qt's X11 and
// Wayland plugins do when the connection to the display breaks (a desktop
// logout). Static destructors would then run under a live application and
// its threads, which crashes. While armed, an exit() runs the ending given
// to armExitCall instead and leaves with _exit: status 0 once that ending
// has finished, 1 if it had not within the time limit.
//
// The watchdog bounds any ending: once started, the process is gone within
// its time, with status 0 if the ending finished and 1 if it did not.

#include <functional>

class ExitGuard
{
public:
    // Arms: an exit() from now on runs `ending` (on the thread of the event
    // loop, which waits for it at most `limitMs` when exit() came from
    // another thread) and then leaves at once. Registers with atexit on
    // first use, so arm as late as possible: statics first made after that
    // are destroyed before it runs.
    static void armExitCall(std::function<void()> ending, int limitMs);
    // When armed, runs the ending as an exit() would and leaves; returns
    // otherwise. For a thread that must not enter exit() itself.
    static void endIfArmed();
    // After armExitCall, in a process with a display: a broken connection to
    // an X11 display ends the process through the armed ending. Lives apart
    // (exit_guard_display.cpp) so that a process without a display links no
    // part of Qt Gui.
    static void watchDisplayConnection();
    // Before the first window: on X11, Qt Quick draws on the loop's thread,
    // so that a broken display connection is noticed there and nowhere else.
    // A render thread that notices first would wait for the loop to end the
    // app while the loop waits for it to take the next frame. A choice made
    // in the environment (QSG_RENDER_LOOP) is kept.
    static void keepDisplayOnLoopThread();
    // An exit() from now on is an ordinary one (the loop has returned).
    static void disarm();
    // Ends the process unless it has ended on its own within `limitMs`.
    // Starting it again keeps the first deadline.
    static void startWatchdog(int limitMs);
    // The ending has done its work: a watchdog or an exit() from here on
    // leaves with status 0.
    static void markFinished();
    static bool finished();
    // Leaves the process now with `code`: no destructors, no atexit
    // handlers; standard streams are flushed first.
    [[noreturn]] static void leaveNow(int code);
};

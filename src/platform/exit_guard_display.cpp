// The parts of ExitGuard that know the display: only the window's process
// start uses them, so the front doors without a window link no Qt Gui.
#include "platform/exit_guard.h"

#include <QGuiApplication>

#include <cstdlib>

#ifdef WN_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace {

#ifdef WN_HAVE_X11
// Xlib's answer to a broken display connection is exit(1), from whichever
// thread noticed: with a GL window that is often the render thread, at the
// same moment as the loop's own exit() from the X11 plugin. Two threads in
// exit() at once corrupt the C library's list of handlers, so a thread that
// notices here never enters exit() at all.
int onDisplayConnectionLost(Display *)
{
    ExitGuard::endIfArmed();
    std::exit(1);
}
#endif

} // namespace

void ExitGuard::watchDisplayConnection()
{
#ifdef WN_HAVE_X11
    // Replaces the X11 plugin's handler, which reports and calls exit().
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        XSetIOErrorHandler(onDisplayConnectionLost);
#endif
}

void ExitGuard::keepDisplayOnLoopThread()
{
    if (QGuiApplication::platformName() == QLatin1String("xcb") && !qEnvironmentVariableIsSet("QSG_RENDER_LOOP"))
        qputenv("QSG_RENDER_LOOP", "basic");
}

#include "cli/cli_main.h"
#include "ui/app_root.h"

// The window's program. `wispernest` runs it in place of itself for the
// window's arguments; started directly it still answers the commands.
int main(int argc, char *argv[])
{
    // The headless run and the commands need no display: they are picked
    // before the window's process start makes a QGuiApplication.
    if (const std::optional<int> code = wnCliMain(argc, argv))
        return *code;
    return wnMain(argc, argv);
}

#include "cli/cli_main.h"
#include "ui/app_root.h"

int main(int argc, char *argv[])
{
    // The headless run and the commands need no display: they are picked
    // before the window's process start makes a QGuiApplication.
    if (const std::optional<int> code = wnCliMain(argc, argv))
        return *code;
    return wnMain(argc, argv);
}

#include "cli/cli_main.h"
#include "platform/sibling_program.h"

#include <cstdio>

// The command users type. The headless run and the commands run here, in a
// program that loads no display, QML or widget libraries, so a headless run
// idles small; the window's arguments go to the window's program, which
// takes this process's place (same process id, arguments and environment).
int main(int argc, char *argv[])
{
    if (const std::optional<int> code = wnCliMain(argc, argv))
        return *code;
    // Beside this program in a build folder; under libexec once installed.
    const std::string why = SiblingProgram::replaceWith({"wispernest-window", WN_WINDOW_PROGRAM_INSTALLED}, argv);
    std::fprintf(stderr, "wispernest: cannot start the window: %s\n", why.c_str());
    return 1;
}

#pragma once

// The front doors without a window, picked before any QGuiApplication
// exists: --headless, --quit, --help, --version and the commands (devices,
// send, pair). Returns the exit status, or nothing when the arguments are
// the window's.

#include <optional>

std::optional<int> wnCliMain(int argc, char *argv[]);

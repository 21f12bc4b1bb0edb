#pragma once

// Runs another program of this installation in place of this process: the
// same process id, arguments and environment. The command users type stays
// small (no display libraries) and hands the window's arguments over to the
// window's program this way.

#include <string>
#include <vector>

namespace SiblingProgram {

// The environment variable through which the replacing program learns the
// path of the one users started (for entries that must start it again).
inline constexpr const char *kStartedAsVariable = "WISPERNEST_STARTED_AS";

// This executable's own path, resolved; empty when the system cannot say.
std::string ownPath();

// Replaces this process with the first of `candidates` (paths relative to
// this executable's folder) that exists, passing `argv` as it is. Returns
// only when none could be started, with the reason.
std::string replaceWith(const std::vector<std::string> &candidates, char *argv[]);

} // namespace SiblingProgram

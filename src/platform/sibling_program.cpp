/*
 * Hands the process over to the first candidate program that can be executed, looked up relative
 * to the running executable's own folder. Control comes back to the caller only with the text of a
 * failure.
 */
#include "platform/sibling_program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.find_last_of("/\\");
    // "/opt/app/tool" gives "/opt/app", and a bare "tool" gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void setVariable(const char *name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

} // namespace

std::string SiblingProgram::ownPath()
{
#ifdef _WIN32
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string();
#else
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path silently and adds no terminator, so a full buffer counts as
    // failure and n sets the length.
    return n > 0 && size_t(n) < sizeof buffer ? std::string(buffer, size_t(n)) : std::string();
#endif
}

std::string SiblingProgram::replaceWith(const std::vector<std::string> &candidates, char *argv[])
{
    const std::string self = ownPath();
    if (self.empty())
        return "cannot tell where this program is installed";
    const std::string folder = folderOf(self);
    // Set before the exec, which passes the environment on; an existing value stays.
    if (!std::getenv(kStartedAsVariable))
        setVariable(kStartedAsVariable, self);
    // Returned as it stands when there are no candidates; otherwise the last failure replaces it.
    std::string reason = "no program to run";
    for (const std::string &relative : candidates) {
        const std::string path = folder + "/" + relative;
#ifdef _WIN32
        ::_execv(path.c_str(), argv);
#else
        ::execv(path.c_str(), argv);
#endif
        // Only a failed exec comes back.
        reason = path + ": " + std::strerror(errno);
    }
    return reason;
}

#pragma once

// The later start's side of the commands (cli/command_protocol.h): hands a
// command to the running instance and prints what it answers, before any
// event loop runs.

#include <QStringList>

#include <optional>

class SingleInstance;

class CommandClient
{
public:
    // Waits this long for the instance to take the command; the command
    // itself may then run as long as it needs.
    static constexpr int kConnectTimeoutMs = 5000;

    // Runs the command line `args` (cwd: `cwd`) on the instance behind
    // `instance`; its exit status, or nothing when no instance runs.
    static std::optional<int> run(SingleInstance &instance, const QStringList &args, const QString &cwd);

    // Ends the running instance: 0 once it ended, 1 when none ran or it
    // did not end.
    static int quit(SingleInstance &instance);

    // Whether progress lines are shown (standard output is a terminal).
    static bool showsProgress();
    // Asks for a PIN on the terminal; nothing at the end of the input.
    static std::optional<QString> readPin(const QString &deviceName);
};

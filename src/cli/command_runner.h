#pragma once

// Runs one command (devices, send, pair) on a running core and reports
// through a CommandOutput: the same code whether the command came over the
// instance's socket or runs on a core of its own. Sending goes through
// SendJob, pairing through PairingService, exactly as the window does.

#include "cli/command_line.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

class AppCore;

// Where a command's lines go.
class CommandOutput
{
public:
    virtual ~CommandOutput() = default;
    // A result line (standard output).
    virtual void out(const QString &line) = 0;
    // A message (standard error).
    virtual void err(const QString &line) = 0;
    // A step while the command runs (shown on a terminal only).
    virtual void progress(const QString &line) = 0;
    // The PIN shown on `deviceName`, or nothing (cancelled).
    virtual QCoro::Task<std::optional<QString>> askPin(QString deviceName) = 0;
};

class CommandRunner
{
public:
    // How long a core of the command's own looks around (its first sweep)
    // before it answers from what it found.
    static inline std::chrono::milliseconds firstSweepLimit{10'000};

    // Runs `command` (one of isCommand()) on `core`, which has started.
    // `ownCore`: the core was started for this command only and has not
    // looked around yet. Returns the exit status: 0 done, 1 declined or
    // failed, 2 bad usage.
    static QCoro::Task<int> run(AppCore &core, CliCommand command, CommandOutput &output, bool ownCore);

    // A pair command holds the core's person while it runs; a second one is
    // refused meanwhile.
    static bool pairing();
};

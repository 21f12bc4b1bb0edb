#pragma once

// The process without a window: a headless run (`--headless`) and a
// command's own core when no instance runs.

#include "cli/command_line.h"
#include "core/person.h"

#include <QObject>

class AppCore;

// The person of a headless run: nobody at a screen. Stored rules still
// apply; whatever would need a person is declined (an incoming offer), left
// undecided (how to save a device) or cancelled (a PIN), and each is logged
// to standard error. No PIN dialog is shown, so its close is finished at
// once.
class TerminalPerson final : public QObject, public Person
{
    Q_OBJECT
public:
    explicit TerminalPerson(AppCore &core, QObject *parent = nullptr);

    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override;
    QCoro::Task<QString> askHowToSave(QString deviceName, bool replacing) override;
    QCoro::Task<IncomingAnswer> askFileRequest(IncomingQuestion question) override;
    void tellPairingFailed(const QString &message) override;
    void tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                      bool isTrusted) override;
    void tellConnectionEnded(const QString &deviceName) override;
    void tellConnectionTimeUpdated(const QString &deviceName, int minutes) override;
};

// The steps of a start without a window: the preferences store, stale
// temporary files, pending sensitive deletions, the descriptor limit.
void wnHeadlessStartupSteps();

// Starts `core` as a process without a window does: session hooks, the
// servers, the saved devices (receive mode only when asked for), the
// scanner.
void wnStartHeadlessCore(AppCore &core);

// `wispernest --headless` (a QCoreApplication exists): runs until SIGTERM,
// SIGINT, SIGHUP or a quit command, then ends in order.
int wnRunHeadless();

// A command with no instance running (a QCoreApplication exists): a core of
// its own for the command, ended in order after it.
int wnRunOwnCore(const CliCommand &command);

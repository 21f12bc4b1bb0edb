#include "cli/headless.h"

#include "app/notification_service.h"
#include "cli/cli_log.h"
#include "cli/command_client.h"
#include "cli/command_runner.h"
#include "cli/command_server.h"
#include "core/app_core.h"
#include "core/app_shutdown.h"
#include "core/pairing_service.h"
#include "core/presence_service.h"
#include "core/send_job.h"
#include "pairing/demoted_device_service.h"
#include "platform/exit_guard.h"
#include "platform/memory_release.h"
#include "platform/open_file_limit.h"
#include "platform/preferences_store.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "storage/media_save_service.h"
#include "storage/sensitive_delete_service.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include <cstdio>

namespace {

// The same socket as the window's: one instance per user, whichever kind.
const QString kInstanceSocketName = QStringLiteral("wispernest.sock");

// How often a headless run hands the heap it freed back to the system.
// Start-up, sweeps and transfers free far more than an idle run holds; a
// pass costs well under a millisecond.
constexpr int kReleaseMemoryEveryMs = 30 * 1000;

void printLine(FILE *to, const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// A command's lines straight to this process's terminal.
class TerminalOutput final : public CommandOutput
{
public:
    void out(const QString &line) override { printLine(stdout, line); }
    void err(const QString &line) override { printLine(stderr, line); }
    void progress(const QString &line) override
    {
        if (CommandClient::showsProgress())
            printLine(stderr, line);
    }
    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override
    {
        // Blocks the loop while the user types: this process runs nothing
        // but the command.
        std::optional<QString> pin = CommandClient::readPin(deviceName);
        co_return pin;
    }
};

// Runs the ordered ending once, under the watchdog.
void endInOrder(const QString &reason)
{
    ExitGuard::startWatchdog(AppShutdown::kWatchdogMs);
    AppShutdown::endInOrder(reason, AppShutdown::Context::EventLoop);
}

// Signals end the loop; the ending runs after it.
void endOnSignals(TerminationSignals &termination)
{
    termination.install();
    QObject::connect(&termination, &TerminationSignals::received, QCoreApplication::instance(), [](int signal) {
        qCInfo(lcHeadless).noquote() << "Ending on" << TerminationSignals::name(signal);
        QCoreApplication::exit(0);
    });
}

// The core's part of the ending (its servers, hooks and timers); the
// single-instance socket goes with it.
void closeOnEnding(AppCore &core, SingleInstance *instance)
{
    AppShutdown::closeServers = [&core, instance] {
        core.pairing()._clearSessionHooks();
        core.stop();
        if (instance)
            instance->close();
    };
}

} // namespace

TerminalPerson::TerminalPerson(AppCore &core, QObject *parent)
    : QObject(parent)
{
    PairingService *pairing = &core.pairing();
    connect(pairing, &PairingService::pinDialogCloseWanted, this, [pairing] { pairing->_finishPinDialog(); });
}

QCoro::Task<std::optional<QString>> TerminalPerson::askPin(QString deviceName)
{
    qCInfo(lcHeadless).noquote() << "No one to type the PIN of" << deviceName << "- pairing cancelled";
    co_return std::nullopt;
}

QCoro::Task<QString> TerminalPerson::askHowToSave(QString deviceName, bool)
{
    qCInfo(lcHeadless).noquote() << "No one to say how to save" << deviceName << "- not saved";
    co_return QString();
}

QCoro::Task<IncomingAnswer> TerminalPerson::askFileRequest(IncomingQuestion question)
{
    qCInfo(lcHeadless).noquote() << "Declined" << question.fileName << "from" << question.senderName
                                 << "(" + question.senderIp + "): it needs a person to accept it";
    co_return IncomingAnswer{false, false};
}

void TerminalPerson::tellPairingFailed(const QString &message)
{
    qCInfo(lcHeadless).noquote() << "Pairing failed:" << message;
}

void TerminalPerson::tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp, bool)
{
    qCInfo(lcHeadless).noquote() << "Received" << fileName << "from" << senderName << "(" + senderIp + ")";
}

void TerminalPerson::tellConnectionEnded(const QString &deviceName)
{
    qCInfo(lcHeadless).noquote() << deviceName << "ended the connection";
}

void TerminalPerson::tellConnectionTimeUpdated(const QString &deviceName, int minutes)
{
    qCInfo(lcHeadless).noquote() << deviceName << "set the connection time to" << minutes << "minutes";
}

void wnHeadlessStartupSteps()
{
    NotificationService::init();
    OpenFileLimit::raiseToHard();
    PreferencesStore::open();
    MediaSaveService::removeStaleTemporaryFiles();
    SensitiveDeleteService::resumePending();
}

void wnStartHeadlessCore(AppCore &core)
{
    core.pairing()._installSessionHooks();
    SendJob::ensureBgServerRunning = [] { return AppCore::ensureBgServerRunning(); };
    // Saved and demoted devices. Receive mode stays off even when nothing
    // is saved: nobody would see its PIN (`wispernest pair` shows it).
    core.start([&core] {
        DemotedDeviceService::load();
        core.presence()._loadTrustedDevices();
    });
}

int wnRunHeadless()
{
    SingleInstance instance(SingleInstance::defaultServerName(kInstanceSocketName));
    switch (instance.claim()) {
    case SingleInstance::Claim::Running:
        printLine(stderr, QStringLiteral("Wispernest is already running (wispernest --quit ends it)"));
        return 1;
    case SingleInstance::Claim::NoAnswer:
        printLine(stderr, QStringLiteral("Wispernest is already running but does not answer"));
        return 1;
    case SingleInstance::Claim::Unavailable:
        qCWarning(lcHeadless).noquote() << "no single-instance socket; starting anyway";
        break;
    default: break;
    }

    wnHeadlessStartupSteps();
    AppCore core(AppCore::Options{});
    TerminalPerson person(core);
    core.attachPerson(&person);
    wnStartHeadlessCore(core);
    CommandServer commands(core, instance);
    closeOnEnding(core, &instance);
    TerminationSignals termination;
    endOnSignals(termination);
    qCInfo(lcHeadless).noquote() << "Running without a window; receiving from saved devices";
    QTimer releaseMemory;
    releaseMemory.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&releaseMemory, &QTimer::timeout, [] { MemoryRelease::returnFreedMemory(); });
    releaseMemory.start(kReleaseMemoryEveryMs);

    const int rc = QCoreApplication::exec();
    releaseMemory.stop();
    endInOrder(QStringLiteral("quit"));
    core.detachPerson(&person);
    AppShutdown::closeServers = nullptr;
    SendJob::ensureBgServerRunning = nullptr;
    return rc;
}

int wnRunOwnCore(const CliCommand &command)
{
    // While the command runs this process is the instance: a start meanwhile
    // hands over to it rather than fighting over the ports.
    SingleInstance instance(SingleInstance::defaultServerName(kInstanceSocketName));
    const SingleInstance::Claim claimed = instance.claim();
    if (claimed == SingleInstance::Claim::Running || claimed == SingleInstance::Claim::NoAnswer) {
        printLine(stderr, QStringLiteral("Wispernest started meanwhile; try again"));
        return 1;
    }

    wnHeadlessStartupSteps();
    AppCore core(AppCore::Options{});
    TerminalPerson person(core);
    core.attachPerson(&person);
    wnStartHeadlessCore(core);
    closeOnEnding(core, &instance);
    TerminationSignals termination;
    endOnSignals(termination);

    TerminalOutput output;
    int code = 1;
    QTimer::singleShot(0, &core, [&core, &command, &output, &code]() {
        [](AppCore &core, CliCommand command, CommandOutput &output, int &code) -> QCoro::Task<> {
            code = co_await CommandRunner::run(core, std::move(command), output, true);
            QCoreApplication::exit(0);
        }(core, command, output, code);
    });
    const int rc = QCoreApplication::exec();
    endInOrder(QStringLiteral("command done"));
    core.detachPerson(&person);
    AppShutdown::closeServers = nullptr;
    SendJob::ensureBgServerRunning = nullptr;
    // A signal ended it before the command did.
    return rc == 0 ? code : rc;
}

#include "cli/cli_main.h"

#include "cli/command_client.h"
#include "cli/command_line.h"
#include "cli/headless.h"
#include "platform/platform_log.h"
#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>

#include <clocale>
#include <cstdio>

namespace {

const QString kInstanceSocketName = QStringLiteral("wispernest.sock");

void print(FILE *to, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// As the window's process start: the same names (they place the stores)
// and the one locale.
void readyProcess()
{
    QCoreApplication::setApplicationName(QStringLiteral("Wispernest"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WN_VERSION));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_TIME, "C");
}

} // namespace

std::optional<int> wnCliMain(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    const QString cwd = QDir::currentPath();
    const CliCommand command = parseCommandLine(args, cwd);

    switch (command.kind) {
    case CliCommand::Kind::Window: return std::nullopt;
    case CliCommand::Kind::Help: print(stdout, cliUsage()); return 0;
    case CliCommand::Kind::Version:
        print(stdout, QStringLiteral("Wispernest %1\n").arg(QStringLiteral(WN_VERSION)));
        return 0;
    case CliCommand::Kind::Usage:
        print(stderr, QStringLiteral("wispernest: %1\nSee wispernest --help.\n").arg(command.error));
        return 2;
    default: break;
    }

    wnUseDefaultLogPattern();
    // Without a window, Qt's own event dispatcher rather than GLib's: GLib's
    // goes through all of its sources and polls every socket on each turn of
    // the loop, which cost a headless instance a fifth of its CPU in a
    // transfer of many small files. The setting is put back once the
    // application exists, so programs started from here do not inherit it.
    const bool noGlibWasSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
    const QByteArray noGlibBefore = qgetenv("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    if (noGlibWasSet)
        qputenv("QT_NO_GLIB", noGlibBefore);
    else
        qunsetenv("QT_NO_GLIB");
    readyProcess();
    if (command.kind == CliCommand::Kind::Headless)
        return wnRunHeadless();

    SingleInstance instance(SingleInstance::defaultServerName(kInstanceSocketName));
    if (command.kind == CliCommand::Kind::Quit)
        return CommandClient::quit(instance);
    if (const std::optional<int> code = CommandClient::run(instance, args, cwd))
        return *code;
    return wnRunOwnCore(command);
}

/*
 * Turns the argument list into one CliCommand, or into a Usage command that carries the message
 * for the first mistake met. parseCommandLine first tries the options that stand alone, then
 * devices, then send and pair, which share one option loop and are checked for missing or clashing
 * parts after it. Arguments that start with none of these give the default kind, Window. Nothing
 * is printed or looked up on disk here, so the result depends only on the arguments and the given
 * directory.
 */
#include "cli/command_line.h"

#include <QDir>

#include <algorithm>

namespace {

// Starts from a fresh command, so nothing parsed before the mistake is carried along with the
// error.
CliCommand usage(const QString &error)
{
    CliCommand c;
    c.kind = CliCommand::Kind::Usage;
    c.error = error;
    return c;
}

// The value after option `args[i]`, moving `i` onto it.
std::optional<QString> valueOf(const QStringList &args, qsizetype &i)
{
    // On failure `i` stays where it is. Otherwise the next word is taken whatever it looks like,
    // so `--text --help` sends the text "--help".
    if (i + 1 >= args.size())
        return std::nullopt;
    return args[++i];
}

// Maps the words of the command line to the stored type names; the match is exact, and nothing is
// returned for other words.
std::optional<QString> saveChoice(const QString &as)
{
    if (as == QLatin1String("saved"))
        return QStringLiteral("friend");
    if (as == QLatin1String("my-device"))
        return QStringLiteral("mydevice");
    return std::nullopt;
}

} // namespace

CliCommand parseCommandLine(const QStringList &args, const QString &cwd)
{
    CliCommand c;
    if (args.isEmpty())
        return c;
    const QString &first = args.first();
    // These options must be the whole command line: `--quit now` gives "--quit takes no arguments"
    // instead of ending the instance.
    const auto alone = [&](CliCommand::Kind kind) {
        if (args.size() > 1)
            return usage(QStringLiteral("%1 takes no arguments").arg(first));
        CliCommand only;
        only.kind = kind;
        return only;
    };
    if (first == QLatin1String("--help") || first == QLatin1String("-h"))
        return alone(CliCommand::Kind::Help);
    if (first == QLatin1String("--version") || first == QLatin1String("-v"))
        return alone(CliCommand::Kind::Version);
    if (first == QLatin1String("--headless"))
        return alone(CliCommand::Kind::Headless);
    if (first == QLatin1String("--quit"))
        return alone(CliCommand::Kind::Quit);

    if (first == QLatin1String("devices")) {
        c.kind = CliCommand::Kind::Devices;
        for (qsizetype i = 1; i < args.size(); ++i) {
            if (args[i] == QLatin1String("--json"))
                c.json = true;
            else
                return usage(QStringLiteral("devices: unknown argument %1").arg(args[i]));
        }
        return c;
    }

    // Only the exact words count as commands, so a file called send reaches the window when given
    // as ./send.
    const bool send = first == QLatin1String("send");
    if (!send && first != QLatin1String("pair"))
        return c; // the window's arguments

    c.kind = send ? CliCommand::Kind::Send : CliCommand::Kind::Pair;
    const QString cmd = first;
    // Cleared by a bare `--`, after which each word is a plain argument: `send --to Desk --
    // --odd.txt` sends the file --odd.txt.
    bool options = true;
    bool toGiven = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (options && arg == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && arg.startsWith(QLatin1String("--"))) {
            // The value is fetched before the option is known. That moves `i` even for an unknown
            // option, but such an option ends in a usage error anyway.
            const std::optional<QString> value = valueOf(args, i);
            if (arg == QLatin1String("--to") && value) {
                // Trimming turns a blank name into an empty one, which the checks after the loop
                // refuse.
                c.to = value->trimmed();
                toGiven = true;
            } else if (send && arg == QLatin1String("--text") && value) {
                // Kept exactly as given, spaces included, unlike the name and the PIN.
                c.text = *value;
            } else if (!send && arg == QLatin1String("--pin") && value) {
                c.pin = value->trimmed();
            } else if (!send && arg == QLatin1String("--as") && value) {
                const std::optional<QString> choice = saveChoice(*value);
                if (!choice)
                    return usage(QStringLiteral("pair: --as takes saved or my-device, not %1").arg(*value));
                c.saveAs = *choice;
            } else if (!send && arg == QLatin1String("--timeout") && value) {
                bool ok = false;
                // toInt also reports failure for trailing letters and for numbers too large for an
                // int, so "5m" is refused just like 0.
                c.timeoutSeconds = value->toInt(&ok);
                if (!ok || c.timeoutSeconds <= 0)
                    return usage(QStringLiteral("pair: --timeout takes a number of seconds, not %1").arg(*value));
            } else if (!value
                       && (arg == QLatin1String("--to") || arg == QLatin1String("--text")
                           || arg == QLatin1String("--pin") || arg == QLatin1String("--as")
                           || arg == QLatin1String("--timeout"))) {
                return usage(QStringLiteral("%1: %2 needs a value").arg(cmd, arg));
            } else {
                return usage(QStringLiteral("%1: unknown option %2").arg(cmd, arg));
            }
            continue;
        }
        if (!send)
            return usage(QStringLiteral("pair: unexpected argument %1").arg(arg));
        // Made absolute against the caller's directory, because the instance that runs the command
        // may have another one: ../a.txt from /data/in becomes /data/a.txt, and an absolute path
        // keeps its place.
        c.files.append(QDir::cleanPath(QDir(cwd).absoluteFilePath(arg)));
    }

    // The loop accepts options in any order, so rules about combinations can only be checked here.
    // `text` is optional rather than merely empty, which lets `--text ""` get its own message
    // instead of "nothing to send".
    if (send) {
        if (!toGiven || c.to.isEmpty())
            return usage(QStringLiteral("send: say where with --to NAME or --to ADDRESS"));
        if (c.text && !c.files.isEmpty())
            return usage(QStringLiteral("send: give files or --text, not both"));
        if (!c.text && c.files.isEmpty())
            return usage(QStringLiteral("send: nothing to send (give files or --text TEXT)"));
        if (c.text && c.text->isEmpty())
            return usage(QStringLiteral("send: the text is empty"));
        return c;
    }
    if (toGiven && c.to.isEmpty())
        return usage(QStringLiteral("pair: --to needs a device name or address"));
    if (c.pin && !toGiven)
        return usage(QStringLiteral("pair: --pin goes with --to (the PIN shown on the other device)"));
    // The PIN stays a string, so leading zeros count: 0042 passes and 42 does not.
    if (c.pin
        && (c.pin->size() != 4 || !std::all_of(c.pin->begin(), c.pin->end(), [](QChar ch) { return ch.isDigit(); })))
        return usage(QStringLiteral("pair: the PIN has four digits"));
    return c;
}

// The default choice and the 180 s are written out in this text, so they must be changed together
// with CliCommand::saveAs and kDefaultPairTimeoutSeconds.
QString cliUsage()
{
    return QStringLiteral("Usage:\n"
                          "  wispernest [FILE...]            open the window (files: carried, ready to send)\n"
                          "  wispernest --headless           run without a window: receive from saved devices\n"
                          "                                  by their stored rules, decline what needs a person\n"
                          "  wispernest --quit               end the running instance (window or headless)\n"
                          "  wispernest devices [--json]     saved devices (online, address) and nearby devices\n"
                          "                                  in receive mode\n"
                          "  wispernest send --to NAME|ADDRESS FILE...\n"
                          "  wispernest send --to NAME|ADDRESS --text TEXT\n"
                          "                                  send files or a text as the window does\n"
                          "  wispernest pair [--as saved|my-device] [--timeout SECONDS]\n"
                          "                                  turn receive mode on, print the PIN, save the device\n"
                          "                                  that verifies it (default: saved, 180 s)\n"
                          "  wispernest pair --to NAME|ADDRESS [--pin PIN] [--as saved|my-device]\n"
                          "                                  pair with a device in receive mode (the PIN is asked\n"
                          "                                  on the terminal when not given)\n"
                          "  wispernest --help | --version\n"
                          "\n"
                          "Commands talk to the running instance, or run one of their own for the command.\n"
                          "Exit status: 0 done, 1 declined, failed or nobody there, 2 bad usage.\n");
}

#pragma once

// The command line of the front doors without a window: which one a start
// asks for and its arguments. Anything that is not one of them (no
// arguments, files, the window's own options) is left to the window.
//
//   wispernest --headless | --quit | --help | --version
//   wispernest devices [--json]
//   wispernest send --to NAME|ADDRESS FILE... | --text TEXT
//   wispernest pair [--as saved|my-device] [--timeout SECONDS]
//   wispernest pair --to NAME|ADDRESS [--pin PIN] [--as saved|my-device]

#include <QString>
#include <QStringList>

#include <optional>

struct CliCommand
{
    enum class Kind {
        Window, // not ours: the window starts with these arguments
        Help,
        Version,
        Headless,
        Quit,
        Devices,
        Send,
        Pair,
        Usage // a mistake: `error` says which, exit 2
    };
    Kind kind = Kind::Window;
    QString error;

    bool json = false;           // devices --json
    QString to;                  // send, pair --to
    QStringList files;           // send: absolute paths
    std::optional<QString> text; // send --text
    std::optional<QString> pin;  // pair --pin
    // pair --as: the save question's answer, "friend" (saved) or "mydevice".
    QString saveAs = QStringLiteral("friend");
    int timeoutSeconds = kDefaultPairTimeoutSeconds;

    static constexpr int kDefaultPairTimeoutSeconds = 180;
    bool isCommand() const { return kind == Kind::Devices || kind == Kind::Send || kind == Kind::Pair; }
};

// `args` without the program's name; relative files are taken from `cwd`.
CliCommand parseCommandLine(const QStringList &args, const QString &cwd);

// What --help prints.
QString cliUsage();

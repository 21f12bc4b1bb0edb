#pragma once

// Start at login on freedesktop desktops: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/wispernest.desktop, ~/.config when the
// variable is unset or not absolute) that starts the app hidden. The entry's
// existence is the setting: nothing else records it, so removing the file by
// hand turns it off too.

#include <QString>

class AutostartEntry
{
public:
    // Where the entry lives for this user.
    static QString path();
    // Whether the entry exists.
    static bool isEnabled();
    // Writes the entry (atomically: a login never reads a half-written file)
    // or removes it. `program` is what its Exec line runs; empty means this
    // process's binary. Returns false and logs when the file could not be
    // written or removed.
    static bool setEnabled(bool enabled, const QString &program = QString());

    // The entry's text for `program`: runs `program --hidden`.
    static QByteArray contents(const QString &program);
    // The Exec program for this process: the bare name when PATH finds this
    // same binary under it (an installed app), else its absolute path.
    static QString currentProgram();
};

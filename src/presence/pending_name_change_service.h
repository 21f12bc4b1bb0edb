#pragma once

// Saved devices that told us their new name (POST "/nameupdate"), by the
// address they sent it from. The sweep merge uses an entry to recognise the
// saved device under its new name at that address, and then removes it.
// In memory only; lives for the process.

#include <QHash>
#include <QString>
#include <optional>

class PendingNameChangeService
{
public:
    // Remembers `name` as the new name of the device at `ip`, replacing an
    // older entry for that address. Empty values are ignored.
    static void add(const QString &ip, const QString &name);
    // The pending new name for `ip`, if any.
    static std::optional<QString> get(const QString &ip);
    static void remove(const QString &ip);

    static void resetForTest();

private:
    static QHash<QString, QString> _pending;
};

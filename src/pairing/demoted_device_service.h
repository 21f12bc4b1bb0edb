#pragma once

// Names of devices whose trust was revoked (by this user or by the peer). A
// demoted device cannot reconnect as a saved device until it is saved again.
// Kept in memory in insertion order and persisted as the string list
// "demoted_devices"; store failures are ignored.

#include <QString>
#include <QStringList>

class DemotedDeviceService
{
public:
    static inline const QString prefKey = QStringLiteral("demoted_devices");

    // Adds the stored names to the set, then removes every demoted name from
    // the saved devices, so that no device is both.
    static void load();
    // Both change the set at once and write it.
    static void add(const QString &name);
    static void remove(const QString &name);
    static bool isDemoted(const QString &name);

    static void resetForTest();

private:
    static void _persist();

    static QStringList _names;
};

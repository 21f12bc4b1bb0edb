#pragma once

// A persistent record of connections opened by PIN pairing: the preference
// "active_connections" holds a JSON array of {"ip", "name", "time" (ms since
// the epoch), "minutes"}, one entry per address. A corrupt value reads as
// empty and is replaced by the next write.

#include <QString>

class ActiveConnectionService
{
public:
    static inline const QString prefKey = QStringLiteral("active_connections");
    static inline const QString keyIp = QStringLiteral("ip");
    static inline const QString keyName = QStringLiteral("name");
    static inline const QString keyTime = QStringLiteral("time");
    static inline const QString keyMinutes = QStringLiteral("minutes");
    static constexpr qint64 windowMinutes = 5;

    // Records a connection with `address`, unless the entry for that address
    // still covers the present moment (then it is left as it is, name too).
    static void save(const QString &address, const QString &name);
};

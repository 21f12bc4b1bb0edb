#pragma once

// A persistent record of connections opened by PIN pairing: the preference
// "active_connections" holds a JSON array of {"ip", "name", "time" (ms since
// the epoch), "minutes"}, one entry per address. A corrupt value reads as
// empty and is replaced by the next write.

#include "ordered_json.h"

#include <QList>
#include <QString>

#include <optional>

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
    // When the first stored entry for `address` stops covering, in ms since
    // the epoch; nothing when there is no entry for it, or when its "time"
    // and "minutes" make no representable moment (a corrupt entry, replaced
    // by the next write).
    static std::optional<qint64> windowEndMs(const QList<OrderedJsonObject> &entries, const QString &address);
};

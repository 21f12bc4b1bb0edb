#pragma once

// The size above which even an auto-accepted transfer is asked about. Stored
// as the integer preference "auto_accept_threshold_bytes"; any negative value
// means no limit (the settings page stores -1).

#include <QString>

class AutoAcceptThresholdService
{
public:
    static inline const QString prefKey = QStringLiteral("auto_accept_threshold_bytes");
    static constexpr qint64 defaultBytes = 524288000; // 500 MiB
    static constexpr qint64 noLimit = -1;

    // The stored value, or the default when absent or unreadable.
    static qint64 getThresholdBytes();
    static void setThresholdBytes(qint64 bytes);
    // "No limit", whole MiB as "{n}MB" below 1 GiB, else whole GiB as "{n}GB".
    static QString labelFor(qint64 bytes);
    // Whether a transfer of `size` bytes is within `threshold` (limit included).
    static bool isWithinLimit(qint64 size, qint64 threshold);
};

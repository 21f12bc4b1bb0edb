/*
 * Reads and writes the size limit for automatic acceptance, words it for display and tests sizes
 * against it.
 */
#include "auto_accept_threshold_service.h"

#include "platform/preferences_store.h"

qint64 AutoAcceptThresholdService::getThresholdBytes()
{
    return PreferencesStore::getInt(prefKey).value_or(defaultBytes);
}

void AutoAcceptThresholdService::setThresholdBytes(qint64 bytes)
{
    PreferencesStore::setInt(prefKey, bytes);
}

QString AutoAcceptThresholdService::labelFor(qint64 bytes)
{
    constexpr qint64 mib = 1048576;
    constexpr qint64 gib = 1073741824;
    if (bytes < 0)
        return QStringLiteral("No limit");
    if (bytes < gib)
        return QString::number(bytes / mib) + QStringLiteral("MB");
    // Division rounds down: the default gives "500MB", 1.5 GiB gives "1GB".
    return QString::number(bytes / gib) + QStringLiteral("GB");
}

bool AutoAcceptThresholdService::isWithinLimit(qint64 size, qint64 threshold)
{
    // Any negative threshold passes every size, not just `noLimit`.
    return threshold < 0 || threshold >= size;
}

/*
 * Keeps one time window per address in a JSON preference. save() reads the whole array, asks
 * windowEndMs() whether the address is still covered, and otherwise writes the array back with a
 * fresh entry at its end.
 */
#include "active_connection_service.h"

#include "ordered_json.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"

#include <QtNumeric>

void ActiveConnectionService::save(const QString &address, const QString &name)
{
    const qint64 now = AppClock::nowMs();
    QList<OrderedJsonObject> entries =
        OrderedJson::parseObjectArray(PreferencesStore::getString(prefKey).value_or(QString()));

    // An entry made at 1000000 with 5 minutes ends at 1300000: a save at 1200000 changes nothing,
    // one at 1300000 replaces it.
    if (const std::optional<qint64> end = windowEndMs(entries, address); end && now < *end)
        return;

    // Drops duplicates for the address as well; entries for other addresses stay, expired or not.
    entries.removeIf([&](const OrderedJsonObject &e) { return e.value(keyIp).toString() == address; });
    OrderedJsonObject entry;
    entry.set(keyIp, address);
    entry.set(keyName, name);
    entry.set(keyTime, now);
    entry.set(keyMinutes, windowMinutes);
    entries.append(entry);
    PreferencesStore::setString(prefKey, OrderedJson::writeObjectArray(entries));
}

std::optional<qint64> ActiveConnectionService::windowEndMs(const QList<OrderedJsonObject> &entries,
                                                           const QString &address)
{
    for (const OrderedJsonObject &entry : entries) {
        if (entry.value(keyIp).toString() != address)
            continue;
        const QJsonValue minutes = entry.value(keyMinutes);
        // Minutes that are not a number fall back to the default length.
        const qint64 length = minutes.isDouble() ? minutes.toInteger() : windowMinutes;
        // Stored by other instances too: numbers far out of range must not
        // overflow into a window that never ends (or one long gone).
        qint64 span = 0;
        qint64 end = 0;
        if (qMulOverflow(length, qint64(60000), &span) || qAddOverflow(entry.value(keyTime).toInteger(), span, &end))
            return std::nullopt;
        return end;
    }
    return std::nullopt;
}

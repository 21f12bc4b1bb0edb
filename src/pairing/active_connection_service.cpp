#include "active_connection_service.h"

#include "ordered_json.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"

void ActiveConnectionService::save(const QString &address, const QString &name)
{
    const qint64 now = AppClock::nowMs();
    QList<OrderedJsonObject> entries =
        OrderedJson::parseObjectArray(PreferencesStore::getString(prefKey).value_or(QString()));

    for (const OrderedJsonObject &entry : std::as_const(entries)) {
        if (entry.value(keyIp).toString() != address)
            continue;
        const QJsonValue minutes = entry.value(keyMinutes);
        const qint64 length = minutes.isDouble() ? minutes.toInteger() : windowMinutes;
        if (now < entry.value(keyTime).toInteger() + length * 60000)
            return;
        break;
    }

    entries.removeIf([&](const OrderedJsonObject &e) { return e.value(keyIp).toString() == address; });
    OrderedJsonObject entry;
    entry.set(keyIp, address);
    entry.set(keyName, name);
    entry.set(keyTime, now);
    entry.set(keyMinutes, windowMinutes);
    entries.append(entry);
    PreferencesStore::setString(prefKey, OrderedJson::writeObjectArray(entries));
}

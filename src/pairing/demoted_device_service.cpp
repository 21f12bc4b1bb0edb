/*
 * Holds the revoked names in one static list that lookups read and each add or remove writes back
 * whole.
 */
#include "demoted_device_service.h"

#include "platform/preferences_store.h"
#include "trusted_device_service.h"

QStringList DemotedDeviceService::_names;

void DemotedDeviceService::load()
{
    const QStringList stored = PreferencesStore::getStringList(prefKey).value_or(QStringList());
    // Merges instead of replacing, so names already in memory survive and duplicates are skipped.
    for (const QString &name : stored)
        if (!_names.contains(name))
            _names.append(name);
    for (const QString &name : std::as_const(_names))
        if (TrustedDeviceService::isTrusted(name))
            TrustedDeviceService::remove(name);
}

void DemotedDeviceService::add(const QString &name)
{
    if (!_names.contains(name))
        _names.append(name);
    _persist();
}

void DemotedDeviceService::remove(const QString &name)
{
    _names.removeAll(name);
    _persist();
}

bool DemotedDeviceService::isDemoted(const QString &name)
{
    return _names.contains(name);
}

void DemotedDeviceService::_persist()
{
    PreferencesStore::setStringList(prefKey, _names);
}

void DemotedDeviceService::resetForTest()
{
    // Clears memory only; the stored list stays and a later load() brings it back.
    _names.clear();
}

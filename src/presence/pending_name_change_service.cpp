/*
 * Keeps one announced name per address in a static hash, with no lock and no expiry: an entry
 * stays until it is replaced, removed or cleared by the test reset.
 */
#include "presence/pending_name_change_service.h"

QHash<QString, QString> PendingNameChangeService::_pending;

void PendingNameChangeService::add(const QString &ip, const QString &name)
{
    if (ip.isEmpty() || name.isEmpty())
        return;
    _pending.insert(ip, name);
}

std::optional<QString> PendingNameChangeService::get(const QString &ip)
{
    const auto it = _pending.constFind(ip);
    if (it == _pending.constEnd())
        return std::nullopt;
    return *it;
}

void PendingNameChangeService::remove(const QString &ip)
{
    _pending.remove(ip);
}

void PendingNameChangeService::resetForTest()
{
    _pending.clear();
}

/*
 * Holds the sender sessions as maps in one static list that is searched by address. Adding,
 * promoting, renaming and clearing edit the list first and then run the hook, which therefore sees
 * the new state. A session past its end is still found by address until getAll drops it.
 */
#include "receiver_session_service.h"

#include "platform/app_clock.h"

std::function<void()> ReceiverSessionService::onChanged;
QList<QVariantMap> ReceiverSessionService::_sessions;

qsizetype ReceiverSessionService::_indexOf(const QString &address)
{
    for (qsizetype i = 0; i < _sessions.size(); ++i)
        if (_sessions[i].value(keyIp).toString() == address)
            return i;
    return -1;
}

void ReceiverSessionService::_set(const QString &address, const QVariantMap &record)
{
    // Replacing an existing record keeps one per address, which _indexOf relies on as it stops at
    // the first match.
    const qsizetype i = _indexOf(address);
    if (i >= 0)
        _sessions[i] = record;
    else
        _sessions.append(record);
}

void ReceiverSessionService::_notify()
{
    // A copy, so a handler that clears or replaces the hook stays valid.
    const auto hook = onChanged;
    // Calling an empty std::function would throw.
    if (hook)
        hook();
}

void ReceiverSessionService::addTemporary(const QString &address, const QString &name)
{
    _set(address, {{keyIp, address},
                   {keyName, name},
                   {keyIsTrusted, false},
                   {keyExpiresAt, AppClock::now().addSecs(temporarySeconds)}});
    _notify();
}

void ReceiverSessionService::addTrusted(const QString &address, const QString &name)
{
    _set(address, {{keyIp, address}, {keyName, name}, {keyIsTrusted, true}, {keyExpiresAt, QVariant()}});
    _notify();
}

void ReceiverSessionService::promoteToTrusted(const QString &address)
{
    const qsizetype i = _indexOf(address);
    if (i < 0)
        return;
    _sessions[i].insert(keyIsTrusted, true);
    // The null value reads back as an invalid QDateTime, which getAll takes as no end.
    _sessions[i].insert(keyExpiresAt, QVariant());
    _notify();
}

void ReceiverSessionService::extendSession(const QString &address, qint64 minutes)
{
    const qsizetype i = _indexOf(address);
    if (i < 0)
        return;
    // Counts from now, not from the old end: 5 minutes given to a session with 200 seconds left
    // make 300 seconds, not 500.
    _sessions[i].insert(keyExpiresAt, AppClock::now().addSecs(minutes * 60));
}

void ReceiverSessionService::updateName(const QString &address, const QString &name)
{
    const qsizetype i = _indexOf(address);
    if (i < 0)
        return;
    _sessions[i].insert(keyName, name);
    _notify();
}

std::optional<QString> ReceiverSessionService::getNameForIp(const QString &address)
{
    const qsizetype i = _indexOf(address);
    if (i < 0)
        return std::nullopt;
    return _sessions[i].value(keyName).toString();
}

QList<QVariantMap> ReceiverSessionService::getAll()
{
    const QDateTime now = AppClock::now();
    _sessions.removeIf([&](const QVariantMap &s) {
        // The validity test keeps sessions without an end, whose invalid date could otherwise
        // compare as earlier than now.
        const QDateTime end = s.value(keyExpiresAt).toDateTime();
        return end.isValid() && end < now;
    });
    return _sessions;
}

void ReceiverSessionService::clear(const QString &address)
{
    const qsizetype i = _indexOf(address);
    if (i >= 0)
        _sessions.removeAt(i);
    _notify();
}

void ReceiverSessionService::resetForTest()
{
    _sessions.clear();
    onChanged = nullptr;
}

/*
 * Keeps at most one peer session in static fields and runs the onChanged hook after changes.
 * name() and isTrusted() go through isConnected(), which ends an expired session on the way, so
 * even a plain query can drop the key and run the hook.
 */
#include "session_pair.h"

#include "platform/app_clock.h"
#include "secret_key_store.h"

std::function<void()> SessionPair::onChanged;
std::optional<QString> SessionPair::_peerIp;
std::optional<QString> SessionPair::_peerName;
std::optional<QDateTime> SessionPair::_expiresAt;

void SessionPair::notify()
{
    // A copy, so a handler may clear or replace the hook while it runs.
    if (auto hook = onChanged)
        hook();
}

void SessionPair::establish(const QString &peerIp, const QString &peerName, const std::optional<QByteArray> &key,
                            bool trusted)
{
    _peerIp = peerIp;
    _peerName = peerName;
    if (trusted)
        _expiresAt.reset();
    else
        _expiresAt = AppClock::now().addSecs(TemporarySeconds);
    // Without a new key, one stored earlier for this address stays in use.
    if (key)
        SecretKeyStore::store(peerIp, *key);
    notify();
}

void SessionPair::clear()
{
    // The key is filed under the address, so it goes before the address is reset.
    if (_peerIp)
        SecretKeyStore::clear(*_peerIp);
    _peerIp.reset();
    _peerName.reset();
    _expiresAt.reset();
    notify();
}

bool SessionPair::isConnected()
{
    if (!_peerIp)
        return false;
    if (!_expiresAt)
        return true;
    if (AppClock::now() < *_expiresAt)
        return true;
    clear();
    return false;
}

std::optional<QString> SessionPair::name()
{
    return isConnected() ? _peerName : std::nullopt;
}

bool SessionPair::isTrusted()
{
    // isConnected() comes first: an expired session is cleared there, and its emptied expiry must
    // not read as trusted.
    return isConnected() && !_expiresAt;
}

void SessionPair::markTrusted()
{
    if (!_peerIp)
        return;
    _expiresAt.reset();
    notify();
}

void SessionPair::demote()
{
    if (!_peerIp)
        return;
    _expiresAt = AppClock::now().addSecs(TemporarySeconds);
    notify();
}

void SessionPair::extendSession(int minutes)
{
    if (!_peerIp)
        return;
    // Counts from now, so time still left is not added.
    _expiresAt = AppClock::now().addSecs(qint64(minutes) * 60);
}

void SessionPair::updateName(const QString &newName)
{
    if (!_peerIp)
        return;
    _peerName = newName;
    notify();
}

void SessionPair::resetForTest()
{
    _peerIp.reset();
    _peerName.reset();
    _expiresAt.reset();
    onChanged = nullptr;
}

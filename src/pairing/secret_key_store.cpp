#include "secret_key_store.h"

QHash<QString, QByteArray> SecretKeyStore::_keys;

QByteArray SecretKeyStore::store(const QString &peerIp, const QByteArray &key)
{
    // The key it replaces is wiped first, as on clear.
    if (const auto it = _keys.find(peerIp); it != _keys.end())
        it->fill(0);
    _keys.insert(peerIp, key);
    return key;
}

std::optional<QByteArray> SecretKeyStore::get(const QString &peerIp)
{
    const auto it = _keys.constFind(peerIp);
    if (it == _keys.constEnd())
        return std::nullopt;
    return *it;
}

void SecretKeyStore::clear(const QString &peerIp)
{
    // The session's key is zeroed before it goes (this store's copy; others
    // sharing the bytes detach and keep theirs).
    if (const auto it = _keys.find(peerIp); it != _keys.end()) {
        it->fill(0);
        _keys.erase(it);
    }
}

void SecretKeyStore::resetForTest()
{
    _keys.clear();
}

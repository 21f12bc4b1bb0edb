#include "secret_key_store.h"

QHash<QString, QByteArray> SecretKeyStore::_keys;

QByteArray SecretKeyStore::store(const QString &peerIp, const QByteArray &key)
{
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
    _keys.remove(peerIp);
}

void SecretKeyStore::resetForTest()
{
    _keys.clear();
}

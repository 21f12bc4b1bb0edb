#pragma once

// In-memory map from a peer's IPv4 address (dotted string) to the 32-byte key
// agreed with it. Keys never reach the disk and die with the process.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

class SecretKeyStore
{
public:
    // Stores `key` under `peerIp`, replacing any earlier key; gives it back.
    static QByteArray store(const QString &peerIp, const QByteArray &key);
    static std::optional<QByteArray> get(const QString &peerIp);
    // Removes the entry; no effect when there is none.
    static void clear(const QString &peerIp);

    static void resetForTest();

private:
    static QHash<QString, QByteArray> _keys;
};

#pragma once

// The senders that have paired with this device (by PIN, or by reconnecting
// as a saved device), keyed by address in insertion order. In memory only.
// Temporary sessions end 300 seconds after they start unless extended; ended
// sessions are dropped lazily by getAll.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

class ReceiverSessionService
{
public:
    // Session record members.
    static inline const QString keyIp = QStringLiteral("ip");
    static inline const QString keyName = QStringLiteral("name");
    static inline const QString keyIsTrusted = QStringLiteral("isTrusted");
    // A QDateTime (local time), or a null QVariant for a session without end.
    static inline const QString keyExpiresAt = QStringLiteral("expiresAt");

    static constexpr qint64 temporarySeconds = 300;

    // Run after a session is added, promoted, renamed or cleared; skipped
    // when empty.
    static std::function<void()> onChanged;

    // Both replace any record of the address (keeping its place).
    static void addTemporary(const QString &address, const QString &name);
    static void addTrusted(const QString &address, const QString &name);
    static void promoteToTrusted(const QString &address);
    // Gives the session an end `minutes` from now, trusted or not. No callback.
    static void extendSession(const QString &address, qint64 minutes);
    static void updateName(const QString &address, const QString &name);
    // The recorded name, whether or not the session has ended.
    static std::optional<QString> getNameForIp(const QString &address);
    // Drops ended sessions (without the callback), then gives a copy of the rest.
    static QList<QVariantMap> getAll();
    // Always runs the callback, even for an unknown address.
    static void clear(const QString &address);

    static void resetForTest();

private:
    static void _set(const QString &address, const QVariantMap &record);
    static qsizetype _indexOf(const QString &address);
    static void _notify();

    static QList<QVariantMap> _sessions;
};

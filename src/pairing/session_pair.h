#pragma once

// The one session this device holds as a sender: the peer it last paired or
// reconnected with. Three states: none (no peer), temporary (peer and an
// expiry) and trusted (peer, no expiry). Expiry is lazy: the first
// isConnected() query after it clears the session, its key, and notifies.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class SessionPair
{
public:
    static constexpr int TemporarySeconds = 300;

    // Run after every change of the session (not by extendSession). The main
    // page installs its redraw here and clears it when it goes away.
    static std::function<void()> onChanged;

    // Raw fields: no expiry check.
    static std::optional<QString> peerIp() { return _peerIp; }
    static std::optional<QString> peerName() { return _peerName; }
    static std::optional<QDateTime> expiresAt() { return _expiresAt; }

    // Replaces any current session; the previous peer's key stays stored.
    static void establish(const QString &peerIp, const QString &peerName, const std::optional<QByteArray> &key,
                          bool trusted);
    // Ends the session and removes its peer's key.
    static void clear();

    static std::optional<QString> name();
    static bool isConnected();
    static bool isTrusted();

    static void markTrusted();
    static void demote();
    static void extendSession(int minutes);
    static void updateName(const QString &newName);

    static void resetForTest();

private:
    static void notify();

    static std::optional<QString> _peerIp;
    static std::optional<QString> _peerName;
    static std::optional<QDateTime> _expiresAt;
};

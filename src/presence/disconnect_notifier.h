#pragma once

#include "presence/presence_protocol.h"

// The sending side of the notices about a live connection and about trust:
// that it ended (POST "/disconnect"), that its connection window changed
// ("/settings"), that this device changed its name ("/nameupdate") and that
// this device revoked the peer's trust ("/demote-trust"). Each notice goes
// out once to the peer's background port on a fresh direct connection; the
// reply is not read and every failure is swallowed, so callers may start a
// notice and not wait for it. A peer that misses one catches up through the
// next announce, sweep or heartbeat.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

class DisconnectNotifier
{
public:
    // Where and how long. The defaults are the real thing; loopback tests
    // point `port` at an ephemeral one. Reset with resetForTest().
    struct Options
    {
        quint16 port = PresenceProtocol::BackgroundPort;
        // Disconnect, window and name notices.
        std::chrono::milliseconds connectTimeout{2'000};
        std::chrono::milliseconds replyTimeout{2'000};
        // Trust-revoked notice. Its reply wait is bounded too, so a peer that
        // accepts and never answers cannot hold a socket forever.
        std::chrono::milliseconds demotionConnectTimeout{4'000};
        std::chrono::milliseconds demotionReplyTimeout{10'000};
        // When set, a notice to an address outside 127.0.0.0/8 is dropped
        // unsent. resetForTest() sets it, so a test can never reach a real
        // network by accident.
        bool loopbackOnly = false;
    };
    static Options options;

    // POST "/disconnect", header "x-from-ip": myIp, no body.
    static QCoro::Task<> notify(QString peerIp, QString myIp);
    // POST "/settings" {"minutes": minutes, "senderName": myName, "senderIP": myIp}.
    static QCoro::Task<> notifySettings(QString peerIp, QString myIp, int minutes, QString myName);
    // POST "/nameupdate" {"name": newName}; the peer knows us by our address.
    static QCoro::Task<> notifyNameChange(QString peerIp, QString newName);
    // POST "/demote-trust" {"deviceName": myName}: we no longer trust the
    // peer. To a peer paired with a secret also "proof": base64 of the
    // revocation proof (PairingProof::revokedProof); plain peers ignore it.
    static QCoro::Task<> notifyDemotion(QString peerIp, QString myName, std::optional<QByteArray> proof = std::nullopt);

    // The bodies, members in their wire order.
    static QByteArray settingsBody(int minutes, const QString &myName, const QString &myIp);
    static QByteArray nameChangeBody(const QString &newName);
    static QByteArray demotionBody(const QString &myName, const std::optional<QByteArray> &proof = std::nullopt);


    // The receiving side: what a notice body says. Each gives nothing when
    // the body is not a JSON object; a text member that is missing or not
    // text reads as "".
    // The longest connection window a notice may set: a week. The sender's
    // own slider stops at four hours; a larger, non-finite or non-positive
    // number is not a window, and one beyond the clock's range would make a
    // session endless.
    static constexpr qint64 maxWindowMinutes = 7 * 24 * 60;
    struct SettingsNotice
    {
        int minutes = 0; // whole minutes, 1 to maxWindowMinutes (a fraction is cut)
        QString senderName;
        QString senderIp;
    };
    // Also nothing when "minutes" is not a number of such a window.
    static std::optional<SettingsNotice> readSettingsBody(const QByteArray &body);
    // "name" of a name change.
    static std::optional<QString> readNameChangeBody(const QByteArray &body);
    // "deviceName" of a trust revocation.
    static std::optional<QString> readDemotionBody(const QByteArray &body);
    // Its "proof", decoded; nothing when missing or not base64.
    static std::optional<QByteArray> readDemotionProof(const QByteArray &body);

    // Notices sent and not yet answered or given up on.
    static int inFlight() { return _inFlight; }

    // Restores the defaults, except that only loopback is reached.
    static void resetForTest();

private:
    friend struct NoticeInFlight;
    static inline int _inFlight = 0;
};

#pragma once

// Constants of the presence messages that saved devices send each other on
// the background port: announce, disconnect, connection-window change,
// trust revoked and name change, plus the discovery probe the heartbeat uses.

#include "pairing/wire_protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLatin1StringView>
#include <QString>

#include <optional>

namespace PresenceProtocol {

// Every presence message goes to the peer's background server.
inline constexpr quint16 BackgroundPort = WireProtocol::BackgroundPort;

// Paths
inline constexpr QLatin1StringView PathDiscover = WireProtocol::PathDiscover; // GET
inline constexpr QLatin1StringView PathAnnounce{"/announce"};                 // POST
inline constexpr QLatin1StringView PathDisconnect{"/disconnect"};             // POST
inline constexpr QLatin1StringView PathSettings{"/settings"};                 // POST
inline constexpr QLatin1StringView PathDemoteTrust{"/demote-trust"};          // POST
inline constexpr QLatin1StringView PathNameUpdate{"/nameupdate"};             // POST

// JSON members, in the order each body writes them.
// announce: {"fromName", "fromIp", "platform"}
inline constexpr QLatin1StringView KeyFromName{"fromName"};
inline constexpr QLatin1StringView KeyFromIp{"fromIp"};
inline constexpr QLatin1StringView KeyPlatform{"platform"};
// connection-window change: {"minutes", "senderName", "senderIP"}
inline constexpr QLatin1StringView KeyMinutes{"minutes"};
inline constexpr QLatin1StringView KeySenderName{"senderName"};
inline constexpr QLatin1StringView KeySenderIp{"senderIP"};
// trust revoked: {"deviceName"}, and "proof" between instances of this app
// paired with a secret (plain peers ignore it)
inline constexpr QLatin1StringView KeyDeviceName{"deviceName"};
inline constexpr QLatin1StringView KeyProof{"proof"};
// name change: {"name"}
inline constexpr QLatin1StringView KeyName{"name"};

// Headers (lower case, as the HTTP layer keeps them)
inline constexpr QByteArrayView HeaderFromIp{"x-from-ip"}; // disconnect: the sender's own address
inline constexpr QByteArrayView HeaderContentType{"content-type"};
inline constexpr QByteArrayView ContentTypeJson{"application/json"};

// Fixed values
inline constexpr QLatin1StringView PlatformUnknown{"unknown"};
inline constexpr QLatin1StringView ReplyOk{"ok"};

// A notice body as a JSON object; nothing when it is not one.
inline std::optional<QJsonObject> readNoticeObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A text member; `fallback` when it is missing or not a text.
inline QString noticeText(const QJsonObject &object, QLatin1StringView key, const QString &fallback = QString())
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

} // namespace PresenceProtocol

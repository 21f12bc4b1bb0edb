// The protocol side of editing saved devices and live connections: a saved
// device's type and auto-accept flag, revoking its trust, a session's
// connection window, and ending a session. The stores change and the core
// publishes first; the notice to the peer goes out afterwards and is never
// waited for.

#include "core/presence_service.h"

#include "core/app_core.h"
#include "pairing/demoted_device_service.h"
#include "pairing/pairing_proof.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "presence/disconnect_notifier.h"

#include <algorithm>

namespace {

const QString kSenderIdPrefix = QStringLiteral("sender-");
const QString kReceiverIdPrefix = QStringLiteral("receiver-");

// A live entry's identity taken apart: which session, and the peer address.
struct LiveId
{
    bool sender = false;
    QString ip;
};

std::optional<LiveId> parseLiveId(const QString &id)
{
    if (id.startsWith(kSenderIdPrefix) && id.size() > kSenderIdPrefix.size())
        return LiveId{true, id.mid(kSenderIdPrefix.size())};
    if (id.startsWith(kReceiverIdPrefix) && id.size() > kReceiverIdPrefix.size())
        return LiveId{false, id.mid(kReceiverIdPrefix.size())};
    return std::nullopt;
}

bool hasReceiverSession(const QString &ip)
{
    // getAll drops ended sessions first, so a window that ran out while the
    // dialog was open is not brought back.
    for (const QVariantMap &session : ReceiverSessionService::getAll())
        if (session.value(ReceiverSessionService::keyIp).toString() == ip)
            return true;
    return false;
}

bool senderSessionWith(const QString &ip)
{
    return SessionPair::isConnected() && SessionPair::peerIp() == ip;
}

} // namespace

bool PresenceService::isLiveId(const QString &id)
{
    return parseLiveId(id).has_value();
}

QString PresenceService::currentAddress(const QString &name, const QVariantMap &onlineTrusted)
{
    const QString online = onlineTrusted.value(name).toString();
    if (!online.isEmpty())
        return online;
    for (const QVariantMap &session : ReceiverSessionService::getAll()) {
        if (session.value(ReceiverSessionService::keyName).toString() == name) {
            const QString ip = session.value(ReceiverSessionService::keyIp).toString();
            if (!ip.isEmpty())
                return ip;
        }
    }
    // The sender session's peer, while its window lasts, when it has that
    // name.
    const std::optional<QString> peerIp = SessionPair::peerIp();
    const std::optional<QDateTime> expiresAt = SessionPair::expiresAt();
    if (peerIp && (!expiresAt || AppClock::now() < *expiresAt) && SessionPair::peerName().value_or(QString()) == name)
        return *peerIp;
    return QString();
}

// --- Editing a saved device

void PresenceService::_saveTrustedDevice(const QString &name, const QString &type, bool autoAccept)
{
    if (name.isEmpty() || (type != TrustedDeviceService::typeMyDevice && type != TrustedDeviceService::typeFriend))
        return;
    TrustedDeviceService::updateType(name, type);
    // "My Device" is accepted silently anyway; its flag is kept off so that
    // turning it back into "Saved" starts from asking.
    const bool flag = type == TrustedDeviceService::typeFriend && autoAccept;
    TrustedDeviceService::setAutoAccept(name, flag);
    if (!flag) {
        // Acceptance given during the current session ends with the flag.
        const QString address = m_core._onlineTrusted.value(name).toString();
        if (!address.isEmpty())
            TransferAcceptanceService::clear(address);
    }
    _loadTrustedDevices();
}

QCoro::Task<> PresenceService::_removeTrustedDevice(QString name)
{
    QPointer<PresenceService> self(this);
    // Where the device is now, found as its tile finds it; maybe nowhere.
    const QString address = currentAddress(name, m_core._onlineTrusted);
    auto nameSource = m_core.options().nameSource; // our own copy, in case the core goes
    const QString myName = co_await nameSource();
    // A device paired with a secret believes the revocation only with its
    // proof, made before the secret goes with the record.
    std::optional<QByteArray> proof;
    if (const std::optional<QByteArray> secret = TrustedDeviceService::pairingSecret(name))
        proof = PairingProof::revokedProof(*secret, myName, name);

    DemotedDeviceService::add(name);
    TrustedDeviceService::remove(name);
    if (self)
        co_await self->_loadTrustedDevices();

    // An open session with it goes on as a temporary one.
    if (SessionPair::isConnected() && SessionPair::peerName() == name)
        SessionPair::demote();
    if (!address.isEmpty()) {
        ReceiverSessionService::addTemporary(address, name);
        TransferAcceptanceService::clear(address);
        if (SessionPair::peerIp() == address)
            SessionPair::demote();
        if (self)
            self->_notifyDemotion(address, myName, proof);
        else
            DisconnectNotifier::notifyDemotion(address, myName, proof);
    }
    if (self && self->live())
        self->_onReturnToActive();
}

QCoro::Task<> PresenceService::_notifyDemotion(QString peerIp, QString myName, std::optional<QByteArray> proof)
{
    co_await DisconnectNotifier::notifyDemotion(peerIp, myName, std::move(proof));
}

// --- Connection windows and disconnecting

QCoro::Task<> PresenceService::_onAdjust(QString id, int minutes)
{
    const std::optional<LiveId> entry = parseLiveId(id);
    if (!entry)
        co_return;
    minutes = std::clamp(minutes, kAdjustMinMinutes, kAdjustMaxMinutes);
    const QString ip = entry->ip;

    // The window is replaced, not lengthened: it ends `minutes` from now. A
    // session that ended while the dialog was open stays ended.
    if (entry->sender) {
        if (!senderSessionWith(ip))
            co_return;
        SessionPair::extendSession(minutes);
    } else {
        if (!hasReceiverSession(ip))
            co_return;
        ReceiverSessionService::extendSession(ip, minutes);
    }
    if (live())
        m_core.changed();

    // Then tell the peer, with who and where we are now.
    auto nameSource = m_core.options().nameSource;
    auto networkSource = m_core.options().networkSource;
    const QString myName = co_await nameSource();
    const QVariantMap net = co_await networkSource();
    const QString myIp = net.value(QStringLiteral("ip")).toString();
    DisconnectNotifier::notifySettings(ip, myIp, minutes, myName);
}

QCoro::Task<> PresenceService::_onDisconnect(QString id)
{
    const std::optional<LiveId> entry = parseLiveId(id);
    if (!entry)
        co_return;
    const QString ip = entry->ip;

    if (entry->sender) {
        // Only the session this entry stands for: a tap on a stale entry
        // does not end a newer session with another peer.
        if (SessionPair::peerIp() == ip)
            SessionPair::clear();
        ReceiverSessionService::clear(ip);
        TransferAcceptanceService::clear(ip);
    } else {
        ReceiverSessionService::clear(ip);
        if (SessionPair::peerIp() == ip)
            SessionPair::clear();
        TransferAcceptanceService::clear(ip);
        // The peer paired through receive mode: its server goes at once,
        // open connections included. Receive mode's switch stays as it is.
        if (ip == m_core._senderIp && m_core._discoverableServer) {
            HttpServer *server = m_core._discoverableServer;
            m_core._discoverableServer = nullptr;
            server->close();
            server->deleteLater();
        }
    }
    if (live()) {
        m_core.changed();
        _postDisconnectReset();
    }

    auto networkSource = m_core.options().networkSource;
    const QVariantMap net = co_await networkSource();
    const QString myIp = net.value(QStringLiteral("ip")).toString();
    DisconnectNotifier::notify(ip, myIp);
}

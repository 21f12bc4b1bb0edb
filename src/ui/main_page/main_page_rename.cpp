// This device's new name: stored, shown, and told to every peer in touch,
// each of whose conversations gets a line about it.

#include "ui/main_page/main_page_state.h"

#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "platform/app_clock.h"
#include "presence/device_identity.h"
#include "presence/disconnect_notifier.h"
#include "storage/transfer_history.h"

QCoro::Task<> MainPageState::_renameThisDevice(QString answer)
{
    QPointer<MainPageState> self(this);
    auto nameSource = m_options.nameSource;
    const QString oldName = co_await nameSource();
    co_await DeviceIdentity::setName(answer);
    if (self)
        self->_loadIdentity();
    const QString newName = co_await nameSource();
    if (newName == oldName)
        co_return;

    // Peer name -> address, in the order peers are told.
    QList<std::pair<QString, QString>> peers;
    const auto put = [&peers](const QString &name, const QString &ip, bool replace) {
        for (auto &p : peers) {
            if (p.first == name) {
                if (replace)
                    p.second = ip;
                return;
            }
        }
        peers.append({name, ip});
    };
    if (SessionPair::isConnected() && SessionPair::peerIp() && SessionPair::peerName()
        && !SessionPair::peerIp()->isEmpty() && !SessionPair::peerName()->isEmpty())
        put(*SessionPair::peerName(), *SessionPair::peerIp(), true);
    for (const QVariantMap &s : ReceiverSessionService::getAll()) {
        const QString ip = s.value(ReceiverSessionService::keyIp).toString();
        const QString name = s.value(ReceiverSessionService::keyName).toString();
        if (!ip.isEmpty() && !name.isEmpty())
            put(name, ip, true);
    }
    if (self) {
        for (auto it = self->_onlineTrusted.cbegin(); it != self->_onlineTrusted.cend(); ++it) {
            const QString ip = it.value().toString();
            if (!ip.isEmpty())
                put(it.key(), ip, false);
        }
    }

    for (const auto &[name, ip] : std::as_const(peers))
        DisconnectNotifier::notifyNameChange(ip, newName);
    const QDateTime now = AppClock::now();
    for (const auto &[name, ip] : std::as_const(peers)) {
        TransferRecord record;
        record.fileName = QStringLiteral("You changed your name from %1 to %2").arg(oldName, newName);
        record.sent = true;
        record.otherDevice = name;
        record.time = now;
        record.isSystemMessage = true;
        TransferHistory::add(record);
    }
}

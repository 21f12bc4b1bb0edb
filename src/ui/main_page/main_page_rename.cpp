// This device's new name: stored, shown, and told to every peer in touch,
// each of whose conversations gets a line about it.

#include "ui/main_page/main_page_state.h"

#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "platform/app_clock.h"
#include "presence/device_identity.h"
#include "presence/disconnect_notifier.h"
#include "storage/transfer_history.h"

#include <QDebug>

// Merges three sources into a list with one entry per name, in the order the names were first met.
// Uniqueness is by name, not by address, since each name has its own conversation to write to.
QList<std::pair<QString, QString>> MainPageState::_nameChangeTargets(const QVariantMap &onlineDevices)
{
    QList<std::pair<QString, QString>> peers;
    // With Ann paired at address A, in a receiver session at B and online at C, the result is one
    // entry, Ann at B: the session replaces A, and the online pass, with replace false, leaves B
    // alone.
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
    // The peer we paired with, then the peers paired with us (the later
    // address of a name wins), then saved devices online under other names.
    const QString pairedIp = SessionPair::peerIp().value_or(QString());
    const QString pairedName = SessionPair::peerName().value_or(QString());
    if (SessionPair::isConnected() && !pairedIp.isEmpty() && !pairedName.isEmpty())
        put(pairedName, pairedIp, true);
    for (const QVariantMap &s : ReceiverSessionService::getAll()) {
        const QString ip = s.value(ReceiverSessionService::keyIp).toString();
        const QString name = s.value(ReceiverSessionService::keyName).toString();
        if (!ip.isEmpty() && !name.isEmpty())
            put(name, ip, true);
    }
    for (auto it = onlineDevices.cbegin(); it != onlineDevices.cend(); ++it) {
        const QString ip = it.value().toString();
        if (!ip.isEmpty())
            put(it.key(), ip, false);
    }
    return peers;
}

void MainPageState::_tellPeersOfRename(const QString &oldName, const QString &newName,
                                       const QVariantMap &onlineDevices)
{
    // Also covers a stored name that reads back the same after the write: no peer is told and no
    // history line is added.
    if (newName == oldName)
        return;
    const QList<std::pair<QString, QString>> peers = _nameChangeTargets(onlineDevices);
    for (const auto &[name, ip] : peers)
        DisconnectNotifier::notifyNameChange(ip, newName);
    // Read once, so the lines in all the conversations carry the same time.
    const QDateTime now = AppClock::now();
    for (const auto &[name, ip] : peers) {
        TransferRecord record;
        record.fileName = QStringLiteral("You changed your name from %1 to %2").arg(oldName, newName);
        record.sent = true;
        record.otherDevice = name;
        record.time = now;
        record.isSystemMessage = true;
        TransferHistory::add(record);
    }
}

QCoro::Task<> MainPageState::_renameThisDevice(QString answer)
{
    // The page may be destroyed during any of the waits below, so its state is reached through
    // this pointer afterwards.
    QPointer<MainPageState> self(this);
    answer = answer.trimmed();
    if (const std::optional<QString> problem = DeviceIdentity::nameProblem(answer)) {
        qDebug().noquote() << QStringLiteral("[NameUpdate] new name refused: %1").arg(*problem);
        co_return;
    }
    // A local copy lives in the coroutine's frame, so the second read below doesn't need the page.
    auto nameSource = m_options.nameSource;
    // Must be read before setName, or the old name is lost for the comparison and the history
    // text.
    const QString oldName = co_await nameSource();
    co_await DeviceIdentity::setName(answer);
    if (self)
        self->_loadIdentity();
    const QString newName = co_await nameSource();
    // If the page is gone the map is empty, leaving just the session peers as targets.
    const QVariantMap online = self ? self->_onlineTrusted : QVariantMap();
    _tellPeersOfRename(oldName, newName, online);
}

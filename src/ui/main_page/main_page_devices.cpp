// "SAVED DEVICES" and "ACTIVE CONNECTIONS" on the main page: what each tile
// shows (address, online, type, platform; name, address, window left) and
// the conversation pages their buttons open.
//
// Both lists are read fresh with every redraw. The readers run while QML
// evaluates its bindings, so they never change state that would ask for a
// redraw in the middle of one: the sender session is read from its raw
// fields (an expired session counts as gone; SessionPair clears it on the
// next isConnected() elsewhere), and ReceiverSessionService::getAll drops
// expired sessions without its callback.
//
// The countdown of a live connection ticks in the view once per second, per
// entry; its text comes from LiveCountdown (QML singleton, below) so that it
// reads the app's one clock.
//
// The actions that change a device or a session (edit, remove, window,
// disconnect) are the core's (PresenceService, presence_devices.cpp); the
// page forwards the taps and keeps the dialogs.

#include "ui/main_page/main_page_state.h"

#include "app/toast_service.h"
#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_protocol.h"
#include "platform/app_clock.h"
#include "ui/carried/carried_files.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QSet>

#include <algorithm>

namespace {

const QString kTrustBrokenResult = QStringLiteral("trust_broken");
const QString kTrustRemovedToast = QStringLiteral("A device was removed from your trusted list");

// The sender-side session while it lasts.
struct SenderSession
{
    QString ip;
    QString name;
    std::optional<QDateTime> expiresAt; // none while the session is trusted
};

std::optional<SenderSession> liveSenderSession()
{
    const auto ip = SessionPair::peerIp();
    if (!ip)
        return std::nullopt;
    const auto expiresAt = SessionPair::expiresAt();
    if (expiresAt && !(AppClock::now() < *expiresAt))
        return std::nullopt;
    return SenderSession{*ip, SessionPair::peerName().value_or(QString()), expiresAt};
}

// A saved record's type; records written before types existed derive it
// from their icon.
QString recordType(const QVariantMap &record)
{
    const QString type = record.value(TrustedDeviceService::keyType).toString();
    if (!type.isEmpty())
        return type;
    return record.value(TrustedDeviceService::keyIcon).toString() == TrustedDeviceService::iconComputer
               ? TrustedDeviceService::typeMyDevice
               : TrustedDeviceService::typeFriend;
}

// The port a live connection's page talks to: the background server for a
// peer that is trusted, or was demoted (it reached us as a saved device
// before), else its receive-mode server.
quint16 livePagePort(const QString &name, bool isTrusted)
{
    return isTrusted || DemotedDeviceService::isDemoted(name) ? WireProtocol::BackgroundPort
                                                              : WireProtocol::ReceiveModePort;
}

QVariantMap liveEntry(const QString &id, const QString &name, const QString &ip, bool isTrusted,
                      const std::optional<QDateTime> &expiresAt)
{
    return {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("ip"), ip},
        {QStringLiteral("isTrusted"), isTrusted},
        {QStringLiteral("expiresAtMs"), expiresAt ? expiresAt->toMSecsSinceEpoch() : qint64(0)},
        {QStringLiteral("port"), int(livePagePort(name, isTrusted))},
    };
}

std::optional<QString> nonEmpty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

// The countdown of a live connection's window: "{m}:{ss}" of the time left
// on the app's clock, whole minutes with no hour part (a four-hour window
// starts at 239:59 and more), "0:00" once the window has passed. The view
// asks for it once per second.
class LiveCountdown : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    static QString format(qint64 remainingMs)
    {
        if (remainingMs < 0)
            return QStringLiteral("0:00");
        const qint64 seconds = remainingMs / 1000;
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }

    // The countdown to `expiresAtMs` (milliseconds since the epoch).
    Q_INVOKABLE QString text(double expiresAtMs) const { return format(qint64(expiresAtMs) - AppClock::nowMs()); }
};

namespace {

// Views import it as `import Wispernest.Devices 1.0`.
void registerLiveCountdown()
{
    qmlRegisterSingletonType<LiveCountdown>("Wispernest.Devices", 1, 0, "LiveCountdown",
                                            [](QQmlEngine *, QJSEngine *) -> QObject * { return new LiveCountdown; });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerLiveCountdown)

QVariantList MainPageState::savedDeviceTiles() const
{
    QVariantList tiles;
    for (const QVariant &entry : m_core->_trustedDevices) {
        const QVariantMap record = entry.toMap();
        const QString name = record.value(TrustedDeviceService::keyName).toString();
        QString label = record.value(TrustedDeviceService::keyLabel).toString();
        if (label.isEmpty())
            label = name;
        QString platform = m_core->_devicePlatforms.value(name).toString();
        if (platform.isEmpty())
            platform = record.value(TrustedDeviceService::keyPlatform).toString();
        const QString address = PresenceService::currentAddress(name, m_core->_onlineTrusted);
        tiles.append(QVariantMap{
            {QStringLiteral("name"), name},
            {QStringLiteral("label"), label},
            {QStringLiteral("type"), recordType(record)},
            {QStringLiteral("platform"), platform},
            {QStringLiteral("address"), address},
            {QStringLiteral("online"), !address.isEmpty() && m_core->_networkType != NetworkType::none},
        });
    }
    return tiles;
}

QVariantList MainPageState::liveConnections() const
{
    QSet<QString> savedNames;
    for (const QVariant &entry : m_core->_trustedDevices)
        savedNames.insert(entry.toMap().value(TrustedDeviceService::keyName).toString());

    QVariantList entries;
    const std::optional<SenderSession> sender = liveSenderSession();
    if (sender && !savedNames.contains(sender->name)) {
        entries.append(liveEntry(QStringLiteral("sender-") + sender->ip, sender->name, sender->ip,
                                 !sender->expiresAt.has_value(), sender->expiresAt));
    }
    for (const QVariantMap &session : ReceiverSessionService::getAll()) {
        const QString ip = session.value(ReceiverSessionService::keyIp).toString();
        const QString name = session.value(ReceiverSessionService::keyName).toString();
        if ((sender && sender->ip == ip) || savedNames.contains(name))
            continue;
        const QVariant expires = session.value(ReceiverSessionService::keyExpiresAt);
        const std::optional<QDateTime> expiresAt =
            expires.isValid() && !expires.isNull() ? std::optional(expires.toDateTime()) : std::nullopt;
        entries.append(liveEntry(QStringLiteral("receiver-") + ip, name, ip,
                                 session.value(ReceiverSessionService::keyIsTrusted).toBool(), expiresAt));
    }
    return entries;
}

void MainPageState::_sendToTrusted(const QString &address, const QString &name, const QString &label)
{
    if (ConnectionPage::_openDevices.contains(name))
        return;
    // Files handed in from outside go with the first saved device opened:
    // its page offers them in the media send sheet, and the floating
    // thumbnail goes.
    const QList<PickedFile> taken = CarriedFiles::take();
    if (!taken.isEmpty())
        redraw();
    ConnectionPageState *opened =
        openConnectionPage({name, nonEmpty(label), nonEmpty(address), true, WireProtocol::BackgroundPort,
                            CarriedFiles::toVariantList(taken)});
    if (!opened) {
        // No page took them: they stay carried.
        if (!taken.isEmpty())
            CarriedFiles::set(taken);
        return;
    }
    // The peer no longer trusts us: its record is gone from the store, so
    // the list must follow. The plain redraw comes with `closed`.
    QPointer<MainPageState> self(this);
    connect(opened, &ConnectionPageState::closeRequested, this, [self](const QString &result) {
        if (!self || !self->m_mounted || result != kTrustBrokenResult)
            return;
        self->_loadTrustedDevices();
        ToastService::show(kTrustRemovedToast);
    });
}

void MainPageState::openOfflineTrusted(const QString &name, const QString &label)
{
    openConnectionPage({name, nonEmpty(label), std::nullopt, true, WireProtocol::BackgroundPort, {}});
}

void MainPageState::openLiveConnection(const QString &name, const QString &ip, bool isTrusted, int port)
{
    // The entry carries its port; anything that is not a port falls back to
    // the entry's rule.
    const quint16 pagePort = port > 0 && port <= 0xFFFF ? quint16(port) : livePagePort(name, isTrusted);
    openConnectionPage({name, std::nullopt, nonEmpty(ip), isTrusted, pagePort, {}});
}

// --- Editing a saved device

void MainPageState::_editTrustedDevice(const QVariantMap &record)
{
    const QString name = record.value(TrustedDeviceService::keyName).toString();
    if (name.isEmpty())
        return;
    const QString type = recordType(record);
    const bool autoAccept = TrustedDeviceService::getAutoAccept(name);
    if (!m_mounted)
        return;
    Q_EMIT editDeviceRequested(name, type, autoAccept);
}

void MainPageState::_saveTrustedDevice(const QString &name, const QString &type, bool autoAccept)
{
    m_core->presence()._saveTrustedDevice(name, type, autoAccept);
}

void MainPageState::removeTrustedDevice(const QString &name)
{
    if (!name.isEmpty())
        m_core->presence()._removeTrustedDevice(name);
}

void MainPageState::_editSheetClosed()
{
    if (m_mounted)
        redraw();
}

// --- Connection windows and disconnecting

void MainPageState::_showAdjustDialog(const QString &id, const QString &name, double expiresAtMs)
{
    if (!m_mounted || !PresenceService::isLiveId(id))
        return;
    Q_EMIT adjustDialogRequested(id, name, _adjustInitialMinutes(expiresAtMs));
}

int MainPageState::_adjustInitialMinutes(double expiresAtMs) const
{
    if (expiresAtMs <= 0)
        return kAdjustMinMinutes;
    const qint64 remainingMs = qint64(expiresAtMs) - AppClock::nowMs();
    // Whole minutes, rounded down (towards the past for a window that ended).
    const qint64 minutes = remainingMs >= 0 ? remainingMs / 60'000 : -1;
    return int(std::clamp<qint64>(minutes, kAdjustMinMinutes, kAdjustMaxMinutes));
}

QString MainPageState::_formatDuration(int minutes) const
{
    if (minutes < 60)
        return QStringLiteral("%1m").arg(minutes);
    const int hours = minutes / 60;
    const int rest = minutes % 60;
    return rest == 0 ? QStringLiteral("%1h").arg(hours) : QStringLiteral("%1h %2m").arg(hours).arg(rest);
}

void MainPageState::adjustLiveConnection(const QString &id, int minutes)
{
    m_core->presence()._onAdjust(id, minutes);
}

void MainPageState::disconnectLiveConnection(const QString &id)
{
    m_core->presence()._onDisconnect(id);
}

#include "main_page_devices.moc"

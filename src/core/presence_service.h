#pragma once

// Presence: who and where this device is, which saved devices are online and
// where, and what the peers tell us about themselves. It owns the presence
// notices on the background server (announce, disconnect, connection window,
// trust revoked, name change), the scanner's hooks (sweeps and heartbeats),
// the identity refresh, the connectivity listener, this device's rename and
// the protocol side of editing saved devices and live connections.
//
// It runs whether or not a window exists: state lives in the core, changes
// end in a (coalesced) core.changed(), and the notices a user should see go
// to core.person(). Split over presence_*.cpp beside this header, one file
// per concern.

#include "net/http_server.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <utility>

class AppCore;

class PresenceService : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRefreshIntervalMs = 30'000;

    explicit PresenceService(AppCore &core);
    ~PresenceService() override;

    // Start-up steps of presence, in order: identity, its 30-second refresh,
    // connectivity (when watched) and the scanner hooks. stop() undoes them
    // and leaves the service inert: results that arrive later are dropped.
    void startWatching();
    void stop();
    bool live() const { return !m_stopped; }

    // --- Identity (presence_identity.cpp)
    // Reads the name and then the network, and publishes them; an empty
    // address reads "No connection".
    QCoro::Task<> _loadIdentity();
    QTimer *_refreshTimer = nullptr;
    // Reads the saved devices into the core and publishes them.
    QCoro::Task<> _loadTrustedDevices();
    // Reads the current connectivity and subscribes to its changes.
    QCoro::Task<> _initConnectivity();
    // The connectivity listener, run with every new list of kinds.
    void _onConnectivityChanged(const QStringList &kinds);
    QMetaObject::Connection _connectivitySub;
    // Back in the foreground or back online: tell saved devices where we
    // are and look around (the Scan chip's steps).
    void _onReturnToActive();
    // The Scan chip: announce to saved devices (when servers run), clear the
    // heartbeat triggers, sweep now.
    void _scan();

    // --- Renaming this device (presence_identity.cpp)
    // Renames this device to `answer` (empty: a generated name), reloads the
    // identity, and when the name changed tells every peer in touch (sender
    // session, receiver sessions, saved devices online) and adds "You
    // changed your name from {old} to {new}" to each one's history.
    QCoro::Task<> _renameThisDevice(QString answer);
    // The peers a rename is told to, peer name -> address in telling order:
    // the sender-side session's peer, then every receiver session with a
    // name and an address (a later address of a name wins), then every
    // entry of `onlineDevices` with an address whose name is not there yet.
    static QList<std::pair<QString, QString>> _nameChangeTargets(const QVariantMap &onlineDevices);
    // Unless the names are equal: a name notice to each of those peers (not
    // waited for) and, in each one's history, the line "You changed your
    // name from {old} to {new}" (one time stamp for all).
    static void _tellPeersOfRename(const QString &oldName, const QString &newName, const QVariantMap &onlineDevices);
    // A saved peer's new name: its history moves to it, with the line
    // "{old} changed their name to {new}".
    static QCoro::Task<> _moveHistoryToNewName(QString oldName, QString newName);

    // --- Notices on the background server (presence_service.cpp)
    // A notice acts only on what the address it came from may speak for,
    // and every one is answered 200 "ok" whatever happened, so a sender
    // learns nothing from the reply (trust revoked: a body that is not a
    // JSON object gets the framework's 500).
    void _addBgRoutes(HttpServer &server);
    QCoro::Task<HttpResponse> _handleAnnounce(const HttpRequest &request);
    QCoro::Task<HttpResponse> _handleDisconnect(const HttpRequest &request);
    QCoro::Task<HttpResponse> _handleSettings(const HttpRequest &request);
    QCoro::Task<HttpResponse> _handleDemoteTrust(const HttpRequest &request);
    QCoro::Task<HttpResponse> _handleNameUpdate(const HttpRequest &request);
    // After a connection ended: forgets sweep misses and nearby devices,
    // stops the scanner and, _postDisconnectResetDelay later, starts it
    // afresh (a core that runs no servers only stops it). stop() takes the
    // pending restart with it.
    void _postDisconnectReset();
    void _restartScannerAfterDisconnect();
    static inline std::chrono::milliseconds _postDisconnectResetDelay{1000};
    QTimer _postDisconnectRestart;
    // One heartbeat round: device name -> answered. Misses count towards
    // offline (3); the first starts one recovery sweep.
    QCoro::Task<> _processHeartbeatResult(QMap<QString, bool> results);
    // core.changed() for presence notices: at once when none ran in the last
    // kPresenceRedrawGapMs, else once at the end of that gap, so a burst of
    // notices costs a few redraws rather than one each.
    void _presenceRedraw();
    static constexpr int kPresenceRedrawGapMs = 100;
    QTimer *_presenceRedrawGap = nullptr;
    bool _presenceRedrawPending = false;

    // --- Sweeps (presence_sweep.cpp)
    // Merges one sweep's devices into the saved/online/nearby lists and
    // disconnects session peers that six sweeps in a row missed.
    QCoro::Task<> _processScanResult(QList<QVariantMap> results);
    // The saved device `oldName`, which holds a pairing secret, may be the
    // device answering at its proven address `ip` as `newName` (it renamed
    // itself while its notice could not reach us): asks it, once per name
    // and address, to prove the secret under the new name; only then do its
    // record, history and online state move to the new name. `platform`,
    // when known, becomes its platform with the proof. Not awaited.
    QCoro::Task<> _proveRenamedDevice(QString oldName, QString newName, QString ip, QString platform = {});
    // The saved device `name`, which holds a pairing secret, answered or
    // spoke at `ip` without a proof: asks it to prove the secret there; only
    // then is it shown online and probed there. Not awaited.
    QCoro::Task<> _proveFoundAt(QString name, QString ip, QString platform);
    // Devices with a pairing secret held to be at an address that one of
    // `results` shows answering under another name leave that address.
    void _leaveAnsweredAddresses(const QList<QVariantMap> &results);
    void _installScannerHooks();
    void _clearScannerHooks();

    // --- Saved devices and live connections (presence_devices.cpp)
    // Stores the type and the auto-accept flag (always off for "mydevice"),
    // ends the per-session acceptance of an online device whose flag is now
    // off, and reloads the saved devices.
    void _saveTrustedDevice(const QString &name, const QString &type, bool autoAccept);
    // Revokes the trust of a saved device: demoted and removed, its open
    // sessions become temporary ones, the device is told (when an address
    // is known) and this device announces itself and looks around again.
    QCoro::Task<> _removeTrustedDevice(QString name);
    // Tells the device at `peerIp` that this device no longer trusts it.
    QCoro::Task<> _notifyDemotion(QString peerIp, QString myName, std::optional<QByteArray> proof = std::nullopt);
    // Gives the live entry's session (`id` "sender-{ip}" / "receiver-{ip}")
    // an end `minutes` from now, publishes, then tells the peer the new
    // window. Nothing when the session is gone.
    QCoro::Task<> _onAdjust(QString id, int minutes);
    // `id` names a live entry ("sender-{ip}" or "receiver-{ip}").
    static bool isLiveId(const QString &id);
    // Ends the entry's session here (and, for the receive-mode sender, the
    // receive-mode server), publishes, tells the peer and resets the scanner.
    QCoro::Task<> _onDisconnect(QString id);
    // The window dialog's range, in minutes.
    static constexpr int kAdjustMinMinutes = 5;
    static constexpr int kAdjustMaxMinutes = 240;
    // Where saved device `name` can be reached now: the address it was last
    // seen online at (`onlineTrusted`), else the address of a receiver
    // session under its name, else the live sender session's peer address
    // when that peer has its name; "" when nowhere.
    static QString currentAddress(const QString &name, const QVariantMap &onlineTrusted);

Q_SIGNALS:
    // An identity load has written its result.
    void identityLoaded();

private:
    AppCore &m_core;
    bool m_stopped = false;
};

#pragma once

// The main page's state: the hub of the app. It lives from the first frame to
// the end of the process, owns the background server (4569) and the
// receive-mode server (4567), holds the live lists the main page draws, and
// installs the static hooks through which process-wide services ask it to
// redraw.
//
// Fields keep the names the rest of the system uses. Operations are defined
// beside this header, one file per concern (main_page_receive.cpp,
// main_page_devices.cpp, ...); this header shows the whole hub. Presence
// (notices, sweeps, heartbeats, identity, rename, saved-device edits) runs in
// the core's PresenceService; the page forwards taps to it and shows its
// notices as the core's Person.
//
// "Redraw" = change fields, then redraw(): every property QML reads shares
// the one `redrawn` notification, and the page rebuilds from the fields.
// "Mounted" = not torn down yet. An asynchronous step holds the page by
// QPointer and, after every co_await, returns when the page is gone or no
// longer mounted.

#include "core/app_core.h"
#include "core/pairing_service.h"
#include "core/person.h"
#include "core/presence_service.h"
#include "net/http_server.h"
#include "pairing/wire_messages.h"
#include "pairing/wire_protocol.h"
#include "presence/network_detector.h"
#include "ui/connection_page/connection_page_state.h"
#include "ui/desktop_notices.h"
#include "ui/dialog_request.h"
#include "ui/main_page/nearby_device_model.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class MainPageState : public QObject, public Person
{
    Q_OBJECT
    // First, so that the aliases below can bind to the core.
    std::unique_ptr<AppCore> m_ownedCore;
    AppCore *m_core = nullptr;

    Q_PROPERTY(QString deviceName READ deviceName NOTIFY redrawn)
    Q_PROPERTY(QString localIp READ localIp NOTIFY redrawn)
    Q_PROPERTY(QString networkType READ networkType NOTIFY redrawn)
    Q_PROPERTY(bool hasNetwork READ hasNetwork NOTIFY redrawn)
    Q_PROPERTY(QVariantList trustedDevices READ trustedDevices NOTIFY redrawn)
    Q_PROPERTY(QVariantList nearbyDevices READ nearbyDevices NOTIFY redrawn)
    Q_PROPERTY(QVariantMap onlineTrusted READ onlineTrusted NOTIFY redrawn)
    Q_PROPERTY(QVariantMap devicePlatforms READ devicePlatforms NOTIFY redrawn)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY redrawn)
    Q_PROPERTY(bool scanWindowOpen READ scanWindowOpen NOTIFY redrawn)
    Q_PROPERTY(bool receiveMode READ receiveMode NOTIFY redrawn)
    Q_PROPERTY(bool showQr READ showQr NOTIFY redrawn)
    Q_PROPERTY(QString pin READ pin NOTIFY redrawn)
    Q_PROPERTY(QString senderName READ senderName NOTIFY redrawn)
    Q_PROPERTY(QString senderIp READ senderIp NOTIFY redrawn)
    Q_PROPERTY(QString senderPlatform READ senderPlatform NOTIFY redrawn)
    Q_PROPERTY(bool senderConnected READ senderConnected NOTIFY redrawn)
    Q_PROPERTY(bool senderShutOut READ senderShutOut NOTIFY redrawn)
    // The scanner's sweep timer is active (the scan window is open).
    Q_PROPERTY(bool scannerRunning READ scannerRunning NOTIFY redrawn)
    // m_core->_nearbyDevices as a list model, refreshed with every redraw.
    Q_PROPERTY(NearbyDeviceModel *nearbyModel READ nearbyModel CONSTANT)
    // Receive mode: the PIN dialog is showing; the text its QR code carries.
    Q_PROPERTY(bool pinDialogOpen READ pinDialogOpen NOTIFY redrawn)
    Q_PROPERTY(QString qrPayload READ qrPayload NOTIFY redrawn)
    // The two lists above discovery (see savedDeviceTiles, liveConnections).
    Q_PROPERTY(QVariantList savedDeviceTiles READ savedDeviceTiles NOTIFY redrawn)
    Q_PROPERTY(QVariantList liveConnections READ liveConnections NOTIFY redrawn)

public:
    // What the page's core starts (AppCore::Options).
    using Options = AppCore::Options;

    static constexpr int kRefreshIntervalMs = PresenceService::kRefreshIntervalMs;

    // A page on `core`, which outlives it; or a page with a core of its own
    // (tests, and a page made without one).
    explicit MainPageState(AppCore &core, QObject *parent = nullptr);
    explicit MainPageState(QObject *parent = nullptr);
    MainPageState(const Options &options, QObject *parent = nullptr);
    AppCore &core() const { return *m_core; }
    ~MainPageState() override;

    // The page shown now, or null (set by initState, cleared by teardown).
    static inline MainPageState *_instance = nullptr;

    // The init step, run once when the main page is first shown.
    Q_INVOKABLE void initState();
    // Teardown: clears hooks, stops timers, closes the servers. Runs once;
    // the destructor runs it if nobody did.
    void teardown();
    bool mounted() const { return m_mounted; }
    // Asks the view to rebuild from the fields.
    void redraw() { Q_EMIT redrawn(); }

    // --- The view's own fields. The protocol's state lives in the core
    // (core()), which the getters below read.
    bool _showQr = false;
    std::function<void()> _pinDialogRedraw;
    QPointer<QObject> _pinDialogContext; // the open PIN dialog, to close it

    // --- Operations
    // Presence (identity, saved devices, return to activity) runs in the
    // core's PresenceService; these forward to it for the page's own steps.
    QCoro::Task<> _loadIdentity() { return m_core->presence()._loadIdentity(); }
    QCoro::Task<> _loadTrustedDevices() { return m_core->presence()._loadTrustedDevices(); }
    void _onReturnToActive() { m_core->presence()._onReturnToActive(); }
    // BEGIN settings section
    // The "Settings" button: a settings page state that reloads this page's
    // identity on a change and when it closes, and reads m_core->_onlineTrusted
    // (main_page_settings.cpp). The view pushes it on settingsPageRequested.
    Q_INVOKABLE void openSettingsPage();
    // END settings section
    // The app-lifecycle observer.
    void _onAppStateChanged(Qt::ApplicationState state);

    Q_INVOKABLE void _openWifiSettings();
    Q_INVOKABLE void _openHotspotSettings();

    // --- Sweeps: the Scan chip (the sweep runs in PresenceService).
    Q_INVOKABLE void _scan() { m_core->presence()._scan(); }

    // --- Background server (main_page_bg_server.cpp)
    // Starts the server on _bgServerPort unless it runs; logs a failure and
    // leaves m_core->_bgServer unset.
    QCoro::Task<> _startBgReceiveServer();
    // Restarts the core's background server, if it is not running.
    static QCoro::Task<> ensureBgServerRunning();
    // Where the background server listens; loopback tests use 127.0.0.1 and
    // an ephemeral port.
    static inline quint16 &_bgServerPort = AppCore::_bgServerPort;
    static inline QHostAddress &_bgServerAddress = AppCore::_bgServerAddress;

    // --- Sender-side pairing (main_page_pairing.cpp)
    // The core's PIN pairing with a nearby device (PairingService); once its
    // save question closed, carried files go to the peer's conversation page.
    QCoro::Task<> _pairWithNearby(QVariantMap device);
    // The "Connect" button: starts _pairWithNearby without waiting.
    Q_INVOKABLE void _connectToNearby(const QVariantMap &device);
    // Opens the sender's PIN dialog for `name` and gives what was typed, or
    // nothing on "Cancel" (or when the page went away meanwhile).
    QCoro::Task<std::optional<QString>> _askSenderPin(QString name);
    // The PIN dialog's answer to request `requestId`.
    Q_INVOKABLE void _answerSenderPin(int requestId, bool confirmed, const QString &text);
    // Shows the "Could not connect" dialog with `message`.
    void _showPairingError(const QString &message);
    // The classify dialog's answer to request `requestId`: "mydevice",
    // "friend", or anything else ("later") for "Decide Later".
    Q_INVOKABLE void _answerInitiatorClassify(int requestId, const QString &choice);
    // Where peers' receive-mode servers listen.
    static inline quint16 &_pairingPort = PairingService::_pairingPort;

    // --- Person, for pairing (main_page_pairing.cpp): the PIN and the save
    // questions open today's dialogs, failures the pairing error dialog.
    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override;
    QCoro::Task<QString> askHowToSave(QString deviceName, bool replacing) override;
    QCoro::Task<QString> askHowToSaveAfterPairing(QString deviceName, bool replacing, PairingSide side) override;
    void tellPairingFailed(const QString &message) override;
    // The connection notices are in the presence section, the offers in the
    // receiving section.

    // --- Receive mode and the receiving side of pairing (main_page_receive.cpp)
    // The protocol is the core's PairingService; the page forwards to it and
    // presents the PIN dialog it wants open.
    QCoro::Task<> _startDiscoverableServer() { return m_core->pairing()._startDiscoverableServer(); }
    void _stopDiscoverableServer() { m_core->pairing()._stopDiscoverableServer(); }
    // The receive-mode switch.
    Q_INVOKABLE void _setReceiveMode(bool on) { m_core->pairing()._setReceiveMode(on); }
    QCoro::Task<> _initLocalState() { return m_core->pairing()._initLocalState(); }
    void _installSessionHooks() { m_core->pairing()._installSessionHooks(); }
    void _clearSessionHooks() { m_core->pairing()._clearSessionHooks(); }
    // Shows the PIN dialog and waits for it to close; the service then asks
    // how to save a verified sender or forgets an unverified one, and draws
    // a new PIN.
    QCoro::Task<> _showPinDialog();
    // Asks how to save `name` after a pairing on this side and applies the
    // answer (PairingService::_showSaveDeviceDialog); returns once the
    // question is on screen.
    void _showSaveDeviceDialog(const QString &name, const QString &ip, const QString &platform,
                               std::optional<QByteArray> secret = std::nullopt, bool challenges = false);
    // Closes the open PIN dialog through its view.
    void _closePinDialog();
    // The view of the PIN dialog: it reports itself once shown and again
    // when closed (any way); the QR/PIN toggle flips _showQr.
    Q_INVOKABLE void _pinDialogShown(QObject *dialog);
    Q_INVOKABLE void _pinDialogClosed();
    Q_INVOKABLE void _toggleQr();
    // The save question's answer to request `requestId`: "mydevice",
    // "friend", or "" for "Decide Later".
    Q_INVOKABLE void _answerSaveDevice(int requestId, const QString &choice);
    // `text` as a QR code image (180 units square, 10-unit quiet margin).
    Q_INVOKABLE QString qrCodeDataUrl(const QString &text) const;
    // The wrong-PIN lockout and the knock (PairingService).
    // Seconds left of the pause of /verify, 0 when there is none.
    Q_INVOKABLE int pairingPauseSecondsLeft() const { return m_core->pairing().pairingPauseSecondsLeft(); }
    // Where the receive-mode server listens.
    static inline quint16 &_discoverableServerPort = PairingService::_discoverableServerPort;
    static inline QHostAddress &_discoverableServerAddress = PairingService::_discoverableServerAddress;
    // Follows the pairing service's PIN dialog wishes, and answers its
    // questions as the person (attached until teardown). Run by setUp.
    void _connectPairing();

    // --- Conversation pages (main_page_connections.cpp)
    // Opens the conversation page described by `page`, unless the main page
    // is gone or a page for that name is open; the main page redraws when
    // it closes. Gives the new page's state, or null.
    ConnectionPageState *openConnectionPage(ConnectionPage page);
    // "Open" on a paired nearby tile: the receive-mode session's page (4567).
    Q_INVOKABLE void openNearbyConnection(const QVariantMap &device);

    // --- Saved devices and live connections (main_page_devices.cpp)
    // One entry per saved device, in list order, as its tile shows it:
    // "name", "label", "type" ("mydevice"/"friend", with the icon fallback),
    // "platform", "address" ("" when none) and "online".
    QVariantList savedDeviceTiles() const;
    // The live sessions with devices that are not saved, sender entry first:
    // "id" ("sender-{ip}" / "receiver-{ip}"), "name", "ip", "isTrusted",
    // "expiresAtMs" (0 when none) and "port" (the page port for Open).
    QVariantList liveConnections() const;
    // "Open" on an online saved device: its page on 4569 with the carried
    // files; a page closed with "trust_broken" reloads the saved devices
    // and shows the toast.
    Q_INVOKABLE void _sendToTrusted(const QString &address, const QString &name, const QString &label);
    // "Offline" on a saved device: its page without an address.
    Q_INVOKABLE void openOfflineTrusted(const QString &name, const QString &label);
    // "Open" on a live connection entry.
    Q_INVOKABLE void openLiveConnection(const QString &name, const QString &ip, bool isTrusted, int port);

    // --- Presence messages on the background server (main_page_presence.cpp)
    // BEGIN presence section
    // The two notices: "Connection ended" and "Connection time updated",
    // told by the core (Person). Nothing when the page is gone; never waits
    // for the dialog. At most one of each is open: a notice that comes while
    // its dialog shows replaces the dialog's text, so a peer that floods
    // cannot stack dialogs.
    void tellConnectionEnded(const QString &deviceName) override;
    void tellConnectionTimeUpdated(const QString &deviceName, int minutes) override;
    // The view reports that a notice dialog closed.
    Q_INVOKABLE void _disconnectDialogClosed();
    Q_INVOKABLE void _timeAdjustDialogClosed();
    // The open notices' texts ("" when closed).
    Q_PROPERTY(QString disconnectDialogText READ disconnectDialogText NOTIFY presenceDialogsChanged)
    Q_PROPERTY(QString timeAdjustDialogText READ timeAdjustDialogText NOTIFY presenceDialogsChanged)
    QString disconnectDialogText() const { return _disconnectDialogText; }
    QString timeAdjustDialogText() const { return _timeAdjustDialogText; }
    QString _disconnectDialogText;
    QString _timeAdjustDialogText;
    bool _disconnectDialogOpen = false;
    bool _timeAdjustDialogOpen = false;
    // END presence section

    // --- Editing saved devices, connection windows, disconnecting (main_page_devices.cpp)
    // BEGIN devices section
    // The "Edit" chip on a saved device (`record` as stored, or its tile):
    // works out its type and auto-accept flag and asks the view for the
    // edit sheet (editDeviceRequested), if the page is still shown.
    Q_INVOKABLE void _editTrustedDevice(const QVariantMap &record);
    // The sheet's "Save" (PresenceService::_saveTrustedDevice).
    Q_INVOKABLE void _saveTrustedDevice(const QString &name, const QString &type, bool autoAccept);
    // The sheet's "Remove": starts PresenceService::_removeTrustedDevice.
    Q_INVOKABLE void removeTrustedDevice(const QString &name);
    // The edit sheet closed, whichever way: redraw.
    Q_INVOKABLE void _editSheetClosed();

    // The "⏱" button of a live connection entry (`id` "sender-{ip}" or
    // "receiver-{ip}"): asks the view for the window dialog
    // (adjustDialogRequested) with the value it starts at.
    Q_INVOKABLE void _showAdjustDialog(const QString &id, const QString &name, double expiresAtMs);
    // Where the window dialog's slider starts: the whole minutes left,
    // kept within 5..240; 5 without an end (`expiresAtMs` 0).
    Q_INVOKABLE int _adjustInitialMinutes(double expiresAtMs) const;
    // "5m", "1h", "2h 5m".
    Q_INVOKABLE QString _formatDuration(int minutes) const;
    // The dialog's "Apply" and the entry's disconnect button; they start
    // PresenceService::_onAdjust / _onDisconnect.
    Q_INVOKABLE void adjustLiveConnection(const QString &id, int minutes);
    Q_INVOKABLE void disconnectLiveConnection(const QString &id);
    // The window dialog's range, in minutes.
    static constexpr int kAdjustMinMinutes = PresenceService::kAdjustMinMinutes;
    static constexpr int kAdjustMaxMinutes = PresenceService::kAdjustMaxMinutes;
    // END devices section

    // --- Receiving files and texts (main_page_transfers.cpp)
    // The core's receiving service (core/receive_service.h) takes offers and
    // payloads on both servers; the page is the person it asks and tells.
    // An offer: the request dialog (fileRequestDialogRequested), shown over
    // whatever page the window shows, and a desktop notice while the window
    // is away (DesktopNotices); answered through _answerFileRequest /
    // _dismissFileRequest or the notice's actions, after which
    // fileRequestClosed closes the dialog. Accepting opens the sender's
    // conversation page. Offers are heard whichever page is shown, and
    // with the window hidden: only a page torn down declines unasked.
    QCoro::Task<IncomingAnswer> askFileRequest(IncomingQuestion question) override;
    // The "Received: {file name}" toast, unless the sender's conversation
    // page is open; a tap opens the sender's page. A desktop notice while
    // the window is away.
    void tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                      bool isTrusted) override;
    // The request dialog's answer to request `requestId`; a dialog closed
    // without a choice answers through _dismissFileRequest.
    Q_INVOKABLE void _answerFileRequest(int requestId, bool accepted, bool autoAccept);
    Q_INVOKABLE void _dismissFileRequest(int requestId);

    const Options &options() const { return m_options; }
    // The window's desktop notices (desktop_notices.h).
    DesktopNotices *notices() const { return m_notices; }

    // --- Property readers
    QString deviceName() const { return m_core->_deviceName; }
    QString localIp() const { return m_core->_localIp; }
    QString networkType() const { return networkTypeName(m_core->_networkType); }
    bool hasNetwork() const { return m_core->_networkType != NetworkType::none; }
    QVariantList trustedDevices() const { return m_core->_trustedDevices; }
    QVariantList nearbyDevices() const { return m_core->_nearbyDevices; }
    QVariantMap onlineTrusted() const { return m_core->_onlineTrusted; }
    QVariantMap devicePlatforms() const { return m_core->_devicePlatforms; }
    bool isScanning() const { return m_core->_isScanning; }
    bool scanWindowOpen() const { return m_core->_scanWindowOpen; }
    bool receiveMode() const { return m_core->_receiveMode; }
    bool showQr() const { return _showQr; }
    QString pin() const { return m_core->_pin.value_or(QString()); }
    QString senderName() const { return m_core->_senderName; }
    QString senderIp() const { return m_core->_senderIp; }
    QString senderPlatform() const { return m_core->_senderPlatform; }
    bool senderConnected() const { return m_core->_senderConnected; }
    // The knock the PIN dialog shows came from an address shut out for
    // wrong PINs.
    bool senderShutOut() const { return m_core->pairing().senderShutOut(); }
    bool pinDialogOpen() const { return m_core->pairing()._pinDialogOpen; }
    QString qrPayload() const;
    bool scannerRunning() const;
    NearbyDeviceModel *nearbyModel() const { return m_nearbyModel; }

Q_SIGNALS:
    void redrawn();
    // Emitted when an identity load has written its result (tests, views).
    void identityLoaded();
    // Sender-side pairing dialogs: the view opens the dialog on a request and
    // answers through _answerSenderPin / _answerInitiatorClassify with the
    // request's id.
    void senderPinRequested(int requestId, const QString &name);
    void pairingErrorRequested(const QString &message);
    void initiatorClassifyRequested(int requestId, const QString &name, bool replacing);
    // Receive-mode dialogs: the view shows the PIN dialog on pinDialogRequested,
    // closes it on pinDialogCloseRequested and reports through _pinDialogShown
    // and _pinDialogClosed (which emits pinDialogClosedSignal). The save
    // question opens on saveDeviceRequested and is answered by _answerSaveDevice.
    void pinDialogRequested();
    void pinDialogCloseRequested();
    void pinDialogClosedSignal();
    // `replacing`: a device of that name is saved already, and saving
    // replaces its record (the question says so).
    void saveDeviceRequested(int requestId, const QString &name, bool replacing);
    void saveDeviceAnswered(int requestId, const QString &choice);
    // BEGIN presence signals
    // A notice dialog is to open (its text is in the properties above).
    void disconnectDialogRequested();
    void timeAdjustDialogRequested();
    void presenceDialogsChanged();
    // END presence signals
    // BEGIN devices signals
    // The edit sheet for saved device `name`, its current type and flag.
    void editDeviceRequested(const QString &name, const QString &type, bool autoAccept);
    // The connection window dialog for live entry `id`; answered through
    // adjustLiveConnection.
    void adjustDialogRequested(const QString &id, const QString &name, int initialMinutes);
    // END devices signals
    // A conversation page was opened: the view pushes it.
    void connectionPageRequested(ConnectionPageState *page);
    // BEGIN settings signals
    // The settings page was opened: the view pushes it with this state.
    void settingsPageRequested(QObject *state);
    // END settings signals
    // The receiving side asks: `withAutoAcceptBox` picks the dialog with the
    // checkbox; `friendWording` picks "Always auto-accept files from {name}"
    // over "Auto-accept all transfers from {name} this session".
    void fileRequestDialogRequested(int requestId, const QString &senderName, const QString &fileName,
                                    const QString &sizeLabel, bool withAutoAcceptBox, bool friendWording);
    // Request `requestId` has its answer (from its dialog, a notice, or the
    // page's end): its dialog closes if it is still open.
    void fileRequestClosed(int requestId);

private:
    // The constructors' common steps.
    void setUp();
    // This page ran the core's start-up (its teardown stops the core).
    bool m_startedCore = false;
    const Options &m_options = m_core->options();
    bool m_initialised = false;
    bool m_mounted = true;
    bool m_tornDown = false;
    bool m_wasActive = false;
    QMetaObject::Connection m_appStateSub;
    NearbyDeviceModel *m_nearbyModel = nullptr;
    DesktopNotices *m_notices = nullptr;
    // Open dialog requests by id; each is owned by the coroutine that asked.
    int m_nextDialogRequest = 0;
    QHash<int, QPointer<DialogRequest>> m_openPinRequests;
    QHash<int, QPointer<DialogRequest>> m_openClassifyRequests;
    QHash<int, QPointer<DialogRequest>> m_openFileRequests;
    // The open PIN dialog's close, answered by _pinDialogClosed; owned by
    // the _showPinDialog that waits for it.
    QPointer<DialogRequest> m_pinDialogWait;
    // Ends every question still open as dismissed, at teardown.
    void _dismissOpenDialogs();
    // Open save questions of the receiving side by request id. The answer
    // resumes the asking service at once, inside _answerSaveDevice, so the
    // choice is applied before saveDeviceAnswered goes out.
    struct SaveQuestion;
    QHash<int, SaveQuestion *> m_saveQuestions;
    void _dismissSaveQuestions();
};

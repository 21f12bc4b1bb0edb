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
#include "core/person.h"
#include "core/presence_service.h"
#include "net/http_server.h"
#include "pairing/wire_messages.h"
#include "pairing/wire_protocol.h"
#include "presence/network_detector.h"
#include "ui/connection_page/connection_page_state.h"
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
    // _nearbyDevices as a list model, refreshed with every redraw.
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

    // --- Fields. The protocol's state lives in the core; these names alias
    // it while the operations below move into the core's services.
    QString &_deviceName = m_core->_deviceName;
    QString &_localIp = m_core->_localIp;
    NetworkType &_networkType = m_core->_networkType;
    QPointer<HttpServer> &_bgServer = m_core->_bgServer;
    QVariantList &_trustedDevices = m_core->_trustedDevices;
    QVariantList &_nearbyDevices = m_core->_nearbyDevices;
    QVariantMap &_onlineTrusted = m_core->_onlineTrusted;
    QVariantMap &_devicePlatforms = m_core->_devicePlatforms;
    bool &_isScanning = m_core->_isScanning;
    bool &_receiveMode = m_core->_receiveMode;
    QVariantMap &_scanMisses = m_core->_scanMisses;
    QVariantMap &_heartbeatMisses = m_core->_heartbeatMisses;
    QPointer<HttpServer> &_discoverableServer = m_core->_discoverableServer;
    std::optional<QString> &_pin = m_core->_pin;
    QString &_senderName = m_core->_senderName;
    QString &_senderIp = m_core->_senderIp;
    QString &_senderPlatform = m_core->_senderPlatform;
    bool &_senderConnected = m_core->_senderConnected;
    bool &_pinVerified = m_core->_pinVerified;
    std::optional<QByteArray> &_sessionKey = m_core->_sessionKey;
    std::optional<QByteArray> &_pairingSecret = m_core->_pairingSecret;
    bool &_pairingChallenges = m_core->_pairingChallenges;
    qint64 &_incomingFileSize = m_core->_incomingFileSize;
    QVariantMap &_bgIncomingSizes = m_core->_bgIncomingSizes;
    bool &_scanWindowOpen = m_core->_scanWindowOpen;
    std::optional<QStringList> &_lastConnectivity = m_core->_lastConnectivity;
    bool _pinDialogOpen = false;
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
    // identity on a change and when it closes, and reads _onlineTrusted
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
    // leaves _bgServer unset.
    QCoro::Task<> _startBgReceiveServer();
    // Restarts the core's background server, if it is not running.
    static QCoro::Task<> ensureBgServerRunning();
    // The background server's routes.
    void _addBgRoutes(HttpServer &server);
    // Where the background server listens; loopback tests use 127.0.0.1 and
    // an ephemeral port.
    static inline quint16 &_bgServerPort = AppCore::_bgServerPort;
    static inline QHostAddress &_bgServerAddress = AppCore::_bgServerAddress;

    // --- Sender-side pairing (main_page_pairing.cpp)
    // The whole PIN pairing with a nearby device in receive mode: /connect,
    // the PIN dialog, /verify, the session and the save question. Failures
    // end in a pairing error dialog; a cancelled or empty PIN ends silently.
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
    // Asks how to save the peer just paired with, applies the choice, then
    // runs `onClosed` (whichever way the dialog closed).
    // `secret`: the pairing secret to store with the record when saved.
    QCoro::Task<> _showInitiatorClassifyDialog(QString name, QString ip, std::function<void()> onClosed,
                                               std::optional<QString> platform,
                                               std::optional<QByteArray> secret = std::nullopt,
                                               bool challenges = false);
    // The classify dialog's answer to request `requestId`: "mydevice",
    // "friend", or anything else ("later") for "Decide Later".
    Q_INVOKABLE void _answerInitiatorClassify(int requestId, const QString &choice);
    // Where peers' receive-mode servers listen; loopback tests use an
    // ephemeral port.
    static inline quint16 _pairingPort = WireProtocol::ReceiveModePort;

    // --- Receive mode and the receiving side of pairing (main_page_receive.cpp)
    // Starts the receive-mode server with a fresh PIN; turns _receiveMode
    // off when there is no network or the port cannot be bound.
    QCoro::Task<> _startDiscoverableServer();
    // Closes the PIN dialog and the server and forgets the PIN and sender.
    void _stopDiscoverableServer();
    // The receive-mode switch: sets _receiveMode, redraws, then starts or
    // stops the server.
    Q_INVOKABLE void _setReceiveMode(bool on);
    // The receive-mode server's routes.
    void _addDiscoverableRoutes(HttpServer &server);
    // Handlers of the pairing messages. They throw WireFormatError on a
    // malformed body (the server answers 500) before changing anything.
    HttpResponse _handleConnect(const HttpRequest &request);
    HttpResponse _handleVerify(const HttpRequest &request);
    HttpResponse _handleConnectTrusted(const HttpRequest &request, WireServer server);
    // 2 for "mydevice", 1 for "friend", 0 otherwise; the lower of two types
    // (the first on a tie).
    static int _trustLevel(const QString &type);
    static QString _minTrustType(const QString &a, const QString &b);
    // A PIN from 1000 to 9998, from the secure random generator.
    static QString _drawPin();
    // Shows the PIN dialog, waits for it to close, then asks how to save a
    // verified sender or forgets an unverified one, and draws a new PIN.
    QCoro::Task<> _showPinDialog();
    // Asks how to save `name` unless it is saved already; returns once the
    // question is on screen. The choice is applied by _applySaveDeviceChoice.
    // `secret` is the pairing secret to store with the record when saved;
    // `challenges`: both sides announced "pairingProofVersion" 2, so the
    // record is marked "proofChallenge".
    void _showSaveDeviceDialog(const QString &name, const QString &ip, const QString &platform,
                               std::optional<QByteArray> secret = std::nullopt, bool challenges = false);
    // "mydevice", "friend", or anything else for "Decide Later".
    void _applySaveDeviceChoice(const QString &choice, const QString &name, const QString &ip,
                                const QString &platform, std::optional<QByteArray> secret = std::nullopt,
                                bool challenges = false);
    // Saved and demoted devices; receive mode when no device is saved.
    QCoro::Task<> _initLocalState();
    void _installSessionHooks();
    void _clearSessionHooks();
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
    // Guessing the PIN. Wrong PINs are counted per address: an address
    // that gave kMaxWrongPinsPerAddress of them is shut out of /connect and
    // /verify until receive mode restarts, and the others go on. Across all
    // addresses, every kMaxWrongPins wrong PINs replace the PIN and pause
    // /verify for everyone: 30 s, doubling with each pause, at most 5 min.
    static constexpr int kMaxWrongPinsPerAddress = 5;
    static constexpr int kMaxWrongPins = 10;
    static constexpr qint64 kFirstPinLockoutMs = 30'000;
    static constexpr qint64 kMaxPinLockoutMs = 5 * 60'000;
    int _wrongPins = 0;            // wrong PINs from any address since the last pause or pairing
    int _pinLockouts = 0;          // pauses since receive mode started or a pairing succeeded
    qint64 _pinLockedUntilMs = 0;  // AppClock time until which /verify is refused
    QHash<QString, int> _wrongPinsByIp; // wrong PINs per address since receive mode started
    // The connection address of the knock the PIN dialog shows: only a
    // /verify from there can pair. "" when nobody knocked.
    QString _knockIp;
    bool _pinShutOut(const QString &address) const;
    // Seconds left of the pause of /verify, 0 when there is none.
    Q_INVOKABLE int pairingPauseSecondsLeft() const;
    // Where the receive-mode server listens; loopback tests use 127.0.0.1
    // and an ephemeral port.
    static inline quint16 _discoverableServerPort = WireProtocol::ReceiveModePort;
    static inline QHostAddress _discoverableServerAddress{QHostAddress::AnyIPv4};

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
    // The other features' asks and tells (main_page_state.cpp), through the
    // page's dialogs.
    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override;
    QCoro::Task<QString> askHowToSave(QString deviceName, bool replacing) override;
    QCoro::Task<IncomingAnswer> askFileRequest(IncomingQuestion question) override;
    void tellPairingFailed(const QString &message) override;
    void tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                      bool isTrusted) override;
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
    // /filerequest: decides at once, by an auto-accept rule, or by asking.
    QCoro::Task<HttpResponse> _handleFileRequest(const HttpRequest &request, WireServer server);
    // /receive: streams the payload into a temporary file in its save
    // folder (decrypting as it goes), publishes it once complete and
    // verified, records it and tells the user.
    QCoro::Task<HttpResponse> _handleReceive(const HttpRequest &request, WireServer server);
    // The "Received: {file name}" toast; a tap opens the sender's page.
    void _showFileReceivedDialog(const QString &fileName, const QString &senderName, const QString &senderIp,
                                 bool isTrusted = false);
    // The request dialogs. _askFileRequest gives true (Accept), false
    // (Decline) or nothing (closed otherwise); _askAutoAcceptRequest gives
    // {accepted, autoAccept}. Accepting opens the sender's page through
    // `onAccept`.
    QCoro::Task<std::optional<bool>> _askFileRequest(QString senderName, QString fileName, qint64 size,
                                                     std::function<void()> onAccept);
    QCoro::Task<std::pair<bool, bool>> _askAutoAcceptRequest(QString senderName, QString fileName, qint64 size,
                                                             bool isFriend, std::function<void()> onAccept);
    // The request dialog's answer to request `requestId`; a dialog closed
    // without a choice answers through _dismissFileRequest.
    Q_INVOKABLE void _answerFileRequest(int requestId, bool accepted, bool autoAccept);
    Q_INVOKABLE void _dismissFileRequest(int requestId);
    // Accepted requests whose payload has not arrived yet: sender address ->
    // the offer's size and name, one table per port. The name (exact, from
    // the JSON body; empty when the offer gave none) tells how the payload's
    // "x-filename" header reads.
    struct PendingAcceptance
    {
        qint64 size = 0;
        QString fileName;
    };
    QHash<QString, PendingAcceptance> _pendingAcceptances;   // 4567
    QHash<QString, PendingAcceptance> _bgPendingAcceptances; // 4569
    // A transfer whose bytes stop moving this long fails on both sides.
    static inline std::chrono::milliseconds _transferStallLimit{60'000};

    const Options &options() const { return m_options; }

    // --- Property readers
    QString deviceName() const { return _deviceName; }
    QString localIp() const { return _localIp; }
    QString networkType() const { return networkTypeName(_networkType); }
    bool hasNetwork() const { return _networkType != NetworkType::none; }
    QVariantList trustedDevices() const { return _trustedDevices; }
    QVariantList nearbyDevices() const { return _nearbyDevices; }
    QVariantMap onlineTrusted() const { return _onlineTrusted; }
    QVariantMap devicePlatforms() const { return _devicePlatforms; }
    bool isScanning() const { return _isScanning; }
    bool scanWindowOpen() const { return _scanWindowOpen; }
    bool receiveMode() const { return _receiveMode; }
    bool showQr() const { return _showQr; }
    QString pin() const { return _pin.value_or(QString()); }
    QString senderName() const { return _senderName; }
    QString senderIp() const { return _senderIp; }
    QString senderPlatform() const { return _senderPlatform; }
    bool senderConnected() const { return _senderConnected; }
    // The knock the PIN dialog shows came from an address shut out for
    // wrong PINs.
    bool senderShutOut() const { return !_knockIp.isEmpty() && _pinShutOut(_knockIp); }
    bool pinDialogOpen() const { return _pinDialogOpen; }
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
    // Open dialog requests by id; each is owned by the coroutine that asked.
    int m_nextDialogRequest = 0;
    QHash<int, QPointer<DialogRequest>> m_openPinRequests;
    QHash<int, QPointer<DialogRequest>> m_openClassifyRequests;
    QHash<int, QPointer<DialogRequest>> m_openFileRequests;
    // The open PIN dialog's close, answered by _pinDialogClosed; owned by
    // the _showPinDialog that waits for it.
    QPointer<DialogRequest> m_pinDialogWait;
    // Steps after the PIN dialog closed, run as the view reports the close.
    void _finishPinDialog();
    // Ends every question still open as dismissed, at teardown.
    void _dismissOpenDialogs();
    // Open save questions by request id: name, address, platform.
    struct SaveQuestion { QString name, ip, platform; std::optional<QByteArray> secret; bool challenges = false; };
    QHash<int, SaveQuestion> m_saveQuestions;
};

#pragma once

// The main page's state: the hub of the app. It lives from the first frame to
// the end of the process, owns the background server (4569) and the
// receive-mode server (4567), holds the live lists the main page draws, and
// installs the static hooks through which process-wide services ask it to
// redraw.
//
// Fields keep the names the rest of the system uses. Operations are defined
// beside this header, one file per concern (main_page_scan.cpp,
// main_page_receive.cpp, ...); this header shows the whole hub.
//
// "Redraw" = change fields, then redraw(): every property QML reads shares
// the one `redrawn` notification, and the page rebuilds from the fields.
// "Mounted" = not torn down yet. An asynchronous step holds the page by
// QPointer and, after every co_await, returns when the page is gone or no
// longer mounted.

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
#include <optional>

class MainPageState : public QObject
{
    Q_OBJECT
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
    // What the page starts. The shipped app uses the defaults; tests build a
    // page that touches no network with `startServers = false` and fixed
    // identity sources.
    struct Options
    {
        // Background server, version server, receive mode at first start,
        // scanner and announcements.
        bool startServers = true;
        // Subscribe to the platform's connectivity changes.
        bool watchConnectivity = true;
        // Sources of this device's name and network; empty means
        // DeviceIdentity::getName and NetworkDetector::detect. Called from a
        // coroutine that keeps its own copy while it waits.
        std::function<QCoro::Task<QString>()> nameSource;
        std::function<QCoro::Task<QVariantMap>()> networkSource;
    };

    static constexpr int kRefreshIntervalMs = 30'000;

    explicit MainPageState(QObject *parent = nullptr);
    MainPageState(const Options &options, QObject *parent = nullptr);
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

    // --- Fields (see the table of the hub's fields; names as the system uses them)
    QString _deviceName = QStringLiteral("Loading...");
    QString _localIp;
    NetworkType _networkType = NetworkType::none;
    QPointer<HttpServer> _bgServer;
    QTimer *_refreshTimer = nullptr;
    QVariantList _trustedDevices;
    QVariantList _nearbyDevices;
    QVariantMap _onlineTrusted;   // device name -> IPv4 address
    QVariantMap _devicePlatforms; // device name -> platform
    bool _isScanning = false;
    bool _receiveMode = false;
    bool _pinDialogOpen = false;
    QVariantMap _scanMisses;      // IPv4 address -> sweeps missed in a row
    QVariantMap _heartbeatMisses; // device name -> heartbeats missed in a row
    bool _showQr = false;
    QPointer<HttpServer> _discoverableServer;
    std::optional<QString> _pin;
    QString _senderName;
    QString _senderIp;
    QString _senderPlatform = QStringLiteral("unknown");
    bool _senderConnected = false;
    bool _pinVerified = false;
    std::optional<QByteArray> _sessionKey;
    std::function<void()> _pinDialogRedraw;
    QPointer<QObject> _pinDialogContext; // the open PIN dialog, to close it
    qint64 _incomingFileSize = 0;
    QVariantMap _bgIncomingSizes; // IPv4 address -> announced size
    bool _scanWindowOpen = false;
    QMetaObject::Connection _connectivitySub;
    std::optional<QStringList> _lastConnectivity;

    // --- Operations
    // Reads the name and then the network, and redraws with them; an empty
    // address reads "No connection".
    QCoro::Task<> _loadIdentity();
    // Reads the current connectivity and subscribes to its changes
    // (main_page_connectivity.cpp).
    QCoro::Task<> _initConnectivity();
    // The connectivity listener, run with every new list of kinds.
    void _onConnectivityChanged(const QStringList &kinds);
    // Reads the saved devices into _trustedDevices and redraws when mounted.
    QCoro::Task<> _loadTrustedDevices();
    // Back in the foreground or back online: tell saved devices where we
    // are and look around.
    void _onReturnToActive();
    // The app-lifecycle observer.
    void _onAppStateChanged(Qt::ApplicationState state);

    Q_INVOKABLE void _openWifiSettings();
    Q_INVOKABLE void _openHotspotSettings();

    // --- Sweeps (main_page_scan.cpp)
    // Merges one sweep's devices into the saved/online/nearby lists and
    // disconnects session peers that six sweeps in a row missed. Installed
    // as ScannerService::onScanResult.
    QCoro::Task<> _processScanResult(QList<QVariantMap> results);
    // The Scan chip: sweep now, reopening the scan window when it was closed.
    Q_INVOKABLE void _scan();
    void _installScannerHooks();
    void _clearScannerHooks();

    // --- Background server (main_page_bg_server.cpp)
    // Starts the server on _bgServerPort unless it runs; logs a failure and
    // leaves _bgServer unset.
    QCoro::Task<> _startBgReceiveServer();
    // Restarts the background server of the page shown, if it is not running.
    static QCoro::Task<> ensureBgServerRunning();
    // The background server's routes.
    void _addBgRoutes(HttpServer &server);
    // Where the background server listens; loopback tests use 127.0.0.1 and
    // an ephemeral port.
    static inline quint16 _bgServerPort = 4569;
    static inline QHostAddress _bgServerAddress{QHostAddress::AnyIPv4};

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
    QCoro::Task<> _showInitiatorClassifyDialog(QString name, QString ip, std::function<void()> onClosed,
                                               std::optional<QString> platform);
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
    void _showSaveDeviceDialog(const QString &name, const QString &ip, const QString &platform);
    // "mydevice", "friend", or anything else for "Decide Later".
    void _applySaveDeviceChoice(const QString &choice, const QString &name, const QString &ip,
                                const QString &platform);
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
    // Wrong PINs in a row before the PIN is replaced and /verify pauses.
    static constexpr int kMaxWrongPins = 5;
    static constexpr qint64 kFirstPinLockoutMs = 30'000;
    int _wrongPins = 0;            // wrong PINs since the last lockout or pairing
    int _pinLockouts = 0;          // lockouts since receive mode started or a pairing succeeded
    qint64 _pinLockedUntilMs = 0;  // AppClock time until which /verify is refused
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
    // END presence section

    // --- Editing saved devices, connection windows, disconnecting (main_page_devices.cpp)
    // BEGIN devices section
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
    // announced size, one table per port.
    QHash<QString, qint64> _pendingAcceptances;   // 4567
    QHash<QString, qint64> _bgPendingAcceptances; // 4569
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
    void initiatorClassifyRequested(int requestId, const QString &name);
    // Receive-mode dialogs: the view shows the PIN dialog on pinDialogRequested,
    // closes it on pinDialogCloseRequested and reports through _pinDialogShown
    // and _pinDialogClosed (which emits pinDialogClosedSignal). The save
    // question opens on saveDeviceRequested and is answered by _answerSaveDevice.
    void pinDialogRequested();
    void pinDialogCloseRequested();
    void pinDialogClosedSignal();
    void saveDeviceRequested(int requestId, const QString &name);
    void saveDeviceAnswered(int requestId, const QString &choice);
    // BEGIN presence signals
    // END presence signals
    // BEGIN devices signals
    // END devices signals
    // A conversation page was opened: the view pushes it.
    void connectionPageRequested(ConnectionPageState *page);
    // The receiving side asks: `withAutoAcceptBox` picks the dialog with the
    // checkbox; `friendWording` picks "Always auto-accept files from {name}"
    // over "Auto-accept all transfers from {name} this session".
    void fileRequestDialogRequested(int requestId, const QString &senderName, const QString &fileName,
                                    const QString &sizeLabel, bool withAutoAcceptBox, bool friendWording);

private:
    Options m_options;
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
    // Open save questions by request id: name, address, platform.
    struct SaveQuestion { QString name, ip, platform; };
    QHash<int, SaveQuestion> m_saveQuestions;
};

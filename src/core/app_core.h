#pragma once

// The core: lives as long as the process and runs the protocol whether or
// not a window exists. It holds the state the protocol shares (who and where
// this device is, the saved, nearby and online devices, the servers, the
// receive-mode pairing in progress) and the person the protocol asks.
//
// Each protocol feature has its own service beside this file (pairing,
// receiving, sending, presence); they read and change this state and ask
// through person(). Front doors (the window's view models, later a headless
// run and the command line) attach a Person and follow `changed`.

#include "core/person.h"
#include "net/http_server.h"
#include "pairing/wire_messages.h"
#include "presence/network_detector.h"
#include "pairing/wire_protocol.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class ReceiveService;
class PairingService;
class PresenceService;

class AppCore : public QObject
{
    Q_OBJECT
public:
    // What the core starts. The shipped app uses the defaults; tests build a
    // core that touches no network with `startServers = false` and fixed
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

    explicit AppCore(const Options &options, QObject *parent = nullptr);
    ~AppCore() override;

    // The core of this process (the last one made that still exists), or
    // null.
    static AppCore *instance() { return s_instance; }

    const Options &options() const { return m_options; }

    // Runs the protocol's start-up steps, once: presence (identity and its
    // refresh, connectivity, scanner hooks), the foreground-service notice
    // and, when the options say so, the background server, the version
    // server, `localState` (the saved devices, and receive mode when none is
    // saved) and the scanner. stop() is the teardown's part: presence's
    // timers, subscriptions and hooks, the servers (closed forcibly) and the
    // version server.
    void start(const std::function<void()> &localState = {});
    void stop();
    bool started() const { return m_started; }

    // --- Services
    PresenceService &presence() { return *m_presence; }

    // The person asked when the protocol needs one: the attached one, or
    // NobodyThere. A person detaches itself before it goes.
    Person &person();
    bool hasPerson() const { return m_person != nullptr; }
    void attachPerson(Person *person);
    void detachPerson(Person *person);

    // --- The background server (4569): always on while the core runs. It
    // answers discovery probes and carries the presence notices, the PIN-less
    // reconnection and the transfers between saved devices. "/discover" is
    // the core's own; each service adds its routes, in the order added, to
    // every start of the server. An owner's routes go when it does.
    using RouteInstaller = std::function<void(HttpServer &server)>;
    void addBgRoutes(QObject *owner, RouteInstaller installer) { addRoutes(WireServer::Background, owner, installer); }
    void removeBgRoutes(QObject *owner) { removeRoutes(owner); }
    // The same for either server: the receive-mode server (4567) gets the
    // routes added for WireServer::ReceiveMode each time it starts, through
    // installRoutes, called by whoever starts it.
    void addRoutes(WireServer server, QObject *owner, RouteInstaller installer);
    void removeRoutes(QObject *owner);
    void installRoutes(WireServer which, HttpServer &server) const;
    // Starts the server on _bgServerPort unless it runs; logs a failure and
    // leaves _bgServer unset.
    QCoro::Task<> startBgServer();
    // Restarts the background server of the running core, if it is not
    // running (a send to a saved device checks this first).
    static QCoro::Task<> ensureBgServerRunning();
    // Where the background server listens; loopback tests use 127.0.0.1 and
    // an ephemeral port.
    static inline quint16 _bgServerPort = WireProtocol::BackgroundPort;
    static inline QHostAddress _bgServerAddress{QHostAddress::AnyIPv4};

    // --- The services
    // Receiving files and texts on both servers.
    ReceiveService &receiving() { return *m_receiving; }
    // BEGIN pairing
    // PIN pairing, receive mode and the reconnection of saved devices.
    PairingService &pairing() { return *m_pairing; }
    // END pairing

    // Tells the front doors that the state changed (they redraw from it).
    void changed() { Q_EMIT stateChanged(); }

    // --- Shared state (names as the rest of the system uses them)
    QString _deviceName = QStringLiteral("Loading...");
    QString _localIp;
    NetworkType _networkType = NetworkType::none;
    QPointer<HttpServer> _bgServer;           // 4569, always on
    QPointer<HttpServer> _discoverableServer; // 4567, while receive mode is on
    QVariantList _trustedDevices;
    QVariantList _nearbyDevices;
    QVariantMap _onlineTrusted;   // device name -> IPv4 address
    QVariantMap _devicePlatforms; // device name -> platform
    bool _isScanning = false;
    bool _scanWindowOpen = false;
    QVariantMap _scanMisses;      // IPv4 address -> sweeps missed in a row
    QVariantMap _heartbeatMisses; // device name -> heartbeats missed in a row
    // Receive mode and the PIN pairing it is in.
    bool _receiveMode = false;
    std::optional<QString> _pin;
    QString _senderName;
    QString _senderIp;
    QString _senderPlatform = QStringLiteral("unknown");
    bool _senderConnected = false;
    bool _pinVerified = false;
    std::optional<QByteArray> _sessionKey;
    // The pairing secret of the verified receive-mode pairing (both sides
    // asked for one), kept until the save question takes it.
    std::optional<QByteArray> _pairingSecret;
    // ... and both announced "pairingProofVersion" 2.
    bool _pairingChallenges = false;
    std::optional<QStringList> _lastConnectivity;

Q_SIGNALS:
    void stateChanged();

private:
    static inline AppCore *s_instance = nullptr;
    Options m_options;
    bool m_started = false;
    bool m_stopped = false;
    PresenceService *m_presence = nullptr;
    Person *m_person = nullptr;
    NobodyThere m_nobody;
    struct Routes
    {
        WireServer server;
        QPointer<QObject> owner;
        RouteInstaller install;
    };
    QList<Routes> m_routes;
    // Made after the state above, whose routes they add.
    ReceiveService *m_receiving = nullptr;
    // BEGIN pairing services (after m_routes: they leave it as they go)
    std::unique_ptr<PairingService> m_pairing;
    // END pairing services
};

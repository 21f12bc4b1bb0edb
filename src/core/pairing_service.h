#pragma once

// PIN pairing, both sides, and the PIN-less reconnection of saved devices.
//
// Receiving side: receive mode's server on 4567 with its PIN, the knock the
// PIN dialog shows, the wrong-PIN lockout, /connect, /verify and
// /connect-trusted (on both servers), and the save question once the dialog
// closes. The PIN dialog is a presentation: this service says when it wants
// it open (pinDialogOpen, pinDialogWanted) or closed (pinDialogCloseWanted)
// and a front door that shows it reports the close through pinDialogClosed.
// With nobody attached to the core a close is finished here at once.
//
// Sending side: _pairWithNearby, which asks the person for the PIN and how to
// save the peer.

#include "net/http_server.h"
#include "pairing/wire_messages.h"
#include "pairing/wire_protocol.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <optional>

class AppCore;

class PairingService : public QObject
{
    Q_OBJECT
public:
    explicit PairingService(AppCore &core);
    ~PairingService() override;

    // --- Receive mode
    // The receive-mode switch: sets _receiveMode, tells the front doors,
    // then starts or stops the server.
    void _setReceiveMode(bool on);
    // Starts the receive-mode server with a fresh PIN; turns _receiveMode
    // off when there is no network or the port cannot be bound.
    QCoro::Task<> _startDiscoverableServer();
    // Closes the PIN dialog and the server and forgets the PIN and sender.
    void _stopDiscoverableServer();
    // Saved and demoted devices; receive mode when no device is saved.
    QCoro::Task<> _initLocalState();
    // The session stores' change hooks (SessionPair::onChanged,
    // ReceiverSessionService::onChanged): sessions leave the nearby list.
    void _installSessionHooks();
    void _clearSessionHooks();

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

    // --- The PIN dialog (a presentation)
    // Wants the dialog open (nothing when it is).
    void _showPinDialog();
    // Wants the dialog closed; finished here at once when nobody shows it.
    void _closePinDialog();
    // The dialog closed, whichever way: asks how to save a verified sender or
    // forgets an unverified one, and draws a new PIN. Runs once per dialog.
    void _finishPinDialog();
    bool pinDialogOpen() const { return _pinDialogOpen; }

    // --- The save question after a pairing
    // Receiving side: asks how to save `name` and applies the answer.
    // `secret` is the pairing secret to store with the record when saved;
    // `challenges`: both sides announced "pairingProofVersion" 2, so the
    // record is marked "proofChallenge".
    QCoro::Task<> _showSaveDeviceDialog(QString name, QString ip, QString platform,
                                        std::optional<QByteArray> secret = std::nullopt, bool challenges = false);
    // "mydevice", "friend", or anything else for "Decide Later".
    void _applySaveDeviceChoice(const QString &choice, const QString &name, const QString &ip, const QString &platform,
                                std::optional<QByteArray> secret = std::nullopt, bool challenges = false);

    // --- Sending side
    // The whole PIN pairing with a nearby device in receive mode: /connect,
    // the PIN, /verify, the session and the save question. Failures are told
    // through tellPairingFailed; a cancelled or empty PIN ends silently.
    // `onSaved` runs once the save question closed, whichever way.
    QCoro::Task<> _pairWithNearby(QVariantMap device, std::function<void()> onSaved = {});
    // Sending side's save question: applies the choice, then runs
    // `onClosed` (whichever way the question closed).
    QCoro::Task<> _showInitiatorClassifyDialog(QString name, QString ip, std::function<void()> onClosed,
                                               std::optional<QString> platform,
                                               std::optional<QByteArray> secret = std::nullopt,
                                               bool challenges = false);

    // --- Guessing the PIN. Wrong PINs are counted per address: an address
    // that gave kMaxWrongPinsPerAddress of them is shut out of /connect and
    // /verify until receive mode restarts, and the others go on. Across all
    // addresses, every kMaxWrongPins wrong PINs replace the PIN and pause
    // /verify for everyone: 30 s, doubling with each pause, at most 5 min.
    static constexpr int kMaxWrongPinsPerAddress = 5;
    static constexpr int kMaxWrongPins = 10;
    static constexpr qint64 kFirstPinLockoutMs = 30'000;
    static constexpr qint64 kMaxPinLockoutMs = 5 * 60'000;
    bool _pinShutOut(const QString &address) const;
    // Seconds left of the pause of /verify, 0 when there is none.
    int pairingPauseSecondsLeft() const;
    // The knock the PIN dialog shows came from an address shut out.
    bool senderShutOut() const { return !_knockIp.isEmpty() && _pinShutOut(_knockIp); }

    // --- State
    int _wrongPins = 0;                 // wrong PINs from any address since the last pause or pairing
    int _pinLockouts = 0;               // pauses since receive mode started or a pairing succeeded
    qint64 _pinLockedUntilMs = 0;       // AppClock time until which /verify is refused
    QHash<QString, int> _wrongPinsByIp; // wrong PINs per address since receive mode started
    // The connection address of the knock the PIN dialog shows: only a
    // /verify from there can pair. "" when nobody knocked.
    QString _knockIp;
    // The PIN dialog is wanted open.
    bool _pinDialogOpen = false;

    // Where the receive-mode server listens, and where peers' receive-mode
    // servers listen; loopback tests use 127.0.0.1 and ephemeral ports.
    static inline quint16 _discoverableServerPort = WireProtocol::ReceiveModePort;
    static inline QHostAddress _discoverableServerAddress{QHostAddress::AnyIPv4};
    static inline quint16 _pairingPort = WireProtocol::ReceiveModePort;

Q_SIGNALS:
    // The PIN dialog is wanted open / closed; what it shows changed.
    void pinDialogWanted();
    void pinDialogCloseWanted();
    void pinDialogChanged();

private:
    // The receive-mode server's own routes.
    void addRoutes(HttpServer &server);
    // Reads the saved devices into the core.
    void reloadTrustedDevices();
    // Saved devices learn where we are, and a sweep starts.
    void lookAround();

    AppCore &m_core;
};

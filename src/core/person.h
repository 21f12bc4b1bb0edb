#pragma once

// Where the protocol needs a person: the PIN a sender types, how to save a
// device just paired with, whether to take an incoming file or text, and the
// notices a user should see. The core asks through this one interface; the
// window implements it (its dialogs), and later front doors (a headless run,
// the command line) implement it their own way.
//
// Every ask is awaitable and answers at most once. An ask whose person goes
// away (window closed, page torn down) answers as dismissed.
//
// With nobody attached the core uses NobodyThere: asks are declined (the
// stored rules, such as auto-accept settings, are applied before anyone is
// asked), tells are dropped, and each says so in the log.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// An incoming file or text that no stored rule accepted.
struct IncomingQuestion
{
    QString senderName;
    QString senderIp;
    QString fileName;
    qint64 size = 0;
    // Offer the "auto-accept" box, worded for a saved friend ("Always
    // auto-accept files from {name}") or for this session.
    bool withAutoAcceptBox = false;
    bool friendWording = false;
    // BEGIN receiving
    // The offer came to the background server (a saved device, or one in a
    // session there) rather than to receive mode's; `senderSaved`: the
    // sender is a saved device. Whoever accepts may open the sender's
    // conversation on that port.
    bool viaBackground = false;
    bool senderSaved = false;
    // END receiving
};

struct IncomingAnswer
{
    // true: Accept, false: Decline, nothing: closed without a choice.
    std::optional<bool> accepted;
    // The auto-accept box was ticked (only with withAutoAcceptBox).
    bool autoAccept = false;
};

// BEGIN pairing
// The side of a PIN pairing this device was on: it typed the PIN (Sender) or
// showed it (Receiver).
enum class PairingSide {
    Sender,
    Receiver
};
// END pairing

class Person
{
public:
    virtual ~Person() = default;

    // --- Asks
    // The sender's side of PIN pairing: the PIN shown on `deviceName`, or
    // nothing on Cancel.
    virtual QCoro::Task<std::optional<QString>> askPin(QString deviceName) = 0;
    // How to save the device just paired with: "mydevice", "friend", or ""
    // for "Decide Later" (also the answer of a dismissed question).
    // `replacing`: a device of that name is saved already.
    virtual QCoro::Task<QString> askHowToSave(QString deviceName, bool replacing) = 0;
    // An incoming file or text.
    virtual QCoro::Task<IncomingAnswer> askFileRequest(IncomingQuestion question) = 0;

    // --- Tells (never waited for)
    // A pairing the user started failed; `message` says why.
    virtual void tellPairingFailed(const QString &message) = 0;
    // A file or text arrived and was saved.
    virtual void tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                              bool isTrusted) = 0;
    // A peer ended the connection / changed its window.
    virtual void tellConnectionEnded(const QString &deviceName) = 0;
    virtual void tellConnectionTimeUpdated(const QString &deviceName, int minutes) = 0;

    // BEGIN receiving
    // Whether offers on the background server are heard now: when not, they
    // are answered "Not available" before any stored rule applies. The
    // window hears them whatever page it shows and while it is hidden (its
    // question shows over any page, and as a desktop notice); nobody
    // attached hears them, so that stored rules still apply.
    virtual bool hearsBackgroundOffers() const { return true; }
    // END receiving
    // BEGIN pairing
    // askHowToSave after a PIN pairing, from `side` (a window shows each
    // side's question in its own place). By default askHowToSave.
    virtual QCoro::Task<QString> askHowToSaveAfterPairing(QString deviceName, bool replacing, PairingSide side)
    {
        Q_UNUSED(side);
        return askHowToSave(std::move(deviceName), replacing);
    }
    // END pairing
};

// Nobody attached: declines every ask and drops every tell, saying so in the
// log.
class NobodyThere final : public Person
{
public:
    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override;
    QCoro::Task<QString> askHowToSave(QString deviceName, bool replacing) override;
    QCoro::Task<IncomingAnswer> askFileRequest(IncomingQuestion question) override;
    void tellPairingFailed(const QString &message) override;
    void tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                      bool isTrusted) override;
    void tellConnectionEnded(const QString &deviceName) override;
    void tellConnectionTimeUpdated(const QString &deviceName, int minutes) override;
};

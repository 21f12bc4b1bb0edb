#pragma once

// Sending to one peer: a saved peer is reconnected first (/connect-trusted on
// its background port, a fresh key every time); then each item is offered
// (/filerequest, which waits for the peer's user) and sent (/receive),
// encrypted with the key of that reconnection (or, for a peer that is not
// saved, the key held for its address). One sequence for the
// picked file, a text and the files of a batch; how each ends is a
// SendOutcome, whose status line and effect come from one table
// (send_outcome.h). The job applies the effect (records, trust) itself: its
// caller only shows the steps and the line.
//
// A job outlives whoever started it: once started it runs to its end and
// records its outcome in the history.

#include "core/send_outcome.h"
#include "pairing/peer_exchanges.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The peer a job sends to.
struct SendPeer
{
    QString deviceName; // the key of its records and of its trust
    QString title;      // its label or name, for the status lines
    QString ip;
    quint16 port = 4567; // of a peer that is not saved; a saved one is reached on SendJob::bgPort
    bool trusted = false;
};

// One item. `path` is what goes on the wire (for a file: a rebuilt PDF or a
// prepared photo may stand in for the user's own file); `source` is the
// user's own file a record points at when this app kept no copy of its own
// ("" for a text).
struct SendItem
{
    QString name;
    QString path;
    qint64 size = 0;
    QString source;
    // A text: its bytes go whole, `path` is empty.
    QString text;
    bool sensitive = false;

    static SendItem file(QString name, QString path, qint64 size, QString source);
    // Named "text_{ms}.txt" after the current time.
    static SendItem ofText(const QString &text, bool sensitive);
};

class ReceivedFileSink;

class SendJob
{
public:
    SendJob(SendKind kind, SendPeer peer);
    SendJob(SendJob &&) = default;
    ~SendJob();

    // Shown as the job goes (each with its status line, when it has one).
    std::function<void(SendPhase phase, const QString &status)> onPhase;
    // A picked file's transfer is registered as in flight (the caller shows
    // its progress from ActiveTransferService).
    std::function<void(const QString &transferId)> onTransferStarted;
    // A file that resumes where an earlier cut left it: its name, the bytes
    // the receiver kept and the whole size.
    std::function<void(const QString &name, qint64 from, qint64 size)> onResume;
    // Asked between the reads of a payload in pieces: true stops it there,
    // kept as interrupted and not recorded as failed (a background retry
    // gives way to the user's own send to the same device).
    std::function<bool()> givesWay;

    // Reconnects to a saved peer (nothing for another): nothing once
    // connected, otherwise the outcome that ends the send, its effect
    // applied (a text counts as its `item`).
    QCoro::Task<std::optional<SendOutcome>> connect(std::optional<SendItem> item);
    // Offers and sends `item` over the connection made; records it and
    // applies its outcome's effect.
    QCoro::Task<SendOutcome> send(SendItem item);
    // Both, for a single item.
    QCoro::Task<SendOutcome> run(SendItem item);

    // How one file of a batch ended.
    struct BatchEnd
    {
        qsizetype index = 0; // in the items given
        SendOutcome outcome = SendOutcome::Sent;
        bool interrupted = false; // kept for a resume (as lastInterrupted())
    };
    // The files of a batch over the connection made, each offered and sent
    // as send() does, with " (i/n)" in its step lines. A peer that keeps
    // several offers accepted at once (another instance of this app) is
    // offered the next small files while earlier payloads still go, up to
    // that many at a time; a file sent in pieces goes alone, and any other
    // peer gets one file after the other. `onEnd` hears each file as it
    // ends, in the order they end. An outcome after which a batch does not
    // go on (batchGoesOn) starts no further file; those under way finish.
    // Gives how many files started: the ones after them never did.
    QCoro::Task<qsizetype> sendBatch(QList<SendItem> items, std::function<void(const BatchEnd &)> onEnd);
    // A declined or refused file lets the next one go; anything else ends
    // a batch.
    static bool batchGoesOn(SendOutcome outcome)
    {
        return outcome == SendOutcome::Sent || outcome == SendOutcome::Declined
               || outcome == SendOutcome::PayloadRefused;
    }
    // How many files of `items` sendBatch would have under way at once.
    int batchLanes(const QList<SendItem> &items) const;

    SendKind kind() const { return m_kind; }
    const SendPeer &peer() const { return m_peer; }
    // The status line of an outcome of this job.
    QString status(SendOutcome outcome) const { return sendOutcomeStatus(outcome, m_kind, m_peer.title); }

    // --- Settings of every send (tests and the test host change them)
    // Where this device's name and address come from (unset: DeviceIdentity
    // and NetworkDetector).
    static inline std::function<QCoro::Task<QString>()> ownNameSource;
    static inline std::function<QCoro::Task<QString>()> ownAddressSource;
    // Restarts this device's background server when it is down, so that a
    // saved peer can reach us back; asked before a picked file is sent to a
    // saved peer. Unset: nothing is checked.
    static inline std::function<QCoro::Task<>()> ensureBgServerRunning;
    // A payload whose bytes stop moving this long while it is sent fails.
    static inline std::chrono::milliseconds stallLimit{60'000};
    // The saved peers' background port; loopback tests use an ephemeral one.
    static inline quint16 bgPort = 4569;
    // How long the peer's answer may take once all `bodyBytes` have left: a
    // receiver may read the whole body before it decrypts and saves it, so
    // the stall limit plus one second for every 50 MiB begun.
    static std::chrono::milliseconds replyWaitLimit(qint64 bodyBytes);
    // Offers files in pieces, resumable after a cut, to instances of this
    // app that say they take them (tests turn it off to act as an instance
    // without it).
    static inline bool resumable = true;
    // Told of every send in pieces that an unexpected cut left interrupted
    // (not the app's own ending): the core retries it later.
    static inline std::function<void(const QString &device, const QString &name)> onInterrupted;

    // The last send() was cut off and is kept as interrupted: offering the
    // same file to the same device again resumes it.
    bool lastInterrupted() const { return m_interrupted; }

private:
    class BatchRun;
    QCoro::Task<> batchLane(std::shared_ptr<BatchRun> run);
    QCoro::Task<SendOutcome> sendOne(SendItem item, QString itemSuffix, bool *interrupted);
    // Whether `item` goes in pieces to this job's peer (resumable after a
    // cut).
    bool goesInPieces(const SendItem &item) const;
    QCoro::Task<> identify();
    quint16 port() const { return m_peer.trusted ? bgPort : m_peer.port; }
    // Whether this job's requests ask the peer to keep their connection.
    bool reusesConnections() const;
    void phase(SendPhase phase, const QString &itemName, const QString &itemSuffix);
    // Applies the effect of `outcome` for `item` (when there is one).
    void apply(SendOutcome outcome, const SendItem *item);
    // After a 200 to /receive: the record of what went, and its kept copy
    // (`copy`, written as the payload was read, when that worked).
    QCoro::Task<> recordSent(const SendItem &item, ReceivedFileSink *copy);

    SendKind m_kind;
    SendPeer m_peer;
    std::optional<QString> m_ownName;
    QString m_ownIp;
    // A saved peer's address, held from before this job's /connect-trusted
    // to its end, and the key that exchange agreed (none: unencrypted).
    PeerExchanges::Hold m_exchange;
    std::optional<QByteArray> m_exchangeKey;
    bool m_reconnected = false;
    // The peer's /connect-trusted answer said it takes payloads in pieces.
    bool m_peerPieces = false;
    // Offers the peer keeps accepted at once (its /connect-trusted answer).
    int m_offersAhead = 1;
    bool m_interrupted = false;
};

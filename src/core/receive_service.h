#pragma once

// Receiving files and texts, on both servers: "/filerequest" decides whether
// an offered file or text is taken (at once by a stored auto-accept rule, or
// by asking the core's person), "/receive" streams the payload into a
// temporary file beside its final place, decrypting as it goes, and
// publishes it only once it is whole and its tag verified. Then the history
// record and the "Received" notice to the person.
//
// Owned by the core (`core.receiving()`); it adds its routes to both of the
// core's servers itself. With nobody attached, a sender whose stored rule
// auto-accepts still gets its files through; anything that needs a decision
// is declined (NobodyThere says so in the log).

#include "net/http_server.h"
#include "pairing/resume_wire.h"
#include "pairing/wire_messages.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppCore;
class TurnWaiter;

class ReceiveService : public QObject
{
    Q_OBJECT
public:
    explicit ReceiveService(AppCore &core);

    // /filerequest: decides at once, by an auto-accept rule, or by asking.
    QCoro::Task<HttpResponse> _handleFileRequest(const HttpRequest &request, WireServer server);
    // /receive: streams the payload into a temporary file in its save
    // folder (decrypting as it goes), publishes it once complete and
    // verified, records it and tells the person.
    QCoro::Task<HttpResponse> _handleReceive(const HttpRequest &request, WireServer server);
    // A saved device that speaks pieces gave up a cut transfer: the prefix
    // kept of it (same sender, name and fingerprint) goes.
    HttpResponse _handleResumeDiscard(const HttpRequest &request);

    // Accepted requests whose payload has not arrived yet: sender address ->
    // the offer's size and name, one table per port. The name (exact, from
    // the JSON body; empty when the offer gave none) tells how the payload's
    // "x-filename" header reads.
    struct PendingAcceptance
    {
        qint64 size = 0;
        QString fileName;
        // Who the offer was accepted from: the payload's sender when its
        // session is gone by the time it arrives.
        QString senderName;
        // Between two instances: the payload comes in pieces (PieceCrypto)
        // from byte `resumeFrom`, for a file of this fingerprint.
        bool pieces = false;
        QByteArray fingerprint{};
        qint64 resumeFrom = 0;
    };
    // The accepted offers of each sender address. A plain peer has one at
    // a time (its next offer comes after its payload); another instance of
    // this app offers the next files of a batch while earlier payloads go,
    // so a few are kept, and a payload takes the one it answers.
    class PendingAcceptances
    {
    public:
        // At most this many per address (the oldest goes first); an
        // instance sends with ResumeWire::OffersAhead under way, and a
        // payload's retry may come while the others' acceptances wait.
        static constexpr int PerAddress = 2 * ResumeWire::OffersAhead;
        void insert(const QString &address, PendingAcceptance acceptance);
        // The newest acceptance of `address` that `answers` a payload,
        // else its newest one (a plain peer's payload may name its file
        // otherwise than its offer did); taken, so it serves once.
        std::optional<PendingAcceptance> take(const QString &address,
                                              const std::function<bool(const PendingAcceptance &)> &answers);
        bool isEmpty() const { return m_byAddress.isEmpty(); }
        qsizetype count(const QString &address) const { return m_byAddress.value(address).size(); }

    private:
        QHash<QString, QList<PendingAcceptance>> m_byAddress; // oldest first
    };
    PendingAcceptances _pendingAcceptances;   // 4567
    PendingAcceptances _bgPendingAcceptances; // 4569
    // The size the last offer announced: on 4567 the receive-mode sender's,
    // on 4569 per address (IPv4 address -> size).
    qint64 _incomingFileSize = 0;
    QVariantMap _bgIncomingSizes;
    // A transfer whose bytes stop moving this long fails on both sides.
    static inline std::chrono::milliseconds _transferStallLimit{60'000};
    // Free bytes where a file would be saved (unset: the file system's; -1
    // when unknown). An offer whose rest does not fit is declined unasked.
    static inline std::function<qint64(const QString &folder)> freeSpaceSource;

private:
    void addRoutes(HttpServer &server, WireServer which);

    // Payloads in pieces being read, by sender and name. A sender only
    // offers a file again once its own connection broke, so a new payload
    // of it ends an older one whose read still waits (the cut never reached
    // this side: the sender slept or its link went).
    struct LiveReceive
    {
        HttpBodyStream *stream = nullptr;
        bool superseded = false;
    };
    QHash<QString, std::shared_ptr<LiveReceive>> m_liveReceives;

    // Questions about the offers of one sender are put one at a time, in
    // the order they came (an instance offers the next files of a batch
    // while its earlier payloads go): senders with a question open.
    QCoro::Task<> takeQuestionTurn(QString sender);
    void endQuestionTurn(const QString &sender);
    QSet<QString> m_asking;
    QHash<QString, QList<std::shared_ptr<TurnWaiter>>> m_questionQueue;

    AppCore &m_core;
};

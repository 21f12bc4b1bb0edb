#pragma once

// The resuming extension on the wire, between two instances of this app.
// Each side announces "pieces": 1 in /connect-trusted and its reply; plain
// peers never send it and ignore it, so with them nothing changes. Once both
// sides said so, an offer of a file may ask for the payload in pieces
// (PieceCrypto) with the file's fingerprint, and the receiver's acceptance
// says where the payload starts: 0, or the length of a verified prefix it
// kept from an earlier cut of the same file.

#include "net/http_client.h"
#include "net/http_message.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>

// What an offer of a file in pieces carries besides the usual members.
struct PieceOffer
{
    QByteArray fingerprint;  // 32 bytes: SHA-256 of the whole file
    bool unattended = false; // nobody on the sender's side waits for it
};

class ResumeWire
{
public:
    // Fingerprints are SHA-256 digests.
    static constexpr int FingerprintBytes = 32;

    // ---- capability
    // Adds "pieces": 1 to a JSON request or reply built by WireMessages.
    static void announce(HttpClientRequest &request);
    static void announce(HttpResponse &reply);
    // Whether a JSON body says "pieces": 1.
    static bool announces(const QByteArray &jsonBody);
    // A receiver that announces pieces also says how many offers from one
    // sender it keeps accepted at once ("offersAhead": N): a sender may then
    // offer the next files of a batch while earlier payloads still go.
    static constexpr int OffersAhead = 16;
    static void announceOffersAhead(HttpResponse &reply);
    // What a /connect-trusted reply allows: 1 (one offer at a time) when it
    // says nothing, at most OffersAhead.
    static int offersAhead(const QByteArray &jsonBody);

    // ---- receiving side: which addresses last announced the capability in
    // their /connect-trusted (an exchange without it clears it again).
    static void heard(const QString &address, bool pieces);
    static bool speaks(const QString &address);
    static void resetForTest();

    // ---- offer
    // Adds "pieces": 1 and "fingerprint" to a /filerequest.
    static void askPieces(HttpClientRequest &offer, const QByteArray &fingerprint, bool unattended = false);
    // The piece part of an offer: nothing when it did not ask for pieces or
    // its fingerprint is not 32 bytes of base64.
    static std::optional<PieceOffer> readOffer(const QByteArray &jsonBody);
    // 200 {"status":"accepted","pieces":1,"resumeFrom":N}: the acceptance of
    // an offer in pieces.
    static HttpResponse acceptedInPieces(qint64 resumeFrom);
    // From the acceptance: where the payload in pieces starts, or nothing
    // when the receiver did not agree to pieces (a plain "accepted"). A start
    // that is not a whole number of pieces inside the file reads as 0.
    static std::optional<qint64> readAccepted(const HttpClientResult &reply, qint64 fileSize, int pieceBytes);

    // ---- giving up: the sender will not resume this file
    static HttpClientRequest discardRequest(const QString &host, quint16 port, const QString &fileName,
                                            const QByteArray &fingerprint);
    // The file name and fingerprint of a discard; nothing when malformed.
    static std::optional<std::pair<QString, QByteArray>> readDiscard(const QByteArray &jsonBody);
};

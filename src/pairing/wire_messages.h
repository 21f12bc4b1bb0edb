#pragma once

// Building and reading the pairing and transfer messages. The initiating
// side builds requests (JSON bodies written as bytes, members in their fixed
// order) and classifies replies; the receiving side reads requests with their
// defaults and builds the replies.
//
// Readers throw WireFormatError for a body that is not a JSON object or that
// lacks a required member or gives a member the wrong type; the HTTP server
// turns that into 500 before anything changes. A "pubKey" that is missing,
// not a string, not base64 or not 32 bytes is no key: the handshake goes on.

#include "net/http_client.h"
#include "net/http_message.h"
#include "wire_protocol.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

class WireFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct ConnectMessage
{
    QString senderName;
    QString senderIp; // body "senderIP", else header "x-sender-ip", else ""
    QString platform; // default "unknown"
};

struct VerifyMessage
{
    QString pin;
    std::optional<QByteArray> pubKey; // 32 raw bytes when usable
    QString senderIp;                 // header "x-sender-ip", may be empty
    bool pairingProof = false;        // "pairingProof": 1
    int pairingProofVersion = 0;      // 1 with "pairingProof" alone, 2 with "pairingProofVersion": 2
};

struct ConnectTrustedMessage
{
    QString senderName; // default ""
    QString senderIp;   // default ""
    std::optional<QByteArray> pubKey;
    QString platform;        // default "unknown"
    QString senderTrustType; // default "friend"
    // "proof" decoded from base64 (empty when absent or not base64).
    QByteArray proof;
    // "challenge" decoded from base64: nothing when absent, empty when
    // present but not text or not base64 (it then matches no challenge).
    std::optional<QByteArray> challenge;
};

struct FileRequestMessage
{
    QString fileName;
    qint64 fileSize = 0;
    QString senderName;
};

struct ReceiveHeaders
{
    QString fileName; // decoded "x-filename", default "received_file"
    QString senderIp; // "x-sender-ip", may be empty
    bool sensitive = false;
    // "x-nonce" was sent: the body is ciphertext and tag. `nonce` is its
    // decoded value, which may be unusable; decryption then fails, and the
    // body is never taken as plaintext.
    bool encrypted = false;
    QByteArray nonce;
};

// Which server a request reached: /filerequest requires its members on the
// receive-mode port and defaults them on the background port.
enum class WireServer {
    ReceiveMode,
    Background
};

// What the initiator makes of a handshake reply.
enum class HandshakeOutcome {
    Success,     // 200
    Refused,     // /connect: another status; /verify: wrong PIN
    TrustBroken, // /connect-trusted: 403 "demoted" or "not_trusted"
    Failed,      // /connect-trusted: another status or body
    Unreachable, // no connection or no reply in time
    // /connect-trusted to a device paired with a pairing secret: it answered
    // 403 "demoted" or "not_trusted" but without the proof of that secret.
    // Anyone at its address could say so: the refusal is told to the user,
    // and nothing stored changes.
    RefusedUnproven,
};

class WireMessages
{
public:
    // ---- initiator: requests
    static HttpClientRequest connectRequest(const QString &host, quint16 port, const QString &senderName,
                                            const QString &senderIp, const QString &platform);
    static HttpClientRequest verifyRequest(const QString &host, quint16 port, const QString &pin,
                                           const std::optional<QByteArray> &pubKey, const QString &senderIp,
                                           bool pairingProof = false);
    static HttpClientRequest connectTrustedRequest(const QString &host, quint16 port, const QString &senderName,
                                                   const QString &senderIp, const std::optional<QByteArray> &pubKey,
                                                   const QString &platform, const QString &senderTrustType,
                                                   const std::optional<QByteArray> &proof = std::nullopt,
                                                   const std::optional<QByteArray> &challenge = std::nullopt);
    static HttpClientRequest fileRequestRequest(const QString &host, quint16 port, const QString &fileName,
                                                qint64 fileSize, const QString &senderName);
    // Head of a /receive; the caller adds the body (whole or streamed).
    static HttpClientRequest receiveRequest(const QString &host, quint16 port, const QString &fileName,
                                            const QString &senderIp, bool sensitive,
                                            const std::optional<QByteArray> &nonce);

    // ---- initiator: replies
    static HandshakeOutcome connectOutcome(const HttpClientResult &reply);
    static HandshakeOutcome verifyOutcome(const HttpClientResult &reply);
    static HandshakeOutcome connectTrustedOutcome(const HttpClientResult &reply);
    // The peer's public key from a 200 reply of /verify or /connect-trusted.
    static std::optional<QByteArray> replyPublicKey(const HttpClientResult &reply);
    // "pairingProof": 1 in a /verify reply.
    static bool replyPairingProof(const HttpClientResult &reply);
    // 0 without "pairingProof", 2 with "pairingProofVersion": 2 beside it, else 1.
    static int replyPairingProofVersion(const HttpClientResult &reply);
    // The decoded "proof" of a /connect-trusted reply (empty when absent).
    static QByteArray replyProof(const HttpClientResult &reply);
    static bool fileRequestAccepted(const HttpClientResult &reply) { return reply.ok() && reply.status == 200; }
    static bool receiveSucceeded(const HttpClientResult &reply) { return reply.ok() && reply.status == 200; }

    // ---- receiver: requests (throw WireFormatError)
    static ConnectMessage readConnect(const HttpRequest &request);
    static VerifyMessage readVerify(const HttpRequest &request);
    static ConnectTrustedMessage readConnectTrusted(const HttpRequest &request);
    static FileRequestMessage readFileRequest(const HttpRequest &request, WireServer server);
    // `offeredName` is the "fileName" of the /filerequest accepted for this
    // payload, empty when none is known; it decides how "x-filename" reads.
    static ReceiveHeaders readReceiveHeaders(const HttpRequest &request, const QString &offeredName = {});

    // ---- receiver: replies
    static HttpResponse verifiedReply(const std::optional<QByteArray> &pubKey, bool pairingProof = false,
                                      int pairingProofVersion = 1);
    static HttpResponse connectedReply(const QString &effectiveTrustType, const std::optional<QByteArray> &pubKey,
                                       const std::optional<QByteArray> &proof = std::nullopt);
    static HttpResponse textReply(int status, QLatin1StringView body);

    // ---- shared forms
    // 32 raw bytes from standard base64, or nothing.
    static std::optional<QByteArray> decodePublicKey(const QString &base64);
    // "x-filename": a name of printable ISO-8859-1 characters without
    // surrounding spaces travels as ISO-8859-1 header text, as any peer sends
    // it ("%" included); any other name as percent-encoded UTF-8. Never
    // carries a control byte.
    static QByteArray encodeFileName(const QString &name);
    // With the name of the accepted offer known (`offeredName`, the exact
    // JSON text): the reading of the header that equals it (percent-decoded
    // UTF-8, the bytes as UTF-8, the bytes as ISO-8859-1), else the header as
    // ISO-8859-1 text. Without it: percent-decoded when that gives valid
    // UTF-8; else the bytes as UTF-8 when valid; else as ISO-8859-1. Never
    // fails.
    static QString decodeFileName(const QByteArray &value, const QString &offeredName = {});
    // A JSON string literal (quotes included), for bodies built as bytes.
    static QByteArray jsonString(const QString &text);
};

#pragma once

// Proofs of a /connect-trusted exchange between two devices that share a
// pairing secret (PairingSecretStore). Both are HMAC-SHA-256 under the
// secret over a canonical byte string: a label, then each field as a 4-byte
// big-endian length followed by its bytes (names as UTF-8, addresses as
// ASCII, keys and proofs raw), so no two field lists give the same bytes.
//
//   request  "wispernest connect-trusted v1": sender name, receiver name,
//            sender public key, sender address
//   request  "wispernest connect-trusted v2": the same, then the challenge
//            the receiver issued to the sender's address in its "/discover"
//            reply (ProofChallenges), between instances that issue them
//   reply    "wispernest connect-trusted reply v1": sender name, receiver
//            name, sender public key, receiver public key, request proof
//
//   revoked  "wispernest demote-trust v1": revoking device's name, revoked
//            device's name
//
// The request proof binds the fresh key and the address the request comes
// from to the pair, and (v2) a value only the receiver issued, for that
// address, once: a copy played again proves nothing; the reply proof shows the sender that the answer (and
// its public key) comes from the device holding the same secret. The
// revocation proof goes with a /demote-trust notice, made just before the
// revoking device drops the secret: only the holder of the secret can say
// it revoked, and a copy played again only says what already happened (a
// new pairing derives a new secret, under which the old copy proves nothing).

#include <QByteArray>
#include <QString>

class PairingProof
{
public:
    static constexpr int ProofBytes = 32;
    static constexpr QByteArrayView RequestLabel = "wispernest connect-trusted v1";
    static constexpr QByteArrayView ChallengedRequestLabel = "wispernest connect-trusted v2";
    static constexpr QByteArrayView ReplyLabel = "wispernest connect-trusted reply v1";
    static constexpr QByteArrayView RevokedLabel = "wispernest demote-trust v1";

    // With a `challenge` (non-empty): the v2 request proof that covers it;
    // without: v1.
    static QByteArray requestProof(const QByteArray &secret, const QString &senderName, const QString &receiverName,
                                   const QByteArray &senderPublicKey, const QString &senderAddress,
                                   const QByteArray &challenge = {});
    static QByteArray replyProof(const QByteArray &secret, const QString &senderName, const QString &receiverName,
                                 const QByteArray &senderPublicKey, const QByteArray &receiverPublicKey,
                                 const QByteArray &requestProof);
    static QByteArray revokedProof(const QByteArray &secret, const QString &revokingName, const QString &revokedName);
    // Constant-time comparison; false for different lengths or empty input.
    static bool matches(const QByteArray &expected, const QByteArray &given);
};

#pragma once

// The long-lived secret two instances of this app share after a PIN pairing,
// and how it is kept at rest.
//
// Both sides derive it from the agreement under the PIN (version 2, see
// deriveSecretFromAgreement; version 1 with an older instance):
//   version 1: HKDF-SHA-256(ikm = payload key, salt "wispernest pairing secret v1",
//                info = initiator public key || receiver public key), 32 bytes.
// It proves later reconnections (see PairingProof) and is stored with the
// saved device, never in the clear: AES-256-GCM under a wrapping key that
// lives in a file of its own in the app's data folder (mode 0600, created
// with that mode, atomically), with the device name as associated data so a
// wrapped secret cannot be moved to another record. The desktop has no
// keyring we can count on (headless sessions, test labs), so the file's
// permissions are the protection. The wrapping key is never logged.

#include <QByteArray>
#include <QString>

#include <optional>

class PairingSecretStore
{
public:
    static constexpr int SecretBytes = 32;
    static constexpr QByteArrayView DerivationSalt = "wispernest pairing secret v1";

    // The pairing secret from the key agreed under the PIN and the two
    // public keys of that exchange (the initiator's first).
    // This is the first derivation, still used with an older instance that
    // pairs ("pairingProofVersion" not 2); secrets stored under it stay valid.
    static QByteArray deriveSecret(const QByteArray &sharedKey, const QByteArray &initiatorPublicKey,
                                   const QByteArray &receiverPublicKey);
    // The pairing secret from the X25519 output itself (not the payload key,
    // which lives in memory for the whole session), under its own label:
    //   HKDF-SHA-256(ikm = X25519 output, salt "wispernest pairing secret v2",
    //                info = initiator public key || receiver public key).
    static constexpr QByteArrayView AgreementSalt = "wispernest pairing secret v2";
    static QByteArray deriveSecretFromAgreement(const QByteArray &x25519Output, const QByteArray &initiatorPublicKey,
                                                const QByteArray &receiverPublicKey);
    // Either derivation, by the version both sides announced (1 or 2).
    static QByteArray deriveSecret(int version, const QByteArray &x25519Output, const QByteArray &sharedKey,
                                   const QByteArray &initiatorPublicKey, const QByteArray &receiverPublicKey);

    // base64(nonce || ciphertext || tag) of `secret` bound to `deviceName`;
    // creates the wrapping key file when there is none. Nothing when the key
    // file cannot be made.
    static std::optional<QString> wrap(const QString &deviceName, const QByteArray &secret);
    // The secret, or nothing when the wrapping key is missing or the wrapped
    // form does not verify (other key, other name, altered bytes). Never
    // creates a key file.
    static std::optional<QByteArray> unwrap(const QString &deviceName, const QString &wrapped);

    // Where the wrapping key lives: "pairing-wrap.key" in the app's data folder.
    static QString keyFilePath();

    // Tests: another key file, and the cached key forgotten.
    static void setKeyFilePathForTest(const QString &path);
    static void resetForTest();

private:
    static std::optional<QByteArray> wrappingKey(bool create);
    static inline std::optional<QByteArray> _cachedKey;
    static inline QString _pathOverride;
};

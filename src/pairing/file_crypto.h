#pragma once

// Key agreement and payload encryption shared by every handshake and transfer.
//
//   key pair     X25519 (RFC 7748): 32 random private bytes, 32-byte public key
//   shared key   HKDF-SHA-256 (RFC 5869) over the X25519 secret, empty salt,
//                info "wispernest-v1", 32 bytes
//   payload      AES-256-GCM, 12-byte random nonce, no associated data;
//                body = ciphertext followed by the 16-byte tag
//
// Peers run on other platforms, so every byte here follows those standards.
// Failures throw CryptoError; callers of the handshake catch it and carry on
// without a key.

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <stdexcept>

class CryptoError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct X25519KeyPair
{
    QByteArray privateKey; // 32 bytes, never leaves the process
    QByteArray publicKey;  // 32 bytes, RFC 7748 u-coordinate (little-endian)
};

struct EncryptedPayload
{
    QByteArray body;  // ciphertext followed by the 16-byte tag
    QByteArray nonce; // 12 bytes
};

class FileCrypto
{
public:
    static constexpr int KeyBytes = 32;
    static constexpr int PublicKeyBytes = 32;
    static constexpr int NonceBytes = 12;
    static constexpr int TagBytes = 16;
    static constexpr QByteArrayView HkdfInfo = "wispernest-v1";

    // A fresh key pair from the secure random generator; never reuse one.
    static X25519KeyPair generateKeyPair();
    // The key pair whose private key is `privateKey` (32 bytes).
    static X25519KeyPair keyPairFromPrivateKey(const QByteArray &privateKey);

    // X25519 with the peer's raw public key, then HKDF. Throws CryptoError
    // when the peer key is not 32 bytes or yields no usable secret.
    static QByteArray deriveSharedKey(const X25519KeyPair &own, const QByteArray &peerPublicKey);

    // One payload under one fresh nonce.
    static EncryptedPayload encrypt(QByteArrayView plaintext, const QByteArray &key);
    // Throws CryptoError "Ciphertext too short" for a body under 16 bytes and
    // "Authentication failed" when the tag does not verify.
    static QByteArray decrypt(QByteArrayView body, const QByteArray &nonce, const QByteArray &key);

    // The building blocks, exposed for known-answer tests.
    static QByteArray x25519(const QByteArray &privateKey, const QByteArray &peerPublicKey);
    static QByteArray hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length);
    static QByteArray randomBytes(int count);

    // Streaming encryption: the same bytes as encrypt() over the
    // concatenation of the pieces, with memory independent of payload size.
    class Encryptor
    {
    public:
        // Draws a fresh random nonce.
        explicit Encryptor(const QByteArray &key);
        // A caller-chosen nonce, for known-answer tests. A nonce must never
        // be used twice under one key.
        Encryptor(const QByteArray &key, const QByteArray &nonce);
        ~Encryptor();
        Encryptor(const Encryptor &) = delete;
        Encryptor &operator=(const Encryptor &) = delete;

        QByteArray nonce() const { return _nonce; }
        // Ciphertext of `plaintext`, the same length.
        QByteArray update(QByteArrayView plaintext);
        // Writes plaintext.size() bytes of ciphertext to `out`.
        void update(QByteArrayView plaintext, char *out);
        // The 16-byte tag that ends the body. No update() after this.
        QByteArray finish();

    private:
        struct Ctx;
        std::unique_ptr<Ctx> _ctx;
        QByteArray _nonce;
        bool _finished = false;
    };

    // Streaming decryption of a body (ciphertext then tag) fed in pieces of
    // any size. The last 16 bytes seen are held back as the tag candidate, so
    // the plaintext lags the input by up to 16 bytes. Plaintext handed out
    // before finish() is unauthenticated: keep it away from its final place
    // until finish() returned.
    class Decryptor
    {
    public:
        Decryptor(const QByteArray &key, const QByteArray &nonce);
        ~Decryptor();
        Decryptor(const Decryptor &) = delete;
        Decryptor &operator=(const Decryptor &) = delete;

        // Plaintext released by this piece (at most body.size() bytes).
        QByteArray update(QByteArrayView body);
        // Same, written to `out` (room for body.size() bytes); returns the count.
        qsizetype update(QByteArrayView body, char *out);
        // Checks the tag. Throws CryptoError "Ciphertext too short" when fewer
        // than 16 bytes arrived, "Authentication failed" on a tag mismatch.
        void finish();

    private:
        struct Ctx;
        std::unique_ptr<Ctx> _ctx;
        char _held[TagBytes];
        int _heldCount = 0;
        bool _finished = false;
    };
};

/*
 * Derives a shared key by X25519 and HKDF-SHA256 and encrypts payloads with AES-256-GCM, whole or
 * in pieces. encrypt() and decrypt() are thin wrappers over the streaming Encryptor and Decryptor.
 * An encrypted body is the ciphertext followed by its tag, with the nonce carried separately.
 * Streams take any number of update() calls and then one finish(), after which they are spent.
 * Failures surface as CryptoError, and decrypted bytes count as genuine only once finish() has
 * returned.
 */
#include "file_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>

namespace {

// Algorithm objects are fetched once and shared: an implicit fetch on every
// call costs more than encrypting a small payload.
const EVP_CIPHER *aesGcm()
{
    // Initialised once even when threads race for it. A failed fetch is remembered as null, so
    // later calls throw as well.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throw CryptoError("AES-256-GCM unavailable");
    return cipher;
}

EVP_KDF *hkdf()
{
    static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf)
        throw CryptoError("HKDF unavailable");
    return kdf;
}

// These deleters release the OpenSSL objects on every way out of a function, a thrown CryptoError
// included.
struct PkeyDeleter
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxDeleter
{
    void operator()(EVP_KDF_CTX *p) const { EVP_KDF_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter>;

// Only reinterprets the pointer, so the viewed bytes must outlive the OpenSSL call that reads
// them.
const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

PkeyPtr x25519Private(const QByteArray &privateKey)
{
    if (privateKey.size() != FileCrypto::KeyBytes)
        throw CryptoError("Invalid private key length");
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), size_t(privateKey.size())));
    if (!key)
        throw CryptoError("Invalid private key");
    return key;
}

void checkKey(const QByteArray &key)
{
    if (key.size() != FileCrypto::KeyBytes)
        throw CryptoError("Invalid key length");
}

void checkNonce(const QByteArray &nonce)
{
    if (nonce.size() != FileCrypto::NonceBytes)
        throw CryptoError("Invalid nonce length");
}

// OpenSSL takes lengths as int, so larger inputs go through in steps. For 3 GiB (3221225472 bytes)
// the first step is 2147483615 and the second 1073741857.
int chunkLength(qsizetype size)
{
    return int(std::min<qsizetype>(size, std::numeric_limits<int>::max() - 32));
}

} // namespace

// ---------------------------------------------------------------------------
// Key agreement

QByteArray FileCrypto::randomBytes(int count)
{
    QByteArray out(count, Qt::Uninitialized);
    // A count of 0 gives an empty array without asking the generator. A failure throws, so the
    // uninitialised buffer never passes for random bytes.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        throw CryptoError("Secure random generator failed");
    return out;
}

X25519KeyPair FileCrypto::keyPairFromPrivateKey(const QByteArray &privateKey)
{
    PkeyPtr key = x25519Private(privateKey);
    QByteArray pub(PublicKeyBytes, Qt::Uninitialized);
    // Goes in as the room available and comes back as the length written, hence the check after
    // the call.
    size_t len = size_t(pub.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(pub.data()), &len) != 1
        || len != size_t(PublicKeyBytes))
        throw CryptoError("X25519 public key failed");
    // The private key is returned as given; only the public half is computed.
    return {privateKey, pub};
}

X25519KeyPair FileCrypto::generateKeyPair()
{
    // The private key is 32 random bytes; X25519 clamps it when used.
    return keyPairFromPrivateKey(randomBytes(KeyBytes));
}

// Gives the raw shared secret, which deriveSharedKey() runs through HKDF before it serves as a
// key.
QByteArray FileCrypto::x25519(const QByteArray &privateKey, const QByteArray &peerPublicKey)
{
    if (peerPublicKey.size() != PublicKeyBytes)
        throw CryptoError("Invalid public key length");
    PkeyPtr own = x25519Private(privateKey);
    PkeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), size_t(peerPublicKey.size())));
    if (!peer)
        throw CryptoError("Invalid public key");
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        throw CryptoError("X25519 failed");
    QByteArray secret(KeyBytes, Qt::Uninitialized);
    size_t len = size_t(secret.size());
    // Fails for a low-order peer point (all-zero secret): no key from that.
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(secret.data()), &len) != 1
        || len != size_t(KeyBytes))
        throw CryptoError("X25519 failed");
    return secret;
}

QByteArray FileCrypto::hkdfSha256(QByteArrayView ikm, QByteArrayView salt, QByteArrayView info, int length)
{
    KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx)
        throw CryptoError("HKDF failed");
    // Room for digest, key, salt, info and the end marker; without a salt only four are used. The
    // entries point into the caller's buffers, which must stay alive until the derivation below.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.data()), size_t(ikm.size()));
    // An empty salt is HMAC keyed with zero bytes, which equals a salt of
    // 32 zero bytes; OpenSSL substitutes that when no salt is given.
    if (!salt.isEmpty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.data()),
                                                        size_t(salt.size()));
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), size_t(info.size()));
    params[n] = OSSL_PARAM_construct_end();
    QByteArray out(length, Qt::Uninitialized);
    // HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes; a longer request fails here and
    // throws.
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), size_t(length), params) != 1)
        throw CryptoError("HKDF failed");
    return out;
}

// Both sides reach the same key, because X25519 gives the same secret from either end and the salt
// and info are the same for both.
QByteArray FileCrypto::deriveSharedKey(const X25519KeyPair &own, const QByteArray &peerPublicKey)
{
    if (peerPublicKey.size() != PublicKeyBytes)
        throw CryptoError("Invalid public key length");
    QByteArray secret = x25519(own.privateKey, peerPublicKey);
    QByteArray key = hkdfSha256(secret, {}, HkdfInfo, KeyBytes);
    // A plain memset before the buffer is freed could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    return key;
}

// ---------------------------------------------------------------------------
// Whole payloads

EncryptedPayload FileCrypto::encrypt(QByteArrayView plaintext, const QByteArray &key)
{
    // Draws a new random nonce for each payload, returned with the body because decrypt() needs
    // it.
    Encryptor enc(key);
    QByteArray body(plaintext.size() + TagBytes, Qt::Uninitialized);
    enc.update(plaintext, body.data());
    const QByteArray tag = enc.finish();
    // The tag goes right behind the ciphertext, where the Decryptor looks for it: 100 bytes of
    // plaintext make a body of 116.
    std::memcpy(body.data() + plaintext.size(), tag.constData(), TagBytes);
    return {body, enc.nonce()};
}

QByteArray FileCrypto::decrypt(QByteArrayView body, const QByteArray &nonce, const QByteArray &key)
{
    if (body.size() < TagBytes)
        throw CryptoError("Ciphertext too short");
    Decryptor dec(key, nonce);
    QByteArray plain(body.size(), Qt::Uninitialized);
    // The last 16 bytes are held back as the tag, so a body of 116 gives n = 100, and one of
    // exactly 16 gives an empty plaintext.
    const qsizetype n = dec.update(body, plain.data());
    // Throws when the tag does not match, so unauthenticated plaintext is never returned.
    dec.finish();
    plain.truncate(n);
    return plain;
}

// ---------------------------------------------------------------------------
// Streaming

struct FileCrypto::Encryptor::Ctx
{
    // May be null when allocation fails; the constructor checks that before using it.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

FileCrypto::Encryptor::Encryptor(const QByteArray &key)
    : Encryptor(key, randomBytes(NonceBytes))
{
}

// With a nonce chosen by the caller, the same key and nonce must never encrypt two different
// messages: GCM then loses both secrecy and authenticity.
FileCrypto::Encryptor::Encryptor(const QByteArray &key, const QByteArray &nonce)
    : _ctx(std::make_unique<Ctx>())
    , _nonce(nonce)
{
    // OpenSSL gets bare pointers and reads fixed lengths from them, so the sizes must be right
    // before the init.
    checkKey(key);
    checkNonce(nonce);
    // A 12-byte IV is GCM's default, so no IV-length control is needed.
    if (!_ctx->ctx || EVP_EncryptInit_ex2(_ctx->ctx, aesGcm(), bytes(key), bytes(nonce), nullptr) != 1)
        throw CryptoError("AES-GCM init failed");
}

FileCrypto::Encryptor::~Encryptor() = default;

// `out` needs room for plaintext.size() bytes. GCM works as a stream cipher, so each step writes
// as many bytes as it reads and nothing waits for a full block.
void FileCrypto::Encryptor::update(QByteArrayView plaintext, char *out)
{
    if (_finished)
        throw CryptoError("Encryptor already finished");
    auto *dst = reinterpret_cast<unsigned char *>(out);
    qsizetype done = 0;
    while (done < plaintext.size()) {
        const int len = chunkLength(plaintext.size() - done);
        int outl = 0;
        if (EVP_EncryptUpdate(_ctx->ctx, dst + done, &outl, bytes(plaintext) + done, len) != 1 || outl != len)
            throw CryptoError("AES-GCM encryption failed");
        done += len;
    }
}

QByteArray FileCrypto::Encryptor::update(QByteArrayView plaintext)
{
    QByteArray out(plaintext.size(), Qt::Uninitialized);
    update(plaintext, out.data());
    return out;
}

QByteArray FileCrypto::Encryptor::finish()
{
    if (_finished)
        throw CryptoError("Encryptor already finished");
    // Set before the OpenSSL calls, so the object is spent even when they fail.
    _finished = true;
    unsigned char scratch[16];
    int outl = 0;
    // Writes no ciphertext in GCM, but it completes the tag, which can be read only afterwards.
    if (EVP_EncryptFinal_ex(_ctx->ctx, scratch, &outl) != 1)
        throw CryptoError("AES-GCM encryption failed");
    QByteArray tag(TagBytes, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(_ctx->ctx, EVP_CTRL_GCM_GET_TAG, TagBytes, tag.data()) != 1)
        throw CryptoError("AES-GCM encryption failed");
    return tag;
}

struct FileCrypto::Decryptor::Ctx
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

FileCrypto::Decryptor::Decryptor(const QByteArray &key, const QByteArray &nonce)
    : _ctx(std::make_unique<Ctx>())
{
    checkKey(key);
    checkNonce(nonce);
    if (!_ctx->ctx || EVP_DecryptInit_ex2(_ctx->ctx, aesGcm(), bytes(key), bytes(nonce), nullptr) != 1)
        throw CryptoError("AES-GCM init failed");
}

FileCrypto::Decryptor::~Decryptor() = default;

// Where the ciphertext ends is unknown until finish(), so the latest 16 bytes are always held in
// `_held` as the possible tag. What is released never exceeds body.size(), which is all the room
// `out` needs. The output is not yet authenticated.
qsizetype FileCrypto::Decryptor::update(QByteArrayView body, char *out)
{
    if (_finished)
        throw CryptoError("Decryptor already finished");
    auto *dst = reinterpret_cast<unsigned char *>(out);
    qsizetype written = 0;
    // Appends at `written`, so the held bytes and the new ones come out back to back.
    auto decryptRange = [&](const char *src, qsizetype size) {
        qsizetype done = 0;
        while (done < size) {
            const int len = chunkLength(size - done);
            int outl = 0;
            if (EVP_DecryptUpdate(_ctx->ctx, dst + written, &outl, reinterpret_cast<const unsigned char *>(src) + done,
                                  len)
                    != 1
                || outl != len)
                throw CryptoError("AES-GCM decryption failed");
            done += len;
            written += len;
        }
    };

    const qsizetype total = _heldCount + body.size();
    if (total <= TagBytes) {
        // Everything seen so far may still be the tag.
        std::memcpy(_held + _heldCount, body.data(), size_t(body.size()));
        _heldCount = int(total);
        return 0;
    }
    // With 16 held and a piece of 50, the 16 are decrypted, then the first 34 of the piece, and
    // its last 16 are held.
    if (body.size() >= TagBytes) {
        // The held bytes are ciphertext now; the tag candidate is the new tail.
        decryptRange(_held, _heldCount);
        decryptRange(body.data(), body.size() - TagBytes);
        std::memcpy(_held, body.data() + body.size() - TagBytes, TagBytes);
        _heldCount = TagBytes;
    } else {
        // A short piece: release just enough held bytes to keep 16.
        const qsizetype release = total - TagBytes;
        // With 10 held and a piece of 10, the total of 20 releases 4; the other 6 move to the
        // front and the piece fills up to 16. Decrypting must come before the move, which
        // overwrites the released bytes.
        decryptRange(_held, release);
        // memmove, because source and destination can overlap.
        std::memmove(_held, _held + release, size_t(_heldCount - release));
        _heldCount -= int(release);
        std::memcpy(_held + _heldCount, body.data(), size_t(body.size()));
        _heldCount += int(body.size());
    }
    return written;
}

QByteArray FileCrypto::Decryptor::update(QByteArrayView body)
{
    QByteArray out(body.size(), Qt::Uninitialized);
    // Shrinks to what was really released, which may be nothing while the tag is still being
    // collected.
    out.truncate(update(body, out.data()));
    return out;
}

void FileCrypto::Decryptor::finish()
{
    if (_finished)
        throw CryptoError("Decryptor already finished");
    _finished = true;
    // Fewer than 16 bytes over the whole stream cannot even hold a tag.
    if (_heldCount < TagBytes)
        throw CryptoError("Ciphertext too short");
    // The expected tag must be in place before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(_ctx->ctx, EVP_CTRL_GCM_SET_TAG, TagBytes, _held) != 1)
        throw CryptoError("AES-GCM decryption failed");
    unsigned char scratch[16];
    int outl = 0;
    // Fails for a wrong key or nonce as well as for altered or truncated data. Whatever update()
    // has already handed out must then be discarded.
    if (EVP_DecryptFinal_ex(_ctx->ctx, scratch, &outl) != 1)
        throw CryptoError("Authentication failed");
}

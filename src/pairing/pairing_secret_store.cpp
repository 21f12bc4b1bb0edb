/*
 * Derives the secret a pair of devices shares and encrypts it for storage under a key kept in a
 * local file. wrap() and unwrap() are inverses: the stored text is base64 of nonce, ciphertext and
 * tag, with the device name authenticated alongside. Both get the file's key from wrappingKey(),
 * which caches it, but only wrap() may create or replace the file. Failures to read the key, seal
 * or open come back as nullopt.
 */
#include "pairing_secret_store.h"

#include "file_crypto.h"
#include "pairing/pairing_log.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/evp.h>

#include <memory>

namespace {

void log(const QString &message)
{
    qCDebug(lcPairing).noquote() << message;
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

unsigned char *bytes(QByteArray &v)
{
    return reinterpret_cast<unsigned char *>(v.data());
}

// AES-256-GCM of a small value with associated data; body = ct || tag.
std::optional<QByteArray> seal(const QByteArray &key, const QByteArray &nonce, QByteArrayView aad, QByteArrayView plain)
{
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    QByteArray out(plain.size() + FileCrypto::TagBytes, Qt::Uninitialized);
    // The order matters to OpenSSL: choose the cipher, set the nonce length, then give key and
    // nonce. The associated data goes in with a null output before the plaintext, and the tag can
    // be read only after the final step. A 32-byte plaintext gives 48 bytes, the last 16 being the
    // tag.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1
        || EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plain), int(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, FileCrypto::TagBytes, out.data() + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> open(const QByteArray &key, QByteArrayView nonce, QByteArrayView aad, QByteArrayView body)
{
    // Guards the split below, where a 48-byte body becomes 32 bytes of ciphertext and a 16-byte
    // tag.
    if (body.size() < FileCrypto::TagBytes)
        return std::nullopt;
    const QByteArrayView ct = body.first(body.size() - FileCrypto::TagBytes);
    QByteArray tag = body.last(FileCrypto::TagBytes).toByteArray();
    QByteArray out(ct.size(), Qt::Uninitialized);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Mirrors seal(), with the tag set before the final step, which is where it is checked.
    // Another key, device name or body makes that step fail, and the decrypted bytes are then
    // dropped instead of returned.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ct), int(ct.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, FileCrypto::TagBytes, tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> readKeyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Another user must not be able to read it; tighten a file someone
    // loosened (the key itself is still good).
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                                | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                | QFileDevice::ExeOther;
    if (file.permissions() & others) {
        // A key others can go on reading is not used: it is replaced (the
        // secrets it wrapped then need a new pairing).
        if (!file.setPermissions(kOwnerOnly) || (file.permissions() & others)) {
            log(QStringLiteral("Wrapping key file is readable by others and cannot be restricted; not using it"));
            return std::nullopt;
        }
        log(QStringLiteral("Wrapping key file was readable by others; restricted it to its owner (0600)"));
    }
    // Asking for one byte too many exposes a file that is too long: it yields 33 bytes and fails
    // the size test, where a read of 32 would look right.
    const QByteArray key = file.read(FileCrypto::KeyBytes + 1);
    if (key.size() != FileCrypto::KeyBytes) {
        log(QStringLiteral("Wrapping key file is damaged"));
        return std::nullopt;
    }
    return key;
}

// A new key written to a temporary name created with mode 0600 from the
// start, flushed, then renamed into place. A rename that finds a key file
// already there (another instance won the race) keeps that one.
std::optional<QByteArray> createKeyFile(const QString &path)
{
    // The result is not looked at because a missing directory makes the open below fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Six random bytes give 12 hex digits, so instances running at once write to separate
    // temporary files.
    const QString temp = path + QStringLiteral(".new-") + QString::fromLatin1(FileCrypto::randomBytes(6).toHex());
    const QByteArray key = FileCrypto::randomBytes(FileCrypto::KeyBytes);
    {
        QFile file(temp);
        // NewOnly refuses a name that already exists, so the key is not written into a file with
        // other permissions.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly)) {
            log(QStringLiteral("Cannot create the wrapping key file: %1").arg(file.errorString()));
            return std::nullopt;
        }
        if (file.write(key) != key.size() || !file.flush()) {
            file.close();
            QFile::remove(temp);
            return std::nullopt;
        }
        file.close();
    }
    // QFile::rename does not overwrite. When it fails, the file at the final path decides: a valid
    // key there is adopted, otherwise the result is nullopt.
    if (!QFile::rename(temp, path)) {
        QFile::remove(temp);
        return readKeyFile(path);
    }
    log(QStringLiteral("Created the wrapping key file"));
    return key;
}

} // namespace

QByteArray PairingSecretStore::deriveSecret(const QByteArray &sharedKey, const QByteArray &initiatorPublicKey,
                                            const QByteArray &receiverPublicKey)
{
    // Both devices must pass the keys by role, initiator first, and not as own and peer, or each
    // would derive a different secret. The keys have a fixed length, so joining them needs no
    // separator.
    return FileCrypto::hkdfSha256(sharedKey, DerivationSalt, initiatorPublicKey + receiverPublicKey, SecretBytes);
}

QByteArray PairingSecretStore::deriveSecretFromAgreement(const QByteArray &x25519Output,
                                                         const QByteArray &initiatorPublicKey,
                                                         const QByteArray &receiverPublicKey)
{
    // Starts from the X25519 output itself instead of the shared key derived from it, and uses its
    // own salt, so the two versions give unrelated secrets.
    return FileCrypto::hkdfSha256(x25519Output, AgreementSalt, initiatorPublicKey + receiverPublicKey, SecretBytes);
}

QByteArray PairingSecretStore::deriveSecret(int version, const QByteArray &x25519Output, const QByteArray &sharedKey,
                                            const QByteArray &initiatorPublicKey, const QByteArray &receiverPublicKey)
{
    // Versions below 2 use the shared key, 2 and above the agreement output. Both devices have to
    // use the same side of this limit.
    return version >= 2 ? deriveSecretFromAgreement(x25519Output, initiatorPublicKey, receiverPublicKey)
                        : deriveSecret(sharedKey, initiatorPublicKey, receiverPublicKey);
}

QString PairingSecretStore::keyFilePath()
{
    if (!_pathOverride.isEmpty())
        return _pathOverride;
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
        .filePath(QStringLiteral("pairing-wrap.key"));
}

std::optional<QByteArray> PairingSecretStore::wrappingKey(bool create)
{
    // Once a key is cached the file is not read again, so later changes to it go unnoticed until
    // the cache is reset.
    if (_cachedKey)
        return _cachedKey;
    const QString path = keyFilePath();
    std::optional<QByteArray> key = readKeyFile(path);
    if (!key && create) {
        // A damaged key opens nothing any more; a new one at least lets new
        // pairings be kept (the records it wrapped stay strict and unusable).
        if (QFileInfo::exists(path)) {
            log(QStringLiteral("Replacing the unusable wrapping key file"));
            // The old file has to go first: createKeyFile() does not overwrite, and would fall
            // back to reading the same unusable key.
            QFile::remove(path);
        }
        key = createKeyFile(path);
    }
    // Only success is cached, so a failed attempt is tried again on the next call.
    if (key)
        _cachedKey = key;
    return key;
}

std::optional<QString> PairingSecretStore::wrap(const QString &deviceName, const QByteArray &secret)
{
    const std::optional<QByteArray> key = wrappingKey(true);
    if (!key)
        return std::nullopt;
    // A fresh nonce per call means that wrapping the same secret twice gives different text.
    const QByteArray nonce = FileCrypto::randomBytes(FileCrypto::NonceBytes);
    // The secret must be SecretBytes long, since unwrap() refuses other lengths. Binding the
    // device name keeps a wrapped value from opening under another device's record.
    const std::optional<QByteArray> body = seal(*key, nonce, deviceName.toUtf8(), secret);
    if (!body)
        return std::nullopt;
    return QString::fromLatin1((nonce + *body).toBase64());
}

std::optional<QByteArray> PairingSecretStore::unwrap(const QString &deviceName, const QString &wrapped)
{
    const auto decoded = QByteArray::fromBase64Encoding(wrapped.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The exact length makes the slices below valid and turns away malformed records before the
    // key file is touched.
    if (!decoded || decoded.decoded.size() != FileCrypto::NonceBytes + SecretBytes + FileCrypto::TagBytes)
        return std::nullopt;
    // No key is created here, because a new one could not open a value wrapped under an earlier
    // one.
    const std::optional<QByteArray> key = wrappingKey(false);
    if (!key)
        return std::nullopt;
    const QByteArrayView all(decoded.decoded);
    return open(*key, all.first(FileCrypto::NonceBytes), deviceName.toUtf8(), all.sliced(FileCrypto::NonceBytes));
}

void PairingSecretStore::setKeyFilePathForTest(const QString &path)
{
    _pathOverride = path;
    // Without this the key of the previous file would stay in use. An empty path brings back the
    // default location.
    _cachedKey.reset();
}

void PairingSecretStore::resetForTest()
{
    // Keeps the path override, so the next call reads the same file again, as after a restart.
    _cachedKey.reset();
}

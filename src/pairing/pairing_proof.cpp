/*
 * Computes and compares the proofs that two devices exchange under a shared secret. Each proof
 * method picks a label, has canonical() join it with the fields into one message, and has
 * hmacSha256() turn that into 32 bytes. The checking side recomputes the proof from its own values
 * and passes both to matches(), so the two sides must agree on every field and its order. OpenSSL
 * failures surface as CryptoError.
 */
#include "pairing_proof.h"

#include "file_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <initializer_list>
#include <memory>

namespace {

struct MacCtxDeleter
{
    void operator()(EVP_MAC_CTX *p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

EVP_MAC *hmac()
{
    // Fetched on the first call and shared by all later ones; contexts are made from it per
    // message.
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac)
        throw CryptoError("HMAC unavailable");
    return mac;
}

// The lengths keep field borders visible: "ab","c" gives 00000002 ab 00000001 c, while "a","bc"
// gives 00000001 a 00000002 bc. The label has no length in front. The views must stay valid during
// the call, which the callers' temporaries do.
QByteArray canonical(QByteArrayView label, std::initializer_list<QByteArrayView> fields)
{
    QByteArray out(label.data(), label.size());
    for (const QByteArrayView field : fields) {
        const quint32 n = quint32(field.size());
        const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        out.append(length, 4);
        out.append(field.data(), field.size());
    }
    return out;
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    MacCtxPtr ctx(EVP_MAC_CTX_new(hmac()));
    // A writable array because OpenSSL's parameter takes a non-const pointer; the size 0 below
    // makes it measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    QByteArray out(PairingProof::ProofBytes, Qt::Uninitialized);
    size_t written = 0;
    if (!ctx
        || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char *>(key.constData()), size_t(key.size()), params)
               != 1
        || EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(message.constData()),
                          size_t(message.size()))
               != 1
        || EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &written, size_t(out.size())) != 1
        || written != size_t(PairingProof::ProofBytes))
        throw CryptoError("HMAC failed");
    return out;
}

} // namespace

QByteArray PairingProof::requestProof(const QByteArray &secret, const QString &senderName, const QString &receiverName,
                                      const QByteArray &senderPublicKey, const QString &senderAddress,
                                      const QByteArray &challenge)
{
    // The label changes along with the field list, so a proof made without a challenge does not
    // match one made with it.
    if (!challenge.isEmpty())
        return hmacSha256(secret,
                          canonical(ChallengedRequestLabel, {senderName.toUtf8(), receiverName.toUtf8(),
                                                             senderPublicKey, senderAddress.toLatin1(), challenge}));
    return hmacSha256(secret, canonical(RequestLabel, {senderName.toUtf8(), receiverName.toUtf8(), senderPublicKey,
                                                       senderAddress.toLatin1()}));
}

QByteArray PairingProof::replyProof(const QByteArray &secret, const QString &senderName, const QString &receiverName,
                                    const QByteArray &senderPublicKey, const QByteArray &receiverPublicKey,
                                    const QByteArray &requestProof)
{
    // Including the request proof ties the answer to that one request; both public keys go in with
    // the sender's first, whichever side computes it.
    return hmacSha256(secret, canonical(ReplyLabel, {senderName.toUtf8(), receiverName.toUtf8(), senderPublicKey,
                                                     receiverPublicKey, requestProof}));
}

QByteArray PairingProof::revokedProof(const QByteArray &secret, const QString &revokingName, const QString &revokedName)
{
    // The order of the names gives the direction: A revoking B yields another proof than B
    // revoking A.
    return hmacSha256(secret, canonical(RevokedLabel, {revokingName.toUtf8(), revokedName.toUtf8()}));
}

bool PairingProof::matches(const QByteArray &expected, const QByteArray &given)
{
    // Two empty arrays would compare as equal below, so a missing expected proof has to be refused
    // first.
    if (expected.isEmpty() || expected.size() != given.size())
        return false;
    return CRYPTO_memcmp(expected.constData(), given.constData(), size_t(expected.size())) == 0;
}

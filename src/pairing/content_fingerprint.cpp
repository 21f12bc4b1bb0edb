#include "pairing/content_fingerprint.h"

#include "platform/blocking_file_work.h"

#include <openssl/evp.h>

#include <stdexcept>

struct ContentFingerprint::Ctx
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(md); }
};

ContentFingerprint::ContentFingerprint()
    : _ctx(std::make_unique<Ctx>())
{
    if (!_ctx->md || EVP_DigestInit_ex(_ctx->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

ContentFingerprint::~ContentFingerprint() = default;

void ContentFingerprint::update(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(_ctx->md, bytes.data(), size_t(bytes.size()));
}

QByteArray ContentFingerprint::finish()
{
    QByteArray out(32, '\0');
    unsigned int n = 0;
    EVP_DigestFinal_ex(_ctx->md, reinterpret_cast<unsigned char *>(out.data()), &n);
    out.resize(int(n));
    return out;
}

QCoro::Task<bool> ContentFingerprint::feedFile(QString path, qint64 length, std::shared_ptr<ContentFingerprint> into)
{
    // Read and hashed on a worker thread: a file of gigabytes takes seconds
    // to read from a slow disk and as long again to hash, and the window
    // keeps drawing and connections keep moving meanwhile. The digest is
    // the worker's alone until the read is awaited.
    // Named before the co_await: a temporary in its expression (the lambda
    // holding the digest) would be destroyed twice (GCC 12).
    const std::function<void(QByteArrayView)> see = [into](QByteArrayView piece) { into->update(piece); };
    const bool read = co_await BlockingFileWork::readPrefix(path, length, see);
    co_return read;
}

QCoro::Task<std::optional<QByteArray>> ContentFingerprint::ofFile(QString path, qint64 length)
{
    auto digest = std::make_shared<ContentFingerprint>();
    const bool read = co_await feedFile(path, length, digest);
    if (!read)
        co_return std::nullopt;
    co_return digest->finish();
}

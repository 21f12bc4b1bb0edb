#include "pairing/content_fingerprint.h"

#include <QCoro/QCoroTimer>
#include <QFile>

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
    // Read and hashed on this thread a few MiB at a time, letting the event
    // loop run in between: the window keeps drawing and connections keep
    // moving while a large file is fingerprinted. (A digest context handed to
    // a worker thread and back broke under the thread pool.)
    constexpr qint64 kStep = 4LL << 20;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return false;
    QByteArray buffer(kStep, Qt::Uninitialized);
    qint64 left = length;
    while (left > 0) {
        const qint64 n = file.read(buffer.data(), std::min(left, kStep));
        if (n <= 0)
            co_return false;
        into->update(QByteArrayView(buffer.constData(), n));
        left -= n;
        if (left > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    co_return true;
}

QCoro::Task<std::optional<QByteArray>> ContentFingerprint::ofFile(QString path, qint64 length)
{
    auto digest = std::make_shared<ContentFingerprint>();
    const bool read = co_await feedFile(path, length, digest);
    if (!read)
        co_return std::nullopt;
    co_return digest->finish();
}

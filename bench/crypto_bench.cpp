// Payload encryption benchmark.
//
// 1. Peak memory of a streamed 1 GiB round trip: generated plaintext is
//    encrypted in 65,536-byte slices into a temporary file, read back in
//    slices, decrypted and checked (SHA-256 of both sides). Runs first so the
//    high-water mark (VmHWM) is not raised by the throughput buffers.
// 2. Throughput of FileCrypto::Encryptor / Decryptor fed 65,536-byte slices
//    next to OpenSSL's one-shot AES-256-GCM (one EVP call over the whole
//    buffer) on the same data in the same run, and the ratio.
//
// Usage: crypto_bench [MiB for the throughput buffer, default 256]

#include "pairing/file_crypto.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr qsizetype Slice = 65536;

long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Deterministic fast filler: splitmix64 of the word index.
void generate(quint64 offset, char *out, qsizetype size)
{
    for (qsizetype i = 0; i < size; i += 8) {
        quint64 z = (offset + quint64(i)) / 8 + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(out + i, &z, size_t(std::min<qsizetype>(8, size - i)));
    }
}

struct Sha256
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void add(QByteArrayView v) { EVP_DigestUpdate(ctx, v.data(), size_t(v.size())); }
    QByteArray hex()
    {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        return QByteArray(reinterpret_cast<char *>(md), int(n)).toHex();
    }
};

bool roundTripGiB(double &seconds)
{
    const qint64 total = qint64(1) << 30;
    const QByteArray key = FileCrypto::randomBytes(FileCrypto::KeyBytes);
    QTemporaryFile file;
    if (!file.open())
        return false;

    QElapsedTimer timer;
    timer.start();
    Sha256 sent;
    FileCrypto::Encryptor enc(key);
    QByteArray plain(Slice, Qt::Uninitialized);
    for (qint64 at = 0; at < total; at += Slice) {
        generate(quint64(at), plain.data(), Slice);
        sent.add(plain);
        if (file.write(enc.update(plain)) != Slice)
            return false;
    }
    file.write(enc.finish());
    file.flush();
    file.seek(0);

    Sha256 received;
    FileCrypto::Decryptor dec(key, enc.nonce());
    qint64 plainBytes = 0;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(Slice);
        const QByteArray out = dec.update(piece);
        received.add(out);
        plainBytes += out.size();
    }
    try {
        dec.finish();
    } catch (const CryptoError &e) {
        std::printf("round trip: %s\n", e.what());
        return false;
    }
    seconds = timer.nsecsElapsed() / 1e9;
    return plainBytes == total && sent.hex() == received.hex();
}

double mbps(qint64 bytes, qint64 ns)
{
    return (double(bytes) / (1024.0 * 1024.0)) / (double(ns) / 1e9);
}

template <typename F>
qint64 bestOf(int runs, F f)
{
    qint64 best = -1;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        const qint64 ns = t.nsecsElapsed();
        if (best < 0 || ns < best)
            best = ns;
    }
    return best;
}

bool oneShot(bool encrypt, const QByteArray &key, const QByteArray &nonce, const QByteArray &in, QByteArray &out,
             QByteArray &tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    auto *iv = reinterpret_cast<const unsigned char *>(nonce.constData());
    auto *src = reinterpret_cast<const unsigned char *>(in.constData());
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    int outl = 0;
    unsigned char scratch[16];
    bool ok;
    if (encrypt) {
        ok = EVP_EncryptInit_ex2(ctx, cipher, k, iv, nullptr) == 1
             && EVP_EncryptUpdate(ctx, dst, &outl, src, int(in.size())) == 1
             && EVP_EncryptFinal_ex(ctx, scratch, &outl) == 1
             && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    } else {
        ok = EVP_DecryptInit_ex2(ctx, cipher, k, iv, nullptr) == 1
             && EVP_DecryptUpdate(ctx, dst, &outl, src, int(in.size())) == 1
             && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1
             && EVP_DecryptFinal_ex(ctx, scratch, &outl) == 1;
    }
    EVP_CIPHER_free(cipher);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const qsizetype mib = argc > 1 ? std::atoi(argv[1]) : 256;
    const qsizetype size = mib * 1024 * 1024;

    // --- 1. memory of a streamed 1 GiB round trip
    const long hwmBefore = statusKb("VmHWM:");
    double rtSeconds = 0;
    const bool rtOk = roundTripGiB(rtSeconds);
    const long hwmAfter = statusKb("VmHWM:");
    std::printf("streamed 1 GiB encrypt+decrypt via temp file: %s, %.2f s\n", rtOk ? "verified" : "FAILED", rtSeconds);
    std::printf("VmHWM before %.1f MiB, after %.1f MiB (growth %.1f MiB)\n", hwmBefore / 1024.0, hwmAfter / 1024.0,
                (hwmAfter - hwmBefore) / 1024.0);

    // --- 2. throughput
    const QByteArray key = FileCrypto::randomBytes(FileCrypto::KeyBytes);
    const QByteArray nonce = FileCrypto::randomBytes(FileCrypto::NonceBytes);
    QByteArray plain(size, Qt::Uninitialized);
    generate(0, plain.data(), size);
    QByteArray cipher(size, Qt::Uninitialized), back(size, Qt::Uninitialized), tag(16, '\0');
    const int runs = 5;

    const qint64 baseEnc = bestOf(runs, [&] { oneShot(true, key, nonce, plain, cipher, tag); });
    const qint64 baseDec = bestOf(runs, [&] {
        if (!oneShot(false, key, nonce, cipher, back, tag))
            std::printf("one-shot decrypt failed\n");
    });

    QByteArray streamedBody;
    const qint64 streamEnc = bestOf(runs, [&] {
        FileCrypto::Encryptor enc(key, nonce);
        qsizetype checksum = 0;
        for (qsizetype at = 0; at < size; at += Slice) {
            // What a sender does: one ciphertext slice per plaintext slice.
            const QByteArray out = enc.update(QByteArrayView(plain).sliced(at, std::min(Slice, size - at)));
            checksum += out.size();
        }
        const QByteArray t = enc.finish();
        if (checksum != size || t != tag)
            std::printf("streamed body differs from one-shot\n");
    });
    // Like for like: slices written into one whole output buffer, so memory
    // traffic matches the one-shot call.
    const qint64 streamEncWhole = bestOf(runs, [&] {
        FileCrypto::Encryptor enc(key, nonce);
        for (qsizetype at = 0; at < size; at += Slice)
            enc.update(QByteArrayView(plain).sliced(at, std::min(Slice, size - at)), back.data() + at);
        if (enc.finish() != tag)
            std::printf("streamed body differs from one-shot\n");
    });
    const QByteArray body = cipher + tag;
    const qint64 streamDecWhole = bestOf(runs, [&] {
        FileCrypto::Decryptor dec(key, nonce);
        qsizetype produced = 0;
        for (qsizetype at = 0; at < body.size(); at += Slice)
            produced +=
                dec.update(QByteArrayView(body).sliced(at, std::min(Slice, body.size() - at)), back.data() + produced);
        dec.finish();
        if (produced != size)
            std::printf("streamed decrypt lost bytes\n");
    });
    const qint64 streamDec = bestOf(runs, [&] {
        FileCrypto::Decryptor dec(key, nonce);
        qsizetype produced = 0;
        for (qsizetype at = 0; at < body.size(); at += Slice) {
            const QByteArray out = dec.update(QByteArrayView(body).sliced(at, std::min(Slice, body.size() - at)));
            produced += out.size();
        }
        dec.finish();
        if (produced != size)
            std::printf("streamed decrypt lost bytes\n");
    });

    std::printf("\nthroughput on %lld MiB, 65,536-byte slices, best of %d:\n", qint64(mib), runs);
    std::printf("  encrypt: streamed %8.0f MB/s   one-shot %8.0f MB/s   ratio %.3f\n", mbps(size, streamEnc),
                mbps(size, baseEnc), double(baseEnc) / double(streamEnc));
    std::printf("  decrypt: streamed %8.0f MB/s   one-shot %8.0f MB/s   ratio %.3f\n", mbps(size, streamDec),
                mbps(size, baseDec), double(baseDec) / double(streamDec));
    std::printf("  slices into one whole output buffer (same memory traffic as one-shot):\n");
    std::printf("  encrypt: streamed %8.0f MB/s   ratio %.3f\n", mbps(size, streamEncWhole),
                double(baseEnc) / double(streamEncWhole));
    std::printf("  decrypt: streamed %8.0f MB/s   ratio %.3f\n", mbps(size, streamDecWhole),
                double(baseDec) / double(streamDecWhole));
    return rtOk ? 0 : 1;
}

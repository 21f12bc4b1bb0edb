// Payload encryption benchmark.
//
// 1. Peak memory of a streamed 1 GiB round trip: generated plaintext is
//    encrypted in 65,536-byte slices into a temporary file, read back in
//    slices, decrypted and checked (SHA-256 of both sides). Runs first so the
//    high-water mark (VmHWM) is not raised by the throughput buffers.
// 2. Throughput of FileCrypto::Encryptor / Decryptor fed 65,536-byte slices
//    next to OpenSSL's one-shot AES-256-GCM (one EVP call over the whole
//    buffer) on the same data in the same run, and the ratio.
// 3. Throughput of PieceCrypto (1 MiB pieces, each with its own tag) next to
//    the one-piece streaming of FileCrypto on the same data, both fed
//    65,536-byte slices, run alternately, best thread CPU time of each; the
//    ratio is one-piece time / pieced time (1.0 = as fast). The output is
//    left in each form's own buffer (a slice for one piece, the verified
//    piece for pieces), and then also copied once into a whole buffer, as a
//    write to the socket or the file would.
//
// Usage: crypto_bench [MiB for the throughput buffer, default 256] [pieces [piece bytes]]
// ("pieces" runs part 3 alone, with part 2 once only for its one-shot body;
// a piece size other than the wire's shows what the choice costs)

#include "pairing/file_crypto.h"
#include "pairing/piece_crypto.h"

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
#include <time.h>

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

template <typename F>
qint64 cpuNs(F f)
{
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return (qint64(b.tv_sec) - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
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

    const bool piecesOnly = argc > 2 && std::strcmp(argv[2], "pieces") == 0;

    // --- 1. memory of a streamed 1 GiB round trip
    bool rtOk = true;
    if (!piecesOnly) {
        const long hwmBefore = statusKb("VmHWM:");
        double rtSeconds = 0;
        rtOk = roundTripGiB(rtSeconds);
        const long hwmAfter = statusKb("VmHWM:");
        std::printf("streamed 1 GiB encrypt+decrypt via temp file: %s, %.2f s\n", rtOk ? "verified" : "FAILED",
                    rtSeconds);
        std::printf("VmHWM before %.1f MiB, after %.1f MiB (growth %.1f MiB)\n", hwmBefore / 1024.0, hwmAfter / 1024.0,
                    (hwmAfter - hwmBefore) / 1024.0);
    }

    // --- 2. throughput
    const QByteArray key = FileCrypto::randomBytes(FileCrypto::KeyBytes);
    const QByteArray nonce = FileCrypto::randomBytes(FileCrypto::NonceBytes);
    QByteArray plain(size, Qt::Uninitialized);
    generate(0, plain.data(), size);
    QByteArray cipher(size, Qt::Uninitialized), back(size, Qt::Uninitialized), tag(16, '\0');
    const int runs = piecesOnly ? 1 : 5;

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

    if (!piecesOnly) {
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
    }

    // --- 3. pieces next to one piece
    const int pieceRuns = 25;
    const int pieceBytes = argc > 3 ? std::atoi(argv[3]) : PieceCrypto::PieceBytes;
    const QByteArray pieceBody = [&] {
        PieceCrypto::Encryptor enc(key, nonce, size, 0, pieceBytes);
        QByteArray out = enc.update(plain);
        return out + enc.finish();
    }();
    QByteArray sliceOut(Slice + 16 * (Slice / pieceBytes + 2), Qt::Uninitialized);
    QByteArray wholeOut(pieceBody.size(), Qt::Uninitialized);
    bool pieceOk = true;

    // `copy`: the output is copied once into a whole buffer, as a sender
    // writes it to the socket and a receiver to the file. Either way each
    // form consumes its output from its own buffer: a slice for one piece,
    // the verified piece for pieces.
    auto oneEnc = [&](bool copy) {
        FileCrypto::Encryptor enc(key, nonce);
        for (qsizetype at = 0; at < size; at += Slice) {
            const qsizetype n = std::min(Slice, size - at);
            enc.update(QByteArrayView(plain).sliced(at, n), sliceOut.data());
            if (copy)
                std::memcpy(wholeOut.data() + at, sliceOut.constData(), size_t(n));
        }
        pieceOk &= enc.finish() == tag;
    };
    auto pieceEnc = [&](bool copy) {
        PieceCrypto::Encryptor enc(key, nonce, size, 0, pieceBytes);
        qsizetype written = 0;
        for (qsizetype at = 0; at < size; at += Slice) {
            const qsizetype n =
                enc.update(QByteArrayView(plain).sliced(at, std::min(Slice, size - at)), sliceOut.data());
            if (copy)
                std::memcpy(wholeOut.data() + written, sliceOut.constData(), size_t(n));
            written += n;
        }
        const QByteArray last = enc.finish();
        pieceOk &= written + last.size() == pieceBody.size();
    };
    auto oneDec = [&](bool copy) {
        FileCrypto::Decryptor dec(key, nonce);
        qsizetype produced = 0;
        for (qsizetype at = 0; at < body.size(); at += Slice) {
            const qsizetype n =
                dec.update(QByteArrayView(body).sliced(at, std::min(Slice, body.size() - at)), sliceOut.data());
            if (copy)
                std::memcpy(wholeOut.data() + produced, sliceOut.constData(), size_t(n));
            produced += n;
        }
        dec.finish();
        pieceOk &= produced == size;
    };
    auto pieceDec = [&](bool copy) {
        PieceCrypto::Decryptor dec(key, nonce, size, 0, pieceBytes);
        qsizetype produced = 0;
        const PieceCrypto::Decryptor::Sink sink = [&](QByteArrayView piece) {
            if (copy)
                std::memcpy(wholeOut.data() + produced, piece.data(), size_t(piece.size()));
            produced += piece.size();
        };
        for (qsizetype at = 0; at < pieceBody.size(); at += Slice)
            dec.update(QByteArrayView(pieceBody).sliced(at, std::min(Slice, pieceBody.size() - at)), sink);
        dec.finish();
        pieceOk &= produced == size;
    };

    // Alternate the two forms so that both see the same machine load, and
    // count this thread's CPU time: on a shared machine wall time mostly
    // measures the other processes.
    auto race = [&](auto one, auto pieced, bool whole, qint64 &bestOne, qint64 &bestPieced) {
        bestOne = bestPieced = -1;
        for (int i = 0; i < pieceRuns; ++i) {
            const qint64 a = cpuNs([&] { one(whole); });
            const qint64 b = cpuNs([&] { pieced(whole); });
            bestOne = bestOne < 0 ? a : std::min(bestOne, a);
            bestPieced = bestPieced < 0 ? b : std::min(bestPieced, b);
        }
    };
    std::printf("\npieces (%d bytes each) next to one piece, %lld MiB, 65,536-byte slices, best CPU time of %d:\n",
                pieceBytes, qint64(mib), pieceRuns);
    for (bool whole : {false, true}) {
        qint64 e1, e2, d1, d2;
        race(oneEnc, pieceEnc, whole, e1, e2);
        race(oneDec, pieceDec, whole, d1, d2);
        std::printf("  output %s:\n", whole ? "copied once into a whole buffer" : "left in its buffer");
        std::printf("  encrypt: pieces %8.0f MB/s   one piece %8.0f MB/s   ratio %.3f\n", mbps(size, e2),
                    mbps(size, e1), double(e1) / double(e2));
        std::printf("  decrypt: pieces %8.0f MB/s   one piece %8.0f MB/s   ratio %.3f\n", mbps(size, d2),
                    mbps(size, d1), double(d1) / double(d2));
    }
    if (!pieceOk)
        std::printf("pieced or one-piece stream gave the wrong length or tag\n");
    return rtOk && pieceOk ? 0 : 1;
}

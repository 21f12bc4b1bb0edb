/*
 * Encrypts and decrypts a payload as a run of separately authenticated AES-256-GCM pieces, fed in
 * chunks of any size. Both directions build on one Stream, which checks the layout, keys the
 * cipher context once and tracks the piece in progress. The encryptor emits ciphertext with the
 * tags of finished pieces, and its finish() yields the last tag. The decryptor gathers each piece
 * and its tag, and passes the plaintext to the sink only after the tag verifies. Call update()
 * until the input is used up, then finish() once; a failure in update() closes the stream, and
 * later update() or finish() calls throw Closed.
 */
#include "piece_crypto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

using Kind = PieceError::Kind;

const EVP_CIPHER *aesGcm()
{
    // Fetched on first use and shared by all streams, since a fetch is a costly provider lookup.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throw CryptoError("AES-256-GCM unavailable");
    return cipher;
}

const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

// OpenSSL takes lengths as int, so this bound keeps the casts of piece lengths in crypt() from
// overflowing.
constexpr int MaxPieceBytes = 1 << 30;

// An empty payload is one empty piece.
qint64 countOf(qint64 size, int pieceBytes)
{
    // Rounds up without adding to size, which could overflow. With pieces of 4 bytes, size 10
    // gives 2 + 1 = 3, size 8 gives 2 and size 0 gives 1.
    return size / pieceBytes + (size % pieceBytes != 0 || size == 0);
}

// The piece size is checked first because countOf() divides by it.
void checkLayout(qint64 size, qint64 firstPiece, int pieceBytes)
{
    if (pieceBytes < 1 || pieceBytes > MaxPieceBytes)
        throw PieceError(Kind::Parameters, -1, "Invalid piece size");
    if (size < 0)
        throw PieceError(Kind::Parameters, -1, "Invalid payload size");
    const qint64 count = countOf(size, pieceBytes);
    // Keeps the highest index at 2^32 - 1, so the quint32 cast in openPiece() loses no bits and no
    // two pieces of a stream share a nonce.
    if (count > PieceCrypto::MaxPieces)
        throw PieceError(Kind::Parameters, -1, "Payload too large for its pieces");
    if (firstPiece < 0 || firstPiece >= count)
        throw PieceError(Kind::Parameters, firstPiece, "Piece index outside the payload");
}

// What both directions share: the layout of the payload, the cipher context
// keyed once, and the piece in progress.
struct Stream
{
    EVP_CIPHER_CTX *ctx = nullptr;
    QByteArray nonce;
    QByteArray associated; // label | exchange nonce
    qint64 size = 0;
    int pieceBytes = 0;
    qint64 count = 0;
    qint64 index = 0;    // piece in progress
    qint64 pieceLen = 0; // its plaintext length
    qint64 done = 0;     // its plaintext bytes handled so far
    bool open = false;   // its nonce and associated data are set
    bool closed = false;

    Stream(bool encrypt, const QByteArray &key, const QByteArray &exchangeNonce, qint64 size_, qint64 firstPiece,
           int pieceBytes_)
    {
        // The parameter checks come before the context is allocated, so a throw from them leaves
        // nothing to free.
        checkLayout(size_, firstPiece, pieceBytes_);
        if (key.size() != FileCrypto::KeyBytes)
            throw PieceError(Kind::Parameters, -1, "Invalid key length");
        if (exchangeNonce.size() != FileCrypto::NonceBytes)
            throw PieceError(Kind::Parameters, -1, "Invalid nonce length");
        nonce = exchangeNonce;
        associated = PieceCrypto::AssociatedLabel.toByteArray() + nonce;
        size = size_;
        pieceBytes = pieceBytes_;
        count = PieceCrypto::pieceCount(size, pieceBytes);
        index = firstPiece;
        ctx = EVP_CIPHER_CTX_new();
        // The key schedule is set up once; each piece only sets its IV.
        if (!ctx
            || (encrypt ? EVP_EncryptInit_ex2(ctx, aesGcm(), bytes(key), nullptr, nullptr)
                        : EVP_DecryptInit_ex2(ctx, aesGcm(), bytes(key), nullptr, nullptr))
                   != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here
            // by hand.
            EVP_CIPHER_CTX_free(ctx);
            throw CryptoError("AES-GCM init failed");
        }
    }
    ~Stream() { EVP_CIPHER_CTX_free(ctx); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    bool isLast() const { return index == count - 1; }
    // Absolute offset in the whole payload, also for a stream that resumed: starting at piece 2
    // with pieces of 4 bytes, it begins at 8.
    qint64 position() const { return index * qint64(pieceBytes) + done; }

    void openPiece(bool encrypt)
    {
        // The last piece takes what remains: size 10 in pieces of 4 leaves 10 - 8 = 2 for index 2,
        // while size 8 leaves a full 4 for index 1.
        pieceLen = isLast() ? size - index * qint64(pieceBytes) : pieceBytes;
        done = 0;
        const QByteArray iv = PieceCrypto::pieceNonce(nonce, quint32(index), isLast());
        int outl = 0;
        // Null cipher and key arguments keep the key schedule and replace only the IV. The update
        // with a null output feeds associated data, which GCM requires before the first payload
        // byte.
        const bool ok =
            encrypt ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, bytes(iv), nullptr) == 1
                          && EVP_EncryptUpdate(ctx, nullptr, &outl, bytes(associated), int(associated.size())) == 1
                    : EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes(iv), nullptr) == 1
                          && EVP_DecryptUpdate(ctx, nullptr, &outl, bytes(associated), int(associated.size())) == 1;
        if (!ok)
            throw CryptoError("AES-GCM init failed");
        open = true;
    }

    // Runs `len` bytes (at most one piece) through the cipher.
    void crypt(bool encrypt, const char *in, char *out, qint64 len)
    {
        int outl = 0;
        auto *dst = reinterpret_cast<unsigned char *>(out);
        auto *src = reinterpret_cast<const unsigned char *>(in);
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, dst, &outl, src, int(len))
                               : EVP_DecryptUpdate(ctx, dst, &outl, src, int(len));
        // GCM works as a stream cipher and holds no bytes back, so any other output length means
        // the offsets kept by the callers would be wrong.
        if (ok != 1 || outl != int(len))
            throw CryptoError(encrypt ? "AES-GCM encryption failed" : "AES-GCM decryption failed");
    }

    [[noreturn]] void fail(Kind kind, const char *what)
    {
        closed = true;
        throw PieceError(kind, index, what);
    }

    void checkOpen()
    {
        if (closed)
            throw PieceError(Kind::Closed, index, "Piece stream already closed");
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Layout

qint64 PieceCrypto::pieceCount(qint64 size, int pieceBytes)
{
    checkLayout(size, 0, pieceBytes);
    return countOf(size, pieceBytes);
}

qint64 PieceCrypto::bodySize(qint64 size, qint64 firstPiece, int pieceBytes)
{
    checkLayout(size, firstPiece, pieceBytes);
    // Remaining plaintext plus one tag for each remaining piece: size 10 from piece 1 in pieces of
    // 4 is 6 + 16 * 2 = 38.
    return size - firstPiece * qint64(pieceBytes) + TagBytes * (pieceCount(size, pieceBytes) - firstPiece);
}

QByteArray PieceCrypto::pieceNonce(const QByteArray &exchangeNonce, quint32 index, bool last)
{
    if (exchangeNonce.size() != NonceBytes)
        throw PieceError(PieceError::Kind::Parameters, -1, "Invalid nonce length");
    QByteArray iv = exchangeNonce;
    // Index 258 (0x00000102) changes byte 9 by 1 and byte 10 by 2; bytes 7 and 8 stay as they
    // were.
    for (int i = 0; i < 4; ++i)
        iv[7 + i] = char(iv[7 + i] ^ char(index >> (24 - 8 * i)));
    iv[11] = char(iv[11] ^ char(last ? 1 : 0));
    return iv;
}

// ---------------------------------------------------------------------------
// Sending side

struct PieceCrypto::Encryptor::Ctx : Stream
{
    using Stream::Stream;
};

// A resumed transfer also gets a new nonce here, so pieces sent again are not encrypted under the
// nonce of the earlier attempt.
PieceCrypto::Encryptor::Encryptor(const QByteArray &key, qint64 size, qint64 firstPiece, int pieceBytes)
    : Encryptor(key, FileCrypto::randomBytes(NonceBytes), size, firstPiece, pieceBytes)
{
}

PieceCrypto::Encryptor::Encryptor(const QByteArray &key, const QByteArray &nonce, qint64 size, qint64 firstPiece,
                                  int pieceBytes)
    : _ctx(std::make_unique<Ctx>(true, key, nonce, size, firstPiece, pieceBytes))
    , _nonce(nonce)
{
}

PieceCrypto::Encryptor::~Encryptor() = default;

qsizetype PieceCrypto::Encryptor::maxOutput(qsizetype plaintextBytes) const
{
    // The extra tag covers a piece already under way: with pieces of 4 and 3 bytes already in, 10
    // more bytes complete three pieces, which is 10 / 4 + 1.
    return plaintextBytes + TagBytes * (plaintextBytes / _ctx->pieceBytes + 1);
}

qsizetype PieceCrypto::Encryptor::update(QByteArrayView plaintext, char *out)
{
    Stream &s = *_ctx;
    s.checkOpen();
    if (plaintext.size() > s.size - s.position())
        s.fail(Kind::Extended, "Plaintext longer than the payload");
    const char *in = plaintext.data();
    qsizetype left = plaintext.size();
    qsizetype written = 0;
    try {
        while (left > 0) {
            // Opened only when a byte is there for it, so an empty update() does nothing.
            if (!s.open)
                s.openPiece(true);
            // Never 0: a full last piece stays open, but the length check above leaves no input
            // for it.
            const qint64 n = std::min<qint64>(left, s.pieceLen - s.done);
            s.crypt(true, in, out + written, n);
            in += n;
            left -= n;
            written += n;
            s.done += n;
            // The last piece's tag waits for finish().
            if (s.done == s.pieceLen && !s.isLast()) {
                unsigned char scratch[16];
                int outl = 0;
                // The tag exists only after the final call, which itself writes no bytes in GCM;
                // scratch just gives it a valid pointer.
                if (EVP_EncryptFinal_ex(s.ctx, scratch, &outl) != 1
                    || EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, TagBytes, out + written) != 1)
                    throw CryptoError("AES-GCM encryption failed");
                written += TagBytes;
                ++s.index;
                s.done = 0;
                s.open = false;
            }
        }
    } catch (...) {
        s.closed = true;
        throw;
    }
    return written;
}

QByteArray PieceCrypto::Encryptor::update(QByteArrayView plaintext)
{
    QByteArray out(maxOutput(plaintext.size()), Qt::Uninitialized);
    out.truncate(update(plaintext, out.data()));
    return out;
}

QByteArray PieceCrypto::Encryptor::finish()
{
    Stream &s = *_ctx;
    s.checkOpen();
    // The last piece is not advanced past in update(), so a complete payload stands at its end
    // with that piece current: size 8 in pieces of 4 gives 1 * 4 + 4 = 8.
    if (s.position() != s.size || !s.isLast())
        s.fail(Kind::Truncated, "Plaintext shorter than the payload");
    // Set before the cipher calls, so a failure in them leaves the stream closed too.
    s.closed = true;
    if (!s.open) // an empty payload: one empty piece
        s.openPiece(true);
    unsigned char scratch[16];
    int outl = 0;
    QByteArray tag(TagBytes, Qt::Uninitialized);
    if (EVP_EncryptFinal_ex(s.ctx, scratch, &outl) != 1
        || EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, TagBytes, tag.data()) != 1)
        throw CryptoError("AES-GCM encryption failed");
    ++s.index;
    return tag;
}

// ---------------------------------------------------------------------------
// Receiving side

struct PieceCrypto::Decryptor::Ctx : Stream
{
    using Stream::Stream;
    QByteArray plain; // the piece in progress, unverified, when no room is placed
    Placer place;
    char *out = nullptr; // where the piece in progress is decrypted to
    char tag[TagBytes];  // its tag as it arrives
    int tagHave = 0;
    qint64 bodyLeft = 0; // body bytes still to come
};

PieceCrypto::Decryptor::Decryptor(const QByteArray &key, const QByteArray &nonce, qint64 size, qint64 firstPiece,
                                  int pieceBytes)
    : _ctx(std::make_unique<Ctx>(false, key, nonce, size, firstPiece, pieceBytes))
{
    _ctx->bodyLeft = bodySize(size, firstPiece, pieceBytes);
}

PieceCrypto::Decryptor::~Decryptor() = default;

// The placer is consulted when a piece opens, so a change made in the middle of a piece takes
// effect from the next one.
void PieceCrypto::Decryptor::placePiecesWith(Placer place)
{
    _ctx->place = std::move(place);
}

void PieceCrypto::Decryptor::update(QByteArrayView body, const Sink &sink)
{
    Ctx &s = *_ctx;
    s.checkOpen();
    // bodyLeft counts tags as well as ciphertext, so the check holds wherever the chunk boundaries
    // fall.
    if (body.size() > s.bodyLeft)
        s.fail(Kind::Extended, "Body runs past the payload's end");
    const char *in = body.data();
    qsizetype left = body.size();
    try {
        while (left > 0) {
            if (!s.open) {
                s.openPiece(false);
                // An empty piece needs no room, so the placer is not asked for it.
                s.out = s.place && s.pieceLen > 0 ? s.place(qsizetype(s.pieceLen)) : nullptr;
                if (!s.out) {
                    // Allocated on first use: a small payload needs no whole
                    // piece of room, and placed pieces need none at all.
                    if (s.plain.size() < s.pieceLen)
                        s.plain.resize(qsizetype(s.pieceLen));
                    s.out = s.plain.data();
                }
            }
            qint64 n;
            // Ciphertext first, then tag. A chunk of 10 bytes at the start of a 4-byte piece gives
            // 4 to the cipher and 6 to the tag; the other 10 tag bytes come with later input. An
            // empty piece goes straight to its tag.
            if (s.done < s.pieceLen) {
                n = std::min<qint64>(left, s.pieceLen - s.done);
                s.crypt(false, in, s.out + s.done, n);
                s.done += n;
            } else {
                n = std::min<qint64>(left, TagBytes - s.tagHave);
                std::memcpy(s.tag + s.tagHave, in, size_t(n));
                s.tagHave += int(n);
            }
            in += n;
            left -= n;
            s.bodyLeft -= n;
            if (s.tagHave < TagBytes)
                continue;

            unsigned char scratch[16];
            int outl = 0;
            // The expected tag must be set before the final call, which does the comparison.
            if (EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_SET_TAG, TagBytes, s.tag) != 1)
                throw CryptoError("AES-GCM decryption failed");
            if (EVP_DecryptFinal_ex(s.ctx, scratch, &outl) != 1)
                s.fail(Kind::Forged, "Piece failed authentication");
            // Runs before the index moves on, so if the sink throws, nextPiece() still names this
            // piece and a resume delivers it again.
            if (s.pieceLen > 0)
                sink(QByteArrayView(s.out, qsizetype(s.pieceLen)));
            // After the last piece the index equals count; bodyLeft is then 0, so no piece beyond
            // it is opened.
            ++s.index;
            s.done = 0;
            s.tagHave = 0;
            s.open = false;
        }
    } catch (...) {
        // The piece in progress is lost; a resume starts at its beginning.
        s.done = 0;
        s.closed = true;
        throw;
    }
}

QByteArray PieceCrypto::Decryptor::update(QByteArrayView body)
{
    QByteArray out;
    update(body, [&out](QByteArrayView piece) { out.append(piece); });
    return out;
}

void PieceCrypto::Decryptor::finish()
{
    Ctx &s = *_ctx;
    s.checkOpen();
    // update() cannot tell a pause from the end of the input, so a body cut short, even exactly
    // between two pieces, is noticed only here.
    if (s.index < s.count)
        s.fail(Kind::Truncated, "Body ended before the payload did");
    s.closed = true;
}

qint64 PieceCrypto::Decryptor::nextPiece() const
{
    return _ctx->index;
}

qint64 PieceCrypto::Decryptor::verifiedBytes() const
{
    // The cap matters once a short last piece is verified: 3 pieces of 4 would give 12 for a
    // payload of 10.
    return std::min(_ctx->index * qint64(_ctx->pieceBytes), _ctx->size);
}

qint64 PieceCrypto::Decryptor::untilPieceEnd() const
{
    const Ctx &s = *_ctx;
    if (s.index >= s.count)
        return 0;
    // With a 4-byte piece and 6 body bytes in, this is 0 + (16 - 2) = 14.
    if (s.open)
        return (s.pieceLen - s.done) + (TagBytes - s.tagHave);
    return (s.isLast() ? s.size - s.index * qint64(s.pieceBytes) : s.pieceBytes) + TagBytes;
}

bool PieceCrypto::Decryptor::complete() const
{
    // Turns true once the last tag verifies, before finish() is called; an empty payload is not
    // complete until its single tag has arrived.
    return _ctx->index == _ctx->count;
}

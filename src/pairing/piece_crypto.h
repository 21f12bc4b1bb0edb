#pragma once

// Payloads in authenticated pieces, for transfers between two instances of
// this app that can be resumed after a cut. Plain peers never see this form:
// they keep FileCrypto's one-piece payload.
//
// The plaintext is cut into pieces of PieceBytes (the last one shorter, or
// empty for an empty payload). Each piece is one AES-256-GCM message under
// the exchange's key with its own 16-byte tag:
//
//   body         piece 0 ciphertext | tag 0 | piece 1 ciphertext | tag 1 | ...
//   piece nonce  exchange nonce XOR (7 zero bytes | index, 4 bytes big-endian
//                | last flag, 1 byte: 1 for the last piece, else 0)
//   associated   "wispernest pieces v1" | the 12-byte exchange nonce
//   data
//
// This is STREAM (Hoang, Reyhanitabar, Rogaway, Vizar: online authenticated
// encryption) with the index and the last flag folded into the exchange's
// nonce; the exchange nonce travels unauthenticated, so it is also bound as
// associated data (docs/security.md says why and what that gives).
//
// Both ends know the plaintext length up front (the sender from the file,
// the receiver from the offer), so every piece's nonce is known when its
// first byte arrives: nothing is decrypted twice or copied aside. A wrong
// length from a lying offer cannot pass: the piece it marks as last and the
// piece the sender marked as last do not authenticate under each other's
// nonce.
//
// Either end can start at a piece index other than 0 (resume): the pieces
// before it are left out of the body, the rest keep their absolute index, so
// they only verify at the offset the sender meant.

#include "pairing/file_crypto.h"

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>

// A payload in pieces that is refused, or a stream used wrongly. Derives from
// CryptoError so that callers of either payload form catch one type.
class PieceError : public CryptoError
{
public:
    enum class Kind {
        // Bad key, nonce, piece size, length or start index.
        Parameters,
        // A piece's tag does not verify: a changed byte or tag, a wrong key or
        // nonce, or a piece out of place (reordered, dropped, repeated, from
        // another payload, or its last flag changed). Which of these it was
        // cannot be told apart; piece() says where it was noticed.
        Forged,
        // The input ended before the payload did (finish() too early).
        Truncated,
        // More input than the payload holds.
        Extended,
        // A call after finish() or after a failure.
        Closed,
    };

    PieceError(Kind kind, qint64 piece, const char *what)
        : CryptoError(what)
        , _kind(kind)
        , _piece(piece)
    {
    }

    Kind kind() const { return _kind; }
    // Index of the piece being read or written when it failed; -1 when none.
    qint64 piece() const { return _piece; }

private:
    Kind _kind;
    qint64 _piece;
};

class PieceCrypto
{
public:
    static constexpr int PieceBytes = 1 << 20;
    static constexpr int TagBytes = FileCrypto::TagBytes;
    static constexpr int NonceBytes = FileCrypto::NonceBytes;
    static constexpr QByteArrayView AssociatedLabel = "wispernest pieces v1";
    // Piece indexes are 32 bits wide.
    static constexpr qint64 MaxPieces = qint64(1) << 32;

    // Pieces in a payload of `size` plaintext bytes (an empty payload is one
    // empty piece). `pieceBytes` is PieceBytes on the wire; tests use less.
    static qint64 pieceCount(qint64 size, int pieceBytes = PieceBytes);
    // Bytes of body from piece `firstPiece` to the end: what a sender resuming
    // there puts on the wire.
    static qint64 bodySize(qint64 size, qint64 firstPiece = 0, int pieceBytes = PieceBytes);
    // The GCM nonce of one piece, as laid out above.
    static QByteArray pieceNonce(const QByteArray &exchangeNonce, quint32 index, bool last);

    // Encrypts `size` plaintext bytes starting at piece `firstPiece` (the
    // plaintext fed in starts at byte firstPiece * pieceBytes of the payload).
    class Encryptor
    {
    public:
        // Draws a fresh random exchange nonce.
        Encryptor(const QByteArray &key, qint64 size, qint64 firstPiece = 0, int pieceBytes = PieceBytes);
        // A caller-chosen nonce, for tests. Never use one nonce twice under
        // one key.
        Encryptor(const QByteArray &key, const QByteArray &nonce, qint64 size, qint64 firstPiece = 0,
                  int pieceBytes = PieceBytes);
        ~Encryptor();
        Encryptor(const Encryptor &) = delete;
        Encryptor &operator=(const Encryptor &) = delete;

        QByteArray nonce() const { return _nonce; }
        // Most body bytes one update() of `plaintextBytes` can write.
        qsizetype maxOutput(qsizetype plaintextBytes) const;
        // Writes the body for `plaintext` to `out` (room for maxOutput()):
        // ciphertext, and the tag of every piece it completes except the last.
        // Returns the count. Throws Extended past the announced size.
        qsizetype update(QByteArrayView plaintext, char *out);
        QByteArray update(QByteArrayView plaintext);
        // The last piece's tag. Throws Truncated when plaintext is missing.
        QByteArray finish();

    private:
        struct Ctx;
        std::unique_ptr<Ctx> _ctx;
        QByteArray _nonce;
    };

    // Decrypts a body fed in chunks of any size and hands out each piece once
    // its tag verified, in order; nothing unverified leaves it. Holds at most
    // one piece of plaintext.
    class Decryptor
    {
    public:
        // Receives piece `firstPiece` onwards of a payload of `size`
        // plaintext bytes.
        Decryptor(const QByteArray &key, const QByteArray &nonce, qint64 size, qint64 firstPiece = 0,
                  int pieceBytes = PieceBytes);
        ~Decryptor();
        Decryptor(const Decryptor &) = delete;
        Decryptor &operator=(const Decryptor &) = delete;

        // Called with each verified piece's plaintext; the view is valid only
        // during the call. An exception it throws leaves the decryptor at
        // that piece's start, closed.
        using Sink = std::function<void(QByteArrayView)>;

        // Where each piece's plaintext is decrypted: asked for room for the
        // whole piece when its first byte arrives, it gives that room, or
        // nullptr for the decryptor's own buffer. The sink then sees a view
        // of the given room, so whoever gave it takes the piece where it lies
        // instead of copying it. Until its tag verifies, a piece's bytes
        // there are unverified and must not be used.
        using Placer = std::function<char *(qsizetype pieceBytes)>;
        void placePiecesWith(Placer place);

        // Throws Extended (before anything is read) when `body` runs past the
        // payload's end, Forged when a piece does not verify.
        void update(QByteArrayView body, const Sink &sink);
        // The verified plaintext released by this chunk.
        QByteArray update(QByteArrayView body);
        // Throws Truncated unless the whole payload arrived and verified.
        void finish();

        // Index of the next piece to verify: where a resume starts.
        qint64 nextPiece() const;
        // Plaintext bytes verified from the payload's start, earlier pieces
        // included: the length of the verified prefix.
        qint64 verifiedBytes() const;
        // Body bytes until the end of the piece under way (its tag
        // included), or of the next one when none is; 0 once all arrived.
        qint64 untilPieceEnd() const;
        bool complete() const;

    private:
        struct Ctx;
        std::unique_ptr<Ctx> _ctx;
    };
};

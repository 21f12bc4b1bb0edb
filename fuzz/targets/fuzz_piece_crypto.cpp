// The receiving side of a payload in pieces, fed a body a peer or the link
// changed: an honest body of a payload made from the input's parameters, then
// edited by the input (bytes flipped, inserted, cut, pieces repeated or
// swapped, the offered size or the nonce header changed) and fed in chunks
// the input chooses.
//
// Input: piece size byte, size word, start-piece byte, edit count byte, then
// per edit a kind byte, two position words and a value byte; the rest are
// chunk sizes, one byte each.
//
// The decryptor may only fail with PieceError. What it hands out is always
// the sender's own plaintext from the start piece on, whole pieces only until
// it completes, and it completes exactly when nothing was changed.

#include "fuzz_support.h"

#include "pairing/piece_crypto.h"

#include <algorithm>

namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char(i * 167 + (i >> 8));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray key =
        QByteArray::fromHex("8f1c2b0e4d6a5f3e7b9c0d1a2e3f4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c");
    static const QByteArray nonce = QByteArray::fromHex("a0b1c2d3e4f5061728394a5b");

    FuzzInput in(data, size);
    const int pieceBytes = 1 + in.byte() % 64;
    const qint64 total = in.word() % 1500;
    const qint64 count = PieceCrypto::pieceCount(total, pieceBytes);
    const qint64 first = in.byte() % count;
    const qint64 skip = first * pieceBytes;

    const QByteArray plain = pattern(total);
    PieceCrypto::Encryptor enc(key, nonce, total, first, pieceBytes);
    QByteArray honest = enc.update(QByteArrayView(plain).sliced(skip));
    honest += enc.finish();
    FUZZ_CHECK(honest.size() == PieceCrypto::bodySize(total, first, pieceBytes));

    QByteArray body = honest;
    qint64 claimed = total;
    QByteArray header = nonce;
    const int edits = in.byte() % 5;
    const int record = pieceBytes + 16;
    for (int e = 0; e < edits; ++e) {
        const uint8_t kind = in.byte();
        const qsizetype a = body.isEmpty() ? 0 : in.word() % body.size();
        const qsizetype b = body.isEmpty() ? 0 : in.word() % body.size();
        const uint8_t value = in.byte();
        switch (kind % 8) {
        case 0: // flip bits of one byte
            if (!body.isEmpty())
                body[a] = char(body[a] ^ (value | 1));
            break;
        case 1: body.truncate(a); break;
        case 2: body.insert(a, char(value)); break;
        case 3: body.insert(b - b % record, body.mid(a - a % record, record)); break; // repeat a piece
        case 4: body.remove(a - a % record, record); break;                           // drop a piece
        case 5: {                                                                     // swap two pieces
            const QByteArray x = body.mid(a - a % record, record), y = body.mid(b - b % record, record);
            if (x.size() == record && y.size() == record && a / record != b / record) {
                body.replace(a - a % record, record, y);
                body.replace(b - b % record, record, x);
            }
            break;
        }
        case 6: // an offer that lies about the size, kept valid for the start piece
            claimed = std::max<qint64>(skip, claimed + qint8(value));
            break;
        default: header[value % 12] = char(header[value % 12] ^ (1 << (kind >> 5))); break;
        }
    }
    const bool unchanged = body == honest && claimed == total && header == nonce;

    QByteArray released;
    bool failed = false;
    bool complete = false;
    try {
        PieceCrypto::Decryptor dec(key, header, claimed, first, pieceBytes);
        const PieceCrypto::Decryptor::Sink sink = [&](QByteArrayView piece) {
            FUZZ_CHECK(piece.size() > 0);
            released += piece;
        };
        qsizetype at = 0;
        try {
            while (at < body.size()) {
                const qsizetype n = in.atEnd() ? body.size() - at : std::min<qsizetype>(in.byte(), body.size() - at);
                dec.update(QByteArrayView(body).sliced(at, n), sink);
                at += n;
            }
            dec.finish();
            FUZZ_CHECK(dec.complete());
        } catch (const PieceError &e) {
            failed = true;
            // Past the end only extra bytes can be wrong.
            FUZZ_CHECK(!dec.complete() || e.kind() == PieceError::Kind::Extended);
        }
        complete = dec.complete();
        FUZZ_CHECK(dec.verifiedBytes() == skip + released.size());
        FUZZ_CHECK(dec.nextPiece() >= first);
    } catch (const PieceError &e) {
        // Only a start piece past a shortened claim is refused up front.
        FUZZ_CHECK(e.kind() == PieceError::Kind::Parameters && !unchanged);
        return 0;
    }
    FUZZ_CHECK(QByteArrayView(plain).sliced(skip).startsWith(released));
    FUZZ_CHECK(failed != unchanged);
    if (complete)
        FUZZ_CHECK(released == QByteArrayView(plain).sliced(skip) && claimed == total);
    else
        FUZZ_CHECK(released.size() % pieceBytes == 0);
    return 0;
}

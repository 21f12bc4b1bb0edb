/*
 * Checks an encryption format that cuts a payload into pieces, each followed by its own 16-byte
 * tag. The helpers make repeatable plaintext, feed it in chunks of chosen sizes through an
 * encryptor and a decryptor, and turn a PieceError into a value that can be compared. A separate
 * OpenSSL version of the layout serves as the yardstick. The tests then cover intact, altered, cut
 * and resumed bodies, a failing sink, caller-supplied buffers and wrong calls. Throughout,
 * plaintext handed out before an error must be a true prefix of what the sender had.
 */
#include "pairing/piece_crypto.h"

#include <QRandomGenerator>
#include <QTest>

#include <openssl/evp.h>

#include <functional>
#include <optional>

namespace {

using Kind = PieceError::Kind;

// Keeps the low 8 bits of the result. The product alone would repeat every 256 bytes; the shifted
// index changes it every 512, so byte 0 is 7 and byte 512 is 6. A different seed gives different
// bytes at the same positions, as the tamper test needs for its second payload.
QByteArray pattern(qsizetype size, int seed = 0)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + 7 + seed) ^ (i >> 9));
    return out;
}

// Chunk sizes that add up to `total`: empty and tiny chunks, odd sizes and
// chunks larger than a piece.
QList<qsizetype> randomSplit(qsizetype total, QRandomGenerator &rng)
{
    QList<qsizetype> chunks;
    qsizetype left = total;
    while (left > 0) {
        qsizetype n;
        switch (rng.bounded(4)) {
        // This case can yield 0, an empty chunk. It leaves the remainder as it was, and the loop
        // simply draws again.
        case 0: n = rng.bounded(0, 20); break;
        case 1: n = rng.bounded(1, 70000); break;
        case 2: n = rng.bounded(1, 3 * PieceCrypto::PieceBytes); break;
        default: n = rng.bounded(1, 4096); break;
        }
        // Clipping to the remainder makes the sizes add up exactly, which the slicing in the chunk
        // helpers depends on. A total of 0 gives an empty list, so update() is not called at all.
        n = std::min(n, left);
        chunks.append(n);
        left -= n;
    }
    return chunks;
}

// The layout written out independently of PieceCrypto, one OpenSSL one-shot
// per piece, so that a mistake shared by the encryptor and the decryptor
// (nonce layout, associated data, tag placement) still shows.
QByteArray referenceBody(const QByteArray &key, const QByteArray &nonce, const QByteArray &plain, int pieceBytes)
{
    // Rounds up, and counts an empty payload as one piece that consists of a tag alone. With
    // 64-byte pieces, 130 bytes give (130 + 63) / 64 = 3 pieces, and 128 bytes give 2, with no
    // empty piece at the end.
    const qsizetype count = plain.isEmpty() ? 1 : (plain.size() + pieceBytes - 1) / pieceBytes;
    // The unchanged nonce header goes into the associated data of every piece, so a piece verifies
    // only under the header it was made for, even where the derived nonce happens to match.
    const QByteArray associated = "wispernest pieces v1" + nonce;
    QByteArray body;
    for (qsizetype i = 0; i < count; ++i) {
        // The index is XORed into bytes 7 to 10, highest byte first, and the last-piece flag into
        // byte 11. Index 258, which is 0x0102, changes byte 9 by 1 and byte 10 by 2. Each piece so
        // gets its own nonce, as GCM requires under one key.
        QByteArray iv = nonce;
        iv[7] = char(iv[7] ^ char(i >> 24));
        iv[8] = char(iv[8] ^ char(i >> 16));
        iv[9] = char(iv[9] ^ char(i >> 8));
        iv[10] = char(iv[10] ^ char(i));
        iv[11] = char(iv[11] ^ char(i == count - 1 ? 1 : 0));
        // mid() stops at the end of the data, which makes the last piece short and the single
        // piece of an empty payload empty.
        const QByteArray piece = plain.mid(i * pieceBytes, pieceBytes);
        QByteArray out(piece.size() + 16, Qt::Uninitialized);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int outl = 0;
        auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(iv));
        // A null output pointer tells OpenSSL that these bytes are associated data: they are
        // authenticated but not written out. They have to go in before the plaintext.
        EVP_EncryptUpdate(ctx, nullptr, &outl, u(associated), int(associated.size()));
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &outl, u(piece), int(piece.size()));
        // GCM adds no ciphertext at this point, but the tag can be fetched only after the final
        // call.
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + piece.size(), &outl);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + piece.size());
        EVP_CIPHER_CTX_free(ctx);
        body += out;
    }
    return body;
}

// The chunk sizes have to cover the plaintext exactly: a larger sum would slice outside the view,
// and a smaller one makes finish() throw. What finish() returns belongs to the body and is
// appended last.
QByteArray encryptInChunks(PieceCrypto::Encryptor &enc, QByteArrayView plain, const QList<qsizetype> &chunks)
{
    QByteArray body;
    qsizetype at = 0;
    for (qsizetype n : chunks) {
        body += enc.update(plain.sliced(at, n));
        at += n;
    }
    return body + enc.finish();
}

// What a receiver keeps: the plaintext released so far, and the error that
// ended the body (none when it arrived whole).
struct Received
{
    QByteArray plain;
    std::optional<Kind> error;
    // Stays -1 while there is no error, so it cannot be mistaken for piece 0.
    qint64 errorPiece = -1;
    // The decryptor's own count, kept apart from the size of plain so that tests can compare the
    // two.
    qint64 verified = 0;
};

// Catches PieceError alone; other exceptions reach the test. An error in update() skips the
// remaining chunks and finish(), while a body that is merely too short shows up in finish(). The
// verified count is read in both cases.
Received decryptInChunks(PieceCrypto::Decryptor &dec, QByteArrayView body, const QList<qsizetype> &chunks)
{
    Received r;
    try {
        qsizetype at = 0;
        for (qsizetype n : chunks) {
            // The sink copies each piece at once, so the result does not depend on how long the
            // view stays valid.
            dec.update(body.sliced(at, n), [&r](QByteArrayView piece) { r.plain += piece; });
            at += n;
        }
        dec.finish();
    } catch (const PieceError &e) {
        r.error = e.kind();
        r.errorPiece = e.piece();
    }
    r.verified = dec.verifiedBytes();
    return r;
}

// Splits a body into its pieces (ciphertext and tag each).
QList<QByteArray> records(const QByteArray &body, int pieceBytes)
{
    QList<QByteArray> out;
    // Steps by ciphertext plus tag, and mid() shortens the last record. A payload of 266 bytes in
    // 64-byte pieces gives records of 80, 80, 80, 80 and 26 bytes.
    for (qsizetype at = 0; at < body.size(); at += pieceBytes + 16)
        out.append(body.mid(at, pieceBytes + 16));
    return out;
}

// Used as a chunk list, the result makes decryptInChunks() pass one record per update(), even
// where a test has changed the records' lengths.
QList<qsizetype> sizesOf(const QList<QByteArray> &parts)
{
    QList<qsizetype> out;
    for (const QByteArray &p : parts)
        out.append(p.size());
    return out;
}

Kind errorKind(const std::function<void()> &f)
{
    try {
        f();
    } catch (const PieceError &e) {
        return e.kind();
    }
    // Stands for "nothing was thrown", so a call that wrongly succeeds fails the comparison with
    // the kind a test expects.
    return Kind(-1);
}

} // namespace

// Tests that deal with single pieces choose a 64-byte piece size to keep bodies small and offsets
// easy to follow; roundTrip() and resume() work with PieceBytes itself.
class TestPieceCrypto : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nonceLayout()
    {
        // Ascending bytes show at a glance which positions changed. The flag alone turns the last
        // byte from 0b to 0a. Index 0x01020304 turns 07 08 09 0a into 06 0a 0a 0e, and the highest
        // index inverts the same four bytes to f8 f7 f6 f5.
        const QByteArray n = QByteArray::fromHex("000102030405060708090a0b");
        QCOMPARE(PieceCrypto::pieceNonce(n, 0, false).toHex(), QByteArray("000102030405060708090a0b"));
        QCOMPARE(PieceCrypto::pieceNonce(n, 0, true).toHex(), QByteArray("000102030405060708090a0a"));
        QCOMPARE(PieceCrypto::pieceNonce(n, 0x01020304, false).toHex(), QByteArray("00010203040506060a0a0e0b"));
        QCOMPARE(PieceCrypto::pieceNonce(n, 0xffffffffu, true).toHex(), QByteArray("00010203040506f8f7f6f50a"));
    }

    // Full-size pieces, sizes around the piece boundary, chunked at random on
    // both sides: the body is the reference layout and decrypts back.
    void roundTrip_data()
    {
        QTest::addColumn<qsizetype>("size");
        constexpr qsizetype P = PieceCrypto::PieceBytes;
        // 0 gives a lone tag, and the sizes next to P catch errors of one. For exactly P or 3 * P
        // the last full piece must carry the last flag itself, with no empty piece after it.
        for (qsizetype size : {qsizetype(0), qsizetype(1), P - 1, P, P + 1, 3 * P, 3 * P + 5})
            QTest::addRow("%lld bytes", qint64(size)) << size;
    }
    void roundTrip()
    {
        QFETCH(qsizetype, size);
        // Seeding from the size makes the splits repeatable for each row, although key and nonce
        // are new on every run.
        QRandomGenerator rng(quint32(size) * 7919u + 3);
        const QByteArray key = FileCrypto::randomBytes(32);
        const QByteArray plain = pattern(size);

        // Without a nonce argument the encryptor picks one itself; nonce() hands it out for the
        // reference and for the receiving side.
        PieceCrypto::Encryptor first(key, size);
        const QByteArray body = encryptInChunks(first, plain, randomSplit(size, rng));
        QCOMPARE(body.size(), PieceCrypto::bodySize(size));
        QVERIFY2(body == referenceBody(key, first.nonce(), plain, PieceCrypto::PieceBytes),
                 "body differs from the reference layout");

        for (int round = 0; round < 3; ++round) {
            // With key and nonce fixed, the body must come out identical however the plaintext was
            // chunked, so chunk borders cannot leak into the format.
            PieceCrypto::Encryptor enc(key, first.nonce(), size);
            QVERIFY(encryptInChunks(enc, plain, randomSplit(size, rng)) == body);
            PieceCrypto::Decryptor dec(key, first.nonce(), size);
            const Received r = decryptInChunks(dec, body, randomSplit(body.size(), rng));
            QVERIFY(!r.error);
            QVERIFY(r.plain == plain);
            QVERIFY(dec.complete());
            QCOMPARE(r.verified, size);
        }
        // The same key must not meet the same nonce twice under GCM, so a second encryptor has to
        // pick a new one.
        PieceCrypto::Encryptor second(key, size);
        QVERIFY(second.nonce() != first.nonce());
    }

    // A body of 4 full pieces and a short one (64-byte pieces), changed the
    // way an attacker or a broken link could, fed to the receiver piece by
    // piece and in random chunks. Whatever it released before it refused is
    // the sender's own prefix.
    void tamperedBodies()
    {
        constexpr int P = 64;
        // 266 bytes make five pieces with indexes 0 to 4, the last of them holding 10 bytes.
        constexpr qint64 size = 4 * P + 10;
        const QByteArray key = FileCrypto::randomBytes(32), nonce = FileCrypto::randomBytes(12);
        const QByteArray plain = pattern(size);
        PieceCrypto::Encryptor enc(key, nonce, size, 0, P);
        const QList<QByteArray> pieces = records(encryptInChunks(enc, plain, {size}), P);
        // Same key but its own nonce and other content: its records are genuine, only not for this
        // payload.
        PieceCrypto::Encryptor other(key, size, 0, P);
        const QList<QByteArray> otherPieces = records(encryptInChunks(other, pattern(size, 1), {size}), P);
        // Same key, nonce and first 266 bytes, but 330 bytes in all, so six pieces. Its piece 3 is
        // not a last one, and its piece 5 is a genuine last piece.
        PieceCrypto::Encryptor longer(key, nonce, size + P, 0, P);
        const QList<QByteArray> longerPieces = records(encryptInChunks(longer, plain + pattern(P), {size + P}), P);

        // Each case turns a copy of the sender's records into what arrives. The optional members
        // describe what the receiver believes; an empty key or nonce stands for the sender's own.
        struct Case
        {
            const char *name;
            std::function<QList<QByteArray>(QList<QByteArray>)> change;
            Kind kind;
            qint64 piece; // where the receiver notices
            qint64 receivedSize = size;
            QByteArray receivedKey = {};
            QByteArray receivedNonce = {};
        };
        auto flip = [](QByteArray b, qsizetype at) {
            b[at] = char(b[at] ^ 0x01);
            return b;
        };
        // Byte 10 carries the lowest index bits, so flipping its lowest bit turns index 0 into 1,
        // 2 into 3, and the reverse.
        QByteArray shiftedNonce = nonce;
        shiftedNonce[10] = char(shiftedNonce[10] ^ 1);
        const QList<Case> cases = {
            {"forged byte",
             [&](auto p) {
                 p[1] = flip(p[1], 5);
                 return p;
             },
             Kind::Forged, 1},
            {"forged byte in the short last piece",
             [&](auto p) {
                 p[4] = flip(p[4], 0);
                 return p;
             },
             Kind::Forged, 4},
            {"forged tag",
             [&](auto p) {
                 // Offset P + 15 is the last byte of the record, the end of the tag behind 64
                 // bytes of ciphertext.
                 p[2] = flip(p[2], P + 15);
                 return p;
             },
             Kind::Forged, 2},
            {"reordered",
             [](auto p) {
                 p.swapItemsAt(1, 2);
                 return p;
             },
             Kind::Forged, 1},
            {"dropped",
             [](auto p) {
                 // The former piece 2 now stands at index 1, where the nonce derived for it
                 // differs, so the gap shows at once and not only at the end.
                 p.removeAt(1);
                 return p;
             },
             Kind::Forged, 1},
            {"repeated",
             [](auto p) {
                 // The second copy sits at index 2 and fails there; the first one, still in its
                 // place, is accepted.
                 p.insert(2, p[1]);
                 return p;
             },
             Kind::Forged, 2},
            {"piece from another payload",
             [&](auto p) {
                 // Key and index fit, so only the different nonce header gives this piece away.
                 p[3] = otherPieces[3];
                 return p;
             },
             Kind::Forged, 3},
            {"cut at a piece boundary", [](auto p) { return p.mid(0, 3); }, Kind::Truncated, 3},
            {"cut inside a piece",
             [](auto p) {
                 p[2].truncate(20);
                 return p.mid(0, 3);
             },
             Kind::Truncated, 2},
            {"cut inside the last tag",
             [](auto p) {
                 // The receiver knows from the payload size that 26 bytes are due, so 25 count as
                 // a cut and not as a bad tag.
                 p[4].chop(1);
                 return p;
             },
             Kind::Truncated, 4},
            {"extended by a piece after the last",
             [&](auto p) {
                 // This record was made with the same key and nonce for index 5. It has to be
                 // refused because the announced size is already complete, whatever its tag says.
                 p.append(longerPieces[5]);
                 return p;
             },
             Kind::Extended, 5},
            {"extended by one byte",
             [](auto p) {
                 p.append("x");
                 return p;
             },
             Kind::Extended, 5},
            // The sender's first 4 pieces of a longer payload: piece 3 is not
            // marked last, as the shorter payload's last piece must be.
            {"last flag stripped", [&](auto) { return longerPieces.mid(0, 4); }, Kind::Forged, 3, 4 * P},
            // An offer that lies about the size in either direction.
            {"size claimed shorter", [](auto p) { return p; }, Kind::Forged, 3, 4 * P},
            {"size claimed longer", [](auto p) { return p; }, Kind::Truncated, 4, 5 * P},
            {"wrong key", [](auto p) { return p; }, Kind::Forged, 0, size, FileCrypto::randomBytes(32)},
            {"wrong nonce", [](auto p) { return p; }, Kind::Forged, 0, size, {}, flip(nonce, 0)},
            // Flipping index bits of the nonce header would move every piece
            // to another index if the header were not bound to the pieces.
            {"pieces moved by a changed nonce header",
             [](auto p) {
                 // The swaps undo what the altered header does to the index: the record now first
                 // was encrypted with exactly the nonce derived for it. Only the header in the
                 // associated data is left to reveal the change.
                 p.swapItemsAt(0, 1);
                 p.swapItemsAt(2, 3);
                 return p;
             },
             Kind::Forged,
             0,
             size,
             {},
             shiftedNonce},
        };

        QRandomGenerator rng(21);
        for (const Case &c : cases) {
            const QList<QByteArray> changed = c.change(pieces);
            const QByteArray body = changed.join();
            const QByteArray k = c.receivedKey.isEmpty() ? key : c.receivedKey;
            const QByteArray n = c.receivedNonce.isEmpty() ? nonce : c.receivedNonce;

            // One record per update() makes the outcome exact, so the kind of error and the piece
            // where it appears can both be checked.
            PieceCrypto::Decryptor byPiece(k, n, c.receivedSize, 0, P);
            const Received r = decryptInChunks(byPiece, body, sizesOf(changed));
            QVERIFY2(r.error == c.kind, c.name);
            QVERIFY2(r.errorPiece == c.piece,
                     qPrintable(QString("%1: noticed at piece %2").arg(c.name).arg(r.errorPiece)));
            // All pieces before the noticed one count as verified. For the extended bodies that
            // would be 5 * 64 = 320, so the payload size of 266 caps it.
            QVERIFY2(r.verified == std::min(c.piece * P, c.receivedSize), c.name);
            QVERIFY2(plain.startsWith(r.plain) && r.plain.size() == r.verified, c.name);
            // After an error the decryptor stays closed; more input gives Closed and not a second
            // verdict on the body.
            QVERIFY2(errorKind([&] { byPiece.update("x"); }) == Kind::Closed, c.name);

            // With random chunks the kind and the piece are not compared. What must hold is that
            // some error comes, that the released bytes are a prefix, and that there are no more
            // of them than when fed record by record.
            for (int round = 0; round < 4; ++round) {
                PieceCrypto::Decryptor dec(k, n, c.receivedSize, 0, P);
                const Received any = decryptInChunks(dec, body, randomSplit(body.size(), rng));
                QVERIFY2(any.error, c.name);
                QVERIFY2(plain.startsWith(any.plain) && any.plain.size() == any.verified, c.name);
                QVERIFY2(any.verified <= r.verified, c.name);
            }
        }
    }

    // Neither payload form passes for the other, whatever nonce header an
    // attacker puts next to it.
    void formsDoNotMix()
    {
        const QByteArray key = FileCrypto::randomBytes(32), nonce = FileCrypto::randomBytes(12);
        const QByteArray plain = pattern(100);
        PieceCrypto::Encryptor enc(key, nonce, plain.size(), 0, 64);
        const QByteArray firstPiece = encryptInChunks(enc, plain, {plain.size()}).left(64 + 16);
        bool refused = false;
        try {
            // The nonce given here is the very one piece 0 was encrypted with and the key is right
            // too, so the refusal cannot be put down to either of them.
            FileCrypto::decrypt(firstPiece, PieceCrypto::pieceNonce(nonce, 0, false), key);
        } catch (const CryptoError &) {
            refused = true;
        }
        QVERIFY2(refused, "a piece passed as a one-piece payload");

        // The opposite direction: ten bytes would be a single piece 0 marked last, so the
        // one-piece payload is encrypted under exactly the nonce the decryptor will derive.
        FileCrypto::Encryptor whole(key, PieceCrypto::pieceNonce(nonce, 0, true));
        QByteArray body = whole.update(plain.left(10));
        body += whole.finish();
        PieceCrypto::Decryptor dec(key, nonce, 10);
        QVERIFY(decryptInChunks(dec, body, {body.size()}).error == Kind::Forged);
    }

    // A cut leaves a verified prefix; a new exchange (new key and nonce)
    // sends the rest from the next piece and the two halves are the payload.
    void resume_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("cutAt"); // body bytes that arrived before the cut
        // R is the length of a full piece in the body, tag included. A cut at 2 * R leaves two
        // whole pieces, while 2 * R - 3 falls into the second tag and leaves one.
        constexpr qint64 P = PieceCrypto::PieceBytes, R = P + 16;
        QTest::newRow("nothing arrived") << 3 * P + 7 << qint64(0);
        QTest::newRow("inside the first piece") << 3 * P + 7 << qint64(1000);
        QTest::newRow("at a piece boundary") << 3 * P + 7 << 2 * R;
        QTest::newRow("inside a tag") << 3 * P + 7 << 2 * R - 3;
        QTest::newRow("inside the last piece") << 3 * P + 7 << 3 * R + 2;
        QTest::newRow("last piece full") << 2 * P << R + 100;
    }
    void resume()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, cutAt);
        QRandomGenerator rng(quint32(cutAt) + 5);
        const QByteArray plain = pattern(size);
        const QByteArray oldKey = FileCrypto::randomBytes(32);
        PieceCrypto::Encryptor before(oldKey, size);
        const QByteArray oldBody = encryptInChunks(before, plain, randomSplit(size, rng));

        PieceCrypto::Decryptor cut(oldKey, before.nonce(), size);
        const Received r = decryptInChunks(cut, oldBody.left(cutAt), randomSplit(cutAt, rng));
        // A cut exactly between two pieces, or before the first byte, must be reported as well,
        // since nothing in the bytes that did arrive looks wrong.
        QVERIFY(r.error == Kind::Truncated);
        const qint64 k = cut.nextPiece();
        // The division drops a partly received piece: a cut at 3 * R + 2 gives 3, and the two
        // bytes of the last piece have to be sent again.
        QCOMPARE(k, cutAt / (PieceCrypto::PieceBytes + 16));
        QCOMPARE(r.verified, k * PieceCrypto::PieceBytes);
        QVERIFY(r.plain == plain.left(r.verified));

        const QByteArray newKey = FileCrypto::randomBytes(32);
        // The verified count is a whole number of pieces here, so the remainder starts exactly
        // where piece k does.
        const QByteArrayView rest = QByteArrayView(plain).sliced(r.verified);
        // The encryptor still gets the full payload size along with the start, so pieces keep
        // their index in the whole payload and the last flag falls on the same piece as before.
        PieceCrypto::Encryptor after(newKey, size, k);
        const QByteArray newBody = encryptInChunks(after, rest, randomSplit(rest.size(), rng));
        QCOMPARE(newBody.size(), PieceCrypto::bodySize(size, k));

        PieceCrypto::Decryptor resumed(newKey, after.nonce(), size, k);
        const Received tail = decryptInChunks(resumed, newBody, randomSplit(newBody.size(), rng));
        QVERIFY(!tail.error);
        QVERIFY(r.plain + tail.plain == plain);
        // Counted from the start of the payload, not from the resume point, although this
        // decryptor saw only the tail.
        QCOMPARE(resumed.verifiedBytes(), size);

        // A sender that resumes a piece later than the receiver asked for is
        // refused at the first piece (a short last piece in its place reads
        // as a cut instead).
        if (k + 2 < PieceCrypto::pieceCount(size)) {
            // The condition above ensures that piece k + 1 is not the last one and therefore full.
            // With four pieces, this part runs for k = 0 and k = 1.
            PieceCrypto::Encryptor skipping(newKey, size, k + 1);
            const QByteArray skipped = encryptInChunks(skipping, rest.sliced(PieceCrypto::PieceBytes),
                                                       {rest.size() - PieceCrypto::PieceBytes});
            PieceCrypto::Decryptor wrong(newKey, skipping.nonce(), size, k);
            const Received w = decryptInChunks(wrong, skipped, {skipped.size()});
            QVERIFY(w.error == Kind::Forged);
            // The receiver derives the nonce for index k while the piece was made for k + 1, so it
            // fails right there, before any plaintext is released.
            QCOMPARE(w.errorPiece, k);
        }
    }

    // A piece that cannot be stored (a full disk) is not counted: the
    // verified prefix ends before it, where a resume starts.
    void sinkFailureKeepsThePrefix()
    {
        constexpr int P = 64;
        const QByteArray key = FileCrypto::randomBytes(32), plain = pattern(5 * P);
        PieceCrypto::Encryptor enc(key, plain.size(), 0, P);
        const QByteArray body = encryptInChunks(enc, plain, {plain.size()});
        PieceCrypto::Decryptor dec(key, enc.nonce(), plain.size(), 0, P);
        int stored = 0;
        const auto sink = [&](QByteArrayView) {
            // Pieces 0 and 1 are stored, and the third call throws. The exception is not a
            // PieceError and has to come out of update() unchanged.
            if (stored == 2)
                throw std::runtime_error("disk full");
            ++stored;
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, dec.update(body, sink));
        QCOMPARE(dec.nextPiece(), 2);
        QCOMPARE(dec.verifiedBytes(), 2 * P);
        // A failed sink closes the decryptor too, even for empty input, so carrying on takes a new
        // decryptor that starts at nextPiece().
        QVERIFY(errorKind([&] { dec.update({}, sink); }) == Kind::Closed);
    }

    // Pieces decrypted into room the receiver places (its writer's block):
    // the sink is handed that very room once a piece verified, and a forged
    // piece is never handed on. Without room (nullptr) the decryptor's own
    // buffer serves, as for a short last piece here.
    void placedPieces()
    {
        constexpr int P = 64;
        const QByteArray key = FileCrypto::randomBytes(32), plain = pattern(3 * P + 10);
        PieceCrypto::Encryptor enc(key, plain.size(), 0, P);
        const QByteArray body = encryptInChunks(enc, plain, {plain.size()});
        for (const bool forged : {false, true}) {
            QByteArray tampered = body;
            if (forged)
                tampered[(P + PieceCrypto::TagBytes) + 5] ^= 1; // inside piece 1
            PieceCrypto::Decryptor dec(key, enc.nonce(), plain.size(), 0, P);
            QByteArray room(3 * P, '\0');
            QList<const char *> given;
            // Called with a piece's plaintext size, it hands out the next slot of 64 bytes in
            // room. The short last piece of 10 bytes gets no slot and has to go through the
            // decryptor's own buffer.
            dec.placePiecesWith([&](qsizetype size) -> char * {
                if (size != P)
                    return nullptr;
                given.append(room.data() + given.size() * P);
                return room.data() + (given.size() - 1) * P;
            });
            QByteArray got;
            QList<const char *> handed;
            const auto sink = [&](QByteArrayView piece) {
                // Only the address is kept, for comparison later; the bytes behind it are copied
                // in the next line, while the view is valid.
                handed.append(piece.data());
                got.append(piece);
            };
            const Kind error = errorKind([&] {
                // Chunks of 7 bytes do not line up with the 80-byte records, so each piece is put
                // together from many updates and some chunks span two pieces.
                for (qsizetype at = 0; at < tampered.size(); at += 7)
                    dec.update(QByteArrayView(tampered).sliced(at, std::min<qsizetype>(7, tampered.size() - at)), sink);
                dec.finish();
            });
            if (!forged) {
                QVERIFY(error == Kind(-1)); // nothing thrown
                QVERIFY(got == plain);
                QCOMPARE(given.size(), 3);
                QCOMPARE(handed.mid(0, 3), given);
                // The address of the fourth piece must lie outside room altogether, which shows
                // that it did not come from a slot.
                QVERIFY(handed.at(3) < room.constData() || handed.at(3) >= room.constData() + room.size());
            } else {
                QVERIFY(error == Kind::Forged);
                QVERIFY(got == plain.left(P));
                // Piece 1 may already have been given a slot when its tag fails, so given can be
                // longer; handed must contain the first slot alone.
                QCOMPARE(handed, given.mid(0, 1));
            }
        }
    }

    // Fed up to the end of each piece at a time (what the receiver does to
    // wait for room between pieces), every step ends exactly one piece.
    void stepsEndOnPieces()
    {
        constexpr int P = 64;
        const QByteArray key = FileCrypto::randomBytes(32), plain = pattern(3 * P + 10);
        PieceCrypto::Encryptor enc(key, plain.size(), 0, P);
        const QByteArray body = encryptInChunks(enc, plain, {plain.size()});
        PieceCrypto::Decryptor dec(key, enc.nonce(), plain.size(), 0, P);
        QCOMPARE(dec.untilPieceEnd(), qint64(P + PieceCrypto::TagBytes));
        // Five bytes finish no piece, so the distance to the end of the piece drops from 80 to 75.
        dec.update(QByteArrayView(body).first(5), [](QByteArrayView) {});
        QCOMPARE(dec.untilPieceEnd(), qint64(P + PieceCrypto::TagBytes - 5));
        QList<qsizetype> pieces;
        qsizetype at = 5, steps = 0;
        // untilPieceEnd() reaches 0 once the last piece is through, which ends the loop. The first
        // step takes the 75 bytes still due, later ones 80, and the last one 10 + 16 = 26.
        while (dec.untilPieceEnd() > 0) {
            const qsizetype n = qsizetype(dec.untilPieceEnd());
            dec.update(QByteArrayView(body).sliced(at, n), [&](QByteArrayView piece) { pieces.append(piece.size()); });
            at += n;
            QCOMPARE(pieces.size(), ++steps);
        }
        QCOMPARE(at, body.size());
        QCOMPARE(pieces, (QList<qsizetype>{P, P, P, 10}));
        dec.finish();
    }

    void misuse()
    {
        const QByteArray key(32, 'k'), nonce(12, 'n');
        using E = PieceCrypto::Encryptor;
        using D = PieceCrypto::Decryptor;
        // The rows on starts use 128 bytes in 64-byte pieces, so only indexes 0 and 1 exist and 2
        // is out of range. In the row on too many pieces, 2 * MaxPieces + 1 bytes in pieces of two
        // come to MaxPieces + 1.
        const struct
        {
            const char *name;
            std::function<void()> call;
            Kind kind;
        } cases[] = {
            {"short key", [&] { E(key.left(31), nonce, 10); }, Kind::Parameters},
            {"short nonce", [&] { D(key, nonce.left(11), 10); }, Kind::Parameters},
            {"no piece size", [&] { E(key, nonce, 10, 0, 0); }, Kind::Parameters},
            {"negative size", [&] { D(key, nonce, -1); }, Kind::Parameters},
            {"start past the last piece", [&] { D(key, nonce, 128, 2, 64); }, Kind::Parameters},
            {"start before the first piece", [&] { E(key, nonce, 128, -1, 64); }, Kind::Parameters},
            {"more pieces than indexes", [&] { E(key, nonce, PieceCrypto::MaxPieces * 2 + 1, 0, 2); },
             Kind::Parameters},
            {"plaintext past the size",
             [&] {
                 E e(key, nonce, 10);
                 // Eleven bytes for an announced size of ten; the surplus has to be refused in
                 // update() itself, without waiting for finish().
                 e.update("0123456789a");
             },
             Kind::Extended},
            {"finish before the size",
             [&] {
                 E e(key, nonce, 10);
                 // Nine of ten bytes are fine so far, since more could follow; only finish() can
                 // tell that one is missing.
                 e.update("012345678");
                 e.finish();
             },
             Kind::Truncated},
            {"update after finish",
             [&] {
                 E e(key, nonce, 1);
                 e.update("0");
                 e.finish();
                 // Even an empty update counts as use after the end.
                 e.update("");
             },
             Kind::Closed},
            {"finish twice",
             [&] {
                 D d(key, nonce, 0);
                 // An empty payload still has a 16-byte tag to come, so this first finish() fails.
                 // Its error is swallowed because the case is about the second call, which must
                 // report Closed.
                 try {
                     d.finish();
                 } catch (const PieceError &) {
                 }
                 d.finish();
             },
             Kind::Closed},
        };
        for (const auto &c : cases)
            QVERIFY2(errorKind(c.call) == c.kind, c.name);
        // Both sides agree on the body length, resumed or not.
        QCOMPARE(PieceCrypto::bodySize(0), 16);
        // Pieces of 64, 64 and 2 bytes carry three tags, 178 bytes in all.
        QCOMPARE(PieceCrypto::bodySize(130, 0, 64), 130 + 3 * 16);
        // Starting at piece 2 leaves the 2-byte piece and its tag, 18 bytes.
        QCOMPARE(PieceCrypto::bodySize(130, 2, 64), 2 + 16);
        QCOMPARE(PieceCrypto::bodySize(128, 1, 64), 64 + 16);
    }
};

// Nothing here draws or uses fonts, so a core application object is enough and the tests run
// without a display.
QTEST_GUILESS_MAIN(TestPieceCrypto)
#include "test_piece_crypto.moc"

/*
 * Checks X25519 key agreement, HKDF-SHA256 and AES-256-GCM in FileCrypto, first against published
 * vectors and then by comparing its whole-payload and streaming forms with each other. A sealed
 * body is the ciphertext followed by a 16-byte tag, while the 12-byte nonce is kept apart.
 * Encryptor and Decryptor carry state from one update to the next, so the helpers feed pieces in
 * order, call finish last and use a new object for each message. Failures arrive as CryptoError,
 * which errorOf turns into text that a test can compare.
 */
#include "pairing/file_crypto.h"

#include <QRandomGenerator>
#include <QTest>

#include <functional>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

QByteArray range(int from, int to) // bytes from..to-1
{
    QByteArray out;
    // The int counter allows an end of 0x100: range(0xb0, 0x100) gives 80 bytes, the last one
    // 0xff. A byte-sized counter would wrap and never reach the end.
    for (int i = from; i < to; ++i)
        out.append(char(i));
    return out;
}

// Gives the same bytes on every run. The first term repeats every 256 bytes, and the shifted term
// changes it every 512, so swapped or repeated slices show up: index 0 gives 7, index 512 gives 6
// and index 65536 gives 135.
QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + 7) ^ (i >> 9));
    return out;
}

// Piece sizes that add up to `total`: a mix of tiny pieces (around the held
// 16-byte tail), empty pieces and large ones.
QList<qsizetype> randomSplit(qsizetype total, QRandomGenerator &rng)
{
    // A total of 0 gives an empty list, so update is not called at all and finish has to cope
    // alone.
    QList<qsizetype> pieces;
    qsizetype left = total;
    while (left > 0) {
        qsizetype n;
        // The upper bound of bounded is exclusive, so the first case yields 0 to 19. A zero adds
        // an empty piece without reducing what is left; the loop still ends because the other
        // cases take at least one byte.
        switch (rng.bounded(4)) {
        case 0: n = rng.bounded(0, 20); break;
        case 1: n = rng.bounded(1, 70000); break;
        case 2: n = 65536; break;
        default: n = rng.bounded(1, 4096); break;
        }
        // Trims the last piece so that the sum is exactly the total; the streaming helpers slice
        // without checking the range themselves.
        n = std::min(n, left);
        pieces.append(n);
        left -= n;
    }
    return pieces;
}

// The pieces must add up to the size of the plaintext. The caller supplies the encryptor, and with
// it the key and nonce, so two runs can be made to produce comparable bodies.
QByteArray streamEncrypt(FileCrypto::Encryptor &enc, const QByteArray &plain, const QList<qsizetype> &pieces)
{
    QByteArray body;
    qsizetype at = 0;
    for (qsizetype n : pieces) {
        // GCM encrypts without padding, so each update must return exactly as many bytes as it was
        // given. On a mismatch the helper returns a text in place of the body, which makes the
        // caller's comparison fail.
        const QByteArray part = enc.update(QByteArrayView(plain).sliced(at, n));
        if (part.size() != n)
            return "ciphertext piece has the wrong length";
        body += part;
        at += n;
    }
    // finish supplies the tag, so the body ends up 16 bytes longer than the plaintext.
    return body + enc.finish();
}

// The pieces must cover the whole body, tag included. Piece sizes are not compared here as in
// streamEncrypt, because the decryptor holds bytes back and returns them later.
QByteArray streamDecrypt(const QByteArray &key, const QByteArray &nonce, const QByteArray &body,
                         const QList<qsizetype> &pieces)
{
    FileCrypto::Decryptor dec(key, nonce);
    QByteArray plain;
    qsizetype at = 0;
    for (qsizetype n : pieces) {
        plain += dec.update(QByteArrayView(body).sliced(at, n));
        at += n;
    }
    // The tag is checked here, after all plaintext has been collected. If it throws, the collected
    // bytes are discarded and the caller gets none of them.
    dec.finish();
    return plain;
}

// Returns the message of a CryptoError, or a fixed marker if nothing was thrown. Other exception
// types pass through and are not taken for an expected failure.
QString errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const CryptoError &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}

// Published test keys. They serve the agreement test and the pinned derivation, and Bob's public
// key is also the base for the keys of wrong length.
const QByteArray alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const QByteArray bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const QByteArray bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

} // namespace

class TestFileCrypto : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // RFC 7748 section 5.2.
    void x25519Vectors_data()
    {
        QTest::addColumn<QByteArray>("scalar");
        QTest::addColumn<QByteArray>("u");
        QTest::addColumn<QByteArray>("expected");
        // The scalar is not clamped yet: its first byte 0xa5 has low bits set that X25519 must
        // clear, giving 0xa0. The expected value is reached only if x25519 does this itself.
        QTest::newRow("vector 1") << hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4")
                                  << hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")
                                  << hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
        // The last byte of u is 0x93. X25519 ignores the top bit of that byte and reads 0x13, so
        // this row also depends on the masking.
        QTest::newRow("vector 2") << hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d")
                                  << hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")
                                  << hex("95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    }
    void x25519Vectors()
    {
        QFETCH(QByteArray, scalar);
        QFETCH(QByteArray, u);
        QFETCH(QByteArray, expected);
        QCOMPARE(FileCrypto::x25519(scalar, u).toHex(), expected.toHex());
    }

    // RFC 7748 section 5.2, iterated: k, u = X25519(k, u), k starting from 9.
    void x25519Iterated()
    {
        // Numbers are little-endian, so 9, the base point of the curve, sits in the first byte.
        QByteArray k(32, 0), u(32, 0);
        k[0] = 9;
        u[0] = 9;
        for (int i = 1; i <= 1000; ++i) {
            // The result goes into a temporary because u must take over the old k. Assigning k
            // directly would lose that value and lead the chain elsewhere.
            QByteArray next = FileCrypto::x25519(k, u);
            u = k;
            k = next;
            // The value after one round tells a basic mistake from one that shows only in the
            // course of many rounds.
            if (i == 1)
                QCOMPARE(k.toHex(), QByteArray("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
        QCOMPARE(k.toHex(), QByteArray("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
    }

    // RFC 7748 section 6.1.
    void x25519AliceAndBob()
    {
        QCOMPARE(FileCrypto::keyPairFromPrivateKey(alicePrivate).publicKey.toHex(), alicePublic.toHex());
        QCOMPARE(FileCrypto::keyPairFromPrivateKey(bobPrivate).publicKey.toHex(), bobPublic.toHex());
        const QByteArray shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        // Each side combines its own private key with the other's public key, and both must reach
        // the same secret.
        QCOMPARE(FileCrypto::x25519(alicePrivate, bobPublic).toHex(), shared.toHex());
        QCOMPARE(FileCrypto::x25519(bobPrivate, alicePublic).toHex(), shared.toHex());
    }

    // RFC 5869 appendix A, test cases 1-3 (case 3: empty salt and info).
    void hkdfVectors_data()
    {
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("okm");
        // 42 bytes of output need two SHA-256 blocks, 32 and 10 bytes, so expansion and truncation
        // are both covered.
        QTest::newRow("case 1") << QByteArray(22, 0x0b) << range(0x00, 0x0d) << range(0xf0, 0xfa)
                                << hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                       "34007208d5b887185865");
        // The 80-byte salt is longer than the 64-byte HMAC block and has to be hashed first. The
        // 82 bytes of output take three rounds of expansion.
        QTest::newRow("case 2") << range(0x00, 0x50) << range(0x60, 0xb0) << range(0xb0, 0x100)
                                << hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                                       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                                       "cc30c58179ec3e87c14c01d5c1f3434f1d87");
        QTest::newRow("case 3") << QByteArray(22, 0x0b) << QByteArray() << QByteArray()
                                << hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                                       "9d201395faa4b61a96c8");
    }
    void hkdfVectors()
    {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, okm);
        // The output length is taken from the expected value, so a new row needs no separate
        // length.
        QCOMPARE(FileCrypto::hkdfSha256(ikm, salt, info, int(okm.size())).toHex(), okm.toHex());
        if (salt.isEmpty()) // an empty salt equals HashLen zero bytes
            QCOMPARE(FileCrypto::hkdfSha256(ikm, QByteArray(32, 0), info, int(okm.size())).toHex(), okm.toHex());
    }

    // The whole derivation for the RFC 7748 keys, pinned from the openssl
    // command line (pkeyutl -derive, then kdf HKDF with info wispernest-v1).
    void derivationKnownAnswer()
    {
        // This is hex text, not raw bytes, hence the toHex on the derived keys below. A change to
        // the derivation breaks this value even when both sides still agree with each other.
        const QByteArray expected = "95e6d454cc795cdebfb794e4c6e9daf6aea24f8e358dfde5c3de46408aade364";
        const auto alice = FileCrypto::keyPairFromPrivateKey(alicePrivate);
        const auto bob = FileCrypto::keyPairFromPrivateKey(bobPrivate);
        QCOMPARE(FileCrypto::deriveSharedKey(alice, bob.publicKey).toHex(), expected);
        QCOMPARE(FileCrypto::deriveSharedKey(bob, alice.publicKey).toHex(), expected);
    }

    // Random keys have no known answer, so this checks sizes, that two pairs differ, that the
    // public key follows from the private one, and that both sides derive the same key.
    void freshKeyPairsAgree()
    {
        const auto a = FileCrypto::generateKeyPair();
        const auto b = FileCrypto::generateKeyPair();
        QCOMPARE(a.privateKey.size(), 32);
        QCOMPARE(a.publicKey.size(), 32);
        QVERIFY(a.privateKey != b.privateKey);
        QCOMPARE(FileCrypto::keyPairFromPrivateKey(a.privateKey).publicKey, a.publicKey);
        const QByteArray k1 = FileCrypto::deriveSharedKey(a, b.publicKey);
        QCOMPARE(k1.size(), 32);
        QCOMPARE(FileCrypto::deriveSharedKey(b, a.publicKey), k1);
    }

    void unusablePeerKeyFails_data()
    {
        QTest::addColumn<QByteArray>("peerKey");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("31 bytes") << bobPublic.left(31);
        QTest::newRow("33 bytes") << bobPublic + '\0';
        // With a low-order point the X25519 result is all zeros whatever the own private key is,
        // so the derived key would not depend on it. Such a peer key must be refused although its
        // length is right.
        QTest::newRow("low-order point (zero)") << QByteArray(32, 0);
        QTest::newRow("low-order point (one)") << QByteArray(1, 1) + QByteArray(31, 0);
    }
    void unusablePeerKeyFails()
    {
        QFETCH(QByteArray, peerKey);
        const auto own = FileCrypto::generateKeyPair();
        // Only the fact of an error matters here; the wording may differ between a wrong length
        // and a low-order point.
        QVERIFY(errorOf([&] { FileCrypto::deriveSharedKey(own, peerKey); }) != "<no error>");
    }

    // NIST GCM test cases 13-15 (256-bit key, no associated data).
    void gcmVectors_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("nonce");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<QByteArray>("body");
        // With no plaintext the body is the tag alone. The test still makes one update call, with
        // an empty piece.
        QTest::newRow("case 13") << QByteArray(32, 0) << QByteArray(12, 0) << QByteArray()
                                 << hex("530f8afbc74536b9a963b4f1c4cb738b");
        QTest::newRow("case 14") << QByteArray(32, 0) << QByteArray(12, 0) << QByteArray(16, 0)
                                 << hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
        QTest::newRow("case 15") << hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")
                                 << hex("cafebabefacedbaddecaf888")
                                 << hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                                        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
                                 << hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                                        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
                                        "b094dac5d93471bdec1a502270e3cc6c");
    }
    void gcmVectors()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, nonce);
        QFETCH(QByteArray, plain);
        QFETCH(QByteArray, body);
        // Encryptor takes the nonce from the caller, which a fixed vector needs;
        // FileCrypto::encrypt chooses its own.
        FileCrypto::Encryptor enc(key, nonce);
        QCOMPARE(streamEncrypt(enc, plain, {plain.size()}).toHex(), body.toHex());
        QCOMPARE(FileCrypto::decrypt(body, nonce, key).toHex(), plain.toHex());
    }

    void wholePayloadRoundTrip_data()
    {
        QTest::addColumn<int>("size");
        // The sizes lie around the 16-byte block: empty, one byte, one short of a block, exactly
        // one and one over.
        for (int size : {0, 1, 15, 16, 17, 1000})
            QTest::addRow("%d bytes", size) << size;
    }
    void wholePayloadRoundTrip()
    {
        QFETCH(int, size);
        const QByteArray key = FileCrypto::randomBytes(32);
        const QByteArray plain = pattern(size);
        const auto first = FileCrypto::encrypt(plain, key);
        const auto second = FileCrypto::encrypt(plain, key);
        QCOMPARE(first.body.size(), size + 16);
        QCOMPARE(first.nonce.size(), 12);
        // Sealing the same data twice under one key must use different nonces. With a repeated
        // nonce GCM would encrypt with the same key stream, and the two bodies together would
        // reveal the XOR of their plaintexts.
        QVERIFY(first.nonce != second.nonce);
        // This holds for 0 bytes too, since the tag depends on the nonce.
        QVERIFY(first.body != second.body);
        QCOMPARE(FileCrypto::decrypt(first.body, first.nonce, key), plain);
        QCOMPARE(FileCrypto::decrypt(second.body, second.nonce, key), plain);
    }

    void tamperedPayloadFails()
    {
        const QByteArray key = FileCrypto::randomBytes(32);
        // The 19 bytes fill one block and part of a second. With the tag the body has 35 bytes, so
        // the loop below flips 280 single bits, 152 in the ciphertext and 128 in the tag.
        const auto sealed = FileCrypto::encrypt("attack at dawn!!xyz", key);
        // Compares the exact message, so an error about lengths does not pass for a failed tag
        // check.
        auto expectFailure = [&](const QByteArray &body, const QByteArray &nonce, const QByteArray &k) {
            return errorOf([&] { FileCrypto::decrypt(body, nonce, k); }) == "Authentication failed";
        };
        for (int bit = 0; bit < sealed.body.size() * 8; ++bit) {
            QByteArray body = sealed.body;
            // Bit 10, for example, is in byte 1 with mask 4.
            body[bit / 8] = char(body[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(expectFailure(body, sealed.nonce, key), qPrintable(QString("body bit %1").arg(bit)));
        }
        // 96 bits are the 12 bytes of the nonce.
        for (int bit = 0; bit < 96; ++bit) {
            QByteArray nonce = sealed.nonce;
            nonce[bit / 8] = char(nonce[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(expectFailure(sealed.body, nonce, key), qPrintable(QString("nonce bit %1").arg(bit)));
        }
        QVERIFY(expectFailure(sealed.body, sealed.nonce, FileCrypto::randomBytes(32)));
        // The remaining 34 bytes can still hold a tag, so this must fail authentication and not
        // the length check. Cutting or adding a byte shifts which 16 bytes are read as the tag.
        QVERIFY(expectFailure(sealed.body.chopped(1), sealed.nonce, key));
        QVERIFY(expectFailure(sealed.body + 'x', sealed.nonce, key));
    }

    void shortBodyFails_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        // The longest body that cannot hold a tag.
        QTest::newRow("15 bytes") << 15;
    }
    void shortBodyFails()
    {
        QFETCH(int, size);
        const QByteArray key = FileCrypto::randomBytes(32), nonce = FileCrypto::randomBytes(12);
        const QByteArray body(size, 'x');
        QCOMPARE(errorOf([&] { FileCrypto::decrypt(body, nonce, key); }), QString("Ciphertext too short"));
        // The streaming form, fed byte by byte, says the same at the end.
        QList<qsizetype> ones(size, 1);
        // For size 0 the list is empty, so finish alone has to report the error.
        QCOMPARE(errorOf([&] { streamDecrypt(key, nonce, body, ones); }), QString("Ciphertext too short"));
    }

    void badKeyOrNonceLengthFails()
    {
        QVERIFY(errorOf([] { FileCrypto::encrypt("x", QByteArray(31, 0)); }) != "<no error>");
        // 20 bytes are enough for a tag, so the short-body error does not apply here.
        QVERIFY(errorOf([] { FileCrypto::decrypt(QByteArray(20, 0), QByteArray(11, 0), QByteArray(32, 0)); })
                != "<no error>");
    }

    // Streamed and whole forms produce the same bytes for any split, around
    // the GCM block (16) and the 65,536-byte slice boundaries.
    void streamingMatchesWhole_data()
    {
        QTest::addColumn<qsizetype>("size");
        for (qsizetype size : {0, 1, 15, 16, 17, 31, 32, 33, 65535, 65536, 65537, 131072 + 15, 1048576 + 7})
            QTest::addRow("%lld bytes", qint64(size)) << size;
    }
    void streamingMatchesWhole()
    {
        QFETCH(qsizetype, size);
        // The seed depends on the size alone, so a row uses the same splits on every run. The
        // unsigned product may wrap for the largest size, which is well defined.
        QRandomGenerator rng(quint32(size) * 7919u + 1);
        const QByteArray key = FileCrypto::randomBytes(32), nonce = FileCrypto::randomBytes(12);
        const QByteArray plain = pattern(size);

        // Seals in one piece as the reference. Key and nonce are reused on purpose in the rounds
        // below, as only then can the bodies be equal byte for byte.
        FileCrypto::Encryptor reference(key, nonce);
        const QByteArray whole = streamEncrypt(reference, plain, {size});
        QCOMPARE(whole.size(), size + 16);
        QCOMPARE(FileCrypto::decrypt(whole, nonce, key), plain);

        // The generator carries on between rounds, so encryption and decryption get new, unrelated
        // splits each time.
        for (int round = 0; round < 4; ++round) {
            FileCrypto::Encryptor enc(key, nonce);
            const QByteArray streamed = streamEncrypt(enc, plain, randomSplit(size, rng));
            QVERIFY2(streamed == whole, "streamed body differs from the whole-payload body");
            QCOMPARE(streamDecrypt(key, nonce, whole, randomSplit(size + 16, rng)), plain);
        }
        // Random-nonce whole encryption decrypts through the stream, and a
        // changed tag is caught at the end of the stream.
        const auto sealed = FileCrypto::encrypt(plain, key);
        QCOMPARE(streamDecrypt(key, sealed.nonce, sealed.body, randomSplit(size + 16, rng)), plain);
        QByteArray forged = sealed.body;
        // The last byte belongs to the tag. The ciphertext stays intact, so only the check in
        // finish can notice the change.
        forged[forged.size() - 1] = char(forged[forged.size() - 1] ^ 0x80);
        QCOMPARE(errorOf([&] { streamDecrypt(key, sealed.nonce, forged, randomSplit(size + 16, rng)); }),
                 QString("Authentication failed"));
    }

    // The decryptor cannot know where the body ends, so it must always keep the latest 16 bytes
    // back as a possible tag. The body here has 56 bytes: 40 of ciphertext and 16 of tag.
    void decryptorHoldsBackTag()
    {
        const QByteArray key = FileCrypto::randomBytes(32);
        const auto sealed = FileCrypto::encrypt(pattern(40), key);
        FileCrypto::Decryptor dec(key, sealed.nonce);
        // 16 bytes might all be the tag: nothing released yet.
        QCOMPARE(dec.update(QByteArrayView(sealed.body).first(16)).size(), 0);
        // 26 bytes have gone in and 16 stay held, so 10 come out.
        QCOMPARE(dec.update(QByteArrayView(sealed.body).sliced(16, 10)).size(), 10);
        // The last 30 bytes bring the input to 56. Of the 40 that may be released 10 are already
        // out, which leaves 30, and finish checks the 16 still held.
        QCOMPARE(dec.update(QByteArrayView(sealed.body).sliced(26)).size(), 30);
        dec.finish();
    }
};

QTEST_GUILESS_MAIN(TestFileCrypto)
#include "test_file_crypto.moc"

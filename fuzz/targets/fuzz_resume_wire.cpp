// The members a resume adds to the wire between two instances, as a peer or
// the link may send them: the offer's piece part, the acceptance's start and
// a discard. Input: a piece-size word and a file-size word (in pieces of 1..N
// bytes), then the JSON body, read as each of the three.
//
// An offer read always has a 32-byte fingerprint; an acceptance read always
// starts on a whole piece inside the file, short of its last piece (the one
// that proves the end); a discard read names a file and has a 32-byte
// fingerprint. What this side writes reads back unchanged.

#include "fuzz_support.h"

#include "net/http_client.h"
#include "pairing/piece_crypto.h"
#include "pairing/resume_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const int pieceBytes = 1 + in.word() % 4096;
    const qint64 fileSize = qint64(in.word()) * 37 + in.byte();
    const QByteArray body = in.rest();

    if (const std::optional<PieceOffer> offer = ResumeWire::readOffer(body))
        FUZZ_CHECK(offer->fingerprint.size() == ResumeWire::FingerprintBytes);

    HttpClientResult reply;
    reply.status = 200;
    reply.body = body;
    if (const std::optional<qint64> from = ResumeWire::readAccepted(reply, fileSize, pieceBytes)) {
        FUZZ_CHECK(*from >= 0 && *from % pieceBytes == 0);
        FUZZ_CHECK(*from == 0 || *from < fileSize);
        FUZZ_CHECK(*from <= (PieceCrypto::pieceCount(fileSize, pieceBytes) - 1) * pieceBytes);
        // The acceptance this side writes for that start reads back as it.
        HttpClientResult echoed;
        echoed.status = 200;
        echoed.body = ResumeWire::acceptedInPieces(*from).body;
        FUZZ_CHECK(ResumeWire::readAccepted(echoed, fileSize, pieceBytes) == from);
    }

    if (const auto discard = ResumeWire::readDiscard(body)) {
        FUZZ_CHECK(!discard->first.isEmpty());
        FUZZ_CHECK(discard->second.size() == ResumeWire::FingerprintBytes);
        const HttpClientRequest again = ResumeWire::discardRequest("10.0.0.2", 4569, discard->first, discard->second);
        FUZZ_CHECK(ResumeWire::readDiscard(again.body) == discard);
    }
    return 0;
}

// The pairing and transfer messages as a receiver reads them from a peer,
// and the replies as an initiator reads them.
//
// Input: a selector byte, then a header value up to a 0 byte, then the body.
//   0 /connect   1 /verify   2 /connect-trusted   3 /filerequest (receive
//   mode)   4 /filerequest (background)   5 /receive headers   6 replies
//   (a status byte follows the selector)   7 a public key text
//
// Readers may only fail with WireFormatError. What they read must survive
// being written by this app's own request builders and read again, and a
// public key, when there is one, is 32 bytes.

#include "fuzz_support.h"

#include "pairing/wire_messages.h"

namespace {

// The fuzzed header value arrives as x-sender-ip and the body goes in untouched. Header names are
// written in lower case here, the same form rebuilt() gives to the headers of a written request.
HttpRequest request(const QByteArray &header, const QByteArray &body)
{
    HttpRequest r;
    r.method = "POST";
    r.headers = {{"content-type", "application/json"}, {"x-sender-ip", header}};
    r.body = body;
    return r;
}

// Turns a request from one of the app's builders into the form the readers take, so that a message
// can go from reader to builder and back without a socket.
HttpRequest rebuilt(const HttpClientRequest &sent)
{
    HttpRequest r;
    r.method = sent.method;
    r.headers = sent.headers;
    // Taken by reference so the names change in place. Only the name is lowered; a value can carry
    // a file name or a nonce and must stay as written.
    for (auto &h : r.headers)
        h.first = h.first.toLower();
    r.body = sent.body;
    return r;
}

// A missing key passes; a key that is present with any other length stops the run.
void checkKey(const std::optional<QByteArray> &key)
{
    if (key)
        FUZZ_CHECK(key->size() == 32);
}

// A WireFormatError from the reader leaves this function and ends the input quietly in the entry
// point, so the checks below see only messages that were accepted.
void fuzzConnect(const HttpRequest &r)
{
    const ConnectMessage m = WireMessages::readConnect(r);
    const ConnectMessage back = WireMessages::readConnect(
        rebuilt(WireMessages::connectRequest("192.168.1.20", 4567, m.senderName, m.senderIp, m.platform)));
    // The expected side goes through UTF-8 too, because a text with an unpaired surrogate cannot
    // come back unchanged from the written body.
    FUZZ_CHECK(back.senderName == throughUtf8(m.senderName));
    FUZZ_CHECK(back.senderIp == throughUtf8(m.senderIp));
    FUZZ_CHECK(back.platform == throughUtf8(m.platform));
}

void fuzzVerify(const HttpRequest &r)
{
    const VerifyMessage m = WireMessages::readVerify(r);
    checkKey(m.pubKey);
    const VerifyMessage back = WireMessages::readVerify(
        rebuilt(WireMessages::verifyRequest("192.168.1.20", 4567, m.pin, m.pubKey, {}, m.pairingProof)));
    FUZZ_CHECK(back.pin == throughUtf8(m.pin));
    // The key is compared as it is, not as text: the same bytes must return, and a missing key
    // must stay missing.
    FUZZ_CHECK(back.pubKey == m.pubKey);
    FUZZ_CHECK(back.pairingProof == m.pairingProof);
}

void fuzzConnectTrusted(const HttpRequest &r)
{
    const ConnectTrustedMessage m = WireMessages::readConnectTrusted(r);
    checkKey(m.pubKey);
    // The message shows a missing proof as an empty one, while the builder takes an optional.
    // Empty becomes nullopt here and has to read back as empty for the proof check below.
    const std::optional<QByteArray> proof = m.proof.isEmpty() ? std::nullopt : std::optional<QByteArray>(m.proof);
    const ConnectTrustedMessage back = WireMessages::readConnectTrusted(rebuilt(WireMessages::connectTrustedRequest(
        "192.168.1.20", 4569, m.senderName, m.senderIp, m.pubKey, m.platform, m.senderTrustType, proof, m.challenge)));
    FUZZ_CHECK(back.proof == m.proof);
    FUZZ_CHECK(back.challenge == m.challenge);
    FUZZ_CHECK(back.senderName == throughUtf8(m.senderName));
    FUZZ_CHECK(back.senderIp == throughUtf8(m.senderIp));
    FUZZ_CHECK(back.pubKey == m.pubKey);
    FUZZ_CHECK(back.platform == throughUtf8(m.platform));
    FUZZ_CHECK(back.senderTrustType == throughUtf8(m.senderTrustType));
}

// The given server applies to the first read only. The rebuilt request is read in receive mode for
// both, so a background offer is compared through the receive-mode reader.
void fuzzFileRequest(const HttpRequest &r, WireServer server)
{
    const FileRequestMessage m = WireMessages::readFileRequest(r, server);
    const FileRequestMessage back = WireMessages::readFileRequest(
        rebuilt(WireMessages::fileRequestRequest("192.168.1.20", 4567, m.fileName, m.fileSize, m.senderName)),
        WireServer::ReceiveMode);
    FUZZ_CHECK(back.fileName == throughUtf8(m.fileName));
    FUZZ_CHECK(back.fileSize == m.fileSize);
    FUZZ_CHECK(back.senderName == throughUtf8(m.senderName));
}

// Two input parts fill four headers: a file name of "1a" also gives x-sensitive the value "1", and
// the first 15 nonce bytes double as x-sender-ip.
void fuzzReceiveHeaders(const QByteArray &fileName, const QByteArray &nonce)
{
    HttpRequest r;
    r.method = "POST";
    r.headers = {{"x-filename", fileName}, {"x-sender-ip", nonce.left(15)}, {"x-sensitive", fileName.left(1)}};
    // The header is left out for an empty nonce, so the encrypted flag below must follow exactly
    // from whether x-nonce was present.
    if (!nonce.isEmpty())
        r.headers.append({"x-nonce", nonce});
    const ReceiveHeaders h = WireMessages::readReceiveHeaders(r);
    FUZZ_CHECK(!h.fileName.isEmpty());
    FUZZ_CHECK(h.encrypted == !nonce.isEmpty());
    if (!h.encrypted)
        FUZZ_CHECK(h.nonce.isEmpty());
    // The sender's own form of the name reads back as the same name, read
    // against the offer of it that came first.
    const ReceiveHeaders back = WireMessages::readReceiveHeaders(
        rebuilt(WireMessages::receiveRequest("192.168.1.20", 4569, h.fileName, h.senderIp, h.sensitive,
                                             h.encrypted ? std::optional<QByteArray>(h.nonce) : std::nullopt)),
        h.fileName);
    // Compared without throughUtf8, unlike the texts of the JSON messages: a name that was read
    // must return exactly.
    FUZZ_CHECK(back.fileName == h.fileName);
    FUZZ_CHECK(back.sensitive == h.sensitive);
    FUZZ_CHECK(back.encrypted == h.encrypted);
    FUZZ_CHECK(back.nonce == h.nonce);
}

void fuzzReplies(int status, const QByteArray &body, bool failed)
{
    HttpClientResult reply;
    reply.status = status;
    reply.body = body;
    // Status and body stay filled in, so a failed reply with status 200 must still count as
    // unreachable.
    if (failed)
        reply.error = HttpClientResult::Error::Closed;
    const HandshakeOutcome connect = WireMessages::connectOutcome(reply);
    const HandshakeOutcome verify = WireMessages::verifyOutcome(reply);
    const HandshakeOutcome trusted = WireMessages::connectTrustedOutcome(reply);
    if (failed) {
        FUZZ_CHECK(connect == HandshakeOutcome::Unreachable && verify == HandshakeOutcome::Unreachable
                   && trusted == HandshakeOutcome::Unreachable);
        // The checks below tie the outcome to the status alone and would not hold for a failed
        // reply with status 200.
        return;
    }
    FUZZ_CHECK((connect == HandshakeOutcome::Success) == (status == 200));
    FUZZ_CHECK((trusted == HandshakeOutcome::Success) == (status == 200));
    // This holds one way only: a 403 may also lead to another outcome.
    if (trusted == HandshakeOutcome::TrustBroken)
        FUZZ_CHECK(status == 403);
    checkKey(WireMessages::replyPublicKey(reply));
    // The results of both proof readers are dropped; the calls are made only to run them on
    // arbitrary bodies.
    WireMessages::replyPairingProof(reply);
    WireMessages::replyProof(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t selector = in.byte();
    // FUZZ_CHECK aborts instead of throwing, so this try cannot hide a broken check. An exception
    // of another type is not caught and stops the run as well.
    try {
        switch (selector & 7) {
        case 0: {
            // Read in its own statement because C++ does not fix the order of call arguments: if
            // rest() ran first, nothing would be left for the header.
            const QByteArray header = in.until('\0');
            fuzzConnect(request(header, in.rest()));
            break;
        }
        case 1: {
            const QByteArray header = in.until('\0');
            fuzzVerify(request(header, in.rest()));
            break;
        }
        case 2: {
            const QByteArray header = in.until('\0');
            fuzzConnectTrusted(request(header, in.rest()));
            break;
        }
        case 3:
        case 4: {
            const QByteArray header = in.until('\0');
            fuzzFileRequest(request(header, in.rest()),
                            (selector & 7) == 3 ? WireServer::ReceiveMode : WireServer::Background);
            break;
        }
        case 5: {
            const QByteArray fileName = in.until('\0');
            fuzzReceiveHeaders(fileName, in.rest());
            break;
        }
        case 6: {
            // The low three bits pick one of the eight statuses and the top bit marks the reply as
            // failed: 0x81 gives 403 with a closed connection.
            const uint8_t status = in.byte();
            static constexpr int statuses[] = {200, 403, 404, 500, 400, 413, 0, 201};
            fuzzReplies(statuses[status & 7], in.rest(), status & 0x80);
            break;
        }
        default: {
            // The same bytes are tried as UTF-8 and as UTF-16 code units. The second form drops an
            // odd last byte, so 5 bytes give 2 units.
            const QByteArray text = in.rest();
            checkKey(WireMessages::decodePublicKey(QString::fromUtf8(text)));
            checkKey(WireMessages::decodePublicKey(utf16Text(text)));
            break;
        }
        }
    } catch (const WireFormatError &) {
        // The server answers 500 before anything changes.
    }
    return 0;
}

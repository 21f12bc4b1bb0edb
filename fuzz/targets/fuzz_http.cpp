// The incremental HTTP/1.1 parser as the server (requests) and the client
// (responses) drive it, with the input cut into pieces the way a socket may
// deliver it, and the head serializer with peer-chosen header values.
//
// Input: a mode byte, two bytes seeding the piece sizes, then the message.
//   mode bit 0      requests / responses
//   mode bits 1-2   head limit: 16 KiB, 64 KiB, 64, 1 KiB
//   mode bits 3-5   body capacity per drain: 64 KiB, 1, 7, 64, 1000, 16 KiB, 3, 2
//   mode bit 6      the peer closes the connection after the last byte
//   mode bit 7      serializer mode: the rest is a header name, a 0 byte and
//                   a value, written into a request head and read back
//
// Checks: body pieces never exceed the
// capacity asked for; a body never outgrows the input; a complete message
// with a length has exactly that many body bytes; header names come out in
// lower case; and how the bytes were cut into pieces changes nothing about a
// message parsed completely.

#include "fuzz_support.h"

#include "net/http_wire.h"

#include <optional>

namespace {

using Status = HttpWireParser::Status;

struct Parsed
{
    Status last = Status::NeedMore;
    bool complete = false;
    QByteArray method;
    QByteArray target;
    int status = 0;
    HttpHeaderList headers;
    QByteArray body;
};

// Piece sizes from a small xorshift generator: mostly short pieces, now and
// then a long one, so both byte-by-byte and bulk paths are taken.
class Splitter
{
public:
    explicit Splitter(quint16 seed)
        : m_state(seed * 2654435761u + 1)
    {
    }
    qsizetype next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        const quint32 r = m_state;
        switch (r & 3) {
        case 0: return 1;
        case 1: return 1 + qsizetype((r >> 2) % 8);
        case 2: return 1 + qsizetype((r >> 2) % 200);
        default: return 1 + qsizetype((r >> 2) % 5000);
        }
    }

private:
    quint32 m_state;
};

void checkHead(const HttpWireParser &p)
{
    FUZZ_CHECK(p.headDone());
    for (const auto &[name, value] : p.headers())
        FUZZ_CHECK(name == name.toLower());
    if (p.chunked())
        FUZZ_CHECK(!p.contentLength().has_value());
}

// Feeds `message` in pieces (a single piece when `seed` is nullopt) and
// drains the body `capacity` bytes at a time, as the server and client do.
Parsed parse(HttpWireParser::Kind kind, qsizetype headLimit, qsizetype capacity, const QByteArray &message,
             std::optional<quint16> seed, bool eofAtEnd)
{
    HttpWireParser p(kind, headLimit);
    Splitter splitter(seed.value_or(0));
    Parsed out;
    QByteArray input;
    qsizetype pos = 0;
    while (true) {
        if (!p.headDone()) {
            out.last = p.feedHead(input);
            if (out.last == Status::HeadTooLarge || out.last == Status::Malformed)
                return out;
            FUZZ_CHECK(out.last == Status::NeedMore || out.last == Status::HeadDone || out.last == Status::Complete);
            if (out.last != Status::NeedMore)
                checkHead(p);
        }
        if (p.headDone()) {
            QByteArray piece;
            out.last = p.feedBody(input, piece, capacity);
            FUZZ_CHECK(piece.size() <= capacity);
            out.body += piece;
            if (out.last == Status::Malformed)
                return out;
            FUZZ_CHECK(out.last != Status::HeadTooLarge && out.last != Status::HeadDone);
            if (out.last == Status::Complete) {
                FUZZ_CHECK(p.complete());
                break;
            }
            if (out.last == Status::BodyFull) {
                FUZZ_CHECK(!piece.isEmpty());
                continue;
            }
        }
        if (pos >= message.size()) {
            if (eofAtEnd && p.finishAtEof()) {
                // The pieces drained so far are the whole body.
                FUZZ_CHECK(p.complete());
                break;
            }
            return out;
        }
        const qsizetype n = seed ? std::min(splitter.next(), message.size() - pos) : message.size() - pos;
        input += message.mid(pos, n);
        pos += n;
    }
    out.complete = true;
    FUZZ_CHECK(out.body.size() <= message.size());
    // Interim responses are skipped, never handed out.
    FUZZ_CHECK(p.status() < 100 || p.status() > 199 || p.status() == 101);
    // A reply to which a body is not allowed has none, whatever its head
    // says; every other message has the length it announced.
    const bool bodyless =
        kind == HttpWireParser::Kind::Response && (p.status() == 101 || p.status() == 204 || p.status() == 304);
    if (!p.chunked() && !bodyless) {
        if (const auto length = p.contentLength())
            FUZZ_CHECK(quint64(out.body.size()) == *length);
    }
    out.method = p.method();
    out.target = p.target();
    out.status = p.status();
    out.headers = p.headers();
    return out;
}

void fuzzParser(const uint8_t mode, quint16 seed, const QByteArray &message)
{
    static constexpr qsizetype headLimits[] = {16 * 1024, 64 * 1024, 64, 1024};
    static constexpr qsizetype capacities[] = {64 * 1024, 1, 7, 64, 1000, 16 * 1024, 3, 2};
    const auto kind = (mode & 1) ? HttpWireParser::Kind::Response : HttpWireParser::Kind::Request;
    const qsizetype headLimit = headLimits[(mode >> 1) & 3];
    const qsizetype capacity = capacities[(mode >> 3) & 7];
    const bool eof = mode & 0x40;

    const Parsed split = parse(kind, headLimit, capacity, message, seed, eof);
    const Parsed whole = parse(kind, headLimit, 64 * 1024, message, std::nullopt, eof);
    if (split.complete && whole.complete) {
        FUZZ_CHECK(split.method == whole.method);
        FUZZ_CHECK(split.target == whole.target);
        FUZZ_CHECK(split.status == whole.status);
        FUZZ_CHECK(split.headers == whole.headers);
        FUZZ_CHECK(split.body == whole.body);
    }
}

// A header value from a peer (a device name, a file name) written into a
// head can never add a header line or end the head early.
void fuzzSerializer(FuzzInput &in)
{
    const QByteArray name = in.until('\0');
    const QByteArray value = in.rest();
    const QByteArray head =
        HttpWire::requestHead("POST", "/receive", "192.168.1.20:4569", {{name, value}, {"x-sender-ip", value}}, 0);
    const Parsed back = parse(HttpWireParser::Kind::Request, 1 << 20, 64 * 1024, head, std::nullopt, false);
    FUZZ_CHECK(back.complete);
    FUZZ_CHECK(back.method == "POST" && back.target == "/receive" && back.body.isEmpty());
    // host, x-sender-ip, content-length, connection, and the fuzzed header
    // when its name is a token that is not one of those.
    FUZZ_CHECK(back.headers.size() == 4 || back.headers.size() == 5);
    FUZZ_CHECK(httpHeaderValue(back.headers, "host") == "192.168.1.20:4569");
    FUZZ_CHECK(httpHeaderValue(back.headers, "content-length") == "0");
    FUZZ_CHECK(httpHeaderValue(back.headers, "connection") == "close");
    for (const auto &[n, v] : back.headers)
        FUZZ_CHECK(!v.contains('\r') && !v.contains('\n') && !v.contains('\0'));

    const QByteArray response = HttpWire::responseHead(200, "text/plain", {{name, value}}, 0);
    const Parsed reply = parse(HttpWireParser::Kind::Response, 1 << 20, 64 * 1024, response, std::nullopt, false);
    FUZZ_CHECK(reply.complete && reply.status == 200);
    FUZZ_CHECK(reply.headers.size() == 3 || reply.headers.size() == 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    if (mode & 0x80) {
        fuzzSerializer(in);
        return 0;
    }
    const quint16 seed = in.word();
    fuzzParser(mode, seed, in.rest());
    return 0;
}

#pragma once

// Incremental HTTP/1.1 parsing and head serialisation on top of Boost.Beast,
// behind a Qt-only interface so that Beast stays inside one translation unit.
// Sockets are Qt's: bytes read from a socket are fed in, body bytes come out.

#include "http_message.h"

#include <memory>
#include <optional>

class HttpWireParser
{
public:
    enum class Kind {
        Request,
        Response
    };
    enum class Status {
        NeedMore,     // give more input
        HeadDone,     // the head is complete, a body follows
        BodyFull,     // `body` reached its capacity; drain it and call again
        Complete,     // the whole message is parsed
        HeadTooLarge, // the head exceeds the head limit
        Malformed,    // not HTTP/1.x, or a broken head or body framing
    };

    HttpWireParser(Kind kind, qsizetype headLimit);
    ~HttpWireParser();
    HttpWireParser(const HttpWireParser &) = delete;
    HttpWireParser &operator=(const HttpWireParser &) = delete;

    // Parses the head from `input`; consumed bytes are removed from it.
    Status feedHead(QByteArray &input);
    // Parses body bytes from `input` into `body`, never letting `body` grow
    // beyond `capacity` bytes. Consumed bytes are removed from `input`. A
    // chunk line or trailer longer than the head limit is Malformed.
    Status feedBody(QByteArray &input, QByteArray &body, qsizetype capacity);
    // The peer closed the connection: true when that completes the message
    // (a response body delimited by the close).
    bool finishAtEof();
    // Ready for the next message on the same connection (same kind and limit).
    void reset();

    bool headDone() const;
    bool complete() const;

    QByteArray method() const;      // requests
    QByteArray target() const;      // requests
    int status() const;             // responses
    HttpHeaderList headers() const; // names lower-cased
    std::optional<quint64> contentLength() const;
    bool chunked() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

namespace HttpWire {

// "HTTP/1.1 <status> <reason>" head with content-length and "connection:
// close", or with `keepAlive` "connection: keep-alive" and HttpReuseHeader.
QByteArray responseHead(int status, const QByteArray &contentType, const HttpHeaderList &extra, qint64 contentLength,
                        bool keepAlive = false);

// Request head; contentLength < 0 announces a chunked body, and no body
// header is written for a body-less GET (contentLength == 0 and method GET).
// "connection: close", or with `keepAlive` "connection: keep-alive" and
// HttpReuseHeader.
QByteArray requestHead(const QByteArray &method, const QByteArray &target, const QByteArray &host,
                       const HttpHeaderList &headers, qint64 contentLength, bool keepAlive = false);

} // namespace HttpWire

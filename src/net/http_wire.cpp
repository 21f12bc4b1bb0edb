#include "http_wire.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstring>
#include <limits>
#include <variant>

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

QByteArray toBytes(boost::beast::string_view s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

template <class Parser>
HttpWireParser::Status feedHeadImpl(Parser &p, QByteArray &input)
{
    using S = HttpWireParser::Status;
    if (p.is_done())
        return S::Complete;
    if (p.is_header_done())
        return S::HeadDone;
    if (input.isEmpty())
        return S::NeedMore;
    error_code ec;
    const auto n = p.put(net::const_buffer(input.constData(), size_t(input.size())), ec);
    input.remove(0, qsizetype(n));
    if (ec == http::error::need_more)
        return S::NeedMore;
    if (ec == http::error::header_limit)
        return S::HeadTooLarge;
    if (ec)
        return S::Malformed;
    if (!p.is_header_done())
        return S::NeedMore;
    // Past the head, keep parsing body framing (chunk headers) in one call.
    p.eager(true);
    return p.is_done() ? S::Complete : S::HeadDone;
}

template <class Parser>
HttpWireParser::Status feedBodyImpl(Parser &p, QByteArray &input, QByteArray &body, qsizetype capacity,
                                    qsizetype framingLimit)
{
    using S = HttpWireParser::Status;
    if (!p.is_header_done())
        return S::Malformed;
    // Input the parser leaves unconsumed is an incomplete chunk line or
    // trailer; Beast waits for its end without a limit of its own, so one
    // that outgrows the head limit is treated as broken framing.
    const auto needMore = [&] { return input.size() > framingLimit ? S::Malformed : S::NeedMore; };
    while (true) {
        if (p.is_done())
            return S::Complete;
        if (input.isEmpty())
            return S::NeedMore;
        // Body bytes can never outnumber the input, so the output grows by at
        // most what was read from the socket.
        const qsizetype space = std::min(capacity - body.size(), input.size());
        if (space <= 0)
            return S::BodyFull;
        const qsizetype old = body.size();
        body.resize(old + space);
        auto &b = p.get().body();
        b.data = body.data() + old;
        b.size = size_t(space);
        b.more = true;
        error_code ec;
        const auto n = p.put(net::const_buffer(input.constData(), size_t(input.size())), ec);
        input.remove(0, qsizetype(n));
        body.resize(old + space - qsizetype(b.size));
        b.data = nullptr;
        b.size = 0;
        if (ec == http::error::need_buffer)
            continue;
        if (ec == http::error::need_more)
            return p.is_done() ? S::Complete : needMore();
        if (ec)
            return S::Malformed;
        if (n == 0 && body.size() == old && !p.is_done())
            return needMore();
    }
}

template <class Parser>
void initParser(Parser &p, qsizetype headLimit)
{
    p.header_limit(std::uint32_t(headLimit));
    // Body limits are the caller's business: whole bodies are capped by the
    // server, streamed bodies are never held whole.
    // (boost::none is not usable here: this Beast compares lengths against the
    // empty optional and rejects every body.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

template <class Fields>
HttpHeaderList headerList(const Fields &fields)
{
    HttpHeaderList out;
    for (const auto &f : fields)
        out.append({toBytes(f.name_string()).toLower(), toBytes(f.value())});
    return out;
}

template <bool isRequest, class Body, class Fields>
QByteArray serializeHead(http::message<isRequest, Body, Fields> &msg)
{
    http::serializer<isRequest, Body, Fields> sr{msg};
    // Only the head: the body (and any chunk framing) is written by the caller.
    sr.split(true);
    QByteArray out;
    error_code ec;
    while (!ec && !sr.is_header_done()) {
        sr.next(ec, [&](error_code &, const auto &buffers) {
            size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char *>(b.data()), qsizetype(b.size()));
                n += b.size();
            }
            sr.consume(n);
        });
    }
    return out;
}

// A header name is a token; anything else (a colon, a line break) is
// dropped with its header rather than written.
bool isToken(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (u <= 0x20 || u >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", ch))
            return false;
    }
    return true;
}

// Header values may carry text from peers (names, file names). Control
// characters other than a tab, CR and LF above all, would end the header
// line and start one of the peer's choosing: they become spaces.
std::string fieldValue(const QByteArray &value)
{
    std::string out = value.toStdString();
    for (char &ch : out) {
        const auto u = static_cast<unsigned char>(ch);
        if ((u < 0x20 && ch != '\t') || u == 0x7f)
            ch = ' ';
    }
    return out;
}

bool isFramingHeader(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" || lower == "host"
           || QByteArrayView(lower) == HttpReuseHeader;
}

template <class Message>
void setConnection(Message &msg, bool keepAlive)
{
    if (keepAlive) {
        msg.set(http::field::connection, "keep-alive");
        msg.set(std::string(HttpReuseHeader.data(), size_t(HttpReuseHeader.size())), "1");
    } else {
        msg.set(http::field::connection, "close");
    }
}

} // namespace

struct HttpWireParser::Impl
{
    Kind kind;
    qsizetype headLimit;
    std::variant<RequestParser, ResponseParser> parser;
    Impl(Kind k, qsizetype limit)
        : kind(k)
        , headLimit(limit)
        , parser(kind == Kind::Request ? std::variant<RequestParser, ResponseParser>(std::in_place_index<0>)
                                       : std::variant<RequestParser, ResponseParser>(std::in_place_index<1>))
    {
    }
    template <class F>
    decltype(auto) visit(F &&f)
    {
        return std::visit(std::forward<F>(f), parser);
    }
    template <class F>
    decltype(auto) visit(F &&f) const
    {
        return std::visit(std::forward<F>(f), parser);
    }
};

HttpWireParser::HttpWireParser(Kind kind, qsizetype headLimit)
    : d(std::make_unique<Impl>(kind, headLimit))
{
    d->visit([&](auto &p) { initParser(p, headLimit); });
}

HttpWireParser::~HttpWireParser() = default;

HttpWireParser::Status HttpWireParser::feedHead(QByteArray &input)
{
    while (true) {
        const Status st = d->visit([&](auto &p) { return feedHeadImpl(p, input); });
        // An interim response (100 Continue, 102, 103...) comes before the
        // real one and has no body: skip it and read the reply that follows.
        // (101 ends HTTP on the connection; it is final here.)
        auto *response = std::get_if<ResponseParser>(&d->parser);
        if (!response || (st != Status::HeadDone && st != Status::Complete))
            return st;
        const unsigned code = response->get().result_int();
        if (code < 100 || code > 199 || code == 101)
            return st;
        initParser(d->parser.emplace<ResponseParser>(), d->headLimit);
    }
}

HttpWireParser::Status HttpWireParser::feedBody(QByteArray &input, QByteArray &body, qsizetype capacity)
{
    return d->visit([&](auto &p) { return feedBodyImpl(p, input, body, capacity, d->headLimit); });
}

bool HttpWireParser::finishAtEof()
{
    return d->visit([&](auto &p) {
        if (p.is_done())
            return true;
        if (!p.got_some())
            return false;
        error_code ec;
        p.put_eof(ec);
        return !ec && p.is_done();
    });
}

void HttpWireParser::reset()
{
    if (d->kind == Kind::Request)
        initParser(d->parser.emplace<RequestParser>(), d->headLimit);
    else
        initParser(d->parser.emplace<ResponseParser>(), d->headLimit);
}

bool HttpWireParser::headDone() const
{
    return d->visit([](const auto &p) { return p.is_header_done(); });
}

bool HttpWireParser::complete() const
{
    return d->visit([](const auto &p) { return p.is_done(); });
}

QByteArray HttpWireParser::method() const
{
    if (auto *p = std::get_if<RequestParser>(&d->parser))
        return toBytes(p->get().method_string());
    return {};
}

QByteArray HttpWireParser::target() const
{
    if (auto *p = std::get_if<RequestParser>(&d->parser))
        return toBytes(p->get().target());
    return {};
}

int HttpWireParser::status() const
{
    if (auto *p = std::get_if<ResponseParser>(&d->parser))
        return int(p->get().result_int());
    return 0;
}

HttpHeaderList HttpWireParser::headers() const
{
    return d->visit([](const auto &p) { return headerList(p.get().base()); });
}

std::optional<quint64> HttpWireParser::contentLength() const
{
    return d->visit([](const auto &p) -> std::optional<quint64> {
        if (!p.is_header_done())
            return std::nullopt;
        const auto len = p.content_length();
        if (!len)
            return std::nullopt;
        return quint64(*len);
    });
}

bool HttpWireParser::chunked() const
{
    return d->visit([](const auto &p) { return p.is_header_done() && p.chunked(); });
}

namespace HttpWire {

QByteArray responseHead(int status, const QByteArray &contentType, const HttpHeaderList &extra, qint64 contentLength,
                        bool keepAlive)
{
    http::response<http::empty_body> res;
    res.version(11);
    res.result(unsigned(status));
    if (!contentType.isEmpty())
        res.set(http::field::content_type, fieldValue(contentType));
    for (const auto &[name, value] : extra) {
        if (isToken(name) && !isFramingHeader(name))
            res.insert(name.toStdString(), fieldValue(value));
    }
    res.set(http::field::content_length, std::to_string(contentLength));
    setConnection(res, keepAlive);
    return serializeHead(res);
}

QByteArray requestHead(const QByteArray &method, const QByteArray &target, const QByteArray &host,
                       const HttpHeaderList &headers, qint64 contentLength, bool keepAlive)
{
    http::request<http::empty_body> req;
    req.version(11);
    req.method_string(method.toStdString());
    req.target(target.toStdString());
    req.set(http::field::host, fieldValue(host));
    for (const auto &[name, value] : headers) {
        if (isToken(name) && !isFramingHeader(name))
            req.insert(name.toStdString(), fieldValue(value));
    }
    if (contentLength < 0)
        req.set(http::field::transfer_encoding, "chunked");
    else if (contentLength > 0 || (method != "GET" && method != "HEAD"))
        req.set(http::field::content_length, std::to_string(contentLength));
    setConnection(req, keepAlive);
    return serializeHead(req);
}

} // namespace HttpWire

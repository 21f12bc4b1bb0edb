/*
 * Checks the pairing and transfer messages from both ends: the requests an initiator builds, what
 * a receiver reads from them, the replies, and how the initiator judges those. Apart from the last
 * test no socket is involved: delivered() turns a built request into the one a handler would get,
 * while jsonRequest() and reply() wrap hand-written bodies for the readers and the outcome
 * functions. loopbackRoundTrip then sends the same messages through a real HttpServer and
 * HttpClient. Expected bytes are mostly spelled out as literals, so a change in the builders that
 * a peer would notice fails here even if the readers change along with it. The tests share nothing
 * but constants and do not depend on their order.
 */
#include "coro_test.h"
#include "net/http_server.h"
#include "pairing/wire_messages.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>

using namespace WireProtocol;

// Lets these types be columns of a test table. The macro has to stand at global scope, ahead of
// the anonymous namespace, so it spells out the function type that is called Reader further down.
Q_DECLARE_METATYPE(std::function<void(const HttpRequest &)>)
Q_DECLARE_METATYPE(HttpClientRequest)
Q_DECLARE_METATYPE(HttpClientResult)

namespace {

const QByteArray pubKeyRaw = QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
// Must follow pubKeyRaw: constants of one file are initialized in the order they are written, and
// the other way round this would encode an empty array. 32 bytes give 44 characters, the last one
// "=".
const QByteArray pubKeyB64 = pubKeyRaw.toBase64();

// What the receiving handler gets for a request the initiator built.
HttpRequest delivered(const HttpClientRequest &sent, const QString &remote = "192.0.2.77")
{
    HttpRequest r;
    r.method = sent.method;
    r.path = sent.path;
    // Header names are not case sensitive, and the readers are given lowercase names throughout
    // these tests. The values pass through byte for byte, which the file name tests rely on.
    for (const auto &[name, value] : sent.headers)
        r.headers.append({name.toLower(), value});
    r.body = sent.body;
    r.remoteAddress = QHostAddress(remote);
    return r;
}

// A hand-written body as a handler would get it. The remote address stays unset, so an address
// that a reader returns can come only from the body or the given headers.
HttpRequest jsonRequest(const QByteArray &body, HttpHeaderList headers = {})
{
    HttpRequest r;
    r.method = "POST";
    r.headers = std::move(headers);
    r.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
    r.body = body;
    return r;
}

// A result as the client would hand it back. The rows that set an error pass status 0 and no body,
// since no answer arrived.
HttpClientResult reply(int status, const QByteArray &body,
                       HttpClientResult::Error error = HttpClientResult::Error::None)
{
    HttpClientResult r;
    r.error = error;
    r.status = status;
    r.body = body;
    return r;
}

using Reader = std::function<void(const HttpRequest &)>;

// JSON written with single quotes, for readability.
QByteArray j(const char *text)
{
    // Replaces every single quote, so the text itself cannot hold an apostrophe. Base64 keys and
    // long fillers are joined on outside the call; they contain no quotes.
    return QByteArray(text).replace('\'', '"');
}

} // namespace

class TestWireMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Exact bytes: member order, optional members left out, headers and the
    // initiator's time limits.
    void requestsOnTheWire_data()
    {
        // A bare literal streamed into a row becomes a QString, which is why the byte columns are
        // wrapped in QByteArray. The order of the values in a row must follow the order of these
        // columns.
        QTest::addColumn<HttpClientRequest>("request");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<HttpHeaderList>("headers");
        QTest::addColumn<int>("sendMs");
        QTest::addColumn<int>("replyMs");
        const QByteArray json = "application/json";
        // The body is compared as bytes because the member order counts: a QJsonObject would sort
        // "platform" ahead of "senderName". The quotes in the name must come out escaped.
        QTest::newRow("connect")
            << WireMessages::connectRequest("192.0.2.5", 4567, "Desk \"A\"", "192.0.2.9", "windows") << "/connect"
            << QByteArray("{\"senderName\":\"Desk \\\"A\\\"\",\"senderIP\":\"192.0.2.9\",\"platform\":\"windows\"}")
            << HttpHeaderList{{"content-type", json}} << 5000 << 5000;
        // An empty own address leaves the member out; it is not sent as an empty text.
        QTest::newRow("connect without own address")
            << WireMessages::connectRequest("192.0.2.5", 4567, "Desk", "", "windows") << "/connect"
            << QByteArray(j("{'senderName':'Desk','platform':'windows'}")) << HttpHeaderList{{"content-type", json}}
            << 5000 << 5000;
        // The PIN travels as text and untouched: the leading space and the zeros of " 0042" would
        // be lost if it were trimmed or sent as a number. The sender's address goes into a header
        // here, not into the body.
        QTest::newRow("verify") << WireMessages::verifyRequest("192.0.2.5", 4567, " 0042", pubKeyRaw, "192.0.2.9")
                                << "/verify" << QByteArray(j("{'pin':' 0042','pubKey':'") + pubKeyB64 + j("'}"))
                                << HttpHeaderList{{"content-type", json}, {"x-sender-ip", "192.0.2.9"}} << 10000
                                << 10000;
        // Without a key the member is missing, not null.
        QTest::newRow("verify without key")
            << WireMessages::verifyRequest("192.0.2.5", 4567, "1234", std::nullopt, "192.0.2.9") << "/verify"
            << QByteArray(j("{'pin':'1234'}")) << HttpHeaderList{{"content-type", json}, {"x-sender-ip", "192.0.2.9"}}
            << 10000 << 10000;
        QTest::newRow("connect-trusted") << WireMessages::connectTrustedRequest("192.0.2.5", 4569, "Desk", "192.0.2.9",
                                                                                pubKeyRaw, "windows", "mydevice")
                                         << "/connect-trusted"
                                         << QByteArray(j("{'senderName':'Desk','senderIP':'192.0.2.9','pubKey':'")
                                                       + pubKeyB64
                                                       + j("','platform':'windows','senderTrustType':'mydevice'}"))
                                         << HttpHeaderList{{"content-type", json}} << 5000 << 5000;
        // 5000000000 does not fit into 32 bits (at most 4294967295) and must appear in plain
        // digits, not as 5e9. Backslash and line feed in the name are escaped.
        QTest::newRow("filerequest")
            << WireMessages::fileRequestRequest("192.0.2.5", 4569, "a\\b\n.txt", 5000000000LL, "Desk") << "/filerequest"
            << QByteArray("{\"fileName\":\"a\\\\b\\n.txt\",\"fileSize\":5000000000,\"senderName\":\"Desk\"}")
            << HttpHeaderList{{"content-type", json}} << 5000 << 0;
        // The 12 zero bytes of the nonce become sixteen "A" without padding, as 12 divides evenly
        // into groups of three. The body is empty because the caller adds the payload to the built
        // request, as loopbackRoundTrip does.
        QTest::newRow("receive encrypted sensitive")
            << WireMessages::receiveRequest("192.0.2.5", 4569, "text_1.txt", "192.0.2.9", true, QByteArray(12, '\0'))
            << "/receive" << QByteArray()
            << HttpHeaderList{{"x-filename", "text_1.txt"},
                              {"x-sender-ip", "192.0.2.9"},
                              {"content-type", "application/octet-stream"},
                              {"x-sensitive", "1"},
                              {"x-nonce", "AAAAAAAAAAAAAAAA"}}
            << 0 << 0;
        // A payload that is neither sensitive nor encrypted carries no "x-sensitive" and no
        // "x-nonce" at all. For the nonce this matters: its mere presence marks the body as
        // ciphertext.
        QTest::newRow("receive plain") << WireMessages::receiveRequest("192.0.2.5", 4567, "photo.jpg", "192.0.2.9",
                                                                       false, std::nullopt)
                                       << "/receive" << QByteArray()
                                       << HttpHeaderList{{"x-filename", "photo.jpg"},
                                                         {"x-sender-ip", "192.0.2.9"},
                                                         {"content-type", "application/octet-stream"}}
                                       << 0 << 0;
    }
    void requestsOnTheWire()
    {
        QFETCH(HttpClientRequest, request);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(HttpHeaderList, headers);
        QFETCH(int, sendMs);
        QFETCH(int, replyMs);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.host, QString("192.0.2.5"));
        QCOMPARE(request.path, path);
        QCOMPARE(request.body, body);
        // Lists are compared, so the order of the headers and the case of their names are pinned
        // too.
        QCOMPARE(request.headers, headers);
        QCOMPARE(request.connectTimeout.count(), sendMs);
        QCOMPARE(request.replyTimeout.count(), replyMs);
    }

    // Whatever the initiator builds, the receiver reads back unchanged.
    void buildThenRead()
    {
        // Holds what JSON has to escape (quote, backslash, tab, U+0001) next to letters beyond
        // Latin-1 and an emoji that takes two UTF-16 units.
        const QString name = QString::fromUtf8("Ünïcode \"☃\" \\ \t\x01 name 🚀");
        const auto c =
            WireMessages::readConnect(delivered(WireMessages::connectRequest("h", 1, name, "192.0.2.9", "linux")));
        QCOMPARE(c.senderName, name);
        QCOMPARE(c.senderIp, QString("192.0.2.9"));
        QCOMPARE(c.platform, QString("linux"));

        const auto v =
            WireMessages::readVerify(delivered(WireMessages::verifyRequest("h", 1, "0007", pubKeyRaw, "192.0.2.9")));
        QCOMPARE(v.pin, QString("0007"));
        QCOMPARE(v.pubKey, std::optional(pubKeyRaw));
        // The verify body has no address member, so this value has come through the "x-sender-ip"
        // header.
        QCOMPARE(v.senderIp, QString("192.0.2.9"));

        const auto t = WireMessages::readConnectTrusted(delivered(
            WireMessages::connectTrustedRequest("h", 1, name, "192.0.2.9", std::nullopt, "macos", "mydevice")));
        QCOMPARE(t.senderName, name);
        QCOMPARE(t.pubKey, std::nullopt);
        QCOMPARE(t.platform, QString("macos"));
        QCOMPARE(t.senderTrustType, QString("mydevice"));

        // Both servers read a complete offer alike; they differ in what they do about missing
        // members, see badInput_data. The size is 2^53 + 1: a detour through a double would turn
        // it into 9007199254740992.
        for (WireServer server : {WireServer::ReceiveMode, WireServer::Background}) {
            const auto f = WireMessages::readFileRequest(
                delivered(WireMessages::fileRequestRequest("h", 1, name, 9007199254740993LL, "Desk")), server);
            QCOMPARE(f.fileName, name);
            QCOMPARE(f.fileSize, 9007199254740993LL); // beyond double precision: kept exact
            QCOMPARE(f.senderName, QString("Desk"));
        }

        const QByteArray nonce = QByteArray::fromHex("cafebabefacedbaddecaf888");
        // No offered name is passed here, so the percent-encoded form of the name has to be
        // recognized from the header alone.
        const auto r = WireMessages::readReceiveHeaders(
            delivered(WireMessages::receiveRequest("h", 1, "Grüße 日本.txt", "192.0.2.9", true, nonce)));
        QCOMPARE(r.fileName, QString("Grüße 日本.txt"));
        QCOMPARE(r.senderIp, QString("192.0.2.9"));
        QVERIFY(r.sensitive);
        QVERIFY(r.encrypted);
        QCOMPARE(r.nonce, nonce);
    }

    void readerDefaults()
    {
        // /connect: the header stands in for a missing body address.
        auto c = WireMessages::readConnect(jsonRequest(j("{'senderName':'A'}"), {{"x-sender-ip", "192.0.2.3"}}));
        QCOMPARE(c.senderIp, QString("192.0.2.3"));
        QCOMPARE(c.platform, QString("unknown"));
        // The address in the body wins over the one in the header, and a platform of null counts
        // as missing.
        c = WireMessages::readConnect(jsonRequest(j("{'senderName':'A','senderIP':'192.0.2.4','platform':null}"),
                                                  {{"x-sender-ip", "192.0.2.3"}}));
        QCOMPARE(c.senderIp, QString("192.0.2.4"));
        QCOMPARE(c.platform, QString("unknown"));
        // With the address in neither place the result is empty and the reader does not throw.
        QCOMPARE(WireMessages::readConnect(jsonRequest(j("{'senderName':'A'}"))).senderIp, QString());

        const auto v = WireMessages::readVerify(jsonRequest(j("{'pin':'1234'}")));
        QCOMPARE(v.pubKey, std::nullopt);
        QCOMPARE(v.senderIp, QString());

        // Unlike readConnect, this reader accepts a body without a name. A missing trust type
        // reads as "friend", not as "mydevice".
        const auto t = WireMessages::readConnectTrusted(jsonRequest("{}"));
        QCOMPARE(t.senderName, QString());
        QCOMPARE(t.senderIp, QString());
        QCOMPARE(t.platform, QString("unknown"));
        QCOMPARE(t.senderTrustType, QString("friend"));

        // The background server fills in defaults for an empty object. The same body makes the
        // ReceiveMode reader throw, since there each member is required.
        const auto f = WireMessages::readFileRequest(jsonRequest("{}"), WireServer::Background);
        QCOMPARE(f.fileName, QString());
        QCOMPARE(f.fileSize, 0);
        QCOMPARE(f.senderName, QString());

        // No headers at all: the payload still gets a name, and without an "x-nonce" header it
        // counts as plaintext.
        HttpRequest bare;
        const auto r = WireMessages::readReceiveHeaders(bare);
        QCOMPARE(r.fileName, QString("received_file"));
        QVERIFY(!r.sensitive);
        QVERIFY(!r.encrypted);
    }

    void receiveHeaderValues_data()
    {
        QTest::addColumn<HttpHeaderList>("headers");
        QTest::addColumn<bool>("sensitive");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<int>("nonceBytes");
        // The flag is set by exactly "1". The rows after it show that "true" and "11", which
        // merely resemble it, leave it off.
        QTest::newRow("sensitive 1") << HttpHeaderList{{"x-sensitive", "1"}} << true << false << 0;
        QTest::newRow("sensitive true") << HttpHeaderList{{"x-sensitive", "true"}} << false << false << 0;
        QTest::newRow("sensitive 0") << HttpHeaderList{{"x-sensitive", "0"}} << false << false << 0;
        QTest::newRow("sensitive 11") << HttpHeaderList{{"x-sensitive", "11"}} << false << false << 0;
        // Sixteen base64 characters carry 96 bits, so 12 bytes.
        QTest::newRow("nonce") << HttpHeaderList{{"x-nonce", "AAAAAAAAAAAAAAAA"}} << false << true << 12;
        // A nonce header that cannot be used still marks the body as
        // ciphertext, so it is never stored as if it were plaintext.
        QTest::newRow("nonce not base64") << HttpHeaderList{{"x-nonce", "!!!!"}} << false << true << 0;
        // An empty header is not the same as a missing one: encrypted follows from the header
        // being there, not from the nonce having bytes.
        QTest::newRow("nonce empty") << HttpHeaderList{{"x-nonce", ""}} << false << true << 0;
        // 400 characters decode to 300 bytes, and the reader passes them on whole. It neither cuts
        // nor rejects a nonce of the wrong length, so whoever uses the nonce has to look at its
        // size.
        QTest::newRow("nonce too long") << HttpHeaderList{{"x-nonce", QByteArray(400, 'A')}} << false << true << 300;
    }
    void receiveHeaderValues()
    {
        QFETCH(HttpHeaderList, headers);
        QFETCH(bool, sensitive);
        QFETCH(bool, encrypted);
        QFETCH(int, nonceBytes);
        HttpRequest r;
        r.headers = headers;
        const auto h = WireMessages::readReceiveHeaders(r);
        QCOMPARE(h.sensitive, sensitive);
        QCOMPARE(h.encrypted, encrypted);
        QCOMPARE(h.nonce.size(), nonceBytes);
    }

    // Every reader against bad bodies: true = the reader throws (500, nothing
    // changes), false = it reads with defaults.
    void badInput_data()
    {
        QTest::addColumn<Reader>("reader");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("throws");
        // The wrappers drop the message that was read: this table asks whether a reader throws.
        // The values that defaults take are checked in readerDefaults.
        const Reader connect = [](const HttpRequest &r) { WireMessages::readConnect(r); };
        const Reader verify = [](const HttpRequest &r) { WireMessages::readVerify(r); };
        const Reader trusted = [](const HttpRequest &r) { WireMessages::readConnectTrusted(r); };
        const Reader file4567 = [](const HttpRequest &r) { WireMessages::readFileRequest(r, WireServer::ReceiveMode); };
        const Reader file4569 = [](const HttpRequest &r) { WireMessages::readFileRequest(r, WireServer::Background); };
        // 200000 characters: a name of this length is accepted, and as a key it is dropped without
        // an error.
        const QByteArray longText(200000, 'x');

        struct Row
        {
            // With a struct the literals convert to QByteArray inside plain braces; streamed
            // directly into a row they would turn into QString and miss the column's type.
            const char *name;
            Reader reader;
            QByteArray body;
            bool throws;
        };
        // A required member that is missing or null, or a text or size member of the wrong type,
        // makes the reader throw. "pubKey" is the exception: a number, an object or bad base64
        // reads as no key. The two file readers differ in missing members: ReceiveMode demands all
        // three, Background takes defaults but still rejects a wrong type. A size must be a whole
        // number from zero up that fits the integer, so 2.0 passes while 1.5, -1 and 1e300 throw.
        const QList<Row> rows = {
            {"connect: not JSON", connect, "senderName=A", true},
            {"connect: truncated", connect, j("{'senderName':'A'"), true},
            {"connect: array", connect, j("['senderName']"), true},
            {"connect: empty body", connect, "", true},
            {"connect: invalid UTF-8", connect, "{\"senderName\":\"\xff\xfe\"}", true},
            {"connect: no senderName", connect, j("{'platform':'windows'}"), true},
            {"connect: senderName null", connect, j("{'senderName':null}"), true},
            {"connect: senderName number", connect, j("{'senderName':5}"), true},
            {"connect: senderIP number", connect, j("{'senderName':'A','senderIP':1}"), true},
            {"connect: platform object", connect, j("{'senderName':'A','platform':{}}"), true},
            {"connect: long name", connect, j("{'senderName':'") + longText + j("'}"), false},
            {"verify: no pin", verify, j("{'pubKey':'") + pubKeyB64 + j("'}"), true},
            {"verify: pin number", verify, j("{'pin':1234}"), true},
            {"verify: pubKey number", verify, j("{'pin':'1','pubKey':7}"), false},
            {"verify: pubKey not base64", verify, j("{'pin':'1','pubKey':'@@@@'}"), false},
            {"verify: pubKey long", verify, j("{'pin':'1','pubKey':'") + longText + j("'}"), false},
            {"trusted: not JSON", trusted, "{", true},
            {"trusted: senderTrustType array", trusted, j("{'senderTrustType':[]}"), true},
            {"trusted: senderName bool", trusted, j("{'senderName':true}"), true},
            {"trusted: pubKey object", trusted, j("{'pubKey':{}}"), false},
            {"file 4567: no fileName", file4567, j("{'fileSize':1,'senderName':'A'}"), true},
            {"file 4567: no fileSize", file4567, j("{'fileName':'a','senderName':'A'}"), true},
            {"file 4567: no senderName", file4567, j("{'fileName':'a','fileSize':1}"), true},
            {"file 4567: fileSize string", file4567, j("{'fileName':'a','fileSize':'1','senderName':'A'}"), true},
            {"file 4569: fileSize fraction", file4569, j("{'fileSize':1.5}"), true},
            {"file 4569: fileSize huge", file4569, j("{'fileSize':1e300}"), true},
            {"file 4569: fileSize string", file4569, j("{'fileSize':'12'}"), true},
            // No payload could be held to a size below zero.
            {"file 4569: fileSize negative", file4569, j("{'fileSize':-1}"), true},
            {"file 4567: fileSize negative", file4567, j("{'fileName':'a','fileSize':-5,'senderName':'A'}"), true},
            {"file 4569: fileName number", file4569, j("{'fileName':3}"), true},
            {"file 4569: not JSON", file4569, "fileSize=1", true},
            {"file 4569: whole number as float", file4569, j("{'fileSize':2.0}"), false},
        };
        for (const Row &row : rows)
            QTest::newRow(row.name) << row.reader << row.body << row.throws;
    }
    void badInput()
    {
        QFETCH(Reader, reader);
        QFETCH(QByteArray, body);
        QFETCH(bool, throws);
        bool threw = false;
        // Just WireFormatError counts as a rejection. An exception of another type is not caught
        // here, so it cannot pass for the expected one.
        try {
            reader(jsonRequest(body));
        } catch (const WireFormatError &) {
            threw = true;
        }
        QCOMPARE(threw, throws);
    }

    // A "pubKey" the peer sends is a key only when it is 32 bytes of base64.
    void publicKeyForms_data()
    {
        // The column holds the raw JSON value with its own quotes, so that a number and null fit
        // in beside the texts.
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<bool>("usable");
        QTest::newRow("32 bytes") << QByteArray("\"" + pubKeyB64 + "\"") << true;
        // 31, 32 and 33 bytes all encode to 44 characters and differ in their padding. The length
        // of the text therefore cannot tell them apart; the decoded size has to be checked.
        QTest::newRow("31 bytes") << QByteArray("\"" + pubKeyRaw.left(31).toBase64() + "\"") << false;
        QTest::newRow("33 bytes") << QByteArray("\"" + (pubKeyRaw + 'x').toBase64() + "\"") << false;
        QTest::newRow("empty") << QByteArray("\"\"") << false;
        // The first character is swapped for "*", so the text keeps its 44 characters but holds
        // one from outside the base64 alphabet. Skipping that character instead of refusing the
        // text would go against the rule.
        QTest::newRow("not base64") << QByteArray("\"*" + pubKeyB64.mid(1) + "\"") << false;
        // 44 characters again, the length of a good key, but not one of them belongs to base64.
        QTest::newRow("non-Latin-1") << QByteArray("\"" + QString("€").repeated(44).toUtf8() + "\"") << false;
        QTest::newRow("number") << QByteArray("44") << false;
        QTest::newRow("null") << QByteArray("null") << false;
    }
    void publicKeyForms()
    {
        QFETCH(QByteArray, member);
        QFETCH(bool, usable);
        // One body serves all three readers: readVerify needs "pin", the reply carries "status",
        // and each reader passes over the members it does not use.
        const QByteArray body = j("{'pin':'1','status':'verified','pubKey':") + member + "}";
        const auto expected = usable ? std::optional(pubKeyRaw) : std::nullopt;
        QCOMPARE(WireMessages::readVerify(jsonRequest(body)).pubKey, expected);
        QCOMPARE(WireMessages::readConnectTrusted(jsonRequest(body)).pubKey, expected);
        QCOMPARE(WireMessages::replyPublicKey(reply(200, body)), expected);
    }

    void replies()
    {
        auto r = WireMessages::verifiedReply(pubKeyRaw);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.contentType, QByteArray("application/json"));
        // "status" comes before "pubKey", which is not alphabetical order, so the bytes are
        // compared and not the parsed object.
        QCOMPARE(r.body, QByteArray(j("{'status':'verified','pubKey':'") + pubKeyB64 + j("'}")));
        // Without a key of its own the receiver leaves the member out, and the initiator then
        // reads no key from the reply.
        QCOMPARE(WireMessages::verifiedReply(std::nullopt).body, QByteArray(j("{'status':'verified'}")));
        r = WireMessages::connectedReply("friend", pubKeyRaw);
        QCOMPARE(r.body,
                 QByteArray(j("{'status':'connected','effectiveTrustType':'friend','pubKey':'") + pubKeyB64 + j("'}")));
        QCOMPARE(WireMessages::connectedReply("mydevice", std::nullopt).body,
                 QByteArray(j("{'status':'connected','effectiveTrustType':'mydevice'}")));
        r = WireMessages::textReply(403, ReplyWrongPin);
        QCOMPARE(r.status, 403);
        // Written out instead of using the constant again: the text is what peers see, so changing
        // the constant has to fail here.
        QCOMPARE(r.body, QByteArray("Wrong PIN"));
        // A reply without JSON or without a usable key: no key, no failure.
        QCOMPARE(WireMessages::replyPublicKey(reply(200, "verified")), std::nullopt);
    }

    void outcomes_data()
    {
        QTest::addColumn<HttpClientResult>("result");
        QTest::addColumn<int>("connect");
        QTest::addColumn<int>("verify");
        QTest::addColumn<int>("trusted");
        QTest::addColumn<bool>("accepted");
        using O = HandshakeOutcome;
        using E = HttpClientResult::Error;
        // The body "waiting" plays no part: a status of 200 is a success for every kind of
        // request.
        QTest::newRow("200") << reply(200, "waiting") << int(O::Success) << int(O::Success) << int(O::Success) << true;
        // TrustBroken takes both the status 403 and one of the two texts "demoted" and
        // "not_trusted", and it comes from connectTrustedOutcome alone. For the other two
        // handshakes the same reply is a plain refusal.
        QTest::newRow("403 demoted") << reply(403, "demoted") << int(O::Refused) << int(O::Refused)
                                     << int(O::TrustBroken) << false;
        QTest::newRow("403 not_trusted") << reply(403, "not_trusted") << int(O::Refused) << int(O::Refused)
                                         << int(O::TrustBroken) << false;
        // A 403 with another text does not end the trust; for a trusted connect it is a mere
        // failure.
        QTest::newRow("403 other") << reply(403, "Wrong PIN") << int(O::Refused) << int(O::Refused) << int(O::Failed)
                                   << false;
        // The counterpart: the right text under the wrong status is no sign of broken trust
        // either.
        QTest::newRow("404 demoted") << reply(404, "demoted") << int(O::Refused) << int(O::Refused) << int(O::Failed)
                                     << false;
        QTest::newRow("500") << reply(500, "Internal Server Error") << int(O::Refused) << int(O::Refused)
                             << int(O::Failed) << false;
        // With an error no answer arrived, so the three handshakes agree on Unreachable and the
        // status of 0 is not judged as a refusal.
        QTest::newRow("timeout") << reply(0, "", E::ReplyTimeout) << int(O::Unreachable) << int(O::Unreachable)
                                 << int(O::Unreachable) << false;
        QTest::newRow("refused") << reply(0, "", E::ConnectFailed) << int(O::Unreachable) << int(O::Unreachable)
                                 << int(O::Unreachable) << false;
    }
    void outcomes()
    {
        QFETCH(HttpClientResult, result);
        QFETCH(int, connect);
        QFETCH(int, verify);
        QFETCH(int, trusted);
        QFETCH(bool, accepted);
        QCOMPARE(int(WireMessages::connectOutcome(result)), connect);
        QCOMPARE(int(WireMessages::verifyOutcome(result)), verify);
        QCOMPARE(int(WireMessages::connectTrustedOutcome(result)), trusted);
        // Both functions share one column, as an offer and a payload are judged alike in these
        // rows: 200 is a yes, another status or an error is a no.
        QCOMPARE(WireMessages::fileRequestAccepted(result), accepted);
        QCOMPARE(WireMessages::receiveSucceeded(result), accepted);
    }

    // "x-filename": names of printable Latin-1 travel as Latin-1 header text
    // (what any peer sends and reads); others as percent-encoded UTF-8. The
    // receiver reads them against the offer's name.
    void fileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("plain") << "report 2024.pdf" << QByteArray("report 2024.pdf");
        // The literal is split after \xef because a hex escape runs on as long as hex digits
        // follow, and the "c" of "code" is one.
        QTest::newRow("Latin-1 letters") << "Café Ünïcode.txt"
                                         << QByteArray("Caf\xe9 \xdcn\xef"
                                                       "code.txt");
        // Sent as the bytes C3 A9, which are also the UTF-8 form of "é". The bytes alone do not
        // settle it; the offered name passed to decodeFileName does.
        QTest::newRow("Latin-1 that reads as UTF-8") << "Ã©.txt" << QByteArray("\xc3\xa9.txt");
        // A single character beyond Latin-1 switches the whole name to the percent form, so "ü"
        // becomes %C3%BC here although it would fit Latin-1, and the space becomes %20.
        QTest::newRow("non-Latin-1") << "Grüße 日本.txt" << QByteArray("Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC.txt");
        // A percent sign on its own does not call for encoding. "a%41.txt" in the next row could
        // be read as "aA.txt", and again the offered name decides.
        QTest::newRow("percent") << "100%.txt" << QByteArray("100%.txt");
        QTest::newRow("looks encoded") << "a%41.txt" << QByteArray("a%41.txt");
        // HTTP parsers drop blanks around a header value, so a leading space has to be encoded.
        // Spaces inside a name stay, as in "report 2024.pdf".
        QTest::newRow("leading space") << " a.txt" << QByteArray("%20a.txt");
        // A raw CR LF would end the header line and let the rest of the name pass as a header of
        // its own.
        QTest::newRow("control") << "a\r\nb" << QByteArray("a%0D%0Ab");
        QTest::newRow("tab") << "a\tb" << QByteArray("a%09b");
        // U+0085 lies within Latin-1 but is not printable, so it takes the percent form, as its
        // two UTF-8 bytes C2 85.
        QTest::newRow("C1 control") << QStringLiteral("a\u0085b") << QByteArray("a%C2%85b");
        QTest::newRow("emoji") << "🚀.png" << QByteArray("%F0%9F%9A%80.png");
        // At the start of a text U+FEFF is easily taken for a byte order mark and swallowed. It
        // belongs to the name here and has to survive the way there and back.
        QTest::newRow("leading U+FEFF") << QStringLiteral("\uFEFFa.txt") << QByteArray("%EF%BB%BFa.txt");
    }
    void fileNames()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, wire);
        QCOMPARE(WireMessages::encodeFileName(name), wire);
        // The name itself serves as the offer, as in a real transfer where the offer came first.
        // Rows such as "a%41.txt" would not come back unchanged without it.
        QCOMPARE(WireMessages::decodeFileName(wire, name), name);
    }

    // Header bytes read against the accepted offer's "fileName": the reading
    // that equals it, else the header as Latin-1 text; without an offer's
    // name, the readings in their order.
    void fileNamesReadAgainstTheOffer_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("name");
        // The offer has the same "%20" in its name, so the header is taken literally and not
        // turned into a space.
        QTest::newRow("a peer's %20") << QByteArray("a%20b.txt") << "a%20b.txt"
                                      << "a%20b.txt";
        QTest::newRow("our percent form") << QByteArray("Gr%C3%BC%C3%9Fe%20%E6%97%A5.txt") << "Grüße 日.txt"
                                          << "Grüße 日.txt";
        QTest::newRow("Latin-1 percent-encoded before") << QByteArray("Caf%C3%A9.txt") << "Café.txt"
                                                        << "Café.txt";
        QTest::newRow("Latin-1 bytes") << QByteArray("Caf\xe9.txt") << "Café.txt"
                                       << "Café.txt";
        // The bytes C3 A9 read as UTF-8 because that gives the offered "Café.txt". In the next row
        // the same two bytes stay Latin-1, because the offer says "Ã©.txt".
        QTest::newRow("raw UTF-8") << QByteArray("Caf\xc3\xa9.txt") << "Café.txt"
                                   << "Café.txt";
        QTest::newRow("Latin-1 bytes that read as UTF-8") << QByteArray("\xc3\xa9.txt") << "Ã©.txt"
                                                          << "Ã©.txt";
        // Unescaping would give "yA.txt", which is not the offer either. With no reading that
        // fits, the header stands as it was sent.
        QTest::newRow("matches no reading") << QByteArray("y%41.txt") << "x.txt"
                                            << "y%41.txt";
        // An empty offer counts as none, and then a valid escape is decoded.
        QTest::newRow("no offer known") << QByteArray("a%20b.txt") << ""
                                        << "a b.txt";
    }
    void fileNamesReadAgainstTheOffer()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QString, offered);
        QFETCH(QString, name);
        QCOMPARE(WireMessages::decodeFileName(wire, offered), name);
    }

    void fileNamesFromOtherPeers_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("name");
        // FC DF is not valid UTF-8, so the Latin-1 reading is left. The next row has the same name
        // in valid UTF-8, which is preferred when it fits.
        QTest::newRow("Latin-1 bytes") << QByteArray("Gr\xfc\xdf"
                                                     "e.txt")
                                       << "Grüße.txt";
        QTest::newRow("raw UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                                 "e.txt")
                                   << "Grüße.txt";
        QTest::newRow("raw UTF-8, leading U+FEFF") << QByteArray("\xef\xbb\xbf"
                                                                 "a.txt")
                                                   << QStringLiteral("\uFEFFa.txt");
        // "% o" is not an escape, as two hex digits must follow the percent sign. The name is kept
        // literally instead of being refused or cut.
        QTest::newRow("stray percent") << QByteArray("50% off.txt") << "50% off.txt";
        QTest::newRow("trailing percent") << QByteArray("50%") << "50%";
        // The escapes are well formed, but the bytes FF FE are not UTF-8. The text then stays with
        // its percent signs; it does not become the Latin-1 characters of those bytes.
        QTest::newRow("escape not UTF-8") << QByteArray("%FF%FE.txt") << "%FF%FE.txt";
        // An escape beside a raw byte above 7F: neither E9 makes valid UTF-8, so "%E9" stays as
        // three characters and the raw byte reads as "é".
        QTest::newRow("escape of Latin-1") << QByteArray("%E9t\xe9") << QString::fromLatin1("%E9t\xe9");
    }
    void fileNamesFromOtherPeers()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QString, name);
        QCOMPARE(WireMessages::decodeFileName(wire), name);
    }

    void anyFileNameBytesDecode()
    {
        QByteArray all;
        // Every byte value but zero, in ascending order. The run is not valid UTF-8 and its "%" is
        // followed by "&", so what remains is Latin-1, which gives each byte a character of its
        // own.
        for (int i = 1; i < 256; ++i)
            all += char(i);
        QCOMPARE(WireMessages::decodeFileName(all), QString::fromLatin1(all));
        // Each single escape from %00 to %ff; the padding turns 10 into "0a", as an escape needs
        // two digits. Whatever the byte, the receiver must not end up with an empty name.
        for (int i = 0; i < 256; ++i) {
            const QByteArray escaped = '%' + QByteArray::number(i, 16).rightJustified(2, '0');
            QVERIFY(!WireMessages::decodeFileName(escaped).isEmpty());
        }
    }

    // The messages through a real server and client on loopback.
    void loopbackRoundTrip()
    {
        HttpServer server;
        // The handlers fill these by reference before they reply, so once the client has its
        // answer the values can be compared.
        VerifyMessage seenVerify;
        ReceiveHeaders seenReceive;
        QByteArray seenBody;
        // 32 bytes, as replyPublicKey takes no other size, and different from pubKeyRaw, so that a
        // reply which echoed the client's key would be noticed.
        const QByteArray serverKey(32, '\x5a');
        server.route("POST", PathVerify, [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            seenVerify = WireMessages::readVerify(r);
            co_return WireMessages::verifiedReply(serverKey);
        });
        server.route("POST", PathReceive, [&](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            seenReceive = WireMessages::readReceiveHeaders(r);
            seenBody = r.body;
            co_return WireMessages::textReply(200, ReplyOk);
        });
        QVERIFY(server.listen(0, QHostAddress::LocalHost));
        // Known only after listen(), since port 0 leaves the choice to the system.
        const quint16 port = server.port();

        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            auto result = co_await HttpClient::send(
                WireMessages::verifyRequest("127.0.0.1", port, "4321", pubKeyRaw, "127.0.0.1"));
            CO_COMPARE(WireMessages::verifyOutcome(result), HandshakeOutcome::Success);
            CO_COMPARE(WireMessages::replyPublicKey(result), std::optional(serverKey));
            CO_COMPARE(seenVerify.pin, QString("4321"));
            CO_COMPARE(seenVerify.pubKey, std::optional(pubKeyRaw));

            // A required member missing: the framework answers 500.
            HttpClientRequest broken = WireMessages::verifyRequest("127.0.0.1", port, "1", std::nullopt, "");
            // The built body is replaced by one without "pin". readVerify throws inside the
            // handler, before seenVerify is assigned, and the exception has to end as a reply
            // instead of taking the server down.
            broken.body = j("{'pubKey':'x'}");
            result = co_await HttpClient::send(broken);
            CO_COMPARE(result.status, 500);
            // A 500 is still an answer from the peer, so it counts as Refused and not as
            // Unreachable.
            CO_COMPARE(WireMessages::verifyOutcome(result), HandshakeOutcome::Refused);

            // The name is not Latin-1, so it crosses a real header in percent form, and the
            // handler reads it without knowing an offer.
            HttpClientRequest payload = WireMessages::receiveRequest("127.0.0.1", port, "Grüße 日本.txt", "127.0.0.1",
                                                                     false, QByteArray(12, '\1'));
            // receiveRequest leaves the body empty, so the payload is set on the finished request.
            // Nothing is encrypted here: the nonce merely has to arrive beside the bytes.
            payload.body = "ciphertext and tag";
            result = co_await HttpClient::send(payload);
            CO_VERIFY(WireMessages::receiveSucceeded(result));
            CO_COMPARE(result.body, QByteArray("ok"));
            CO_COMPARE(seenReceive.fileName, QString("Grüße 日本.txt"));
            CO_COMPARE(seenReceive.nonce, QByteArray(12, '\1'));
            CO_COMPARE(seenBody, QByteArray("ciphertext and tag"));
        }));
    }
};

// No window is needed, but QCoreApplication is, for the event loop that drives the sockets in
// loopbackRoundTrip.
QTEST_GUILESS_MAIN(TestWireMessages)
#include "test_wire_messages.moc"

/*
 * Translates the pairing and transfer messages to and from HTTP: the initiating side builds
 * requests and reads replies here, the receiving side reads requests and builds replies. JSON
 * bodies are written through JsonWriter and read through small member helpers. Request readers
 * throw WireFormatError for broken JSON or a wrong required member, while unusable keys, proofs
 * and flags count as not given. Reply readers return an outcome, an empty value or nothing instead
 * of throwing. No state is kept between calls.
 */
#include "wire_messages.h"

#include "file_crypto.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

using namespace WireProtocol;

namespace {

// Throws instead of returning an empty object, so that broken JSON is not mistaken for a message
// whose members are all absent. An empty body or a top-level array fails too. replyObject() is the
// counterpart that does not throw.
QJsonObject readObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        throw WireFormatError("Invalid JSON: " + error.errorString().toStdString());
    if (!doc.isObject())
        throw WireFormatError("JSON body is not an object");
    return doc.object();
}

std::string memberName(QLatin1StringView key)
{
    // Copies by length, since a view need not end in a zero byte.
    return std::string(key.data(), size_t(key.size()));
}

QString requiredString(const QJsonObject &obj, QLatin1StringView key)
{
    const QJsonValue v = obj.value(key);
    // Null counts as missing, so "pin": null fails like no pin at all. An empty text passes; a
    // caller that needs content has to check for it.
    if (v.isUndefined() || v.isNull())
        throw WireFormatError("Missing member " + memberName(key));
    if (!v.isString())
        throw WireFormatError("Member " + memberName(key) + " is not a string");
    return v.toString();
}

// Absent or null gives the default; any other non-string is a wrong type.
QString optionalString(const QJsonObject &obj, QLatin1StringView key, const QString &fallback)
{
    const QJsonValue v = obj.value(key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isString())
        throw WireFormatError("Member " + memberName(key) + " is not a string");
    return v.toString();
}

// Tells an integer by asking twice with different fallbacks: 7 gives 7 both times and passes,
// while 1.5 gives 0 and then 1 and is refused. Absent or null gives nothing, and the caller
// decides whether that is an error.
std::optional<qint64> integerMember(const QJsonObject &obj, QLatin1StringView key)
{
    const QJsonValue v = obj.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    // toInteger gives its fallback for a fraction or a value beyond qint64.
    if (!v.isDouble() || v.toInteger(0) != v.toInteger(1))
        throw WireFormatError("Member " + memberName(key) + " is not an integer");
    return v.toInteger();
}

// A key that is missing, not a string or unusable is no key.
std::optional<QByteArray> publicKeyMember(const QJsonObject &obj)
{
    const QJsonValue v = obj.value(KeyPubKey);
    if (!v.isString())
        return std::nullopt;
    return WireMessages::decodePublicKey(v.toString());
}

// Looks at names alone, so a header with an empty value counts as present. readReceiveHeaders()
// relies on this for the nonce.
bool hasHeader(const HttpRequest &request, QByteArrayView name)
{
    for (const auto &header : request.headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray base64(const QByteArray &raw)
{
    return raw.toBase64();
}

// Builds a flat JSON object as text, with the members in the order of the calls. member() takes a
// finished JSON literal, quotes included, and does not escape it; text from outside has to go
// through string(). A key given twice is written twice.
struct JsonWriter
{
    QByteArray out = "{";
    void member(QLatin1StringView key, const QByteArray &literal)
    {
        // The text starts as the single byte "{", so anything longer already holds a member and
        // needs a comma.
        if (out.size() > 1)
            out += ',';
        out += WireMessages::jsonString(key) + ':' + literal;
    }
    void string(QLatin1StringView key, const QString &value) { member(key, WireMessages::jsonString(value)); }
    QByteArray done() { return out + '}'; }
};

HttpClientRequest post(const QString &host, quint16 port, QLatin1StringView path, const TimeLimits &limits)
{
    HttpClientRequest r;
    r.method = "POST";
    r.host = host;
    r.port = port;
    r.path = path;
    r.connectTimeout = limits.send;
    r.replyTimeout = limits.reply;
    return r;
}

HttpClientRequest postJson(const QString &host, quint16 port, QLatin1StringView path, const TimeLimits &limits,
                           const QByteArray &body)
{
    HttpClientRequest r = post(host, port, path, limits);
    r.headers.append({HeaderContentType.toByteArray(), ContentTypeJson.toByteArray()});
    r.body = body;
    return r;
}

HttpResponse jsonReply(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.contentType = ContentTypeJson.toByteArray();
    r.body = body;
    return r;
}

bool isValidUtf8(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error. Otherwise the decoder would hold the
    // partial bytes back for a next call and report none.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes); // decoding happens on conversion
    return !decoder.hasError();
}

// Gives -1 for anything but a hex digit, which percentDecode() turns into a refusal of the whole
// value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Strict: every "%" must start a two-digit hex escape.
std::optional<QByteArray> percentDecode(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must lie inside the value. In "a%4" the escape is at 1, and 1 + 2 reaches
        // the size of 3, so it is refused.
        if (i + 2 >= value.size())
            return std::nullopt;
        const int hi = hexValue(value[i + 1]), lo = hexValue(value[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For "%2F" hi is 2 and lo is 15, which gives 47, the byte of "/". The loop's own step
        // passes the "%" and the line below the two digits.
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared forms

QByteArray WireMessages::jsonString(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char ch : utf8) {
        // Unsigned, because the bytes of multi-byte UTF-8 lie at 0x80 and above. As a signed char
        // they would be negative, pass the test for control characters below and be escaped one by
        // one.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::optional<QByteArray> WireMessages::decodePublicKey(const QString &base64Text)
{
    // Aborting on errors refuses a text with stray characters, where the default would skip them
    // and decode the rest. Together with the length check, a key returned here has exactly
    // PublicKeyBytes bytes.
    const auto decoded = QByteArray::fromBase64Encoding(base64Text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != FileCrypto::PublicKeyBytes)
        return std::nullopt;
    return decoded.decoded;
}

QByteArray WireMessages::encodeFileName(const QString &name)
{
    // Header text cannot keep surrounding spaces (they are trimmed) nor carry
    // control characters; the C1 controls are left out with the others.
    bool plain = !name.startsWith(u' ') && !name.endsWith(u' ');
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        // Beyond the control characters, anything above 0xff has no Latin-1 byte. U+00E9 can go as
        // the byte E9, but U+20AC makes the whole name percent-encoded, and that character becomes
        // %E2%82%AC.
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u > 0xff) {
            plain = false;
            break;
        }
    }
    // A plain name goes out with any "%" unescaped, so "a%20b" is sent as it stands. The header
    // alone then reads like an encoded "a b", which is why decodeFileName() also takes the offered
    // name.
    return plain ? name.toLatin1() : name.toUtf8().toPercentEncoding();
}

namespace {

// A name is taken exactly as sent: QString::fromUtf8 would drop a leading
// U+FEFF as a byte-order mark.
QString fromUtf8Exactly(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return QString(decoder.decode(bytes));
}

std::optional<QString> percentDecodedUtf8(const QByteArray &value)
{
    // A value without an escape is no percent reading and is left to the other forms. The same
    // goes for escapes that do not give UTF-8: "%E9" decodes to a lone byte E9, so
    // decodeFileName() without an offer keeps the literal text "%E9".
    if (!value.contains('%'))
        return std::nullopt;
    const std::optional<QByteArray> decoded = percentDecode(value);
    if (!decoded || !isValidUtf8(*decoded))
        return std::nullopt;
    return fromUtf8Exactly(*decoded);
}

} // namespace

QString WireMessages::decodeFileName(const QByteArray &value, const QString &offeredName)
{
    const std::optional<QString> percent = percentDecodedUtf8(value);
    const std::optional<QString> utf8 = isValidUtf8(value) ? std::optional(fromUtf8Exactly(value)) : std::nullopt;
    const QString latin1 = QString::fromLatin1(value);
    if (!offeredName.isEmpty()) {
        // The offer said which name this is: a peer's "%20" stays as sent,
        // our own percent-encoded names still read back.
        for (const std::optional<QString> &reading : {percent, utf8, std::optional(latin1)})
            if (reading && *reading == offeredName)
                return *reading;
        // Reached when no reading equals the offer, so the name returned here differs from the
        // offered one.
        return latin1;
    }
    // Without an offer the forms are tried from the strictest to the loosest. Latin-1 accepts any
    // bytes and has to come last; tried earlier, it would turn the two UTF-8 bytes of U+00E9 into
    // two characters.
    if (percent)
        return *percent;
    if (utf8)
        return *utf8;
    return latin1;
}

// ---------------------------------------------------------------------------
// Initiator: requests

HttpClientRequest WireMessages::connectRequest(const QString &host, quint16 port, const QString &senderName,
                                               const QString &senderIp, const QString &platform)
{
    JsonWriter json;
    json.string(KeySenderName, senderName);
    if (!senderIp.isEmpty())
        json.string(KeySenderIp, senderIp);
    json.string(KeyPlatform, platform);
    return postJson(host, port, PathConnect, ConnectLimits, json.done());
}

HttpClientRequest WireMessages::verifyRequest(const QString &host, quint16 port, const QString &pin,
                                              const std::optional<QByteArray> &pubKey, const QString &senderIp,
                                              bool pairingProof)
{
    JsonWriter json;
    json.string(KeyPin, pin);
    // Base64 uses no character that JSON has to escape, so quotes around it are enough. The other
    // keys, proofs and challenges are written the same way.
    if (pubKey)
        json.member(KeyPubKey, '"' + base64(*pubKey) + '"');
    // The version goes out only beside the flag, as proofVersion() ignores it without one.
    if (pairingProof) {
        json.member(KeyPairingProof, "1");
        json.member(KeyPairingProofVersion, QByteArray::number(PairingProofVersion));
    }
    HttpClientRequest r = postJson(host, port, PathVerify, VerifyLimits, json.done());
    // The address travels in a header here and not in the body, and readVerify() looks for it only
    // there.
    r.headers.append({HeaderSenderIp.toByteArray(), senderIp.toLatin1()});
    return r;
}

HttpClientRequest WireMessages::connectTrustedRequest(const QString &host, quint16 port, const QString &senderName,
                                                      const QString &senderIp, const std::optional<QByteArray> &pubKey,
                                                      const QString &platform, const QString &senderTrustType,
                                                      const std::optional<QByteArray> &proof,
                                                      const std::optional<QByteArray> &challenge)
{
    JsonWriter json;
    json.string(KeySenderName, senderName);
    json.string(KeySenderIp, senderIp);
    if (pubKey)
        json.member(KeyPubKey, '"' + base64(*pubKey) + '"');
    json.string(KeyPlatform, platform);
    json.string(KeySenderTrustType, senderTrustType);
    if (proof)
        json.member(KeyProof, '"' + base64(*proof) + '"');
    if (challenge)
        json.member(KeyChallenge, '"' + base64(*challenge) + '"');
    return postJson(host, port, PathConnectTrusted, ConnectTrustedLimits, json.done());
}

HttpClientRequest WireMessages::fileRequestRequest(const QString &host, quint16 port, const QString &fileName,
                                                   qint64 fileSize, const QString &senderName)
{
    JsonWriter json;
    json.string(KeyFileName, fileName);
    // Written as a bare number, because integerMember() refuses a size sent as text.
    json.member(KeyFileSize, QByteArray::number(fileSize));
    json.string(KeySenderName, senderName);
    return postJson(host, port, PathFileRequest, FileRequestLimits, json.done());
}

HttpClientRequest WireMessages::receiveRequest(const QString &host, quint16 port, const QString &fileName,
                                               const QString &senderIp, bool sensitive,
                                               const std::optional<QByteArray> &nonce)
{
    // Starts from post() and not postJson(): the content type is set below, and the body is left
    // unset for the caller to supply the payload.
    HttpClientRequest r = post(host, port, PathReceive, ReceiveLimits);
    r.headers.append({HeaderFileName.toByteArray(), encodeFileName(fileName)});
    r.headers.append({HeaderSenderIp.toByteArray(), senderIp.toLatin1()});
    r.headers.append({HeaderContentType.toByteArray(), ContentTypeOctetStream.toByteArray()});
    if (sensitive)
        r.headers.append({HeaderSensitive.toByteArray(), SensitiveValue.toByteArray()});
    // The presence of this header is what tells the receiver that the payload is encrypted, so it
    // must be left out for a plain one.
    if (nonce)
        r.headers.append({HeaderNonce.toByteArray(), base64(*nonce)});
    return r;
}

// ---------------------------------------------------------------------------
// Initiator: replies

HandshakeOutcome WireMessages::connectOutcome(const HttpClientResult &reply)
{
    // The status is looked at only after the exchange itself went through. Any status but 200 is
    // then a refusal, another 2xx included.
    if (!reply.ok())
        return HandshakeOutcome::Unreachable;
    return reply.status == 200 ? HandshakeOutcome::Success : HandshakeOutcome::Refused;
}

HandshakeOutcome WireMessages::verifyOutcome(const HttpClientResult &reply)
{
    return connectOutcome(reply);
}

HandshakeOutcome WireMessages::connectTrustedOutcome(const HttpClientResult &reply)
{
    if (!reply.ok())
        return HandshakeOutcome::Unreachable;
    if (reply.status == 200)
        return HandshakeOutcome::Success;
    // Only the two known texts under a 403 mean that trust is broken. Whitespace around the body
    // is ignored, but the rest must match byte for byte, and a 403 with any other body is a plain
    // failure.
    if (reply.status == 403) {
        const QByteArray body = reply.body.trimmed();
        if (body == QByteArrayView(ReplyDemoted.data(), ReplyDemoted.size())
            || body == QByteArrayView(ReplyNotTrustedKey.data(), ReplyNotTrustedKey.size()))
            return HandshakeOutcome::TrustBroken;
    }
    return HandshakeOutcome::Failed;
}

std::optional<QByteArray> WireMessages::replyPublicKey(const HttpClientResult &reply)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return publicKeyMember(doc.object());
}

namespace {

// Gives nothing where readObject() would throw. It looks at neither reply.ok() nor the status, so
// whether the exchange succeeded has to be judged through the outcome methods.
std::optional<QJsonObject> replyObject(const HttpClientResult &reply)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A member that says "1": the number, or (leniently) the text.
bool flagMember(const QJsonObject &obj, QLatin1StringView key)
{
    const QJsonValue v = obj.value(key);
    // A JSON true does not count, nor does a text such as "01".
    return (v.isDouble() && v.toDouble() == 1) || (v.isString() && v.toString() == QLatin1String("1"));
}

// A missing proof, one of the wrong type and broken base64 all give an empty array. The length is
// not checked, so whoever compares the proof must expect any size.
QByteArray proofMember(const QJsonObject &obj)
{
    const QJsonValue v = obj.value(KeyProof);
    if (!v.isString())
        return {};
    const auto decoded =
        QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

} // namespace

bool WireMessages::replyPairingProof(const HttpClientResult &reply)
{
    const std::optional<QJsonObject> obj = replyObject(reply);
    return obj && flagMember(*obj, KeyPairingProof);
}

namespace {

// Gives 0 without the flag, PairingProofVersion on an exact match, and 1 for the flag with a
// missing or different version. A peer that sends a higher number therefore reads as 1 and not as
// that number, and a version sent as text reads as 1 too.
int proofVersion(const QJsonObject &obj)
{
    if (!flagMember(obj, KeyPairingProof))
        return 0;
    const QJsonValue v = obj.value(KeyPairingProofVersion);
    return v.isDouble() && v.toDouble() == PairingProofVersion ? PairingProofVersion : 1;
}

} // namespace

int WireMessages::replyPairingProofVersion(const HttpClientResult &reply)
{
    const std::optional<QJsonObject> obj = replyObject(reply);
    return obj ? proofVersion(*obj) : 0;
}

QByteArray WireMessages::replyProof(const HttpClientResult &reply)
{
    const std::optional<QJsonObject> obj = replyObject(reply);
    return obj ? proofMember(*obj) : QByteArray();
}

// ---------------------------------------------------------------------------
// Receiver: requests

ConnectMessage WireMessages::readConnect(const HttpRequest &request)
{
    const QJsonObject obj = readObject(request.body);
    ConnectMessage m;
    m.senderName = requiredString(obj, KeySenderName);
    m.senderIp = optionalString(obj, KeySenderIp, {});
    // The header is the fallback when the body has no address or an empty one. An address of the
    // wrong type has already thrown above.
    if (m.senderIp.isEmpty())
        m.senderIp = QString::fromLatin1(request.header(HeaderSenderIp)).trimmed();
    m.platform = optionalString(obj, KeyPlatform, PlatformUnknown);
    return m;
}

VerifyMessage WireMessages::readVerify(const HttpRequest &request)
{
    const QJsonObject obj = readObject(request.body);
    VerifyMessage m;
    m.pin = requiredString(obj, KeyPin);
    m.pubKey = publicKeyMember(obj);
    m.senderIp = QString::fromLatin1(request.header(HeaderSenderIp)).trimmed();
    // Both fields derive from the same flag, so the version is 0 exactly when pairingProof is
    // false.
    m.pairingProof = flagMember(obj, KeyPairingProof);
    m.pairingProofVersion = proofVersion(obj);
    return m;
}

ConnectTrustedMessage WireMessages::readConnectTrusted(const HttpRequest &request)
{
    const QJsonObject obj = readObject(request.body);
    ConnectTrustedMessage m;
    // The name is optional here, unlike in readConnect(), so the caller has to handle an empty
    // one. The address is likewise taken from the body alone, without a fallback to the header.
    m.senderName = optionalString(obj, KeySenderName, {});
    m.senderIp = optionalString(obj, KeySenderIp, {});
    m.pubKey = publicKeyMember(obj);
    m.platform = optionalString(obj, KeyPlatform, PlatformUnknown);
    m.senderTrustType = optionalString(obj, KeySenderTrustType, TrustFriend);
    m.proof = proofMember(obj);
    // Goes by presence: a challenge that is null, not text or broken base64 is set to an empty
    // array, while an absent one leaves the field as constructed. Treating the two alike would
    // make a damaged challenge look like a peer that sent none.
    if (obj.contains(KeyChallenge)) {
        const QJsonValue v = obj.value(KeyChallenge);
        const auto decoded = v.isString() ? QByteArray::fromBase64Encoding(v.toString().toLatin1(),
                                                                           QByteArray::AbortOnBase64DecodingErrors)
                                          : QByteArray::FromBase64Result{};
        m.challenge = decoded ? decoded.decoded : QByteArray();
    }
    return m;
}

FileRequestMessage WireMessages::readFileRequest(const HttpRequest &request, WireServer server)
{
    const QJsonObject obj = readObject(request.body);
    FileRequestMessage m;
    const std::optional<qint64> size = integerMember(obj, KeyFileSize);
    // Receive mode insists on name, size and sender. The other server fills gaps with empty texts
    // and a size of 0, but a member of the wrong type throws in both cases.
    if (server == WireServer::ReceiveMode) {
        m.fileName = requiredString(obj, KeyFileName);
        if (!size)
            throw WireFormatError("Missing member fileSize");
        m.senderName = requiredString(obj, KeySenderName);
    } else {
        m.fileName = optionalString(obj, KeyFileName, {});
        m.senderName = optionalString(obj, KeySenderName, {});
    }
    // A size below zero announces nothing a payload could be held to.
    if (size && *size < 0)
        throw WireFormatError("Member fileSize is negative");
    // The 0 stands in for an absent size outside receive mode, where a missing size has already
    // thrown.
    m.fileSize = size.value_or(0);
    return m;
}

ReceiveHeaders WireMessages::readReceiveHeaders(const HttpRequest &request, const QString &offeredName)
{
    ReceiveHeaders h;
    const QByteArray name = request.header(HeaderFileName);
    // The offered name only helps to choose between readings of the header; it does not replace a
    // header that says something else.
    h.fileName = name.isEmpty() ? QString(DefaultReceivedFileName) : decodeFileName(name, offeredName);
    h.senderIp = QString::fromLatin1(request.header(HeaderSenderIp)).trimmed();
    h.sensitive = request.header(HeaderSensitive) == SensitiveValue;
    h.encrypted = hasHeader(request, HeaderNonce);
    // A nonce that cannot be decoded leaves h.nonce unset while h.encrypted stays true, so the
    // payload is not taken for a plain one. The decoded length is not checked here.
    if (h.encrypted) {
        const auto decoded = QByteArray::fromBase64Encoding(request.header(HeaderNonce).trimmed(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            h.nonce = decoded.decoded;
    }
    return h;
}

// ---------------------------------------------------------------------------
// Receiver: replies

HttpResponse WireMessages::verifiedReply(const std::optional<QByteArray> &pubKey, bool pairingProof,
                                         int pairingProofVersion)
{
    JsonWriter json;
    json.string(KeyStatus, StatusVerified);
    if (pubKey)
        json.member(KeyPubKey, '"' + base64(*pubKey) + '"');
    if (pairingProof) {
        json.member(KeyPairingProof, "1");
        // A version other than ours is expressed by leaving the member out, which proofVersion()
        // on the other side reads as 1. Without pairingProof the version argument has no effect.
        if (pairingProofVersion == PairingProofVersion)
            json.member(KeyPairingProofVersion, QByteArray::number(PairingProofVersion));
    }
    return jsonReply(200, json.done());
}

HttpResponse WireMessages::connectedReply(const QString &effectiveTrustType, const std::optional<QByteArray> &pubKey,
                                          const std::optional<QByteArray> &proof)
{
    JsonWriter json;
    json.string(KeyStatus, StatusConnected);
    json.string(KeyEffectiveTrustType, effectiveTrustType);
    if (pubKey)
        json.member(KeyPubKey, '"' + base64(*pubKey) + '"');
    if (proof)
        json.member(KeyProof, '"' + base64(*proof) + '"');
    return jsonReply(200, json.done());
}

HttpResponse WireMessages::textReply(int status, QLatin1StringView body)
{
    // Sends bare text and not JSON, the form in which connectTrustedOutcome() compares the body of
    // a 403.
    return HttpResponse::text(status, QString(body));
}

/*
 * Writes and reads the JSON members with which two peers agree to send a file in pieces and where
 * to resume, and remembers in memory which addresses announced this. A sender marks its offer with
 * askPieces, the receiver takes it apart with readOffer and answers through acceptedInPieces, and
 * readAccepted checks the returned offset against the file. Members are added to bodies that are
 * already encoded, while readers parse the whole body and fall back to a default or to nothing.
 */
#include "pairing/resume_wire.h"

#include "pairing/piece_crypto.h"
#include "pairing/wire_protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace WireProtocol;

namespace {

// Built on first use, so it does not depend on the order in which static objects of other source
// files are set up.
QSet<QString> &piecePeers()
{
    static QSet<QString> peers;
    return peers;
}

// Adds a member to a JSON object written as bytes, keeping the members
// before it in their order.
QByteArray withMember(const QByteArray &body, QLatin1StringView key, const QByteArray &value)
{
    // The last brace closes the outermost object. `value` goes in as it is, so it must already be
    // valid JSON: key `k` with `1` turns `{"a":1}` into `{"a":1,"k":1}` and `{}` into `{"k":1}`. A
    // member of the same name is not looked for, and a body without a brace comes back unchanged.
    const qsizetype end = body.lastIndexOf('}');
    if (end < 0)
        return body;
    const bool empty = body.left(end).trimmed() == "{";
    QByteArray out = body.left(end);
    if (!empty)
        out += ',';
    out += '"' + QByteArray(key.data(), key.size()) + "\":" + value + body.mid(end);
    return out;
}

QJsonObject objectOf(const QByteArray &body)
{
    // Bytes that do not parse, or hold an array, give an empty object, so lookups by the readers
    // fall back to their defaults.
    return QJsonDocument::fromJson(body).object();
}

} // namespace

void ResumeWire::announce(HttpClientRequest &request)
{
    request.body = withMember(request.body, KeyPieces, "1");
}

void ResumeWire::announce(HttpResponse &reply)
{
    reply.body = withMember(reply.body, KeyPieces, "1");
}

bool ResumeWire::announces(const QByteArray &jsonBody)
{
    // The value must be the number 1; the text "1" or `true` gives the default 0 and does not
    // count.
    return objectOf(jsonBody).value(KeyPieces).toInteger(0) == 1;
}

void ResumeWire::announceOffersAhead(HttpResponse &reply)
{
    reply.body = withMember(reply.body, KeyOffersAhead, QByteArray::number(OffersAhead));
}

int ResumeWire::offersAhead(const QByteArray &jsonBody)
{
    // A peer that states no number counts as 1. Zero and negative numbers are raised to 1, larger
    // ones are cut to our own OffersAhead, and the clamp comes before the narrowing to int so that
    // a huge number cannot wrap.
    const qint64 n = objectOf(jsonBody).value(KeyOffersAhead).toInteger(1);
    return int(std::clamp<qint64>(n, 1, OffersAhead));
}

void ResumeWire::heard(const QString &address, bool pieces)
{
    if (address.isEmpty())
        return;
    // The latest word counts: an address that no longer announces pieces is forgotten.
    if (pieces)
        piecePeers().insert(address);
    else
        piecePeers().remove(address);
}

bool ResumeWire::speaks(const QString &address)
{
    return piecePeers().contains(address);
}

void ResumeWire::resetForTest()
{
    piecePeers().clear();
}

void ResumeWire::askPieces(HttpClientRequest &offer, const QByteArray &fingerprint, bool unattended)
{
    offer.body = withMember(offer.body, KeyPieces, "1");
    // Base64 holds no character that JSON must escape, so plain quotes are enough.
    offer.body = withMember(offer.body, KeyFingerprint, '"' + fingerprint.toBase64() + '"');
    if (unattended)
        offer.body = withMember(offer.body, KeyUnattended, "1");
}

std::optional<PieceOffer> ResumeWire::readOffer(const QByteArray &jsonBody)
{
    const QJsonObject obj = objectOf(jsonBody);
    if (obj.value(KeyPieces).toInteger(0) != 1 || !obj.value(KeyFingerprint).isString())
        return std::nullopt;
    // Strict decoding fails on a foreign character, where the default would skip it and might
    // still yield the right length.
    const auto decoded = QByteArray::fromBase64Encoding(obj.value(KeyFingerprint).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != FingerprintBytes)
        return std::nullopt;
    return PieceOffer{decoded.decoded, obj.value(KeyUnattended).toInteger(0) == 1};
}

HttpResponse ResumeWire::acceptedInPieces(qint64 resumeFrom)
{
    const QByteArray body = "{\"" + QByteArray(KeyStatus.data(), KeyStatus.size()) + "\":\""
                            + QByteArray(ReplyAccepted.data(), ReplyAccepted.size()) + "\",\""
                            + QByteArray(KeyPieces.data(), KeyPieces.size()) + "\":1,\""
                            + QByteArray(KeyResumeFrom.data(), KeyResumeFrom.size())
                            + "\":" + QByteArray::number(resumeFrom) + '}';
    return HttpResponse::jsonBytes(200, body);
}

std::optional<qint64> ResumeWire::readAccepted(const HttpClientResult &reply, qint64 fileSize, int pieceBytes)
{
    if (!reply.ok() || reply.status != 200)
        return std::nullopt;
    const QJsonObject obj = objectOf(reply.body);
    // Nothing means that the peer did not agree to pieces; 0 further down means that it did, but
    // that the file starts from the beginning.
    if (obj.value(KeyPieces).toInteger(0) != 1)
        return std::nullopt;
    const qint64 from = obj.value(KeyResumeFrom).toInteger(0);
    // The last piece always travels: it proves the end.
    const qint64 lastPieceStart = (PieceCrypto::pieceCount(fileSize, pieceBytes) - 1) * pieceBytes;
    // An offset that does not fit restarts the file instead of failing it. With 100-byte pieces
    // and a count of 3 the last piece starts at 200, so 0, 100 and 200 are kept, while 150 and 300
    // become 0.
    if (from < 0 || from % pieceBytes != 0 || from > lastPieceStart)
        return qint64(0);
    return from;
}

HttpClientRequest ResumeWire::discardRequest(const QString &host, quint16 port, const QString &fileName,
                                             const QByteArray &fingerprint)
{
    // Encoded by the JSON classes because a file name may hold quotes or other characters that
    // need escaping.
    QJsonObject obj;
    obj.insert(KeyFileName, fileName);
    obj.insert(KeyFingerprint, QString::fromLatin1(fingerprint.toBase64()));
    HttpClientRequest request;
    request.method = "POST";
    request.host = host;
    request.port = port;
    request.path = QString(PathResumeDiscard);
    request.headers.append({HeaderContentType.toByteArray(), "application/json"});
    request.body = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    request.connectTimeout = std::chrono::seconds(5);
    request.replyTimeout = std::chrono::seconds(10);
    request.maxResponseBytes = 4096;
    return request;
}

std::optional<std::pair<QString, QByteArray>> ResumeWire::readDiscard(const QByteArray &jsonBody)
{
    const QJsonObject obj = objectOf(jsonBody);
    const QString name = obj.value(KeyFileName).toString();
    const auto decoded = QByteArray::fromBase64Encoding(obj.value(KeyFingerprint).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The name and a fingerprint of full length are needed together; if either is missing, nothing
    // is returned.
    if (name.isEmpty() || !decoded || decoded.decoded.size() != FingerprintBytes)
        return std::nullopt;
    return std::make_pair(name, decoded.decoded);
}

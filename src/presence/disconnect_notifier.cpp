/*
 * Builds, sends and reads the short notices that peers exchange about their connection, names and
 * trust. Each notify method fills a request through post or postJson and hands it to sendNotice,
 * the one place that drops unsendable notices, counts those under way and swallows errors. The
 * read functions handle the receiving end and turn unusable bodies into nothing. Port and timeouts
 * are copied from the static options when a request is built, while loopbackOnly is consulted just
 * before sending.
 */
#include "presence/disconnect_notifier.h"

#include "net/http_client.h"
#include "pairing/wire_messages.h"
#include "presence/presence_protocol.h"

#include <QHostAddress>

#include <cmath>

using namespace PresenceProtocol;

DisconnectNotifier::Options DisconnectNotifier::options;

// Counts a notice while it is on its way.
struct NoticeInFlight
{
    // Bound to a scope, so the count drops again however sendNotice ends: normally, through an
    // exception, or when its coroutine frame is destroyed.
    NoticeInFlight() { ++DisconnectNotifier::_inFlight; }
    ~NoticeInFlight() { --DisconnectNotifier::_inFlight; }
    // A copy would be counted down twice after being counted up once.
    NoticeInFlight(const NoticeInFlight &) = delete;
    NoticeInFlight &operator=(const NoticeInFlight &) = delete;
};

namespace {

// JSON object built as bytes so that members keep their wire order.
struct OrderedBody
{
    QByteArray out = "{";
    // `literal` is inserted untouched, so it must already be valid JSON, such as 30 or a quoted
    // string. Plain text goes through string(), which has it quoted.
    OrderedBody &member(QLatin1StringView key, const QByteArray &literal)
    {
        // A size of 1 means only the opening brace is there, so the first member gets no comma and
        // each later one does.
        if (out.size() > 1)
            out += ',';
        out += WireMessages::jsonString(key) + ':' + literal;
        return *this;
    }
    OrderedBody &string(QLatin1StringView key, const QString &value)
    {
        return member(key, WireMessages::jsonString(value));
    }
    QByteArray done() const { return out + '}'; }
};

// Sends one notice and forgets it: the reply is not read, nothing is thrown.
QCoro::Task<> sendNotice(HttpClientRequest request)
{
    if (request.host.isEmpty())
        co_return;
    // A host that is a name rather than a literal address parses to a null QHostAddress and is
    // dropped too while this option is set.
    if (DisconnectNotifier::options.loopbackOnly && !QHostAddress(request.host).isLoopback())
        co_return;
    // Placed after both checks so that dropped notices never show in inFlight(). It lives across
    // the await, until the send has finished or failed.
    const NoticeInFlight counted;
    try {
        co_await HttpClient::send(std::move(request));
    } catch (...) {
    }
}

HttpClientRequest post(const QString &peerIp, QLatin1StringView path, std::chrono::milliseconds connectTimeout,
                       std::chrono::milliseconds replyTimeout)
{
    HttpClientRequest r;
    r.method = "POST";
    r.host = peerIp;
    r.port = DisconnectNotifier::options.port;
    r.path = path;
    r.connectTimeout = connectTimeout;
    r.replyTimeout = replyTimeout;
    return r;
}

HttpClientRequest postJson(const QString &peerIp, QLatin1StringView path, QByteArray body,
                           std::chrono::milliseconds connectTimeout, std::chrono::milliseconds replyTimeout)
{
    HttpClientRequest r = post(peerIp, path, connectTimeout, replyTimeout);
    r.headers.append({HeaderContentType.toByteArray(), ContentTypeJson.toByteArray()});
    r.body = std::move(body);
    return r;
}

} // namespace

std::optional<DisconnectNotifier::SettingsNotice> DisconnectNotifier::readSettingsBody(const QByteArray &body)
{
    const std::optional<QJsonObject> object = readNoticeObject(body);
    if (!object)
        return std::nullopt;
    const QJsonValue minutes = object->value(KeyMinutes);
    // A missing member reads as undefined and fails here, as does a number sent as text, such as
    // "30".
    if (!minutes.isDouble())
        return std::nullopt;
    // Cut before the range test: 0.9 becomes 0 and is refused, 90.7 becomes 90, and 10080.5
    // becomes 10080, which is just allowed.
    const double whole = std::trunc(minutes.toDouble());
    // Has to come before the cast to int below, because converting a double that int cannot hold
    // is undefined behaviour.
    if (!std::isfinite(whole) || whole < 1 || whole > maxWindowMinutes)
        return std::nullopt;
    return SettingsNotice{int(whole), noticeText(*object, KeySenderName), noticeText(*object, KeySenderIp)};
}

std::optional<QString> DisconnectNotifier::readNameChangeBody(const QByteArray &body)
{
    const std::optional<QJsonObject> object = readNoticeObject(body);
    if (!object)
        return std::nullopt;
    return noticeText(*object, KeyName);
}

std::optional<QString> DisconnectNotifier::readDemotionBody(const QByteArray &body)
{
    const std::optional<QJsonObject> object = readNoticeObject(body);
    if (!object)
        return std::nullopt;
    return noticeText(*object, KeyDeviceName);
}

std::optional<QByteArray> DisconnectNotifier::readDemotionProof(const QByteArray &body)
{
    const std::optional<QJsonObject> object = readNoticeObject(body);
    if (!object)
        return std::nullopt;
    // Without the abort option Qt skips invalid characters and would return bytes from damaged
    // text. A missing proof reads as "" and decodes successfully to nothing, hence the emptiness
    // test below. Decoding does not show that the proof is right; that is left to the caller.
    const auto decoded = QByteArray::fromBase64Encoding(noticeText(*object, KeyProof).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return std::nullopt;
    return decoded.decoded;
}

QByteArray DisconnectNotifier::settingsBody(int minutes, const QString &myName, const QString &myIp)
{
    // The minutes go out as a bare number because readSettingsBody refuses text. They are not
    // clamped here, so a value outside 1 to 10080 is sent but refused by that reader.
    return OrderedBody()
        .member(KeyMinutes, QByteArray::number(minutes))
        .string(KeySenderName, myName)
        .string(KeySenderIp, myIp)
        .done();
}

QByteArray DisconnectNotifier::nameChangeBody(const QString &newName)
{
    return OrderedBody().string(KeyName, newName).done();
}

QByteArray DisconnectNotifier::demotionBody(const QString &myName, const std::optional<QByteArray> &proof)
{
    OrderedBody body;
    body.string(KeyDeviceName, myName);
    // Without a proof the member is left out altogether, not sent empty.
    if (proof)
        body.string(KeyProof, QString::fromLatin1(proof->toBase64()));
    return body.done();
}

// Like the other notify methods it takes its strings by value, since a caller may drop the task
// while the coroutine is still suspended.
QCoro::Task<> DisconnectNotifier::notify(QString peerIp, QString myIp)
{
    HttpClientRequest r = post(peerIp, PathDisconnect, options.connectTimeout, options.replyTimeout);
    r.headers.append({HeaderFromIp.toByteArray(), myIp.toUtf8()});
    co_await sendNotice(std::move(r));
}

QCoro::Task<> DisconnectNotifier::notifySettings(QString peerIp, QString myIp, int minutes, QString myName)
{
    co_await sendNotice(postJson(peerIp, PathSettings, settingsBody(minutes, myName, myIp), options.connectTimeout,
                                 options.replyTimeout));
}

QCoro::Task<> DisconnectNotifier::notifyNameChange(QString peerIp, QString newName)
{
    co_await sendNotice(
        postJson(peerIp, PathNameUpdate, nameChangeBody(newName), options.connectTimeout, options.replyTimeout));
}

QCoro::Task<> DisconnectNotifier::notifyDemotion(QString peerIp, QString myName, std::optional<QByteArray> proof)
{
    co_await sendNotice(postJson(peerIp, PathDemoteTrust, demotionBody(myName, proof), options.demotionConnectTimeout,
                                 options.demotionReplyTimeout));
}

void DisconnectNotifier::resetForTest()
{
    // Notices already under way keep the timeouts copied into their requests. The in-flight count
    // is left alone because their decrements are still to come.
    options = Options{};
    options.loopbackOnly = true;
}

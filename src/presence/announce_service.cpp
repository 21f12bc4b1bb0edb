/*
 * Sends small JSON notices over HTTP to the last known address of each saved device. The retrying
 * entry point polls until this device has an address, then hands over to announceToTrusted, which
 * looks up name and address afresh and starts one _send per device. A shared generation counter
 * lets a newer retrying call retire an older one at the checks between its awaits. Failures stay
 * inside these coroutines, so a caller learns nothing about delivery.
 */
#include "presence/announce_service.h"

#include "net/http_client.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_messages.h"
#include "presence/device_identity.h"
#include "presence/discovery_service.h"
#include "presence/network_detector.h"
#include "presence/presence_log.h"
#include "presence/presence_protocol.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QHostAddress>

#include <cmath>

using namespace PresenceProtocol;

AnnounceService::Options AnnounceService::options;
std::function<QCoro::Task<QString>()> AnnounceService::nameSource;
std::function<QCoro::Task<QString>()> AnnounceService::addressSource;
quint64 AnnounceService::_announceGeneration = 0;

namespace {

void log(const QString &message)
{
    qCDebug(lcPresence).noquote() << message;
}

QCoro::Task<QString> ownName()
{
    if (AnnounceService::nameSource) {
        // The copy lives in this coroutine's frame, so the callable and its captures survive the
        // await even if nameSource is replaced meanwhile.
        const auto source = AnnounceService::nameSource;
        co_return co_await source();
    }
    co_return co_await DeviceIdentity::getName();
}

QCoro::Task<QString> ownAddress()
{
    if (AnnounceService::addressSource) {
        const auto source = AnnounceService::addressSource;
        co_return co_await source();
    }
    const QVariantMap network = co_await NetworkDetector::detect();
    co_return network.value(QStringLiteral("ip")).toString();
}

} // namespace

QByteArray AnnounceService::announceBody(const QString &myName, const QString &myIp, const QString &platform)
{
    // Joined by hand because QJsonObject sorts its keys and would put "fromIp" before "fromName".
    QByteArray out = "{";
    out += WireMessages::jsonString(KeyFromName) + ':' + WireMessages::jsonString(myName);
    out += ',' + WireMessages::jsonString(KeyFromIp) + ':' + WireMessages::jsonString(myIp);
    out += ',' + WireMessages::jsonString(KeyPlatform) + ':' + WireMessages::jsonString(platform);
    out += '}';
    return out;
}

std::optional<AnnounceService::Announce> AnnounceService::readAnnounceBody(const QByteArray &body)
{
    const std::optional<QJsonObject> object = readNoticeObject(body);
    if (!object)
        return std::nullopt;
    return Announce{noticeText(*object, KeyFromName), noticeText(*object, KeyFromIp),
                    noticeText(*object, KeyPlatform, QString(PlatformUnknown))};
}

QCoro::Task<> AnnounceService::announceToTrustedWithRetry()
{
    const quint64 generation = ++_announceGeneration;
    try {
        // Copied before the first await: if the options changed during a sleep, the index into the
        // delays could otherwise run past the end.
        const QList<int> delays = options.retryDelaysMs;
        const double scale = options.delayScale;
        QString ip;
        // One more look than there are delays: with three delays the attempts run from 0 to 3, and
        // attempt n first sleeps delays[n - 1], so attempt 0 looks at once.
        for (int attempt = 0; attempt <= delays.size(); ++attempt) {
            if (attempt > 0) {
                const int delay = delays.at(attempt - 1);
                log(QStringLiteral("IP not ready — retry %1 (%2 ms)").arg(attempt).arg(delay));
                co_await QCoro::sleepFor(std::chrono::milliseconds(qint64(std::llround(delay * scale))));
            }
            // A newer call took over while this one waited.
            if (_announceGeneration != generation)
                co_return;
            ip = co_await ownAddress();
            if (!ip.isEmpty())
                break;
        }
        if (ip.isEmpty()) {
            log(QStringLiteral("Gave up waiting for IP after retries"));
            co_return;
        }
        // Checked again because ownAddress() may have suspended since the check in the loop,
        // giving a newer call time to start.
        if (_announceGeneration == generation)
            co_await announceToTrusted();
    } catch (...) {
        // Announcing is best effort; the next sweep or heartbeat catches up.
    }
}

QCoro::Task<> AnnounceService::announceToTrusted()
{
    try {
        // Taken before the awaits, so devices saved or removed while they run do not change who is
        // told.
        const QList<QVariantMap> devices = TrustedDeviceService::getAll();
        if (devices.isEmpty())
            co_return;
        const QString name = co_await ownName();
        const QString ip = co_await ownAddress();
        if (ip.isEmpty())
            co_return;
        for (const QVariantMap &device : devices) {
            const QString lastIp = device.value(TrustedDeviceService::keyLastIp).toString();
            if (lastIp.isEmpty())
                continue;
            // Text that does not parse as an address gives a null QHostAddress, which is not
            // loopback, so it is skipped as well.
            if (options.loopbackOnly && !QHostAddress(lastIp).isLoopback())
                continue;
            _send(lastIp, name, ip); // each on its own; not awaited
        }
    } catch (...) {
    }
}

// The parameters are taken by value because announceToTrusted drops the task while it may still be
// suspended; references to the loop's strings would dangle.
QCoro::Task<> AnnounceService::_send(QString targetIp, QString myName, QString myIp)
{
    try {
        HttpClientRequest r;
        r.method = "POST";
        r.host = targetIp;
        r.port = options.port;
        r.path = PathAnnounce;
        r.headers.append({HeaderContentType.toByteArray(), ContentTypeJson.toByteArray()});
        r.body = announceBody(myName, myIp, DiscoveryService::ownPlatform());
        r.connectTimeout = options.connectTimeout;
        r.replyTimeout = options.replyTimeout;
        co_await HttpClient::send(std::move(r));
    } catch (...) {
    }
}

void AnnounceService::resetForTest()
{
    options = Options{};
    options.loopbackOnly = true;
    nameSource = nullptr;
    addressSource = nullptr;
}

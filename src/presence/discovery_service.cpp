/*
 * Finds peers by asking each host number in a range of the local subnet on two ports, and builds
 * the answer for peers that ask the same of this device. scanForDevices determines the network,
 * starts the probes side by side and waits for them all; each probe passes its reply through
 * parseReply into one shared SweepEntries. Failures only shrink the result, down to an empty list
 * when there is no network. discoverReply is the answering side, adding a challenge when one is
 * issued.
 */
#include "presence/discovery_service.h"

#include "net/http_client.h"
#include "pairing/proof_challenges.h"
#include "pairing/wire_protocol.h"
#include "platform/open_file_limit.h"
#include "presence/device_identity.h"
#include "presence/network_detector.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <vector>

DiscoveryService::Options DiscoveryService::options;

void DiscoveryService::resetForTest()
{
    options = Options{};
}

namespace {

// Entries of one sweep, shared by its probes. The sweep outlives them all.
struct SweepEntries
{
    QList<QString> order; // addresses in the order they first got an entry
    QHash<QString, DeviceEntry> byIp;

    // Keeps `order` and `byIp` in step: a new address enters both, a known one can only have its
    // entry replaced. If the background reply lands first, the receive-mode reply overwrites it
    // but keeps its place in the order; the other way round, the background reply is ignored.
    void store(const DeviceEntry &entry, bool replace)
    {
        const QString ip = entry.value(QStringLiteral("ip")).toString();
        auto it = byIp.find(ip);
        if (it == byIp.end()) {
            order.append(ip);
            byIp.insert(ip, entry);
        } else if (replace) {
            *it = entry;
        }
    }
};

QCoro::Task<> probe(SweepEntries *entries, QString ip, quint16 port, bool receiveModePort,
                    DiscoveryService::Options opts)
{
    try {
        const HttpClientResult reply = co_await HttpClient::get(ip, port, QString(WireProtocol::PathDiscover),
                                                                opts.connectTimeout, opts.replyTimeout);
        if (!reply.ok() || reply.status != 200)
            co_return;
        // Taken from the service's constants, not from `port`, so a sweep pointed at other ports
        // through the options still reports the regular port numbers.
        const QString via =
            QString::number(receiveModePort ? DiscoveryService::ReceivePort : DiscoveryService::BackgroundPort);
        const auto entry = DiscoveryService::parseReply(reply.body, ip, via);
        if (!entry)
            co_return;
        // The receive-mode port wins whichever reply lands first.
        entries->store(*entry, receiveModePort);
    } catch (...) {
        // A probe fails silently.
    }
}

} // namespace

// The address comes from the caller, not from the body, so an entry carries the address that was
// actually probed. Members other than name and platform are not copied into it.
std::optional<DeviceEntry> DiscoveryService::parseReply(const QByteArray &body, const QString &ip, const QString &via)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject obj = doc.object();
    const QJsonValue name = obj.value(QLatin1String("name"));
    // A text name is required, though it may be empty. The platform is optional and falls back to
    // "unknown" when missing or not text.
    if (!name.isString())
        return std::nullopt;
    const QJsonValue platform = obj.value(QLatin1String("platform"));
    DeviceEntry entry;
    entry.insert(QStringLiteral("name"), name.toString());
    entry.insert(QStringLiteral("ip"), ip);
    entry.insert(QStringLiteral("discoveredVia"), via);
    entry.insert(QStringLiteral("platform"), platform.isString() ? platform.toString() : QStringLiteral("unknown"));
    return entry;
}

QCoro::Task<DiscoveryService::Network> DiscoveryService::network()
{
    Network net;
    // A configured subnet bypasses detection entirely. Setting it to an empty string simulates
    // being offline, and leaving ownIp unset means that the sweep skips no host as its own.
    if (options.subnet) {
        net.subnet = *options.subnet;
        net.ip = options.ownIp.value_or(QString());
        net.connected = !net.subnet.isEmpty();
        co_return net;
    }
    const QVariantMap detected = co_await NetworkDetector::detect();
    net.ip = detected.value(QStringLiteral("ip")).toString();
    net.subnet = detected.value(QStringLiteral("subnet")).toString();
    // Both conditions are needed: a network type alone gives the sweep no prefix from which to
    // build addresses.
    net.connected = networkTypeFromName(detected.value(QStringLiteral("type")).toString()) != NetworkType::none
                    && !net.subnet.isEmpty();
    co_return net;
}

QCoro::Task<QList<DeviceEntry>> DiscoveryService::scanForDevices()
{
    QList<DeviceEntry> result;
    try {
        const Network net = co_await network();
        if (!net.connected)
            co_return result;

        // Every probe holds a socket at the same time.
        OpenFileLimit::raiseToHard();

        // Copied so that a test changing the options mid-sweep cannot tear it.
        const Options opts = options;
        SweepEntries entries;
        std::vector<QCoro::Task<>> probes;
        // Two probes per host: a range of 1 to 254 reserves 2 * 254 = 508 places. Skipping the own
        // address merely leaves two of them unused.
        probes.reserve(size_t(2 * (opts.lastHost - opts.firstHost + 1)));
        for (int h = opts.firstHost; h <= opts.lastHost; ++h) {
            // The subnet must be a prefix without a trailing dot, since the dot and the host
            // number are added here.
            const QString ip = net.subnet + QLatin1Char('.') + QString::number(h);
            if (ip == net.ip)
                continue;
            // Tasks start at once: all probes run concurrently.
            probes.push_back(probe(&entries, ip, opts.receivePort, true, opts));
            probes.push_back(probe(&entries, ip, opts.backgroundPort, false, opts));
        }
        // The probes write to `entries` through a pointer, so all of them must finish before it is
        // read or goes out of scope. Waiting in starting order costs no extra time: they already
        // run together, and the slowest one sets the length of the sweep.
        for (auto &p : probes)
            co_await std::move(p);

        result.reserve(entries.order.size());
        // Walks `order` because a QHash iterates in arbitrary order; devices are listed in the
        // order their first usable reply arrived.
        for (const QString &ip : std::as_const(entries.order))
            result.append(entries.byIp.value(ip));
    } catch (...) {
        // A sweep never fails.
    }
    co_return result;
}

QCoro::Task<HttpResponse> DiscoveryService::discoverReply(QString requester)
{
    const QString name = co_await DeviceIdentity::getName();
    // QJsonObject writes members sorted, which is the order peers expect:
    // "name", then "platform"; the challenge (base64, no quoting needed)
    // follows them.
    QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("platform"), ownPlatform()}})
            .toJson(QJsonDocument::Compact);
    const QByteArray challenge = ProofChallenges::issue(requester);
    if (!challenge.isEmpty()) {
        // Compact output ends in the closing brace with no newline, so removing one byte reopens
        // the object. It already holds two members, so the leading comma is right. Without a
        // challenge the body goes out unchanged.
        body.chop(1);
        body += ",\"" + QByteArray(WireProtocol::KeyChallenge.data(), WireProtocol::KeyChallenge.size()) + "\":\""
                + challenge.toBase64() + "\"}";
    }
    HttpResponse response = HttpResponse::jsonBytes(200, body);
    response.contentType = "application/json";
    co_return response;
}

// Decided at compile time. Every target other than Windows and macOS reports "linux".
// AnnounceService sends the same value, so both ways of being found agree.
QString DiscoveryService::ownPlatform()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

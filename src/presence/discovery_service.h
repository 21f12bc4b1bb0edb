#pragma once

// The subnet sweep: GET "/discover" to the receive-mode port and the
// background port of every host of this device's /24, all at once, and the
// reply both of our servers give to that request.

#include "net/http_message.h"
#include "pairing/wire_protocol.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <optional>

// One device entry of a sweep: "name", "ip", "discoveredVia" ("4567" or
// "4569"), "platform" (lower case, or "unknown").
using DeviceEntry = QVariantMap;

class DiscoveryService
{
public:
    // The ports peers listen on. Tests on loopback replace them with
    // ephemeral ones (see Options).
    static constexpr quint16 ReceivePort = WireProtocol::ReceiveModePort;
    static constexpr quint16 BackgroundPort = WireProtocol::BackgroundPort;

    // Where and how a sweep probes. The defaults are the real thing; tests
    // override the network (so a sweep covers 127.0.0.x on loopback), the
    // ports and the limits. Reset with resetForTest().
    struct Options
    {
        // When set, used instead of NetworkDetector::detect(): an empty
        // subnet means "no network".
        std::optional<QString> subnet;
        std::optional<QString> ownIp;
        quint16 receivePort = ReceivePort;
        quint16 backgroundPort = BackgroundPort;
        int firstHost = 1;
        int lastHost = 254;
        std::chrono::milliseconds connectTimeout{2'000};
        // Bounds the wait for a reply once connected, so a host that accepts
        // and never answers cannot keep a sweep alive.
        std::chrono::milliseconds replyTimeout{3'000};
    };
    static Options options;
    static void resetForTest();

    // Sweeps the subnet. Never fails: no network gives an empty list, every
    // failed probe is dropped. At most one entry per address, in the order
    // in which addresses first got an entry; an answer on the receive-mode
    // port replaces one from the background port, never the reverse.
    QCoro::Task<QList<DeviceEntry>> scanForDevices();

    // This device's network as the sweep sees it: {connected, own address,
    // subnet}, from Options when overridden, else from NetworkDetector.
    struct Network
    {
        bool connected = false;
        QString ip;
        QString subnet;
    };
    static QCoro::Task<Network> network();

    // The reply to GET "/discover" on both servers, whoever asks: 200, JSON
    // {"name": this device's name, read afresh, "platform": this OS,
    //  "challenge": a fresh value issued to `requester` (ProofChallenges)}.
    // Plain peers ignore "challenge"; another instance of this app that
    // holds a pairing secret with us sends it back in its /connect-trusted.
    // Our server closes every connection after its response and says so
    // ("connection: close"), so the receive-mode server does not announce
    // keep-alive: probes use one fresh connection each anyway.
    static QCoro::Task<HttpResponse> discoverReply(QString requester);

    // "windows", "linux" or "macos".
    static QString ownPlatform();

    // Parses a discover reply body into an entry for `ip`; nullopt when the
    // body is not a JSON object with a text "name".
    static std::optional<DeviceEntry> parseReply(const QByteArray &body, const QString &ip, const QString &via);
};

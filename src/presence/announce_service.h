#pragma once

#include "presence/presence_protocol.h"

// Tells every saved device, at its last known address, that this device is
// here and where: POST "/announce" {"fromName", "fromIp", "platform"} to its
// background port. Runs at every scanner start and whenever the app becomes
// active again, so saved devices find each other after an address change
// without a sweep. Waits briefly for this device's own address first; of
// overlapping calls only the latest announces.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class AnnounceService
{
public:
    // Where, when and how long. The defaults are the real thing; loopback
    // tests point `port` at an ephemeral one and shrink the waits with
    // `delayScale` (the log lines keep the nominal delays). Reset with
    // resetForTest().
    struct Options
    {
        quint16 port = PresenceProtocol::BackgroundPort;
        // Waits before the second, third and fourth look at the own address.
        QList<int> retryDelaysMs{500, 1000, 2000};
        double delayScale = 1.0;
        std::chrono::milliseconds connectTimeout{3'000};
        // Bounds the wait for the peer's reply, so a peer that accepts and
        // never answers cannot hold a socket and a coroutine per announce.
        std::chrono::milliseconds replyTimeout{10'000};
        // When set, saved devices outside 127.0.0.0/8 are skipped. Set by
        // resetForTest(), so a test can never reach a real network by accident.
        bool loopbackOnly = false;
    };
    static Options options;

    // This device's name and own address. Null: DeviceIdentity::getName and
    // the "ip" of NetworkDetector::detect.
    static std::function<QCoro::Task<QString>()> nameSource;
    static std::function<QCoro::Task<QString>()> addressSource;

    // Looks for an own address up to four times (500, 1000, 2000 ms apart),
    // then announces to every saved device. A newer call makes an older one
    // give up silently. Callers start it and do not wait.
    static QCoro::Task<> announceToTrustedWithRetry();
    // One announce to every saved device with a "lastIp", each sent on its
    // own without waiting for it. Nothing when the own address is missing.
    static QCoro::Task<> announceToTrusted();
    // One announce to `targetIp`; the reply is ignored, errors swallowed.
    static QCoro::Task<> _send(QString targetIp, QString myName, QString myIp);

    // {"fromName": myName, "fromIp": myIp, "platform": platform}, in that order.
    static QByteArray announceBody(const QString &myName, const QString &myIp, const QString &platform);

    // What an announce received from a peer says. Members that are missing
    // or not text read as "" ("unknown" for the platform); nothing when the
    // body is not a JSON object.
    struct Announce
    {
        QString fromName;
        QString fromIp;
        QString platform;
    };
    static std::optional<Announce> readAnnounceBody(const QByteArray &body);
    // Counts the calls of announceToTrustedWithRetry; never reset.
    static quint64 _announceGeneration;

    // Restores the options (but loopbackOnly) and the sources; the
    // generation keeps counting.
    static void resetForTest();
};

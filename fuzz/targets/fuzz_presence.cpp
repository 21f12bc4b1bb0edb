// The presence messages as the background server and the sweep read them:
// the "/discover" reply (and its challenge), and the announce, connection-window, name-change
// and trust-revoked notice bodies.
//
// Input: a selector byte, then the body.
//   0 discover reply   1 announce   2 connection window   3 name change
//   4 trust revoked
//
// What a reader gives back must read back the same after this app's own
// writer built the body from it; a connection window is always a whole
// number of minutes from one minute to a week.

#include "fuzz_support.h"

#include "pairing/proof_challenges.h"
#include "presence/announce_service.h"
#include "presence/disconnect_notifier.h"
#include "presence/discovery_service.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

void fuzzDiscoverReply(const QByteArray &body)
{
    // A challenge read from any reply has the one length a sender uses.
    if (const std::optional<QByteArray> challenge = ProofChallenges::fromDiscoverReply(body))
        FUZZ_CHECK(challenge->size() == ProofChallenges::kChallengeBytes);
    const auto entry = DiscoveryService::parseReply(body, QStringLiteral("192.168.1.30"), QStringLiteral("4569"));
    if (!entry)
        return;
    FUZZ_CHECK(entry->value(QStringLiteral("ip")).toString() == QLatin1String("192.168.1.30"));
    FUZZ_CHECK(entry->value(QStringLiteral("discoveredVia")).toString() == QLatin1String("4569"));
    FUZZ_CHECK(entry->value(QStringLiteral("name")).typeId() == QMetaType::QString);
    FUZZ_CHECK(entry->value(QStringLiteral("platform")).typeId() == QMetaType::QString);
    // Our own server's reply to the same name reads back as that name.
    const QString name = throughUtf8(entry->value(QStringLiteral("name")).toString());
    const QByteArray ours = QJsonDocument(QJsonObject{{QStringLiteral("name"), name},
                                                      {QStringLiteral("platform"), QStringLiteral("linux")}})
                                .toJson(QJsonDocument::Compact);
    const auto back = DiscoveryService::parseReply(ours, QStringLiteral("192.168.1.30"), QStringLiteral("4567"));
    FUZZ_CHECK(back && back->value(QStringLiteral("name")).toString() == name);
}

void fuzzAnnounce(const QByteArray &body)
{
    const auto a = AnnounceService::readAnnounceBody(body);
    if (!a)
        return;
    const auto back =
        AnnounceService::readAnnounceBody(AnnounceService::announceBody(a->fromName, a->fromIp, a->platform));
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->fromName == throughUtf8(a->fromName));
    FUZZ_CHECK(back->fromIp == throughUtf8(a->fromIp));
    FUZZ_CHECK(back->platform == throughUtf8(a->platform));
}

void fuzzSettings(const QByteArray &body)
{
    const auto s = DisconnectNotifier::readSettingsBody(body);
    if (!s)
        return;
    FUZZ_CHECK(s->minutes >= 1 && s->minutes <= DisconnectNotifier::maxWindowMinutes);
    const auto back =
        DisconnectNotifier::readSettingsBody(DisconnectNotifier::settingsBody(s->minutes, s->senderName, s->senderIp));
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->minutes == s->minutes);
    FUZZ_CHECK(back->senderName == throughUtf8(s->senderName));
    FUZZ_CHECK(back->senderIp == throughUtf8(s->senderIp));
}

void fuzzNameChange(const QByteArray &body)
{
    const auto name = DisconnectNotifier::readNameChangeBody(body);
    if (!name)
        return;
    const auto back = DisconnectNotifier::readNameChangeBody(DisconnectNotifier::nameChangeBody(*name));
    FUZZ_CHECK(back && *back == throughUtf8(*name));
}

void fuzzDemotion(const QByteArray &body)
{
    const auto name = DisconnectNotifier::readDemotionBody(body);
    if (!name)
        return;
    const auto back = DisconnectNotifier::readDemotionBody(DisconnectNotifier::demotionBody(*name));
    FUZZ_CHECK(back && *back == throughUtf8(*name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t selector = in.byte();
    const QByteArray body = in.rest();
    switch (selector % 5) {
    case 0: fuzzDiscoverReply(body); break;
    case 1: fuzzAnnounce(body); break;
    case 2: fuzzSettings(body); break;
    case 3: fuzzNameChange(body); break;
    default: fuzzDemotion(body); break;
    }
    return 0;
}

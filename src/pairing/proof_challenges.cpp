/*
 * Keeps one in-memory list of issued random values, appended at the back so that the front holds
 * the oldest. Issuing trims that list before it adds to it, while taking searches by address and
 * value and removes the match. Both go by AppClock, and an entry is live while its age is at least
 * 0 and below kLifetimeMs.
 */
#include "proof_challenges.h"

#include "file_crypto.h"
#include "pairing_proof.h"
#include "wire_protocol.h"

#include "platform/app_clock.h"

#include <QJsonDocument>
#include <QJsonObject>

void ProofChallenges::prune(qint64 now)
{
    // After the clock is set back, an issue time can lie in the future; its age means nothing
    // then, so the entry goes as well.
    _issued.removeIf([now](const Issued &i) { return now - i.issuedMs >= kLifetimeMs || now < i.issuedMs; });
}

QByteArray ProofChallenges::issue(const QString &address)
{
    if (address.isEmpty())
        return {};
    const qint64 now = AppClock::nowMs();
    // Expired ones sit at the front: dropping them is cheap while they do.
    while (!_issued.isEmpty() && now - _issued.first().issuedMs >= kLifetimeMs)
        _issued.removeFirst();
    int forAddress = 0;
    qsizetype oldestForAddress = -1;
    for (qsizetype i = 0; i < _issued.size(); ++i) {
        if (_issued[i].address == address) {
            if (oldestForAddress < 0)
                oldestForAddress = i;
            ++forAddress;
        }
    }
    // With four held for this address its own oldest makes room, so a fifth request leaves four
    // and other addresses keep theirs.
    if (forAddress >= kPerAddress)
        _issued.removeAt(oldestForAddress);
    while (_issued.size() >= kMaxChallenges)
        _issued.removeFirst();
    Issued fresh{address, FileCrypto::randomBytes(kChallengeBytes), now};
    _issued.append(fresh);
    return fresh.value;
}

bool ProofChallenges::take(const QString &address, const QByteArray &challenge)
{
    if (address.isEmpty() || challenge.size() != kChallengeBytes)
        return false;
    const qint64 now = AppClock::nowMs();
    for (qsizetype i = 0; i < _issued.size(); ++i) {
        const Issued &it = _issued[i];
        if (it.address != address || !PairingProof::matches(it.value, challenge))
            continue;
        // Worked out before removeAt, which leaves the reference `it` dangling. An expired match
        // is removed too but gives false.
        const bool live = now >= it.issuedMs && now - it.issuedMs < kLifetimeMs;
        _issued.removeAt(i);
        return live;
    }
    return false;
}

int ProofChallenges::held()
{
    prune(AppClock::nowMs());
    return int(_issued.size());
}

std::optional<QByteArray> ProofChallenges::fromDiscoverReply(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonValue v = doc.object().value(WireProtocol::KeyChallenge);
    if (!v.isString())
        return std::nullopt;
    const auto decoded =
        QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kChallengeBytes)
        return std::nullopt;
    return decoded.decoded;
}

void ProofChallenges::resetForTest()
{
    _issued.clear();
}

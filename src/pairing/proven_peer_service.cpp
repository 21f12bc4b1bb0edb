/*
 * Keeps the name and key of the last proven exchange per address, and runs the attempts in which a
 * saved device is asked to prove its pairing secret. proveAt passes a row of checks, takes a slot,
 * fetches a challenge, sends its proof and compares the proof in the reply. It can move the stored
 * address, but keys enter the table through prove alone. All state is static and may change while
 * proveAt awaits, so an attempt must recognise its own entries afterwards.
 */
#include "proven_peer_service.h"

#include "file_crypto.h"
#include "pairing/pairing_log.h"
#include "pairing_proof.h"
#include "peer_exchanges.h"
#include "proof_challenges.h"
#include "trusted_device_service.h"
#include "wire_messages.h"

#include "net/http_client.h"
#include "platform/app_clock.h"
#include "pairing/wire_protocol.h"

#include <QDebug>
#include <QScopeGuard>

void ProvenPeerService::prove(const QString &name, const QString &address, const std::optional<QByteArray> &key)
{
    if (name.isEmpty() || address.isEmpty())
        return;
    TrustedDeviceService::updateProvenIp(name, address);
    // Drops this name's entry wherever it is, so a device has a key at one address at most. The
    // overwrite detaches the array, so a copy that keyFor gave out keeps its bytes.
    _byAddress.removeIf([&](auto it) {
        if (it.value().name != name)
            return false;
        it.value().key.fill(0);
        return true;
    });
    // The insert also replaces an entry another name left at this address, and starts with no
    // nonces because they belong to the key. Without a key that entry still has to go, or keyFor
    // would go on serving the former holder's key here.
    if (key)
        _byAddress.insert(address, Entry{name, *key, {}});
    else
        _byAddress.remove(address);
}

bool ProvenPeerService::refuses(const QString &name, const QString &address)
{
    if (name.isEmpty() || !TrustedDeviceService::hasPairingSecret(name))
        return false;
    const std::optional<QString> proven = TrustedDeviceService::lastIp(name);
    // A device that has a secret but no proven address yet is refused at every address.
    return !proven || proven->isEmpty() || *proven != address;
}

std::optional<QString> ProvenPeerService::secretHolderAt(const QString &address)
{
    if (address.isEmpty())
        return std::nullopt;
    for (const QVariantMap &record : TrustedDeviceService::getAll()) {
        if (record.contains(TrustedDeviceService::keyPairingSecret)
            && record.value(TrustedDeviceService::keyLastIp).toString() == address)
            return record.value(TrustedDeviceService::keyName).toString();
    }
    return std::nullopt;
}

std::optional<QByteArray> ProvenPeerService::keyFor(const QString &address)
{
    const auto it = _byAddress.constFind(address);
    if (it == _byAddress.cend())
        return std::nullopt;
    return it->key;
}

std::optional<QByteArray> ProvenPeerService::keyFor(const QString &address, const QString &name)
{
    const auto it = _byAddress.constFind(address);
    if (it == _byAddress.cend() || name.isEmpty() || it->name != name)
        return std::nullopt;
    return it->key;
}

bool ProvenPeerService::takeNonce(const QString &address, const QByteArray &nonce)
{
    const auto it = _byAddress.find(address);
    // False does not always mean a repeat: an address without a proven key has no entry to record
    // the nonce in.
    if (it == _byAddress.end() || it->nonces.contains(nonce))
        return false;
    it->nonces.insert(nonce);
    return true;
}

bool ProvenPeerService::takeSenderKey(const QString &name, const QByteArray &publicKey)
{
    if (name.isEmpty() || publicKey.isEmpty())
        return false;
    SeenKeys &seen = _seenKeys[name];
    if (seen.keys.contains(publicKey))
        return false;
    seen.keys.insert(publicKey);
    seen.order.append(publicKey);
    // The set answers lookups and the list remembers arrival order, so both must shrink together.
    // With 512 keys held, the 513th pushes out the first.
    while (seen.order.size() > kSeenKeysPerDevice)
        seen.keys.remove(seen.order.takeFirst());
    return true;
}

void ProvenPeerService::prune(qint64 now)
{
    _probing.removeIf([now](const auto &it) { return now - it.value() >= kProbeSlotMs; });
    _failedProbes.removeIf([now](const auto &it) { return now - it.value() >= kRetryFailedProbeMs; });
    // The hash has no order, so each round scans it for the smallest time. proveAt prunes after
    // each failure it adds, so normally a single entry is over the bound.
    while (_failedProbes.size() > kMaxFailedProbes) {
        auto oldest = _failedProbes.begin();
        for (auto it = _failedProbes.begin(); it != _failedProbes.end(); ++it) {
            if (it.value() < oldest.value())
                oldest = it;
        }
        _failedProbes.erase(oldest);
    }
    // These entries do not run out with time; they leave when newer ones push the list past 256.
    while (_answeredOrder.size() > kMaxFailedProbes)
        _answeredWithoutProof.remove(_answeredOrder.takeFirst());
}

int ProvenPeerService::probesInFlight()
{
    prune(AppClock::nowMs());
    return int(_probing.size());
}

int ProvenPeerService::failedProbesRemembered()
{
    prune(AppClock::nowMs());
    return int(_failedProbes.size());
}

QCoro::Task<bool> ProvenPeerService::proveAt(QString name, QString address, QString ownName, QString ownIp,
                                             QString platform, quint16 port, QString peerName)
{
    const std::optional<QByteArray> secret = TrustedDeviceService::pairingSecret(name);
    if (!secret || address.isEmpty() || ownName.isEmpty() || ownIp.isEmpty())
        co_return false;
    const qint64 started = AppClock::nowMs();
    prune(started);
    // The slot leaves out the peer name, so asking about a device under its old and its new name
    // at one address uses the same slot.
    const QString slot = name + QLatin1Char('\n') + address;
    if (_probing.contains(slot) || _probing.size() >= kMaxProbes)
        co_return false;
    // The newline ends the name, so slots of a device `Anna` are not counted for `Ann`.
    const QString slotPrefix = name + QLatin1Char('\n');
    int forDevice = 0;
    for (auto it = _probing.cbegin(); it != _probing.cend(); ++it)
        forDevice += it.key().startsWith(slotPrefix) ? 1 : 0;
    if (forDevice >= kProbesPerDevice)
        co_return false;
    const bool renamed = !peerName.isEmpty() && peerName != name;
    const QString proofName = renamed ? peerName : name;
    // For a device `A` answering as `B` at `X` this holds A, B, X, and without a rename A, A, X. A
    // failure under one name therefore does not rest the question under the other.
    const QString failureKey = name + QLatin1Char('\n') + proofName + QLatin1Char('\n') + address;
    if (_failedProbes.contains(failureKey))
        co_return false;
    // Unlike an ordinary failure, this refusal does not end with the 30-second rest.
    if (renamed && _answeredWithoutProof.contains(failureKey))
        co_return false;
    // The same question is not asked again while it is still open, even
    // once its slot has run out (a clock set forward, a slow answer): what
    // the open attempt learns is what keeps it from being asked twice.
    if (_asking.contains(failureKey))
        co_return false;
    // Not while another exchange with that address runs (a send between its
    // /connect-trusted and its last payload): the peer would take this
    // exchange's key for the payloads that still come under the other's.
    // Nothing is learnt and nothing is rested; a later occasion asks again.
    std::optional<PeerExchanges::Hold> exchange = PeerExchanges::tryAcquire(address);
    // Once acquired, the hold lives in the coroutine frame until the coroutine ends, so it spans
    // both requests below.
    if (!exchange) {
        qCDebug(lcPairing).noquote() << QStringLiteral(
                                            "%1 not asked to prove itself at %2: another exchange with it runs")
                                            .arg(proofName, address);
        co_return false;
    }

    // Nothing is awaited between the checks above and these two inserts, so no other attempt on
    // this thread can pass the same checks in between.
    _probing.insert(slot, started);
    _asking.insert(failureKey);
    // Runs at each later co_return and also when the coroutine is destroyed while it waits. The
    // key has no time limit in prune, so one left behind would block this question until a
    // restart.
    const auto askDone = qScopeGuard([failureKey] { _asking.remove(failureKey); });
    const X25519KeyPair keyPair = FileCrypto::generateKeyPair();
    // The challenge of whoever answers there, for the proof to cover: a copy
    // of that proof, played to the device elsewhere, proves nothing. A
    // device that has shown it issues challenges gets no proof without one.
    std::optional<QByteArray> challenge;
    {
        using namespace std::chrono_literals;
        const HttpClientResult discover =
            co_await HttpClient::get(address, port, QString(WireProtocol::PathDiscover), 2s, 2s);
        if (discover.ok() && discover.status == 200)
            challenge = ProofChallenges::fromDiscoverReply(discover.body);
    }
    HttpClientResult reply;
    QByteArray proof;
    // A device that is not expected to send a challenge is still asked without one; its proof then
    // covers an empty value.
    if (challenge || !TrustedDeviceService::expectsProofChallenge(name)) {
        proof = PairingProof::requestProof(*secret, ownName, proofName, keyPair.publicKey, ownIp,
                                           challenge.value_or(QByteArray()));
        HttpClientRequest request =
            WireMessages::connectTrustedRequest(address, port, ownName, ownIp, keyPair.publicKey, platform,
                                                TrustedDeviceService::getType(name), proof, challenge);
        reply = co_await HttpClient::send(std::move(request));
    } else {
        // Nothing was sent. The error lets this case take the same path as a failed request, which
        // frees the slot and records the failure.
        reply.error = HttpClientResult::Error::BadResponse;
    }
    // Only this attempt's own slot: a later attempt may hold it by now.
    if (_probing.value(slot, -1) == started)
        _probing.remove(slot);

    bool proven = false;
    // Acceptance alone is not enough. The expected proof is computed here from the secret, both
    // names, both public keys and the request proof, and must match the one sent back; a reply
    // without a public key leaves the device unproven.
    if (WireMessages::connectTrustedOutcome(reply) == HandshakeOutcome::Success) {
        if (const std::optional<QByteArray> peerKey = WireMessages::replyPublicKey(reply))
            proven = PairingProof::matches(
                PairingProof::replyProof(*secret, ownName, proofName, keyPair.publicKey, *peerKey, proof),
                WireMessages::replyProof(reply));
    }
    if (!proven) {
        _failedProbes.insert(failureKey, AppClock::nowMs());
        // Whoever answered there under the new name without the secret is
        // another device: it is what it says it is, and is not asked again.
        if (renamed && reply.ok() && !_answeredWithoutProof.contains(failureKey)) {
            // The contains test above keeps repeats out of the list, so the set and the list hold
            // the same keys and prune can shorten both in step.
            _answeredWithoutProof.insert(failureKey);
            _answeredOrder.append(failureKey);
        }
        prune(AppClock::nowMs());
        qCDebug(lcPairing).noquote() << QStringLiteral("%1 did not prove itself at %2").arg(proofName, address);
        co_return false;
    }
    _failedProbes.remove(failureKey);
    if (!renamed)
        TrustedDeviceService::updateProvenIp(name, address);
    // Marked after a valid proof only, so an answerer without the secret cannot change whether
    // later attempts insist on a challenge.
    if (challenge)
        TrustedDeviceService::markProofChallenge(name);
    qCDebug(lcPairing).noquote() << (renamed
                                         ? QStringLiteral("%1 proved itself at %2 as %3").arg(name, address, peerName)
                                         : QStringLiteral("%1 proved itself at %2").arg(name, address));
    co_return true;
}

void ProvenPeerService::resetForTest()
{
    _byAddress.clear();
    _probing.clear();
    _asking.clear();
    _failedProbes.clear();
    _answeredWithoutProof.clear();
    _answeredOrder.clear();
    _seenKeys.clear();
}

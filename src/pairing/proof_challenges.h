#pragma once

// Fresh values this device hands out in its "/discover" reply, so that a
// /connect-trusted proof can carry something only this side issued.
//
// Every "/discover" answer carries "challenge": base64 of kChallengeBytes
// random bytes, issued to the address that asked. Another instance of this
// app that holds a pairing secret with us sends it back in the
// /connect-trusted it makes right after, and its proof covers it
// (PairingProof, request v2). A challenge counts only from the address it
// was issued to, within kLifetimeMs, once: it is taken on first use whether
// the proof then holds or not. So a captured request played again, a proof
// made for another address, or one this device's peer sent elsewhere (the
// challenge there was not ours) proves nothing here, across restarts too (a
// restart forgets every challenge).
//
// "/discover" is answered to every sweep, so the table is bounded: at most
// kPerAddress live challenges per address and kMaxChallenges in all, the
// oldest dropped first; expired ones go as new ones are issued.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class ProofChallenges
{
public:
    static constexpr int kChallengeBytes = 18;
    static constexpr qint64 kLifetimeMs = 60'000;
    static constexpr int kPerAddress = 4;
    static constexpr int kMaxChallenges = 1024;

    // A new challenge for `address` (raw bytes); empty for an empty address.
    static QByteArray issue(const QString &address);
    // True when `challenge` was issued to `address`, is still live and was
    // not taken before; it is taken either way.
    static bool take(const QString &address, const QByteArray &challenge);
    // Challenges held now (expired ones dropped first).
    static int held();

    // The decoded "challenge" of a "/discover" reply body; nothing when
    // absent, not text, not base64 or of another length.
    static std::optional<QByteArray> fromDiscoverReply(const QByteArray &body);

    static void resetForTest();

private:
    struct Issued
    {
        QString address;
        QByteArray value;
        qint64 issuedMs = 0;
    };
    static void prune(qint64 now);
    static inline QList<Issued> _issued; // oldest first
};

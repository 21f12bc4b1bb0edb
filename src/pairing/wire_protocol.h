#pragma once

// Constants of the pairing and transfer messages (/connect, /verify,
// /connect-trusted, /filerequest, /receive), shared by the initiating and the
// receiving side.

#include <QByteArrayView>
#include <QLatin1StringView>

#include <chrono>

namespace WireProtocol {

using namespace std::chrono_literals;

// Ports
inline constexpr quint16 ReceiveModePort = 4567; // only while receive mode is on
inline constexpr quint16 BackgroundPort = 4569;  // always on

// The probe every server answers (GET): the sweep, the heartbeat and the
// pairing proofs' challenge.
inline constexpr QLatin1StringView PathDiscover{"/discover"};

// Paths (all POST)
inline constexpr QLatin1StringView PathConnect{"/connect"};
inline constexpr QLatin1StringView PathVerify{"/verify"};
inline constexpr QLatin1StringView PathConnectTrusted{"/connect-trusted"};
inline constexpr QLatin1StringView PathFileRequest{"/filerequest"};
inline constexpr QLatin1StringView PathReceive{"/receive"};

// JSON members
inline constexpr QLatin1StringView KeySenderName{"senderName"};
inline constexpr QLatin1StringView KeySenderIp{"senderIP"};
inline constexpr QLatin1StringView KeyPlatform{"platform"};
inline constexpr QLatin1StringView KeyPin{"pin"};
inline constexpr QLatin1StringView KeyPubKey{"pubKey"};
inline constexpr QLatin1StringView KeyStatus{"status"};
inline constexpr QLatin1StringView KeyEffectiveTrustType{"effectiveTrustType"};
inline constexpr QLatin1StringView KeySenderTrustType{"senderTrustType"};
inline constexpr QLatin1StringView KeyFileName{"fileName"};
inline constexpr QLatin1StringView KeyFileSize{"fileSize"};
// Between two instances of this app: "pairingProof": 1 on /verify and its
// reply says the side derives a pairing secret; "proof" on /connect-trusted
// and its reply carries the HMAC proofs (base64).
inline constexpr QLatin1StringView KeyPairingProof{"pairingProof"};
// Beside "pairingProof": 1, "pairingProofVersion": 2 says the side derives
// the secret from the key agreement's own output (PairingSecretStore). An
// older instance sends "pairingProof": 1 alone and derives it from the
// payload key; both sides use version 2 only when both said so. (Kept apart
// from "pairingProof", which older instances read only as 1.)
inline constexpr QLatin1StringView KeyPairingProofVersion{"pairingProofVersion"};
inline constexpr int PairingProofVersion = 2;
inline constexpr QLatin1StringView KeyProof{"proof"};
// The fresh value of a "/discover" reply (ProofChallenges), and the same
// value sent back in the /connect-trusted whose proof covers it. Plain peers
// ignore both.
inline constexpr QLatin1StringView KeyChallenge{"challenge"};
// Between two instances of this app that resume cut transfers (ResumeWire):
// "pieces": 1 on /connect-trusted and its reply says the side speaks the
// payload in pieces; on /filerequest it asks for it, with "fingerprint" (the
// file's SHA-256, base64), and an acceptance that agrees is JSON with
// "pieces": 1 and "resumeFrom" (plaintext bytes the receiver keeps from an
// earlier cut of the same file). Plain peers ignore all three.
inline constexpr QLatin1StringView KeyPieces{"pieces"};
inline constexpr QLatin1StringView KeyFingerprint{"fingerprint"};
inline constexpr QLatin1StringView KeyResumeFrom{"resumeFrom"};
inline constexpr QLatin1StringView KeyOffersAhead{"offersAhead"};
// Between two such instances only, on the background port: the sender gave
// up a cut transfer ("fileName" and "fingerprint" as offered); the receiver
// drops the prefix it kept of it.
inline constexpr QLatin1StringView PathResumeDiscard{"/resume-discard"};
// On an offer in pieces: a retry the sender made of its own accord, which
// the receiver declines (keeping its prefix) rather than ask anyone about.
inline constexpr QLatin1StringView KeyUnattended{"unattended"};

// Headers (lower case, as the HTTP layer keeps them)
inline constexpr QByteArrayView HeaderContentType{"content-type"};
inline constexpr QByteArrayView HeaderSenderIp{"x-sender-ip"};
inline constexpr QByteArrayView HeaderFileName{"x-filename"};
inline constexpr QByteArrayView HeaderSensitive{"x-sensitive"};
inline constexpr QByteArrayView HeaderNonce{"x-nonce"};

inline constexpr QByteArrayView ContentTypeJson{"application/json"};
inline constexpr QByteArrayView ContentTypeOctetStream{"application/octet-stream"};
inline constexpr QByteArrayView SensitiveValue{"1"};

// Fixed values
inline constexpr QLatin1StringView PlatformUnknown{"unknown"};
inline constexpr QLatin1StringView TrustMyDevice{"mydevice"};
inline constexpr QLatin1StringView TrustFriend{"friend"};
inline constexpr QLatin1StringView StatusVerified{"verified"};
inline constexpr QLatin1StringView StatusConnected{"connected"};
inline constexpr QLatin1StringView DefaultReceivedFileName{"received_file"};

// Reply bodies
inline constexpr QLatin1StringView ReplyWaiting{"waiting"};
inline constexpr QLatin1StringView ReplyWrongPin{"Wrong PIN"};
// Receive mode refuses PINs for a while after too many wrong ones (403,
// which a plain initiator reads as a wrong PIN), and refuses an address
// that gave too many of them itself.
inline constexpr QLatin1StringView ReplyPairingPaused{"Pairing paused"};
inline constexpr QLatin1StringView ReplyTooManyWrongPins{"Too many wrong PINs"};
inline constexpr QLatin1StringView ReplyDemoted{"demoted"};
inline constexpr QLatin1StringView ReplyNotTrustedKey{"not_trusted"};
inline constexpr QLatin1StringView ReplyAccepted{"accepted"};
inline constexpr QLatin1StringView ReplyDeclined{"Declined"};
inline constexpr QLatin1StringView ReplyNotAvailable{"Not available"};
inline constexpr QLatin1StringView ReplyNotTrusted{"Not trusted"};
inline constexpr QLatin1StringView ReplyOk{"ok"};
inline constexpr QLatin1StringView ReplyDecryptionFailed{"Decryption failed"};
// A payload that could not be written (a full disk, say) or whose bytes
// stopped moving: the sender reports the transfer failed.
inline constexpr QLatin1StringView ReplyCouldNotSave{"Could not save"};
inline constexpr QLatin1StringView ReplyTransferFailed{"Transfer failed"};
// A payload of another size than its accepted offer announced (413 when
// longer, 400 when shorter): nothing of it is kept.
inline constexpr QLatin1StringView ReplyLargerThanOffered{"Larger than announced"};
inline constexpr QLatin1StringView ReplyShorterThanOffered{"Shorter than announced"};

// The initiator's time limits: connecting plus sending the request, then
// waiting for the reply. Zero means no limit.
struct TimeLimits
{
    std::chrono::milliseconds send;
    std::chrono::milliseconds reply;
};
inline constexpr TimeLimits ConnectLimits{5s, 5s};
inline constexpr TimeLimits VerifyLimits{10s, 10s};
inline constexpr TimeLimits ConnectTrustedLimits{5s, 5s};
// The reply waits for a person, so only connecting is limited.
inline constexpr TimeLimits FileRequestLimits{5s, 0s};
// A payload of any size streams at the receiver's pace; the /filerequest
// just before it has shown the peer reachable.
inline constexpr TimeLimits ReceiveLimits{0s, 0s};

} // namespace WireProtocol

#pragma once

// Which address each device with a pairing secret has proven, and the key
// agreed in its last proven /connect-trusted exchange.
//
// A saved device with a pairing secret is believed only at its proven
// address (its stored "lastIp", which only a proof moves). Messages that
// name such a device are judged here; the key of its proven exchange is kept
// apart from SecretKeyStore so that no unproven exchange can replace it, and
// each payload nonce is taken once, so a captured /receive cannot be played
// again. The address alone proves nothing: whoever answers there now under
// another name is that other device until a proof says otherwise.

#include <QCoro/QCoroTask>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

class ProvenPeerService
{
public:
    // A proof exchange with `name` at `address` succeeded (either side):
    // "lastIp" becomes `address`, and `key` (if any) is the key payloads from
    // that address must be encrypted with.
    static void prove(const QString &name, const QString &address, const std::optional<QByteArray> &key);

    // True when a message attributed to `name` and arriving from `address`
    // must be ignored: the device holds a pairing secret and `address` is
    // not its proven address. False for devices without a secret.
    static bool refuses(const QString &name, const QString &address);
    // The saved device with a pairing secret whose proven address is
    // `address`, if any. Only for messages that carry no name at all: one
    // that names a device is judged by that name.
    static std::optional<QString> secretHolderAt(const QString &address);

    // The key of the last proven exchange with the device at `address`.
    static std::optional<QByteArray> keyFor(const QString &address);
    // The same, only when that exchange was with the device `name`.
    static std::optional<QByteArray> keyFor(const QString &address, const QString &name);
    // Takes `nonce` for a payload under the current key of `address`: false
    // when it was taken before (a replay).
    static bool takeNonce(const QString &address, const QByteArray &nonce);

    // Asks the device `name` (as this device has it saved) at `address` to
    // prove the pairing secret: a /connect-trusted with our proof, whose
    // answer must carry the matching reply proof. On success `address`
    // becomes its proven address. Used when such a device says it moved
    // (an announce from a new address). One attempt per device at a time,
    // and a failed address is not tried again for a while, so forged
    // announces cannot make this device knock on every door.
    // `peerName`, when set, is the name the peer answers under now (it
    // renamed itself while away): the proofs bind that name instead of the
    // saved one, and a success proves nothing about the saved name's address.
    // Such a question is asked once per name and address: a peer that
    // answered it without the proof is another device that took the
    // address, and is not asked again (one that did not answer is, after
    // the rest).
    // Takes `publicKey`, the sender key of a /connect-trusted from `name`
    // whose proof was valid: false when that key came in a proven exchange
    // from `name` before. A proof carries nothing fresh from this side, so a
    // copy played again from the same address would otherwise be taken as a
    // new exchange; refused, it changes nothing. The last
    // kSeenKeysPerDevice keys of each device are kept, for as long as the
    // app runs.
    static bool takeSenderKey(const QString &name, const QByteArray &publicKey);
    static constexpr int kSeenKeysPerDevice = 512;

    // Bounds of the proof attempts (proveAt): an attempt holds its slot for
    // at most kProbeSlotMs (a responder slower than its time limits no
    // longer counts); a device has at most kProbesPerDevice attempts at once
    // (each at another address, so a slow responder at one address does not
    // keep the device from proving itself at another), all devices together
    // kMaxProbes; failed addresses are rested kRetryFailedProbeMs and at most
    // kMaxFailedProbes of them are remembered (the oldest go first).
    static constexpr qint64 kProbeSlotMs = 12'000;
    static constexpr int kProbesPerDevice = 3;
    static constexpr int kMaxProbes = 16;
    static constexpr qint64 kRetryFailedProbeMs = 30'000;
    static constexpr int kMaxFailedProbes = 256;
    static int probesInFlight();
    static int failedProbesRemembered();

    static QCoro::Task<bool> proveAt(QString name, QString address, QString ownName, QString ownIp, QString platform,
                                     quint16 port, QString peerName = {});

    static void resetForTest();

private:
    struct Entry
    {
        QString name;
        QByteArray key;
        QSet<QByteArray> nonces;
    };
    static inline QHash<QString, Entry> _byAddress;
    struct SeenKeys
    {
        QSet<QByteArray> keys;
        QList<QByteArray> order; // oldest first
    };
    // Drops attempts past their slot and failures past their rest.
    static void prune(qint64 now);
    static inline QHash<QString, qint64> _probing;      // "name\naddress" -> ms the attempt started
    static inline QHash<QString, qint64> _failedProbes; // "name\npeer name\naddress" -> ms of the failure
    static inline QSet<QString> _asking;                // "name\npeer name\naddress" of attempts not yet finished
    static inline QSet<QString> _answeredWithoutProof;  // renamed probes: "name\npeer name\naddress"
    static inline QList<QString> _answeredOrder;        // the same, oldest first
    static inline QHash<QString, SeenKeys> _seenKeys;   // device name -> sender keys of its proven exchanges
};

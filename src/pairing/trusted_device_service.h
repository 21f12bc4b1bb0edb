#pragma once

// The saved ("trusted") devices, kept across restarts in the preference
// "trusted_devices" as a JSON array of records in the order they were added.
// A device is identified by its device name; "lastIp" is only a hint. Every
// operation reads the whole list, changes it and writes it back; a corrupt
// stored value reads as no saved devices and never fails towards callers.

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

class TrustedDeviceService
{
public:
    // Preference key and record members.
    static inline const QString prefKey = QStringLiteral("trusted_devices");
    static inline const QString keyName = QStringLiteral("name");
    static inline const QString keyLabel = QStringLiteral("label");
    static inline const QString keyIcon = QStringLiteral("icon");
    static inline const QString keyType = QStringLiteral("type");
    static inline const QString keyPlatform = QStringLiteral("platform");
    static inline const QString keyLastIp = QStringLiteral("lastIp");
    static inline const QString keyAutoAccept = QStringLiteral("autoAccept");
    // The pairing secret shared with a device paired by PIN with another
    // instance of this app, wrapped by PairingSecretStore (never in the
    // clear). A record that has this member is strict: it reconnects only
    // with a proof, and its "lastIp" moves only through one, even when the
    // wrapped value can no longer be opened (the device must pair again).
    static inline const QString keyPairingSecret = QStringLiteral("pairingSecret");
    // true: the device paired with a secret has shown it issues and answers
    // proof challenges (ProofChallenges): both announced "pairingProofVersion"
    // 2 at the PIN pairing, or a proven exchange with a challenge succeeded.
    // Its /connect-trusted is then believed only with a challenge. Records
    // without it keep the older proof. Replacing the record (a new pairing)
    // drops it.
    static inline const QString keyProofChallenge = QStringLiteral("proofChallenge");

    // Trust types and their icons.
    static inline const QString typeMyDevice = QStringLiteral("mydevice");
    static inline const QString typeFriend = QStringLiteral("friend");
    static inline const QString iconComputer = QStringLiteral("computer");
    static inline const QString iconPerson = QStringLiteral("person");

    // All records, in stored order.
    static QList<QVariantMap> getAll();
    // Replaces any record of `name` by a new one at the end. `platform` is
    // stored only when non-empty and not "unknown".
    static void add(const QString &name, const QString &label, const QString &type,
                    const QString &platform = QString());
    static void remove(const QString &name);
    static bool isTrusted(const QString &name);
    // "mydevice" or "friend"; records without "type" derive it from "icon";
    // "friend" when there is no record.
    static QString getType(const QString &name);
    // The first record whose "lastIp" is `address`; nothing for an empty address.
    static std::optional<QVariantMap> findByIp(const QString &address);
    // For a record with a pairing secret, an address other than the proven
    // one is refused (a claim never moves a proven device).
    static void updateLastIp(const QString &name, const QString &address);
    // The address a proof exchange (or the PIN pairing itself) showed.
    static void updateProvenIp(const QString &name, const QString &address);
    static std::optional<QString> lastIp(const QString &name);
    // The address last given to updateLastIp for `name` in this process.
    static std::optional<QString> cachedLastIp(const QString &name);
    static void updatePlatform(const QString &name, const QString &platform);
    static void updateType(const QString &name, const QString &type);
    static void setAutoAccept(const QString &name, bool flag);
    // True unless the record stores "autoAccept": false.
    static bool getAutoAccept(const QString &name);
    // Renames the device known at `address` (or, failing that, under
    // `knownOldName` when given, i.e. non-null). True when a record changed.
    static bool updateNameByIp(const QString &address, const QString &newName, const QString &knownOldName = QString());
    // Renames the record of `oldName` (and moves it to `address`): for a
    // device whose identity is known by its name, not by whichever record
    // last had that address. True when a record changed.
    static bool renameDevice(const QString &oldName, const QString &newName, const QString &address);


    // Stores `secret` wrapped with the record of `name`; a secret that cannot
    // be wrapped leaves the record strict with an unusable value.
    static void setPairingSecret(const QString &name, const QByteArray &secret);
    static void clearPairingSecret(const QString &name);
    // The record of `name` holds a pairing secret, usable or not.
    static bool hasPairingSecret(const QString &name);
    // The unwrapped secret, or nothing (no secret, or one that cannot be
    // opened any more).
    static std::optional<QByteArray> pairingSecret(const QString &name);
    // Marks the record of `name` (if any) with "proofChallenge": true.
    static void markProofChallenge(const QString &name);
    // The record of `name` has "proofChallenge": true.
    static bool expectsProofChallenge(const QString &name);

    static void resetForTest();

private:
    static QHash<QString, QString> _lastIpCache;
};

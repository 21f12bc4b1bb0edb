/*
 * Keeps the saved devices as ordered JSON records in one preference: each change loads the list,
 * edits a copy and saves the whole. Lookups go by name or by last address and take the first
 * match. Beside the list, a cache holds addresses per name for this process. Records with a
 * pairing secret get extra care, since updateLastIp() does not move their address and a rename has
 * to wrap the secret again.
 */
#include "trusted_device_service.h"

#include "ordered_json.h"
#include "pairing/pairing_log.h"
#include "pairing_secret_store.h"
#include "platform/preferences_store.h"

#include <QDebug>

// Filled by updateLastIp() and updateProvenIp(), also for names that have no record.
QHash<QString, QString> TrustedDeviceService::_lastIpCache;

namespace {

using Records = QList<OrderedJsonObject>;

// The list as stored. Every offer and payload asks about its sender a few
// times: the last text read stays parsed, and is parsed again only when the
// stored text differs.
Records load()
{
    // The list is returned by value, so callers can edit theirs without touching the parsed one.
    // After a save() that changed the text, the comparison below fails and the next load() parses
    // again.
    static QString parsedText;
    static Records parsed;
    const QString text = PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QString());
    if (text.isEmpty())
        return {};
    if (text != parsedText) {
        parsed = OrderedJson::parseObjectArray(text);
        parsedText = text;
    }
    return parsed;
}

void save(const Records &records)
{
    PreferencesStore::setString(TrustedDeviceService::prefKey, OrderedJson::writeObjectArray(records));
}

QString nameOf(const OrderedJsonObject &record)
{
    return record.value(TrustedDeviceService::keyName).toString();
}

// Index of the first record named `name`, or -1.
qsizetype findByName(const Records &records, const QString &name)
{
    for (qsizetype i = 0; i < records.size(); ++i)
        if (nameOf(records[i]) == name)
            return i;
    return -1;
}

qsizetype findByLastIp(const Records &records, const QString &address)
{
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QJsonValue ip = records[i].value(TrustedDeviceService::keyLastIp);
        // The type check matters because a value that is not text would otherwise read as an empty
        // address.
        if (ip.isString() && ip.toString() == address)
            return i;
    }
    return -1;
}

QString iconFor(const QString &type)
{
    return type == TrustedDeviceService::typeMyDevice ? TrustedDeviceService::iconComputer
                                                      : TrustedDeviceService::iconPerson;
}

bool isKnownPlatform(const QString &platform)
{
    return !platform.isEmpty() && platform != QLatin1String("unknown");
}

// Applies `change` to the first record named `name` (if any) and writes the
// list back, changed or not.
template <typename Change>
void updateByName(const QString &name, Change change)
{
    Records records = load();
    const qsizetype i = findByName(records, name);
    // The change runs at once and is not kept, so the callers' lambdas may capture their arguments
    // by reference. A name without a record adds none.
    if (i >= 0)
        change(records[i]);
    save(records);
}

QString orNull(const QString &s)
{
    // For the log line alone: it shows a text that was not given (null) apart from an empty one.
    return s.isNull() ? QStringLiteral("null") : s;
}

// Renames record `i` (none for -1) to `newName` at `address` and writes the
// list; true when it changed.
bool renameAt(Records &records, qsizetype i, const QString &newName, const QString &address)
{
    // An unchanged name returns before the address is set, so this path moves "lastIp" only
    // together with a rename.
    if (i < 0 || nameOf(records[i]) == newName)
        return false;
    // Copied before the record is overwritten, because the secret below opens only under the name
    // it was wrapped for.
    const QString oldName = nameOf(records[i]);
    records[i].set(TrustedDeviceService::keyName, newName);
    records[i].set(TrustedDeviceService::keyLabel, newName);
    records[i].set(TrustedDeviceService::keyLastIp, address);
    // The wrapped secret is bound to the name: wrap it again under the new
    // one. One that cannot be opened stays as it is (strict, unusable).
    if (records[i].contains(TrustedDeviceService::keyPairingSecret)) {
        if (const std::optional<QByteArray> secret = PairingSecretStore::unwrap(
                oldName, records[i].value(TrustedDeviceService::keyPairingSecret).toString())) {
            if (const std::optional<QString> wrapped = PairingSecretStore::wrap(newName, *secret))
                records[i].set(TrustedDeviceService::keyPairingSecret, *wrapped);
        }
    }
    save(records);
    return true;
}

} // namespace

QList<QVariantMap> TrustedDeviceService::getAll()
{
    QList<QVariantMap> out;
    for (const OrderedJsonObject &record : load())
        out.append(record.toVariantMap());
    return out;
}

void TrustedDeviceService::add(const QString &name, const QString &label, const QString &type, const QString &platform)
{
    Records records = load();
    // Removes each record of that name with its address, secret and flags. The new record has just
    // the members set below, so a device added again starts without a secret and is not strict
    // until setPairingSecret() is called.
    records.removeIf([&](const OrderedJsonObject &r) { return nameOf(r) == name; });
    OrderedJsonObject record;
    record.set(keyName, name);
    record.set(keyLabel, label);
    record.set(keyIcon, iconFor(type));
    record.set(keyType, type);
    if (isKnownPlatform(platform))
        record.set(keyPlatform, platform);
    records.append(record);
    save(records);
}

void TrustedDeviceService::remove(const QString &name)
{
    Records records = load();
    records.removeIf([&](const OrderedJsonObject &r) { return nameOf(r) == name; });
    save(records);
}

bool TrustedDeviceService::isTrusted(const QString &name)
{
    return findByName(load(), name) >= 0;
}

QString TrustedDeviceService::getType(const QString &name)
{
    const Records records = load();
    const qsizetype i = findByName(records, name);
    if (i < 0)
        return typeFriend;
    const QJsonValue type = records[i].value(keyType);
    if (type.isString())
        return type.toString();
    // Records of older versions carry only the icon.
    return records[i].value(keyIcon).toString() == iconComputer ? typeMyDevice : typeFriend;
}

std::optional<QVariantMap> TrustedDeviceService::findByIp(const QString &address)
{
    // Without this check an empty argument could match a record whose stored address is empty.
    if (address.isEmpty())
        return std::nullopt;
    const Records records = load();
    const qsizetype i = findByLastIp(records, address);
    if (i < 0)
        return std::nullopt;
    return records[i].toVariantMap();
}

void TrustedDeviceService::updateLastIp(const QString &name, const QString &address)
{
    if (name.isEmpty() || address.isEmpty())
        return;
    Records records = load();
    const qsizetype i = findByName(records, name);
    // A strict record passes only when the claimed address equals the stored one. If it has no
    // "lastIp" yet, every claim is refused, and the first address has to come through
    // updateProvenIp(). The return also comes before the cache is written, so cachedLastIp() does
    // not hand out a refused address.
    if (i >= 0 && records[i].contains(keyPairingSecret) && records[i].value(keyLastIp).toString() != address) {
        qCDebug(lcPairing).noquote()
            << QStringLiteral("%1 is known at its proven address; %2 not taken without a proof").arg(name, address);
        return;
    }
    _lastIpCache.insert(name, address);
    if (i >= 0)
        records[i].set(keyLastIp, address);
    save(records);
}

void TrustedDeviceService::updateProvenIp(const QString &name, const QString &address)
{
    if (name.isEmpty() || address.isEmpty())
        return;
    // The cache is set before the record is looked up, so the address is remembered even for a
    // name without a record. The list itself is written only when the address really differs.
    _lastIpCache.insert(name, address);
    Records records = load();
    const qsizetype i = findByName(records, name);
    if (i < 0 || records[i].value(keyLastIp).toString() == address)
        return;
    records[i].set(keyLastIp, address);
    save(records);
}

std::optional<QString> TrustedDeviceService::lastIp(const QString &name)
{
    const Records records = load();
    const qsizetype i = findByName(records, name);
    if (i < 0 || !records[i].value(keyLastIp).isString())
        return std::nullopt;
    return records[i].value(keyLastIp).toString();
}

void TrustedDeviceService::setPairingSecret(const QString &name, const QByteArray &secret)
{
    const std::optional<QString> wrapped = PairingSecretStore::wrap(name, secret);
    if (!wrapped)
        qCDebug(lcPairing).noquote() << QStringLiteral("Could not store the pairing secret of %1").arg(name);
    // The member is written even when wrapping failed, because updateLastIp() and
    // hasPairingSecret() go by its presence and not by its content. Skipping it would leave the
    // record open to unproven addresses.
    updateByName(name, [&](OrderedJsonObject &r) { r.set(keyPairingSecret, wrapped.value_or(QString())); });
}

void TrustedDeviceService::clearPairingSecret(const QString &name)
{
    Records records = load();
    const qsizetype i = findByName(records, name);
    if (i < 0 || !records[i].contains(keyPairingSecret))
        return;
    // The member is removed and not just emptied, since its presence alone makes the record
    // strict. From here on updateLastIp() accepts new addresses for this device again.
    records[i].remove(keyPairingSecret);
    save(records);
}

bool TrustedDeviceService::hasPairingSecret(const QString &name)
{
    const Records records = load();
    const qsizetype i = findByName(records, name);
    return i >= 0 && records[i].contains(keyPairingSecret);
}

std::optional<QByteArray> TrustedDeviceService::pairingSecret(const QString &name)
{
    const Records records = load();
    const qsizetype i = findByName(records, name);
    if (i < 0 || !records[i].contains(keyPairingSecret))
        return std::nullopt;
    return PairingSecretStore::unwrap(name, records[i].value(keyPairingSecret).toString());
}

void TrustedDeviceService::markProofChallenge(const QString &name)
{
    Records records = load();
    const qsizetype i = findByName(records, name);
    // Compares with a JSON true, so a member of another type, such as the text "true", counts as
    // not set and is replaced. A record already marked is not written again.
    if (i < 0 || records[i].value(keyProofChallenge) == QJsonValue(true))
        return;
    records[i].set(keyProofChallenge, true);
    save(records);
}

bool TrustedDeviceService::expectsProofChallenge(const QString &name)
{
    const Records records = load();
    const qsizetype i = findByName(records, name);
    return i >= 0 && records[i].value(keyProofChallenge) == QJsonValue(true);
}

std::optional<QString> TrustedDeviceService::cachedLastIp(const QString &name)
{
    const auto it = _lastIpCache.constFind(name);
    if (it == _lastIpCache.constEnd())
        return std::nullopt;
    return *it;
}

void TrustedDeviceService::updatePlatform(const QString &name, const QString &platform)
{
    if (!isKnownPlatform(platform))
        return;
    // An unknown platform has returned above, so it does not overwrite one learned earlier.
    updateByName(name, [&](OrderedJsonObject &r) { r.set(keyPlatform, platform); });
}

void TrustedDeviceService::updateType(const QString &name, const QString &type)
{
    updateByName(name, [&](OrderedJsonObject &r) {
        // Type and icon change together, because getType() falls back to the icon when a record
        // has no type.
        r.set(keyType, type);
        r.set(keyIcon, iconFor(type));
    });
}

void TrustedDeviceService::setAutoAccept(const QString &name, bool flag)
{
    updateByName(name, [&](OrderedJsonObject &r) { r.set(keyAutoAccept, flag); });
}

bool TrustedDeviceService::getAutoAccept(const QString &name)
{
    const Records records = load();
    const qsizetype i = findByName(records, name);
    // A name without a record also gives true, so this answer does not tell whether the device is
    // saved; isTrusted() does.
    if (i < 0)
        return true;
    const QJsonValue flag = records[i].value(keyAutoAccept);
    return flag.isBool() ? flag.toBool() : true;
}

bool TrustedDeviceService::updateNameByIp(const QString &address, const QString &newName, const QString &knownOldName)
{
    if (address.isEmpty() || newName.isEmpty())
        return false;
    Records records = load();
    // The address wins over the old name. If record A holds the address and knownOldName is B, A
    // is renamed and B stays. B is looked up only when no record has the address.
    qsizetype i = findByLastIp(records, address);
    if (i < 0 && !knownOldName.isNull())
        i = findByName(records, knownOldName);

    QString lastIp;
    if (i >= 0) {
        const QJsonValue ip = records[i].value(keyLastIp);
        if (ip.isString())
            lastIp = ip.toString();
    }
    qCDebug(lcPairing).noquote() << QStringLiteral("updateNameByIp ip=%1 knownOldName=%2 found=%3 lastIp=%4")
                                        .arg(address, orNull(knownOldName),
                                             i >= 0 ? QStringLiteral("true") : QStringLiteral("false"), orNull(lastIp));

    // With no match i is -1, and renameAt() returns false without writing. A record found by its
    // old name is also moved to the given address.
    return renameAt(records, i, newName, address);
}

bool TrustedDeviceService::renameDevice(const QString &oldName, const QString &newName, const QString &address)
{
    if (oldName.isEmpty() || newName.isEmpty() || address.isEmpty())
        return false;
    Records records = load();
    // Looks up by name alone, so another record that holds this address keeps its name.
    return renameAt(records, findByName(records, oldName), newName, address);
}

void TrustedDeviceService::resetForTest()
{
    // Clears the cache only. The saved list belongs to PreferencesStore, and the parsed copy in
    // load() renews itself when the stored text differs.
    _lastIpCache.clear();
}

// Facts about reconnection proofs that no screen shows: which saved devices
// hold a pairing secret (as a fingerprint, never the secret), their proven
// addresses, and the wrapping key file's mode.

#include "test_facts.h"

#include "pairing/pairing_secret_store.h"
#include "pairing/trusted_device_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// "pairingSecrets": one entry per saved device: {"name", "hasSecret",
// "usable", "lastIp", "fingerprint"}; the fingerprint (hex of the first 8
// bytes of SHA-256 of the secret) is equal on both ends of a pairing exactly
// when they derived the same secret.
const TestFacts::Registration secretsFact(QStringLiteral("pairingSecrets"), [](const QJsonValue &) -> QJsonValue {
    QJsonArray out;
    for (const QVariantMap &record : TrustedDeviceService::getAll()) {
        const QString name = record.value(TrustedDeviceService::keyName).toString();
        const std::optional<QByteArray> secret = TrustedDeviceService::pairingSecret(name);
        out.append(QJsonObject{{QStringLiteral("name"), name},
                               {QStringLiteral("hasSecret"), TrustedDeviceService::hasPairingSecret(name)},
                               {QStringLiteral("usable"), secret.has_value()},
                               {QStringLiteral("lastIp"), TrustedDeviceService::lastIp(name).value_or(QString())},
                               {QStringLiteral("fingerprint"),
                                secret ? QJsonValue(QString::fromLatin1(
                                    QCryptographicHash::hash(*secret, QCryptographicHash::Sha256).left(8).toHex()))
                                       : QJsonValue(QJsonValue::Null)}});
    }
    return out;
});

// "wrapKeyFile": {"path", "exists", "mode"} of the wrapping key file, the
// mode as the octal permission bits ("600").
const TestFacts::Registration keyFileFact(QStringLiteral("wrapKeyFile"), [](const QJsonValue &) -> QJsonValue {
    const QString path = PairingSecretStore::keyFilePath();
    const QFileDevice::Permissions p = QFile::permissions(path);
    int mode = 0;
    const QPair<QFileDevice::Permission, int> bits[] = {
        {QFileDevice::ReadOwner, 0400}, {QFileDevice::WriteOwner, 0200}, {QFileDevice::ExeOwner, 0100},
        {QFileDevice::ReadGroup, 040},  {QFileDevice::WriteGroup, 020},  {QFileDevice::ExeGroup, 010},
        {QFileDevice::ReadOther, 04},   {QFileDevice::WriteOther, 02},   {QFileDevice::ExeOther, 01}};
    for (const auto &[flag, value] : bits)
        if (p & flag)
            mode |= value;
    return QJsonObject{{QStringLiteral("path"), path},
                       {QStringLiteral("exists"), QFile::exists(path)},
                       {QStringLiteral("mode"), QString::number(mode, 8)}};
});

} // namespace

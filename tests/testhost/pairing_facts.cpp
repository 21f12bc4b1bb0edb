// Facts about pairing state that no screen shows: the keys held for peers,
// the sessions, and the saved devices as the stores give them.

#include "test_facts.h"

#include "core/app_core.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "ui/main_page/main_page_state.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

namespace {

// Hex of the first 8 bytes of SHA-256 of `key`: equal on both ends of a
// pairing exactly when they agreed on the same key, without the key itself
// ever leaving the process.
QJsonValue fingerprint(const std::optional<QByteArray> &key)
{
    if (!key || key->isEmpty())
        return QJsonValue::Null;
    return QString::fromLatin1(QCryptographicHash::hash(*key, QCryptographicHash::Sha256).left(8).toHex());
}

// "keyFingerprint" {ip}: fingerprint of the key SecretKeyStore holds for the
// address, or null. {"session": true} instead gives the receive-mode
// session key of the running core (AppCore::_sessionKey).
const TestFacts::Registration
    keyFingerprintFact(QStringLiteral("keyFingerprint"), [](const QJsonValue &args) -> QJsonValue {
        if (args.isString())
            return fingerprint(SecretKeyStore::get(args.toString()));
        if (args.toObject().value(QStringLiteral("session")).toBool()) {
            if (!AppCore::instance())
                throw TestFacts::Error{QStringLiteral("no core running")};
            return fingerprint(AppCore::instance()->_sessionKey);
        }
        throw TestFacts::Error{QStringLiteral("keyFingerprint needs an address or {\"session\": true}")};
    });

// "sessionPair": the sender-side session, or null when there is none.
const TestFacts::Registration sessionPairFact(QStringLiteral("sessionPair"), [](const QJsonValue &) -> QJsonValue {
    if (!SessionPair::isConnected())
        return QJsonValue::Null;
    return QJsonObject{{QStringLiteral("ip"), SessionPair::peerIp().value_or(QString())},
                       {QStringLiteral("name"), SessionPair::peerName().value_or(QString())},
                       {QStringLiteral("trusted"), SessionPair::isTrusted()}};
});

// "trustedDevices": TrustedDeviceService::getAll() as a JSON array.
const TestFacts::Registration trustedDevicesFact(QStringLiteral("trustedDevices"),
                                                 [](const QJsonValue &) -> QJsonValue {
                                                     QJsonArray out;
                                                     for (const QVariantMap &record : TrustedDeviceService::getAll())
                                                         out.append(QJsonObject::fromVariantMap(record));
                                                     return out;
                                                 });

// "devicePlatforms": device name -> platform of every device the sweeps
// of the page shown have seen, whether or not it was offered for pairing.
const TestFacts::Registration
    devicePlatformsFact(QStringLiteral("devicePlatforms"), [](const QJsonValue &) -> QJsonValue {
        if (!MainPageState::_instance)
            throw TestFacts::Error{QStringLiteral("no main page shown")};
        return QJsonObject::fromVariantMap(MainPageState::_instance->core()._devicePlatforms);
    });

} // namespace

// Test-host controls for the fault tests (tests/lab/test_faults_e2e.py):
// a shorter stall limit for transfers, so that a transfer whose bytes stop
// moving fails in seconds rather than a minute, and the history as it lies
// in the preferences store (what a restarted instance read from disk).

#include "test_facts.h"
#include "testhost_log.h"

#include "core/receive_service.h"
#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"
#include "ui/connection_page/connection_page_state.h"
#include "ui/main_page/main_page_state.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// WN_STALL_LIMIT_MS (test use only): the stall limit, in milliseconds, of
// both sides of a transfer, read once when the application starts; unset,
// empty or not a positive number keeps the shipped 60 seconds.
void applyStallLimitOverride()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("WN_STALL_LIMIT_MS", &ok);
    if (!ok || ms <= 0)
        return;
    const std::chrono::milliseconds limit(ms);
    ReceiveService::_transferStallLimit = limit;
    ConnectionPageState::_transferStallLimit = limit;
    qCDebug(lcTestHost).noquote() << "transfer stall limit" << ms << "ms";
}

// "stallLimit": the stall limit in force on the receiving and the sending
// side, in milliseconds.
const TestFacts::Registration stallFact(QStringLiteral("stallLimit"), [](const QJsonValue &) -> QJsonValue {
    return QJsonObject{{QStringLiteral("receive"), qint64(ReceiveService::_transferStallLimit.count())},
                       {QStringLiteral("send"), qint64(ConnectionPageState::_transferStallLimit.count())}};
});

// "storedHistory": every "conn_hist_" entry of the preferences store, by
// device name, each record read as the history reads it. Fails naming the
// first entry that does not read.
const TestFacts::Registration storedFact(QStringLiteral("storedHistory"), [](const QJsonValue &) -> QJsonValue {
    QJsonObject out;
    for (const QString &key : PreferencesStore::keys()) {
        if (!key.startsWith(TransferHistory::keyPrefix))
            continue;
        const std::optional<QString> text = PreferencesStore::getString(key);
        const QJsonDocument doc = QJsonDocument::fromJson(text.value_or(QString()).toUtf8());
        if (!text || !doc.isArray())
            throw TestFacts::Error{QStringLiteral("%1 is not a JSON array").arg(key)};
        QJsonArray records;
        for (const QJsonValue &v : doc.array()) {
            const std::optional<TransferRecord> r = TransferRecord::fromJson(v.toObject());
            if (!v.isObject() || !r)
                throw TestFacts::Error{QStringLiteral("%1 holds a malformed record").arg(key)};
            records.append(QJsonObject{{QStringLiteral("fileName"), r->fileName},
                                       {QStringLiteral("filePath"), r->filePath},
                                       {QStringLiteral("fileSize"), r->fileSize},
                                       {QStringLiteral("sent"), r->sent},
                                       {QStringLiteral("failed"), r->failed}});
        }
        out.insert(key.mid(TransferHistory::keyPrefix.size()), records);
    }
    return out;
});

} // namespace

Q_COREAPP_STARTUP_FUNCTION(applyStallLimitOverride)

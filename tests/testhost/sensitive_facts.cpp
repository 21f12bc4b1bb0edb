// Facts for the timed deletion of sensitive texts: the texts still held in
// memory, the records with their times, and one control no driver could
// otherwise reach, the app's clock (so a run need not wait five minutes).

#include "test_facts.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// "clock" {advanceMs?}: moves the app's clock on by `advanceMs` (which
// freezes it there and runs every deletion that has come due), then gives
// the clock's time in milliseconds since the epoch.
const TestFacts::Registration clockFact(QStringLiteral("clock"), [](const QJsonValue &args) -> QJsonValue {
    const QJsonValue advance = args.toObject().value(QStringLiteral("advanceMs"));
    if (!advance.isUndefined()) {
        if (!advance.isDouble() || advance.toInteger(-1) < 0)
            throw TestFacts::Error{QStringLiteral("advanceMs must be a whole number of milliseconds, 0 or more")};
        AppClock::advanceForTest(advance.toInteger());
    }
    return AppClock::nowMs();
});

// "sensitiveContent" {timeMs}: the text held for the transfer at `timeMs`,
// or null once deleted.
const TestFacts::Registration contentFact(QStringLiteral("sensitiveContent"), [](const QJsonValue &args) -> QJsonValue {
    const QJsonValue ms = args.toObject().value(QStringLiteral("timeMs"));
    if (!ms.isDouble())
        throw TestFacts::Error{QStringLiteral("timeMs must be a number")};
    const std::optional<QString> text = SensitiveDeleteService::getContent(ms.toInteger());
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
});

// "sensitiveRecords" device?: the sensitive records in memory (newest
// first), of one peer when a device name is given, with their times.
const TestFacts::Registration recordsFact(QStringLiteral("sensitiveRecords"), [](const QJsonValue &args) -> QJsonValue {
    const QString device = args.toString();
    QJsonArray records;
    for (const TransferRecord &r : TransferHistory::records()) {
        if (!r.isSensitive || (!device.isEmpty() && r.otherDevice != device))
            continue;
        records.append(QJsonObject{{QStringLiteral("fileName"), r.fileName},
                                   {QStringLiteral("otherDevice"), r.otherDevice},
                                   {QStringLiteral("sent"), r.sent},
                                   {QStringLiteral("filePath"), r.filePath},
                                   {QStringLiteral("timeMs"), r.timeMs()},
                                   {QStringLiteral("sensitiveDeleted"), r.sensitiveDeleted}});
    }
    return records;
});

// "sensitivePending": the keys of the deletions still pending in the
// preferences store.
const TestFacts::Registration pendingFact(QStringLiteral("sensitivePending"), [](const QJsonValue &) -> QJsonValue {
    QJsonArray keys;
    for (const QString &key : PreferencesStore::keys())
        if (key.startsWith(SensitiveDeleteService::keyPrefix))
            keys.append(key);
    return keys;
});

} // namespace

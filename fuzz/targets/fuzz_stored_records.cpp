// Readers of what the app keeps in its preferences store, which other
// instances of the app (other versions, a damaged disk) may have written:
// the saved-device and connection record arrays, the history arrays and
// their times, text lists (revoked devices, used folders) and pending
// sensitive deletions.
//
// Input: a selector byte, then the stored text (UTF-8; with bit 3 of the
// selector, UTF-16 code units, unpaired surrogates included).
//   0 record array (saved devices)   1 history array   2 text list
//   3 connection windows   4 pending deletion (key, a 0 byte, value)
//   5 a history time
//
// Whatever a reader accepts, the app's own writer stores in a form the same
// reader reads back as the same value, and writing that again changes
// nothing.

#include "fuzz_support.h"

#include "pairing/active_connection_service.h"
#include "pairing/ordered_json.h"
#include "platform/preferences_store.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"

#include <ctime>

namespace {

bool validUtf16(const QString &text)
{
    return throughUtf8(text) == text;
}

void fuzzRecordArray(const QString &text)
{
    const QList<OrderedJsonObject> first = OrderedJson::parseObjectArray(text);
    const QString written = OrderedJson::writeObjectArray(first);
    const QList<OrderedJsonObject> second = OrderedJson::parseObjectArray(written);
    FUZZ_CHECK(second.size() == first.size());
    FUZZ_CHECK(OrderedJson::writeObjectArray(second) == written);
    for (qsizetype i = 0; i < first.size(); ++i) {
        const QStringList keys = first[i].keys();
        bool plain = true;
        for (const QString &key : keys)
            plain = plain && validUtf16(key);
        // Members keep their order through a rewrite.
        if (plain)
            FUZZ_CHECK(second[i].keys() == keys);
        first[i].toVariantMap();
    }
}

void fuzzHistory(const QString &text)
{
    const auto first = TransferHistory::decodeStored(text);
    if (!first)
        return;
    const auto second = TransferHistory::decodeStored(TransferHistory::encodeStored(*first));
    // A record that was read can be written and read again.
    FUZZ_CHECK(second && second->size() == first->size());
    for (qsizetype i = 0; i < first->size(); ++i) {
        const TransferRecord &a = first->at(i);
        const TransferRecord &b = second->at(i);
        FUZZ_CHECK(b.fileName == throughUtf8(a.fileName));
        FUZZ_CHECK(b.filePath == throughUtf8(a.filePath));
        FUZZ_CHECK(b.otherDevice == throughUtf8(a.otherDevice));
        FUZZ_CHECK(b.contentUri.has_value() == a.contentUri.has_value());
        FUZZ_CHECK(b.fileSize == a.fileSize);
        FUZZ_CHECK(b.time == a.time && b.timeMicros == a.timeMicros);
        FUZZ_CHECK(b.sent == a.sent && b.failed == a.failed && b.isSensitive == a.isSensitive
                   && b.sensitiveDeleted == a.sensitiveDeleted && b.isSystemMessage == a.isSystemMessage
                   && b.userFile == a.userFile);
        a.sizeLabel();
        a.timeLabel();
    }
    FUZZ_CHECK(TransferHistory::encodeStored(*second) == TransferHistory::encodeStored(*first));
}

void fuzzTextList(const QString &text)
{
    const auto list = PreferencesStore::decodeTextList(text);
    if (!list)
        return;
    const auto back = PreferencesStore::decodeTextList(PreferencesStore::encodeTextList(*list));
    FUZZ_CHECK(back && back->size() == list->size());
    for (qsizetype i = 0; i < list->size(); ++i)
        FUZZ_CHECK(back->at(i) == throughUtf8(list->at(i)));
}

void fuzzConnectionWindows(const QString &text)
{
    const QList<OrderedJsonObject> entries = OrderedJson::parseObjectArray(text);
    for (const OrderedJsonObject &entry : entries)
        ActiveConnectionService::windowEndMs(entries, entry.value(ActiveConnectionService::keyIp).toString());
}

void fuzzPendingDeletion(const QString &key, const QString &value)
{
    const auto entry = SensitiveDeleteService::parseStoredEntry(key, value);
    if (!entry)
        return;
    const auto back = SensitiveDeleteService::parseStoredEntry(
        SensitiveDeleteService::keyPrefix + QString::number(entry->transferTimeMs),
        SensitiveDeleteService::storedEntryValue(entry->otherDevice, entry->expiryMs));
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->transferTimeMs == entry->transferTimeMs);
    FUZZ_CHECK(back->otherDevice == throughUtf8(entry->otherDevice));
    FUZZ_CHECK(back->expiryMs == entry->expiryMs);
}

void fuzzTime(const QString &text)
{
    int micros = -1;
    const QDateTime time = TransferRecord::parseTime(text, &micros);
    FUZZ_CHECK(micros >= 0 && micros <= 999);
    if (!time.isValid())
        return;
    const QString written = TransferRecord::formatTime(time, micros);
    int microsBack = -1;
    const QDateTime back = TransferRecord::parseTime(written, &microsBack);
    FUZZ_CHECK(back.isValid());
    FUZZ_CHECK(back == time && microsBack == micros);
    FUZZ_CHECK(TransferRecord::formatTime(back, microsBack) == written);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Stored times are local: one fixed zone keeps every run alike.
    qputenv("TZ", "UTC");
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t selector = in.byte();
    const bool utf16 = selector & 8;
    const auto text = [utf16](const QByteArray &bytes) { return utf16 ? utf16Text(bytes) : QString::fromUtf8(bytes); };
    switch (selector & 7) {
    case 0: fuzzRecordArray(text(in.rest())); break;
    case 1: fuzzHistory(text(in.rest())); break;
    case 2: fuzzTextList(text(in.rest())); break;
    case 3: fuzzConnectionWindows(text(in.rest())); break;
    case 4: {
        const QByteArray key = in.until('\0');
        fuzzPendingDeletion(text(key), text(in.rest()));
        break;
    }
    default: fuzzTime(text(in.rest())); break;
    }
    return 0;
}

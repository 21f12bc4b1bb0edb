#pragma once

// The history of every transfer, per peer. All records loaded in this run sit
// in one list, newest first; each peer's records are stored as one JSON array
// under "conn_hist_{device name}" in the preferences store (the set of such
// keys is the set of peers with a history; other instances may have written
// them).
//
// Nothing is ever lost from the store: before the first save for a peer in a
// run, that peer's stored array is merged into memory. A stored array that
// cannot be read is not overwritten: it is moved aside to
// "broken_hist_{ms}_{device name}" (logged) and the peer starts afresh.
// Saves of one peer reach the store in the order they were started, and a
// burst of adds is coalesced into one write (flushed on the next turn of the
// event loop, and before the application quits). The first save of a peer in
// a run writes its whole array; later saves send only the records added
// since, which the store puts in front of the stored ones, until anything
// else changes that peer's records or their order (then the next save
// writes the whole array again).
//
// Store work never fails towards callers.

#include "storage/transfer_record.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class TransferHistory
{
public:
    static inline const QString keyPrefix = QStringLiteral("conn_hist_");
    static inline const QString brokenKeyPrefix = QStringLiteral("broken_hist_");

    // The one change hook (a page on screen installs it and clears it when it
    // closes, if it still holds its own callback).
    static std::function<void()> onNewRecord;

    // Inserts at the front, calls onNewRecord, then saves the peer's list
    // without waiting (coalesced with other adds of this turn).
    static void add(const TransferRecord &record);
    // Writes the peer's list as it is when the write happens.
    static QCoro::Task<> saveForDevice(QString deviceName);
    // Merges the peer's stored array (nothing when absent or malformed), then
    // sorts newest first.
    static QCoro::Task<> loadForDevice(QString deviceName);
    // Merges every stored "conn_hist_" array in the store's key order; stops
    // at the first malformed one (keeping what came before, unsorted).
    static QCoro::Task<> loadAll();
    // A copy of the in-memory list, newest first.
    static QList<TransferRecord> records();
    // Puts `updated` in the place of the record equal to `old` (same time,
    // name, peer and file), calls onNewRecord and saves at once. False when
    // no such record is left.
    static bool replace(const TransferRecord &old, const TransferRecord &updated);
    // Removes every record of the same transfer, calls onNewRecord, saves,
    // then deletes the record's file when this app saved it.
    static QCoro::Task<> remove(TransferRecord record);
    // Deletes the files this app saved for the records in memory, removes
    // every "conn_hist_" entry and empties the list. No hook call.
    static QCoro::Task<> clear();
    // Moves the peer's records to the new name and drops the old entry.
    static QCoro::Task<> renameDevice(QString oldName, QString newName);
    // The sensitive text sent or received at `transferTimeMs` is gone: its
    // record (in memory and in `otherDevice`'s stored array) becomes a
    // placeholder.
    static QCoro::Task<> markSensitiveDeleted(qint64 transferTimeMs, QString otherDevice);

    // Whether `record`'s file is one this app wrote (a received file or the
    // copy of a sent one) and so may be deleted with the record; a user's
    // own source file never is.
    static bool ownsFile(const TransferRecord &record);

    // A peer's stored array, every element a well-formed record; nothing
    // when any part of it is not. And the stored form of a list.
    static std::optional<QList<TransferRecord>> decodeStored(const QString &text);
    static QString encodeStored(const QList<TransferRecord> &records);

    // Writes every save that add() left pending, now.
    static void flushPendingSaves();

    // Test control: called with the key of every history entry written to
    // the preferences store; an empty function removes it.
    static void setStoreWriteHookForTest(std::function<void(const QString &key)> hook);
    static void resetForTest();
};

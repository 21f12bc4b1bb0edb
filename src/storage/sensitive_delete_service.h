#pragma once

// Texts sent or received as sensitive live only in memory and are deleted
// five minutes after their transfer. The transfer time in whole milliseconds
// since the epoch (the `time` of the text's history record) keys everything.
//
// A pending deletion is also kept in the preferences store as
// "sdel_{transferTimeMs}" → {"otherDevice": name, "expiryMs": ms}, so that a
// deletion cut short by the process ending is carried out at the next start
// (resumePending): the text itself did not survive, so its record is marked
// deleted at once.
//
// Deletion times follow AppClock: a deletion is due when the clock reaches
// its expiry or when its delay has passed on the monotonic clock, whichever
// comes first, so moving the clock in a test (or the lab) runs due deletions
// at once, and a wall clock set back does not keep a text readable longer.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

class SensitiveDeleteService
{
public:
    static inline const QString keyPrefix = QStringLiteral("sdel_");
    static constexpr qint64 deleteAfterMs = 300'000;

    // Keeps `text` readable under `transferTimeMs` (replacing an earlier one).
    static void storeContent(qint64 transferTimeMs, const QString &text);
    // The text, or nothing once deleted (or after a restart).
    static std::optional<QString> getContent(qint64 transferTimeMs);
    // Persists the pending deletion and arms it for transferTimeMs + 5 min.
    static QCoro::Task<> schedule(QString otherDevice, qint64 transferTimeMs);
    // Carries out every pending deletion left by an earlier run; called once
    // at start-up, not awaited.
    static QCoro::Task<> resumePending();

    // Arms a deletion for `expiryMs`, or runs it now when that has passed.
    // An armed deletion cannot be cancelled.
    static void _arm(qint64 transferTimeMs, QString otherDevice, qint64 expiryMs);
    // Drops the text, marks its record deleted and removes the stored entry.
    static QCoro::Task<> _deleteNow(qint64 transferTimeMs, QString otherDevice);

    // Runs every armed deletion that is due by AppClock (or by its elapsed
    // delay). Called by the timer and whenever a test moves the clock.
    static void recheckDue();

    // A stored pending deletion: key "sdel_{transferTimeMs}", value
    // {"otherDevice", "expiryMs"}. Nothing when the key or value is not one
    // this app wrote.
    struct PendingEntry
    {
        qint64 transferTimeMs = 0;
        QString otherDevice;
        qint64 expiryMs = 0;
    };
    static std::optional<PendingEntry> parseStoredEntry(const QString &key, const QString &value);
    static QString storedEntryValue(const QString &otherDevice, qint64 expiryMs);

    // Forgets every text and armed deletion (tests).
    static void resetForTest();
    // Test view: how many deletions are armed.
    static int armedCountForTest();

private:
    static QHash<qint64, QString> _liveContent;
};

/*
 * Holds short-lived texts in memory and deletes each at its expiry, even across a restart.
 * Scheduling writes a preferences entry, then puts the deletion in a process-wide list served by
 * one single-shot timer. When the timer fires, or a test moves the clock, due deletions leave the
 * list and run, and the timer is set for the nearest one left. At start-up the stored entries are
 * read back and either carried out or armed again. The list and timer have no locking, so calls
 * belong on one thread with an event loop.
 */
#include "storage/sensitive_delete_service.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/storage_log.h"
#include "storage/transfer_history.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QtNumeric>

#include <algorithm>
#include <climits>
#include <limits>
#include <vector>

QHash<qint64, QString> SensitiveDeleteService::_liveContent;

namespace {

void logLine(const QString &message)
{
    qCDebug(lcStorage).noquote() << message;
}

QString entryKey(qint64 transferTimeMs)
{
    return SensitiveDeleteService::keyPrefix + QString::number(transferTimeMs);
}

// {"otherDevice": ..., "expiryMs": ...} in this member order (QJsonObject
// would sort them).
QString entryJson(const QString &otherDevice, qint64 expiryMs)
{
    // Wrapping the name in a one-element array lets QJsonDocument do the quoting and escaping;
    // dropping the first and last byte, the brackets, turns ["Ann"] into "Ann" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{otherDevice}).toJson(QJsonDocument::Compact);
    const QString name = QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
    // The two-argument arg() fills both places in one pass, so a device name that contains "%2" is
    // not itself substituted.
    return QStringLiteral("{\"otherDevice\":%1,\"expiryMs\":%2}").arg(name, QString::number(expiryMs));
}

using PendingEntry = SensitiveDeleteService::PendingEntry;

} // namespace

// Expects a key that starts with keyPrefix: the prefix is cut by length, not checked here, so the
// caller filters keys first.
std::optional<PendingEntry> SensitiveDeleteService::parseStoredEntry(const QString &key, const QString &value)
{
    bool numeric = false;
    const qint64 ms = key.mid(SensitiveDeleteService::keyPrefix.size()).toLongLong(&numeric, 10);
    if (!numeric)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(value.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue device = o.value(QStringLiteral("otherDevice"));
    const QJsonValue expiry = o.value(QStringLiteral("expiryMs"));
    // Accepts whole numbers only. For 1.5 toInteger() gives 0, which differs from 1.5, so the
    // entry is refused; 300000 compares equal and passes.
    if (!device.isString() || !expiry.isDouble() || double(expiry.toInteger()) != expiry.toDouble())
        return std::nullopt;
    return PendingEntry{ms, device.toString(), expiry.toInteger()};
}

QString SensitiveDeleteService::storedEntryValue(const QString &otherDevice, qint64 expiryMs)
{
    return entryJson(otherDevice, expiryMs);
}

namespace {

// The armed deletions of this run and the one timer that wakes for the
// nearest of them. A deletion is due when AppClock reaches its expiry or
// when its delay has passed on the monotonic clock.
struct Armed
{
    qint64 transferTimeMs;
    QString otherDevice;
    qint64 expiryMs;
    // Fixed when the deletion is armed; later moves of the wall clock do not shift it.
    QDeadlineTimer deadline;
};

struct Timers
{
    std::vector<Armed> armed;
    QTimer *timer = nullptr;
    bool listening = false;
};

Timers &timers()
{
    static Timers t;
    return t;
}

bool isDue(const Armed &a, qint64 nowMs)
{
    return a.expiryMs <= nowMs || a.deadline.hasExpired();
}

// Sets the timer for the nearest deletion. Call it after every change to the list; starting a
// running timer replaces its earlier wait.
void rearm()
{
    Timers &t = timers();
    if (t.armed.empty()) {
        if (t.timer)
            t.timer->stop();
        return;
    }
    if (!t.timer) {
        t.timer = new QTimer;
        t.timer->setSingleShot(true);
        t.timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(t.timer, &QTimer::timeout, [] { SensitiveDeleteService::recheckDue(); });
    }
    if (!t.listening) {
        // A test that moves the clock sees due deletions run at once.
        t.listening = true;
        AppClock::onMovedForTest([] { SensitiveDeleteService::recheckDue(); });
    }
    const qint64 now = AppClock::nowMs();
    qint64 wait = LLONG_MAX;
    for (const Armed &a : t.armed)
        wait = std::min({wait, a.expiryMs - now, a.deadline.remainingTime()});
    // An overdue deletion gives a wait of 0. QTimer takes an int, so a wait beyond INT_MAX ms
    // (about 24.8 days) is cut short; that early wake finds nothing due and arms the timer again.
    t.timer->start(int(std::clamp<qint64>(wait, 0, INT_MAX)));
}

} // namespace

void SensitiveDeleteService::storeContent(qint64 transferTimeMs, const QString &text)
{
    _liveContent.insert(transferTimeMs, text);
    // Logs the length only, which keeps the text itself out of the log.
    logLine(QStringLiteral("storeContent key=%1 length=%2").arg(transferTimeMs).arg(text.size()));
}

std::optional<QString> SensitiveDeleteService::getContent(qint64 transferTimeMs)
{
    const auto it = _liveContent.constFind(transferTimeMs);
    if (it == _liveContent.cend())
        return std::nullopt;
    return *it;
}

QCoro::Task<> SensitiveDeleteService::schedule(QString otherDevice, qint64 transferTimeMs)
{
    logLine(QStringLiteral("schedule() called transferTimeMs=%1").arg(transferTimeMs));
    const qint64 expiryMs = transferTimeMs + deleteAfterMs;
    // Stored before arming: for an old transfer _arm() starts the deletion at once, and an entry
    // written after that would be left behind.
    PreferencesStore::setString(entryKey(transferTimeMs), entryJson(otherDevice, expiryMs));
    _arm(transferTimeMs, otherDevice, expiryMs);
    co_return;
}

void SensitiveDeleteService::_arm(qint64 transferTimeMs, QString otherDevice, qint64 expiryMs)
{
    // A stored expiry may be any 64-bit number: the difference saturates
    // rather than overflow into a deletion that never comes.
    qint64 delay = 0;
    // A subtraction can overflow only when the signs differ, so the sign of expiryMs tells which
    // end to saturate to. The lowest value becomes a negative delay and is deleted at once.
    if (qSubOverflow(expiryMs, AppClock::nowMs(), &delay))
        delay = expiryMs < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    logLine(QStringLiteral("_arm() called, delayMs=%1").arg(delay));
    if (delay <= 0) {
        _deleteNow(transferTimeMs, otherDevice);
        return;
    }
    timers().armed.push_back({transferTimeMs, otherDevice, expiryMs, QDeadlineTimer(delay, Qt::PreciseTimer)});
    rearm();
}

// Takes the name by value because the coroutine may outlive the caller's copy, such as the local
// list in recheckDue(). The text goes before the first suspension, so getContent() finds nothing
// from then on.
QCoro::Task<> SensitiveDeleteService::_deleteNow(qint64 transferTimeMs, QString otherDevice)
{
    logLine(QStringLiteral("_deleteNow called for transferTimeMs=%1").arg(transferTimeMs));
    _liveContent.remove(transferTimeMs);
    // Several deletions may interleave: markSensitiveDeleted reads and writes
    // the peer's stored array without suspending, and the store's reads see
    // every earlier write at once, so no marking is lost.
    co_await TransferHistory::markSensitiveDeleted(transferTimeMs, otherDevice);
    // Removed last, so that a process ending during the marking leaves the entry for
    // resumePending().
    PreferencesStore::remove(entryKey(transferTimeMs));
}

void SensitiveDeleteService::recheckDue()
{
    Timers &t = timers();
    const qint64 now = AppClock::nowMs();
    std::vector<Armed> due;
    // Due deletions leave the shared list before any of them runs, so a nested call cannot start
    // one twice or disturb the loop. With expiries 500, 100 and 900 at time 600, 900 stays armed
    // and 100 runs before 500.
    const auto firstDue =
        std::stable_partition(t.armed.begin(), t.armed.end(), [now](const Armed &a) { return !isDue(a, now); });
    std::move(firstDue, t.armed.end(), std::back_inserter(due));
    t.armed.erase(firstDue, t.armed.end());
    std::stable_sort(due.begin(), due.end(), [](const Armed &a, const Armed &b) { return a.expiryMs < b.expiryMs; });
    for (const Armed &a : due)
        _deleteNow(a.transferTimeMs, a.otherDevice);
    rearm();
}

QCoro::Task<> SensitiveDeleteService::resumePending()
{
    const QStringList keys = PreferencesStore::keys();
    for (const QString &key : keys) {
        if (!key.startsWith(keyPrefix))
            continue;
        const std::optional<QString> value = PreferencesStore::getString(key);
        // A key that vanished since the list was taken is skipped; one that is still there but
        // yields no string counts as malformed below.
        if (!value && !PreferencesStore::contains(key))
            continue;
        const std::optional<PendingEntry> entry = value ? parseStoredEntry(key, *value) : std::nullopt;
        if (!entry) {
            // An entry we cannot read would otherwise stay forever; its text
            // did not survive the restart anyway.
            logLine(QStringLiteral("resumePending: malformed entry %1 removed").arg(key));
            PreferencesStore::remove(key);
            continue;
        }
        // The text decides, not the expiry: without it the record is marked even when the expiry
        // is still ahead.
        if (!_liveContent.contains(entry->transferTimeMs)) {
            logLine(
                QStringLiteral("resumePending: content gone for key=%1, marking deleted").arg(entry->transferTimeMs));
            _deleteNow(entry->transferTimeMs, entry->otherDevice);
        } else {
            _arm(entry->transferTimeMs, entry->otherDevice, entry->expiryMs);
        }
    }
    co_return;
}

// Leaves the stored entries alone, and keeps the timer and the listening flag so the clock
// callback is not registered a second time.
void SensitiveDeleteService::resetForTest()
{
    _liveContent.clear();
    Timers &t = timers();
    t.armed.clear();
    if (t.timer)
        t.timer->stop();
}

int SensitiveDeleteService::armedCountForTest()
{
    return int(timers().armed.size());
}

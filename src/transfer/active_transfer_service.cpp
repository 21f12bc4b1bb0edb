/*
 * Tracks running transfers in a static map and turns their byte counts into progress, speed and
 * remaining-time texts. start opens an entry and returns the key that the later calls need; update
 * feeds it running totals, from which the record derives its labels. An entry leaves through
 * complete, after a delay, or at once through fail, drop or abandonAll. Calls with a key that is
 * already gone change no entry, so a late report from a pipeline is harmless to the map. The
 * delayed removal relies on an event loop in the thread that calls complete.
 */
#include "transfer/active_transfer_service.h"

#include "app/notification_service.h"
#include "platform/app_clock.h"

#include <QHash>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr qint64 kSampleWindowMs = 2000;
constexpr qint64 kStartingMs = 500;
// With less than 50 ms between the oldest and newest sample the speed counts as unknown, since
// dividing by so short a time would give wild figures.
constexpr double kMinElapsedSeconds = 0.05;
constexpr double kMiB = 1048576.0;

// Bumped by resetForTest, so a removal scheduled before a reset never touches
// an entry opened after it.
quint64 s_generation = 0;

} // namespace

// ---------------------------------------------------------------------------
// ActiveTransferRecord

ActiveTransferRecord::ActiveTransferRecord(QString fileName_, qint64 fileSize_, bool outgoing_, QString otherDevice_)
    : fileName(std::move(fileName_))
    , fileSize(fileSize_)
    , outgoing(outgoing_)
    , otherDevice(std::move(otherDevice_))
    , startTime(AppClock::now())
{
}

// `bytes` is the running total, so it replaces the old count instead of being added to it.
void ActiveTransferRecord::update(qint64 bytes)
{
    // Called for every piece of a transfer: read the clock as a plain count.
    const qint64 now = AppClock::nowMs();
    bytesTransferred = bytes;
    _samples.push_back({bytes, now});
    // Keep about the last two seconds, but never fewer than two samples.
    const qint64 horizon = now - kSampleWindowMs;
    auto keepFrom = _samples.begin();
    // With samples at 0, 1000, 2500 and now 3500 ms the horizon is 1500: the first two go and the
    // last two stay. The floor of two matters after a stall: the sample before it survives, so the
    // speed is averaged over the pause instead of becoming unknown.
    while (std::distance(keepFrom, _samples.end()) > 2 && keepFrom->timeMs < horizon)
        ++keepFrom;
    _samples.erase(_samples.begin(), keepFrom);
}

double ActiveTransferRecord::progress() const
{
    // Also keeps the division below from running with a size of zero.
    if (fileSize < 1)
        return 0.0;
    // An encrypted body is 16 bytes longer than the file.
    return std::clamp(double(bytesTransferred) / double(fileSize), 0.0, 1.0);
}

QString ActiveTransferRecord::percentLabel() const
{
    // Rounded to the nearest whole number, so 996 of 1000 bytes already reads "100%" while the
    // transfer is not yet done.
    return QString::number(qRound(progress() * 100.0)) + QLatin1Char('%');
}

// The average over the kept samples, taken from the first and last alone: 3 MiB growing to 7 MiB
// within 2000 ms gives 2 MiB per second, shown as "2.0 MB/s". A result of 0 means unknown to both
// labels.
double ActiveTransferRecord::_speedBytesPerSec() const
{
    if (_samples.size() < 2)
        return 0.0;
    const Sample &oldest = _samples.front();
    const Sample &newest = _samples.back();
    const double elapsed = double(newest.timeMs - oldest.timeMs) / 1000.0;
    if (elapsed < kMinElapsedSeconds)
        return 0.0;
    const qint64 moved = newest.bytes - oldest.bytes;
    // A total that stood still or went backwards gives 0, never a negative speed.
    return moved > 0 ? double(moved) / elapsed : 0.0;
}

QString ActiveTransferRecord::speedLabel() const
{
    if (done)
        return QStringLiteral("Done");
    if (startTime.msecsTo(AppClock::now()) < kStartingMs)
        return QStringLiteral("Starting...");
    const double speed = _speedBytesPerSec();
    if (speed > 0)
        return QString::number(speed / kMiB, 'f', 1) + QStringLiteral(" MB/s");
    return QStringLiteral("Calculating...");
}

QString ActiveTransferRecord::etaLabel() const
{
    if (done)
        return {};
    const double speed = _speedBytesPerSec();
    const qint64 remaining = fileSize - bytesTransferred;
    // Rounded up, so a running transfer never shows zero seconds: 10 MiB left at 4 MiB per second
    // is 2.5, shown as "~3s remaining". An encrypted body can push the count past the file size;
    // `remaining` is then negative and no text is shown.
    if (speed > 0 && remaining > 0)
        return QLatin1Char('~') + QString::number(qint64(std::ceil(double(remaining) / speed)))
               + QStringLiteral("s remaining");
    return {};
}

// ---------------------------------------------------------------------------
// ActiveTransferService

std::function<void()> ActiveTransferService::onTransferStarted;
std::function<void(const ActiveTransferRecord &)> ActiveTransferService::onTransferFailed;
std::map<QString, ActiveTransferService::Entry> ActiveTransferService::_transfers;
quint64 ActiveTransferService::_nextSeq = 0;
QStringList ActiveTransferService::_abandoned;

QString ActiveTransferService::start(const QString &fileName, const QString &otherDevice, bool outgoing,
                                     qint64 fileSize, const QString &sourcePath)
{
    // The hash only has to tell names apart within this process.
    const qint64 hash = std::llabs(qint64(qint32(qHash(fileName))));
    const QString base =
        QStringLiteral("%1_%2_%3").arg(AppClock::nowMs()).arg(outgoing ? QLatin1Char('s') : QLatin1Char('r')).arg(hash);
    // Two transfers of one name in one direction and millisecond (the same
    // file from two peers, say) must not share an entry: the first to end
    // would take the other's progress with it.
    QString key = base;
    // Numbering starts at 2: when "1000_s_7" is taken, the next keys tried are "1000_s_7_2" and
    // "1000_s_7_3".
    for (int n = 2; _transfers.count(key); ++n)
        key = base + QLatin1Char('_') + QString::number(n);

    ActiveTransferRecord record(fileName, fileSize, outgoing, otherDevice);
    record.sourcePath = sourcePath;
    // Inserted before the hook runs, so a handler that queries the registry already finds the new
    // transfer.
    _transfers.insert_or_assign(key, Entry{_nextSeq++, std::move(record)});
    // A copy: the handler may clear or replace the hook while it runs.
    if (auto hook = onTransferStarted)
        hook();
    NotificationService::startForegroundService();
    return key;
}

void ActiveTransferService::complete(const QString &key)
{
    if (auto it = _transfers.find(key); it != _transfers.end()) {
        ActiveTransferRecord &record = it->second.record;
        record.done = true;
        // Sets the count to the announced size, whatever the last update reported, so a non-empty
        // file ends at 100%.
        record.bytesTransferred = record.fileSize;
    }
    NotificationService::startForegroundService();
    const quint64 generation = s_generation;
    QTimer::singleShot(kDoneLingerMs, [key, generation] {
        if (generation == s_generation)
            _transfers.erase(key);
    });
}

void ActiveTransferService::fail(const QString &key)
{
    const auto it = _transfers.find(key);
    if (it == _transfers.end())
        return;
    // The record is moved out and its entry erased before the hook runs: the handler sees a
    // registry without it and may change the registry freely. A second fail for the same key
    // returns above and notifies nobody.
    const ActiveTransferRecord record = std::move(it->second.record);
    _transfers.erase(it);
    NotificationService::startForegroundService();
    // A copy: the handler may clear or replace the hook while it runs.
    if (auto hook = onTransferFailed)
        hook(record);
}

void ActiveTransferService::drop(const QString &key)
{
    _transfers.erase(key);
}

void ActiveTransferService::update(const QString &key, qint64 bytes)
{
    if (ActiveTransferRecord *record = find(key))
        record->update(bytes);
}

ActiveTransferRecord *ActiveTransferService::find(const QString &key)
{
    // Map nodes do not move, so the pointer survives changes to other entries and ends with its
    // own.
    const auto it = _transfers.find(key);
    return it == _transfers.end() ? nullptr : &it->second.record;
}

QList<ActiveTransferRecord> ActiveTransferService::getForDevice(const QString &otherDevice)
{
    std::vector<const Entry *> matches;
    for (const auto &[key, entry] : _transfers) {
        if (entry.record.otherDevice == otherDevice)
            matches.push_back(&entry);
    }
    // The map is ordered by key text, not by opening: within one millisecond an "_r_" key comes
    // before an "_s_" key even if the send was opened first.
    std::sort(matches.begin(), matches.end(), [](const Entry *a, const Entry *b) { return a->seq < b->seq; });
    QList<ActiveTransferRecord> out;
    out.reserve(qsizetype(matches.size()));
    for (const Entry *entry : matches)
        out.append(entry->record);
    return out;
}

QList<ActiveTransferRecord> ActiveTransferService::abandonAll()
{
    std::vector<std::pair<quint64, QString>> open;
    for (const auto &[key, entry] : _transfers) {
        // Finished entries stay behind for their own timer. Keys are only collected here, because
        // erasing inside this loop would invalidate its iterator.
        if (!entry.record.done)
            open.emplace_back(entry.seq, key);
    }
    std::sort(open.begin(), open.end());
    QList<ActiveTransferRecord> out;
    for (const auto &[seq, key] : open) {
        const auto it = _transfers.find(key);
        out.append(it->second.record);
        // Remembered until resetForTest, so wasAbandoned can still answer after the entry itself
        // is gone.
        _abandoned.append(key);
        _transfers.erase(it);
    }
    return out;
}

bool ActiveTransferService::wasAbandoned(const QString &key)
{
    return _abandoned.contains(key);
}

void ActiveTransferService::resetForTest()
{
    _transfers.clear();
    _abandoned.clear();
    _nextSeq = 0;
    onTransferStarted = nullptr;
    onTransferFailed = nullptr;
    ++s_generation;
}

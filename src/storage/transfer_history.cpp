#include "transfer_history.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/storage_log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <vector>

std::function<void()> TransferHistory::onNewRecord;

namespace {

// What the history keeps beside each record, made once when the record
// enters memory: its stored form, so that a save concatenates bytes instead
// of serialising thousands of records again, and its time as a number
// (reading a local QDateTime's instant asks the system's time zone rules each
// time, which costs microseconds).
struct Meta
{
    QByteArray json;
    qint64 timeUs = 0; // microseconds since the epoch

    static Meta of(const TransferRecord &r) { return {r.toJson(), r.timeMs() * 1000 + qBound(0, r.timeMicros, 999)}; }
    qint64 ms() const { return timeUs >= 0 ? timeUs / 1000 : (timeUs - 999) / 1000; }
};

// The in-memory history. `records` and `meta` run in lockstep. records()
// hands out `records` itself (implicitly shared), so reading the list costs
// nothing.
struct State
{
    QList<TransferRecord> records;
    QList<Meta> meta;
    // Peers whose stored array has been merged into memory in this run (or
    // that had none): saving for them cannot lose a stored record.
    QSet<QString> merged;
    // Peers with a save pending from add(), in the order they became dirty.
    QList<QString> dirtyOrder;
    QSet<QString> dirty;
    // Peers whose stored array, since this run last wrote it whole, differs
    // from their records in memory only by the `unsaved` newest ones, which
    // add() put at the front: their save sends just those records.
    QSet<QString> inSync;
    QHash<QString, int> unsaved;
    bool flushScheduled = false;
    bool quitHooked = false;
    std::function<void(const QString &)> writeHook;
};

State &state()
{
    // Never destroyed: the app's ending may run inside exit() (the display
    // went away) after the destructors of statics made later have run.
    static State &s = *new State;
    return s;
}

void logLine(const QString &message)
{
    qCDebug(lcStorage).noquote() << message;
}

QString keyFor(const QString &deviceName)
{
    return TransferHistory::keyPrefix + deviceName;
}

// Identity of a transfer: peer, file name and millisecond.
struct Identity
{
    QString device;
    QString name;
    qint64 ms = 0;
    bool operator==(const Identity &o) const { return ms == o.ms && device == o.device && name == o.name; }
};

size_t qHash(const Identity &id, size_t seed = 0)
{
    return qHashMulti(seed, id.device, id.name, id.ms);
}

Identity identityOf(const TransferRecord &r, const Meta &m)
{
    return {r.otherDevice, r.fileName, m.ms()};
}

// A stored array, every element a well-formed record; nothing when any part
// of it is not.
std::optional<QList<TransferRecord>> decodeArray(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    const QJsonArray array = doc.array();
    QList<TransferRecord> out;
    out.reserve(array.size());
    for (const QJsonValue &v : array) {
        if (!v.isObject())
            return std::nullopt;
        auto record = TransferRecord::fromJson(v.toObject());
        if (!record)
            return std::nullopt;
        out.append(std::move(*record));
    }
    return out;
}

QString encodeArray(const QList<TransferRecord> &records)
{
    QByteArray out("[");
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (i)
            out.append(',');
        out.append(records[i].toJson());
    }
    out.append(']');
    return QString::fromUtf8(out);
}

QSet<Identity> knownIdentities()
{
    QSet<Identity> known;
    known.reserve(state().records.size());
    const State &s = state();
    for (qsizetype i = 0; i < s.records.size(); ++i)
        known.insert(identityOf(s.records[i], s.meta[i]));
    return known;
}

// Inserts at the front every decoded record that memory does not hold yet
// (a record inserted here counts for the later ones). True when any was.
bool mergeDecoded(const QList<TransferRecord> &decoded, QSet<Identity> &known)
{
    State &s = state();
    bool inserted = false;
    for (const TransferRecord &r : decoded) {
        Meta meta = Meta::of(r);
        Identity id = identityOf(r, meta);
        if (known.contains(id))
            continue;
        known.insert(std::move(id));
        s.inSync.remove(r.otherDevice);
        s.records.prepend(r);
        s.meta.prepend(std::move(meta));
        inserted = true;
    }
    return inserted;
}

// Newest first; records of equal time keep their order.
void sortRecords()
{
    State &s = state();
    const qsizetype n = s.records.size();
    std::vector<qsizetype> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](qsizetype a, qsizetype b) { return s.meta[a].timeUs > s.meta[b].timeUs; });
    bool identity = true;
    for (qsizetype i = 0; i < n && identity; ++i)
        identity = order[i] == i;
    if (identity)
        return;
    // Stored arrays keep the order they were written in: the next save of
    // every peer writes its array whole.
    s.inSync.clear();
    QList<TransferRecord> records;
    QList<Meta> meta;
    records.reserve(n);
    meta.reserve(n);
    for (const qsizetype i : order) {
        records.append(s.records[i]);
        meta.append(s.meta[i]);
    }
    s.records = std::move(records);
    s.meta = std::move(meta);
}

// Moves an unreadable history entry to a key outside the history, whatever
// type of value it holds, so that it is neither lost nor read again.
void moveAside(const QString &deviceName)
{
    const QString key = keyFor(deviceName);
    const QString aside =
        TransferHistory::brokenKeyPrefix + QString::number(AppClock::nowMs()) + QLatin1Char('_') + deviceName;
    if (auto text = PreferencesStore::getString(key))
        PreferencesStore::setString(aside, *text);
    else if (auto list = PreferencesStore::getStringList(key))
        PreferencesStore::setStringList(aside, *list);
    else if (auto i = PreferencesStore::getInt(key))
        PreferencesStore::setInt(aside, *i);
    else if (auto b = PreferencesStore::getBool(key))
        PreferencesStore::setBool(aside, *b);
    PreferencesStore::remove(key);
    logLine(QStringLiteral("unreadable history of %1 kept as %2").arg(deviceName, aside));
}

// Makes sure that the peer's stored array is in memory before anything is
// saved for it. An array that cannot be read is moved aside rather than
// overwritten.
void ensureMerged(const QString &deviceName)
{
    State &s = state();
    if (s.merged.contains(deviceName))
        return;
    const QString key = keyFor(deviceName);
    if (PreferencesStore::contains(key)) {
        const std::optional<QString> text = PreferencesStore::getString(key);
        const auto decoded = text ? decodeArray(*text) : std::nullopt;
        if (!decoded) {
            moveAside(deviceName);
        } else {
            QSet<Identity> known = knownIdentities();
            if (mergeDecoded(*decoded, known))
                sortRecords();
        }
    }
    s.merged.insert(deviceName);
}

void clearDirty(const QString &deviceName)
{
    State &s = state();
    if (s.dirty.remove(deviceName))
        s.dirtyOrder.removeOne(deviceName);
}

// Writes the peer's whole list as memory holds it now.
void writePeer(const QString &deviceName)
{
    ensureMerged(deviceName);
    State &s = state();
    clearDirty(deviceName);
    s.unsaved.remove(deviceName);

    qsizetype bytes = 2;
    std::vector<qsizetype> picked;
    for (qsizetype i = 0; i < s.records.size(); ++i) {
        if (s.records[i].otherDevice == deviceName) {
            picked.push_back(i);
            bytes += s.meta[i].json.size() + 1;
        }
    }
    QByteArray out;
    out.reserve(bytes);
    out.append('[');
    for (size_t k = 0; k < picked.size(); ++k) {
        if (k)
            out.append(',');
        out.append(s.meta[picked[k]].json);
    }
    out.append(']');
    const QString key = keyFor(deviceName);
    PreferencesStore::setString(key, QString::fromUtf8(out));
    s.inSync.insert(deviceName);
    if (s.writeHook)
        s.writeHook(key);
}

// Saves a peer whose stored array is in sync: only the records added since
// its last save travel, put in front of the stored ones.
void writeAdded(const QString &deviceName)
{
    State &s = state();
    clearDirty(deviceName);
    const int count = s.unsaved.take(deviceName);
    QByteArray front;
    int found = 0;
    for (qsizetype i = 0; i < s.records.size() && found < count; ++i) {
        if (s.records[i].otherDevice != deviceName)
            continue;
        if (found++)
            front.append(',');
        front.append(s.meta[i].json);
    }
    if (found == 0)
        return;
    const QString key = keyFor(deviceName);
    PreferencesStore::prependToTextArray(key, QString::fromUtf8(front));
    if (s.writeHook)
        s.writeHook(key);
}

void savePeer(const QString &deviceName)
{
    if (state().inSync.contains(deviceName))
        writeAdded(deviceName);
    else
        writePeer(deviceName);
}

void scheduleSave(const QString &deviceName)
{
    State &s = state();
    if (!s.dirty.contains(deviceName)) {
        s.dirty.insert(deviceName);
        s.dirtyOrder.append(deviceName);
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // No event loop to wait for: write at once.
        TransferHistory::flushPendingSaves();
        return;
    }
    if (!s.quitHooked) {
        s.quitHooked = true;
        QObject::connect(app, &QCoreApplication::aboutToQuit, [] { TransferHistory::flushPendingSaves(); });
    }
    if (!s.flushScheduled) {
        s.flushScheduled = true;
        QTimer::singleShot(0, app, [] {
            state().flushScheduled = false;
            TransferHistory::flushPendingSaves();
        });
    }
}

void replaceAt(qsizetype i, TransferRecord record)
{
    State &s = state();
    s.inSync.remove(s.records[i].otherDevice);
    s.inSync.remove(record.otherDevice);
    s.meta[i] = Meta::of(record);
    s.records[i] = std::move(record);
}

TransferRecord placeholderOf(TransferRecord r)
{
    r.isSensitive = true;
    r.sensitiveDeleted = true;
    r.isSystemMessage = false;
    r.contentUri.reset();
    return r;
}

// The sensitive record of `transferTimeMs` in `records`: the first sensitive
// one of `otherDevice`, else the first sensitive one of any peer (the peer
// may have been renamed since). -1 when none.
template <typename MsOf>
qsizetype findSensitive(const QList<TransferRecord> &records, qint64 transferTimeMs, const QString &otherDevice,
                        MsOf msOf)
{
    qsizetype anyPeer = -1;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const TransferRecord &r = records[i];
        if (!r.isSensitive || msOf(i) != transferTimeMs)
            continue;
        if (r.otherDevice == otherDevice)
            return i;
        if (anyPeer < 0)
            anyPeer = i;
    }
    return anyPeer;
}

bool samePath(const QString &a, const QString &b)
{
#ifdef Q_OS_WIN
    return a.compare(b, Qt::CaseInsensitive) == 0;
#else
    return a == b;
#endif
}

// Whether `filePath` names an entry directly inside `folder`.
bool directlyInside(const QString &filePath, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    const QFileInfo file(filePath);
    if (!file.isAbsolute() || file.fileName().isEmpty())
        return false;
    const QString parent = QDir::cleanPath(file.absolutePath());
    const QString dir = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (samePath(parent, dir))
        return true;
    // The same folder reached through a link.
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    return !canonicalParent.isEmpty() && samePath(canonicalParent, QFileInfo(dir).canonicalFilePath());
}

} // namespace

void TransferHistory::add(const TransferRecord &record)
{
    State &s = state();
    s.records.prepend(record);
    s.meta.prepend(Meta::of(record));
    ++s.unsaved[record.otherDevice];
    if (onNewRecord)
        onNewRecord();
    scheduleSave(record.otherDevice);
}

QCoro::Task<> TransferHistory::saveForDevice(QString deviceName)
{
    // The preferences store writes synchronously, in call order: when this
    // returns the write is in the store, and it superseded any save of the
    // same peer still pending from add().
    writePeer(deviceName);
    co_return;
}

QCoro::Task<> TransferHistory::loadForDevice(QString deviceName)
{
    const std::optional<QString> text = PreferencesStore::getString(keyFor(deviceName));
    if (!text) {
        if (!PreferencesStore::contains(keyFor(deviceName)))
            state().merged.insert(deviceName);
        co_return;
    }
    const auto decoded = decodeArray(*text);
    if (!decoded) {
        logLine(QStringLiteral("history of %1 is unreadable").arg(deviceName));
        co_return;
    }
    QSet<Identity> known = knownIdentities();
    mergeDecoded(*decoded, known);
    state().merged.insert(deviceName);
    sortRecords();
    co_return;
}

QCoro::Task<> TransferHistory::loadAll()
{
    QSet<Identity> known = knownIdentities();
    const QStringList keys = PreferencesStore::keys();
    for (const QString &key : keys) {
        if (!key.startsWith(keyPrefix))
            continue;
        const QString deviceName = key.mid(keyPrefix.size());
        const std::optional<QString> text = PreferencesStore::getString(key);
        const auto decoded = text ? decodeArray(*text) : std::nullopt;
        if (!decoded) {
            // Keep what the earlier keys gave, unsorted.
            logLine(QStringLiteral("history of %1 is unreadable").arg(deviceName));
            co_return;
        }
        mergeDecoded(*decoded, known);
        state().merged.insert(deviceName);
    }
    sortRecords();
    co_return;
}

QList<TransferRecord> TransferHistory::records()
{
    return state().records;
}

bool TransferHistory::replace(const TransferRecord &old, const TransferRecord &updated)
{
    ensureMerged(old.otherDevice);
    State &s = state();
    const qint64 ms = old.timeMs();
    for (qsizetype i = s.records.size() - 1; i >= 0; --i) {
        const TransferRecord &r = s.records[i];
        if (s.meta[i].ms() == ms && r.fileName == old.fileName && r.otherDevice == old.otherDevice
            && r.filePath == old.filePath) {
            replaceAt(i, updated);
            if (onNewRecord)
                onNewRecord();
            scheduleSave(old.otherDevice);
            if (updated.otherDevice != old.otherDevice)
                scheduleSave(updated.otherDevice);
            flushPendingSaves();
            return true;
        }
    }
    return false;
}

QCoro::Task<> TransferHistory::remove(TransferRecord record)
{
    // Merge first, or a save would bring the removed record back from the
    // store on the next load.
    ensureMerged(record.otherDevice);
    State &s = state();
    s.inSync.remove(record.otherDevice);
    const qint64 ms = record.timeMs();
    for (qsizetype i = s.records.size() - 1; i >= 0; --i) {
        const TransferRecord &r = s.records[i];
        if (s.meta[i].ms() == ms && r.fileName == record.fileName && r.otherDevice == record.otherDevice) {
            s.records.removeAt(i);
            s.meta.removeAt(i);
        }
    }
    if (onNewRecord)
        onNewRecord();
    co_await saveForDevice(record.otherDevice);
    if (ownsFile(record))
        QFile::remove(record.filePath);
}

QCoro::Task<> TransferHistory::clear()
{
    State &s = state();
    const QList<TransferRecord> records = s.records;
    for (const TransferRecord &r : records) {
        if (ownsFile(r))
            QFile::remove(r.filePath);
    }
    const QStringList keys = PreferencesStore::keys();
    for (const QString &key : keys) {
        if (key.startsWith(keyPrefix))
            PreferencesStore::remove(key);
    }
    s.records.clear();
    s.meta.clear();
    // Nothing is stored any more: pending saves would only bring back empty
    // entries.
    s.dirty.clear();
    s.dirtyOrder.clear();
    s.merged.clear();
    s.inSync.clear();
    s.unsaved.clear();
    co_return;
}

QCoro::Task<> TransferHistory::renameDevice(QString oldName, QString newName)
{
    if (oldName == newName || oldName.isEmpty() || newName.isEmpty())
        co_return;
    // Both stored arrays come into memory first: the old one's records move
    // to the new name, and the new name's stored records stay in its array.
    ensureMerged(oldName);
    ensureMerged(newName);
    State &s = state();
    for (qsizetype i = 0; i < s.records.size(); ++i) {
        if (s.records[i].otherDevice == oldName) {
            TransferRecord renamed = s.records[i];
            renamed.otherDevice = newName;
            replaceAt(i, std::move(renamed));
        }
    }
    // The new entry and the old one's removal land together: a kill in
    // between would leave every record under both names.
    PreferencesStore::Transaction together;
    writePeer(newName);
    // A save of the old name still pending would bring its entry back.
    clearDirty(oldName);
    s.unsaved.remove(oldName);
    s.inSync.remove(oldName);
    PreferencesStore::remove(keyFor(oldName));
    co_return;
}

QCoro::Task<> TransferHistory::markSensitiveDeleted(qint64 transferTimeMs, QString otherDevice)
{
    qCDebug(lcStorage).noquote() << "markSensitiveDeleted called";
    State &s = state();
    const qsizetype i =
        findSensitive(s.records, transferTimeMs, otherDevice, [&](qsizetype k) { return s.meta[k].ms(); });
    if (i >= 0) {
        const QString owner = s.records[i].otherDevice;
        replaceAt(i, placeholderOf(s.records[i]));
        if (onNewRecord)
            onNewRecord();
        // The record belongs to another entry than the one edited below.
        if (owner != otherDevice)
            scheduleSave(owner);
    }

    // The stored entry must be current before it is edited, or a pending
    // save would overwrite the edit (or the edit drop a pending record).
    if (s.dirty.contains(otherDevice))
        savePeer(otherDevice);
    const QString key = keyFor(otherDevice);
    const std::optional<QString> text = PreferencesStore::getString(key);
    if (!text)
        co_return;
    auto decoded = decodeArray(*text);
    if (!decoded)
        co_return;
    const qsizetype j =
        findSensitive(*decoded, transferTimeMs, otherDevice, [&](qsizetype k) { return (*decoded)[k].timeMs(); });
    if (j < 0)
        co_return;
    (*decoded)[j] = placeholderOf((*decoded)[j]);
    s.inSync.remove(otherDevice);
    PreferencesStore::setString(key, encodeArray(*decoded));
    if (s.writeHook)
        s.writeHook(key);
}

bool TransferHistory::ownsFile(const TransferRecord &record)
{
    if (record.failed || record.sensitiveDeleted || record.filePath.isEmpty() || record.userFile)
        return false;
    // Files this app writes (received files, copies of sent ones) lie
    // directly in a save folder, today's or one used before; a user's own
    // source file that a sent record points to lies elsewhere (or carries the
    // userFile mark) and is never deleted.
    const QStringList folders = SaveLocationService::usedFolders();
    return std::any_of(folders.begin(), folders.end(),
                       [&](const QString &folder) { return directlyInside(record.filePath, folder); });
}

std::optional<QList<TransferRecord>> TransferHistory::decodeStored(const QString &text)
{
    return decodeArray(text);
}

QString TransferHistory::encodeStored(const QList<TransferRecord> &records)
{
    return encodeArray(records);
}

void TransferHistory::flushPendingSaves()
{
    State &s = state();
    while (!s.dirtyOrder.isEmpty())
        savePeer(s.dirtyOrder.first());
}

void TransferHistory::setStoreWriteHookForTest(std::function<void(const QString &)> hook)
{
    state().writeHook = std::move(hook);
}

void TransferHistory::resetForTest()
{
    State &s = state();
    s.records.clear();
    s.meta.clear();
    s.merged.clear();
    s.dirty.clear();
    s.dirtyOrder.clear();
    s.inSync.clear();
    s.unsaved.clear();
    s.writeHook = nullptr;
    onNewRecord = nullptr;
}

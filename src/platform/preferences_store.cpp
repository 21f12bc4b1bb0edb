#include "preferences_store.h"

#include "platform/platform_log.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>

namespace {

// Type tags stored beside each value; a getter for another type sees nothing.
enum class ValueType : int {
    Text = 1,
    Integer = 2,
    Boolean = 3,
    TextList = 4
};

struct Entry
{
    ValueType type;
    QVariant value;
};

struct State
{
    bool opened = false;
    bool persistent = false; // false: the database is unusable, values live in memory only
    QString failure;         // why values do not reach the file ("" while they do)
    std::function<void()> statusListener;
    QString connectionName;
    QString path;
    QHash<QString, Entry> values;
    int transactionDepth = 0;
    bool inTransaction = false; // the database holds an open transaction
    bool closed = false;        // close() ran: nothing reaches the file any more
    // Text arrays whose row (rowid) holds exactly the text in memory, so
    // that an element put in front may be written as the few bytes it
    // changes. Any other write of the key, a failure, a rollback or a new
    // connection forgets them: the next write goes whole.
    QHash<QString, qint64> patchable;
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
    qCDebug(lcPlatform).noquote() << message;
}

// SQLite's own words for a failure ("unable to open database file", "disk
// I/O error"), else Qt's.
QString reasonOf(const QSqlError &error)
{
    const QString database = error.databaseText().trimmed();
    if (!database.isEmpty())
        return database;
    const QString driver = error.driverText().trimmed();
    return driver.isEmpty() ? error.text().trimmed() : driver;
}

// The store stops reaching its file: remembered (the first reason stays, as
// later failures usually follow from it) and reported.
void noteFailure(const QString &reason)
{
    State &s = state();
    s.patchable.clear();
    if (!s.failure.isEmpty())
        return;
    s.failure = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
    logLine(QStringLiteral("changes are kept in memory only and are lost at exit: %1").arg(s.failure));
    if (s.statusListener)
        s.statusListener();
}

QString encodeList(const QStringList &list)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

std::optional<QStringList> decodeList(const QString &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isString())
            return std::nullopt;
        out << v.toString();
    }
    return out;
}

QSqlDatabase database()
{
    return QSqlDatabase::database(state().connectionName, false);
}

enum class OpenResult {
    Ok,
    Corrupt,
    Failed
};

// SQLite's codes for a file that is damaged or not a database at all.
bool isCorruption(const QSqlError &error)
{
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("11") || code == QLatin1String("26");
}

bool exec(QSqlDatabase &db, const QString &sql, QSqlError *error)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        logLine(QStringLiteral("SQL failed (%1): %2").arg(sql, q.lastError().text()));
        *error = q.lastError();
        return false;
    }
    return true;
}

// Opens the file, sets it up for durable ordered writes and loads every
// value. On failure `reason` says why.
OpenResult openAndLoad(const QString &path, QHash<QString, Entry> &out, QString *reason)
{
    State &s = state();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), s.connectionName);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
        logLine(QStringLiteral("cannot open %1: %2").arg(path, db.lastError().text()));
        *reason = reasonOf(db.lastError());
        return isCorruption(db.lastError()) ? OpenResult::Corrupt : OpenResult::Failed;
    }
    QSqlError error;
    // WAL with NORMAL sync: a committed write is in the log before the call
    // returns, so a killed or crashed process never loses it, and the
    // database is never corrupted. Only a power cut can take back the last
    // commits before the next checkpoint. FULL would wait for the disk on
    // every write, on the UI thread: a few milliseconds for each file of a
    // thousand-file transfer, on both sides.
    if (!exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), &error)
        || !exec(db, QStringLiteral("PRAGMA synchronous=NORMAL"), &error)
        || !exec(db,
                 QStringLiteral("CREATE TABLE IF NOT EXISTS prefs ("
                                "key TEXT PRIMARY KEY NOT NULL, "
                                "type INTEGER NOT NULL, "
                                "value)"),
                 &error)) {
        db.close();
        *reason = reasonOf(error);
        return isCorruption(error) ? OpenResult::Corrupt : OpenResult::Failed;
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT key, type, value FROM prefs"))) {
        logLine(QStringLiteral("cannot read %1: %2").arg(path, q.lastError().text()));
        *reason = reasonOf(q.lastError());
        const bool corrupt = isCorruption(q.lastError());
        q.finish();
        db.close();
        return corrupt ? OpenResult::Corrupt : OpenResult::Failed;
    }
    out.clear();
    while (q.next()) {
        const QString key = q.value(0).toString();
        const int type = q.value(1).toInt();
        const QVariant raw = q.value(2);
        switch (static_cast<ValueType>(type)) {
        case ValueType::Text: out.insert(key, {ValueType::Text, raw.toString()}); break;
        case ValueType::Integer: out.insert(key, {ValueType::Integer, raw.toLongLong()}); break;
        case ValueType::Boolean: out.insert(key, {ValueType::Boolean, raw.toLongLong() != 0}); break;
        case ValueType::TextList:
            if (auto list = decodeList(raw.toString()))
                out.insert(key, {ValueType::TextList, *list});
            else
                logLine(QStringLiteral("skipping unreadable list under %1").arg(key));
            break;
        default: logLine(QStringLiteral("skipping value of unknown type %1 under %2").arg(type).arg(key)); break;
        }
    }
    return OpenResult::Ok;
}

void finalizeCachedUpdate();

void closeConnection()
{
    State &s = state();
    if (s.connectionName.isEmpty())
        return;
    // A statement left unfinalized would keep SQLite from closing the file.
    finalizeCachedUpdate();
    s.patchable.clear();
    {
        QSqlDatabase db = database();
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(s.connectionName);
    s.connectionName.clear();
}

void ensureOpen()
{
    if (!state().opened)
        PreferencesStore::open();
}

void bindValue(QSqlQuery &q, const Entry &entry)
{
    switch (entry.type) {
    case ValueType::Text: q.addBindValue(entry.value.toString()); break;
    case ValueType::Integer: q.addBindValue(entry.value.toLongLong()); break;
    case ValueType::Boolean: q.addBindValue(entry.value.toBool() ? 1 : 0); break;
    case ValueType::TextList: q.addBindValue(encodeList(entry.value.toStringList())); break;
    }
}

// The connection's own SQLite handle, when the driver is SQLite's.
sqlite3 *handleOf(const QSqlDatabase &db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// Updates an existing text row from UTF-8 bytes, which is what the database
// holds: Qt's driver hands SQLite the UTF-16 form, which SQLite converts a
// character at a time, and a history array is rewritten on every record
// (hundreds of KiB for each of a thousand small files). True when a row was
// updated; false leaves the write to the driver (no such row yet, or an
// error for it to report).
// The statement is compiled once per connection (compiling it cost as much
// as running it) and finalized before the connection closes.
struct CachedUpdate
{
    sqlite3 *handle = nullptr;
    sqlite3_stmt *statement = nullptr;
};

CachedUpdate &cachedUpdate()
{
    static CachedUpdate cached;
    return cached;
}

void finalizeCachedUpdate()
{
    CachedUpdate &cached = cachedUpdate();
    if (cached.statement)
        sqlite3_finalize(cached.statement);
    cached = {};
}

bool updateTextInPlace(const QSqlDatabase &db, const QString &key, const QString &text)
{
    sqlite3 *handle = handleOf(db);
    if (!handle)
        return false;
    CachedUpdate &cached = cachedUpdate();
    if (cached.handle != handle || !cached.statement) {
        finalizeCachedUpdate();
        if (sqlite3_prepare_v2(handle, "UPDATE prefs SET type = ?1, value = ?2 WHERE key = ?3", -1, &cached.statement,
                               nullptr)
            != SQLITE_OK) {
            finalizeCachedUpdate();
            return false;
        }
        cached.handle = handle;
    }
    sqlite3_stmt *statement = cached.statement;
    const QByteArray value = text.toUtf8();
    const QByteArray keyBytes = key.toUtf8();
    sqlite3_bind_int(statement, 1, static_cast<int>(ValueType::Text));
    sqlite3_bind_text(statement, 2, value.constData(), int(value.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, keyBytes.constData(), int(keyBytes.size()), SQLITE_STATIC);
    const bool done = sqlite3_step(statement) == SQLITE_DONE && sqlite3_changes(handle) == 1;
    // Ready for the next use, holding no pointer into the texts above.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return done;
}

// Overwrites `bytes` at byte `offset` of the text in row `rowid`, in place
// (committed when the handle closes, unless a transaction is open). False
// when any of it failed; the row may then hold either version.
bool patchText(const QSqlDatabase &db, qint64 rowid, qsizetype offset, const QByteArray &bytes)
{
    sqlite3 *handle = handleOf(db);
    if (!handle)
        return false;
    sqlite3_blob *blob = nullptr;
    if (sqlite3_blob_open(handle, "main", "prefs", "value", rowid, 1, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return false;
    }
    const bool fits = offset >= 0 && offset + bytes.size() <= sqlite3_blob_bytes(blob);
    const bool wrote = fits && sqlite3_blob_write(blob, bytes.constData(), int(bytes.size()), int(offset)) == SQLITE_OK;
    const bool closed = sqlite3_blob_close(blob) == SQLITE_OK;
    return wrote && closed;
}

std::optional<qint64> rowidOf(const QSqlDatabase &db, const QString &key)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT rowid FROM prefs WHERE key = ?"));
    q.addBindValue(key);
    if (!q.exec() || !q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

// Writes the entry whole; false when it did not reach the file.
bool persist(const QString &key, const Entry &entry)
{
    State &s = state();
    s.patchable.remove(key);
    if (!s.persistent)
        return false;
    QSqlDatabase db = database();
    constexpr qsizetype kLongText = 4096;
    if (entry.type == ValueType::Text) {
        const QString text = entry.value.toString();
        if (text.size() >= kLongText && updateTextInPlace(db, key, text))
            return true;
    }
    QSqlQuery q(db);
    // An existing row is updated in place: SQLite then rewrites a large
    // value's pages without first freeing them and allocating new ones,
    // which halves the cost of rewriting a long history array.
    q.prepare(QStringLiteral("UPDATE prefs SET type = ?, value = ? WHERE key = ?"));
    q.addBindValue(static_cast<int>(entry.type));
    bindValue(q, entry);
    q.addBindValue(key);
    bool ok = q.exec();
    if (ok && q.numRowsAffected() == 0) {
        q.prepare(QStringLiteral("INSERT INTO prefs (key, type, value) VALUES (?, ?, ?)"));
        q.addBindValue(key);
        q.addBindValue(static_cast<int>(entry.type));
        bindValue(q, entry);
        ok = q.exec();
    }
    if (!ok) {
        logLine(QStringLiteral("write of %1 failed: %2").arg(key, q.lastError().text()));
        noteFailure(QStringLiteral("a change could not be written (%1)").arg(reasonOf(q.lastError())));
    }
    return ok;
}

void store(const QString &key, Entry entry)
{
    ensureOpen();
    state().values.insert(key, entry);
    persist(key, entry);
}

const Entry *lookup(const QString &key, ValueType type)
{
    ensureOpen();
    auto it = state().values.constFind(key);
    if (it == state().values.constEnd() || it->type != type)
        return nullptr;
    return &*it;
}

} // namespace

void PreferencesStore::open(const QString &path)
{
    State &s = state();
    if (s.opened)
        resetForTest();

    QString file = path;
    const QString dir = file.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                       : QFileInfo(file).absolutePath();
    if (file.isEmpty())
        file = dir + QStringLiteral("/preferences.sqlite");
    const bool folderMade = QDir().mkpath(dir);
    s.opened = true;
    s.path = file;
    s.failure.clear();
    s.connectionName = QStringLiteral("wn_preferences_") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    QHash<QString, Entry> loaded;
    QString reason;
    const OpenResult result = openAndLoad(file, loaded, &reason);
    if (result == OpenResult::Ok) {
        s.values = loaded;
        s.persistent = true;
        if (s.statusListener)
            s.statusListener();
        return;
    }
    // SQLite only says it cannot open the file; a folder that could not be
    // made is the better answer.
    if (!folderMade)
        reason = QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(dir));

    closeConnection();
    s.connectionName = QStringLiteral("wn_preferences_") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A damaged file is kept aside for inspection and a fresh one started so
    // that settings made from now on persist again. A file that merely cannot
    // be opened (locked, no permission) is left alone.
    if (result == OpenResult::Corrupt && QFile::exists(file)) {
        const QString aside = file + QStringLiteral(".broken-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        if (QFile::rename(file, aside)) {
            QFile::remove(file + QStringLiteral("-wal"));
            QFile::remove(file + QStringLiteral("-shm"));
            logLine(QStringLiteral("unreadable database moved to %1").arg(aside));
        }
    }
    if (result == OpenResult::Corrupt && !QFile::exists(file) && openAndLoad(file, loaded, &reason) == OpenResult::Ok) {
        s.values = loaded;
        s.persistent = true;
        if (s.statusListener)
            s.statusListener();
        return;
    }
    closeConnection();
    logLine(QStringLiteral("database %1 unusable; preferences are kept in memory only").arg(file));
    s.values.clear();
    s.persistent = false;
    noteFailure(reason);
}

void PreferencesStore::close()
{
    State &s = state();
    if (s.closed)
        return;
    if (s.inTransaction) {
        QSqlDatabase db = database();
        db.rollback();
        s.inTransaction = false;
        logLine(QStringLiteral("closed inside a transaction: its changes were dropped"));
    }
    closeConnection();
    // Opened for good: a later read or write must not open the file again.
    s.opened = true;
    s.persistent = false;
    s.closed = true;
}

bool PreferencesStore::isClosed()
{
    return state().closed;
}

void PreferencesStore::resetForTest()
{
    closeConnection();
    State &s = state();
    s.closed = false;
    s.opened = false;
    s.persistent = false;
    s.failure.clear();
    s.path.clear();
    s.values.clear();
    s.inTransaction = false;
}

bool PreferencesStore::isDurable()
{
    ensureOpen();
    const State &s = state();
    return s.persistent && s.failure.isEmpty();
}

QString PreferencesStore::path()
{
    ensureOpen();
    return state().path;
}

QString PreferencesStore::failure()
{
    ensureOpen();
    return state().failure;
}

void PreferencesStore::setStatusListener(std::function<void()> listener)
{
    state().statusListener = std::move(listener);
}

std::optional<QString> PreferencesStore::getString(const QString &key)
{
    if (const Entry *e = lookup(key, ValueType::Text))
        return e->value.toString();
    return std::nullopt;
}

std::optional<qint64> PreferencesStore::getInt(const QString &key)
{
    if (const Entry *e = lookup(key, ValueType::Integer))
        return e->value.toLongLong();
    return std::nullopt;
}

std::optional<bool> PreferencesStore::getBool(const QString &key)
{
    if (const Entry *e = lookup(key, ValueType::Boolean))
        return e->value.toBool();
    return std::nullopt;
}

QString PreferencesStore::encodeTextList(const QStringList &list)
{
    return encodeList(list);
}

std::optional<QStringList> PreferencesStore::decodeTextList(const QString &text)
{
    return decodeList(text);
}

std::optional<QStringList> PreferencesStore::getStringList(const QString &key)
{
    if (const Entry *e = lookup(key, ValueType::TextList))
        return e->value.toStringList();
    return std::nullopt;
}

void PreferencesStore::setString(const QString &key, const QString &value)
{
    store(key, {ValueType::Text, value});
}

void PreferencesStore::setInt(const QString &key, qint64 value)
{
    store(key, {ValueType::Integer, value});
}

void PreferencesStore::setBool(const QString &key, bool value)
{
    store(key, {ValueType::Boolean, value});
}

void PreferencesStore::setStringList(const QString &key, const QStringList &value)
{
    store(key, {ValueType::TextList, value});
}

void PreferencesStore::prependToTextArray(const QString &key, const QString &elements)
{
    ensureOpen();
    State &s = state();
    auto it = s.values.find(key);
    if (it == s.values.end() || it->type != ValueType::Text) {
        store(key, {ValueType::Text, QString(QLatin1Char('[') + elements + QLatin1Char(']'))});
        return;
    }
    // The stored text keeps a reserve of spaces in front of its "[" (JSON
    // allows them there). New elements take their size in bytes from the
    // reserve, so the text keeps its length and the elements behind keep
    // their place: SQLite then writes only the pages that changed instead
    // of the whole value. When the reserve runs out, the text is written
    // whole with a fresh one.
    QString text = it->value.toString();
    it->value.clear(); // the one reference left: the edits below do not copy
    const qsizetype open = text.indexOf(QLatin1Char('['));
    if (open < 0) {
        store(key, {ValueType::Text, QString(QLatin1Char('[') + elements + QLatin1Char(']'))});
        return;
    }
    // Only the character after "[" tells whether the array is empty (a
    // search for "]" would walk a long array to its end).
    const bool empty = open + 1 < text.size() && text.at(open + 1) == QLatin1Char(']');
    const QString front = empty ? elements : elements + QLatin1Char(',');
    const QByteArray frontBytes = front.toUtf8(); // the database holds UTF-8
    const qsizetype need = frontBytes.size();
    if (open >= need) {
        text.remove(0, need);
        text.insert(open - need + 1, front);
        it->value = text;
        // The reserve is spaces, a byte each: the bytes that change are the
        // last `need` spaces and the "[", which become "[" and the elements.
        const auto known = s.patchable.constFind(key);
        if (known != s.patchable.constEnd() && s.persistent
            && patchText(database(), *known, open - need, QByteArray(1, '[') + frontBytes))
            return;
    } else {
        constexpr qsizetype kMinReserve = 4 * 1024;
        constexpr qsizetype kMaxReserve = 64 * 1024;
        const qsizetype reserve = std::clamp<qsizetype>(text.size() / 8, kMinReserve, kMaxReserve);
        text.remove(0, open + 1);
        text.prepend(QString(reserve, QLatin1Char(' ')) + QLatin1Char('[') + front);
        it->value = text;
    }
    if (!persist(key, *it))
        return;
    // Written whole: from now on the row may be patched, when all that
    // precedes its "[" is the reserve.
    const qsizetype reserveEnd = text.indexOf(QLatin1Char('['));
    for (qsizetype i = 0; i < reserveEnd; ++i)
        if (text.at(i) != QLatin1Char(' '))
            return;
    if (const std::optional<qint64> rowid = rowidOf(database(), key))
        s.patchable.insert(key, *rowid);
}

bool PreferencesStore::contains(const QString &key)
{
    ensureOpen();
    return state().values.contains(key);
}

QStringList PreferencesStore::keys()
{
    ensureOpen();
    QStringList out = state().values.keys();
    out.sort();
    return out;
}

void PreferencesStore::remove(const QString &key)
{
    ensureOpen();
    State &s = state();
    if (!s.values.remove(key))
        return;
    s.patchable.remove(key);
    if (!s.persistent)
        return;
    QSqlDatabase db = database();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM prefs WHERE key = ?"));
    q.addBindValue(key);
    if (!q.exec()) {
        logLine(QStringLiteral("removal of %1 failed: %2").arg(key, q.lastError().text()));
        noteFailure(QStringLiteral("a change could not be written (%1)").arg(reasonOf(q.lastError())));
    }
}

PreferencesStore::Transaction::Transaction()
{
    ensureOpen();
    State &s = state();
    if (s.transactionDepth++ > 0 || !s.persistent)
        return;
    QSqlDatabase db = database();
    s.inTransaction = db.transaction();
    if (!s.inTransaction)
        logLine(QStringLiteral("cannot begin a transaction: %1").arg(db.lastError().text()));
}

PreferencesStore::Transaction::~Transaction()
{
    State &s = state();
    if (--s.transactionDepth > 0 || !s.inTransaction)
        return;
    s.inTransaction = false;
    QSqlDatabase db = database();
    if (!db.commit()) {
        logLine(QStringLiteral("commit failed: %1").arg(db.lastError().text()));
        noteFailure(QStringLiteral("a change could not be written (%1)").arg(reasonOf(db.lastError())));
        db.rollback();
    }
}

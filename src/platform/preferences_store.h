#pragma once

// The app's key-value preferences on SQLite: one table of typed values (text,
// integer, boolean, text list). A write is visible to the next read at once
// and reaches the database in the order it was made; what was written
// survives the process being killed. Operations never fail towards callers:
// a broken database is logged and reads as empty.
//
// A database that cannot be opened (or a write it refuses) leaves the store
// working from memory: everything written from then on is lost at exit. The
// store says so (isDurable, path, failure) and calls its status listener, so
// that the window can tell the user for as long as the app runs.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class PreferencesStore
{
public:
    // Opens (creating if needed) the database at `path`; with an empty path,
    // "preferences.sqlite" in the app's data folder. Called once at start-up;
    // every other operation opens the default database on first use.
    static void open(const QString &path = QString());
    // Closes the database for the rest of the run, as the process ends: a
    // change still inside a Transaction is dropped whole (none of it lands),
    // and SQLite folds its write-ahead log into the file. Reads keep
    // answering from memory; later writes stay in memory only.
    static void close();
    // Whether close() has run.
    static bool isClosed();
    // Closes the database and forgets everything in memory (tests).
    static void resetForTest();

    // Whether what is written reaches the database file: false once the file
    // could not be opened or refused a write (values then live in memory
    // only for the rest of the run).
    static bool isDurable();
    // The database file in use, or the one that could not be opened.
    static QString path();
    // Why the store is not durable, in words for the user ("" while it is).
    static QString failure();
    // Called whenever isDurable() or failure() changes; one slot, an empty
    // function clears it.
    static void setStatusListener(std::function<void()> listener);

    static std::optional<QString> getString(const QString &key);
    static std::optional<qint64> getInt(const QString &key);
    static std::optional<bool> getBool(const QString &key);
    static std::optional<QStringList> getStringList(const QString &key);

    static void setString(const QString &key, const QString &value);
    static void setInt(const QString &key, qint64 value);
    static void setBool(const QString &key, bool value);
    static void setStringList(const QString &key, const QStringList &value);
    // The text under `key` is a JSON array: puts `elements` (one element, or
    // several joined by commas) at its front, in place. The text may then
    // begin with spaces (a reserve that lets the next elements in without
    // moving the others, so that the database rewrites only what changed).
    // A missing key (or one holding no text) becomes "[elements]".
    static void prependToTextArray(const QString &key, const QString &elements);

    // The stored form of a text list (a JSON array of texts) and back;
    // nothing for a stored value that is not such an array.
    static QString encodeTextList(const QStringList &list);
    static std::optional<QStringList> decodeTextList(const QString &text);

    static bool contains(const QString &key);
    static QStringList keys();
    static void remove(const QString &key);

    // Writes made while one lives reach the database together when it ends,
    // or, if the process dies first, none of them does: a change spread over
    // several keys is never left half-made. Reads see the writes at once.
    // Nested ones join the outermost. Keep one within a single stretch of
    // code: no waiting (co_await) while it lives.
    class Transaction
    {
    public:
        Transaction();
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;
    };
};

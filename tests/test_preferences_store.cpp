#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <functional>

namespace {

// Child mode: write a run of values, report, then wait to be killed. The
// last write of "counter" must be the one found after the kill.
int runWriterChild(const QString &path)
{
    PreferencesStore::open(path);
    for (int i = 0; i < 200; ++i)
        PreferencesStore::setInt(QStringLiteral("counter"), i);
    PreferencesStore::setString(QStringLiteral("device_name"), QStringLiteral("Oslo-4821"));
    PreferencesStore::setStringList(QStringLiteral("demoted_devices"), {QStringLiteral("a"), QStringLiteral("b")});
    PreferencesStore::remove(QStringLiteral("gone"));
    std::fputs("written\n", stdout);
    std::fflush(stdout);
    for (;;)
        QThread::sleep(60);
}

// Child mode: a change over two keys ("old" moves to "new") in one
// transaction; reports, then waits to be killed inside it or after it.
int runTransactionChild(const QString &path, bool killInside)
{
    PreferencesStore::open(path);
    PreferencesStore::setString(QStringLiteral("old"), QStringLiteral("records"));
    PreferencesStore::prependToTextArray(QStringLiteral("arr"), QStringLiteral("1"));
    PreferencesStore::prependToTextArray(QStringLiteral("arr"), QStringLiteral("2"));
    {
        PreferencesStore::Transaction together;
        PreferencesStore::setString(QStringLiteral("new"), QStringLiteral("records"));
        PreferencesStore::prependToTextArray(QStringLiteral("arr"), QStringLiteral("3"));
        {
            PreferencesStore::Transaction nested; // joins, commits nothing yet
            PreferencesStore::remove(QStringLiteral("old"));
        }
        if (PreferencesStore::contains(QStringLiteral("old")) || !PreferencesStore::contains(QStringLiteral("new")))
            return 2; // reads must see the writes at once
        if (killInside) {
            std::fputs("written\n", stdout);
            std::fflush(stdout);
            for (;;)
                QThread::sleep(60);
        }
    }
    std::fputs("written\n", stdout);
    std::fflush(stdout);
    for (;;)
        QThread::sleep(60);
}

} // namespace

class TestPreferencesStore : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;

    QString dbPath() const { return _dir.filePath(QStringLiteral("prefs/preferences.sqlite")); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_dir.isValid());
    }

    void init()
    {
        PreferencesStore::resetForTest();
        QFile::remove(dbPath());
        QFile::remove(dbPath() + "-wal");
        QFile::remove(dbPath() + "-shm");
        PreferencesStore::open(dbPath());
    }

    void cleanupTestCase() { PreferencesStore::resetForTest(); }

    // Each value reads back through its own getter, both at once and after a
    // reopen, and through every other getter as nothing.
    void typedValuesRoundTripAndStayTyped()
    {
        struct Case
        {
            const char *key;
            std::function<void()> write;
            std::optional<QString> text;
            std::optional<qint64> integer;
            std::optional<bool> boolean;
            std::optional<QStringList> list;
        };
        const QList<Case> cases = {
            {"text",
             [] { PreferencesStore::setString("text", "Zürich ✓ 'x'; DROP TABLE prefs"); },
             QStringLiteral("Zürich ✓ 'x'; DROP TABLE prefs"),
             {},
             {},
             {}},
            {"empty_text", [] { PreferencesStore::setString("empty_text", QString()); }, QString(), {}, {}, {}},
            {"int_neg", [] { PreferencesStore::setInt("int_neg", -1); }, {}, -1, {}, {}},
            {"int_big",
             [] { PreferencesStore::setInt("int_big", 524288000LL * 1000); },
             {},
             524288000LL * 1000,
             {},
             {}},
            {"bool_false", [] { PreferencesStore::setBool("bool_false", false); }, {}, {}, false, {}},
            {"bool_true", [] { PreferencesStore::setBool("bool_true", true); }, {}, {}, true, {}},
            {"list",
             [] {
                 PreferencesStore::setStringList("list", {"a b", "", "[\"x\"]", "é"});
             },
             {},
             {},
             {},
             QStringList{"a b", "", "[\"x\"]", "é"}},
            {"empty_list", [] { PreferencesStore::setStringList("empty_list", {}); }, {}, {}, {}, QStringList{}},
        };
        auto check = [&](const Case &c, const char *phase) {
            const QString key = QString::fromLatin1(c.key);
            const QByteArray where = QByteArray(c.key) + " " + phase;
            QVERIFY2(PreferencesStore::getString(key) == c.text, where);
            QVERIFY2(PreferencesStore::getInt(key) == c.integer, where);
            QVERIFY2(PreferencesStore::getBool(key) == c.boolean, where);
            QVERIFY2(PreferencesStore::getStringList(key) == c.list, where);
        };
        for (const Case &c : cases) {
            c.write();
            check(c, "in memory");
        }
        PreferencesStore::open(dbPath());
        for (const Case &c : cases)
            check(c, "after reopen");
    }

    void overwriteChangesTypeAndListingAndRemovalPersist()
    {
        PreferencesStore::setInt("k", 5);
        PreferencesStore::setString("k", "five");
        PreferencesStore::setBool("b", true);
        PreferencesStore::setString("conn_hist_Oslo-1", "[]");
        PreferencesStore::remove("b");
        PreferencesStore::remove("never_there");

        QCOMPARE(PreferencesStore::keys(), QStringList({"conn_hist_Oslo-1", "k"}));
        QVERIFY(!PreferencesStore::contains("b"));
        QCOMPARE(PreferencesStore::getInt("k"), std::nullopt);

        PreferencesStore::open(dbPath());
        QCOMPARE(PreferencesStore::keys(), QStringList({"conn_hist_Oslo-1", "k"}));
        QCOMPARE(PreferencesStore::getString("k"), QStringLiteral("five"));
        QCOMPARE(PreferencesStore::getBool("b"), std::nullopt);
    }

    // Elements put in front of a stored array read the same in memory and
    // from the file, whatever the array held (or whether it existed).
    void prependToTextArrayMatchesAWholeWrite_data()
    {
        QTest::addColumn<QString>("before"); // null: no such key
        QTest::addColumn<QString>("elements");
        QTest::addColumn<QString>("after");
        QTest::newRow("absent") << QString() << "{\"a\":1}"
                                << "[{\"a\":1}]";
        QTest::newRow("empty array") << "[]"
                                     << "1,2"
                                     << "[1,2]";
        QTest::newRow("non-ASCII behind") << QStringLiteral("[\"Zürich ✓ 😀\",\"é\"]") << QStringLiteral("\"日本\"")
                                          << QStringLiteral("[\"日本\",\"Zürich ✓ 😀\",\"é\"]");
    }

    void prependToTextArrayMatchesAWholeWrite()
    {
        QFETCH(QString, before);
        QFETCH(QString, elements);
        QFETCH(QString, after);
        if (!before.isNull())
            PreferencesStore::setString("arr", before);
        PreferencesStore::prependToTextArray("arr", elements);
        const QString inMemory = PreferencesStore::getString("arr").value_or(QString());
        QCOMPARE(inMemory.trimmed(), after);
        PreferencesStore::open(dbPath());
        QCOMPARE(PreferencesStore::getString("arr"), inMemory);
    }

    // Elements put in front come out of the reserve of spaces: the text
    // keeps its size in bytes (so the database rewrites only its first
    // pages) until the reserve runs out, and always reads as the array.
    void prependToTextArrayKeepsTheSizeWhileTheReserveLasts()
    {
        PreferencesStore::setString("arr", "[\"x\"]");
        QStringList expected{"\"x\""};
        qsizetype bytes = -1;
        int resized = 0;
        for (int i = 0; i < 400; ++i) {
            const QString element = QStringLiteral("\"%1 ✓ é\"").arg(i);
            PreferencesStore::prependToTextArray("arr", element);
            expected.prepend(element);
            const QByteArray now = PreferencesStore::getString("arr").value_or(QString()).toUtf8();
            if (now.size() != bytes)
                ++resized;
            bytes = now.size();
        }
        QCOMPARE(resized, 2); // the first reserve, and the one that replaced it
        const QString text = PreferencesStore::getString("arr").value_or(QString());
        QCOMPARE(text.trimmed(), QLatin1Char('[') + expected.join(QLatin1Char(',')) + QLatin1Char(']'));
        PreferencesStore::open(dbPath());
        QCOMPARE(PreferencesStore::getString("arr"), text);
        // A long text is written as UTF-8 bytes straight to SQLite: it stays
        // a text value, whole, as any reader of the file sees it.
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
            db.setDatabaseName(dbPath());
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("SELECT typeof(value), value FROM prefs WHERE key = 'arr'")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("text"));
            QCOMPARE(q.value(1).toString(), text);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    }

    // A write that did not reach the file leaves the row behind what memory
    // holds: the next element goes with the whole array, never as bytes
    // patched into the row's older text.
    void prependAfterAFailedWriteWritesWhole()
    {
        for (int i = 0; i < 3; ++i)
            PreferencesStore::prependToTextArray("arr", QStringLiteral("\"%1 ✓\"").arg(i));
        const auto storeConnection = [] {
            for (const QString &name : QSqlDatabase::connectionNames())
                if (name.startsWith(QLatin1String("wn_preferences_")))
                    return QSqlDatabase::database(name, false);
            return QSqlDatabase();
        };
        QSqlQuery readOnly(storeConnection());
        QVERIFY(readOnly.exec(QStringLiteral("PRAGMA query_only = 1")));
        PreferencesStore::prependToTextArray("arr", "\"kept in memory only\"");
        QVERIFY(!PreferencesStore::isDurable());
        QVERIFY(readOnly.exec(QStringLiteral("PRAGMA query_only = 0")));
        PreferencesStore::prependToTextArray("arr", "\"after\"");
        const QString inMemory = PreferencesStore::getString("arr").value_or(QString());
        QVERIFY(inMemory.trimmed().startsWith(QStringLiteral("[\"after\",\"kept in memory only\",\"2 ✓\"")));
        readOnly = QSqlQuery();
        PreferencesStore::open(dbPath());
        QCOMPARE(PreferencesStore::getString("arr"), inMemory);
    }

    // A key that holds another type becomes the array.
    void prependToTextArrayReplacesAnotherType()
    {
        PreferencesStore::setInt("arr", 3);
        PreferencesStore::prependToTextArray("arr", "7");
        PreferencesStore::open(dbPath());
        QCOMPARE(PreferencesStore::getString("arr"), QStringLiteral("[7]"));
        QCOMPARE(PreferencesStore::getInt("arr"), std::nullopt);
    }

    void defaultLocationIsAppDataFolder()
    {
        PreferencesStore::resetForTest();
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QFile::remove(dir + "/preferences.sqlite");
        // First use opens the default database without an explicit open().
        PreferencesStore::setString("where", "default");
        QVERIFY(QFile::exists(dir + "/preferences.sqlite"));
        PreferencesStore::open();
        QCOMPARE(PreferencesStore::getString("where"), QStringLiteral("default"));
        PreferencesStore::resetForTest();
        QFile::remove(dir + "/preferences.sqlite");
    }

    // A file that is not a database reads as empty, is kept aside, and the
    // store goes on persisting new values.
    void corruptDatabaseReadsEmptyAndRecovers()
    {
        PreferencesStore::resetForTest();
        const QString path = _dir.filePath("corrupt/preferences.sqlite");
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(8192, '\x5a'));
        }
        PreferencesStore::open(path);
        QVERIFY(PreferencesStore::keys().isEmpty());
        QCOMPARE(PreferencesStore::getString("device_name"), std::nullopt);

        PreferencesStore::setString("device_name", "Lima-1000");
        PreferencesStore::open(path);
        QCOMPARE(PreferencesStore::getString("device_name"), QStringLiteral("Lima-1000"));
        const QStringList aside = QDir(QFileInfo(path).absolutePath()).entryList({"preferences.sqlite.broken-*"});
        QCOMPARE(aside.size(), 1);
    }

    // A database that cannot be opened at all leaves the store working in
    // memory, and says so: not durable, which file, and why (for the notice
    // on the window), until a later open succeeds.
    void unusableLocationIsReported_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        // Not even root can make a folder under a regular file.
        QTest::newRow("its folder is a file") << _dir.filePath("blocker/preferences.sqlite")
                                              << "the folder " + _dir.filePath("blocker") + " cannot be created";
        QTest::newRow("the path is a folder") << _dir.filePath("folder") << "unable to open database file";
    }

    void unusableLocationIsReported()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        {
            QFile blocker(_dir.filePath("blocker"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir().mkpath(_dir.filePath("folder")));
        int reports = 0;
        PreferencesStore::setStatusListener([&] { ++reports; });
        QVERIFY(PreferencesStore::isDurable());
        QCOMPARE(PreferencesStore::failure(), QString());

        PreferencesStore::open(path);
        QCOMPARE(reports, 1);
        QVERIFY(!PreferencesStore::isDurable());
        QCOMPARE(PreferencesStore::path(), path);
        QCOMPARE(PreferencesStore::failure(), reason);
        QVERIFY(PreferencesStore::keys().isEmpty());
        // Values still work for this run, and the store keeps saying that
        // they go no further.
        PreferencesStore::setBool("swipe_hint_shown", true);
        QCOMPARE(PreferencesStore::getBool("swipe_hint_shown"), true);
        QVERIFY(!PreferencesStore::isDurable());
        QCOMPARE(PreferencesStore::failure(), reason);

        PreferencesStore::open(dbPath());
        QCOMPARE(reports, 2);
        QVERIFY(PreferencesStore::isDurable());
        QCOMPARE(PreferencesStore::failure(), QString());
        PreferencesStore::setStatusListener({});
    }

    // Runs this test binary in a child mode until it reports its writes,
    // then kills it (SIGKILL: no destructors, no clean close of SQLite).
    static void runChildAndKill(const QStringList &args)
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), args);
        QVERIFY(child.waitForStarted(10000));
        QByteArray out;
        while (!out.contains("written\n")) {
            QVERIFY2(child.waitForReadyRead(20000), "child never reported its writes");
            out += child.readAllStandardOutput();
        }
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    }

    void writesSurviveKillRightAfterReturn()
    {
        PreferencesStore::resetForTest();
        const QString path = _dir.filePath("killed/preferences.sqlite");
        runChildAndKill({QStringLiteral("--writer-child"), path});
        if (QTest::currentTestFailed())
            return;

        PreferencesStore::open(path);
        QCOMPARE(PreferencesStore::getInt("counter"), 199);
        QCOMPARE(PreferencesStore::getString("device_name"), QStringLiteral("Oslo-4821"));
        QCOMPARE(PreferencesStore::getStringList("demoted_devices"), QStringList({"a", "b"}));
    }

    // A kill inside a transaction keeps the store as it was before it; after
    // it, the whole change is there.
    void transactionLandsWholeOrNotAtAll_data()
    {
        QTest::addColumn<bool>("killInside");
        QTest::newRow("killed inside") << true;
        QTest::newRow("killed after") << false;
    }
    void transactionLandsWholeOrNotAtAll()
    {
        QFETCH(bool, killInside);
        PreferencesStore::resetForTest();
        const QString path = _dir.filePath(QStringLiteral("transaction-%1/preferences.sqlite").arg(killInside));
        runChildAndKill({QStringLiteral("--transaction-child"), path, killInside ? "inside" : "after"});
        if (QTest::currentTestFailed())
            return;

        PreferencesStore::open(path);
        QCOMPARE(PreferencesStore::getString("old"), killInside ? std::optional<QString>("records") : std::nullopt);
        QCOMPARE(PreferencesStore::getString("new"), killInside ? std::nullopt : std::optional<QString>("records"));
        QCOMPARE(PreferencesStore::getString("arr").value_or(QString()).trimmed(),
                 killInside ? QStringLiteral("[2,1]") : QStringLiteral("[3,2,1]"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--writer-child"))
        return runWriterChild(args.at(2));
    if (args.size() == 4 && args.at(1) == QLatin1String("--transaction-child"))
        return runTransactionChild(args.at(2), args.at(3) == QLatin1String("inside"));
    TestPreferencesStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_preferences_store.moc"

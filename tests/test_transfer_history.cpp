/*
 * Checks the JSON form and labels of TransferRecord, and how TransferHistory keeps its list in
 * memory in step with one preferences entry per peer. Tests seed entries with store(), act through
 * the static TransferHistory calls, then compare records() with what storedRecords() reads back.
 * add() only leaves a save pending, so a test calls settle() before it looks at the store, while
 * the awaited calls have written by the time they return. History and store are shared by the
 * whole process, so init() and cleanup() must surround each test.
 */
#include "coro_test.h"

#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Local time, because stored times without a zone are read as local and the labels show local
// time.
QDateTime at(int h, int m, int s = 0, int ms = 0, QDate date = QDate(2024, 5, 1))
{
    return QDateTime(date, QTime(h, m, s, ms), Qt::LocalTime);
}

// Size is fixed at 10, and the flags not passed in keep their defaults; tests set those on the
// result.
TransferRecord rec(const QString &device, const QString &name, const QDateTime &time, bool sent = false,
                   const QString &path = QString())
{
    TransferRecord r;
    r.fileName = name;
    r.filePath = path;
    r.fileSize = 10;
    r.sent = sent;
    r.otherDevice = device;
    r.time = time;
    return r;
}

// The entry name of a peer: one entry holds all its records.
QString key(const QString &device)
{
    return TransferHistory::keyPrefix + device;
}

// The marker is not valid JSON, so a missing entry cannot be mistaken for an empty array.
QString stored(const QString &device)
{
    return PreferencesStore::getString(key(device)).value_or(QStringLiteral("<absent>"));
}

// Writes the entry without going through TransferHistory, as if an earlier run had left it.
// Records are stored in the order given, not sorted.
void store(const QString &device, const QList<TransferRecord> &records)
{
    QByteArray out("[");
    for (const TransferRecord &r : records) {
        // A size above 1 means a record already follows the "[", so a comma is due. No records
        // give "[]".
        if (out.size() > 1)
            out.append(',');
        out.append(r.toJson());
    }
    out.append(']');
    PreferencesStore::setString(key(device), QString::fromUtf8(out));
}

// "device/fileName" of every record, in order.
QStringList describe(const QList<TransferRecord> &records)
{
    QStringList out;
    for (const TransferRecord &r : records)
        out << r.otherDevice + QLatin1Char('/') + r.fileName;
    return out;
}

// The stored array of `device`, read back as records.
QList<TransferRecord> storedRecords(const QString &device)
{
    // Text that is not a JSON array gives an empty list, and a record that does not parse is left
    // out, so a result shorter than expected may also mean bad stored text.
    QList<TransferRecord> out;
    const QJsonArray array = QJsonDocument::fromJson(stored(device).toUtf8()).array();
    for (const QJsonValue &v : array) {
        auto r = TransferRecord::fromJson(v.toObject());
        if (r)
            out << *r;
    }
    return out;
}

// Entries set aside as broken have another prefix and are not listed.
QStringList historyKeys()
{
    QStringList out;
    for (const QString &k : PreferencesStore::keys())
        if (k.startsWith(TransferHistory::keyPrefix))
            out << k;
    return out;
}

} // namespace

class TestTransferHistory : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Number of the current database file; counting up gives each test and each data row its own.
    int _n = 0;
    // Keys reported by the write hook, in order. Repeats are kept, so a second write of the same
    // peer shows.
    QStringList _writes;

    QString filesFolder() const { return _dir.filePath(QStringLiteral("files")); }
    QString mediaFolder() const { return _dir.filePath(QStringLiteral("media")); }

    // Lets pending coalesced saves run.
    void settle()
    {
        // The second pass handles events that were posted during the first.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Keeps standard paths away from the user's real settings and data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_dir.isValid());
    }

    void init()
    {
        PreferencesStore::open(_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++_n)));
        SaveLocationService::setFilesPath(filesFolder());
        SaveLocationService::setMediaPath(mediaFolder());
        QDir().mkpath(filesFolder());
        QDir().mkpath(mediaFolder());
        _writes.clear();
        TransferHistory::setStoreWriteHookForTest([this](const QString &k) { _writes << k; });
    }

    void cleanup()
    {
        // Pending saves must run while this test's database is still open; later they would land
        // in the next one or be lost. The history is reset before the store it writes to.
        settle();
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
    }

    // ---- TransferRecord ------------------------------------------------------

    void sizeLabel_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("zero") << qint64(0) << "0B";
        QTest::newRow("largest bytes") << qint64(1023) << "1023B";
        QTest::newRow("one KB") << qint64(1024) << "1.0KB";
        QTest::newRow("one and a half KB") << qint64(1536) << "1.5KB";
        // 1126 / 1024 = 1.0996, shown as 1.1.
        QTest::newRow("rounds to nearest tenth") << qint64(1126) << "1.1KB";
        // The unit is chosen from the byte count before rounding. 1048575 is below 1048576, so it
        // stays in KB, and 1023.999 then rounds to 1024.0.
        QTest::newRow("just below one MB") << qint64(1048575) << "1024.0KB";
        QTest::newRow("one MB") << qint64(1048576) << "1.0MB";
        QTest::newRow("five MB") << qint64(5242880) << "5.0MB";
    }

    void sizeLabel()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        TransferRecord r;
        r.fileSize = bytes;
        QCOMPARE(r.sizeLabel(), label);
    }

    void timeLabel_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("label");
        QTest::newRow("morning") << at(7, 5) << "07:05";
        QTest::newRow("after midnight") << at(0, 5) << "00:05";
        // Seconds are cut off, not rounded, or this would show 00:00.
        QTest::newRow("evening") << at(23, 59, 59, 999) << "23:59";
        // The same moment as 09:05 local time. The label converts, so the row holds in whatever
        // zone the test runs.
        QTest::newRow("given in UTC") << at(9, 5).toUTC() << "09:05";
    }

    void timeLabel()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, label);
        TransferRecord r;
        r.time = time;
        QCOMPARE(r.timeLabel(), label);
    }

    void jsonFormAndRoundTrip_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("json");
        // contentUri, isSystemMessage and userFile are left out when unset, while the other flags
        // are written even when false. The time has three fraction digits when there are no
        // microseconds.
        QTest::newRow("optional members omitted")
            << false
            << R"({"fileName":"notes.txt","filePath":"","fileSize":0,"sent":false,"otherDevice":"Ann",)"
               R"("time":"2024-05-01T07:05:09.004","failed":false,"isSensitive":false,"sensitiveDeleted":false})";
        // With microseconds the fraction has six digits: 123 ms and 456 µs give .123456. Quotes,
        // backslashes and control characters are escaped, but é stays as it is.
        QTest::newRow("every member, microseconds, escapes")
            << true
            << R"({"fileName":)" + QStringLiteral("\"a \\\"q\\\"\\\\b\\n\\u0001é.txt\"")
                   + R"(,"filePath":"C:\\Users\\a.txt","contentUri":"content://m/1",)"
                     R"("fileSize":9007199254740993,"sent":true,"otherDevice":"Änn","time":"2024-05-01T14:03:22.123456",)"
                     R"("failed":true,"isSensitive":true,"sensitiveDeleted":true,"isSystemMessage":true,"userFile":true})";
    }

    void jsonFormAndRoundTrip()
    {
        QFETCH(bool, full);
        QFETCH(QString, json);
        TransferRecord r;
        if (full) {
            r.fileName = QStringLiteral("a \"q\"\\b\n\x01é.txt");
            r.filePath = QStringLiteral("C:\\Users\\a.txt");
            r.contentUri = QStringLiteral("content://m/1");
            // This is 2^53 + 1; passed through a double it would come back as 9007199254740992.
            r.fileSize = 9007199254740993LL; // not exact as a double
            r.sent = r.failed = r.isSensitive = r.sensitiveDeleted = r.isSystemMessage = r.userFile = true;
            r.otherDevice = QStringLiteral("Änn");
            r.time = at(14, 3, 22, 123);
            // QDateTime stops at milliseconds, so the three digits below are kept apart.
            r.timeMicros = 456;
        } else {
            r.fileName = QStringLiteral("notes.txt");
            r.otherDevice = QStringLiteral("Ann");
            r.time = at(7, 5, 9, 4);
        }
        // Comparing text fixes the order of the members too. A QJsonObject would sort them by
        // name.
        QCOMPARE(QString::fromUtf8(r.toJson()), json);

        QJsonParseError error{};
        // Qt's own parser has to accept the text, apart from what fromJson() makes of it.
        const QJsonDocument doc = QJsonDocument::fromJson(r.toJson(), &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const auto back = TransferRecord::fromJson(doc.object());
        QVERIFY(back);
        QCOMPARE(back->fileName, r.fileName);
        QCOMPARE(back->contentUri, r.contentUri);
        QCOMPARE(back->fileSize, r.fileSize);
        QCOMPARE(back->time, r.time);
        QCOMPARE(back->timeMicros, r.timeMicros);
        QCOMPARE(back->isSystemMessage, r.isSystemMessage);
        QCOMPARE(back->userFile, r.userFile);
        // Encoding again covers the members not compared one by one above, such as filePath,
        // otherDevice and sent.
        QCOMPARE(back->toJson(), r.toJson());
    }

    void readingStoredRecords_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        // Has no braces and lacks fileSize and sent, so each row can add its own version of them.
        const QString base =
            QStringLiteral(R"("fileName":"a.txt","filePath":"","otherDevice":"Ann","time":"2024-05-01T14:03:22.123")");
        QTest::newRow("optional members missing") << "{" + base + R"(,"fileSize":1,"sent":true})" << true;
        // For these members null counts the same as missing.
        QTest::newRow("optional members null")
            << "{" + base
                   + R"(,"fileSize":1,"sent":true,"contentUri":null,"failed":null,"isSensitive":null,)"
                     R"("sensitiveDeleted":null,"isSystemMessage":null})"
            << true;
        QTest::newRow("fileSize missing") << "{" + base + R"(,"sent":true})" << false;
        QTest::newRow("fileSize as text") << "{" + base + R"(,"fileSize":"1","sent":true})" << false;
        // A fraction is refused, not cut to 1.
        QTest::newRow("fileSize with a fraction") << "{" + base + R"(,"fileSize":1.5,"sent":true})" << false;
        QTest::newRow("sent missing") << "{" + base + R"(,"fileSize":1})" << false;
        QTest::newRow("sent as text") << "{" + base + R"(,"fileSize":1,"sent":"true"})" << false;
        QTest::newRow("time not a time")
            << R"({"fileName":"a.txt","filePath":"","otherDevice":"Ann","time":"yesterday","fileSize":1,"sent":true})"
            << false;
        QTest::newRow("filePath missing")
            << R"({"fileName":"a.txt","otherDevice":"Ann","time":"2024-05-01T14:03:22","fileSize":1,"sent":true})"
            << false;
        // A flag may be missing or null, but a value of the wrong type makes the whole record
        // invalid instead of falling back to false.
        QTest::newRow("flag of another type") << "{" + base + R"(,"fileSize":1,"sent":true,"failed":1})" << false;
    }

    void readingStoredRecords()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        const auto r = TransferRecord::fromJson(QJsonDocument::fromJson(json.toUtf8()).object());
        QCOMPARE(r.has_value(), valid);
        if (!valid)
            return;
        // Missing and null members alike must end up unset or false.
        QVERIFY(!r->contentUri);
        QVERIFY(!r->failed && !r->isSensitive && !r->sensitiveDeleted && !r->isSystemMessage);
        // The text has no zone, so it is read as local time.
        QCOMPARE(r->time, at(14, 3, 22, 123));
    }

    void parsingTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<int>("micros");
        QTest::newRow("milliseconds") << "2024-05-01T14:03:22.123" << at(14, 3, 22, 123) << 0;
        // The first three fraction digits go into the time, the next three into the microseconds.
        QTest::newRow("microseconds") << "2024-05-01T14:03:22.123456" << at(14, 3, 22, 123) << 456;
        QTest::newRow("no fraction") << "2024-05-01T14:03:22" << at(14, 3, 22) << 0;
        // A trailing Z marks UTC, so the expected value is the same moment in local time.
        QTest::newRow("UTC") << "2024-05-01T14:03:22.500Z"
                             << QDateTime(QDate(2024, 5, 1), QTime(14, 3, 22, 500), Qt::UTC).toLocalTime() << 0;
        // There is no month 13. The invalid QDateTime tells the test to expect a failed parse.
        QTest::newRow("not a date") << "2024-13-01T14:03:22" << QDateTime() << 0;
    }

    void parsingTimes()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, time);
        QFETCH(int, micros);
        // Starts at a value no row expects, so a parse that leaves it unset fails even where 0 is
        // right.
        int gotMicros = -1;
        const QDateTime got = TransferRecord::parseTime(text, &gotMicros);
        QCOMPARE(got.isValid(), time.isValid());
        if (!time.isValid())
            return;
        // Compares moments, so it does not matter which time zone either value is expressed in.
        QCOMPARE(got.toMSecsSinceEpoch(), time.toMSecsSinceEpoch());
        QCOMPARE(gotMicros, micros);
    }

    // ---- loading ---------------------------------------------------------

    void loadsMergeWithoutDuplicatesAndSortNewestFirst()
    {
        // The QtTest macros leave a function with a plain return, which a coroutine cannot
        // contain, hence the CO_ versions inside. The outer QVERIFY passes the outcome on to the
        // test.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            const TransferRecord a1 = rec("Ann", "a1.txt", at(9, 0));
            const TransferRecord a2 = rec("Ann", "a2.txt", at(11, 0));
            // Microseconds do not tell two transfers apart: a1 and a1Later differ only there, so
            // one of the three stored records is dropped on loading.
            TransferRecord a1Later = a1; // the same transfer: same millisecond
            a1Later.time = a1.time;
            a1Later.timeMicros = 999;
            store("Ann", {a1, a2, a1Later});
            store("Bo", {rec("Bo", "b1.txt", at(10, 0)), rec("Bo", "b2.txt", at(12, 0))});

            // Loaded twice, because a repeated load must add nothing.
            co_await TransferHistory::loadForDevice("Ann");
            co_await TransferHistory::loadForDevice("Ann");
            CO_COMPARE(describe(TransferHistory::records()), QStringList({"Ann/a2.txt", "Ann/a1.txt"}));

            // Ann is already in memory, so only Bo's two records are new. Sorting mixes the peers
            // by time: 12:00, 11:00, 10:00, 9:00.
            co_await TransferHistory::loadAll();
            co_await TransferHistory::loadAll();
            CO_COMPARE(describe(TransferHistory::records()),
                       QStringList({"Bo/b2.txt", "Ann/a2.txt", "Bo/b1.txt", "Ann/a1.txt"}));

            // A peer without a stored entry loads nothing and breaks nothing.
            co_await TransferHistory::loadForDevice("Nobody");
            CO_COMPARE(TransferHistory::records().size(), 4);
        }));
    }

    void malformedArraysAreNotMerged_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("not JSON") << "[{";
        QTest::newRow("not an array") << R"({"fileName":"x"})";
        QTest::newRow("element not an object") << "[1]";
        // One bad record makes the whole array unreadable; it is not skipped on its own.
        QTest::newRow("record without fileSize")
            << R"([{"fileName":"x","filePath":"","sent":true,"otherDevice":"Bo","time":"2024-05-01T10:00:00.000"}])";
    }

    void malformedArraysAreNotMerged()
    {
        QFETCH(QString, text);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            // Keys are listed in name order: Ann, Bo (broken), Cy.
            store("Ann", {rec("Ann", "new.txt", at(12, 0)), rec("Ann", "old.txt", at(8, 0))});
            PreferencesStore::setString(key("Bo"), text);
            store("Cy", {rec("Cy", "c.txt", at(10, 0))});

            // Loading a broken entry neither adds records nor changes the stored text.
            co_await TransferHistory::loadForDevice("Bo");
            CO_VERIFY(TransferHistory::records().isEmpty());
            CO_COMPARE(stored("Bo"), text);

            // loadAll stops at the broken key, keeping Ann's records as merged
            // (inserted one by one at the front, not sorted).
            co_await TransferHistory::loadAll();
            // Cy comes after the broken key, so its record is not reached although its entry is
            // good.
            CO_COMPARE(describe(TransferHistory::records()), QStringList({"Ann/old.txt", "Ann/new.txt"}));
            CO_COMPARE(stored("Bo"), text);
        }));
    }

    // ---- saving ---------------------------------------------------------

    void addKeepsStoredRecordsOfAPeerNotYetLoaded()
    {
        // Nothing is loaded before the add, so the save has to merge these two first. Writing only
        // what memory holds would lose them.
        store("Ann", {rec("Ann", "old2.txt", at(9, 0)), rec("Ann", "old1.txt", at(8, 0))});
        TransferHistory::add(rec("Ann", "new.txt", at(10, 0)));
        settle();
        QCOMPARE(describe(storedRecords("Ann")), QStringList({"Ann/new.txt", "Ann/old2.txt", "Ann/old1.txt"}));
        // The merge reaches memory as well: the old records appear there without a load call.
        QCOMPARE(describe(TransferHistory::records()), QStringList({"Ann/new.txt", "Ann/old2.txt", "Ann/old1.txt"}));
    }

    void unreadableStoredArrayIsMovedAsideNotOverwritten()
    {
        const QString garbage = QStringLiteral("[{\"fileName\":");
        PreferencesStore::setString(key("Ann"), garbage);
        // Must be set up before the message is logged. If the message never comes, QtTest fails
        // the test.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^unreadable history of Ann kept as broken_hist_"));
        TransferHistory::add(rec("Ann", "new.txt", at(10, 0)));
        settle();

        QCOMPARE(describe(storedRecords("Ann")), QStringList({"Ann/new.txt"}));
        QStringList aside;
        for (const QString &k : PreferencesStore::keys())
            if (k.startsWith(TransferHistory::brokenKeyPrefix))
                aside << k;
        QCOMPARE(aside.size(), 1);
        // The name of the peer stays at the end of the new key, so the text can still be traced to
        // it.
        QVERIFY(aside.first().endsWith(QLatin1String("_Ann")));
        QCOMPARE(PreferencesStore::getString(aside.first()).value_or(QString()), garbage);
        // The history entry now holds only the new record, and the copy set aside is not taken for
        // another peer.
        QCOMPARE(historyKeys(), QStringList({key("Ann")}));
    }

    void addCallsHookBeforeItsSave()
    {
        const TransferRecord r = rec("Ann", "a.txt", at(10, 0));
        int calls = 0;
        // The hook runs inside add(), when the record is already in memory but nothing has been
        // stored. The count is therefore right before settle().
        TransferHistory::onNewRecord = [&] {
            ++calls;
            QCOMPARE(describe(TransferHistory::records()), QStringList({"Ann/a.txt"}));
            QCOMPARE(stored("Ann"), QStringLiteral("<absent>"));
        };
        TransferHistory::add(r);
        QCOMPARE(calls, 1);
        settle();
        QCOMPARE(describe(storedRecords("Ann")), QStringList({"Ann/a.txt"}));
    }

    void burstOfAddsIsOneWritePerPeer()
    {
        // The times are i milliseconds apart. With equal times and names the records could count
        // as one transfer; here both differ.
        for (int i = 0; i < 200; ++i)
            TransferHistory::add(rec("Ann", QStringLiteral("a%1.txt").arg(i), at(10, 0, 0, i)));
        TransferHistory::add(rec("Bo", "b.txt", at(10, 0)));
        // The event loop has not run since the adds, so no save can have started.
        QVERIFY(_writes.isEmpty());
        settle();
        // 200 adds for Ann and one for Bo make two writes.
        QCOMPARE(_writes, QStringList({key("Ann"), key("Bo")}));
        const QList<TransferRecord> ann = storedRecords("Ann");
        QCOMPARE(ann.size(), 200);
        // Newest first, so the last one added leads.
        QCOMPARE(ann.first().fileName, QStringLiteral("a199.txt"));
        QCOMPARE(ann.last().fileName, QStringLiteral("a0.txt"));

        // An awaited save writes before it returns and takes the place of the
        // one add() left pending.
        _writes.clear();
        TransferHistory::add(rec("Ann", "late.txt", at(11, 0)));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await TransferHistory::saveForDevice("Ann");
            CO_COMPARE(_writes, QStringList({key("Ann")}));
            CO_COMPARE(storedRecords("Ann").first().fileName, QStringLiteral("late.txt"));
        }));
        settle();
        // Still the single write of the awaited save: the pending one has nothing left to do.
        QCOMPARE(_writes, QStringList({key("Ann")}));
    }

    // Saves after a peer's first one send only the added records; whatever
    // happened in between, the stored array (in memory and in the database
    // file) is always the one a whole write of the peer's records would give.
    void savesAfterTheFirstKeepTheWholeArrayExact()
    {
        // Kept so that the same database can be opened again at the end.
        const QString file = PreferencesStore::path();
        TransferRecord secret = rec("Ann", "text_1.txt", at(9, 30), true);
        secret.isSensitive = true;
        store("Ann", {rec("Ann", "old.txt", at(8, 0))});
        // The array a whole write would give: the peer's records in the order memory has them.
        // Saves that send only part must produce exactly this text.
        const auto expect = [&](const QString &device) {
            QList<TransferRecord> mine;
            for (const TransferRecord &r : TransferHistory::records())
                if (r.otherDevice == device)
                    mine << r;
            return TransferHistory::encodeStored(mine);
        };
        // The steps build on each other and must run in this order. The list also has to outlive
        // each run, since the coroutines reach their captures through the functions stored in it.
        const QList<std::pair<const char *, std::function<QCoro::Task<>()>>> steps = {
            {"first add",
             [&]() -> QCoro::Task<> {
                 TransferHistory::add(secret);
                 co_return;
             }},
            {"adds of two peers",
             [&]() -> QCoro::Task<> {
                 for (int i = 0; i < 3; ++i) {
                     TransferHistory::add(rec("Ann", QStringLiteral("a%1.txt").arg(i), at(10, i)));
                     TransferHistory::add(rec("Bo", QStringLiteral("b%1.txt").arg(i), at(10, i)));
                 }
                 co_return;
             }},
            {"an older record, then a sort",
             [&]() -> QCoro::Task<> {
                 // Older than the records added before it. The flush writes it first, then loading
                 // sorts the list, so memory can differ in order from what was stored. The next
                 // save cannot simply put its new record in front.
                 TransferHistory::add(rec("Ann", "late-arrival.txt", at(9, 0)));
                 TransferHistory::flushPendingSaves();
                 co_await TransferHistory::loadForDevice("Ann");
                 TransferHistory::add(rec("Ann", "after-sort.txt", at(11, 0)));
             }},
            {"placeholder, then an add",
             [&]() -> QCoro::Task<> {
                 // Changes a record in the middle of the array, which adding in front cannot
                 // express.
                 co_await TransferHistory::markSensitiveDeleted(secret.timeMs(), "Ann");
                 TransferHistory::add(rec("Ann", "after-placeholder.txt", at(11, 5)));
             }},
            {"remove, then an add",
             [&]() -> QCoro::Task<> {
                 // The record is built anew here; remove() finds its match by value, not by
                 // identity.
                 co_await TransferHistory::remove(rec("Ann", "a1.txt", at(10, 1)));
                 TransferHistory::add(rec("Ann", "after-remove.txt", at(11, 10)));
             }},
            {"rename, then adds under both names",
             [&]() -> QCoro::Task<> {
                 // Bo's entry moves to Bea, and the later add under Bo has to start a new entry,
                 // not continue the old one.
                 co_await TransferHistory::renameDevice("Bo", "Bea");
                 TransferHistory::add(rec("Bea", "after-rename.txt", at(11, 20)));
                 TransferHistory::add(rec("Bo", "old-name.txt", at(11, 21)));
             }},
        };
        for (const auto &[what, step] : steps) {
            QVERIFY2(wn::runCoro(step), what);
            settle();
            // All three peers are checked after each step, so a write to the wrong entry shows as
            // well.
            for (const QString device : {"Ann", "Bo", "Bea"}) {
                const QByteArray where = QByteArray(what) + ", " + device.toUtf8();
                // Spaces in front of the array are the store's reserve.
                const QString text = stored(device).trimmed();
                // A peer without records may have no entry at all, as Bea before the rename; that
                // counts as an empty array.
                QVERIFY2(text == expect(device) || (text == "<absent>" && expect(device) == "[]"), where);
            }
        }
        // old, text_1, a0, a1, a2, late-arrival and the three "after" records make nine, less the
        // removed a1. Bea has b0 to b2 and after-rename.
        QCOMPARE(storedRecords("Ann").size(), 8);
        QCOMPARE(storedRecords("Bea").size(), 4);
        // The file holds what memory holds.
        const QStringList keys = historyKeys();
        QHash<QString, QString> inMemory;
        for (const QString &k : keys)
            inMemory.insert(k, PreferencesStore::getString(k).value_or(QString()));
        // Opening the file again reads what was really written, so the values in memory had to be
        // copied first.
        PreferencesStore::open(file);
        QCOMPARE(historyKeys(), keys);
        for (const QString &k : keys)
            QVERIFY2(PreferencesStore::getString(k) == inMemory.value(k), qPrintable(k));
    }

    // ---- rename -----------------------------------------------------------

    void renameMovesRecordsAndKeepsThoseStoredForTheNewName()
    {
        store("Ann", {rec("Ann", "a-old.txt", at(8, 0))});
        store("Bo", {rec("Bo", "b-old.txt", at(9, 0))});
        // At the time of the rename this record is only in memory, with its save still pending.
        // The rename has to join it with the stored entries of both names.
        TransferHistory::add(rec("Ann", "a-new.txt", at(10, 0)));
        TransferHistory::add(rec("Cy", "c.txt", at(11, 0)));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await TransferHistory::renameDevice("Ann", "Bo");
            CO_COMPARE(stored("Ann"), QStringLiteral("<absent>"));
            // Sorted by time, 10:00, 9:00, 8:00, and each record now carries the new name.
            CO_COMPARE(describe(storedRecords("Bo")), QStringList({"Bo/a-new.txt", "Bo/b-old.txt", "Bo/a-old.txt"}));
        }));
        settle(); // the add's pending save of "Ann" must not bring the entry back
        // Cy appears because settle() also runs its own pending save.
        QCOMPARE(historyKeys(), QStringList({key("Bo"), key("Cy")}));
        QCOMPARE(describe(TransferHistory::records()),
                 QStringList({"Cy/c.txt", "Bo/a-new.txt", "Bo/b-old.txt", "Bo/a-old.txt"}));
    }

    void renameWithoutTwoDistinctNamesChangesNothing_data()
    {
        QTest::addColumn<QString>("oldName");
        QTest::addColumn<QString>("newName");
        QTest::newRow("same name") << "Ann"
                                   << "Ann";
        QTest::newRow("empty old name") << ""
                                        << "Ann";
        QTest::newRow("empty new name") << "Ann"
                                        << "";
    }

    void renameWithoutTwoDistinctNamesChangesNothing()
    {
        QFETCH(QString, oldName);
        QFETCH(QString, newName);
        TransferHistory::add(rec("Ann", "a.txt", at(10, 0)));
        // Writes the add first, so that a write seen later can only come from the rename.
        settle();
        const QString before = stored("Ann");
        _writes.clear();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await TransferHistory::renameDevice(oldName, newName); }));
        QCOMPARE(stored("Ann"), before);
        QCOMPARE(historyKeys(), QStringList({key("Ann")}));
        QCOMPARE(describe(TransferHistory::records()), QStringList({"Ann/a.txt"}));
        // Not even the same text may be written again.
        QVERIFY(_writes.isEmpty());
    }

    // ---- sensitive placeholders -------------------------------------------

    void markSensitiveDeletedMakesAPlaceholder()
    {
        TransferRecord secret = rec("Ann", "text_1.txt", at(10, 0, 0, 250), true);
        secret.isSensitive = true;
        secret.contentUri = QStringLiteral("content://x");
        TransferRecord other = rec("Ann", "photo.jpg", at(9, 0));
        // Another peer's file of the same millisecond is no sensitive text.
        TransferRecord sameMsOtherPeer = rec("Bo", "doc.pdf", secret.time, false, "/x/doc.pdf");
        store("Ann", {secret, other});
        store("Bo", {sameMsOtherPeer});
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await TransferHistory::loadAll();
            int calls = 0;
            TransferHistory::onNewRecord = [&] { ++calls; };
            // Taken after loading, so that differences can only come from the calls below.
            const QString annBefore = stored("Ann");
            const QString boBefore = stored("Bo");

            // One millisecond off matches no record: nothing is changed and the hook stays silent.
            co_await TransferHistory::markSensitiveDeleted(secret.timeMs() + 1, "Ann");
            CO_COMPARE(calls, 0);
            CO_COMPARE(stored("Ann"), annBefore);

            co_await TransferHistory::markSensitiveDeleted(secret.timeMs(), "Ann");
            CO_COMPARE(calls, 1);
            // Memory and store must both hold the placeholder, so one loop checks the two lists.
            for (const QList<TransferRecord> &list : {TransferHistory::records(), storedRecords("Ann")}) {
                qsizetype found = 0;
                for (const TransferRecord &r : list) {
                    if (r.fileName == "text_1.txt") {
                        ++found;
                        // The record keeps its path but loses its contentUri. It does not become a
                        // system message.
                        CO_VERIFY(r.isSensitive && r.sensitiveDeleted && !r.isSystemMessage && !r.contentUri);
                        CO_COMPARE(r.filePath, secret.filePath);
                    } else {
                        CO_VERIFY(!r.sensitiveDeleted);
                    }
                }
                // The record is edited in place: neither dropped nor joined by a second one.
                CO_COMPARE(found, qsizetype(1));
            }
            CO_COMPARE(describe(storedRecords("Ann")), QStringList({"Ann/text_1.txt", "Ann/photo.jpg"}));
            // The time alone is not enough for a match; the peer must fit too.
            CO_COMPARE(stored("Bo"), boBefore);
        }));
    }

    void markSensitiveDeletedEditsTheStoreAlone()
    {
        TransferRecord secret = rec("Ann", "text_1.txt", at(10, 0), false);
        secret.isSensitive = true;
        store("Ann", {secret});
        PreferencesStore::setString(key("Bo"), QStringLiteral("broken"));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            int calls = 0;
            TransferHistory::onNewRecord = [&] { ++calls; };
            // Nothing was loaded, so the call has to edit the entry itself. Memory stays empty and
            // the hook is not called.
            co_await TransferHistory::markSensitiveDeleted(secret.timeMs(), "Ann");
            CO_COMPARE(calls, 0);
            CO_VERIFY(TransferHistory::records().isEmpty());
            CO_VERIFY(storedRecords("Ann").first().sensitiveDeleted);

            co_await TransferHistory::markSensitiveDeleted(secret.timeMs(), "Bo");
            // Unlike add(), this call leaves an unreadable entry where it is and does not move it
            // aside.
            CO_COMPARE(stored("Bo"), QStringLiteral("broken"));
        }));
    }

    // ---- remove and clear --------------------------------------------------

    void removeDeletesOnlyFilesThisAppSaved_data()
    {
        QTest::addColumn<QString>("folder"); // files, media, outside, nested
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("sensitiveDeleted");
        QTest::addColumn<bool>("userFile");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("received file") << "files" << false << false << false << false << true;
        QTest::newRow("received photo") << "media" << false << false << false << false << true;
        // A sent record whose file lies in a save folder points at a copy made by the app, unless
        // failed or userFile says otherwise.
        QTest::newRow("copy of a sent file") << "files" << true << false << false << false << true;
        // After a failed send the path still names the source, so the file stays even inside a
        // save folder.
        QTest::newRow("failed send, source in a save folder") << "files" << true << true << false << false << false;
        QTest::newRow("failed send, source elsewhere") << "outside" << true << true << false << false << false;
        QTest::newRow("sent from the user's own file") << "outside" << true << false << false << false << false;
        QTest::newRow("received, path outside the save folders")
            << "outside" << false << false << false << false << false;
        // Only files directly in a save folder count as the app's own.
        QTest::newRow("file in a folder below a save folder") << "nested" << false << false << false << false << false;
        // Same folder and state as the sent copy above; userFile alone keeps the file.
        QTest::newRow("user's own file sent from a save folder") << "files" << true << false << false << true << false;
        QTest::newRow("received into the media folder used before")
            << "previous media" << false << false << false << false << true;
        // A placeholder never leads to a deletion, even if a file exists at its path.
        QTest::newRow("sensitive placeholder") << "files" << false << false << true << false << false;
    }

    void removeDeletesOnlyFilesThisAppSaved()
    {
        QFETCH(QString, folder);
        QFETCH(bool, sent);
        QFETCH(bool, failed);
        QFETCH(bool, sensitiveDeleted);
        QFETCH(bool, userFile);
        QFETCH(bool, deleted);
        const QString dir = folder == "files"            ? filesFolder()
                            : folder == "media"          ? mediaFolder()
                            : folder == "previous media" ? mediaFolder()
                            : folder == "nested"         ? filesFolder() + "/sub"
                                                         : _dir.filePath("elsewhere");
        // The user picked another media folder after the file was saved: the
        // file is still the app's own.
        if (folder == "previous media")
            SaveLocationService::setMediaPath(_dir.filePath("new-media"));
        QDir().mkpath(dir);
        const QString path = dir + "/report.jpg";
        {
            // The inner scope closes the file before remove() runs; Windows does not delete a file
            // that is still open.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("data");
        }
        TransferRecord r = rec("Ann", "report.jpg", at(10, 0), sent, path);
        r.failed = failed;
        r.sensitiveDeleted = sensitiveDeleted;
        r.userFile = userFile;
        TransferHistory::add(r);
        // A second record of the same peer shows that only the one asked for goes.
        TransferHistory::add(rec("Ann", "keep.txt", at(9, 0)));
        // ownsFile() is asked before the removal and must give the same answer that remove() acts
        // on.
        QCOMPARE(TransferHistory::ownsFile(r), deleted);

        int calls = 0;
        TransferHistory::onNewRecord = [&] { ++calls; };
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await TransferHistory::remove(r);
            CO_COMPARE(calls, 1);
            CO_COMPARE(describe(TransferHistory::records()), QStringList({"Ann/keep.txt"}));
            CO_COMPARE(describe(storedRecords("Ann")), QStringList({"Ann/keep.txt"}));
            // The file is already gone when the awaited call returns.
            CO_COMPARE(QFile::exists(path), !deleted);
        }));
        // Several rows use the same path, so a file that was rightly kept must not be left for the
        // next one.
        QFile::remove(path);
    }

    void removeDropsEveryCopyOfTheTransferOnly()
    {
        const TransferRecord r = rec("Ann", "a.txt", at(10, 0, 0, 5));
        // The copy in memory has 700 µs and the stored one has none, yet both are the same
        // transfer as r and must go together.
        TransferRecord sameMsLaterMicros = r;
        sameMsLaterMicros.timeMicros = 700;
        store("Ann", {rec("Ann", "stored.txt", at(8, 0)), r});
        TransferHistory::add(sameMsLaterMicros);
        TransferHistory::add(rec("Bo", "a.txt", r.time)); // same name and time, other peer
        // One millisecond later makes this a different transfer, although peer and name are equal.
        TransferHistory::add(rec("Ann", "a.txt", at(10, 0, 0, 6)));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await TransferHistory::remove(r);
            // Newest first: .006, then Bo's at .005, then the stored one of 8:00.
            CO_COMPARE(describe(TransferHistory::records()), QStringList({"Ann/a.txt", "Bo/a.txt", "Ann/stored.txt"}));
            // The stored copy of the removed transfer does not come back.
            CO_COMPARE(describe(storedRecords("Ann")), QStringList({"Ann/a.txt", "Ann/stored.txt"}));
            // Loading again would bring the removed transfer back if its stored copy had survived;
            // three records remain.
            co_await TransferHistory::loadForDevice("Ann");
            CO_COMPARE(TransferHistory::records().size(), 3);
        }));
    }

    void clearRemovesEveryHistoryAndOnlyOwnFiles()
    {
        const QString received = filesFolder() + "/received.txt";
        const QString userFile = _dir.filePath("mine.txt");
        for (const QString &p : {received, userFile}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // An entry without the history prefix, which clearing must leave alone.
        PreferencesStore::setString(QStringLiteral("device_name"), QStringLiteral("Me"));
        // Cy and Dee exist only in the store, and Dee cannot even be read. Both must go, so
        // clearing cannot rely on the records in memory.
        store("Cy", {rec("Cy", "c.txt", at(7, 0))});
        PreferencesStore::setString(key("Dee"), QStringLiteral("broken"));
        TransferHistory::add(rec("Ann", "received.txt", at(10, 0), false, received));
        TransferHistory::add(rec("Bo", "mine.txt", at(11, 0), true, userFile));
        int calls = 0;
        TransferHistory::onNewRecord = [&] { ++calls; };
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await TransferHistory::clear();
            CO_VERIFY(TransferHistory::records().isEmpty());
            CO_VERIFY(historyKeys().isEmpty());
        }));
        settle(); // saves that the adds left pending write nothing back
        QVERIFY(historyKeys().isEmpty());
        // Unlike remove(), clear() does not call the hook.
        QCOMPARE(calls, 0);
        // The received file lies in the save folder and is deleted; the one sent from elsewhere is
        // the user's and stays.
        QVERIFY(!QFile::exists(received));
        QVERIFY(QFile::exists(userFile));
        QCOMPARE(PreferencesStore::getString(QStringLiteral("device_name")), QStringLiteral("Me"));

        // Adding after a clear starts a fresh history.
        TransferHistory::add(rec("Cy", "fresh.txt", at(12, 0)));
        settle();
        // Cy's earlier record, c.txt, must not come back with the new one.
        QCOMPARE(describe(storedRecords("Cy")), QStringList({"Cy/fresh.txt"}));
    }
};

// No window is needed, but the application object is: settle() relies on its event processing.
QTEST_GUILESS_MAIN(TestTransferHistory)
#include "test_transfer_history.moc"

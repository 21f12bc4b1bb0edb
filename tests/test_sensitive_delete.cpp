// Sensitive texts: readable in memory until five minutes after their
// transfer, then dropped with their record marked deleted and their pending
// entry removed; a restart (texts gone, entries left) carries out every
// pending deletion at once. Time is moved with AppClock, never waited for.

#include "coro_test.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// 2026-03-01 12:00 local time.
const qint64 kT0 = QDateTime(QDate(2026, 3, 1), QTime(12, 0)).toMSecsSinceEpoch();

QString entryKey(qint64 ms)
{
    return SensitiveDeleteService::keyPrefix + QString::number(ms);
}

TransferRecord sensitiveRecord(const QString &device, qint64 ms)
{
    TransferRecord r;
    r.fileName = QStringLiteral("text_%1.txt").arg(ms);
    r.fileSize = 6;
    r.otherDevice = device;
    r.time = QDateTime::fromMSecsSinceEpoch(ms);
    r.isSensitive = true;
    return r;
}

// The records of `device` as the store holds them (what a restart reads).
QList<TransferRecord> storedRecords(const QString &device)
{
    QList<TransferRecord> out;
    const QString text = PreferencesStore::getString(TransferHistory::keyPrefix + device).value_or(QString());
    for (const QJsonValue &v : QJsonDocument::fromJson(text.toUtf8()).array())
        if (auto r = TransferRecord::fromJson(v.toObject()))
            out << *r;
    return out;
}

// Whether the record of `ms` reads deleted in memory and in the store.
bool markedDeleted(const QString &device, qint64 ms)
{
    bool inMemory = false, inStore = false;
    for (const TransferRecord &r : TransferHistory::records())
        if (r.timeMs() == ms)
            inMemory = r.sensitiveDeleted && r.isSensitive;
    for (const TransferRecord &r : storedRecords(device))
        if (r.timeMs() == ms)
            inStore = r.sensitiveDeleted && r.isSensitive;
    return inMemory && inStore;
}

QStringList pendingKeys()
{
    QStringList out;
    for (const QString &k : PreferencesStore::keys())
        if (k.startsWith(SensitiveDeleteService::keyPrefix))
            out << k;
    return out;
}

} // namespace

class TestSensitiveDelete : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_run = 0;

    // What a producer does: keep the text, record it, schedule its deletion.
    void produce(const QString &device, qint64 ms, const QString &text)
    {
        SensitiveDeleteService::storeContent(ms, text);
        TransferHistory::add(sensitiveRecord(device, ms));
        SensitiveDeleteService::schedule(device, ms);
        TransferHistory::flushPendingSaves();
    }

    // The process ends: texts and timers are gone, the store and its entries
    // stay.
    void restart()
    {
        TransferHistory::flushPendingSaves();
        SensitiveDeleteService::resetForTest();
        TransferHistory::resetForTest();
    }

    void resume()
    {
        QVERIFY(wn::runCoro([]() -> QCoro::Task<> {
            co_await SensitiveDeleteService::resumePending();
            co_await TransferHistory::loadAll();
        }));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++m_run)));
        TransferHistory::resetForTest();
        SensitiveDeleteService::resetForTest();
        AppClock::setForTest(QDateTime::fromMSecsSinceEpoch(kT0));
    }

    void cleanup()
    {
        SensitiveDeleteService::resetForTest();
        TransferHistory::resetForTest();
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
    }

    void readableForFiveMinutesThenDeleted()
    {
        const QString device = QStringLiteral("Anna's \"Pad\" \\ 2");
        produce(device, kT0, QStringLiteral("secret ✓"));
        // The entry keeps its members in order, the name escaped as JSON.
        QCOMPARE(PreferencesStore::getString(entryKey(kT0)).value_or(QString()),
                 QStringLiteral("{\"otherDevice\":\"Anna's \\\"Pad\\\" \\\\ 2\",\"expiryMs\":%1}").arg(kT0 + 300000));

        AppClock::advanceForTest(299'999);
        QCOMPARE(SensitiveDeleteService::getContent(kT0), std::optional<QString>(QStringLiteral("secret ✓")));
        QVERIFY(!markedDeleted(device, kT0));
        QCOMPARE(pendingKeys(), QStringList{entryKey(kT0)});

        AppClock::advanceForTest(1);
        QCOMPARE(SensitiveDeleteService::getContent(kT0), std::nullopt);
        QVERIFY(markedDeleted(device, kT0));
        QCOMPARE(pendingKeys(), QStringList());
        QCOMPARE(SensitiveDeleteService::armedCountForTest(), 0);
    }

    void eachTextKeepsItsOwnTime()
    {
        produce(QStringLiteral("Bergen"), kT0, QStringLiteral("first"));
        AppClock::advanceForTest(120'000);
        produce(QStringLiteral("Bergen"), kT0 + 120'000, QStringLiteral("second"));

        AppClock::advanceForTest(180'000); // the first is due, the second not
        QCOMPARE(SensitiveDeleteService::getContent(kT0), std::nullopt);
        QCOMPARE(SensitiveDeleteService::getContent(kT0 + 120'000), std::optional<QString>(QStringLiteral("second")));
        QVERIFY(markedDeleted(QStringLiteral("Bergen"), kT0));
        QVERIFY(!markedDeleted(QStringLiteral("Bergen"), kT0 + 120'000));

        AppClock::advanceForTest(120'000);
        QCOMPARE(SensitiveDeleteService::getContent(kT0 + 120'000), std::nullopt);
        QVERIFY(markedDeleted(QStringLiteral("Bergen"), kT0 + 120'000));
        QCOMPARE(pendingKeys(), QStringList());
    }

    void armedTimerFiresWithoutTheClockMoving()
    {
        // The timer itself deletes the text once its delay has passed, even
        // when the clock reads the same (a wall clock set back).
        SensitiveDeleteService::storeContent(kT0, QStringLiteral("x"));
        TransferHistory::add(sensitiveRecord(QStringLiteral("Bergen"), kT0));
        SensitiveDeleteService::_arm(kT0, QStringLiteral("Bergen"), kT0 + 30);
        QVERIFY(SensitiveDeleteService::getContent(kT0));
        QTRY_COMPARE_WITH_TIMEOUT(SensitiveDeleteService::getContent(kT0), std::nullopt, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(TransferHistory::records().value(0).sensitiveDeleted, 3000);
    }

    void restartDeletesEveryPendingTextAtOnce()
    {
        // Two texts of one peer and one of another, all within their five
        // minutes when the process ends.
        produce(QStringLiteral("Bergen"), kT0, QStringLiteral("a"));
        produce(QStringLiteral("Bergen"), kT0 + 1, QStringLiteral("b"));
        produce(QStringLiteral("Tromsø"), kT0 + 2, QStringLiteral("c"));
        AppClock::advanceForTest(60'000);
        restart();

        resume();
        for (qint64 ms : {kT0, kT0 + 1}) // both markings of one peer's array survive
            QVERIFY2(markedDeleted(QStringLiteral("Bergen"), ms), qPrintable(QString::number(ms)));
        QVERIFY(markedDeleted(QStringLiteral("Tromsø"), kT0 + 2));
        QCOMPARE(pendingKeys(), QStringList());
        QCOMPARE(SensitiveDeleteService::armedCountForTest(), 0);
    }

    void liveTextsAreArmedOrDeletedByTheirExpiry()
    {
        // Entries whose texts are still in memory: one past its expiry goes
        // at once, one still running is armed for the rest of its time.
        SensitiveDeleteService::storeContent(kT0, QStringLiteral("past"));
        SensitiveDeleteService::storeContent(kT0 + 1, QStringLiteral("running"));
        TransferHistory::add(sensitiveRecord(QStringLiteral("Bergen"), kT0));
        TransferHistory::add(sensitiveRecord(QStringLiteral("Bergen"), kT0 + 1));
        TransferHistory::flushPendingSaves();
        PreferencesStore::setString(entryKey(kT0),
                                    QStringLiteral("{\"otherDevice\":\"Bergen\",\"expiryMs\":%1}").arg(kT0 - 1));
        PreferencesStore::setString(entryKey(kT0 + 1),
                                    QStringLiteral("{\"otherDevice\":\"Bergen\",\"expiryMs\":%1}").arg(kT0 + 5000));

        QVERIFY(wn::runCoro([]() -> QCoro::Task<> { co_await SensitiveDeleteService::resumePending(); }));
        QCOMPARE(SensitiveDeleteService::getContent(kT0), std::nullopt);
        QVERIFY(markedDeleted(QStringLiteral("Bergen"), kT0));
        QCOMPARE(SensitiveDeleteService::getContent(kT0 + 1), std::optional<QString>(QStringLiteral("running")));
        QCOMPARE(pendingKeys(), QStringList{entryKey(kT0 + 1)});

        AppClock::advanceForTest(5000);
        QCOMPARE(SensitiveDeleteService::getContent(kT0 + 1), std::nullopt);
        QVERIFY(markedDeleted(QStringLiteral("Bergen"), kT0 + 1));
        QCOMPARE(pendingKeys(), QStringList());
    }

    void malformedEntryIsDroppedAndTheRestHandled_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Keys sort before the valid entry's, so the walk meets them first.
        QTest::newRow("not JSON") << "sdel_1000"
                                  << "{oops";
        QTest::newRow("not an object") << "sdel_1000"
                                       << "[1]";
        QTest::newRow("no otherDevice") << "sdel_1000"
                                        << "{\"expiryMs\":1300}";
        QTest::newRow("otherDevice not text") << "sdel_1000"
                                              << "{\"otherDevice\":7,\"expiryMs\":1300}";
        QTest::newRow("expiryMs as text") << "sdel_1000"
                                          << "{\"otherDevice\":\"Bergen\",\"expiryMs\":\"1300\"}";
        QTest::newRow("expiryMs not whole") << "sdel_1000"
                                            << "{\"otherDevice\":\"Bergen\",\"expiryMs\":1300.5}";
        QTest::newRow("key not a number") << "sdel_1000x"
                                          << "{\"otherDevice\":\"Bergen\",\"expiryMs\":1300}";
    }

    void malformedEntryIsDroppedAndTheRestHandled()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        produce(QStringLiteral("Bergen"), kT0, QStringLiteral("a"));
        PreferencesStore::setString(key, value);
        restart();
        QCOMPARE(pendingKeys().first(), key);

        resume();
        QVERIFY(markedDeleted(QStringLiteral("Bergen"), kT0));
        QCOMPARE(pendingKeys(), QStringList());
    }

    void removedRecordLeavesNothingBehind()
    {
        produce(QStringLiteral("Bergen"), kT0, QStringLiteral("a"));
        const TransferRecord record = TransferHistory::records().first();
        QVERIFY(wn::runCoro([record]() -> QCoro::Task<> { co_await TransferHistory::remove(record); }));
        TransferHistory::flushPendingSaves();

        AppClock::advanceForTest(300'000);
        QCOMPARE(SensitiveDeleteService::getContent(kT0), std::nullopt);
        QCOMPARE(pendingKeys(), QStringList());
        QVERIFY(TransferHistory::records().isEmpty());
        QVERIFY(storedRecords(QStringLiteral("Bergen")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSensitiveDelete)
#include "test_sensitive_delete.moc"

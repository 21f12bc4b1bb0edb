/*
 * Checks the one current pairing session, the key store beside it and the hook that tells of
 * changes, against a clock that moves only when a test moves it. The state under test is static
 * and shared, so init and cleanup both reset it and no test depends on an earlier one. A test
 * drives SessionPair through its transitions and compares three things: what the queries return,
 * which keys SecretKeyStore holds, and how often the hook has run. Expected hook counts are
 * running totals within a test unless it zeroes the counter itself.
 */
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "platform/app_clock.h"

#include <QTest>

namespace {
const QString ipA = QStringLiteral("192.0.2.10");
const QString ipB = QStringLiteral("192.0.2.20");
const QByteArray keyA(32, 'a');
const QByteArray keyB(32, 'b');
const QDateTime start(QDate(2024, 5, 1), QTime(12, 0));
} // namespace

class TestSessionPair : public QObject
{
    Q_OBJECT

    int _changes = 0;

private Q_SLOTS:
    void init()
    {
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        AppClock::setForTest(start);
        _changes = 0;
        SessionPair::onChanged = [this] { ++_changes; };
    }
    void cleanup()
    {
        SessionPair::resetForTest();
        SecretKeyStore::resetForTest();
        AppClock::resetForTest();
    }

    void secretKeyStore()
    {
        QCOMPARE(SecretKeyStore::get(ipA), std::nullopt);
        QCOMPARE(SecretKeyStore::store(ipA, keyA), keyA);
        SecretKeyStore::store(ipA, keyB);
        QCOMPARE(SecretKeyStore::get(ipA), std::optional(keyB));
        SecretKeyStore::clear(ipB); // nothing there: no effect
        SecretKeyStore::clear(ipA);
        QCOMPARE(SecretKeyStore::get(ipA), std::nullopt);
    }

    void establishTemporaryAndTrusted()
    {
        SessionPair::establish(ipA, "Alpha", keyA, false);
        QCOMPARE(_changes, 1);
        QCOMPARE(SessionPair::peerIp(), std::optional(ipA));
        // A temporary session lasts 300 seconds, so one begun at 12:00:00 ends at 12:05:00. A
        // trusted one has no end, which expiresAt shows as nullopt.
        QCOMPARE(SessionPair::expiresAt(), std::optional(start.addSecs(300)));
        QCOMPARE(SecretKeyStore::get(ipA), std::optional(keyA));
        QVERIFY(SessionPair::isConnected());
        QVERIFY(!SessionPair::isTrusted());
        QCOMPARE(SessionPair::name(), std::optional<QString>("Alpha"));

        SessionPair::establish(ipA, "Alpha", std::nullopt, true);
        QCOMPARE(_changes, 2);
        QCOMPARE(SessionPair::expiresAt(), std::nullopt);
        QVERIFY(SessionPair::isTrusted());
        // Without a key the stored one is left alone.
        QCOMPARE(SecretKeyStore::get(ipA), std::optional(keyA));
        QCOMPARE(_changes, 2); // queries do not notify
    }

    void establishReplacesWithoutClearingOldKey()
    {
        SessionPair::establish(ipA, "Alpha", keyA, true);
        SessionPair::establish(ipB, "Beta", keyB, false);
        QCOMPARE(SessionPair::name(), std::optional<QString>("Beta"));
        QCOMPARE(SecretKeyStore::get(ipA), std::optional(keyA));
        QCOMPARE(SecretKeyStore::get(ipB), std::optional(keyB));
        // Clearing removes the key of the current peer alone, here ipB. The key of the replaced
        // peer ipA stays.
        SessionPair::clear();
        QCOMPARE(SecretKeyStore::get(ipA), std::optional(keyA));
        QCOMPARE(SecretKeyStore::get(ipB), std::nullopt);
    }

    // Any of the three queries notices the expiry, clears and notifies once.
    void lazyExpiry_data()
    {
        QTest::addColumn<int>("query");
        QTest::newRow("isConnected") << 0;
        QTest::newRow("name") << 1;
        QTest::newRow("isTrusted") << 2;
    }
    void lazyExpiry()
    {
        QFETCH(int, query);
        auto ask = [query]() -> bool {
            switch (query) {
            case 0: return SessionPair::isConnected();
            case 1: return SessionPair::name().has_value();
            default: return SessionPair::isConnected() && !SessionPair::isTrusted();
            }
        };
        SessionPair::establish(ipA, "Alpha", keyA, false);
        // Drops the count from establish, so the checks below see the expiry alone.
        _changes = 0;
        // 299,999 ms in, the last millisecond of the session. The end itself is exclusive: one
        // more millisecond and the session is over.
        AppClock::advanceForTest(300'000 - 1);
        QVERIFY(ask());
        QCOMPARE(_changes, 0);
        AppClock::advanceForTest(1);
        // Nothing happened at the expiry itself; the next query clears.
        QCOMPARE(SessionPair::peerIp(), std::optional(ipA));
        QVERIFY(!ask());
        QCOMPARE(_changes, 1);
        QCOMPARE(SessionPair::peerIp(), std::nullopt);
        QCOMPARE(SessionPair::peerName(), std::nullopt);
        QCOMPARE(SecretKeyStore::get(ipA), std::nullopt);
        // A second query finds no session left to expire, so the count stays at 1.
        QVERIFY(!SessionPair::isConnected());
        QCOMPARE(_changes, 1);
    }

    void transitions()
    {
        SessionPair::establish(ipA, "Alpha", keyA, false);
        SessionPair::markTrusted();
        QCOMPARE(_changes, 2);
        QVERIFY(SessionPair::isTrusted());

        AppClock::advanceForTest(1000);
        SessionPair::demote();
        QCOMPARE(_changes, 3);
        // Demoting starts a fresh 300 seconds from now, one second after start, hence 301.
        QCOMPARE(SessionPair::expiresAt(), std::optional(start.addSecs(301)));
        QVERIFY(!SessionPair::isTrusted());

        SessionPair::markTrusted();
        SessionPair::extendSession(30); // silent, and gives a trusted session an end
        QCOMPARE(_changes, 4);
        QVERIFY(!SessionPair::isTrusted());
        // The new end is also counted from now: 1 s already passed plus 30 minutes makes 1801 s
        // after start.
        QCOMPARE(SessionPair::expiresAt(), std::optional(start.addSecs(1 + 30 * 60)));
        AppClock::advanceForTest(30 * 60'000 - 1);
        QVERIFY(SessionPair::isConnected());
        AppClock::advanceForTest(1);
        QVERIFY(!SessionPair::isConnected());
        // The fifth change is the expiry noticed by isConnected just above, after establish, two
        // markTrusted calls and demote.
        QCOMPARE(_changes, 5);
    }

    void updateNameAndClear()
    {
        SessionPair::establish(ipA, "Alpha", keyA, true);
        SessionPair::updateName("Alpha 2");
        QCOMPARE(_changes, 2);
        QCOMPARE(SessionPair::name(), std::optional<QString>("Alpha 2"));
        SessionPair::clear();
        QCOMPARE(_changes, 3);
        QVERIFY(!SessionPair::isConnected());
        QCOMPARE(SessionPair::expiresAt(), std::nullopt);
        QCOMPARE(SecretKeyStore::get(ipA), std::nullopt);
    }

    void operationsWithoutSessionDoNothing()
    {
        SessionPair::markTrusted();
        SessionPair::demote();
        SessionPair::extendSession(30);
        SessionPair::updateName("Ghost");
        QCOMPARE(_changes, 0);
        QCOMPARE(SessionPair::peerName(), std::nullopt);
        QCOMPARE(SessionPair::expiresAt(), std::nullopt);
        QVERIFY(!SessionPair::isConnected());
        QCOMPARE(SessionPair::name(), std::nullopt);
    }

    void clearedHookIsSkippedAndMayClearItself()
    {
        SessionPair::onChanged = nullptr;
        SessionPair::establish(ipA, "Alpha", keyA, false); // no hook: no crash
        int calls = 0;
        SessionPair::onChanged = [&calls] {
            // Counting comes first because the next assignment may destroy this closure, and its
            // captured reference must not be used after that.
            ++calls;
            SessionPair::onChanged = nullptr;
        };
        SessionPair::updateName("Alpha 2");
        // This change finds no hook any more, so calls stays at 1.
        SessionPair::clear();
        QCOMPARE(calls, 1);
    }
};

// The guiless main creates only a core application, so the test runs without a display.
QTEST_GUILESS_MAIN(TestSessionPair)
#include "test_session_pair.moc"

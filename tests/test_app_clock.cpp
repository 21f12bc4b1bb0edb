/*
 * Checks that a clock set for a test stands still until it is advanced, and that a reset brings
 * back the system time.
 */
#include "platform/app_clock.h"

#include <QTest>

class TestAppClock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frozenClockMovesOnlyWhenAdvanced()
    {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        AppClock::setForTest(at);
        QCOMPARE(AppClock::nowMs(), at.toMSecsSinceEpoch());
        AppClock::advanceForTest(301'000);
        QCOMPARE(AppClock::nowMs(), at.toMSecsSinceEpoch() + 301'000);
        AppClock::resetForTest();
        // Both sides read the time separately, so they may differ slightly.
        QVERIFY(qAbs(AppClock::nowMs() - QDateTime::currentMSecsSinceEpoch()) < 5'000);
    }
};

QTEST_GUILESS_MAIN(TestAppClock)
#include "test_app_clock.moc"

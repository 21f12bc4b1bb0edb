#include "app/toast_service.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

// The toast's schedule: appear, fade out at 2 s, gone 600 ms later; a tap
// runs the action at once and removes the toast once.
class TestToastService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void toastGoesOnSchedule();
    void laterToastsStackAboveAndKeepTheirOwnSchedule();
    void tapRunsActionAtOnceThenRemovesAfterFadeOut();
    void tapIsIgnoredWithoutActionOrWhenFadingOut();
    void dismissRunsOnce();
    void actionMayShowAnotherToast();
    void opacityCurveIsEaseIn();
    void latestOfAGroupUpdatesInPlace();
};

namespace {
bool fadingOut(ToastService &s, int row)
{
    return s.data(s.index(row), ToastService::FadingOutRole).toBool();
}
int idAt(ToastService &s, int row)
{
    return s.data(s.index(row), ToastService::ToastIdRole).toInt();
}
} // namespace

void TestToastService::toastGoesOnSchedule()
{
    ToastService s;
    QElapsedTimer clock;
    clock.start();
    s.add(QStringLiteral("Sent!"));
    QCOMPARE(s.count(), 1);
    QCOMPARE(s.data(s.index(0), ToastService::MessageRole).toString(), QStringLiteral("Sent!"));
    QCOMPARE(s.data(s.index(0), ToastService::TappableRole).toBool(), false);
    QVERIFY(!fadingOut(s, 0));

    QTRY_VERIFY_WITH_TIMEOUT(fadingOut(s, 0), 4000);
    const qint64 fadeStart = clock.elapsed();
    QVERIFY2(fadeStart >= ToastService::kVisibleMs - 20, qPrintable(QString::number(fadeStart)));
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 0, 3000);
    QVERIFY(clock.elapsed() - fadeStart >= ToastService::kFadeOutMs - 40);
}

void TestToastService::laterToastsStackAboveAndKeepTheirOwnSchedule()
{
    ToastService s;
    s.add(QStringLiteral("first"));
    // The second arrives while the first is still shown.
    QTimer::singleShot(1000, &s, [&] { s.add(QStringLiteral("second")); });
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 2, 2000);
    // Row order is drawing order: the later one is the last row, on top.
    QCOMPARE(s.data(s.index(1), ToastService::MessageRole).toString(), QStringLiteral("second"));
    // The first fades and goes while the second is still there.
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 1, 4000);
    QCOMPARE(s.data(s.index(0), ToastService::MessageRole).toString(), QStringLiteral("second"));
    QVERIFY(!fadingOut(s, 0));
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 0, 4000);
}

void TestToastService::tapRunsActionAtOnceThenRemovesAfterFadeOut()
{
    ToastService s;
    int runs = 0;
    const int id = s.add(QStringLiteral("Received: a.txt"), [&] { ++runs; });
    QCOMPARE(s.data(s.index(0), ToastService::TappableRole).toBool(), true);

    QElapsedTimer clock;
    clock.start();
    s.handleTap(id);
    QCOMPARE(runs, 1);          // at once, not after the fade
    QVERIFY(fadingOut(s, 0));
    QCOMPARE(s.count(), 1);     // still fading
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 0, 3000);
    QVERIFY(clock.elapsed() >= ToastService::kFadeOutMs - 40);
    QVERIFY(clock.elapsed() < ToastService::kVisibleMs); // not the 2 s timer
    QCOMPARE(runs, 1);
}

void TestToastService::tapIsIgnoredWithoutActionOrWhenFadingOut()
{
    ToastService s;
    const int plain = s.add(QStringLiteral("plain"));
    s.handleTap(plain);
    QVERIFY(!fadingOut(s, 0));

    int runs = 0;
    const int tappable = s.add(QStringLiteral("tap"), [&] { ++runs; });
    s.handleTap(tappable);
    s.handleTap(tappable);
    QCOMPARE(runs, 1);
    s.handleTap(9999); // unknown id
}

void TestToastService::dismissRunsOnce()
{
    ToastService s;
    QSignalSpy removed(&s, &QAbstractItemModel::rowsRemoved);
    const int a = s.add(QStringLiteral("a"));
    const int b = s.add(QStringLiteral("b"));
    s.dismiss(a);
    s.dismiss(a);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(s.count(), 1);
    QCOMPARE(idAt(s, 0), b);
    // The 2-second timer of the dismissed toast must not touch the other.
    QTRY_VERIFY_WITH_TIMEOUT(fadingOut(s, 0), 4000);
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 0, 3000);
    QCOMPARE(removed.count(), 2);
}

void TestToastService::actionMayShowAnotherToast()
{
    ToastService s;
    const int id = s.add(QStringLiteral("first"), [&] { s.add(QStringLiteral("from tap")); });
    s.handleTap(id);
    QCOMPARE(s.count(), 2);
    QVERIFY(fadingOut(s, 0));
    QVERIFY(!fadingOut(s, 1));
    QTRY_COMPARE_WITH_TIMEOUT(s.count(), 1, 3000);
    QCOMPARE(s.data(s.index(0), ToastService::MessageRole).toString(), QStringLiteral("from tap"));
}

void TestToastService::opacityCurveIsEaseIn()
{
    ToastService s;
    QCOMPARE(s.opacityAt(0.0), 0.0);
    QCOMPARE(s.opacityAt(1.0), 1.0);
    // Cubic (0.42, 0, 1, 1): slow start, below the straight line throughout.
    for (double x : {0.1, 0.25, 0.5, 0.75, 0.9})
        QVERIFY2(s.opacityAt(x) < x, qPrintable(QString::number(x)));
    QVERIFY(s.opacityAt(0.5) > 0.25 && s.opacityAt(0.5) < 0.35); // ~0.315
}

void TestToastService::latestOfAGroupUpdatesInPlace()
{
    ToastService s;
    int taps = 0;
    const int first = s.addLatest(QStringLiteral("received"), QStringLiteral("Received: a"));
    // Another of the group while the first is shown: the same toast takes the
    // new text and the new action, and its time starts again.
    QElapsedTimer clock;
    QTimer::singleShot(1500, &s, [&] {
        clock.start();
        QCOMPARE(s.addLatest(QStringLiteral("received"), QStringLiteral("Received: b"), [&] { ++taps; }), first);
    });
    QTRY_VERIFY_WITH_TIMEOUT(clock.isValid(), 3000);
    QCOMPARE(s.count(), 1);
    QCOMPARE(s.data(s.index(0), ToastService::MessageRole).toString(), QStringLiteral("Received: b"));
    QVERIFY(s.data(s.index(0), ToastService::TappableRole).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(fadingOut(s, 0), 4000);
    QVERIFY2(clock.elapsed() >= ToastService::kVisibleMs - 20, qPrintable(QString::number(clock.elapsed())));

    // One that is fading out, or of another group, or a plain toast on top,
    // is never reused.
    const int second = s.addLatest(QStringLiteral("received"), QStringLiteral("Received: c"));
    QVERIFY(second != first);
    QCOMPARE(s.count(), 2);
    const int third = s.addLatest(QStringLiteral("other"), QStringLiteral("other"));
    QVERIFY(third != second);
    s.add(QStringLiteral("plain"));
    QVERIFY(s.addLatest(QStringLiteral("other"), QStringLiteral("other again")) != third);
    QCOMPARE(s.count(), 5);
    s.handleTap(idAt(s, 1));
    QCOMPARE(taps, 0);
}

QTEST_MAIN(TestToastService)
#include "test_toast_service.moc"

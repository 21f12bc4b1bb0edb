#include "app/toast_service.h"
#include "platform/app_clock.h"

#include <QSignalSpy>
#include <QTest>

// The toast's schedule: appear, fade out at 2 s, gone 600 ms later; a tap
// runs the action at once and removes the toast once. Time is the app clock,
// moved by the tests.
class TestToastService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { AppClock::setForTest(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000)); }
    void cleanup() { AppClock::resetForTest(); }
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
QString messageAt(ToastService &s, int row)
{
    return s.data(s.index(row), ToastService::MessageRole).toString();
}
void advance(qint64 ms)
{
    AppClock::advanceForTest(ms);
}
} // namespace

void TestToastService::toastGoesOnSchedule()
{
    ToastService s;
    s.add(QStringLiteral("Sent!"));
    QCOMPARE(s.count(), 1);
    QCOMPARE(messageAt(s, 0), QStringLiteral("Sent!"));
    QCOMPARE(s.data(s.index(0), ToastService::TappableRole).toBool(), false);
    QVERIFY(!fadingOut(s, 0));

    advance(ToastService::kVisibleMs - 1);
    QVERIFY(!fadingOut(s, 0));
    advance(1);
    QVERIFY(fadingOut(s, 0));
    advance(ToastService::kFadeOutMs - 1);
    QCOMPARE(s.count(), 1);
    advance(1);
    QCOMPARE(s.count(), 0);
}

void TestToastService::laterToastsStackAboveAndKeepTheirOwnSchedule()
{
    ToastService s;
    s.add(QStringLiteral("first"));
    // The second arrives while the first is still shown.
    advance(1000);
    s.add(QStringLiteral("second"));
    QCOMPARE(s.count(), 2);
    // Row order is drawing order: the later one is the last row, on top.
    QCOMPARE(messageAt(s, 1), QStringLiteral("second"));
    // The first fades and goes while the second is still there.
    advance(ToastService::kVisibleMs - 1000);
    QVERIFY(fadingOut(s, 0));
    QVERIFY(!fadingOut(s, 1));
    advance(ToastService::kFadeOutMs);
    QCOMPARE(s.count(), 1);
    QCOMPARE(messageAt(s, 0), QStringLiteral("second"));
    QVERIFY(!fadingOut(s, 0));
    advance(1000 - ToastService::kFadeOutMs);
    QVERIFY(fadingOut(s, 0));
    advance(ToastService::kFadeOutMs);
    QCOMPARE(s.count(), 0);
}

void TestToastService::tapRunsActionAtOnceThenRemovesAfterFadeOut()
{
    ToastService s;
    int runs = 0;
    const int id = s.add(QStringLiteral("Received: a.txt"), [&] { ++runs; });
    QCOMPARE(s.data(s.index(0), ToastService::TappableRole).toBool(), true);

    advance(500);
    s.handleTap(id);
    QCOMPARE(runs, 1); // at once, not after the fade
    QVERIFY(fadingOut(s, 0));
    QCOMPARE(s.count(), 1); // still fading
    advance(ToastService::kFadeOutMs - 1);
    QCOMPARE(s.count(), 1);
    advance(1); // the fade's end, well before the 2 s mark
    QCOMPARE(s.count(), 0);
    advance(ToastService::kVisibleMs);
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
    // The 2-second time of the dismissed toast must not touch the other.
    advance(ToastService::kVisibleMs);
    QVERIFY(fadingOut(s, 0));
    QCOMPARE(removed.count(), 1);
    advance(ToastService::kFadeOutMs);
    QCOMPARE(s.count(), 0);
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
    advance(ToastService::kFadeOutMs);
    QCOMPARE(s.count(), 1);
    QCOMPARE(messageAt(s, 0), QStringLiteral("from tap"));
    QVERIFY(!fadingOut(s, 0));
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
    advance(1500);
    QCOMPARE(s.addLatest(QStringLiteral("received"), QStringLiteral("Received: b"), [&] { ++taps; }), first);
    QCOMPARE(s.count(), 1);
    QCOMPARE(messageAt(s, 0), QStringLiteral("Received: b"));
    QVERIFY(s.data(s.index(0), ToastService::TappableRole).toBool());
    advance(ToastService::kVisibleMs - 1);
    QVERIFY(!fadingOut(s, 0));
    advance(1);
    QVERIFY(fadingOut(s, 0));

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

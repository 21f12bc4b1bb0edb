// The registry of transfers in flight and the labels of their bubbles, with
// the app clock frozen and moved by hand.

#include "platform/app_clock.h"
#include "transfer/active_transfer_service.h"
#include "ui/connection_page/connection_page_state.h"

#include <QRegularExpression>
#include <QTest>

namespace {

const QString kPeer = QStringLiteral("Pixel 7");
// Each case starts with the clock here; the millisecond offsets in the reports are added to it.
const QDateTime kT0 = QDateTime::fromMSecsSinceEpoch(1714572202123);
constexpr qint64 kMiB = 1048576;

struct Report
{
    qint64 atMs; // since the entry was opened
    qint64 bytes;
};

} // namespace

// Lets a list of reports be a test data column. It stands outside the unnamed namespace because
// the macro specializes a template of the global one.
Q_DECLARE_METATYPE(QList<Report>)

class TestActiveTransfers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The registry is reached through static calls and outlives a case, so entries are dropped
    // before each one.
    void init()
    {
        ActiveTransferService::resetForTest();
        AppClock::setForTest(kT0);
    }

    void cleanup()
    {
        ActiveTransferService::resetForTest();
        AppClock::resetForTest();
    }

    // Each row gives a file size, the reports to play, the moment of reading and the four labels
    // expected then.
    void labels_data()
    {
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<QList<Report>>("reports");
        QTest::addColumn<qint64>("nowMs");
        QTest::addColumn<QString>("speed");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QString>("eta");
        QTest::addColumn<QString>("progressLabel");

        // 499 ms is just inside the first half second. Only the speed is held back: 1 MiB in 300
        // ms leaves 8 MiB at 2.4 s, rounded up to 3.
        QTest::newRow("first half second: starting, even with bytes moving")
            << 10 * kMiB << QList<Report>{{100, kMiB}, {400, 2 * kMiB}} << qint64(499) << "Starting..."
            << "20%"
            << "~3s remaining"
            << "Starting... · 20% · ~3s remaining";
        // The two reports are 49 ms apart, too short a span for a speed, and without a speed there
        // is no time left.
        QTest::newRow("reports within 50 ms: calculating, no time left")
            << 10 * kMiB << QList<Report>{{600, 1000}, {649, 2000}} << qint64(700) << "Calculating..."
            << "0%"
            << ""
            << "Calculating... · 0%";
        QTest::newRow("one report: calculating")
            << 10 * kMiB << QList<Report>{{600, kMiB}} << qint64(700) << "Calculating..."
            << "10%"
            << ""
            << "Calculating... · 10%";
        // 2516582 bytes in one second is 2.4 MiB/s. The share is a hair under 24%, so the percent
        // is rounded, not cut; the 7969178 bytes left take about 3.2 s, shown as 4.
        QTest::newRow("steady: speed, percent, time left rounded up")
            << 10 * kMiB << QList<Report>{{1000, 0}, {2000, 2516582}} << qint64(2000) << "2.4 MB/s"
            << "24%"
            << "~4s remaining"
            << "2.4 MB/s · 24% · ~4s remaining";
        // The percent rounds up to 100 while a byte is still missing, so the time left must follow
        // the bytes and not the percent.
        QTest::newRow("one byte left at 1 MB/s: ~1s")
            << kMiB + 1 << QList<Report>{{1000, 0}, {2000, kMiB}} << qint64(2000) << "1.0 MB/s"
            << "100%"
            << "~1s remaining"
            << "1.0 MB/s · 100% · ~1s remaining";
        // A size of 0 must not be divided by. 500 bytes per second is a real speed, though it
        // prints as 0.0.
        QTest::newRow("size 0: 0%") << qint64(0) << QList<Report>{{1000, 0}, {2000, 500}} << qint64(2000) << "0.0 MB/s"
                                    << "0%"
                                    << ""
                                    << "0.0 MB/s · 0%";
        // 116 of 100 bytes would be 116%, so the share is capped; the remainder of -16 gives no
        // time.
        QTest::newRow("more bytes than announced (tag): 100%, no time left")
            << qint64(100) << QList<Report>{{1000, 0}, {2000, 116}} << qint64(2000) << "0.0 MB/s"
            << "100%"
            << ""
            << "0.0 MB/s · 100%";
        // Two reports a second apart would do for a speed, but a speed of zero counts as not known
        // yet.
        QTest::newRow("no bytes moved: calculating")
            << qint64(100) << QList<Report>{{1000, 0}, {2000, 0}} << qint64(2000) << "Calculating..."
            << "0%"
            << ""
            << "Calculating... · 0%";
    }

    void labels()
    {
        QFETCH(qint64, fileSize);
        QFETCH(QList<Report>, reports);
        QFETCH(qint64, nowMs);

        // Opened while the clock still stands at kT0, which makes the offsets count from the
        // opening.
        const QString key = ActiveTransferService::start(QStringLiteral("video.mp4"), kPeer, true, fileSize);
        for (const Report &report : reports) {
            AppClock::setForTest(kT0.addMSecs(report.atMs));
            ActiveTransferService::update(key, report.bytes);
        }
        // The reading can come later than the last report, as 499 against 400 in the first row.
        AppClock::setForTest(kT0.addMSecs(nowMs));
        const ActiveTransferRecord *record = ActiveTransferService::find(key);
        QVERIFY(record);
        QTEST(record->speedLabel(), "speed");
        QTEST(record->percentLabel(), "percent");
        QTEST(record->etaLabel(), "eta");
        QTEST(ConnectionPageState::_progressLabel(*record), "progressLabel");
        // Holds for the odd rows too: size 0 and more bytes than announced.
        QVERIFY(record->progress() >= 0.0 && record->progress() <= 1.0);
    }

    // The speed covers about the last two seconds: older reports go, but
    // never below two.
    void samplesArePrunedToTheLastTwoSeconds()
    {
        const QString key = ActiveTransferService::start(QStringLiteral("a.bin"), kPeer, true, 100 * kMiB);
        // The clock moves first, because update takes no time of its own and the sample is stamped
        // from the clock.
        const auto report = [&](qint64 atMs, qint64 bytes) {
            AppClock::setForTest(kT0.addMSecs(atMs));
            ActiveTransferService::update(key, bytes);
            return ActiveTransferService::find(key);
        };

        // Two reports three seconds apart: both stay.
        report(0, 0);
        ActiveTransferRecord *record = report(3000, 3 * kMiB);
        QCOMPARE(record->_samples.size(), size_t(2));
        // 3 MiB over the 3 s between the two samples.
        QCOMPARE(record->_speedBytesPerSec(), double(kMiB));

        // A burst: everything older than two seconds goes.
        report(4000, 4 * kMiB);
        report(4500, 5 * kMiB);
        // Two seconds back from 5100 is 3100, so the sample at 3000 goes and those at 4000, 4500
        // and 5100 stay.
        record = report(5100, 6 * kMiB);
        QCOMPARE(record->_samples.size(), size_t(3));
        QCOMPARE(record->_samples.front().timeMs, kT0.addMSecs(4000).toMSecsSinceEpoch());
        // From the oldest kept sample to the newest: 6 - 4 MiB over 5100 - 4000 ms.
        QCOMPARE(record->_speedBytesPerSec(), 2 * kMiB / 1.1);

        // A long pause: the newest two remain, however old the first is.
        record = report(60000, 7 * kMiB);
        QCOMPARE(record->_samples.size(), size_t(2));
        QCOMPARE(record->_samples.front().timeMs, kT0.addMSecs(5100).toMSecsSinceEpoch());
        // Dropping samples affects the speed only; the byte total stays that of the last report.
        QCOMPARE(record->bytesTransferred, 7 * kMiB);
    }

    void keysAreUniqueAndShaped()
    {
        const QString sent = ActiveTransferService::start(QStringLiteral("a.txt"), kPeer, true, 1);
        const QString received = ActiveTransferService::start(QStringLiteral("a.txt"), kPeer, false, 1);
        // A key is the opening time in milliseconds, s for sent or r for received, and a number
        // that keeps keys of the same millisecond apart.
        QVERIFY(QRegularExpression(QStringLiteral("^%1_s_\\d+$").arg(kT0.toMSecsSinceEpoch())).match(sent).hasMatch());
        QVERIFY(
            QRegularExpression(QStringLiteral("^%1_r_\\d+$").arg(kT0.toMSecsSinceEpoch())).match(received).hasMatch());

        // The same name in the same direction and millisecond (one file from
        // two peers): two entries, so one ending leaves the other alone.
        const QString first = ActiveTransferService::start(QStringLiteral("b.txt"), QStringLiteral("One"), false, 10);
        const QString second = ActiveTransferService::start(QStringLiteral("b.txt"), QStringLiteral("Two"), false, 10);
        QVERIFY(first != second);
        ActiveTransferService::fail(first);
        QCOMPARE(ActiveTransferService::getForDevice(QStringLiteral("Two")).size(), 1);
    }

    void getForDeviceKeepsTheOrderOfOpening()
    {
        // Keys would sort differently (a later clock reading sorts first as text).
        AppClock::setForTest(QDateTime::fromMSecsSinceEpoch(2000));
        // The clock readings are 2000, 1000 and 10000. Sorted as text they run 1000, 10000, 2000,
        // which would list second, third, first.
        ActiveTransferService::start(QStringLiteral("first.bin"), kPeer, true, 1);
        AppClock::setForTest(QDateTime::fromMSecsSinceEpoch(1000));
        ActiveTransferService::start(QStringLiteral("other.bin"), QStringLiteral("Someone else"), true, 1);
        ActiveTransferService::start(QStringLiteral("second.bin"), kPeer, false, 1);
        AppClock::setForTest(QDateTime::fromMSecsSinceEpoch(10000));
        ActiveTransferService::start(QStringLiteral("third.bin"), kPeer, true, 1);

        QStringList names;
        for (const ActiveTransferRecord &record : ActiveTransferService::getForDevice(kPeer))
            names << record.fileName;
        QCOMPARE(names, (QStringList{"first.bin", "second.bin", "third.bin"}));
    }

    void completeShowsDoneThenGoes()
    {
        int started = 0;
        // Counts the calls of the hook; the check right after start expects exactly one, with no
        // event loop turned in between.
        ActiveTransferService::onTransferStarted = [&] { ++started; };
        const QString key = ActiveTransferService::start(QStringLiteral("a.pdf"), kPeer, true, 5000);
        QCOMPARE(started, 1);
        ActiveTransferService::update(key, 100);
        ActiveTransferService::complete(key);

        const QList<ActiveTransferRecord> now = ActiveTransferService::getForDevice(kPeer);
        QCOMPARE(now.size(), 1);
        QVERIFY(now.first().done);
        // Only 100 of 5000 bytes were reported, so the full bar comes from the done mark and not
        // from the bytes.
        QCOMPARE(now.first().progress(), 1.0);
        QCOMPARE(now.first().speedLabel(), QStringLiteral("Done"));
        QCOMPARE(now.first().etaLabel(), QString());
        QCOMPARE(ConnectionPageState::_progressLabel(now.first()), QStringLiteral("Done"));

        // The finished entry stays for a while and is removed later. This turns the event loop in
        // real time while the app clock stays frozen, so the removal must not wait for that clock.
        QTRY_VERIFY_WITH_TIMEOUT(ActiveTransferService::getForDevice(kPeer).isEmpty(), 5000);
        // Reports after the end and a second completion are harmless.
        ActiveTransferService::update(key, 200);
        ActiveTransferService::complete(key);
        // Neither late call may bring the entry back.
        QVERIFY(!ActiveTransferService::find(key));
    }

    void failDropsAtOnce()
    {
        const QString key = ActiveTransferService::start(QStringLiteral("a.pdf"), kPeer, true, 5000);
        const QString other = ActiveTransferService::start(QStringLiteral("b.pdf"), kPeer, true, 5000);
        // Unlike complete, this leaves no finished entry to show: the list is read straight away,
        // without turning the event loop.
        ActiveTransferService::fail(key);
        const QList<ActiveTransferRecord> left = ActiveTransferService::getForDevice(kPeer);
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().fileName, QStringLiteral("b.pdf"));
        QVERIFY(ActiveTransferService::find(other));
    }
};

// Needs no display, but still gives the application object and event loop that the wait for a
// finished entry relies on.
QTEST_GUILESS_MAIN(TestActiveTransfers)
#include "test_active_transfers.moc"

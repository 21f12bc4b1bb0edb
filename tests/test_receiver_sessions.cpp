/*
 * Exercises the session, acceptance, threshold and active-connection services through their static
 * calls, without a window, on a hand-driven clock and a preferences file in a temporary directory.
 * Before a test runs, init opens a new file, pins the clock to t0 and installs a session hook that
 * counts into _changes; cleanup resets the shared state afterwards. Tests then move the clock in
 * milliseconds to either side of a time limit. Sessions are checked through the maps the service
 * returns, active connections through the exact JSON text left in the preferences.
 */
#include "pairing/active_connection_service.h"
#include "pairing/auto_accept_threshold_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/transfer_acceptance_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString ipA = QStringLiteral("192.168.1.20");
const QString ipB = QStringLiteral("192.168.1.21");
// A fixed instant in milliseconds, so expected ends and stored times can be computed exactly.
const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);

// Keeps the order of getAll(), so comparing the result checks positions as well as membership. The
// call is not a pure read: getAll() also drops sessions that have ended.
QStringList sessionIps()
{
    QStringList out;
    for (const QVariantMap &s : ReceiverSessionService::getAll())
        out.append(s.value(ReceiverSessionService::keyIp).toString());
    return out;
}

// An unknown address gives an empty map, whose values read as false and null. Checks for false or
// null therefore can't tell a missing session from a real one.
QVariantMap sessionOf(const QString &ip)
{
    for (const QVariantMap &s : ReceiverSessionService::getAll())
        if (s.value(ReceiverSessionService::keyIp).toString() == ip)
            return s;
    return {};
}

QString storedConnections()
{
    // The marker keeps a missing key distinct from a stored empty string.
    return PreferencesStore::getString(ActiveConnectionService::prefKey).value_or(QStringLiteral("<absent>"));
}

// Builds the exact text that save() writes, since tests compare strings: member order and the lack
// of spaces matter. Nothing is escaped, so a name must not contain quotes or backslashes. The
// first arg call fills %1 and %2 together, the second the remaining %3.
QString entry(const QString &ip, const QString &name, qint64 time)
{
    return QStringLiteral(R"({"ip":"%1","name":"%2","time":%3,"minutes":5})").arg(ip, name).arg(time);
}

} // namespace

class TestReceiverSessions : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Redirects the standard paths to test locations, away from the user's own settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        QVERIFY(_dir.isValid());
        // The counter gives each test and each data row its own file, prefs-1, prefs-2 and so on,
        // so no value stored earlier can be read.
        PreferencesStore::open(_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++_n)));
        AppClock::setForTest(t0);
        _changes = 0;
        // Installed anew each time because the hook is static and one of the tests replaces it.
        ReceiverSessionService::onChanged = [this] { ++_changes; };
    }

    // Qt Test runs this after a failed test too, so a failure doesn't leave sessions or a shifted
    // clock behind.
    void cleanup()
    {
        ReceiverSessionService::resetForTest();
        TransferAcceptanceService::resetForTest();
        PreferencesStore::resetForTest();
        AppClock::resetForTest();
    }

    // A temporary session lasts 300 seconds with its end included: at 300,000 ms it is still
    // listed, at 300,001 it isn't. Nothing happens at that moment; the entry goes when getAll()
    // next runs.
    void temporarySessionExpiresLazily()
    {
        ReceiverSessionService::addTemporary(ipA, QStringLiteral("Ann"));
        QCOMPARE(_changes, 1);
        const QVariantMap s = sessionOf(ipA);
        QCOMPARE(s.value(ReceiverSessionService::keyName).toString(), QStringLiteral("Ann"));
        QCOMPARE(s.value(ReceiverSessionService::keyIsTrusted).toBool(), false);
        QCOMPARE(s.value(ReceiverSessionService::keyExpiresAt).toDateTime(), t0.addSecs(300));

        AppClock::advanceForTest(300'000); // the last moment of the session
        QCOMPARE(sessionIps(), QStringList{ipA});

        AppClock::advanceForTest(1);
        // Not yet noticed: the name is still there.
        QCOMPARE(ReceiverSessionService::getNameForIp(ipA), QStringLiteral("Ann"));
        // Must stand between the two name lookups: getNameForIp() doesn't check the end itself,
        // and this call is what removes the entry.
        QVERIFY(sessionIps().isEmpty());
        QVERIFY(!ReceiverSessionService::getNameForIp(ipA).has_value());
        QCOMPARE(_changes, 1); // dropping an ended session is silent
    }

    void trustedSessionHasNoEndUntilExtended()
    {
        ReceiverSessionService::addTrusted(ipA, QStringLiteral("Ann"));
        QVariantMap s = sessionOf(ipA);
        // The key has to be present with a null value; isNull() alone would also pass if it were
        // missing.
        QVERIFY(s.contains(ReceiverSessionService::keyExpiresAt));
        QVERIFY(s.value(ReceiverSessionService::keyExpiresAt).isNull());
        QCOMPARE(s.value(ReceiverSessionService::keyIsTrusted).toBool(), true);

        AppClock::advanceForTest(24LL * 3600 * 1000);
        QCOMPARE(sessionIps(), QStringList{ipA});

        const QDateTime extendedAt = AppClock::now();
        // The argument is in minutes and counts from now, not from the session's start: the new
        // end is t0 plus 24 hours plus 30 minutes.
        ReceiverSessionService::extendSession(ipA, 30);
        s = sessionOf(ipA);
        QCOMPARE(s.value(ReceiverSessionService::keyExpiresAt).toDateTime(), extendedAt.addSecs(30 * 60));
        QCOMPARE(s.value(ReceiverSessionService::keyIsTrusted).toBool(), true);
        // The single call came from addTrusted(); extending doesn't run the hook.
        QCOMPARE(_changes, 1);

        // One millisecond past the included end. A trusted session expires like a temporary one
        // once it has been given an end.
        AppClock::advanceForTest(30 * 60'000 + 1);
        QVERIFY(sessionIps().isEmpty());
    }

    void promoteEndsTheExpiry()
    {
        ReceiverSessionService::addTemporary(ipA, QStringLiteral("Ann"));
        ReceiverSessionService::promoteToTrusted(ipA);
        QCOMPARE(_changes, 2);
        // An hour is well past the original five minutes, so a leftover end would have removed the
        // session.
        AppClock::advanceForTest(3600'000);
        const QVariantMap s = sessionOf(ipA);
        QCOMPARE(s.value(ReceiverSessionService::keyIsTrusted).toBool(), true);
        QVERIFY(s.value(ReceiverSessionService::keyExpiresAt).isNull());
    }

    // Which operations run the hook, and when.
    void onChangedRunsExactlyWhereItShould()
    {
        struct Step
        {
            const char *what;
            std::function<void()> op;
            int calls;
        };
        // The rows run in order on shared sessions and can't be rearranged freely: the "unknown"
        // rows need ipA absent, the "known" rows need it added. Clearing an unknown address still
        // runs the hook, while promoting, renaming or extending one doesn't.
        const Step steps[] = {
            {"promote unknown", [] { ReceiverSessionService::promoteToTrusted(ipA); }, 0},
            {"rename unknown", [] { ReceiverSessionService::updateName(ipA, "X"); }, 0},
            {"extend unknown", [] { ReceiverSessionService::extendSession(ipA, 5); }, 0},
            {"clear unknown", [] { ReceiverSessionService::clear(ipA); }, 1},
            {"add temporary", [] { ReceiverSessionService::addTemporary(ipA, "Ann"); }, 1},
            {"add trusted", [] { ReceiverSessionService::addTrusted(ipB, "Bo"); }, 1},
            {"extend known", [] { ReceiverSessionService::extendSession(ipA, 5); }, 0},
            {"rename known", [] { ReceiverSessionService::updateName(ipA, "Anna"); }, 1},
            {"promote known", [] { ReceiverSessionService::promoteToTrusted(ipA); }, 1},
            {"lookups",
             [] {
                 ReceiverSessionService::getAll();
                 ReceiverSessionService::getNameForIp(ipA);
             },
             0},
            {"clear known", [] { ReceiverSessionService::clear(ipA); }, 1},
        };
        for (const Step &step : steps) {
            // Comparing with the count before the step isolates its own calls from those of
            // earlier rows.
            const int before = _changes;
            step.op();
            QVERIFY2(_changes - before == step.calls, step.what);
        }
        QCOMPARE(sessionIps(), QStringList{ipB});

        // A cleared hook is skipped; a hook may clear itself while running.
        ReceiverSessionService::onChanged = nullptr;
        // Calling an empty std::function would throw, so this passes only if the service checks
        // the hook first.
        ReceiverSessionService::clear(ipB);
        int selfClearing = 0;
        // Assigning nullptr destroys the stored callable during its own call, so the service must
        // not rely on it afterwards. The increment comes first because it uses the capture.
        ReceiverSessionService::onChanged = [&selfClearing] {
            ++selfClearing;
            ReceiverSessionService::onChanged = nullptr;
        };
        ReceiverSessionService::addTrusted(ipB, QStringLiteral("Bo"));
        ReceiverSessionService::clear(ipB);
        QCOMPARE(selfClearing, 1);
    }

    void replacingASessionKeepsItsPlace()
    {
        ReceiverSessionService::addTemporary(ipA, QStringLiteral("Ann"));
        ReceiverSessionService::addTemporary(ipB, QStringLiteral("Bo"));
        ReceiverSessionService::addTrusted(ipA, QStringLiteral("Anna"));
        // The extra parentheses keep the macro from splitting the braced list at its comma.
        QCOMPARE(sessionIps(), (QStringList{ipA, ipB}));
        QCOMPARE(sessionOf(ipA).value(ReceiverSessionService::keyName).toString(), QStringLiteral("Anna"));
        QVERIFY(sessionOf(ipA).value(ReceiverSessionService::keyExpiresAt).isNull());

        // Back to temporary: a fresh five minutes from now.
        AppClock::advanceForTest(60'000);
        ReceiverSessionService::addTemporary(ipA, QStringLiteral("Anna"));
        // 60 seconds elapsed plus a full 300, rather than the remainder of the first period.
        QCOMPARE(sessionOf(ipA).value(ReceiverSessionService::keyExpiresAt).toDateTime(), t0.addSecs(360));
        QCOMPARE(sessionOf(ipA).value(ReceiverSessionService::keyIsTrusted).toBool(), false);
    }

    void acceptanceFlagsPerAddress()
    {
        TransferAcceptanceService::setAutoAccept(ipA);
        TransferAcceptanceService::markFirstTransferDone(ipA);
        TransferAcceptanceService::markFirstTransferDone(ipB);
        QVERIFY(TransferAcceptanceService::isAutoAccept(ipA));
        QVERIFY(!TransferAcceptanceService::isAutoAccept(ipB));

        // Flags do not follow the session.
        ReceiverSessionService::addTemporary(ipA, QStringLiteral("Ann"));
        ReceiverSessionService::clear(ipA);
        QVERIFY(TransferAcceptanceService::isAutoAccept(ipA));

        // Drops both flags of this address and leaves the other address alone.
        TransferAcceptanceService::clear(ipA);
        QVERIFY(!TransferAcceptanceService::isAutoAccept(ipA));
        QVERIFY(!TransferAcceptanceService::isFirstTransferDone(ipA));
        QVERIFY(TransferAcceptanceService::isFirstTransferDone(ipB));
    }

    void thresholdLabels_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        QTest::newRow("100MB") << qint64(104857600) << "100MB";
        QTest::newRow("250MB") << qint64(262144000) << "250MB";
        QTest::newRow("500MB") << qint64(524288000) << "500MB";
        // Sizes are cut down, not rounded: 1073741823 / 1048576 is just under 1024 and shows as
        // 1023MB. From 1073741824 on the unit is GB, so one byte below 2 GiB still reads 1GB.
        QTest::newRow("1GiB - 1") << qint64(1073741823) << "1023MB";
        QTest::newRow("1GiB") << qint64(1073741824) << "1GB";
        QTest::newRow("2GiB - 1") << qint64(2147483647) << "1GB";
        QTest::newRow("5GiB") << qint64(5) * 1073741824 << "5GB";
        QTest::newRow("under 1MiB") << qint64(1048575) << "0MB";
        QTest::newRow("-1") << qint64(-1) << "No limit";
        QTest::newRow("other negative") << qint64(-5) << "No limit";
    }

    void thresholdLabels()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QCOMPARE(AutoAcceptThresholdService::labelFor(bytes), label);
    }

    void thresholdStoreAndLimit()
    {
        // Nothing is stored in the new file yet, so this is the default. The limit is inclusive,
        // as the next two checks show.
        QCOMPARE(AutoAcceptThresholdService::getThresholdBytes(), qint64(524288000));
        const qint64 limit = AutoAcceptThresholdService::getThresholdBytes();
        QVERIFY(AutoAcceptThresholdService::isWithinLimit(524288000, limit));
        QVERIFY(!AutoAcceptThresholdService::isWithinLimit(524288001, limit));

        AutoAcceptThresholdService::setThresholdBytes(-1);
        QCOMPARE(PreferencesStore::getInt(AutoAcceptThresholdService::prefKey), qint64(-1));
        // The cast comes before the shift because 1 << 40 would overflow an int.
        QVERIFY(AutoAcceptThresholdService::isWithinLimit(qint64(1) << 40,
                                                          AutoAcceptThresholdService::getThresholdBytes()));

        AutoAcceptThresholdService::setThresholdBytes(1073741824);
        QCOMPARE(AutoAcceptThresholdService::getThresholdBytes(), qint64(1073741824));

        // A value of another type is unreadable and gives the default.
        PreferencesStore::setString(AutoAcceptThresholdService::prefKey, QStringLiteral("lots"));
        QCOMPARE(AutoAcceptThresholdService::getThresholdBytes(), qint64(524288000));
    }

    void activeConnectionWindow()
    {
        const qint64 t = t0.toMSecsSinceEpoch();
        ActiveConnectionService::save(ipA, QStringLiteral("Ann"));
        QCOMPARE(storedConnections(), "[" + entry(ipA, "Ann", t) + "]");

        // Within the window the first entry, name and time included, stays.
        AppClock::advanceForTest(5 * 60'000 - 1);
        // At 299,999 ms the entry is still live, so this save changes nothing and the new name is
        // discarded. The save for ipB adds its own entry with the current time.
        ActiveConnectionService::save(ipA, QStringLiteral("Anna"));
        ActiveConnectionService::save(ipB, QStringLiteral("Bo"));
        QCOMPARE(storedConnections(), "[" + entry(ipA, "Ann", t) + "," + entry(ipB, "Bo", t + 5 * 60'000 - 1) + "]");

        // From the end of the window on, a save replaces it at the end.
        AppClock::advanceForTest(1);
        // At exactly 300,000 ms the window is over, unlike a session, whose last moment still
        // counts.
        ActiveConnectionService::save(ipA, QStringLiteral("Anna"));
        QCOMPARE(storedConnections(),
                 "[" + entry(ipB, "Bo", t + 5 * 60'000 - 1) + "," + entry(ipA, "Anna", t + 5 * 60'000) + "]");
    }

    // Entries another instance wrote: "minutes" missing (5) or different,
    // duplicates, extra members, other member order.
    void activeConnectionReadsOtherEntries()
    {
        const qint64 t = t0.toMSecsSinceEpoch();
        // At t the first entry is 4 minutes old with the default 5, and the second 9 minutes old
        // with 10, so both are live. The third, a duplicate of ipA, ended long ago.
        const QString theirs =
            QStringLiteral(R"([{"time":%1,"ip":"%2","extra":true},{"ip":"%3","name":"Bo","time":%4,"minutes":10},)"
                           R"({"ip":"%2","name":"old","time":0,"minutes":5}])")
                .arg(t - 4 * 60'000)
                .arg(ipA, ipB)
                .arg(t - 9 * 60'000);
        PreferencesStore::setString(ActiveConnectionService::prefKey, theirs);

        ActiveConnectionService::save(ipA, QStringLiteral("Ann"));
        ActiveConnectionService::save(ipB, QStringLiteral("Bo2"));
        // An unchanged string, extra member included, shows that a save within the window leaves
        // the stored text alone.
        QCOMPARE(storedConnections(), theirs);

        AppClock::advanceForTest(60'000);
        ActiveConnectionService::save(ipA, QStringLiteral("Ann"));
        // A minute later ipA's first entry reaches 5 minutes, so both of its entries give way to
        // one new entry at the end. The ipB entry has now reached its own 10 minutes but stays,
        // because a save replaces only entries of its own address.
        QCOMPARE(storedConnections(),
                 QStringLiteral(R"([{"ip":"%1","name":"Bo","time":%2,"minutes":10},)").arg(ipB).arg(t - 9 * 60'000)
                     + entry(ipA, "Ann", t + 60'000) + "]");
    }

    void activeConnectionCorruptValueIsReplaced_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("not json") << "not json";
        QTest::newRow("object") << R"({"ip":"192.168.1.20","time":1})";
        QTest::newRow("non-objects") << R"([1,"192.168.1.20"])";
        // The address matches, but the unusable time must not make the entry count as live and
        // block the save.
        QTest::newRow("wrong member types") << R"([{"ip":"192.168.1.20","time":"soon","minutes":"many"}])";
    }

    void activeConnectionCorruptValueIsReplaced()
    {
        QFETCH(QString, value);
        PreferencesStore::setString(ActiveConnectionService::prefKey, value);
        ActiveConnectionService::save(ipA, QStringLiteral("Ann"));
        // No part of the bad value survives; the list starts again with one entry.
        QCOMPARE(storedConnections(), "[" + entry(ipA, "Ann", t0.toMSecsSinceEpoch()) + "]");
    }

private:
    QTemporaryDir _dir;
    // Not reset between tests, unlike _changes, because the file names must stay unique.
    int _n = 0;
    int _changes = 0;
};

// Runs on a core application, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestReceiverSessions)
#include "test_receiver_sessions.moc"

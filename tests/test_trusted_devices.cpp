/*
 * Checks how trusted and demoted devices are kept in the preferences store, down to the exact JSON
 * text. A test plants raw text or calls the service's static methods, then reads the stored value
 * back and compares it. Comparing text rather than parsed records also shows whether a call
 * rewrote the list, because the service writes compact JSON while planted text often has extra
 * spaces. Both services also hold state in memory beside the store, so every test starts with a
 * new database and ends by resetting them. The last tests cover demoted names and how loading them
 * removes trusted records.
 */
#include "pairing/demoted_device_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/preferences_store.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace {

// Returns the raw text, so member order and spacing count in a comparison. A key without a value
// gives "<absent>", which keeps "nothing was written" apart from a stored empty value.
QString stored()
{
    return PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QStringLiteral("<absent>"));
}

// The two records are reached in different ways: Ann has an address, while Bo has none and can be
// matched only by name. Ann's label differs from her name, so a rename that also replaces the
// label shows up in the text.
QString renameFixture()
{
    return QStringLiteral(R"([{"name":"Ann","label":"Work","icon":"person","type":"friend","lastIp":"192.168.1.7"},)"
                          R"({"name":"Bo","label":"Bo","icon":"person","type":"friend"}])");
}

// Writes past the service, so a test can plant text the service would not produce itself, such as
// odd spacing, broken JSON or duplicate names.
void store(const QString &text)
{
    PreferencesStore::setString(TrustedDeviceService::prefKey, text);
}

// Keeps the stored order and any duplicates, so comparing the result checks positions as well as
// membership.
QStringList names()
{
    QStringList out;
    for (const QVariantMap &r : TrustedDeviceService::getAll())
        out.append(r.value(QStringLiteral("name")).toString());
    return out;
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each row of a
// data-driven one. A slot whose name ends in _data fills the table that its namesake reads with
// QFETCH.
class TestTrustedDevices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before the first init(). Test mode makes QStandardPaths return separate test
    // locations, so paths resolved through it stay away from the user's own settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init()
    {
        QVERIFY(_dir.isValid());
        // The counter gives each test or data row its own file: prefs-1.sqlite, then
        // prefs-2.sqlite and so on. Sharing one file would let records from an earlier test show
        // up in a later one and break the "<absent>" check.
        PreferencesStore::open(_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++_n)));
    }

    // Changing the database is not enough: the last-address cache and the demoted names live in
    // memory and would carry over into the next test.
    void cleanup()
    {
        PreferencesStore::resetForTest();
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
    }

    // The icon follows from the type: "mydevice" gives "computer", "friend" gives "person". A
    // platform that is "unknown" or not given leaves the member out altogether instead of storing
    // a placeholder.
    void addWritesTheRecordExactly_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("expected");
        QTest::newRow("mydevice with platform")
            << "mydevice"
            << "windows"
            << R"([{"name":"Ann","label":"Ann","icon":"computer","type":"mydevice","platform":"windows"}])";
        QTest::newRow("friend, platform unknown")
            << "friend"
            << "unknown"
            << R"([{"name":"Ann","label":"Ann","icon":"person","type":"friend"}])";
        QTest::newRow("friend, no platform")
            << "friend" << QString() << R"([{"name":"Ann","label":"Ann","icon":"person","type":"friend"}])";
    }

    void addWritesTheRecordExactly()
    {
        QFETCH(QString, type);
        QFETCH(QString, platform);
        QFETCH(QString, expected);
        TrustedDeviceService::add(QStringLiteral("Ann"), QStringLiteral("Ann"), type, platform);
        QCOMPARE(stored(), expected);
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Ann")), type);
    }

    // Members stay in the order in which they were first written, across
    // reads and rewrites.
    void updatesAppendMembersInTheOrderFirstWritten()
    {
        TrustedDeviceService::add(QStringLiteral("Ann"), QStringLiteral("Ann"), QStringLiteral("friend"));
        TrustedDeviceService::add(QStringLiteral("Bo"), QStringLiteral("Bo"), QStringLiteral("friend"),
                                  QStringLiteral("android"));
        TrustedDeviceService::setAutoAccept(QStringLiteral("Ann"), false);
        TrustedDeviceService::updateLastIp(QStringLiteral("Ann"), QStringLiteral("192.168.1.7"));
        TrustedDeviceService::updatePlatform(QStringLiteral("Ann"), QStringLiteral("ios"));
        // Changing the type also changes the icon, from "person" to "computer". Both keep their
        // places ahead of the platform that add() wrote.
        TrustedDeviceService::updateType(QStringLiteral("Bo"), QStringLiteral("mydevice"));
        TrustedDeviceService::updateLastIp(QStringLiteral("Ann"), QStringLiteral("192.168.1.8"));

        QCOMPARE(
            stored(),
            QStringLiteral(R"([{"name":"Ann","label":"Ann","icon":"person","type":"friend",)"
                           R"("autoAccept":false,"lastIp":"192.168.1.8","platform":"ios"},)"
                           R"({"name":"Bo","label":"Bo","icon":"computer","type":"mydevice","platform":"android"}])"));
        QCOMPARE(TrustedDeviceService::getAutoAccept(QStringLiteral("Ann")), false);
        QCOMPARE(TrustedDeviceService::getAutoAccept(QStringLiteral("Bo")), true);
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Bo")), QStringLiteral("mydevice"));
    }

    // A record another instance (or an older version) wrote: other member
    // order, no "type", extra members, and strings holding JSON punctuation.
    void readsAndKeepsRecordsOtherInstancesWrote()
    {
        const QString theirs =
            QString::fromUtf8("[ {\"label\": \"Desk \\\"main\\\": {x}\", \"name\": \"Desk ✓\", \"icon\": \"computer\", "
                              "\"extra\": {\"z\": 1, \"a\": [1, \"b:\"]}, \"lastIp\": \"10.1.2.3\"}, "
                              "{\"name\": \"Pal\", \"icon\": \"person\"} ]");
        store(theirs);

        QCOMPARE(names(), (QStringList{QStringLiteral("Desk ✓"), QStringLiteral("Pal")}));
        // Neither record has a "type", so it is derived from the icon: "computer" reads as
        // "mydevice" and "person" as "friend".
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Desk ✓")), QStringLiteral("mydevice"));
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Pal")), QStringLiteral("friend"));
        QVERIFY(TrustedDeviceService::getAutoAccept(QStringLiteral("Pal")));
        const auto found = TrustedDeviceService::findByIp(QStringLiteral("10.1.2.3"));
        QVERIFY(found.has_value());
        QCOMPARE(found->value(QStringLiteral("label")).toString(), QStringLiteral("Desk \"main\": {x}"));
        QCOMPARE(stored(), theirs); // reading writes nothing

        // Changing Pal rewrites the whole list, so Desk's record must come through too, unknown
        // members included. The record's own members keep their order, but those inside the nested
        // "extra" object come out sorted: z, a becomes a, z.
        TrustedDeviceService::setAutoAccept(QStringLiteral("Pal"), false);
        const QString rewritten =
            QString::fromUtf8("[{\"label\":\"Desk \\\"main\\\": {x}\",\"name\":\"Desk ✓\",\"icon\":\"computer\","
                              "\"extra\":{\"a\":[1,\"b:\"],\"z\":1},\"lastIp\":\"10.1.2.3\"},"
                              "{\"name\":\"Pal\",\"icon\":\"person\",\"autoAccept\":false}]");
        QCOMPARE(stored(), rewritten);
    }

    void corruptValuesReadAsEmptyAndAreReplaced_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("not json") << "not json";
        QTest::newRow("object, not array") << R"({"name":"Ann","type":"friend"})";
        QTest::newRow("empty string") << "";
        // Valid JSON and an array, but with no object in it. The elements 1 and "Ann" match the
        // address and name looked up below, so they would show if bare values were taken for
        // records.
        QTest::newRow("array of non-objects") << R"([1,"Ann",null,["Ann"]])";
        QTest::newRow("truncated") << R"([{"name":"Ann")";
    }

    void corruptValuesReadAsEmptyAndAreReplaced()
    {
        QFETCH(QString, value);
        store(value);
        QVERIFY(TrustedDeviceService::getAll().isEmpty());
        QVERIFY(!TrustedDeviceService::isTrusted(QStringLiteral("Ann")));
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Ann")), QStringLiteral("friend"));
        QVERIFY(!TrustedDeviceService::findByIp(QStringLiteral("1")).has_value());

        // The first write starts from an empty list, so nothing of the unreadable value is carried
        // over, not even the elements of a valid array.
        TrustedDeviceService::add(QStringLiteral("Bo"), QStringLiteral("Bo"), QStringLiteral("friend"));
        QCOMPARE(stored(), QStringLiteral(R"([{"name":"Bo","label":"Bo","icon":"person","type":"friend"}])"));
    }

    // Members of the wrong type read as absent; the record itself survives.
    void wrongMemberTypesReadAsAbsent()
    {
        // Each wrong type falls back as if the member were missing: the number 7 is not the name
        // "7", type 3 gives way to the icon and yields "mydevice", and autoAccept "no" gives the
        // default, true. The nameless first record still counts in getAll().
        store(QStringLiteral(
            R"([{"name":7,"lastIp":"10.0.0.9"},{"name":"Ann","type":3,"icon":"computer","autoAccept":"no","lastIp":12}])"));
        QVERIFY(TrustedDeviceService::isTrusted(QStringLiteral("Ann")));
        QVERIFY(!TrustedDeviceService::isTrusted(QStringLiteral("7")));
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Ann")), QStringLiteral("mydevice"));
        QVERIFY(TrustedDeviceService::getAutoAccept(QStringLiteral("Ann")));
        QVERIFY(!TrustedDeviceService::findByIp(QStringLiteral("12")).has_value());
        QCOMPARE(TrustedDeviceService::getAll().size(), 2);
    }

    void addReplacesTheRecordOfTheSameName()
    {
        // Gives Ann a label, an address and an autoAccept value that all differ from what a new
        // record holds, so anything carried over by the later add() would be noticed.
        TrustedDeviceService::add(QStringLiteral("Ann"), QStringLiteral("My laptop"), QStringLiteral("friend"));
        TrustedDeviceService::updateLastIp(QStringLiteral("Ann"), QStringLiteral("192.168.1.7"));
        TrustedDeviceService::setAutoAccept(QStringLiteral("Ann"), false);
        TrustedDeviceService::add(QStringLiteral("Bo"), QStringLiteral("Bo"), QStringLiteral("friend"));
        // Duplicates another instance may have left behind go too.
        store(stored().replace(QStringLiteral("]"), QStringLiteral(R"(,{"name":"Ann","label":"dup"}])")));

        // Drops both Ann records and appends one new one, so the order turns from Ann, Bo, Ann
        // into Bo, Ann. The old address and autoAccept setting go with them, and auto-accept is
        // back at its default of true.
        TrustedDeviceService::add(QStringLiteral("Ann"), QStringLiteral("Ann"), QStringLiteral("mydevice"));
        QCOMPARE(names(), (QStringList{QStringLiteral("Bo"), QStringLiteral("Ann")}));
        const QVariantMap ann = TrustedDeviceService::getAll().last();
        QCOMPARE(ann.value(QStringLiteral("label")).toString(), QStringLiteral("Ann"));
        QVERIFY(!ann.contains(QStringLiteral("lastIp")));
        QVERIFY(!ann.contains(QStringLiteral("autoAccept")));
        QVERIFY(TrustedDeviceService::getAutoAccept(QStringLiteral("Ann")));

        TrustedDeviceService::remove(QStringLiteral("Ann"));
        QCOMPARE(names(), QStringList{QStringLiteral("Bo")});
    }

    // Lookups must not create anything: after all of them the key is still absent. An empty
    // address matches no record.
    void lookupsOfUnknownNamesGiveDefaults()
    {
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Nobody")), QStringLiteral("friend"));
        QVERIFY(TrustedDeviceService::getAutoAccept(QStringLiteral("Nobody")));
        QVERIFY(!TrustedDeviceService::isTrusted(QStringLiteral("Nobody")));
        QVERIFY(!TrustedDeviceService::cachedLastIp(QStringLiteral("Nobody")).has_value());
        QVERIFY(!TrustedDeviceService::findByIp(QString()).has_value());
        QCOMPARE(stored(), QStringLiteral("<absent>"));
    }

    // Updates that find no record write the list back unchanged; updates with
    // missing input do not touch the store at all.
    void updatesWithoutEffect()
    {
        // Both texts hold the same record and differ only in spacing. Finding the compact one
        // afterwards proves a rewrite took place; finding the spaced one proves the store was left
        // alone.
        const QString spaced = QStringLiteral(R"([ {"name": "Ann", "platform": "ios"} ])");
        const QString compact = QStringLiteral(R"([{"name":"Ann","platform":"ios"}])");
        struct Case
        {
            const char *what;
            std::function<void()> op;
            QString expected;
        };
        const Case cases[] = {
            {"updateType, unknown name", [] { TrustedDeviceService::updateType("Zed", "friend"); }, compact},
            {"setAutoAccept, unknown name", [] { TrustedDeviceService::setAutoAccept("Zed", false); }, compact},
            {"updateLastIp, unknown name", [] { TrustedDeviceService::updateLastIp("Zed", "10.0.0.1"); }, compact},
            {"updatePlatform, unknown name", [] { TrustedDeviceService::updatePlatform("Zed", "linux"); }, compact},
            {"updatePlatform unknown", [] { TrustedDeviceService::updatePlatform("Ann", "unknown"); }, spaced},
            {"updatePlatform empty", [] { TrustedDeviceService::updatePlatform("Ann", ""); }, spaced},
            {"updateLastIp empty address", [] { TrustedDeviceService::updateLastIp("Ann", ""); }, spaced},
            {"updateLastIp empty name", [] { TrustedDeviceService::updateLastIp("", "10.0.0.1"); }, spaced},
        };
        for (const Case &c : cases) {
            // Planted anew for each case, since an earlier case may have compacted the text.
            store(spaced);
            c.op();
            QVERIFY2(stored() == c.expected, c.what);
        }
        // The cache took Zed's address although no trusted record has that name. The empty address
        // given for Ann was not cached.
        QCOMPARE(TrustedDeviceService::cachedLastIp(QStringLiteral("Zed")), QStringLiteral("10.0.0.1"));
        QVERIFY(!TrustedDeviceService::cachedLastIp(QStringLiteral("Ann")).has_value());
    }

    void lastIpIsCachedAndStored()
    {
        TrustedDeviceService::add(QStringLiteral("Ann"), QStringLiteral("Ann"), QStringLiteral("friend"));
        TrustedDeviceService::add(QStringLiteral("Bo"), QStringLiteral("Bo"), QStringLiteral("friend"));
        TrustedDeviceService::updateLastIp(QStringLiteral("Ann"), QStringLiteral("192.168.1.7"));
        // Ann's address is a prefix of this one, so the lookups below also show that addresses are
        // compared whole.
        TrustedDeviceService::updateLastIp(QStringLiteral("Bo"), QStringLiteral("192.168.1.70"));
        QCOMPARE(TrustedDeviceService::cachedLastIp(QStringLiteral("Ann")), QStringLiteral("192.168.1.7"));

        auto found = TrustedDeviceService::findByIp(QStringLiteral("192.168.1.7"));
        QVERIFY(found.has_value());
        QCOMPARE(found->value(QStringLiteral("name")).toString(), QStringLiteral("Ann"));
        found->insert(QStringLiteral("name"), QStringLiteral("changed")); // a copy
        QVERIFY(TrustedDeviceService::isTrusted(QStringLiteral("Ann")));

        // The cache lives in memory only; the stored address survives it.
        TrustedDeviceService::resetForTest();
        QVERIFY(!TrustedDeviceService::cachedLastIp(QStringLiteral("Ann")).has_value());
        QVERIFY(TrustedDeviceService::findByIp(QStringLiteral("192.168.1.70")).has_value());
    }

    // "log" is the debug message expected for the row, and a null value means none is expected.
    // Its lastIp is the matched record's address before the update, or "null" if there is none.
    // "after" is compared only in rows where "changed" is true.
    void updateNameByIp_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("newName");
        QTest::addColumn<QString>("knownOldName");
        QTest::addColumn<QString>("log");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("after");

        // Rows copy this before calling replace(), which edits a string in place.
        const QString before = renameFixture();
        QTest::newRow("found by address")
            << "192.168.1.7"
            << "Anna" << QString() << "updateNameByIp ip=192.168.1.7 knownOldName=null found=true lastIp=192.168.1.7"
            << true << QString(before).replace(R"("name":"Ann","label":"Work")", R"("name":"Anna","label":"Anna")");
        QTest::newRow("found by old name, gets the address")
            << "192.168.1.9"
            << "Bob"
            << "Bo"
            << "updateNameByIp ip=192.168.1.9 knownOldName=Bo found=true lastIp=null" << true
            << QString(before).replace(
                   R"("name":"Bo","label":"Bo","icon":"person","type":"friend")",
                   R"("name":"Bob","label":"Bob","icon":"person","type":"friend","lastIp":"192.168.1.9")");
        // Address and old name point at different records here. Ann, who has the address, is
        // renamed and Bo stays as he was.
        QTest::newRow("address wins over old name")
            << "192.168.1.7"
            << "Anna"
            << "Bo"
            << "updateNameByIp ip=192.168.1.7 knownOldName=Bo found=true lastIp=192.168.1.7" << true
            << QString(before).replace(R"("name":"Ann","label":"Work")", R"("name":"Anna","label":"Anna")");
        QTest::newRow("unknown address, no old name")
            << "192.168.1.99"
            << "Anna" << QString() << "updateNameByIp ip=192.168.1.99 knownOldName=null found=false lastIp=null"
            << false << before;
        QTest::newRow("unknown address and old name")
            << "192.168.1.99"
            << "Anna"
            << "Cy"
            << "updateNameByIp ip=192.168.1.99 knownOldName=Cy found=false lastIp=null" << false << before;
        // The record is found, yet the result is false and nothing is written, so the label "Work"
        // stays even though it differs from the name.
        QTest::newRow("already has the new name")
            << "192.168.1.7"
            << "Ann" << QString() << "updateNameByIp ip=192.168.1.7 knownOldName=null found=true lastIp=192.168.1.7"
            << false << before;
        // The old name would match Ann, but without an address nothing is renamed.
        QTest::newRow("empty address") << ""
                                       << "Anna"
                                       << "Ann" << QString() << false << before;
        QTest::newRow("empty new name") << "192.168.1.7"
                                        << "" << QString() << QString() << false << before;
    }

    void updateNameByIp()
    {
        QFETCH(QString, address);
        QFETCH(QString, newName);
        QFETCH(QString, knownOldName);
        QFETCH(QString, log);
        QFETCH(bool, changed);
        QFETCH(QString, after);

        const QString before = renameFixture();
        // Spaced out so that any rewrite shows.
        const QString spaced = QString(before).replace(QStringLiteral(","), QStringLiteral(", "));
        store(spaced);
        // ignoreMessage() also makes the test fail if the message does not arrive, so this checks
        // the log text as well as keeping it out of the output.
        if (!log.isNull())
            QTest::ignoreMessage(QtDebugMsg, qPrintable(log));

        QCOMPARE(TrustedDeviceService::updateNameByIp(address, newName, knownOldName), changed);
        QCOMPARE(stored(), changed ? after : spaced);
    }

    void demotedLoadMergesAndUnsaves()
    {
        TrustedDeviceService::add(QStringLiteral("Ann"), QStringLiteral("Ann"), QStringLiteral("friend"));
        TrustedDeviceService::add(QStringLiteral("Bo"), QStringLiteral("Bo"), QStringLiteral("mydevice"));
        TrustedDeviceService::add(QStringLiteral("Cy"), QStringLiteral("Cy"), QStringLiteral("friend"));
        // This add() also writes the list, but the next statement overwrites it, which leaves Cy
        // demoted in memory only.
        DemotedDeviceService::add(QStringLiteral("Cy")); // in memory before load
        PreferencesStore::setStringList(DemotedDeviceService::prefKey,
                                        {QStringLiteral("Bo"), QStringLiteral("Dee"), QStringLiteral("Bo")});

        DemotedDeviceService::load();

        // Loading merges the stored Bo and Dee with Cy from memory, then drops the trusted records
        // of demoted names, leaving Ann. Dee has no trusted record, and the repeated Bo does no
        // harm.
        QCOMPARE(names(), QStringList{QStringLiteral("Ann")});
        for (const char *name : {"Bo", "Cy", "Dee"})
            QVERIFY2(DemotedDeviceService::isDemoted(QString::fromLatin1(name)), name);
        QVERIFY(!DemotedDeviceService::isDemoted(QStringLiteral("Ann")));
        // The rule behind the whole test: after load() no name is both trusted and demoted.
        for (const QVariantMap &r : TrustedDeviceService::getAll())
            QVERIFY(!DemotedDeviceService::isDemoted(r.value(QStringLiteral("name")).toString()));
    }

    void demotedAddAndRemovePersistAtOnce()
    {
        // Unreadable (not a list) is ignored and replaced by the next write.
        PreferencesStore::setString(DemotedDeviceService::prefKey, QStringLiteral("Ann"));
        DemotedDeviceService::load();
        QVERIFY(!DemotedDeviceService::isDemoted(QStringLiteral("Ann")));
        DemotedDeviceService::add(QStringLiteral("Bo"));
        DemotedDeviceService::add(QStringLiteral("Ann"));
        // Adding a name again neither duplicates nor moves it, so the stored list stays Bo, Ann.
        DemotedDeviceService::add(QStringLiteral("Bo"));
        QCOMPARE(PreferencesStore::getStringList(DemotedDeviceService::prefKey),
                 (QStringList{QStringLiteral("Bo"), QStringLiteral("Ann")}));
        DemotedDeviceService::remove(QStringLiteral("Bo"));
        QVERIFY(!DemotedDeviceService::isDemoted(QStringLiteral("Bo")));
        QCOMPARE(PreferencesStore::getStringList(DemotedDeviceService::prefKey), QStringList{QStringLiteral("Ann")});

        // A fresh process sees what was written.
        DemotedDeviceService::resetForTest();
        // The reset emptied the memory, so Ann can only come from the stored list.
        DemotedDeviceService::load();
        QVERIFY(DemotedDeviceService::isDemoted(QStringLiteral("Ann")));
    }

private:
    // Created once with the test object and removed when that is destroyed, so the databases of
    // all tests share this folder.
    QTemporaryDir _dir;
    int _n = 0;
};

// Runs under QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestTrustedDevices)
#include "test_trusted_devices.moc"

/*
 * Checks how the device name is generated, stored and replaced, with DeviceIdentity working on a
 * real preferences database in a temporary directory. Before each test init removes the database
 * files, and restart drops the in-memory state and opens the database again. The tests then
 * compare what getName returns with the "device_name" preference, often with a restart in between
 * to tell a stored name from a merely cached one.
 */
#include "platform/preferences_store.h"
#include "presence/device_identity.h"

#include "coro_test.h"

#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class TestDeviceIdentity : public QObject
{
    Q_OBJECT
    QTemporaryDir _dir;
    // Filled in once the directory is known to be valid. Every reopening uses this one path, which
    // is how a restart finds the earlier data.
    QString _path;

    // The pattern alone lets leading zeros through: "Paris-0042" matches, but its number is 42 and
    // the range check turns it down.
    static bool isGenerated(const QString &name)
    {
        static const QRegularExpression format(QStringLiteral("^([A-Za-z]+)-(\\d{4})$"));
        const QRegularExpressionMatch m = format.match(name);
        if (!m.hasMatch())
            return false;
        const int number = m.captured(2).toInt();
        return DeviceIdentity::_cities().contains(m.captured(1)) && number >= 1000 && number <= 9999;
    }

    // A process restart: the cached name and the in-memory preferences go,
    // the database stays.
    void restart()
    {
        // With the old name still cached, getName could answer without reading the reopened store.
        DeviceIdentity::resetForTest();
        PreferencesStore::open(_path);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_dir.isValid());
        _path = _dir.filePath("preferences.sqlite");
    }

    void init()
    {
        // Reset comes before the removal, so the files do not vanish under a store still in use.
        PreferencesStore::resetForTest();
        QFile::remove(_path);
        // SQLite keeps its write-ahead log and shared memory beside the database under these
        // suffixes. A leftover log could carry data of the previous test over.
        QFile::remove(_path + "-wal");
        QFile::remove(_path + "-shm");
        restart();
    }

    void cleanupTestCase()
    {
        DeviceIdentity::resetForTest();
        PreferencesStore::resetForTest();
    }

    void cityList()
    {
        const QStringList &cities = DeviceIdentity::_cities();
        QCOMPARE(cities.size(), 221);
        // Equal sizes of set and list mean no city occurs twice; a duplicate would be picked more
        // often than the others.
        QCOMPARE(QSet<QString>(cities.begin(), cities.end()).size(), 221);
        QCOMPARE(cities.first(), QStringLiteral("Paris"));
        QCOMPARE(cities.at(188), QStringLiteral("Bern"));
        // Letters only keeps the hyphen free as the separator, which the splitting of generated
        // names relies on.
        for (const QString &city : cities)
            QVERIFY2(QRegularExpression("^[A-Za-z]+$").match(city).hasMatch(), qPrintable(city));
    }

    void generatedNamesCoverTheRanges()
    {
        QSet<QString> cities;
        // Both start values lie outside 1000 to 9999, so the first name replaces them.
        int lowest = 10000, highest = 0;
        for (int i = 0; i < 20000; ++i) {
            const QString name = DeviceIdentity::_generateName();
            QVERIFY2(isGenerated(name), qPrintable(name));
            cities.insert(name.section('-', 0, 0));
            const int n = name.section('-', 1).toInt();
            lowest = qMin(lowest, n);
            highest = qMax(highest, n);
        }
        // 20000 uniform picks reach every one of 221 cities with near certainty.
        QCOMPARE(cities.size(), 221);
        // Each end covers about 100 of 9000 numbers, so uniform picks land there some 220 times in
        // 20000.
        QVERIFY(lowest < 1100 && highest > 9900);
    }

    void firstStartGeneratesStoresAndKeeps()
    {
        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> {
            const QString first = co_await DeviceIdentity::getName();
            CO_VERIFY(isGenerated(first));
            CO_COMPARE(PreferencesStore::getString("device_name"), std::optional<QString>(first));
            // Twice from the cache: handing the cached name out must not use it up.
            CO_COMPARE(co_await DeviceIdentity::getName(), first);
            CO_COMPARE(co_await DeviceIdentity::getName(), first);
            restart();
            CO_COMPARE(co_await DeviceIdentity::getName(), first);
        }));
    }

    // Rows with kept false are names that getName must replace: "Device-" followed by digits
    // alone, and the empty string.
    void storedNames_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("kept");
        QTest::newRow("plain") << "Kitchen PC" << true;
        QTest::newRow("legacy") << "Device-1234" << false;
        QTest::newRow("legacy one digit") << "Device-7" << false;
        QTest::newRow("not legacy: letter") << "Device-12a" << true;
        QTest::newRow("not legacy: prefix") << "My Device-1" << true;
        QTest::newRow("not legacy: case") << "device-1234" << true;
        QTest::newRow("not legacy: no digits") << "Device-" << true;
        QTest::newRow("empty") << "" << false;
    }

    void storedNames()
    {
        QFETCH(QString, stored);
        QFETCH(bool, kept);
        PreferencesStore::setString("device_name", stored);
        restart();
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            const QString name = co_await DeviceIdentity::getName();
            if (kept) {
                CO_COMPARE(name, stored);
            } else {
                CO_VERIFY(isGenerated(name));
                // The replacement must also be written back over the old name.
                CO_COMPARE(PreferencesStore::getString("device_name"), std::optional<QString>(name));
            }
        }));
    }

    void missingStoredNameOfAnotherTypeGenerates()
    {
        // An integer must count as no name. Converted to "42", it would fail isGenerated.
        PreferencesStore::setInt("device_name", 42);
        restart();
        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> { CO_VERIFY(isGenerated(co_await DeviceIdentity::getName())); }));
    }

    void setName()
    {
        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> {
            // Fills the cache first, so the next check shows that setName replaces a cached name
            // too.
            co_await DeviceIdentity::getName();
            co_await DeviceIdentity::setName(QStringLiteral("Studio"));
            CO_COMPARE(co_await DeviceIdentity::getName(), QStringLiteral("Studio"));
            restart();
            CO_COMPARE(co_await DeviceIdentity::getName(), QStringLiteral("Studio"));

            // An empty name drops the chosen one; the next getName generates and stores a new one.
            co_await DeviceIdentity::setName(QString());
            const QString fresh = co_await DeviceIdentity::getName();
            CO_VERIFY(isGenerated(fresh));
            CO_COMPARE(PreferencesStore::getString("device_name"), std::optional<QString>(fresh));

            // A legacy-looking name set by the user holds for this run only.
            co_await DeviceIdentity::setName(QStringLiteral("Device-99"));
            CO_COMPARE(co_await DeviceIdentity::getName(), QStringLiteral("Device-99"));
            restart();
            const QString replaced = co_await DeviceIdentity::getName();
            CO_VERIFY(isGenerated(replaced));
        }));
    }
};

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "test_device_identity.moc"

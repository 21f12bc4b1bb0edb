// What a receiver has answered "ok" for survives the receiver being killed
// the moment the reply leaves: the file is published and its history record
// is in the preferences store by the time /receive hands its reply over.
// (History saves are otherwise coalesced and written a turn of the loop
// later, a window in which an acknowledged record could be lost.)
//
// The app ending in the middle of a receive (a logout, a signal) records it
// as failed once, removes its temporary file and closes the store with the
// record in it.

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "core/receive_service.h"
#include "net/http_message.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/media_save_service.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "platform/temporary_files.h"
#include "transfer/active_transfer_service.h"
#include "core/app_shutdown.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// A body that arrives in one piece and ends.
class OnePieceBody final : public HttpBodyStream
{
public:
    explicit OnePieceBody(QByteArray bytes)
        : m_bytes(std::move(bytes))
    {
    }
    QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds) override
    {
        if (m_aborted)
            co_return std::nullopt;
        QByteArray piece = m_given ? QByteArray() : m_bytes;
        m_given = true;
        co_return piece;
    }
    bool atEnd() const override { return m_given; }
    qint64 contentLength() const override { return m_bytes.size(); }
    qint64 received() const override { return m_given ? m_bytes.size() : 0; }
    void abort() override { m_aborted = true; }

private:
    QByteArray m_bytes;
    bool m_given = false;
    bool m_aborted = false;
};

// A body whose first piece arrives and whose connection then closes after
// a pause (as when the app ending closes its servers).
class CutBody final : public HttpBodyStream
{
public:
    explicit CutBody(QByteArray first)
        : m_first(std::move(first))
    {
    }
    QCoro::Task<std::optional<QByteArray>> read(std::chrono::milliseconds) override
    {
        if (!m_given && !m_aborted) {
            m_given = true;
            co_return m_first;
        }
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(100);
        co_await pause;
        co_return std::nullopt;
    }
    bool atEnd() const override { return false; }
    qint64 contentLength() const override { return -1; }
    qint64 received() const override { return m_given ? m_first.size() : 0; }
    void abort() override { m_aborted = true; }

private:
    QByteArray m_first;
    bool m_given = false;
    bool m_aborted = false;
};

const QString kPeer = QStringLiteral("127.0.0.1");

// The stored history of `peer` read from the database file itself, past the
// store's memory.
QString storedOnDisk(const QString &file, const QString &peer)
{
    QString value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT value FROM prefs WHERE key = ?"));
            q.addBindValue(TransferHistory::keyPrefix + peer);
            if (q.exec() && q.next())
                value = q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return value;
}

QStringList hiddenEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

class TestReceiveDurability : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int run = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
    }

    void init()
    {
        AppShutdown::resetForTest();
        TemporaryFiles::resetForTest();
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++run)));
        TransferHistory::resetForTest();
        SensitiveDeleteService::resetForTest();
        ActiveTransferService::resetForTest();
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
        SaveLocationService::setFilesPath(dir.filePath(QStringLiteral("files-%1").arg(run)));
        SaveLocationService::setMediaPath(dir.filePath(QStringLiteral("media-%1").arg(run)));
    }

    void cleanup()
    {
        AppShutdown::resetForTest();
        TemporaryFiles::resetForTest();
        SensitiveDeleteService::resetForTest();
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
    }

    void acknowledgedRecordIsStoredBeforeTheReply_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("sensitive");
        QTest::newRow("file") << QStringLiteral("report.pdf") << false;
        QTest::newRow("sensitive text") << QStringLiteral("text_1772362800000.txt") << true;
    }

    void acknowledgedRecordIsStoredBeforeTheReply()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, sensitive);
        MainPageState page(FakeIdentity::options());
        const QByteArray payload("every byte of it");
        page.core().receiving()._bgPendingAcceptances.insert(kPeer, {payload.size(), fileName, QString()});

        OnePieceBody body(payload);
        HttpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("/receive");
        request.remoteAddress = QHostAddress(kPeer);
        request.headers = {{"x-filename", fileName.toUtf8()}, {"content-type", "application/octet-stream"}};
        if (sensitive)
            request.headers.append(qMakePair(QByteArray("x-sensitive"), QByteArray("1")));
        request.stream = &body;

        // Checked as the reply is handed over, before the event loop turns
        // again: a write left for a later turn would fail here.
        int status = 0;
        std::optional<QString> stored;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            const HttpResponse reply = co_await page.core().receiving()._handleReceive(request, WireServer::Background);
            status = reply.status;
            stored = PreferencesStore::getString(TransferHistory::keyPrefix + kPeer);
        }));
        QCOMPARE(status, 200);
        QVERIFY2(stored && stored->contains(QStringLiteral("\"fileName\":\"%1\"").arg(fileName)),
                 qPrintable(stored.value_or(QStringLiteral("<nothing stored>"))));

        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 1);
        if (sensitive) {
            QVERIFY(records.first().filePath.isEmpty());
        } else {
            QFile saved(records.first().filePath);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(saved.readAll(), payload);
        }
    }

    void endingMidReceiveRecordsItOnce_data()
    {
        QTest::addColumn<int>("context");
        QTest::newRow("from the loop (signal, quit)") << int(AppShutdown::Context::EventLoop);
        QTest::newRow("inside exit() (display lost)") << int(AppShutdown::Context::InsideExit);
    }

    void endingMidReceiveRecordsItOnce()
    {
        QFETCH(int, context);
        const QString prefs = dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(run));
        const QString folder = SaveLocationService::getFilesPath();
        MainPageState page(FakeIdentity::options());
        const qint64 announced = 10'000'000;
        page.core().receiving()._bgPendingAcceptances.insert(kPeer, {announced, QStringLiteral("big.bin"), QString()});
        int serversClosed = 0;
        AppShutdown::closeServers = [&] { ++serversClosed; };

        CutBody body(QByteArray(64 * 1024, 'x'));
        HttpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("/receive");
        request.remoteAddress = QHostAddress(kPeer);
        request.headers = {{"x-filename", "big.bin"}, {"content-type", "application/octet-stream"}};
        request.stream = &body;

        int status = 0;
        // The lambda outlives its coroutine (which refers to its captures).
        const auto receiveBody = [&]() -> QCoro::Task<> {
            const HttpResponse reply = co_await page.core().receiving()._handleReceive(request, WireServer::Background);
            status = reply.status;
        };
        QCoro::Task<> receive = receiveBody();
        // In flight: its entry open, its first bytes in a hidden temporary
        // file (created on a worker thread).
        QCOMPARE(ActiveTransferService::getForDevice(kPeer).size(), 1);
        QTRY_COMPARE(TemporaryFiles::tracked().size(), 1);
        QCOMPARE(hiddenEntries(folder).size(), 1);

        AppShutdown::endInOrder(QStringLiteral("test"), AppShutdown::Context(context));
        QVERIFY(AppShutdown::ended());
        QCOMPARE(serversClosed, context == int(AppShutdown::Context::EventLoop) ? 1 : 0);
        QVERIFY(ActiveTransferService::getForDevice(kPeer).isEmpty());
        QCOMPARE(hiddenEntries(folder), QStringList());
        QVERIFY(PreferencesStore::isClosed());
        // The failed record is in the file the store closed.
        const QList<TransferRecord> stored =
            TransferHistory::decodeStored(storedOnDisk(prefs, kPeer)).value_or(QList<TransferRecord>());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().fileName, QStringLiteral("big.bin"));
        QVERIFY(stored.first().failed);
        QVERIFY(!stored.first().sent);
        QCOMPARE(stored.first().fileSize, announced);
        QVERIFY(stored.first().filePath.isEmpty());

        // The pipeline learns of the end later (its connection closes): it
        // records nothing more, and nothing reaches the closed file.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await std::move(receive); }));
        QCOMPARE(status, 500);
        QCOMPARE(TransferHistory::records().size(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(TransferHistory::decodeStored(storedOnDisk(prefs, kPeer)).value_or(QList<TransferRecord>()).size(), 1);
        QCOMPARE(hiddenEntries(folder), QStringList());

        // A second ending (another signal) does nothing.
        AppShutdown::endInOrder(QStringLiteral("again"));
        QCOMPARE(serversClosed, context == int(AppShutdown::Context::EventLoop) ? 1 : 0);
    }

    // A payload that failed while its folder was read-only (a remount, a
    // lost network share): its temporary file cannot be removed then. It is
    // removed as soon as the folder takes removals again, by itself, or by
    // the ending if that comes first.
    void temporaryThatCannotGoYetGoesLater_data()
    {
        QTest::addColumn<bool>("byEnding");
        QTest::newRow("folder writable again") << false;
        QTest::newRow("app ends first") << true;
    }

    void temporaryThatCannotGoYetGoesLater()
    {
        QFETCH(bool, byEnding);
        const QString folder = SaveLocationService::getFilesPath();
        bool readOnly = true;
        TemporaryFiles::setRemoverForTest([&](const QString &path) { return !readOnly && QFile::remove(path); });

        QString temporary;
        {
            ReceivedFileSink sink(QStringLiteral("big.bin"));
            QVERIFY(sink.ok());
            QVERIFY(sink.write(QByteArray(4096, 'x')));
            temporary = sink.temporaryPath();
            sink.discard();
        }
        QVERIFY(QFile::exists(temporary));
        QCOMPARE(TemporaryFiles::leftovers(), QStringList{temporary});
        QCOMPARE(TemporaryFiles::retryLeftovers(), 0); // still read-only: kept for later
        QCOMPARE(TemporaryFiles::leftovers(), QStringList{temporary});

        readOnly = false;
        if (byEnding)
            QCOMPARE(TemporaryFiles::removeAll(), 1);
        else
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(temporary), 3 * TemporaryFiles::kRetryMs);
        QVERIFY(!QFile::exists(temporary));
        QCOMPARE(TemporaryFiles::leftovers(), QStringList());
        QCOMPARE(hiddenEntries(folder), QStringList());
    }
};

QTEST_MAIN(TestReceiveDurability)
#include "test_receive_durability.moc"

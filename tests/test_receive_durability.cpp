// What a receiver has answered "ok" for survives the receiver being killed
// the moment the reply leaves: the file is published and its history record
// is in the preferences store by the time /receive hands its reply over.
// (History saves are otherwise coalesced and written a turn of the loop
// later, a window in which an acknowledged record could be lost.)

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "net/http_message.h"
#include "pairing/wire_messages.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"

#include <QFile>
#include <QHostAddress>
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
        QByteArray piece = m_given ? QByteArray() : m_bytes;
        m_given = true;
        co_return piece;
    }
    bool atEnd() const override { return m_given; }
    qint64 contentLength() const override { return m_bytes.size(); }
    qint64 received() const override { return m_given ? m_bytes.size() : 0; }

private:
    QByteArray m_bytes;
    bool m_given = false;
};

const QString kPeer = QStringLiteral("127.0.0.1");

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
        page._bgPendingAcceptances.insert(kPeer, {payload.size(), fileName});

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
            const HttpResponse reply = co_await page._handleReceive(request, WireServer::Background);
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
};

QTEST_MAIN(TestReceiveDurability)
#include "test_receive_durability.moc"

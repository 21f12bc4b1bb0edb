// Sending a picked PDF below "Original" from the conversation page: the peer
// gets a rebuilt, smaller, valid PDF with the same pages, the chosen file is
// given back afterwards and the temporary copy is gone; a PDF that cannot be
// rebuilt is not sent at all and the status line says why.

#include "coro_test.h"

#include "net/http_server.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/connection_page/connection_page_state.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

const QString kPeer = QStringLiteral("Pixel 7");

// The receiving device: accepts every offer and keeps every payload.
struct StandInPeer
{
    // The route handlers in the constructor capture this, so the object must stay at one address;
    // init() holds it through a unique_ptr and never moves it.
    HttpServer server;
    QList<QJsonObject> offers;
    QList<QByteArray> payloads;

    StandInPeer()
    {
        // An offer is recorded before the answer goes out, so a sender that acts on "accepted"
        // finds its offer already in the list.
        server.route("POST", QStringLiteral("/filerequest"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            offers.append(QJsonDocument::fromJson(r.body).object());
            co_return HttpResponse::text(200, QStringLiteral("accepted"));
        });
        server.route(
            "POST", QStringLiteral("/receive"),
            [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                QByteArray body;
                // The body arrives in pieces, with up to five seconds allowed for each. When no
                // piece comes, the handler answers 400 and leaves payloads alone, so that list
                // holds only bodies read to their end.
                while (!r.stream->atEnd()) {
                    const std::optional<QByteArray> piece = co_await r.stream->read(5000ms);
                    if (!piece)
                        co_return HttpResponse::text(400, QStringLiteral("cut"));
                    body += *piece;
                }
                payloads.append(body);
                co_return HttpResponse::text(200, QStringLiteral("ok"));
            },
            HttpBodyMode::Stream);
        // Port 0 lets the system pick a free port, which init() reads back through server.port().
        // A failed listen ends the whole program, since every test depends on this peer.
        if (!server.listen(0, QHostAddress::LocalHost))
            qFatal("stand-in peer cannot listen");
    }
};

// A rich A4 document: a grainy full-page picture and a line of text per page.
void writeRichPdf(const QString &path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    // A4 at 150 dots per inch is about 1240 by 1754 pixels, the size of the picture drawn below,
    // so the picture fills the page at roughly one pixel per dot.
    writer.setResolution(150);
    QPainter painter(&writer);
    // The fixed seed gives the same grain on every run. Noise compresses badly, which keeps the
    // source large enough for the size comparisons in the tests.
    QRandomGenerator random(3);
    for (int page = 0; page < pages; ++page) {
        // QPdfWriter opens with its first page in place, so newPage() is called only between
        // pages; a call for page 0 would add a blank one and upset the page count.
        if (page > 0)
            writer.newPage();
        QImage picture(1240, 1754, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                const int grain = int(random.bounded(40));
                // The grain runs from 0 to 39, so the channels stay well within a byte: grain 0
                // gives 200, 180, 160 and grain 39 gives 213, 219, 179.
                line[x] = qRgb(200 + grain / 3, 180 + grain, 160 + grain / 2);
            }
        }
        painter.drawImage(QRect(0, 0, writer.width(), writer.height()), picture);
        painter.drawText(QPoint(100, 200), QStringLiteral("Quarterly figures, page %1").arg(page + 1));
    }
}

} // namespace

// Each test runs against its own directories, peer and page, built in init() and torn down in
// cleanup(). A test sets the page's selection fields directly, runs _doSend() to its end and then
// compares the page, the peer's lists, the temp folder and the history.
class TestPdfSend : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_sources, m_temp, m_files;
    // A null array means that TMPDIR was not set at all, which differs from set but empty;
    // cleanup() relies on the difference.
    QByteArray m_oldTmp;
    int m_run = 0;
    std::unique_ptr<StandInPeer> peer;
    // The QPointer turns null when the page is destroyed, so cleanup() can tell whether there is
    // still a page to close.
    QPointer<ConnectionPageState> page;

    // Looks only at regular files whose names start with ws2_, so other temporary files in the
    // folder do not disturb the tests.
    QStringList preparedCopies() const { return QDir(m_temp).entryList({QStringLiteral("ws2_*")}, QDir::Files); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_root.isValid());
        m_oldTmp = qgetenv("TMPDIR");
    }

    void init()
    {
        // The counter gives each test, and each data row, its own subfolder, so files left by one
        // run cannot satisfy or break the checks of the next.
        const QString run = m_root.filePath(QString::number(++m_run));
        m_sources = run + "/sources";
        m_temp = run + "/tmp";
        m_files = run + "/files";
        QDir().mkpath(m_sources);
        QDir().mkpath(m_temp);
        qputenv("TMPDIR", QFile::encodeName(m_temp));
        // Reads the folder back the way Qt reports it, so that preparedCopies() looks in the very
        // path QDir::tempPath() returns after the variable changed.
        m_temp = QDir::tempPath();
        // These stores are reached through static calls and so shared by the whole process. They
        // are reset before the page exists, so that it starts from empty state and this run's
        // folders.
        PreferencesStore::resetForTest();
        PreferencesStore::open(run + "/prefs.sqlite");
        SaveLocationService::setFilesPath(m_files);
        SaveLocationService::setMediaPath(run + "/media");
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        // Both sources are replaced by coroutines that return fixed values, so the tests do not
        // depend on the name or network address of the machine they run on.
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("Oslo-4821");
        };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("192.168.1.20");
        };

        peer = std::make_unique<StandInPeer>();
        ConnectionPage description;
        description.deviceName = kPeer;
        description.ip = QStringLiteral("127.0.0.1");
        // The port is known only once the peer listens, so the peer has to be created before the
        // description is filled in.
        description.port = peer->server.port();
        page = new ConnectionPageState(description);
        page->shown();
    }

    void cleanup()
    {
        if (page)
            page->close();
        // Objects queued with deleteLater() are normally destroyed by the event loop. Forcing it
        // here destroys them while the peer and the stores are still in place, before the lines
        // below take those away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        peer.reset();
        ConnectionPageState::nameSourceForTest = nullptr;
        ConnectionPageState::ipSourceForTest = nullptr;
        // An unset variable must be removed again: writing back the null array would leave TMPDIR
        // set to an empty string.
        if (m_oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
        ActiveTransferService::resetForTest();
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
    }

    void sendsARebuiltPdf()
    {
        // The upper-case extension is deliberate input: the file must be treated as a PDF and
        // still be offered under exactly this name.
        const QString source = m_sources + "/Report.PDF";
        writeRichPdf(source, 2);
        const qint64 sourceSize = QFileInfo(source).size();
        page->_selectedFileName = QStringLiteral("Report.PDF");
        page->_selectedFilePath = source;
        page->_selectedFileSize = sourceSize;
        page->_pdfQuality = 25;

        QStringList statuses;
        // The compressing status is already overwritten when _doSend() returns, so the changes are
        // collected on the way. Redraws that leave the text unchanged add nothing to the list.
        connect(page, &ConnectionPageState::redrawn, this, [&] {
            if (statuses.isEmpty() || statuses.last() != page->_status)
                statuses << page->_status;
        });
        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> { co_await page->_doSend(); }, 60000));

        QVERIFY2(statuses.contains(QStringLiteral("Compressing PDF...")), qPrintable(statuses.join(" | ")));
        QCOMPARE(page->_status, QStringLiteral("Sent!"));
        QVERIFY(!page->_isSending);
        // Offered under the picked name with the rebuilt size.
        QCOMPARE(peer->offers.size(), 1);
        QCOMPARE(peer->offers[0].value("fileName").toString(), QStringLiteral("Report.PDF"));
        QCOMPARE(peer->payloads.size(), 1);
        const QByteArray received = peer->payloads[0];
        // The size in the offer has to match the bytes that follow, which holds only if the PDF is
        // rebuilt before the offer is made.
        QCOMPARE(peer->offers[0].value("fileSize").toInteger(), qint64(received.size()));
        QVERIFY2(received.size() < sourceSize / 2,
                 qPrintable(QStringLiteral("%1 of %2").arg(received.size()).arg(sourceSize)));

        // A valid document with the same pages.
        const QString arrived = m_sources + "/arrived.pdf";
        QFile out(arrived);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(received);
        // Closing flushes the bytes to disk, which must happen before QPdfDocument opens the same
        // path.
        out.close();
        QPdfDocument document;
        QCOMPARE(document.load(arrived), QPdfDocument::Error::None);
        QCOMPARE(document.pageCount(), 2);

        // The temporary copy is gone; the kept copy and the record are the
        // file that went.
        QVERIFY(preparedCopies().isEmpty());
        QFile kept(m_files + "/Report.PDF");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), received);
        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 1);
        QVERIFY(!records[0].failed);
        QCOMPARE(records[0].fileSize, qint64(received.size()));
    }

    // A rebuilt PDF whose copy cannot be kept: the record points at the
    // user's own PDF (the rebuilt one is gone), marked as theirs, so that
    // deleting the record leaves the PDF even where it lies in a save folder.
    void rebuiltPdfWithoutAKeptCopyPointsAtTheUsersFile()
    {
        // The source lies in the folder that is the files folder at this moment, the case where
        // deleting a record might otherwise take the user's PDF along.
        const QString source = m_files + "/Report.pdf";
        QDir().mkpath(m_files);
        writeRichPdf(source, 1);
        const qint64 sourceSize = QFileInfo(source).size();
        // The files folder moves where nothing can be written, not even by
        // root: its parent is a regular file.
        const QString blocker = m_sources + "/blocker";
        QFile block(blocker);
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        SaveLocationService::setFilesPath(blocker + "/files");
        page->_selectedFileName = QStringLiteral("Report.pdf");
        page->_selectedFilePath = source;
        page->_selectedFileSize = sourceSize;
        page->_pdfQuality = 25;

        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> { co_await page->_doSend(); }, 60000));

        QCOMPARE(page->_status, QStringLiteral("Sent!"));
        QCOMPARE(peer->payloads.size(), 1);
        // A payload smaller than the source shows that the rebuilt PDF was sent, although no copy
        // of it could be kept.
        QVERIFY(peer->payloads[0].size() < sourceSize);
        QVERIFY(preparedCopies().isEmpty());
        const QList<TransferRecord> records = TransferHistory::records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].filePath, source);
        QVERIFY(records[0].userFile);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await TransferHistory::remove(records[0]); }));
        // QFileInfo reports size 0 for a file that does not exist, so this comparison also fails
        // if remove() deleted the PDF.
        QCOMPARE(QFileInfo(source).size(), sourceSize);
    }

    // Pictures of its pages would outweigh a PDF of a few lines of text.
    void pdfThatWouldGrowGoesAsItIs()
    {
        const QString source = m_sources + "/letter.pdf";
        {
            // The inner scope ends the painter first and then the writer, which completes the PDF
            // on disk before it is read back below.
            QPdfWriter writer(source);
            writer.setPageSize(QPageSize(QPageSize::A4));
            QPainter painter(&writer);
            painter.drawText(QPoint(200, 400), QStringLiteral("Dear Ann, see you on Monday."));
        }
        QFile original(source);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        page->_selectedFileName = QStringLiteral("letter.pdf");
        page->_selectedFilePath = source;
        page->_selectedFileSize = bytes.size();
        page->_pdfQuality = 25;

        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> { co_await page->_doSend(); }, 60000));

        QCOMPARE(page->_status, QStringLiteral("Sent!"));
        // Compares the whole list, so it demands exactly one payload and that it equals the source
        // byte for byte.
        QCOMPARE(peer->payloads, QList<QByteArray>{bytes});
        QVERIFY(preparedCopies().isEmpty());
    }

    void unreadablePdfIsNotSent_data()
    {
        QTest::addColumn<QString>("fixture"); // under tests/fixtures, or "" for a broken file
        QTest::addColumn<QString>("status");
        QTest::newRow("broken") << ""
                                << "Could not compress the PDF. The PDF could not be read.";
        QTest::newRow("password") << "password_protected.pdf"
                                  << "Could not compress the PDF. The PDF is protected by a password.";
    }

    void unreadablePdfIsNotSent()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, status);
        QString source = m_sources + "/broken.pdf";
        // The file object closes at the end of this branch, so its text is on disk before the size
        // is taken below.
        if (fixture.isEmpty()) {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a pdf at all");
        } else {
            source = QStringLiteral(WN_FIXTURES_DIR "/") + fixture;
        }
        const qint64 size = QFileInfo(source).size();
        page->_selectedFileName = QFileInfo(source).fileName();
        page->_selectedFilePath = source;
        page->_selectedFileSize = size;
        page->_pdfQuality = 50;

        QVERIFY(wn::runCoro([this]() -> QCoro::Task<> { co_await page->_doSend(); }, 60000));

        QCOMPARE(page->_status, status);
        QVERIFY(!page->_isSending);
        // No offer at all means that the failure came before the peer was asked, so the other
        // device never sees a transfer that cannot follow.
        QVERIFY(peer->offers.isEmpty());
        QVERIFY(peer->payloads.isEmpty());
        // The choice stays for another try, at another level.
        QCOMPARE(page->_selectedFilePath, std::optional<QString>(source));
        QCOMPARE(page->_selectedFileSize, size);
        QVERIFY(preparedCopies().isEmpty());
        QVERIFY(TransferHistory::records().isEmpty());
    }
};

// Drawing text into a PDF needs Qt's font support, hence a main with a GUI application object and
// not the guiless one.
QTEST_MAIN(TestPdfSend)
#include "test_pdf_send.moc"

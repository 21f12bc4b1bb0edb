// The file send sheet for a picked PDF in the real root view, offscreen, in
// both themes: its page count and size, the quality row starting at the
// stored default PDF level, and a send at the level tapped, which reaches a
// stand-in peer on loopback as a rebuilt PDF with the same pages. Screens are
// saved as PNGs under the build folder.

#include "test_main_page_state_fixture.h"

#include "net/http_server.h"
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
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace std::chrono_literals;

namespace {

const QString kPeer = QStringLiteral("Desk-PC");

// Accepts every offer and keeps every payload.
struct AcceptingPeer
{
    // Its handlers run on the test's own event loop, so the lists below fill only while the test
    // waits.
    HttpServer server;
    QList<QJsonObject> offers;
    QList<QByteArray> payloads;

    // Both handlers capture `this`, so the peer has to stay at one address for as long as the
    // server runs.
    AcceptingPeer()
    {
        server.route("POST", QStringLiteral("/filerequest"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            offers.append(QJsonDocument::fromJson(r.body).object());
            co_return HttpResponse::text(200, QStringLiteral("accepted"));
        });
        server.route(
            "POST", QStringLiteral("/receive"),
            [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                QByteArray body;
                // The body arrives in pieces, with up to five seconds allowed for each. A read
                // that yields nothing answers 400 and leaves `payloads` untouched, so that list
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
    }
};

// Writes an A4 document of `pages` pages, each with a photo and a line of text. The painter is
// declared after the writer and so is destroyed first, which finishes the PDF; the file is
// complete once this returns.
void writePdf(const QString &path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(150);
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        // Starting the painter already opens the first page, so a new one is asked for only from
        // the second on. Otherwise the page count would be one too high.
        if (page > 0)
            writer.newPage();
        // A grainy photo over the top third: pictures of the page come out
        // smaller than the document.
        QImage photo(1240, 580, QImage::Format_RGB32);
        // Seeding by page number gives the same pixels on every run, but a different photo on each
        // page.
        QRandomGenerator random(quint32(page + 1));
        for (int y = 0; y < photo.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(photo.scanLine(y));
            for (int x = 0; x < photo.width(); ++x) {
                // Grain is 0 to 39, so red spans 58 to 97, green 123 to 162 and blue 213 down to
                // 174, all within a byte.
                const int grain = int(random.bounded(40));
                line[x] = qRgb(58 + grain, 123 + grain, 213 - grain);
            }
        }
        painter.drawImage(QRect(0, 0, writer.width(), writer.height() / 3), photo);
        painter.drawText(QPoint(60, writer.height() / 2), QStringLiteral("Quarterly report, page %1").arg(page + 1));
    }
}

QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// An item without area fails too, so a collapsed control does not pass as being on screen. The
// item must be non-null and already in a window.
bool insideWindow(QQuickItem *item)
{
    const QRect r = sceneRect(item);
    return r.width() > 0 && r.height() > 0 && QRect(QPoint(0, 0), item->window()->size()).contains(r);
}

QImage grab(QQuickWindow *window)
{
    // The spy is in place before the update is requested, so the frame it causes cannot be missed.
    // If none comes within three seconds, the window is grabbed all the same.
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestFileSendSheetRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int run = 0;
    std::unique_ptr<QmlWarningLog> qmlWarnings;

    // Walks the visual tree depth first, adding a parent before its children.
    static void collect(QQuickItem *root, const QString &name, QList<QObject *> &out)
    {
        if (root->objectName() == name)
            out.append(root);
        // Popups are QObjects but not items, so `childItems()` never lists them. They are looked
        // for among the plain children of each item; the cast skips real items, which the
        // recursion below visits, so nothing is added twice.
        for (QObject *child : root->children())
            if (!qobject_cast<QQuickItem *>(child) && child->objectName() == name)
                out.append(child);
        for (QQuickItem *child : root->childItems())
            collect(child, name, out);
    }
    // Keeps only the items in view, in tree order. `isVisible()` is also false when a parent is
    // hidden.
    static QList<QQuickItem *> shownAll(ShellHarness &shell, const QString &name)
    {
        QList<QObject *> found;
        collect(shell.window()->contentItem(), name, found);
        QList<QQuickItem *> out;
        for (QObject *o : found)
            if (auto *i = qobject_cast<QQuickItem *>(o); i && i->isVisible())
                out.append(i);
        return out;
    }
    // The first visible match, or null when there is none.
    static QQuickItem *shown(ShellHarness &shell, const QString &name) { return shownAll(shell, name).value(0); }
    static bool sheetOpened(ShellHarness &shell)
    {
        QList<QObject *> found;
        collect(shell.window()->contentItem(), QStringLiteral("fileSendSheet"), found);
        for (QObject *o : found)
            if (o->property("opened").toBool())
                return true;
        return false;
    }
    static void click(ShellHarness &shell, QQuickItem *target)
    {
        QVERIFY(target);
        // The centre in scene coordinates: an 80 by 30 item at (100, 200) is clicked at (140,
        // 215).
        const QPointF c = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, c.toPoint());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Moves the standard paths to test locations, away from the user's own data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        qmlWarnings = std::make_unique<QmlWarningLog>();
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("Oslo-4821");
        };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };
    }

    // Gives each data row a numbered folder with its own preferences, received files and temporary
    // files. `run` is raised before use, so the first row works in folder 1, and `pdfSheet` uses
    // the same number for its files.
    void init()
    {
        const QString root = dir.filePath(QString::number(++run));
        QDir().mkpath(root + "/tmp");
        qputenv("TMPDIR", QFile::encodeName(root + "/tmp"));
        PreferencesStore::resetForTest();
        PreferencesStore::open(root + "/prefs.sqlite");
        SaveLocationService::setFilesPath(root + "/files");
        SaveLocationService::setMediaPath(root + "/media");
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        ConnectionPage::_openDevices.clear();
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    }

    // Runs after each row, even a failed one, and fails the row if QML logged a warning during it.
    void cleanup()
    {
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        PreferencesStore::resetForTest();
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    // The row names also become the file names of the screenshots, so they must stay unique.
    void pdfSheet_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("pages");         // 0: a file that is no PDF inside
        QTest::addColumn<int>("storedDefault"); // -1: none stored
        QTest::addColumn<QString>("pick");      // the level tapped before sending, or ""
        QTest::newRow("file_sheet_pdf_quality_light") << false << 3 << 50 << "25%";
        QTest::newRow("file_sheet_pdf_quality_dark") << true << 1 << -1 << "";
        QTest::newRow("file_sheet_pdf_unreadable_light") << false << 0 << 75 << "Original";
    }

    void pdfSheet()
    {
        QFETCH(bool, dark);
        QFETCH(int, pages);
        QFETCH(int, storedDefault);
        QFETCH(QString, pick);
        // With -1 nothing is written, so the sheet has to fall back on its own default, which is
        // expected to be 100.
        if (storedDefault >= 0)
            PreferencesStore::setInt(QStringLiteral("default_pdf_quality"), storedDefault);
        const QString path = dir.filePath(QStringLiteral("%1/Quarterly report.pdf").arg(run));
        if (pages > 0) {
            writePdf(path, pages);
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Growing an empty file gives it a size to show but no PDF header, so no page count
            // can be read from it.
            QVERIFY(f.resize(1572864));
        }
        const qint64 size = QFileInfo(path).size();

        AcceptingPeer peer;
        // Port 0 lets the system choose a free port, which `port()` then passes to the connection
        // page.
        QVERIFY(peer.server.listen(0, QHostAddress::LocalHost));
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        ConnectionPageState *state = shell.page.openConnectionPage(
            {kPeer, std::nullopt, QStringLiteral("127.0.0.1"), false, peer.server.port(), {}});
        QVERIFY(state);
        QQuickItem *stack = shell.item("pageStack");
        // Waits for the page transition to end, so that items are at rest before they are measured
        // and clicked.
        QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool(), 3000);

        state->_onFilePicked(QUrl::fromLocalFile(path));
        QTRY_VERIFY_WITH_TIMEOUT(sheetOpened(shell), 2000);

        // Pages and size; a PDF that cannot be read shows only its size.
        const QString sizeText = ConnectionPageState::megabytesLabel(size);
        const QString expected = pages > 1    ? QStringLiteral("%1 pages · %2").arg(pages).arg(sizeText)
                                 : pages == 1 ? QStringLiteral("1 page · %1").arg(sizeText)
                                              : sizeText;
        QCOMPARE(shown(shell, "fileSendSize")->property("text").toString(), expected);

        // The four levels, the stored default selected.
        QStringList labels;
        for (QQuickItem *label : shownAll(shell, "fileSendQualityLabel"))
            labels << label->property("text").toString();
        // Compares the order as well as the texts, since `shownAll` returns the labels in tree
        // order.
        QCOMPARE(labels, (QStringList{"Original", "75%", "50%", "25%"}));
        const int start = storedDefault >= 0 ? storedDefault : 100;
        for (int level : {100, 75, 50, 25}) {
            QQuickItem *pill = shown(shell, QStringLiteral("fileSendQuality%1").arg(level));
            QVERIFY(pill && insideWindow(pill));
            // Checks all four pills, so exactly one may be selected: with 50 stored, 50 must be on
            // and 100, 75 and 25 off.
            QCOMPARE(pill->property("selected").toBool(), level == start);
        }
        for (const char *name : {"fileSendButton", "fileSendCancel", "fileSendQualityRow"})
            QVERIFY2(insideWindow(shown(shell, name)), name);
        QVERIFY(QImage(grab(window)).save(QStringLiteral(WN_SCREENS_DIR "/%1.png").arg(QTest::currentDataTag())));

        int level = start;
        if (!pick.isEmpty()) {
            // "25%" loses its last character and becomes 25; "Original" has no number and stands
            // for 100.
            level = pick == "Original" ? 100 : pick.chopped(1).toInt();
            click(shell, shown(shell, QStringLiteral("fileSendQuality%1").arg(level)));
            QTRY_VERIFY(shown(shell, QStringLiteral("fileSendQuality%1").arg(level))->property("selected").toBool());
        }
        click(shell, shown(shell, "fileSendButton"));
        // Both conditions are needed, because `isSending()` is also false before the send has
        // begun. The long limit leaves time to rebuild the pages.
        QTRY_VERIFY_WITH_TIMEOUT(!state->isSending() && state->status() == QStringLiteral("Sent!"), 30000);
        QCOMPARE(state->pdfQuality(), level);
        QCOMPARE(peer.payloads.size(), 1);
        // At 100 the file must arrive byte for byte, which is also how the file that is no PDF
        // gets through.
        if (level == 100) {
            QFile original(path);
            QVERIFY(original.open(QIODevice::ReadOnly));
            QCOMPARE(peer.payloads[0], original.readAll());
        } else {
            const QString arrived = dir.filePath(QStringLiteral("%1/arrived.pdf").arg(run));
            QFile out(arrived);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(peer.payloads[0]);
            // Closing flushes the bytes to disk before the document is loaded from that path.
            out.close();
            QPdfDocument document;
            QCOMPARE(document.load(arrived), QPdfDocument::Error::None);
            QCOMPARE(document.pageCount(), pages);
            // A rebuilt PDF must also be smaller than the picked one; the grainy photos from
            // `writePdf` make the original large enough for that.
            QVERIFY(peer.payloads[0].size() < size);
        }
    }
};

// Creates the GUI application that the window needs, then runs the slots for each data row.
QTEST_MAIN(TestFileSendSheetRender)
#include "test_file_send_sheet_render.moc"

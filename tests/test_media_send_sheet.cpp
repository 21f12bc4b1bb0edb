// The media send sheet's state and the photo quality preview's state: titles,
// size labels and the large-video warning for real files (sparse ones for
// the big sizes), removing items, the stored default level, and the send
// step: photos re-encoded into temporary files that go in the sheet's order
// under the user's names and are gone after the send, bad files named
// before anything goes, a failed preparation keeping the sheet, a sheet
// closed while preparing sending nothing; the history of a re-encoded photo
// pointing at the user's own file. The preview compresses the photo on
// screen and never shows a stale result.

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "net/http_server.h"
#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "transfer/quality_services.h"
#include "ui/connection_page/connection_page_state.h"
#include "ui/connection_page/media_send_sheet_state.h"
#include "ui/connection_page/photo_quality_preview_state.h"
#include "ui/carried/carried_files.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// A photo-like JPEG (a gradient with noise, so quality changes its size).
QString writePhoto(const QString &path, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 7;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28);
            line[x] = qRgb((x * 255 / width + noise) & 0xff, (y * 255 / height + noise) & 0xff, (x + y + noise) & 0xff);
        }
    }
    if (!image.save(path, "JPEG", 95))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// A file of `size` bytes that takes no disk space.
QString writeSparse(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size))
        qFatal("cannot size %s", qPrintable(path));
    return path;
}

QVariantList fileList(const QStringList &paths)
{
    QVariantList out;
    for (const QString &p : paths)
        out.append(QVariantMap{{QStringLiteral("path"), p}, {QStringLiteral("name"), QFileInfo(p).fileName()}});
    return out;
}

QStringList temporaryPhotos()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("ws2_q*")}, QDir::Files);
}

// A send action that remembers what it was given and what was on disk then.
struct SendRecorder
{
    int calls = 0;
    QVariantList files;
    QList<bool> existedAtSend;
    QList<qint64> sizesAtSend;

    MediaSendSheetState::SendAction action()
    {
        return [this](QVariantList given) -> QCoro::Task<> {
            ++calls;
            files = given;
            for (const QVariant &f : given) {
                const QFileInfo info(f.toMap().value(QStringLiteral("path")).toString());
                existedAtSend.append(info.isFile());
                sizesAtSend.append(info.size());
            }
            co_return;
        };
    }
};

// Runs the sheet's send step to its end.
bool sendAndWait(MediaSendSheetState &sheet)
{
    return wn::runCoro([&]() -> QCoro::Task<> { co_await sheet._onSendTapped(); });
}

// The peer on loopback: accepts every offer and keeps each payload by name.
struct AcceptingPeer
{
    HttpServer server;
    QList<QPair<QString, QByteArray>> received;

    AcceptingPeer()
    {
        server.route("POST", QStringLiteral("/filerequest"), [](const HttpRequest &) -> QCoro::Task<HttpResponse> {
            co_return HttpResponse::text(200, QStringLiteral("accepted"));
        });
        server.route(
            "POST", QStringLiteral("/receive"),
            [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                QByteArray body;
                while (!r.stream->atEnd()) {
                    const std::optional<QByteArray> piece = co_await r.stream->read(5000ms);
                    if (!piece)
                        co_return HttpResponse::text(400, QStringLiteral("cut"));
                    body += *piece;
                }
                received.append({QString::fromUtf8(httpHeaderValue(r.headers, "x-filename")), body});
                co_return HttpResponse::text(200, QStringLiteral("ok"));
            },
            HttpBodyMode::Stream);
        if (!server.listen(0, QHostAddress::LocalHost))
            qFatal("peer cannot listen");
    }
};

} // namespace

class TestMediaSendSheet : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int prefsFile = 0;

    QString path(const QString &name) const { return dir.filePath(name); }

    // A shown sheet over `paths`, its default level loaded.
    std::unique_ptr<MediaSendSheetState> sheetFor(const QStringList &paths, SendRecorder *recorder = nullptr)
    {
        auto sheet =
            std::make_unique<MediaSendSheetState>(fileList(paths), QStringLiteral("Office PC"),
                                                  recorder ? recorder->action() : MediaSendSheetState::SendAction{});
        sheet->shown();
        QTest::qWait(0);
        return sheet;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        // Temporary photos go to a folder of this test's own.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("tmp"))));
        qputenv("TMPDIR", dir.filePath(QStringLiteral("tmp")).toLocal8Bit());
        ConnectionPageState::nameSourceForTest = []() -> QCoro::Task<QString> {
            co_return QStringLiteral("Oslo-4821");
        };
        ConnectionPageState::ipSourceForTest = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };
    }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        ConnectionPage::_openDevices.clear();
    }

    void cleanup()
    {
        QVERIFY2(temporaryPhotos().isEmpty(), qPrintable(temporaryPhotos().join(", ")));
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
    }

    // ---------------------------------------------------------------- sizes

    void labels_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<qint64>>("sizes"); // -1: no such file
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("largeVideo");

        QTest::newRow("one photo") << QStringList{"a.jpg"} << QList<qint64>{2'500'000} << 100 << "1 item selected"
                                   << QString::fromUtf8("1 photo · ~2.4 MB total") << false;
        QTest::newRow("photos and a video")
            << QStringList{"a.jpg", "b.png", "c.mp4"} << QList<qint64>{1'000'000, 1'000'000, 1'000'000} << 100
            << "3 items selected" << QString::fromUtf8("2 photos, 1 video · ~2.9 MB total") << false;
        QTest::newRow("level 50 halves the estimate")
            << QStringList{"a.jpg", "b.jpg"} << QList<qint64>{10'485'760, 10'485'760} << 50 << "2 items selected"
            << QString::fromUtf8("2 photos · ~10 MB total") << false;
        QTest::newRow("videos only ignore the level")
            << QStringList{"a.mov", "b.mkv"} << QList<qint64>{3'145'728, 1'048'576} << 25 << "2 items selected"
            << QString::fromUtf8("2 videos · ~4.0 MB total") << false;
        QTest::newRow("video of 600 MB") << QStringList{"big.mp4"} << QList<qint64>{600'000'000} << 100
                                         << "1 item selected" << QString::fromUtf8("1 video · ~572 MB total") << true;
        QTest::newRow("photo of 600 MB never warns")
            << QStringList{"big.jpg"} << QList<qint64>{600'000'000} << 100 << "1 item selected"
            << QString::fromUtf8("1 photo · ~572 MB total") << false;
        QTest::newRow("video at exactly 500 MiB")
            << QStringList{"edge.mp4"} << QList<qint64>{524'288'000} << 100 << "1 item selected"
            << QString::fromUtf8("1 video · ~500 MB total") << false;
        QTest::newRow("video one byte over")
            << QStringList{"edge.mp4"} << QList<qint64>{524'288'001} << 100 << "1 item selected"
            << QString::fromUtf8("1 video · ~500 MB total") << true;
        QTest::newRow("4 GiB video") << QStringList{"huge.mkv"} << QList<qint64>{4'294'967'296} << 100
                                     << "1 item selected" << QString::fromUtf8("1 video · ~4096 MB total") << true;
        QTest::newRow("a missing file stays listed, unsized")
            << QStringList{"gone.jpg", "here.jpg"} << QList<qint64>{-1, 2'097'152} << 100 << "2 items selected"
            << QString::fromUtf8("2 photos · ~2.0 MB total") << false;
        QTest::newRow("nothing to size: no label")
            << QStringList{"empty.jpg"} << QList<qint64>{0} << 100 << "1 item selected" << QString() << false;
    }

    void labels()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<qint64>, sizes);
        QFETCH(int, level);
        QFETCH(QString, heading);
        QFETCH(QString, label);
        QFETCH(bool, largeVideo);
        QTemporaryDir here(dir.filePath(QStringLiteral("labels-XXXXXX")));
        QStringList paths;
        for (int i = 0; i < names.size(); ++i) {
            const QString p = here.filePath(names[i]);
            if (sizes[i] >= 0)
                writeSparse(p, sizes[i]);
            paths << p;
        }
        PhotoQualityService::setDefault(level);
        auto sheet = sheetFor(paths);
        QTRY_COMPARE(sheet->quality(), level);
        QCOMPARE(sheet->count(), names.size());
        QCOMPARE(sheet->heading(), heading);
        QCOMPARE(sheet->_sizeLabel(), label);
        QCOMPARE(sheet->largeVideo(), largeVideo);
    }

    // The stored default photo level is where the sheet starts; a stored
    // value that is not a level reads as "Original".
    void startsAtTheStoredLevel()
    {
        const QString photo = writeSparse(path("p.jpg"), 1000);
        PreferencesStore::setInt(PhotoQualityService::prefKey, 60);
        auto odd = sheetFor({photo});
        QTest::qWait(10);
        QCOMPARE(odd->quality(), 100);

        PreferencesStore::setInt(PhotoQualityService::prefKey, 25);
        auto stored = sheetFor({photo});
        QTRY_COMPARE(stored->quality(), 25);
        // The preview's choice wins over a default that arrives late.
        auto chosen = std::make_unique<MediaSendSheetState>(fileList({photo}), QStringLiteral("X"),
                                                            MediaSendSheetState::SendAction{});
        chosen->shown();
        chosen->setQuality(75);
        QTest::qWait(10);
        QCOMPARE(chosen->quality(), 75);
    }

    // Removing items resizes the rest; removing the last one closes the
    // sheet. Photo positions skip videos.
    void removingItems()
    {
        const QString video = writeSparse(path("clip.mp4"), 600'000'000);
        const QString photo = writeSparse(path("pic.jpg"), 1'048'576);
        auto sheet = sheetFor({video, photo});
        QCOMPARE(sheet->photoIndexOf(0), -1);
        QCOMPARE(sheet->photoIndexOf(1), 0);
        QVERIFY(sheet->largeVideo());
        QSignalSpy closing(sheet.get(), &MediaSendSheetState::closeRequested);

        sheet->removeItem(0);
        QCOMPARE(sheet->heading(), QStringLiteral("1 item selected"));
        QVERIFY(!sheet->largeVideo());
        QCOMPARE(sheet->totalBytes(), 1'048'576);
        QCOMPARE(sheet->photoPaths(), QStringList{photo});
        QCOMPARE(closing.size(), 0);
        sheet->removeItem(5); // no such item
        QCOMPARE(sheet->count(), 1);
        sheet->removeItem(0);
        QCOMPARE(closing.size(), 1);
        QCOMPARE(sheet->count(), 0);
    }

    // ---------------------------------------------------------------- send

    // Three photos and a video at 50: the photos go re-encoded from
    // temporary files (there during the send, gone after it) under the
    // user's names, the video untouched, all in the sheet's order; the sheet
    // closes before the send.
    void sendsPreparedPhotosInOrder()
    {
        const QString a = writePhoto(path("a.jpg"), 640, 480);
        const QString video = writeBytes(path("b.mp4"), QByteArray(70'000, 'v'));
        const QString c = writePhoto(path("c.png"), 320, 240);
        const QString d = writePhoto(path("d.jpeg"), 200, 300);
        SendRecorder recorder;
        auto sheet = sheetFor({a, video, c, d}, &recorder);
        sheet->setQuality(50);
        QSignalSpy closing(sheet.get(), &MediaSendSheetState::closeRequested);
        QVERIFY(sendAndWait(*sheet));

        QCOMPARE(recorder.calls, 1);
        QCOMPARE(closing.size(), 1);
        QCOMPARE(recorder.files.size(), 4);
        const QStringList originals{a, video, c, d};
        const QStringList names{"a.jpg", "b.mp4", "c.jpg", "d.jpeg"};
        QString stamp;
        for (int i = 0; i < 4; ++i) {
            const QVariantMap f = recorder.files[i].toMap();
            const QString sent = f.value("path").toString();
            QCOMPARE(f.value("name").toString(), names[i]);
            QCOMPARE(f.value("recordPath").toString(), originals[i]);
            QVERIFY(recorder.existedAtSend[i]);
            if (i == 1) {
                QCOMPARE(sent, video);
                continue;
            }
            // "/ws2_q50_{ms}_{index}.jpg" in the temporary folder, one stamp.
            const QFileInfo info(sent);
            QCOMPARE(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
            const QStringList parts = info.completeBaseName().split('_');
            QCOMPARE(parts.size(), 4);
            QCOMPARE(parts[1], QStringLiteral("q50"));
            QCOMPARE(parts[3], QString::number(i));
            if (stamp.isEmpty())
                stamp = parts[2];
            QCOMPARE(parts[2], stamp);
            QVERIFY(recorder.sizesAtSend[i] < QFileInfo(originals[i]).size());
            QVERIFY(!QFileInfo::exists(sent));
        }
        QVERIFY(QFileInfo::exists(a) && QFileInfo::exists(c));
    }

    // Level 100 sends the user's files as they are, making nothing.
    void originalSendsFilesAsTheyAre()
    {
        const QString a = writePhoto(path("orig.jpg"), 100, 80);
        const QString empty = writeBytes(path("empty.jpg"), {});
        SendRecorder recorder;
        auto sheet = sheetFor({a, empty}, &recorder);
        QVERIFY(sendAndWait(*sheet));
        QCOMPARE(recorder.files.size(), 2);
        QCOMPARE(recorder.files[0].toMap().value("path").toString(), a);
        QCOMPARE(recorder.files[1].toMap().value("path").toString(), empty);
        QCOMPARE(recorder.sizesAtSend[1], 0);
    }

    // What cannot be read is named before anything is prepared or sent;
    // a photo the encoder cannot decode goes unchanged.
    void badFiles()
    {
        const QString photo = writePhoto(path("fine.jpg"), 120, 90);
        const QString vanishing = writePhoto(path("vanishing.jpg"), 120, 90);
        const QString folder = path("a-folder.jpg");
        QVERIFY(QDir().mkpath(folder));
        SendRecorder recorder;
        auto sheet = sheetFor({photo, vanishing}, &recorder);
        sheet->setQuality(50);
        QVERIFY(QFile::remove(vanishing));
        QVERIFY(sendAndWait(*sheet));
        QCOMPARE(recorder.calls, 0);
        QVERIFY(!sheet->preparing());
        QCOMPARE(sheet->error(), QStringLiteral("Cannot read vanishing.jpg. Remove it to send the rest."));
        QVERIFY(!sheet->items()[1].toMap().value("available").toBool());

        auto withFolder = sheetFor({folder, photo}, &recorder);
        QVERIFY(sendAndWait(*withFolder));
        QCOMPARE(recorder.calls, 0);
        QVERIFY(withFolder->error().contains("a-folder.jpg"));
        // Removing it clears the message and lets the rest go.
        withFolder->removeItem(0);
        QCOMPARE(withFolder->error(), QString());
        QVERIFY(sendAndWait(*withFolder));
        QCOMPARE(recorder.calls, 1);

        const QString broken = writeBytes(path("broken.jpg"), QByteArray("\xFF\xD8\xFF\xE0 not really a jpeg"));
        SendRecorder brokenRecorder;
        auto brokenSheet = sheetFor({broken}, &brokenRecorder);
        brokenSheet->setQuality(25);
        QVERIFY(sendAndWait(*brokenSheet));
        QCOMPARE(brokenRecorder.files.size(), 1);
        QCOMPARE(brokenRecorder.files[0].toMap().value("path").toString(), broken);
        QCOMPARE(brokenRecorder.files[0].toMap().value("name").toString(), QStringLiteral("broken.jpg"));
    }

    // A temporary folder that cannot be written: the sheet stays, Send is
    // enabled again with a message, nothing is sent.
    void failedPreparationKeepsTheSheet()
    {
        const QString photo = writePhoto(path("keep.jpg"), 160, 120);
        SendRecorder recorder;
        auto sheet = sheetFor({photo}, &recorder);
        sheet->setQuality(75);
        QSignalSpy closing(sheet.get(), &MediaSendSheetState::closeRequested);
        const QByteArray tmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", path("no-such-folder/deeper").toLocal8Bit());
        const bool ran = sendAndWait(*sheet);
        qputenv("TMPDIR", tmp);
        QVERIFY(ran);
        QCOMPARE(recorder.calls, 0);
        QCOMPARE(closing.size(), 0);
        QVERIFY(!sheet->preparing());
        QVERIFY(!sheet->error().isEmpty());
        // A second try works once the folder is there again.
        QVERIFY(sendAndWait(*sheet));
        QCOMPARE(recorder.calls, 1);
    }

    // Closed while the photos were being prepared: nothing goes and the
    // temporary files are removed. A second Send while preparing is ignored.
    void closedWhilePreparing()
    {
        QStringList photos;
        // Enough work that the photos are seen appearing one by one.
        for (int i = 0; i < 8; ++i)
            photos << writePhoto(path(QStringLiteral("late-%1.jpg").arg(i)), 1600, 1200);
        SendRecorder recorder;
        auto *sheet = new MediaSendSheetState(fileList(photos), QStringLiteral("X"), recorder.action());
        QPointer<MediaSendSheetState> guard(sheet);
        sheet->shown();
        sheet->setQuality(50);
        sheet->send();
        QVERIFY(sheet->preparing());
        sheet->send();
        sheet->dismissed();
        QTRY_VERIFY(!guard);
        // The preparation finishes on its worker (the photos appear one by
        // one) and then cleans up after itself.
        QTRY_VERIFY_WITH_TIMEOUT(!temporaryPhotos().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(temporaryPhotos().isEmpty(), 10000);
        QTest::qWait(50);
        QCOMPARE(recorder.calls, 0);
    }

    // Through a conversation with a peer on loopback: the peer gets the
    // re-encoded photo under its own name; the history record points at the
    // user's file with the size that went.
    void historyPointsAtTheUsersFile()
    {
        AcceptingPeer peer;
        const QString photo = writePhoto(path("holiday.png"), 640, 480);
        const QString video = writeBytes(path("clip.mov"), QByteArray(5000, 'm'));
        auto *page = new ConnectionPageState(
            {QStringLiteral("Desk-PC"), std::nullopt, QStringLiteral("127.0.0.1"), false, peer.server.port(), {}});
        page->shown();
        MediaSendSheetState *sheet = page->newMediaSendSheet(fileList({photo, video}));
        QCOMPARE(sheet->title(), QStringLiteral("Desk-PC"));
        sheet->shown();
        sheet->setQuality(50);
        QVERIFY(sendAndWait(*sheet));
        QTRY_COMPARE(page->status(), QStringLiteral("All 2 files sent!"));

        QCOMPARE(peer.received.size(), 2);
        QCOMPARE(peer.received[0].first, QStringLiteral("holiday.jpg"));
        QVERIFY(QImage::fromData(peer.received[0].second).size() == QSize(640, 480));
        QCOMPARE(peer.received[1].first, QStringLiteral("clip.mov"));
        QCOMPARE(peer.received[1].second, QByteArray(5000, 'm'));

        QList<TransferRecord> records = TransferHistory::records();
        std::reverse(records.begin(), records.end());
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0].fileName, QStringLiteral("holiday.jpg"));
        QCOMPARE(records[0].filePath, photo);
        QCOMPARE(records[0].fileSize, qint64(peer.received[0].second.size()));
        QVERIFY(!records[0].failed);
        QCOMPARE(records[1].filePath, video);
        // Both point at the user's own files: removing a record keeps them.
        QVERIFY(records[0].userFile && records[1].userFile);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await TransferHistory::remove(records[1]); }));
        QVERIFY(QFile::exists(video));
        page->close();
    }

    // Dropped files: what cannot be sent is left out; the rest opens the
    // sheet. An offline page opens nothing.
    void droppedFiles()
    {
        const QString photo = writeBytes(path("drop.jpg"), "x");
        const QString empty = writeBytes(path("drop-empty.txt"), {});
        auto *page = new ConnectionPageState(
            {QStringLiteral("Desk-PC"), QStringLiteral("Office PC"), QStringLiteral("127.0.0.1"), true, 4569, {}});
        page->shown();
        QSignalSpy sheets(page, &ConnectionPageState::carriedFilesSheetRequested);
        page->dropFiles({QUrl::fromLocalFile(photo), QUrl::fromLocalFile(path("gone.jpg")),
                         QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(empty)});
        QCOMPARE(sheets.size(), 1);
        const QVariantList files = sheets[0][0].toList();
        QCOMPARE(files.size(), 2);
        QCOMPARE(files[0].toMap().value("path").toString(), photo);
        QCOMPARE(files[1].toMap().value("path").toString(), empty);

        page->dropFiles({QUrl::fromLocalFile(path("gone.jpg"))});
        QCOMPARE(sheets.size(), 1);
        page->close();

        auto *offline =
            new ConnectionPageState({QStringLiteral("Desk-PC"), std::nullopt, std::nullopt, true, 4569, {}});
        offline->shown();
        QSignalSpy none(offline, &ConnectionPageState::carriedFilesSheetRequested);
        offline->dropFiles({QUrl::fromLocalFile(photo)});
        QCOMPARE(none.size(), 0);
        offline->close();
    }

    // "Open" on a saved device takes the carried files to its page; when no
    // page opens (one is open already) they stay carried.
    void savedDeviceTakesTheCarriedFiles()
    {
        const QString photo = writeBytes(path("carried.jpg"), "x");
        CarriedFiles::set({{photo, QStringLiteral("carried.jpg")}});
        MainPageState hub(FakeIdentity::options());
        QSignalSpy pages(&hub, &MainPageState::connectionPageRequested);
        hub._sendToTrusted(QStringLiteral("127.0.0.1"), QStringLiteral("Desk-PC"), QStringLiteral("Office PC"));
        QCOMPARE(pages.size(), 1);
        auto *page = pages[0][0].value<ConnectionPageState *>();
        QVERIFY(page);
        QCOMPARE(page->page().carriedFiles, CarriedFiles::toVariantList({{photo, QStringLiteral("carried.jpg")}}));
        QVERIFY(!CarriedFiles::isNotEmpty());

        page->shown();
        CarriedFiles::set({{photo, QStringLiteral("carried.jpg")}});
        hub._sendToTrusted(QStringLiteral("127.0.0.1"), QStringLiteral("Desk-PC"), QStringLiteral("Office PC"));
        QCOMPARE(pages.size(), 1);
        QVERIFY(CarriedFiles::isNotEmpty());
        page->close();
        CarriedFiles::resetForTest();
    }

    // ------------------------------------------------------------- preview

    // Opened below "Original": the photo on screen is re-encoded and shown;
    // taps on levels wait while it runs; estimates follow the photos' total.
    void previewCompressesThePhotoOnScreen()
    {
        const QString first = writePhoto(path("p1.jpg"), 400, 300);
        const QString second = writePhoto(path("p2.jpg"), 300, 500);
        const qint64 total = QFileInfo(first).size() + QFileInfo(second).size();
        auto sheet = sheetFor({first, second});
        sheet->setQuality(50);
        PhotoQualityPreviewState *preview = sheet->_openQualityPreview(1);
        QVERIFY(preview);
        QCOMPARE(preview->counterText(), QStringLiteral("2 / 2"));
        preview->shown();
        QVERIFY(preview->compressing());
        QCOMPARE(preview->totalBytes(), total);
        preview->_selectQuality(25); // ignored while compressing
        QCOMPARE(preview->quality(), 50);
        QTRY_VERIFY(!preview->compressing());
        QCOMPARE(QImage::fromData(preview->previewBytes()).size(), QSize(300, 500));
        QVERIFY(preview->previewSource().startsWith(QStringLiteral("data:image/jpeg;base64,")));

        const QVariantList levels = preview->levels();
        QCOMPARE(levels.size(), 4);
        QCOMPARE(levels[0].toMap().value("label").toString(), QStringLiteral("Original"));
        QCOMPARE(levels[3].toMap().value("label").toString(), QStringLiteral("25%"));
        QCOMPARE(levels[0].toMap().value("size").toString(), MediaSendSheetState::megabytes(total));

        // "Original" shows the file itself.
        preview->_selectQuality(100);
        QCOMPARE(preview->previewSource(), QString());
        QVERIFY(!preview->compressing());
        preview->dismissed();
    }

    // Swiping while a photo is being re-encoded: whatever finishes first,
    // the preview ends up showing the photo on screen, never the one left.
    void previewNeverShowsAStaleResult()
    {
        const QString wide = writePhoto(path("wide.jpg"), 1600, 1200);
        const QString tall = writePhoto(path("tall.jpg"), 90, 160);
        auto sheet = sheetFor({wide, tall});
        sheet->setQuality(75);
        PhotoQualityPreviewState *preview = sheet->_openQualityPreview(0);
        preview->shown();
        QVERIFY(preview->compressing());
        preview->setPhotoIndex(1);
        QCOMPARE(preview->counterText(), QStringLiteral("2 / 2"));
        QTRY_VERIFY(!preview->compressing());
        QTest::qWait(200); // the first run, had it been taken, would land by now
        QCOMPARE(QImage::fromData(preview->previewBytes()).size(), QSize(90, 160));

        // A photo the encoder cannot read: shown from its file, quietly.
        const QString broken = writeBytes(path("broken-preview.jpg"), "not an image");
        auto brokenSheet = sheetFor({broken});
        brokenSheet->setQuality(50);
        PhotoQualityPreviewState *brokenPreview = brokenSheet->_openQualityPreview(0);
        brokenPreview->shown();
        QTRY_VERIFY(!brokenPreview->compressing());
        QCOMPARE(brokenPreview->previewSource(), QString());
    }
};

QTEST_MAIN(TestMediaSendSheet)
#include "test_media_send_sheet.moc"

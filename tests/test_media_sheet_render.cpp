// The media send sheet, the photo quality preview and the carried-files
// thumbnail in the real root view, offscreen, in both themes at a narrow and
// a wide window: what each must show (saved as PNGs under the build folder)
// and the controls driven through the view: a photo opens the preview, a
// level chosen there and "Done" change the sheet's estimate, a close button
// removes an item, the thumbnail's close button drops the carried files.

#include "test_main_page_state_fixture.h"

#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/carried/carried_files.h"
#include "ui/connection_page/connection_page_state.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Passed to openConnectionPage as the first two fields of the peer. They differ on purpose: the
// send button is compared with "Send to Office PC", so showing kPeer there would fail.
const QString kPeer = QStringLiteral("Desk-PC");
const QString kLabel = QStringLiteral("Office PC");

// Writes a real JPEG with a diagonal gradient, so the image items have something to decode and the
// screenshots can be told apart. Failure ends the whole run through qFatal, because QVERIFY cannot
// be used in a function that returns a value.
QString writePhoto(const QString &path, int width, int height, QColor from, QColor to)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // t grows from 0 at the top left towards 1 at the bottom right without reaching it: in
            // a 1200 x 900 image the last pixel gives (1199 + 899) / 2100, about 0.999. The mixed
            // channels therefore stay between the two colours and within 0 to 255.
            const double t = double(x + y) / (width + height);
            image.setPixelColor(x, y,
                                QColor(int(from.red() * (1 - t) + to.red() * t),
                                       int(from.green() * (1 - t) + to.green() * t),
                                       int(from.blue() * (1 - t) + to.blue() * t)));
        }
    if (!image.save(path, "JPEG", 92))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Gives the file its length without writing content, so a huge video costs no time to create.
// Nothing in it can be played; it serves checks that depend on size and extension.
QString writeSparse(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size))
        qFatal("cannot size %s", qPrintable(path));
    return path;
}

// Rounded to whole pixels. QRect::right() and bottom() are inclusive, so a rect at 0 with width 80
// has right() 79; the comparisons below allow for that.
QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// Mouse events are sent in window coordinates, so the item's own centre has to be mapped through
// its parents first.
QPoint centre(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

QImage grab(QQuickWindow *window)
{
    // The spy must exist before update() asks for a frame, or a quick swap could be missed. The
    // wait ends after 3 seconds at most and its result is not checked, so the grab follows either
    // way.
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Every data row runs init, the test and cleanup, and builds its own ShellHarness inside the test
// function. The helpers find parts of the view by objectName at the moment of the call, so a
// result should be fetched again after anything that may rebuild the view.
class TestMediaSheetRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Incremented for each row, so no row opens a preferences database that an earlier one has
    // written.
    int prefsFile = 0;
    std::unique_ptr<QmlWarningLog> qmlWarnings;
    // Filled once in initTestCase as lake, sunset, forest; the tests rely on this order when they
    // index it.
    QStringList photos;
    QString video;

    // Walks the visual tree depth first, parents before children. Popups are QObjects but not
    // items, so they never appear in childItems(); the loop over children() picks them up. Items
    // are skipped in that loop, since they would otherwise be found a second time through the
    // visual tree.
    static void collect(QQuickItem *root, const QString &name, QList<QObject *> &out)
    {
        if (root->objectName() == name)
            out.append(root);
        for (QObject *child : root->children())
            if (!qobject_cast<QQuickItem *>(child) && child->objectName() == name)
                out.append(child);
        for (QQuickItem *child : root->childItems())
            collect(child, name, out);
    }
    // Starts one level above the content item if there is one, so that the content item's siblings
    // are searched as well.
    static QQuickItem *root(ShellHarness &shell)
    {
        QQuickItem *content = shell.window()->contentItem();
        return content->parentItem() ? content->parentItem() : content;
    }
    // Returns the visible matches from left to right, which makes an index mean a position on
    // screen rather than creation order. isVisible() already takes hidden ancestors into account,
    // while the opacity looked at is the item's own. Plain objects such as popups are dropped.
    static QList<QQuickItem *> shownItems(ShellHarness &shell, const QString &name)
    {
        QList<QObject *> found;
        collect(root(shell), name, found);
        QList<QQuickItem *> out;
        for (QObject *o : found)
            if (auto *i = qobject_cast<QQuickItem *>(o); i && i->isVisible() && i->opacity() > 0)
                out.append(i);
        std::sort(out.begin(), out.end(),
                  [](QQuickItem *a, QQuickItem *b) { return sceneRect(a).left() < sceneRect(b).left(); });
        return out;
    }
    // The leftmost visible match, or null when there is none, so it doubles as a check for
    // absence.
    static QQuickItem *shown(ShellHarness &shell, const QString &name) { return shownItems(shell, name).value(0); }
    // Unlike shown(), this ignores visibility and also finds popups. Null means that no such
    // object is in the tree at all.
    static QObject *object(ShellHarness &shell, const QString &name)
    {
        QList<QObject *> found;
        collect(root(shell), name, found);
        return found.value(0);
    }
    // A popup's opened turns true after its enter transition has ended, so waiting for it also
    // keeps clicks from landing on a moving sheet.
    static bool popupOpened(ShellHarness &shell, const QString &name)
    {
        QObject *o = object(shell, name);
        return o && o->property("opened").toBool();
    }
    // A missing item gives a readable mismatch in QCOMPARE instead of a null dereference.
    static QString text(QQuickItem *item)
    {
        return item ? item->property("text").toString() : QStringLiteral("<missing>");
    }
    // QVERIFY returns from this helper alone: with a null target the row is marked failed, but the
    // calling test carries on with its next line.
    static void click(ShellHarness &shell, QQuickItem *target)
    {
        QVERIFY(target);
        QTest::mouseClick(shell.window(), Qt::LeftButton, {}, centre(target));
    }
    static void save(const QImage &img, const QString &name)
    {
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + name + ".png"));
    }
    // Produces four rows: 360_light, 1000_light, 360_dark and 1000_dark. The tags also end up in
    // the PNG names, so they must stay unique and valid in a file name.
    static void addThemes(bool withWidth = true)
    {
        // Column names and types must match the QFETCH calls in the tests, and the values below
        // must be streamed in this same order.
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width");
        for (const bool dark : {false, true})
            for (const int width : {360, 1000})
                QTest::newRow(qPrintable(QStringLiteral("%1_%2").arg(width).arg(dark ? "dark" : "light")))
                    << dark << width;
        Q_UNUSED(withWidth);
    }
    static void sizeWindow(ShellHarness &shell, int width)
    {
        QQuickWindow *window = shell.window();
        window->resize(width, 780);
        // A resize may be applied later by the platform, so the width is polled before any
        // geometry is measured.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(window->width(), width, 2000);
    }

    // Opens the saved peer's page with the carried files; its media sheet
    // comes up by itself.
    void openSheet(ShellHarness &shell)
    {
        // The video goes in second place: lake, concert, sunset, forest. mediaSheet removes index
        // 1 and qualityPreview clicks index 2 on the strength of this order.
        QVariantList carried;
        for (const QString &p : photos.mid(0, 1) + QStringList{video} + photos.mid(1))
            carried.append(QVariantMap{{"path", p}, {"name", QFileInfo(p).fileName()}});
        QVERIFY(shell.page.openConnectionPage({kPeer, kLabel, QStringLiteral("127.0.0.1"), true, 4569, carried}));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "mediaSendSheet"), 3000);
        // The thumbnails decode off the UI thread.
        QTRY_COMPARE_WITH_TIMEOUT(shownItems(shell, "roundedPhotoImage").size(), 3, 3000);
        // The macro evaluates the lambda anew on each poll, so the images are looked up again
        // every time. The count of three has to be established first, because an empty list would
        // pass this loop at once.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (QQuickItem *i : shownItems(shell, "roundedPhotoImage"))
                    if (i->property("status").toInt() != 1) // Image.Ready
                        return false;
                return true;
            }(),
            5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends standard locations to test folders, keeping the user's own settings and data out
        // of the run.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        qmlWarnings = std::make_unique<QmlWarningLog>();
        // Landscape, portrait and square, so that the fixed square thumbnails are tried with each
        // shape.
        photos << writePhoto(dir.filePath("lake.jpg"), 1200, 900, QColor("#1565C0"), QColor("#80DEEA"))
               << writePhoto(dir.filePath("sunset.jpg"), 900, 1200, QColor("#E65100"), QColor("#FFD54F"))
               << writePhoto(dir.filePath("forest.jpg"), 1000, 1000, QColor("#1B5E20"), QColor("#C5E1A5"));
        // 600,000,000 bytes lies above 500 MB whether a megabyte is counted as 1,000,000 or
        // 1,048,576 bytes (524,288,000), so the large video warning is due either way.
        video = writeSparse(dir.filePath("concert.mp4"), 600'000'000);
    }

    // These stores are static and outlive a ShellHarness, so they are reset before the row builds
    // its view. The preferences are reset before the new database is opened.
    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        TransferHistory::resetForTest();
        ActiveTransferService::resetForTest();
        CarriedFiles::resetForTest();
        ConnectionPage::_openDevices.clear();
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    }

    // Runs after the test function has returned and its local shell is destroyed, so QML warnings
    // raised while the view is torn down fail the row too.
    void cleanup()
    {
        CarriedFiles::resetForTest();
        TransferHistory::resetForTest();
        PreferencesStore::resetForTest();
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    void mediaSheet_data() { addThemes(); }

    // Title, thumbnails (photos, the video tile), the warning, the size
    // label and the buttons; the sheet at most 640 wide, centred.
    void mediaSheet()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        ShellHarness shell(dark);
        sizeWindow(shell, width);
        openSheet(shell);

        QCOMPARE(text(shown(shell, "mediaSendTitle")), QStringLiteral("4 items selected"));
        QCOMPARE(shownItems(shell, "mediaThumb").size(), 4);
        QCOMPARE(shownItems(shell, "mediaThumbVideo").size(), 1);
        QCOMPARE(shownItems(shell, "mediaThumbRemove").size(), 4);
        // Photos and the video tile share one size, whatever the shape of the source picture.
        for (QQuickItem *thumb : shownItems(shell, "mediaThumb"))
            QCOMPARE(thumb->size(), QSizeF(80, 80));
        QVERIFY(shown(shell, "largeVideoWarning"));
        QCOMPARE(text(shown(shell, "largeVideoWarningText")),
                 QStringLiteral("One or more videos are over 500 MB — transfer may be slow."));
        // Just the prefix is compared, since the estimate after "~" depends on how large the JPEG
        // encoder made the photos.
        QVERIFY(text(shown(shell, "mediaSizeLabel")).startsWith(QStringLiteral("3 photos, 1 video · ~")));
        QCOMPARE(shown(shell, "mediaSendButton")->property("text").toString(), QStringLiteral("Send to Office PC"));
        QVERIFY(shown(shell, "mediaSendButton")->isEnabled());
        QVERIFY(shown(shell, "mediaSendCancel"));
        QVERIFY(!shown(shell, "mediaSendError"));

        // The sheet is a popup without scene geometry of its own, so its content item is measured
        // instead.
        auto *sheet =
            qobject_cast<QQuickItem *>(object(shell, "mediaSendSheet")->property("contentItem").value<QObject *>());
        QVERIFY(sheet);
        const QRect r = sceneRect(sheet);
        QVERIFY2(r.width() <= 640, qPrintable(QString::number(r.width())));
        // The tolerance absorbs integer rounding: an item 640 wide at 180 in a 1000 wide window
        // has right() 819, giving (180 + 819) / 2 = 499 against 500.
        QVERIFY(qAbs((r.left() + r.right()) / 2 - width / 2) <= 2);
        save(grab(shell.window()), QStringLiteral("media_sheet_") + QTest::currentDataTag());

        // Removing the video drops the warning and the video from the label.
        QList<QQuickItem *> removes = shownItems(shell, "mediaThumbRemove");
        // Index 1 is the video, second from the left as openSheet carried it.
        click(shell, removes[1]);
        // The wait on the title lets the view catch up with the removal; the checks after it are
        // made once, without polling.
        QTRY_COMPARE(text(shown(shell, "mediaSendTitle")), QStringLiteral("3 items selected"));
        QVERIFY(!shown(shell, "largeVideoWarning"));
        QVERIFY(text(shown(shell, "mediaSizeLabel")).startsWith(QStringLiteral("3 photos · ~")));
    }

    void qualityPreview_data() { addThemes(); }

    // A photo opens the preview at that photo; 50 chosen there and "Done"
    // bring the sheet's estimate to half.
    void qualityPreview()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        ShellHarness shell(dark);
        sizeWindow(shell, width);
        openSheet(shell);
        // Kept for comparison with the label after "Done".
        const QString before = text(shown(shell, "mediaSizeLabel"));

        // The third thumbnail is the second photo (the video is second).
        click(shell, shownItems(shell, "mediaThumb")[2]);
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "photoQualityPreview"), 3000);
        // The counter leaves the video out: thumbnail 3 of 4 is photo 2 of 3.
        QCOMPARE(text(shown(shell, "previewCounter")), QStringLiteral("2 / 3"));
        QCOMPARE(shownItems(shell, "previewLevelPill").size(), 4);
        // All pills use the same objectName for their label, so the search is confined to the
        // subtree of the wanted pill. The pill must be on screen when this is called.
        const auto labelOf = [&](const QString &level) {
            QList<QObject *> found;
            collect(shown(shell, "previewLevel_" + level), "previewLevelLabel", found);
            return found.isEmpty() ? QString() : found.first()->property("text").toString();
        };
        QCOMPARE(labelOf("100"), QStringLiteral("Original"));
        QCOMPARE(labelOf("50"), QStringLiteral("50%"));
        QCOMPARE(labelOf("25"), QStringLiteral("25%"));

        // The pills are laid out in their row before one is tapped.
        QTRY_VERIFY(sceneRect(shown(shell, "previewLevel_50")).left()
                    > sceneRect(shown(shell, "previewLevel_75")).right() - 1);
        click(shell, shown(shell, "previewLevel_50"));
        // This pointer is good while the preview is open; after "Done" the object is looked up by
        // name again.
        QObject *preview = object(shell, "photoQualityPreview");
        // Checked before compressing, which could still be false simply because the tap had not
        // taken effect yet.
        QTRY_COMPARE(preview->property("quality").toInt(), 50);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->property("compressing").toBool(), 5000);
        // The recompressed picture arrives as a data: URL, which tells it apart from a preview
        // still showing the file. Waiting for status 1 (Image.Ready) makes the screenshot show the
        // compressed version.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QQuickItem *image = nullptr;
                for (QQuickItem *i : shownItems(shell, "previewImage"))
                    if (i->property("source").toString().startsWith("data:"))
                        image = i;
                return image && image->property("status").toInt() == 1;
            }(),
            5000);
        save(grab(shell.window()), QStringLiteral("quality_preview_") + QTest::currentDataTag());

        // Zoom by the keyboard and back.
        QTest::keyClick(shell.window(), Qt::Key_Plus);
        // QTest delivers the key press before keyClick returns, so the zoom is read directly
        // without polling.
        QVERIFY(preview->property("zoom").toReal() > 1);
        QTest::keyClick(shell.window(), Qt::Key_0);
        QCOMPARE(preview->property("zoom").toReal(), 1.0);

        click(shell, shown(shell, "previewDone"));
        // object() also finds hidden popups, so this waits until the preview has left the tree,
        // not merely closed.
        QTRY_VERIFY_WITH_TIMEOUT(!object(shell, "photoQualityPreview"), 3000);
        QVERIFY(popupOpened(shell, "mediaSendSheet"));
        QTRY_VERIFY(text(shown(shell, "mediaSizeLabel")) != before);
        // Confirms that the chosen level reached the sheet's own state, not just the text of its
        // label.
        QCOMPARE(
            object(shell, "mediaSendSheet")->property("sheetState").value<QObject *>()->property("quality").toInt(),
            50);
    }

    void carriedThumbnail_data() { addThemes(); }

    // Carried files float at the bottom left above the navigation: the first
    // one's picture, "+{n}" for the rest, the caption; the close button drops
    // them all.
    void carriedThumbnail()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        ShellHarness shell(dark);
        sizeWindow(shell, width);
        // Set after the view is built, so the thumbnail has to appear in response to a change.
        CarriedFiles::set({{photos[0], "lake.jpg"}, {video, "concert.mp4"}, {photos[1], "sunset.jpg"}});
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "carriedFileThumbnail"), 3000);
        QQuickItem *thumb = shown(shell, "carriedFileThumbnail");
        QCOMPARE(thumb->size(), QSizeF(64, 64));
        // Three files are carried and the first is pictured, leaving 3 - 1 = 2 for the badge.
        QCOMPARE(text(shown(shell, "carriedBadgeText")), QStringLiteral("+2"));
        QCOMPARE(text(shown(shell, "carriedCaption")), QStringLiteral("Tap a device to send"));
        QVERIFY(shown(shell, "carriedPicture"));
        QVERIFY(!shown(shell, "carriedPdfIcon"));
        // Above the navigation bar, at the left of the column.
        QQuickItem *nav = shown(shell, "bottomNav");
        QVERIFY(nav);
        // Scene y grows downwards, so a smaller value means higher up.
        QVERIFY(sceneRect(shown(shell, "carriedCaption")).bottom() < sceneRect(nav).top());
        QVERIFY(sceneRect(thumb).left() < width / 2);
        // The picture loads asynchronously; without this wait the screenshot could show an empty
        // frame.
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "roundedPhotoImage")
                                     && shown(shell, "roundedPhotoImage")->property("status").toInt() == 1,
                                 3000);
        save(grab(shell.window()), QStringLiteral("carried_thumbnail_") + QTest::currentDataTag());

        // A PDF first: the red PDF symbol, no badge for one file.
        CarriedFiles::set({{dir.filePath("report.pdf"), "report.pdf"}});
        // No report.pdf is written to the folder, so the symbol has to appear without a file
        // behind the path.
        QTRY_VERIFY(shown(shell, "carriedPdfIcon"));
        QVERIFY(!shown(shell, "carriedBadge"));
        save(grab(shell.window()), QStringLiteral("carried_thumbnail_pdf_") + QTest::currentDataTag());

        click(shell, shown(shell, "carriedClear"));
        // The store is checked first and the view second, which shows whether the click or the
        // view's update failed.
        QTRY_VERIFY(!CarriedFiles::isNotEmpty());
        QTRY_VERIFY(!shown(shell, "carriedFileThumbnail"));
    }
};

// Supplies main() with an application object. The moc output is included after it because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestMediaSheetRender)
#include "test_media_sheet_render.moc"

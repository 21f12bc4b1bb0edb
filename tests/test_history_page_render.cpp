// The history page and the viewers in the real root view, offscreen, in both
// themes at the narrowest and a wide window: each state saved as a PNG under
// the build folder, with what it must show checked, and the controls driven
// through the view (filters, delete by right click and by swipe, "Clear
// All", opening a text and a photo).

#include "test_main_page_state_fixture.h"

#include "platform/app_clock.h"
#include "platform/desktop_opener.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "ui/history_page/history_page_state.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// The one clock for the whole test: init() hands it to the app and the records are dated back from
// it, so labels come out the same on any day. A record 600 s back reads 16:20, and one 20 hours
// back falls on 9 May at 20:30 and reads as yesterday.
const QDateTime kNow(QDate(2024, 5, 10), QTime(16, 30));

TransferRecord make(const QString &peer, const QString &name, const QDateTime &time, bool sent, qint64 size)
{
    TransferRecord r;
    r.fileName = name;
    r.fileSize = size;
    r.sent = sent;
    r.otherDevice = peer;
    r.time = time;
    return r;
}

// Goes through the item's transforms into scene coordinates, so items under different parents can
// be compared by position. Rounding to whole pixels can shift a centre by one, which the check of
// the notice allows for.
QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

QPoint centre(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The spy is set up before update() asks for a frame, so the swap cannot slip past it. The result
// of the wait is not looked at: if no frame comes within 3 s, the window is grabbed as it stands.
QImage grab(QQuickWindow *window)
{
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

// Walks the visual tree from root downwards and appends matches in that order. A popup is a plain
// QObject and not an item, so childItems() would miss it; it is looked for among the object
// children of the items on the way.
void collect(QQuickItem *root, const QString &name, QList<QObject *> &out)
{
    if (root->objectName() == name)
        out.append(root);
    // Items are left out here because the loop over childItems() reaches them; taking them in both
    // loops would list them twice.
    for (QObject *child : root->children())
        if (!qobject_cast<QQuickItem *>(child) && child->objectName() == name)
            out.append(child);
    for (QQuickItem *child : root->childItems())
        collect(child, name, out);
}

// Drops matches that are not items, such as popups, and those out of sight. isVisible() takes the
// ancestors into account, but opacity() is the item's own, so an item inside a fully transparent
// parent still counts as shown.
QList<QQuickItem *> shownItems(QQuickItem *root, const QString &name)
{
    QList<QObject *> found;
    collect(root, name, found);
    QList<QQuickItem *> out;
    for (QObject *o : found)
        if (auto *i = qobject_cast<QQuickItem *>(o); i && i->isVisible() && i->opacity() > 0)
            out.append(i);
    return out;
}

// The root of everything drawn in the window, popups included.
QQuickItem *rootOf(ShellHarness &shell)
{
    QQuickItem *content = shell.window()->contentItem();
    return content->parentItem() ? content->parentItem() : content;
}

QQuickItem *shown(ShellHarness &shell, const QString &name)
{
    return shownItems(rootOf(shell), name).value(0);
}

// A popup's "opened" turns true when its enter transition has ended and false as soon as it starts
// to close, so a picture taken after waiting for it shows the popup at rest. An object without the
// property yields false.
bool popupOpened(ShellHarness &shell, const QString &name)
{
    QList<QObject *> found;
    collect(rootOf(shell), name, found);
    for (QObject *o : found)
        if (o->property("opened").toBool())
            return true;
    return false;
}

// A popup still there (open, or closing and still taking taps).
bool popupExists(ShellHarness &shell, const QString &name)
{
    QList<QObject *> found;
    collect(rootOf(shell), name, found);
    for (QObject *o : found)
        if (o->property("visible").toBool())
            return true;
    return false;
}

// A null item gives a marker text instead of a crash, so a comparison against it fails and names
// the cause.
QString text(QQuickItem *item)
{
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

// The tiles on screen, top to bottom.
QList<QQuickItem *> tiles(ShellHarness &shell)
{
    // The order of child items need not be their order on screen, so they are sorted by the top
    // edge. A tile that the view has not created is not found, so the result can be shorter than
    // the history.
    QList<QQuickItem *> out = shownItems(shell.window()->contentItem(), QStringLiteral("historyTile"));
    std::sort(out.begin(), out.end(),
              [](QQuickItem *a, QQuickItem *b) { return sceneRect(a).top() < sceneRect(b).top(); });
    return out;
}

QQuickItem *tileFor(ShellHarness &shell, const QString &fileName)
{
    for (QQuickItem *t : tiles(shell))
        if (t->property("fileName").toString() == fileName)
            return t;
    return nullptr;
}

} // namespace

// initTestCase() writes the picture, the broken picture and the text once. Around each test,
// init() sets up fresh preferences, history, clock and identity, and cleanup() resets them and
// fails the test if QML warnings are left. The tests add records with fillHistory(), build a
// ShellHarness and drive it by mouse and key events sent to its window.
class TestHistoryPageRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int prefsFile = 0;
    std::unique_ptr<QmlWarningLog> qmlWarnings;
    // Written once and shared by the tests, so a test that removes the file must put one back:
    // swipeToDelete() deletes the picture through the page and then saves a small one at the same
    // path.
    QString photoPath;
    QString brokenPath;
    QString textPath;

    // QVERIFY returns from this helper, not from the test that called it. A picture that cannot be
    // written marks the test as failed, but its remaining steps still run. The same holds for
    // click() and openHistory().
    static void save(const QImage &img, const QString &name)
    {
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + name + ".png"));
    }

    // A null target fails here before centre() would read it. The event goes through the window,
    // so whatever lies topmost at the target's centre receives it, a popup included.
    static void click(ShellHarness &shell, QQuickItem *target, Qt::MouseButton button = Qt::LeftButton)
    {
        QVERIFY(target);
        QTest::mouseClick(shell.window(), button, {}, centre(target));
    }

    static QQuickItem *topPage(ShellHarness &shell)
    {
        return shell.item("pageStack")->property("currentItem").value<QQuickItem *>();
    }

    // The stack's current item changes when a transition begins, so the name alone is too early a
    // sign; "busy" has to be false as well before clicks and pictures can count on the page. Gives
    // false after 4 s.
    static bool settledOn(ShellHarness &shell, const char *pageName)
    {
        return QTest::qWaitFor(
            [&] {
                QQuickItem *top = topPage(shell);
                return top && top->objectName() == QLatin1String(pageName)
                       && !shell.item("pageStack")->property("busy").toBool();
            },
            4000);
    }

    // The root view at `width`, with the history page opened from the main
    // page's navigation bar.
    static void openHistory(ShellHarness &shell, int width)
    {
        QQuickWindow *window = shell.window();
        window->resize(width, 760);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(window->width(), width, 2000);
        QQuickItem *nav = shell.item("navHistory");
        QVERIFY(nav && nav->isEnabled());
        click(shell, nav);
        QVERIFY(settledOn(shell, "historyPage"));
    }

    // One of each kind of record, newest first: a sent text (sensitive, in
    // memory), a failed send, a received photo, a deleted sensitive text, a
    // notice, a received text, a broken photo, an old sent file.
    void fillHistory()
    {
        // This record has no file path. Its text is kept in memory by SensitiveDeleteService, so
        // dropping that memory leaves a record whose content cannot be read, a state screens()
        // makes use of.
        TransferRecord secret =
            make(QStringLiteral("Desk-PC"), QStringLiteral("text_1715351000000.txt"), kNow.addSecs(-600), true, 42);
        secret.isSensitive = true;
        // Filed under the record's time in milliseconds, so the time must be set before this call
        // and stay as it is.
        SensitiveDeleteService::storeContent(secret.timeMs(), QStringLiteral("The door code is 4711."));
        TransferRecord failed =
            make(QStringLiteral("Pixel 8"), QStringLiteral("budget-2024.xlsx"), kNow.addSecs(-1800), true, 52000);
        failed.failed = true;
        TransferRecord photo = make(QStringLiteral("Pixel 8"), QStringLiteral("lake.png"), kNow.addSecs(-3600), false,
                                    QFileInfo(photoPath).size());
        photo.filePath = photoPath;
        TransferRecord gone = make(QStringLiteral("Desk-PC"), QStringLiteral("text_1715300000000.txt"),
                                   kNow.addSecs(-20 * 3600), false, 18);
        gone.isSensitive = gone.sensitiveDeleted = true;
        // A notice carries its text in fileName. It appears as a centred notice and not as a tile,
        // yet it counts among its device's transfers in the grouped view.
        TransferRecord notice = make(QStringLiteral("Pixel 8"), QStringLiteral("Pixel changed their name to Pixel 8"),
                                     kNow.addSecs(-22 * 3600), false, 0);
        notice.isSystemMessage = true;
        TransferRecord note = make(QStringLiteral("Desk-PC"), QStringLiteral("text_1715200000000.txt"),
                                   kNow.addDays(-1).addSecs(-3 * 3600), false, QFileInfo(textPath).size());
        note.filePath = textPath;
        TransferRecord broken =
            make(QStringLiteral("Old Laptop"), QStringLiteral("scan.jpg"), kNow.addDays(-3), false, 10);
        broken.filePath = brokenPath;
        TransferRecord old =
            make(QStringLiteral("Old Laptop"), QStringLiteral("holiday-photos-lake-como-2023-final-edit-v2.zip"),
                 kNow.addDays(-12), true, 1572864);
        old.filePath = dir.filePath(QStringLiteral("Downloads/holiday.zip"));
        for (const TransferRecord &r : {old, broken, note, notice, gone, photo, failed, secret})
            TransferHistory::add(r);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends the standard locations to test folders, so code that asks for them does not touch
        // the user's own data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        QDir().mkpath(dir.filePath(QStringLiteral("Pictures")));
        QDir().mkpath(dir.filePath(QStringLiteral("Downloads")));
        qmlWarnings = std::make_unique<QmlWarningLog>();

        // A landscape picture with something to see in it.
        QImage picture(1600, 1000, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient sky(0, 0, 0, 1000);
        sky.setColorAt(0, QColor(0x5B, 0x9B, 0xD5));
        sky.setColorAt(1, QColor(0xE8, 0xF1, 0xF8));
        p.fillRect(picture.rect(), sky);
        p.setBrush(QColor(0x2E, 0x7D, 0x32));
        p.setPen(Qt::NoPen);
        // The centre lies 100 pixels below the picture's bottom edge; with a radius of 450 the
        // hill shows from y 650 down and leaves the middle to the sky, where screens() later
        // samples a pixel.
        p.drawEllipse(QPoint(500, 1100), 900, 450);
        p.setBrush(QColor(0xFF, 0xC1, 0x07));
        p.drawEllipse(QPoint(1250, 250), 110, 110);
        p.end();
        photoPath = dir.filePath(QStringLiteral("Pictures/lake.png"));
        QVERIFY(picture.save(photoPath));
        brokenPath = dir.filePath(QStringLiteral("Pictures/scan.jpg"));
        QFile broken(brokenPath);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The file exists and has a picture's suffix, but its bytes cannot be decoded, so the
        // viewer fails in decoding and not in finding the file.
        broken.write("this is not a picture");
        broken.close();
        textPath = dir.filePath(QStringLiteral("Downloads/text_1715200000000.txt"));
        QFile text(textPath);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("Hi! The slides for tomorrow are in the shared folder.\n\n"
                   "Could you bring the adapter for the projector as well? "
                   "The one in the meeting room went missing last week.\n\nThanks — A.");
        text.close();
    }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        SaveLocationService::setFilesPath(dir.filePath(QStringLiteral("Downloads")));
        SaveLocationService::setMediaPath(dir.filePath(QStringLiteral("Pictures")));
        // The hint has been seen: tiles stay at rest in the pictures.
        PreferencesStore::setBool(HistoryPageState::swipeHintKey, true);
        TransferHistory::resetForTest();
        SensitiveDeleteService::resetForTest();
        AppClock::setForTest(kNow);
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        DesktopOpener::setHandlerForTest([](DesktopOpener::Kind, const QString &) { return true; });
    }

    void cleanup()
    {
        // Runs after a failed test as well. If screens() stops early, the gate still refers to a
        // timer that was local to it and is gone, so it has to be cleared here before another page
        // loads.
        HistoryPageState::loadGateForTest = nullptr;
        DesktopOpener::setHandlerForTest({});
        TransferHistory::resetForTest();
        SensitiveDeleteService::resetForTest();
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
        const QString warnings = qmlWarnings->take();
        // Warnings from destroying the shell count too, as it is local to the test function and
        // gone by now.
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    void screens_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width");
        // Gives the rows 360_light, 1000_light, 360_dark and 1000_dark. screens() builds the same
        // text as its tag, so each row writes its own pictures, such as
        // history_loading_360_light.png.
        for (const bool dark : {false, true})
            for (const int width : {360, 1000})
                QTest::newRow(qPrintable(QStringLiteral("%1_%2").arg(width).arg(dark ? "dark" : "light")))
                    << dark << width;
    }

    // Loading, empty, by date, by device, the two dialogs, the text viewer
    // (loaded, copied, unreadable) and the photo viewer (picture, broken).
    void screens()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        const QString tag = QStringLiteral("_%1_%2").arg(width).arg(dark ? "dark" : "light");

        // Loading: the histories are held back until the picture is taken.
        QTimer gate;
        gate.setSingleShot(true);
        // Running until restarted with 0 below: the timer's awaitable returns
        // at once for a timer that is not running.
        gate.start(3600 * 1000);
        HistoryPageState::loadGateForTest = [&gate]() -> QCoro::Task<> { co_await qCoro(&gate).waitForTimeout(); };
        {
            ShellHarness shell(dark);
            openHistory(shell, width);
            QVERIFY(shown(shell, "historySpinner"));
            QVERIFY(!shown(shell, "historyClearButton"));
            save(grab(shell.window()), "history_loading" + tag);
            gate.start(0);
            QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "historyEmpty"), 3000);
            QVERIFY(!shown(shell, "historySpinner"));
            QVERIFY(!shown(shell, "historyClearButton"));
            QCOMPARE(text(shown(shell, "historyEmptyText")), QStringLiteral("No transfer history"));
            save(grab(shell.window()), "history_empty" + tag);
        }
        // Done after the first load has finished, because the waiting coroutine reads its captured
        // timer through this stored lambda. From here on the page loads without being held.
        HistoryPageState::loadGateForTest = nullptr;

        fillHistory();
        ShellHarness shell(dark);
        openHistory(shell, width);
        // Of the eight records one is a notice and has no tile, which leaves seven, and the lower
        // ones may not fit into 760 pixels; five are enough to know the list is there.
        QTRY_VERIFY_WITH_TIMEOUT(tiles(shell).size() >= 5, 3000);
        QVERIFY(shown(shell, "historyClearButton"));
        QCOMPARE(shown(shell, "filterByDate")->property("selected").toBool(), true);

        // The newest first; labels by the calendar; a failed send and a
        // deleted text say so and show no folder.
        const QList<QQuickItem *> list = tiles(shell);
        QCOMPARE(list[0]->property("fileName").toString(), QStringLiteral("text_1715351000000.txt"));
        QCOMPARE(list[0]->property("dateTimeLabel").toString(), QStringLiteral("16:20"));
        QQuickItem *failed = tileFor(shell, QStringLiteral("budget-2024.xlsx"));
        // 52000 bytes divided by 1024 is 50.78, shown with one decimal as 50.8KB.
        QCOMPARE(failed->property("subtitle").toString(), QStringLiteral("Not sent to Pixel 8 · 50.8KB"));
        QVERIFY(!shownItems(failed, QStringLiteral("tileFolder")).size());
        QQuickItem *gone = tileFor(shell, QStringLiteral("text_1715300000000.txt"));
        QCOMPARE(text(shownItems(gone, QStringLiteral("tileName")).value(0)),
                 QStringLiteral("Sensitive text — deleted"));
        QCOMPARE(gone->property("dateTimeLabel").toString(), QStringLiteral("Yesterday 20:30"));
        QQuickItem *notice = shown(shell, "systemNotice");
        QVERIFY(notice);
        QVERIFY(qAbs(sceneRect(notice).center().x() - width / 2) <= 1);
        save(grab(shell.window()), "history_by_date" + tag);

        click(shell, shown(shell, "filterByDevice"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "historyGroupHeader"), 2000);
        QList<QQuickItem *> headers = shownItems(shell.window()->contentItem(), QStringLiteral("historyGroupHeader"));
        std::sort(headers.begin(), headers.end(),
                  [](QQuickItem *a, QQuickItem *b) { return sceneRect(a).top() < sceneRect(b).top(); });
        QStringList groups;
        for (QQuickItem *h : headers)
            groups << h->property("name").toString() + " " + h->property("countLabel").toString();
        // Desk-PC has the secret, the deleted and the received text; Pixel 8 has the failed send,
        // the photo and the notice. Desk-PC, whose newest record is from 16:20, comes before Pixel
        // 8 with 16:00. The third group may lie below the window's edge and is not compared.
        QCOMPARE(groups.mid(0, 2), (QStringList{"Desk-PC 3 transfers", "Pixel 8 3 transfers"}));
        QTest::qWait(250); // the pills' colour change (180 ms)
        save(grab(shell.window()), "history_by_device" + tag);

        // Right click asks to delete, with the name cut in the middle.
        click(shell, tileFor(shell, QStringLiteral("lake.png")), Qt::RightButton);
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "historyDeleteDialog"), 2000);
        const QString question = text(shown(shell, "confirmDialogText"));
        QCOMPARE(question, QStringLiteral("Delete lake.png? This cannot be undone."));
        save(grab(shell.window()), "history_delete_dialog" + tag);
        click(shell, shown(shell, "confirmCancelButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!popupOpened(shell, "historyDeleteDialog"), 2000);
        QCOMPARE(TransferHistory::records().size(), 8);

        click(shell, shown(shell, "historyClearButton"));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "clearHistoryDialog"), 2000);
        QCOMPARE(text(shown(shell, "confirmDialogTitle")), QStringLiteral("Clear all history?"));
        QCOMPARE(text(shown(shell, "confirmDialogText")),
                 QStringLiteral("This will remove all transfer records and delete all saved files. Cannot be undone."));
        QCOMPARE(text(shown(shell, "confirmOkButton")), QStringLiteral("Clear All"));
        save(grab(shell.window()), "history_clear_dialog" + tag);
        click(shell, shown(shell, "confirmCancelButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!popupOpened(shell, "clearHistoryDialog"), 2000);

        // The text viewer: a received text from its file.
        click(shell, shown(shell, "filterByDate"));
        // Waits for the group headers to go, since the tiles move when the grouping changes and a
        // click aimed at an old position would miss.
        QTRY_VERIFY_WITH_TIMEOUT(!shown(shell, "historyGroupHeader"), 2000);
        QQuickItem *noteTile = tileFor(shell, QStringLiteral("text_1715200000000.txt"));
        QVERIFY(noteTile);
        click(shell, noteTile);
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "textViewerSheet"), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "textViewerBody"), 3000);
        QCOMPARE(text(shown(shell, "textViewerHeader")), QStringLiteral("Received from Desk-PC"));
        QVERIFY(text(shown(shell, "textViewerBody")).startsWith(QStringLiteral("Hi! The slides")));
        QVERIFY(shown(shell, "textViewerCopy")->isEnabled());
        save(grab(shell.window()), "text_viewer_loaded" + tag);
        click(shell, shown(shell, "textViewerCopy"));
        QTRY_COMPARE_WITH_TIMEOUT(text(shown(shell, "textViewerCopy")), QStringLiteral("Copied!"), 1000);
        save(grab(shell.window()), "text_viewer_copied" + tag);
        QTest::keyClick(shell.window(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!popupOpened(shell, "textViewerSheet"), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!popupExists(shell, "textViewerSheet"), 3000);

        // A sensitive text whose content is gone after a restart.
        SensitiveDeleteService::resetForTest();
        // The newest record is the sensitive text. It has no file, and the reset above dropped its
        // content, so the viewer has nothing to show.
        click(shell, tiles(shell).first());
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "textViewerError"), 3000);
        QVERIFY(shown(shell, "textViewerLock"));
        QVERIFY(!shown(shell, "textViewerCopy")->isEnabled());
        QVERIFY(!shown(shell, "textViewerShare")->isEnabled());
        save(grab(shell.window()), "text_viewer_unreadable" + tag);
        QTest::keyClick(shell.window(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!popupExists(shell, "textViewerSheet"), 3000);

        // The photo viewer.
        click(shell, tileFor(shell, QStringLiteral("lake.png")));
        QVERIFY(settledOn(shell, "photoViewerPage"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "photoImage"), 5000);
        QVERIFY(!shown(shell, "photoBroken"));
        QImage picture = grab(shell.window());
        save(picture, "photo_viewer" + tag);
        // Black around the picture (a landscape: above and below it), its sky
        // in the middle.
        QCOMPARE(QColor(picture.pixel(2, 40)), QColor(Qt::black));
        // The picture is 1600 by 1000. At a width of 360 it is 225 high, centred in 760 from about
        // y 267 to 492, and the sample at y 320 falls in the sky, whose blue runs from 213 to 248.
        // At a width of 1000 it starts near y 67, still below the black sample at y 40.
        QVERIFY(QColor(picture.pixel(width / 2, picture.height() / 2 - 60)).blue() > 150);
        // Zoom in with the keyboard, reset with 0.
        QQuickItem *viewer = topPage(shell);
        QTest::keyClick(shell.window(), Qt::Key_Plus);
        QCOMPARE(viewer->property("zoom").toReal(), 1.25);
        QTest::keyClick(shell.window(), Qt::Key_0);
        QCOMPARE(viewer->property("zoom").toReal(), 1.0);
        click(shell, shown(shell, "photoCloseButton"));
        QVERIFY(settledOn(shell, "historyPage"));

        click(shell, tileFor(shell, QStringLiteral("scan.jpg")));
        QVERIFY(settledOn(shell, "photoViewerPage"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "photoBroken"), 5000);
        save(grab(shell.window()), "photo_viewer_broken" + tag);
        // The picture's own decoding error is expected here, nothing else.
        const QStringList warnings = qmlWarnings->take().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Taking the log here keeps the expected warnings from failing cleanup(). An empty log
        // passes too, as the loop then has nothing to check.
        for (const QString &w : warnings)
            QVERIFY2(w.contains(QStringLiteral("Error decoding")) && w.contains(QStringLiteral("scan.jpg")),
                     qPrintable(w));
        QTest::keyClick(shell.window(), Qt::Key_Escape);
        QVERIFY(settledOn(shell, "historyPage"));
    }

    // Swiping less than half the width snaps back with no question; more
    // than half asks, and "Delete" removes the record and its tile.
    void swipeToDelete()
    {
        fillHistory();
        ShellHarness shell(false);
        openHistory(shell, 400);
        QTRY_VERIFY_WITH_TIMEOUT(tileFor(shell, QStringLiteral("lake.png")), 3000);
        QQuickItem *tile = tileFor(shell, QStringLiteral("lake.png"));
        QQuickWindow *window = shell.window();
        // Moves in ten steps with 10 ms before each, so the tile sees a drag and not one jump.
        // Multiplying before dividing makes the last step land exactly on the distance: for 95
        // pixels the offsets are 9, 19, 28 and so on up to 95.
        const auto swipe = [&](int distance) {
            const QPoint start = centre(tile);
            QTest::mousePress(window, Qt::LeftButton, {}, start);
            for (int step = 1; step <= 10; ++step)
                QTest::mouseMove(window, start - QPoint(distance * step / 10, 0), 10);
            QTest::mouseRelease(window, Qt::LeftButton, {}, start - QPoint(distance, 0), 10);
        };

        swipe(int(tile->width() * 0.3));
        QTRY_COMPARE_WITH_TIMEOUT(tile->property("dragOffset").toReal(), 0.0, 2000);
        QVERIFY(!popupOpened(shell, "historyDeleteDialog"));

        swipe(int(tile->width() * 0.7));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "historyDeleteDialog"), 2000);
        QCOMPARE(text(shown(shell, "confirmDialogText")), QStringLiteral("Delete lake.png? This cannot be undone."));
        click(shell, shown(shell, "confirmOkButton"));
        // The record, the tile and the file go separately, so each is checked: eight records
        // become seven, the tile disappears, and the photo is no longer on disk.
        QTRY_COMPARE_WITH_TIMEOUT(TransferHistory::records().size(), 7, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!tileFor(shell, QStringLiteral("lake.png")), 3000);
        QVERIFY(!QFile::exists(photoPath));
        // Put the picture back for the other tests.
        QImage(8, 8, QImage::Format_RGB32).save(photoPath);

        // "Clear All" leaves the empty page.
        click(shell, shown(shell, "historyClearButton"));
        QTRY_VERIFY_WITH_TIMEOUT(popupOpened(shell, "clearHistoryDialog"), 2000);
        click(shell, shown(shell, "confirmOkButton"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(shell, "historyEmpty"), 3000);
        QVERIFY(!shown(shell, "historyClearButton"));
    }
};

// The pages need a GUI application object, which this macro creates. The include after it brings
// in the meta-object code for the Q_OBJECT class, which is defined in a .cpp file and not in a
// header.
QTEST_MAIN(TestHistoryPageRender)
#include "test_history_page_render.moc"

// Files dragged from the desktop onto the main window: the page outlines
// itself while they hover, and the dropped files become the carried files.
// Frames of the hover and of the carried files are saved as PNGs.

#include "test_main_page_state_fixture.h"

#include "platform/preferences_store.h"
#include "ui/carried/carried_files.h"

#include <QDir>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

class TestHandoverDrop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void dropCarriesFiles_data();
    void dropCarriesFiles();
    void dragWithoutFilesIsNotTaken();
    void appIconDraws();

private:
    QTemporaryDir m_dir;
};

namespace {

// Sends a drag that enters the window at its centre with `mime`; with
// `drop` it is then dropped there.
bool drag(QQuickWindow *window, QMimeData *mime, bool drop)
{
    const QPoint centre(window->width() / 2, window->height() / 2);
    QDragEnterEvent enter(centre, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(centre + QPoint(4, 4), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    if (!drop)
        return move.isAccepted();
    QDropEvent dropped(QPointF(centre + QPoint(4, 4)), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &dropped);
    return dropped.isAccepted();
}

void leave(QQuickWindow *window)
{
    QDragLeaveEvent left;
    QCoreApplication::sendEvent(window, &left);
}

QImage settledFrame(QQuickWindow *window)
{
    QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
    window->update();
    swapped.wait(3000);
    return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
}

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

void TestHandoverDrop::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
    PreferencesStore::resetForTest();
    PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs.db")));
    QImage photo(320, 240, QImage::Format_RGB32);
    photo.fill(QColor(0xE0, 0x8A, 0x2E));
    QVERIFY(photo.save(m_dir.filePath(QStringLiteral("sunset.jpg")), "JPEG"));
    QFile report(m_dir.filePath(QStringLiteral("report.pdf")));
    QVERIFY(report.open(QIODevice::WriteOnly));
    report.write("%PDF-1.4\n");
}

void TestHandoverDrop::init()
{
    CarriedFiles::resetForTest();
    ToastService::instance()->clear();
}

void TestHandoverDrop::dropCarriesFiles_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestHandoverDrop::dropCarriesFiles()
{
    QFETCH(bool, dark);
    FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    ShellHarness shell(dark);
    QQuickWindow *window = shell.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QString tag = QString::fromLatin1(QTest::currentDataTag());

    const QString photo = m_dir.filePath(QStringLiteral("sunset.jpg"));
    const QString report = m_dir.filePath(QStringLiteral("report.pdf"));
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(photo), QUrl::fromLocalFile(report),
                  QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("gone.txt"))), QUrl::fromLocalFile(photo)});

    // Hovering: the outline and its card show, nothing is carried yet.
    QQuickItem *highlight = shell.item("carryDropHighlight");
    QVERIFY(highlight);
    QVERIFY(!highlight->isVisible());
    QVERIFY(drag(window, &mime, false));
    QTRY_COMPARE_WITH_TIMEOUT(highlight->opacity(), 1.0, 2000);
    QVERIFY(!CarriedFiles::isNotEmpty());
    const QImage hover = settledFrame(window);
    QVERIFY(hover.save(QStringLiteral(WN_SCREENS_DIR "/drop_hover_%1.png").arg(tag)));
    const OceanTheme &theme = OceanTheme::forBrightness(dark);
    const QRect outline = highlight->mapRectToScene(QRectF(0, 0, highlight->width(), highlight->height())).toRect();
    QVERIFY2(near(hover.pixelColor(outline.left(), outline.center().y()), theme.accent, 40),
             qPrintable(hover.pixelColor(outline.left(), outline.center().y()).name()));
    QCOMPARE(shell.item("carryDropLabel")->property("text").toString(), QStringLiteral("Drop files to send"));

    // Leaving takes the outline away; a drop carries the sendable files once
    // each and names the one left out.
    leave(window);
    QTRY_VERIFY_WITH_TIMEOUT(!highlight->isVisible(), 2000);
    QVERIFY(drag(window, &mime, true));
    QCOMPARE(CarriedFiles::instance()->paths(), (QStringList{photo, report}));
    QCOMPARE(ToastService::instance()->count(), 1);
    QCOMPARE(ToastService::instance()->data(ToastService::instance()->index(0), ToastService::MessageRole).toString(),
             QStringLiteral("Cannot send gone.txt: not found"));
    QTRY_VERIFY_WITH_TIMEOUT(!highlight->isVisible(), 2000);

    // The main page with the carried files (and the toast).
    const QImage carried = settledFrame(window);
    QVERIFY(carried.save(QStringLiteral(WN_SCREENS_DIR "/carried_%1.png").arg(tag)));
}

void TestHandoverDrop::dragWithoutFilesIsNotTaken()
{
    ShellHarness shell(false);
    QQuickWindow *window = shell.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QMimeData text;
    text.setText(QStringLiteral("just words"));
    QVERIFY(!drag(window, &text, false));
    QVERIFY(!shell.item("carryDropHighlight")->isVisible());
    drag(window, &text, true);
    QVERIFY(!CarriedFiles::isNotEmpty());
    QCOMPARE(ToastService::instance()->count(), 0);
}

void TestHandoverDrop::appIconDraws()
{
    // The window's icon and the installed one are this file; it must draw
    // (the SVG plugin is there) as an opaque tile with a clear margin.
    const QImage icon = QIcon(QStringLiteral(":/packaging/icons/wispernest.svg"))
                            .pixmap(256, 256)
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.size(), QSize(256, 256));
    QVERIFY(icon.save(QStringLiteral(WN_SCREENS_DIR "/app_icon.png")));
    QCOMPARE(qAlpha(icon.pixel(2, 2)), 0);
    QCOMPARE(qAlpha(icon.pixel(128, 30)), 255);
    QVERIFY(QColor(icon.pixel(128, 128)).lightness() > 240); // the white dot
}

QTEST_MAIN(TestHandoverDrop)
#include "test_handover_drop.moc"

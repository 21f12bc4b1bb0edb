// The receive-mode dialogs in the real root view, offscreen, in both themes:
// the PIN, the QR code (decoded back with ZXing), the connected content and
// the save question. Frames are saved as PNGs under the build folder.

#define ZX_USE_UTF8
#include "test_main_page_state_fixture.h"

#include "pairing/demoted_device_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "ui/qr_code_image.h"

#include <ZXing/ReadBarcode.h>

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Maps the item's own rectangle into scene coordinates and rounds it to whole pixels. The tests
// use the result both as a click position and as a pixel area in a grab; the two agree only at a
// device pixel ratio of 1. The item must exist, so callers wait for it first.
QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// Both fields stay empty when no code could be read, so a failed decode shows up as a mismatch in
// the caller's text compare.
struct Decoded
{
    QString text;
    QString ecLevel;
};

Decoded decodeQr(const QImage &image)
{
    // One byte per pixel, as ZXing's Lum format expects. The view below only points into this
    // buffer, so the image has to stay alive until the decode is done.
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    // The row stride is passed because QImage pads each scan line to a multiple of 4 bytes: a gray
    // image 181 pixels wide has rows of 184 bytes.
    const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                int(gray.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid())
        return {};
    return {QString::fromStdString(result.text()), QString::fromStdString(result.ecLevel())};
}

// Compares each channel on its own, limit included, and ignores alpha. With the default tolerance,
// 100 matches 108 but not 109.
bool near(const QColor &a, const QColor &b, int tolerance = 8)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// One matching pixel is enough, so thin or antialiased text passes through its solid parts. An
// empty rectangle gives false.
bool anyPixelNear(const QImage &img, const QRect &rect, const QColor &colour, int tolerance)
{
    // bottom() and right() of a QRect are the last row and column inside it, hence <= in both
    // loops.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (near(img.pixelColor(x, y), colour, tolerance))
                return true;
    return false;
}

} // namespace

// The dialog tests build a new ShellHarness for each data row, write the state straight into the
// page's core and then check item properties, saved frames and the effect of real mouse clicks.
// Steps within a test build on each other and can't be reordered.
class TestPinDialogRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Counts up in init(), so each test row opens a database file of its own inside the temporary
    // directory: prefs-1.sqlite, prefs-2.sqlite and so on.
    int prefsFile = 0;
    // Every test here fails when our QML printed a warning while it ran.
    std::unique_ptr<QmlWarningLog> qmlWarnings;

    // Asks for a new frame and waits until it is swapped, so that property changes made just
    // before are in the picture. If no frame comes within 3 seconds the grab is taken anyway, and
    // the caller's own checks decide.
    static QImage grab(QQuickWindow *window)
    {
        // The spy has to exist before update(), or the swap that update() causes could be missed.
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        swapped.wait(3000);
        return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
    }

    // Popups fade in: wait until the enter transition is over before a grab.
    static bool opened(ShellHarness &shell, const char *name)
    {
        // The popup may not exist yet. A missing one counts as not opened, so callers can poll
        // this function from the moment they ask for the dialog.
        QObject *popup = shell.window()->findChild<QObject *>(QLatin1String(name));
        return popup && popup->property("opened").toBool();
    }

    // Returns false when the PNG can't be written, which the callers turn into a test failure. The
    // directory is created once in initTestCase().
    static bool save(const QImage &img, const QString &name)
    {
        return img.save(QStringLiteral(WN_SCREENS_DIR) + "/" + name + ".png");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends QStandardPaths locations to separate test directories, so a run does not touch the
        // user's own settings.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        qmlWarnings = std::make_unique<QmlWarningLog>();
    }

    void init()
    {
        // Runs before each data row. The store is reset before the next file is opened, so nothing
        // saved by one row, such as a trusted device, reaches the following one.
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        TrustedDeviceService::resetForTest();
        DemotedDeviceService::resetForTest();
        // The name and address set here come back in the device name and QR payload that the tests
        // expect, so they have to change together.
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    }

    // Runs after each row, even one that failed, and can fail the row itself when warnings were
    // logged.
    void cleanup()
    {
        PreferencesStore::resetForTest();
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    void qrEncoding()
    {
        // Level L is kept where the version would allow a higher one.
        const QrCodeImage::Matrix short_ = QrCodeImage::encode(QStringLiteral("hi"));
        QCOMPARE(short_.version, 1);
        const QString payload =
            QStringLiteral("{\"name\":\"Oslo-4821\",\"ip\":\"192.168.1.20\",\"port\":4567,\"pin\":\"4821\"}");
        const QrCodeImage::Matrix m = QrCodeImage::encode(payload);
        QCOMPARE(m.version, 4); // 68 bytes: version 3 holds 53 at L, version 4 holds 78
        // A version 4 code has 33 modules a side, and two 10-pixel margins leave 160 pixels for
        // them, which is no whole number of pixels per module. The decode below shows that the
        // result is still readable.
        const QImage img = QrCodeImage::render(payload, 180, 10);
        QCOMPARE(img.size(), QSize(180, 180));
        // Quiet margin white, first finder module black.
        QCOMPARE(img.pixelColor(9, 9), QColor(Qt::white));
        QCOMPARE(img.pixelColor(10, 10), QColor(Qt::black));
        const Decoded d = decodeQr(img);
        QCOMPARE(d.text, payload);
        QCOMPARE(d.ecLevel, QStringLiteral("L"));
    }

    void pinAndQr_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // Takes one dialog through its states: PIN, a knocking sender, the QR code and "Cancel".
    void pinAndQr()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The name is part of the QR payload compared further down, so the test waits for it
        // before it opens the dialog.
        QTRY_COMPARE_WITH_TIMEOUT(shell.page.core()._deviceName, QStringLiteral("Oslo-4821"), 3000);
        const OceanTheme &colours = OceanTheme::forBrightness(dark);

        shell.page.core()._pin = QStringLiteral("4821");
        shell.page._showPinDialog();
        // The item can be missing until the dialog's content is created, so each poll checks for
        // null before it asks for visibility.
        QTRY_VERIFY_WITH_TIMEOUT(shell.item("pinText") && shell.item("pinText")->isVisible(), 3000);
        QVERIFY(shell.page._pinDialogContext);
        QCOMPARE(shell.item("pinText")->property("text").toString(), QStringLiteral("4821"));
        QCOMPARE(shell.item("pinStatusText")->property("text").toString(),
                 QStringLiteral("Share this PIN with the sender"));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "pinDialog"), 2000);
        QImage img = grab(window);
        QVERIFY(save(img, "pin_dialog_pin_" + theme));
        const QRect pinRect = sceneRect(shell.item("pinText"));
        // The wide tolerance of 30 allows for the blended edges of antialiased digits.
        QVERIFY(anyPixelNear(img, pinRect, colours.accent, 30));

        // A sender knocks: the status line names it in the success colour.
        shell.page.core()._senderName = QStringLiteral("Pixel 8");
        // Assigning a core field directly does not reach the QML side by itself; redraw() passes
        // it on. The compare follows without a wait, so the text has to be updated by the time
        // redraw() returns.
        shell.page.redraw();
        QCOMPARE(shell.item("pinStatusText")->property("text").toString(), QStringLiteral("Pixel 8 is connecting..."));

        // The toggle shows the QR code, which carries the payload.
        QQuickItem *toggle = shell.item("qrToggleButton");
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(toggle).center());
        QVERIFY(shell.page._showQr);
        QQuickItem *qr = shell.item("qrImage");
        // Status 1 is Image.Ready. The item can be visible while its picture is still loading, and
        // a grab at that point would hold no code.
        QTRY_VERIFY_WITH_TIMEOUT(qr && qr->isVisible() && qr->property("status").toInt() == 1, 3000);
        QVERIFY(!shell.item("pinText")->isVisible());
        img = grab(window);
        QVERIFY(save(img, "pin_dialog_qr_" + theme));
        const QRect qrRect = sceneRect(qr);
        QCOMPARE(qrRect.size(), QSize(180, 180));
        // The crop takes 8 pixels of the dialog on each side, 196 by 196 in all, so the code has
        // to be readable against its surroundings in both themes.
        const Decoded d = decodeQr(img.copy(qrRect.adjusted(-8, -8, 8, 8)));
        QCOMPARE(d.text,
                 QStringLiteral("{\"name\":\"Oslo-4821\",\"ip\":\"192.168.1.20\",\"port\":4567,\"pin\":\"4821\"}"));
        QCOMPARE(d.ecLevel, QStringLiteral("L"));

        // "Cancel" closes the dialog and turns the QR code off again.
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(shell.item("pinCancelButton")).center());
        // Closing takes effect through the event loop, so the flag is polled. The QR switch, the
        // sender name and the dialog context are checked without a wait and have to be cleared by
        // then.
        QTRY_VERIFY_WITH_TIMEOUT(!shell.page.core().pairing()._pinDialogOpen, 2000);
        QVERIFY(!shell.page._showQr);
        QVERIFY(shell.page.senderName().isEmpty());
        QVERIFY(!shell.page._pinDialogContext);
    }

    // Too many wrong PINs: the dialog says that pairing is paused, why,
    // for how long and how to end it; a shut-out sender is named as such.
    void pausedAndShutOut_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void pausedAndShutOut()
    {
        QFETCH(bool, dark);
        const QString theme = dark ? "dark" : "light";
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The test clock is set before the pause is computed from it. On the real clock a second
        // could pass in between, and the exact time in the text below would no longer match.
        AppClock::setForTest(QDateTime(QDate(2026, 3, 1), QTime(12, 0)));

        shell.page.core()._pin = QStringLiteral("4821");
        shell.page._showPinDialog();
        QTRY_VERIFY_WITH_TIMEOUT(shell.item("pinText") && shell.item("pinText")->isVisible(), 3000);
        QVERIFY(!shell.item("pinPausedNote")->isVisible());

        // 272,000 ms are 272 seconds, or 4 minutes and 32 seconds, shown as 4:32.
        shell.page.core().pairing()._pinLockedUntilMs = AppClock::nowMs() + 272'000;
        shell.page.redraw();
        QTRY_VERIFY_WITH_TIMEOUT(shell.item("pinPausedNote")->isVisible(), 2000);
        QCOMPARE(shell.item("pinPausedText")->property("text").toString(),
                 QStringLiteral("Pairing paused for 4:32 after too many wrong PINs. "
                                "Turn receive mode off and on to resume now."));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "pinDialog"), 2000);
        QImage img = grab(window);
        QVERIFY(save(img, "pin_dialog_paused_" + theme));
        const QRect note = sceneRect(shell.item("pinPausedNote"));
        // right() and bottom() are the last pixels of the note, so they must be strictly less than
        // the window's size.
        QVERIFY(note.left() >= 0 && note.right() < window->width() && note.bottom() < window->height());

        // The pause ends: the note goes at the next tick.
        AppClock::advanceForTest(272'000);
        QTRY_VERIFY_WITH_TIMEOUT(!shell.item("pinPausedNote")->isVisible(), 3000);

        // The sender shown guessed too often.
        shell.page.core()._senderName = QStringLiteral("Pixel 8");
        // The shut-out goes by address: the knocking address must be the one whose wrong PIN count
        // has reached the limit. The name only fills in the message.
        shell.page.core().pairing()._knockIp = QStringLiteral("192.168.1.31");
        shell.page.core().pairing()._wrongPinsByIp.insert(QStringLiteral("192.168.1.31"),
                                                          PairingService::kMaxWrongPinsPerAddress);
        shell.page.redraw();
        QCOMPARE(shell.item("pinStatusText")->property("text").toString(),
                 QStringLiteral("Pixel 8 entered too many wrong PINs and cannot pair until receive mode is "
                                "turned off and on."));
        img = grab(window);
        QVERIFY(save(img, "pin_dialog_shut_out_" + theme));
        // Later tests run on the real clock again.
        AppClock::resetForTest();
    }

    void connectedAndTapOutside_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void connectedAndTapOutside()
    {
        QFETCH(bool, dark);
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const OceanTheme &colours = OceanTheme::forBrightness(dark);

        shell.page.core()._pin = QStringLiteral("4821");
        shell.page.core()._senderName = QStringLiteral("Pixel 8");
        shell.page.core()._senderIp = QStringLiteral("192.168.1.31");
        // Set before the dialog is shown, so it opens directly on the connected content and never
        // needs the PIN page.
        shell.page.core()._senderConnected = true;
        shell.page._showPinDialog();
        QTRY_VERIFY_WITH_TIMEOUT(shell.item("disconnectButton") && shell.item("disconnectButton")->isVisible(), 3000);
        QCOMPARE(shell.item("connectedSenderName")->property("text").toString(), QStringLiteral("Pixel 8"));
        QVERIFY(!shell.item("pinText")->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "pinDialog"), 2000);
        const QImage img = grab(window);
        QVERIFY(save(img, QStringLiteral("pin_dialog_connected_") + (dark ? "dark" : "light")));
        QVERIFY(anyPixelNear(img, sceneRect(shell.item("disconnectButton")), colours.buttonBackground, 10));

        // A tap outside closes it; the PIN is replaced.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(6, window->height() - 6));
        QTRY_VERIFY_WITH_TIMEOUT(!shell.page.core().pairing()._pinDialogOpen, 2000);
        // Closing the dialog while a sender is connected also ends the connection.
        QVERIFY(!shell.page.core()._senderConnected);
        QVERIFY(shell.page.pin().size() == 4);
    }

    void classify_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width"); // 0: the window's own width
        QTest::newRow("light") << false << 0;
        QTest::newRow("dark") << true << 0;
        // The row name becomes part of the PNG's file name, so it has to be unique and valid
        // there.
        QTest::newRow("narrow_light") << false << 360;
    }

    void classify()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The window is narrowed before the dialog opens, so the dialog is laid out for that width
        // from the start.
        if (width > 0)
            window->setWidth(width);

        shell.page._showSaveDeviceDialog(QStringLiteral("Pixel 8"), QStringLiteral("192.168.1.31"),
                                         QStringLiteral("android"));
        QTRY_VERIFY_WITH_TIMEOUT(shell.item("classifySaved") && shell.item("classifySaved")->isVisible(), 3000);
        // A QML popup is a QObject but not a QQuickItem, so it is searched for as a plain QObject.
        QObject *dialog = window->findChild<QObject *>(QStringLiteral("classifyDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 2000);
        const QImage img = grab(window);
        QVERIFY(save(img, QStringLiteral("classify_dialog_") + QTest::currentDataTag()));
        // The dialog and both options stay inside the window.
        for (const char *name : {"classifyMyDevice", "classifySaved", "classifyDecideLater"}) {
            const QRect r = sceneRect(shell.item(name));
            // Keeps a 16-pixel margin on both sides. In the 360-pixel window an item may cover
            // columns 16 to 343, at most 328 pixels.
            QVERIFY2(r.left() >= 16 && r.right() < window->width() - 16, name);
        }

        // A tap outside does not close it; "Saved" does, and saves.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(6, window->height() - 6));
        QVERIFY(dialog->property("opened").toBool());
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(shell.item("classifySaved")).center());
        QTRY_VERIFY_WITH_TIMEOUT(TrustedDeviceService::isTrusted(QStringLiteral("Pixel 8")), 2000);
        // The "Saved" choice is stored as the type "friend", not under its label.
        QCOMPARE(TrustedDeviceService::getType(QStringLiteral("Pixel 8")), QStringLiteral("friend"));
        // The item has to be gone altogether, not just hidden.
        QTRY_VERIFY_WITH_TIMEOUT(!shell.item("classifySaved"), 2000);
    }

    // Pairing under the name of a saved device: the question names it and
    // says that saving replaces it; "Decide Later" keeps it as it was.
    void classifyReplacing()
    {
        ShellHarness shell(false);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        TrustedDeviceService::add(QStringLiteral("Pixel 8"), QStringLiteral("Pixel 8"), QStringLiteral("mydevice"));
        TrustedDeviceService::updateLastIp(QStringLiteral("Pixel 8"), QStringLiteral("192.168.1.40"));
        const QString before = PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QString());

        // Same name as the saved device but another address, so the replacing note has to be
        // triggered by the name.
        shell.page._showSaveDeviceDialog(QStringLiteral("Pixel 8"), QStringLiteral("192.168.1.31"),
                                         QStringLiteral("android"));
        QTRY_VERIFY_WITH_TIMEOUT(
            shell.item("classifyReplacingNote") && shell.item("classifyReplacingNote")->isVisible(), 3000);
        QVERIFY(shell.item("classifyReplacingText")
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("You already have a saved device called Pixel 8.")));
        QObject *dialog = window->findChild<QObject *>(QStringLiteral("classifyDialog"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 2000);
        QVERIFY(save(grab(window), QStringLiteral("classify_dialog_replacing_light")));
        const QRect later = sceneRect(shell.item("classifyDecideLater"));
        // The note makes the dialog taller, so its lowest button is checked against the window's
        // bottom edge.
        QVERIFY(later.bottom() < window->height());
        QTest::mouseClick(window, Qt::LeftButton, {}, later.center());
        QTRY_VERIFY_WITH_TIMEOUT(!shell.item("classifySaved"), 2000);
        QCOMPARE(PreferencesStore::getString(TrustedDeviceService::prefKey).value_or(QString()), before);
    }
};

// Creates the GUI application that the windows need. The .moc file is included because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestPinDialogRender)
#include "test_pin_dialog_render.moc"

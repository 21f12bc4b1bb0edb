// The peers' notice dialogs in the real root view, offscreen, in both themes
// and at the narrowest window: "Connection ended" and "Connection time
// updated", one of each however many notices come. Frames are saved as PNGs
// under the build folder.

#include "test_main_page_state_fixture.h"

#include "platform/preferences_store.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// The item's own rectangle mapped to scene coordinates and rounded to whole pixels. The mouse
// clicks and the pixel lookups in checkDialog use the result directly, so the lookups rely on a
// device pixel ratio of 1.
QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

// Compares red, green and blue separately and ignores alpha. The bound is inclusive: with a
// tolerance of 12, a red of 100 matches 112 but not 113.
bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Each data row gets a fresh preferences file from init() and its own ShellHarness inside
// notices(). The warning log is shared by the whole run and checked after each row.
class TestPresenceDialogsRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Incremented before use, so the first row opens prefs-1.sqlite and no row sees the values of
    // an earlier one.
    int prefsFile = 0;
    std::unique_ptr<QmlWarningLog> qmlWarnings;

    static QImage grab(QQuickWindow *window)
    {
        // The spy must exist before update() asks for a frame, or the swap could be missed. The
        // result of the wait is ignored: after 3 seconds without a swap the grab is made anyway.
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        swapped.wait(3000);
        return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
    }

    // Searches all descendants of the window by objectName and gives null when there is none.
    // checkDialog uses the result unchecked, so the dialog must exist before it is called.
    static QObject *popup(ShellHarness &shell, const char *name)
    {
        return shell.window()->findChild<QObject *>(QLatin1String(name));
    }

    // A popup's "opened" turns true only when its enter transition has ended, so waiting for it
    // keeps half-faded dialogs out of the frames.
    static bool opened(ShellHarness &shell, const char *name)
    {
        QObject *p = popup(shell, name);
        return p && p->property("opened").toBool();
    }

    // "visible" stays true through the exit transition, so its turning false means that the dialog
    // has closed completely.
    static bool visible(ShellHarness &shell, const char *name)
    {
        QObject *p = popup(shell, name);
        return p && p->property("visible").toBool();
    }

    // The dialog's frame lies inside the window, its text and button inside
    // the frame, the button below the text; the button is filled with the
    // accent colour; the text reads `text`.
    static void checkDialog(ShellHarness &shell, const QImage &img, const char *base, const QString &text, bool dark)
    {
        const QByteArray name(base);
        QQuickItem *frame = qobject_cast<QQuickItem *>(popup(shell, base)->property("background").value<QObject *>());
        // A failed check here returns from checkDialog only; the failure is recorded, but
        // notices() carries on with its next step.
        QVERIFY(frame);
        QQuickItem *label = shell.item(name + "Text");
        QQuickItem *ok = shell.item(name + "Ok");
        QVERIFY(label && ok);
        QCOMPARE(label->property("text").toString(), text);
        const QRect f = sceneRect(frame), t = sceneRect(label), b = sceneRect(ok);
        const QRect window(QPoint(0, 0), shell.window()->size());
        QVERIFY2(window.contains(f),
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height())));
        QVERIFY(f.contains(t));
        QVERIFY(f.contains(b));
        // QRect::bottom() is top + height - 1: a text at 100 with height 20 ends at 119, so a
        // button starting at 119 or lower passes.
        QVERIFY(b.top() >= t.bottom());
        QCOMPARE(frame->property("radius").toReal(), 16.0);
        const OceanTheme &colours = OceanTheme::forBrightness(dark);
        QVERIFY(near(img.pixelColor(b.left() + 6, b.center().y()), colours.accent, 12));
        // Sampled at the middle of the top edge, where the rounded corners cannot reach.
        QVERIFY(near(img.pixelColor(f.center().x(), f.top() + 8), colours.surface, 12));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QVERIFY(QDir().mkpath(QStringLiteral(WN_SCREENS_DIR)));
        qmlWarnings = std::make_unique<QmlWarningLog>();
    }

    void init()
    {
        PreferencesStore::resetForTest();
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
    }

    void cleanup()
    {
        PreferencesStore::resetForTest();
        // The shell is local to notices() and already destroyed here, so warnings raised while it
        // was torn down count too.
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    void notices_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("width"); // 0: the window's own width
        QTest::newRow("light") << false << 0;
        QTest::newRow("dark") << true << 0;
        QTest::newRow("narrow_dark") << true << 360;
    }

    void notices()
    {
        QFETCH(bool, dark);
        QFETCH(int, width);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (width > 0)
            window->setWidth(width);

        // "Connection ended".
        shell.page.tellConnectionEnded(QStringLiteral("Pixel 8 of Ingrid Marie Haugen-Solberg"));
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "disconnectDialog"), 3000);
        QImage img = grab(window);
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR "/presence_disconnect_") + tag + ".png"));
        checkDialog(shell, img, "disconnectDialog",
                    QStringLiteral("Pixel 8 of Ingrid Marie Haugen-Solberg has disconnected."), dark);
        QTest::mouseClick(window, Qt::LeftButton, {}, sceneRect(shell.item("disconnectDialogOk")).center());
        QTRY_VERIFY_WITH_TIMEOUT(!visible(shell, "disconnectDialog"), 2000);
        QVERIFY(!shell.page._disconnectDialogOpen);

        // "Connection time updated": a second notice while it shows changes
        // its text; there is still one dialog.
        shell.page.tellConnectionTimeUpdated(QStringLiteral("Bergen"), 45);
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "timeAdjustDialog"), 3000);
        shell.page.tellConnectionTimeUpdated(QStringLiteral("Bergen"), 90);
        // A second dialog stacked on the first would bring a second text item with this name.
        QCOMPARE(ShellHarness::items(window, QStringLiteral("timeAdjustDialogText")).size(), 1);
        img = grab(window);
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR "/presence_time_adjust_") + tag + ".png"));
        checkDialog(shell, img, "timeAdjustDialog", QStringLiteral("Bergen set the connection window to 1h 30m."),
                    dark);

        // A tap outside closes it; the next notice opens it again.
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(6, window->height() - 6));
        QTRY_VERIFY_WITH_TIMEOUT(!visible(shell, "timeAdjustDialog"), 2000);
        QVERIFY(!shell.page._timeAdjustDialogOpen);
        // 120 minutes must read "2h", with no minutes part, whereas 90 gave "1h 30m".
        shell.page.tellConnectionTimeUpdated(QStringLiteral("Bergen"), 120);
        QTRY_VERIFY_WITH_TIMEOUT(opened(shell, "timeAdjustDialog"), 3000);
        QCOMPARE(shell.item("timeAdjustDialogText")->property("text").toString(),
                 QStringLiteral("Bergen set the connection window to 2h."));
    }
};

QTEST_MAIN(TestPresenceDialogsRender)
#include "test_presence_dialogs_render.moc"

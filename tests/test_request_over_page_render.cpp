// An incoming file's question over whatever page the window shows: the real
// root view offscreen, with the settings page or a conversation pushed over
// the main page, the "Incoming File" dialog opened on top of it. Frames are
// saved as PNGs under the build folder. A request answered elsewhere (a
// desktop notice's Decline) closes its dialog.

#include "coro_test.h"
#include "test_main_page_state_fixture.h"

#include "platform/preferences_store.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

QRect sceneRect(QQuickItem *item)
{
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect();
}

} // namespace

class TestRequestOverPageRender : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    int prefsFile = 0;
    std::unique_ptr<QmlWarningLog> qmlWarnings;

    static QImage grab(QQuickWindow *window)
    {
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        window->update();
        swapped.wait(3000);
        return window->grabWindow().convertToFormat(QImage::Format_ARGB32);
    }

    static QObject *dialog(ShellHarness &shell)
    {
        return shell.window()->findChild<QObject *>(QStringLiteral("fileRequestDialog"));
    }

    static bool dialogOpened(ShellHarness &shell)
    {
        QObject *d = dialog(shell);
        return d && d->property("opened").toBool();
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
        const QString warnings = qmlWarnings->take();
        QVERIFY2(warnings.isEmpty(), qPrintable("QML warnings:\n" + warnings));
    }

    void requestOverAnotherPage_data()
    {
        QTest::addColumn<QString>("under"); // the page shown when the offer comes
        QTest::addColumn<bool>("dark");
        QTest::newRow("settings_light") << "settings" << false;
        QTest::newRow("conversation_dark") << "conversation" << true;
    }

    void requestOverAnotherPage()
    {
        QFETCH(QString, under);
        QFETCH(bool, dark);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        ShellHarness shell(dark);
        QQuickWindow *window = shell.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *stack = shell.item("pageStack");
        QVERIFY(stack);

        if (under == QLatin1String("settings"))
            shell.page.openSettingsPage();
        else
            QVERIFY(shell.page.openConnectionPage(
                {QStringLiteral("Tromso"), std::nullopt, QStringLiteral("192.168.1.30"), false, 4567, {}}));
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 2, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!stack->property("busy").toBool(), 3000);

        QList<int> requests;
        connect(&shell.page, &MainPageState::fileRequestDialogRequested, this, [&](int id) { requests.append(id); });
        std::optional<IncomingAnswer> answer;
        [](MainPageState *page, std::optional<IncomingAnswer> *out) -> QCoro::Task<> {
            IncomingQuestion question;
            question.senderName = QStringLiteral("Bergen");
            question.senderIp = QStringLiteral("192.168.1.44");
            question.fileName = QStringLiteral("holiday-photos.zip");
            question.size = 48'500'000;
            const IncomingAnswer got = co_await page->askFileRequest(question);
            *out = got;
        }(&shell.page, &answer);
        QCOMPARE(requests.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(dialogOpened(shell), 3000);

        const QImage img = grab(window);
        QVERIFY(img.save(QStringLiteral(WN_SCREENS_DIR "/request_over_") + tag + ".png"));
        // The page stays where it was, under the dialog, which lies inside
        // the window with its buttons.
        QCOMPARE(stack->property("depth").toInt(), 2);
        QQuickItem *frame = qobject_cast<QQuickItem *>(dialog(shell)->property("background").value<QObject *>());
        QVERIFY(frame);
        const QRect f = sceneRect(frame);
        QVERIFY(QRect(QPoint(0, 0), window->size()).contains(f));
        QQuickItem *accept = shell.item("fileRequestAccept");
        QVERIFY(accept && f.contains(sceneRect(accept)));
        // The name as the dialog shows it, kept apart from the text around it.
        QCOMPARE(shell.item("fileRequestName")->property("text").toString(),
                 QStringLiteral("\u2066holiday-photos.zip\u2069"));

        // Answered elsewhere (a notice's Decline): the dialog closes, and
        // the answer is the notice's.
        shell.page._answerFileRequest(requests[0], false, false);
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 3000);
        QCOMPARE(answer->accepted, std::optional<bool>(false));
        QTRY_VERIFY_WITH_TIMEOUT(!dialog(shell) || !dialog(shell)->property("visible").toBool(), 3000);
        QCOMPARE(stack->property("depth").toInt(), 2);
    }
};

QTEST_MAIN(TestRequestOverPageRender)
#include "test_request_over_page_render.moc"

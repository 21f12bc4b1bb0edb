/*
 * Runs the QML toast layer in a real window and checks what the user sees and what a click
 * reaches. init() builds a new service, engine and window for each test, and cleanup() takes them
 * down again. A test acts only through the service, published to QML as "toasts", and through
 * mouse clicks; it then waits for items named "toast" and reads their geometry, text or order. The
 * button in the page counts its own clicks, which shows whether a click went through the layer.
 */
#include "test_main_page_state_fixture.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QSignalSpy>

// The toast layer as drawn: stacking, input pass-through, tap anywhere, and
// a long message that stays inside the window.
class TestToastOverlay : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void plainToastLetsClicksThroughToButtonBeneath();
    void tappableToastTakesTapAnywhereOnce();
    void laterToastIsDrawnAbove();
    void longMessageWrapsInsideWindow();
    void arrowOnlyOnTappableToast();

private:
    QList<QQuickItem *> toastItems() const;
    QQuickItem *childNamed(QQuickItem *root, const QString &name) const;

    std::unique_ptr<ThemeController> m_theme;
    std::unique_ptr<ToastService> m_toasts;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
    // Not owned: it belongs to the window's object tree, so it dangles once cleanup() resets
    // m_window, until init() finds the next one.
    QObject *m_button = nullptr;
};

void TestToastOverlay::init()
{
    m_theme = std::make_unique<ThemeController>(false, nullptr);
    m_toasts = std::make_unique<ToastService>();
    m_engine = std::make_unique<QQmlEngine>();
    // Both names must be in the context before create(), because bindings look them up as the
    // objects are built. The context does not take ownership.
    m_engine->rootContext()->setContextProperty(QStringLiteral("ocean"), m_theme.get());
    m_engine->rootContext()->setContextProperty(QStringLiteral("toasts"), m_toasts.get());
    // A page with a button right where a toast box sits, and the toast layer
    // above it, as the root view stacks them.
    QQmlComponent component(m_engine.get());
    // The URL passed with the text is the base for the relative import "components". The button
    // covers x 100 to 300 and y 270 to 330, so its centre is (200, 300), the point the tests
    // click.
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls.Basic
        import "components"
        Window {
            width: 400; height: 600; visible: true
            Button {
                objectName: "pageButton"
                property int clicks: 0
                anchors.centerIn: parent
                width: 200; height: 60
                text: "Beneath"
                onClicked: clicks++
            }
            ToastOverlay { anchors.fill: parent; z: 1000 }
        }
    )",
                      QUrl(QStringLiteral("qrc:/Wispernest/toast_overlay_test.qml")));
    QObject *root = component.create();
    QVERIFY2(root, qPrintable(component.errorString()));
    m_window.reset(qobject_cast<QQuickWindow *>(root));
    QVERIFY(m_window);
    // Clicks and animations need a window that is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_button = m_window->findChild<QObject *>(QStringLiteral("pageButton"));
    QVERIFY(m_button);
}

void TestToastOverlay::cleanup()
{
    // The reverse of the order in init(): the items and their bindings go first, while the engine
    // and the two context objects they refer to still exist.
    m_window.reset();
    m_engine.reset();
    m_toasts.reset();
    m_theme.reset();
}

QList<QQuickItem *> TestToastOverlay::toastItems() const
{
    // Collected anew on each call, so a QTRY macro around it sees items come and go.
    return ShellHarness::items(m_window.get(), QStringLiteral("toast"));
}

// Depth-first search below root, which is not tested itself. It walks the visual tree, which need
// not match QObject parentage. Returns null if nothing has the name.
QQuickItem *TestToastOverlay::childNamed(QQuickItem *root, const QString &name) const
{
    for (QQuickItem *c : root->childItems()) {
        if (c->objectName() == name)
            return c;
        if (QQuickItem *found = childNamed(c, name))
            return found;
    }
    return nullptr;
}

void TestToastOverlay::plainToastLetsClicksThroughToButtonBeneath()
{
    m_toasts->add(QStringLiteral("A device was removed from your trusted list"));
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 1, 2000);
    QQuickItem *box = childNamed(toastItems().first(), QStringLiteral("toastBox"));
    QVERIFY(box);
    // Fully shown, and the box really covers the button's centre.
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().first()->opacity(), 1.0, 2000);
    const QPointF centre = box->mapToScene(QPointF(box->width() / 2, box->height() / 2));
    // The click below proves something only if the box lies over the button. The tolerance of one
    // pixel allows for half sizes.
    QVERIFY(qAbs(centre.x() - 200) < 1 && qAbs(centre.y() - 300) < 1);

    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(200, 300));
    QTRY_COMPARE_WITH_TIMEOUT(m_button->property("clicks").toInt(), 1, 2000);
    QCOMPARE(m_toasts->count(), 1); // the toast is untouched
}

void TestToastOverlay::tappableToastTakesTapAnywhereOnce()
{
    int runs = 0;
    m_toasts->add(QStringLiteral("Received: photo.jpg"), [&] { ++runs; });
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 1, 2000);

    // Far from the box, in a corner of the window.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(10, 590));
    // Compared without waiting, so the action must run while the click is being delivered.
    QCOMPARE(runs, 1);
    QCOMPARE(m_button->property("clicks").toInt(), 0);
    // Fading out: a second tap neither runs the action again nor is eaten.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, QPoint(200, 300));
    QCOMPARE(runs, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_button->property("clicks").toInt(), 1, 2000);
    // The fade-out ends on the service's own timer (the clock is not moved
    // here), as in the running app.
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 0, 3000);
}

void TestToastOverlay::laterToastIsDrawnAbove()
{
    m_toasts->add(QStringLiteral("first"));
    m_toasts->add(QStringLiteral("second"));
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 2, 2000);
    QQuickItem *layer = toastItems().first()->parentItem();
    // Painting order is the order of the layer's children (same z).
    QStringList painted;
    // The layer may hold other children, so only those named "toast" are counted.
    for (QQuickItem *child : layer->childItems()) {
        if (child->objectName() == QLatin1String("toast"))
            painted << childNamed(child, QStringLiteral("toastText"))->property("text").toString();
    }
    QCOMPARE(painted, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    for (QQuickItem *child : toastItems())
        QCOMPARE(child->z(), 0.0);
}

void TestToastOverlay::longMessageWrapsInsideWindow()
{
    // 10 + 6 * 35 + 4 = 224 characters, too many for one line in a window 400 wide.
    const QString message = QStringLiteral("Received: ")
                            + QString(QStringLiteral("a very long file name that goes on ")).repeated(6) + ".pdf";
    // The empty action makes the toast tappable, so the layout is checked with the arrow shown.
    m_toasts->add(message, [] {});
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 1, 2000);
    QQuickItem *box = childNamed(toastItems().first(), QStringLiteral("toastBox"));
    QQuickItem *text = childNamed(toastItems().first(), QStringLiteral("toastText"));
    QVERIFY(box->width() < m_window->width());
    QVERIFY(text->property("lineCount").toInt() > 1);
    // The width alone would not show a box that is narrow enough but hangs over an edge.
    const QRectF inScene = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    QVERIFY(inScene.left() >= 0 && inScene.right() <= m_window->width());

    // A short message keeps a box only as wide as its text.
    m_toasts->clear();
    m_toasts->add(QStringLiteral("Sent!"));
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 1, 2000);
    QQuickItem *small = childNamed(toastItems().first(), QStringLiteral("toastBox"));
    QVERIFY(small->width() < 150);
    QCOMPARE(childNamed(toastItems().first(), QStringLiteral("toastText"))->property("lineCount").toInt(), 1);
}

void TestToastOverlay::arrowOnlyOnTappableToast()
{
    m_toasts->add(QStringLiteral("plain"));
    m_toasts->add(QStringLiteral("with action"), [] {});
    QTRY_COMPARE_WITH_TIMEOUT(toastItems().size(), 2, 2000);
    // One snapshot for both lookups. Index 0 is the plain toast only because the items come in the
    // order of adding.
    const auto items = toastItems();
    QQuickItem *plainArrow = childNamed(items[0], QStringLiteral("toastArrow"));
    QQuickItem *tapArrow = childNamed(items[1], QStringLiteral("toastArrow"));
    QVERIFY(!plainArrow->isVisible());
    QVERIFY(tapArrow->isVisible());
    QCOMPARE(tapArrow->opacity(), 0.7);
}

// Starts a GUI application, which the window needs.
QTEST_MAIN(TestToastOverlay)
#include "test_toast_overlay.moc"

// Pointer gestures the control channel's "tap" cannot make: a long press, a
// right click and a swipe to the left (and a plain tap), on a visible item
// found by its objectName and, to pick one of many list rows whatever their
// order in the item tree, the value of one of its properties. They stand in for a person's hand on the history page.

#include "test_facts.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {

bool visibleInWindow(QQuickItem *item)
{
    if (!item->window() || !item->window()->isVisible())
        return false;
    for (QQuickItem *p = item; p; p = p->parentItem())
        if (!p->isVisible() || p->opacity() <= 0.0)
            return false;
    return true;
}

void collect(QQuickItem *root, const QString &name, QList<QQuickItem *> &out)
{
    if (root->objectName() == name && visibleInWindow(root))
        out.append(root);
    for (QQuickItem *child : root->childItems())
        collect(child, name, out);
}

// "gesture" {objectName, kind: "tap" | "longPress" | "rightClick" | "swipeLeft",
// property?, value?}: performs the gesture on the first visible item named
// `objectName` whose `property` (when given) reads `value`. A swipe moves
// 70% of the item's width to the left in ten steps.
const TestFacts::Registration gestureFact(QStringLiteral("gesture"), [](const QJsonValue &args) -> QJsonValue {
    const QJsonObject a = args.toObject();
    const QString name = a.value(QStringLiteral("objectName")).toString();
    const QString kind = a.value(QStringLiteral("kind")).toString();
    const QString property = a.value(QStringLiteral("property")).toString();
    const QString value = a.value(QStringLiteral("value")).toVariant().toString();

    QQuickItem *target = nullptr;
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        auto *window = qobject_cast<QQuickWindow *>(w);
        if (!window)
            continue;
        QList<QQuickItem *> found;
        collect(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem(), name,
                found);
        for (QQuickItem *item : found) {
            if (property.isEmpty() || item->property(property.toUtf8().constData()).toString() == value) {
                target = item;
                break;
            }
        }
        if (target)
            break;
    }
    if (!target)
        throw TestFacts::Error{QStringLiteral("no visible item \"%1\" with %2 = \"%3\"").arg(name, property, value)};

    QQuickWindow *window = target->window();
    const QPoint centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    if (kind == QLatin1String("tap")) {
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
    } else if (kind == QLatin1String("rightClick")) {
        QTest::mouseClick(window, Qt::RightButton, Qt::NoModifier, centre);
    } else if (kind == QLatin1String("longPress")) {
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, centre);
        QTest::qWait(1200);
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, centre);
    } else if (kind == QLatin1String("swipeLeft")) {
        const int distance = int(target->width() * 0.7);
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, centre);
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(window, centre - QPoint(distance * step / 10, 0), 15);
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, centre - QPoint(distance, 0), 15);
    } else {
        throw TestFacts::Error{QStringLiteral("unknown gesture \"%1\"").arg(kind)};
    }
    return QJsonObject{{QStringLiteral("x"), centre.x()}, {QStringLiteral("y"), centre.y()}};
});

} // namespace

// Facts for the settings page: a stand-in for the native folder picker,
// which no driver can reach, and scrolling the page to one of its items.

#include "test_facts.h"

#include "ui/settings_page/settings_page_state.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

SettingsPageState *settingsPage()
{
    if (!SettingsPageState::_instance)
        throw TestFacts::Error{QStringLiteral("no settings page shown")};
    return SettingsPageState::_instance;
}

QQuickItem *findItem(const QString &name)
{
    for (QWindow *w : QGuiApplication::topLevelWindows()) {
        auto *window = qobject_cast<QQuickWindow *>(w);
        if (!window)
            continue;
        std::function<QQuickItem *(QQuickItem *)> walk = [&](QQuickItem *i) -> QQuickItem * {
            if (i->objectName() == name && i->isVisible())
                return i;
            for (QQuickItem *c : i->childItems())
                if (QQuickItem *found = walk(c))
                    return found;
            return nullptr;
        };
        if (QQuickItem *found = walk(window->contentItem()))
            return found;
    }
    return nullptr;
}

// "answerFolderPicker" path: the folder picker the settings page opened
// answers with `path` (as a person choosing that folder would). Changes
// state: it stands in for the native picker.
const TestFacts::Registration pickerFact(QStringLiteral("answerFolderPicker"),
                                         [](const QJsonValue &args) -> QJsonValue {
                                             SettingsPageState *page = settingsPage();
                                             const int request = page->openFolderPickerRequest();
                                             if (request < 0)
                                                 throw TestFacts::Error{QStringLiteral("no folder picker open")};
                                             page->_answerFolderPicker(request, args.toString());
                                             Q_EMIT page->dialogCloseRequested(request);
                                             return QJsonValue::Null;
                                         });

// "settingsReveal" objectName: scrolls the settings page so that the item
// is in view (taps land only inside the window).
const TestFacts::Registration revealFact(QStringLiteral("settingsReveal"), [](const QJsonValue &args) -> QJsonValue {
    QQuickItem *scroller = findItem(QStringLiteral("settingsScroll"));
    QQuickItem *target = findItem(args.toString());
    if (!scroller || !target)
        throw TestFacts::Error{QStringLiteral("no settings page or no \"%1\"").arg(args.toString())};
    auto *content = scroller->property("contentItem").value<QQuickItem *>();
    const qreal y = target->mapToItem(content, QPointF()).y();
    const qreal maxY = std::max(0.0, scroller->property("contentHeight").toReal() - scroller->height());
    scroller->setProperty("contentY", std::clamp(y - 80, 0.0, maxY));
    return QJsonValue::Null;
});

} // namespace

// Facts about files handed to the app from the desktop.

#include "control_server.h"
#include "test_facts.h"
#include "ui/carried/carried_files.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QQuickWindow>

namespace {

// "carriedFiles": the paths of the carried files, in order.
const TestFacts::Registration carriedFact(QStringLiteral("carriedFiles"), [](const QJsonValue &) -> QJsonValue {
    return QJsonArray::fromStringList(CarriedFiles::instance()->paths());
});

// "mainWindowState": whether the main window is shown, minimized and active.
const TestFacts::Registration windowStateFact(QStringLiteral("mainWindowState"), [](const QJsonValue &) -> QJsonValue {
    QQuickWindow *w = testhost::mainWindow();
    if (!w)
        throw TestFacts::Error{QStringLiteral("no main window")};
    return QJsonObject{{u"visible"_qs, w->isVisible()},
                       {u"minimized"_qs, bool(w->windowStates() & Qt::WindowMinimized)},
                       {u"active"_qs, w->isActive()}};
});

// "minimizeWindow": minimizes the main window, standing in for the window
// manager's button that no driver can reach.
const TestFacts::Registration minimizeFact(QStringLiteral("minimizeWindow"), [](const QJsonValue &) -> QJsonValue {
    QQuickWindow *w = testhost::mainWindow();
    if (!w)
        throw TestFacts::Error{QStringLiteral("no main window")};
    w->setWindowStates(w->windowStates() | Qt::WindowMinimized);
    return bool(w->windowStates() & Qt::WindowMinimized);
});

} // namespace

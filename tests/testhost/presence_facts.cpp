// Facts about presence for end-to-end drivers: who the main page shows
// online, the scanner's state, and a stand-in for the settings page's rename
// (which arrives with the settings page).

#include "test_facts.h"

#include "presence/scanner_service.h"
#include "ui/main_page/main_page_state.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

MainPageState *page()
{
    if (!MainPageState::_instance)
        throw TestFacts::Error{QStringLiteral("no main page shown")};
    return MainPageState::_instance;
}

// "onlineTrusted": saved device name -> address the main page shows online.
const TestFacts::Registration onlineFact(QStringLiteral("onlineTrusted"), [](const QJsonValue &) -> QJsonValue {
    return QJsonObject::fromVariantMap(page()->core()._onlineTrusted);
});

// "scanner": whether the scan window is open and the heartbeat targets.
const TestFacts::Registration scannerFact(QStringLiteral("scanner"), [](const QJsonValue &) -> QJsonValue {
    QJsonObject targets;
    for (const QString &name : ScannerService::heartbeatTargetNames())
        targets.insert(name, ScannerService::heartbeatTarget(name).value_or(QString()));
    return QJsonObject{{QStringLiteral("windowOpen"), ScannerService::isRunning()},
                       {QStringLiteral("heartbeatTargets"), targets}};
});

// "renameSelf" name: what saving a new name on the settings page does
// (stores it, tells the peers in touch). Gives nothing; the rename runs on.
const TestFacts::Registration renameFact(QStringLiteral("renameSelf"), [](const QJsonValue &args) -> QJsonValue {
    page()->core().presence()._renameThisDevice(args.toString());
    return QJsonValue::Null;
});

} // namespace

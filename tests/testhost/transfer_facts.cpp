// Facts about transfers for end-to-end drivers: each peer's history as the
// store holds it, the transfers in flight, the save folders; and one stand-in
// for a control no driver can reach, the platform's native file picker.

#include "test_facts.h"

#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/main_page/main_page_state.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

namespace {

QJsonObject recordJson(const TransferRecord &r)
{
    return QJsonObject{{QStringLiteral("fileName"), r.fileName},       {QStringLiteral("filePath"), r.filePath},
                       {QStringLiteral("fileSize"), r.fileSize},       {QStringLiteral("sent"), r.sent},
                       {QStringLiteral("otherDevice"), r.otherDevice}, {QStringLiteral("failed"), r.failed},
                       {QStringLiteral("isSensitive"), r.isSensitive}};
}

// The conversation page open for `name`, or the only one open when `name`
// is empty.
ConnectionPageState *openPage(const QString &name)
{
    if (!MainPageState::_instance)
        throw TestFacts::Error{QStringLiteral("no main page shown")};
    ConnectionPageState *found = nullptr;
    for (ConnectionPageState *p : MainPageState::_instance->findChildren<ConnectionPageState *>()) {
        if (!p->mounted() || (!name.isEmpty() && p->deviceName() != name))
            continue;
        if (found)
            throw TestFacts::Error{QStringLiteral("more than one conversation page open")};
        found = p;
    }
    if (!found)
        throw TestFacts::Error{QStringLiteral("no conversation page open for \"%1\"").arg(name)};
    return found;
}

// "history" {device?}: the records in memory (newest first), of one peer
// when a device name is given.
const TestFacts::Registration historyFact(QStringLiteral("history"), [](const QJsonValue &args) -> QJsonValue {
    const QString device = args.toString();
    QJsonArray out;
    for (const TransferRecord &r : TransferHistory::records()) {
        if (device.isEmpty() || r.otherDevice == device)
            out.append(recordJson(r));
    }
    return out;
});

// "activeTransfers" device: the peer's transfers in flight.
const TestFacts::Registration activeFact(QStringLiteral("activeTransfers"), [](const QJsonValue &args) -> QJsonValue {
    QJsonArray out;
    for (const ActiveTransferRecord &r : ActiveTransferService::getForDevice(args.toString())) {
        out.append(QJsonObject{{QStringLiteral("fileName"), r.fileName},
                               {QStringLiteral("fileSize"), r.fileSize},
                               {QStringLiteral("outgoing"), r.outgoing},
                               {QStringLiteral("bytesTransferred"), r.bytesTransferred},
                               {QStringLiteral("done"), r.done}});
    }
    return out;
});

// "saveFolders": where received files and sent copies go.
const TestFacts::Registration foldersFact(QStringLiteral("saveFolders"), [](const QJsonValue &) -> QJsonValue {
    return QJsonObject{{QStringLiteral("files"), SaveLocationService::getFilesPath()},
                       {QStringLiteral("media"), SaveLocationService::getMediaPath()}};
});

// "pickFile" {path, device?}: what choosing `path` in the file picker of the
// open conversation page does (the picker itself is the platform's and
// cannot be driven). Gives the page's device name.
const TestFacts::Registration pickFileFact(QStringLiteral("pickFile"), [](const QJsonValue &args) -> QJsonValue {
    const QJsonObject o = args.toObject();
    ConnectionPageState *page = openPage(o.value(QStringLiteral("device")).toString());
    page->_onFilePicked(QUrl::fromLocalFile(o.value(QStringLiteral("path")).toString()));
    return page->deviceName();
});

} // namespace

// The page as the person the core's receiving service asks and tells: the
// request dialogs for offered files and texts, and the "Received" toast. The
// offers and payloads themselves are the service's (core/receive_service.h).

#include "ui/main_page/main_page_state.h"

#include "app/toast_service.h"
#include "storage/transfer_history.h"

#include <QCoro/QCoroSignal>

using namespace WireProtocol;

namespace {

// Answers of the request dialogs, carried as text by DialogRequest.
const QString kAccept = QStringLiteral("accept");
const QString kAcceptAuto = QStringLiteral("accept+auto");
const QString kDecline = QStringLiteral("decline");

// Where the file just told of was saved: the newest received record of that
// name from that sender ("" for a sensitive text, kept in memory only).
QString receivedPath(const QString &fileName, const QString &senderName)
{
    const QList<TransferRecord> records = TransferHistory::records();
    for (const TransferRecord &record : records) {
        if (!record.sent && !record.failed && record.fileName == fileName && record.otherDevice == senderName)
            return record.filePath;
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------- request dialogs

QCoro::Task<IncomingAnswer> MainPageState::askFileRequest(IncomingQuestion question)
{
    // Torn down (the app is ending): declined without asking. Whatever page
    // the window shows, and whether or not it is on screen, the question
    // reaches the user: as a dialog over that page, and as a desktop notice
    // while the window is away.
    if (!m_mounted)
        co_return IncomingAnswer{false, false};

    QPointer<MainPageState> self(this);
    DialogRequest request(++m_nextDialogRequest);
    m_openFileRequests.insert(request.id(), &request);
    Q_EMIT fileRequestDialogRequested(request.id(), question.senderName, question.fileName,
                                      TransferRecord::sizeLabelFor(question.size), question.withAutoAcceptBox,
                                      question.friendWording);
    if (m_notices && !request.isAnswered())
        m_notices->requestAsked(request.id(), question);
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (!self)
        co_return IncomingAnswer{};
    self->m_openFileRequests.remove(request.id());
    if (self->m_notices)
        self->m_notices->requestEnded(request.id());
    Q_EMIT self->fileRequestClosed(request.id());
    const std::optional<QString> answer = request.answer();
    if (!answer)
        co_return IncomingAnswer{};
    const bool accepted = *answer == kAccept || *answer == kAcceptAuto;
    if (accepted) {
        // "Accept" also opens the sender's conversation: on the background
        // port for an offer made there, else on receive mode's.
        const QString &address = question.senderIp;
        self->openConnectionPage({question.senderName,
                                  std::nullopt,
                                  address.isEmpty() ? std::nullopt : std::optional(address),
                                  question.viaBackground && question.senderSaved,
                                  question.viaBackground ? BackgroundPort : ReceiveModePort,
                                  {}});
    }
    co_return IncomingAnswer{accepted, accepted && question.withAutoAcceptBox && *answer == kAcceptAuto};
}

void MainPageState::_answerFileRequest(int requestId, bool accepted, bool autoAccept)
{
    if (const QPointer<DialogRequest> request = m_openFileRequests.take(requestId))
        request->setAnswer(!accepted ? kDecline : autoAccept ? kAcceptAuto : kAccept);
}

void MainPageState::_dismissFileRequest(int requestId)
{
    if (const QPointer<DialogRequest> request = m_openFileRequests.take(requestId))
        request->setAnswer(std::nullopt);
}

// ---------------------------------------------------------------- received

void MainPageState::tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                                 bool isTrusted)
{
    if (!m_mounted)
        return;
    if (m_notices)
        m_notices->received(fileName, senderName, receivedPath(fileName, senderName));
    // The sender's open conversation shows the file itself.
    if (ConnectionPage::_openDevices.contains(senderName))
        return;
    QPointer<MainPageState> self(this);
    // Files arriving one after another show as one toast naming the latest.
    const QString message = QStringLiteral("Received: %1").arg(fileName);
    ToastService::showLatest(QStringLiteral("received"), message, [self, senderName, senderIp, isTrusted] {
        if (!self)
            return;
        self->openConnectionPage({senderName,
                                  std::nullopt,
                                  senderIp.isEmpty() ? std::nullopt : std::optional(senderIp),
                                  isTrusted,
                                  isTrusted ? BackgroundPort : ReceiveModePort,
                                  {}});
    });
}

// The main page as the person the core asks, for what is not pairing's
// (main_page_pairing.cpp answers the pairing questions): the incoming offer
// and the notices, through the page's own dialogs. The services that ask
// these move into the core one by one; until then the page asks itself.

#include "ui/main_page/main_page_state.h"

QCoro::Task<IncomingAnswer> MainPageState::askFileRequest(IncomingQuestion question)
{
    if (question.withAutoAcceptBox) {
        const auto [accepted, autoAccept] = co_await _askAutoAcceptRequest(
            question.senderName, question.fileName, question.size, question.friendWording, {});
        co_return IncomingAnswer{accepted, autoAccept};
    }
    const std::optional<bool> accepted = co_await _askFileRequest(question.senderName, question.fileName,
                                                                  question.size, {});
    co_return IncomingAnswer{accepted, false};
}

void MainPageState::tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                                 bool isTrusted)
{
    _showFileReceivedDialog(fileName, senderName, senderIp, isTrusted);
}

void MainPageState::tellConnectionEnded(const QString &deviceName)
{
    _showDisconnectDialog(deviceName);
}

void MainPageState::tellConnectionTimeUpdated(const QString &deviceName, int minutes)
{
    _showTimeAdjustDialog(deviceName, minutes);
}

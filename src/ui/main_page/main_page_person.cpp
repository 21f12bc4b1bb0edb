// The page's answers to the core's questions and notices of the features
// whose services are not receiving: each put with the dialog the page already
// shows for it (the PIN dialog, the save question, the pairing error, the
// two connection notices).

#include "ui/main_page/main_page_state.h"

#include "pairing/trusted_device_service.h"

#include <QCoro/QCoroSignal>

QCoro::Task<std::optional<QString>> MainPageState::askPin(QString deviceName)
{
    return _askSenderPin(deviceName);
}

QCoro::Task<QString> MainPageState::askHowToSave(QString deviceName, bool replacing)
{
    QPointer<MainPageState> self(this);
    DialogRequest request(++m_nextDialogRequest);
    m_openClassifyRequests.insert(request.id(), &request);
    Q_EMIT initiatorClassifyRequested(request.id(), deviceName, replacing);
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (self)
        self->m_openClassifyRequests.remove(request.id());
    const QString choice = request.answer().value_or(QString());
    if (choice == TrustedDeviceService::typeMyDevice || choice == TrustedDeviceService::typeFriend)
        co_return choice;
    co_return QString();
}

void MainPageState::tellPairingFailed(const QString &message)
{
    _showPairingError(message);
}

void MainPageState::tellConnectionEnded(const QString &deviceName)
{
    _showDisconnectDialog(deviceName);
}

void MainPageState::tellConnectionTimeUpdated(const QString &deviceName, int minutes)
{
    _showTimeAdjustDialog(deviceName, minutes);
}

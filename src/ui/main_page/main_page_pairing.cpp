// The initiating side of PIN pairing, on the main page: the "Connect" button
// starts the core's pairing (PairingService::_pairWithNearby), and the page,
// as the person, opens the PIN dialog, the save question and the error
// dialog it asks for.
//
// Dialogs are views: the hub emits a request, the view opens the dialog and
// answers through an invokable, and the waiting coroutine picks the answer
// up by request id (two pairings may run at once).

#include "ui/main_page/main_page_state.h"

#include "pairing/session_pair.h"
#include "pairing/wire_protocol.h"
#include "ui/carried/carried_files.h"

#include <QCoro/QCoroSignal>

namespace {

// Once the save question closed: carried files go to the new peer's
// conversation page.
std::function<void()> carriedFilesHandOff(QPointer<MainPageState> self, QString name)
{
    return [self, name] {
        const QList<PickedFile> taken = CarriedFiles::take();
        if (taken.isEmpty())
            return;
        // The session must still be this peer's: another pairing may have
        // taken it over while the question was open.
        const bool sessionHere = SessionPair::isConnected() && SessionPair::peerName() == name;
        ConnectionPageState *opened = nullptr;
        if (self && self->mounted() && sessionHere && !ConnectionPage::_openDevices.contains(name)) {
            // A trusted session has no expiry: the peer's background port.
            const bool trusted = SessionPair::isTrusted();
            const quint16 port = trusted ? WireProtocol::BackgroundPort : WireProtocol::ReceiveModePort;
            opened = self->openConnectionPage(
                {name, std::nullopt, SessionPair::peerIp(), trusted, port, CarriedFiles::toVariantList(taken)});
        }
        // No page took them: they stay carried, not lost.
        if (!opened)
            CarriedFiles::set(taken);
    };
}

} // namespace

void MainPageState::_connectToNearby(const QVariantMap &device)
{
    _pairWithNearby(device);
}

QCoro::Task<> MainPageState::_pairWithNearby(QVariantMap device)
{
    const QString name = device.value(QStringLiteral("name")).toString();
    return m_core->pairing()._pairWithNearby(std::move(device), carriedFilesHandOff(this, name));
}

// ---------------------------------------------------------------- Person

QCoro::Task<std::optional<QString>> MainPageState::askPin(QString deviceName)
{
    return _askSenderPin(std::move(deviceName));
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
    co_return request.answer().value_or(QString());
}

void MainPageState::tellPairingFailed(const QString &message)
{
    if (m_mounted)
        _showPairingError(message);
}

// ---------------------------------------------------------------- dialogs

QCoro::Task<std::optional<QString>> MainPageState::_askSenderPin(QString name)
{
    QPointer<MainPageState> self(this);
    if (!m_mounted)
        co_return std::nullopt;
    DialogRequest request(++m_nextDialogRequest);
    m_openPinRequests.insert(request.id(), &request);
    Q_EMIT senderPinRequested(request.id(), name);
    // The view may have answered at once.
    if (!request.isAnswered())
        co_await qCoro(&request, &DialogRequest::answered);
    if (self)
        self->m_openPinRequests.remove(request.id());
    co_return request.answer();
}

void MainPageState::_answerSenderPin(int requestId, bool confirmed, const QString &text)
{
    if (const QPointer<DialogRequest> request = m_openPinRequests.take(requestId))
        request->setAnswer(confirmed ? std::optional<QString>(text) : std::nullopt);
}

void MainPageState::_showPairingError(const QString &message)
{
    Q_EMIT pairingErrorRequested(message);
}

void MainPageState::_answerInitiatorClassify(int requestId, const QString &choice)
{
    if (const QPointer<DialogRequest> request = m_openClassifyRequests.take(requestId))
        request->setAnswer(choice);
}

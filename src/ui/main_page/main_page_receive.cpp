// Receive mode on the main page: the PIN dialog the core's PairingService
// wants shown, its QR code, and the save question after a pairing on this
// side. The protocol (server, PIN, knock, lockout, handlers) is the
// service's.

#include "ui/main_page/main_page_state.h"

#include "pairing/wire_messages.h"
#include "pairing/wire_protocol.h"
#include "ui/qr_code_image.h"

#include <QCoro/QCoroSignal>

#include <coroutine>

using namespace WireProtocol;

// One save question of the receiving side: answered once, and the asking
// coroutine resumes at once, in the answer's call.
struct MainPageState::SaveQuestion
{
    std::optional<QString> answer;
    bool answered = false;
    std::coroutine_handle<> waiter;

    void setAnswer(std::optional<QString> choice)
    {
        if (answered)
            return;
        answered = true;
        answer = std::move(choice);
        if (waiter)
            std::exchange(waiter, nullptr).resume();
    }

    // What `co_await` takes (it may copy its operand; the question stays).
    struct Wait
    {
        SaveQuestion *question;
        bool await_ready() const noexcept { return question->answered; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { question->waiter = handle; }
        QString await_resume() const { return question->answer.value_or(QString()); }
    };
};

void MainPageState::_connectPairing()
{
    PairingService &pairing = m_core->pairing();
    m_core->attachPerson(this);
    connect(&pairing, &PairingService::pinDialogWanted, this, [this] {
        if (!m_mounted)
            return;
        Q_EMIT pinDialogRequested();
        // A knock while the window is away: the notice brings the window,
        // and the PIN with it, to the front.
        if (m_notices)
            m_notices->knocked(m_core->_senderName);
    });
    connect(&pairing, &PairingService::pinDialogCloseWanted, this, &MainPageState::_closePinDialog);
    connect(&pairing, &PairingService::pinDialogChanged, this, [this] {
        if (_pinDialogRedraw)
            _pinDialogRedraw();
    });
}

// ---------------------------------------------------------------- PIN dialog

QString MainPageState::qrPayload() const
{
    QByteArray json = "{\"name\":" + WireMessages::jsonString(m_core->_deviceName);
    json += ",\"ip\":" + WireMessages::jsonString(m_core->_localIp);
    json += ",\"port\":" + QByteArray::number(ReceiveModePort);
    json += ",\"pin\":" + WireMessages::jsonString(m_core->_pin.value_or(QStringLiteral("----"))) + '}';
    return QString::fromUtf8(json);
}

QString MainPageState::qrCodeDataUrl(const QString &text) const
{
    return QrCodeImage::dataUrl(text, 180, 10);
}

void MainPageState::_toggleQr()
{
    _showQr = !_showQr;
    if (_pinDialogRedraw)
        _pinDialogRedraw();
}

void MainPageState::_pinDialogShown(QObject *dialog)
{
    if (!m_core->pairing()._pinDialogOpen)
        return;
    _pinDialogContext = dialog;
    QPointer<MainPageState> self(this);
    _pinDialogRedraw = [self] {
        if (self)
            self->redraw();
    };
}

void MainPageState::_pinDialogClosed()
{
    // The closing is handled here, at once, rather than where
    // _showPinDialog resumes (signals resume coroutines through the event
    // loop): whoever closed the dialog, /verify or the end of receive mode,
    // must find the sender handled before it goes on.
    if (m_core->pairing()._pinDialogOpen) {
        _pinDialogRedraw = nullptr;
        _pinDialogContext = nullptr;
        _showQr = false;
    }
    m_core->pairing()._finishPinDialog();
    if (m_notices)
        m_notices->knockEnded();
    if (const QPointer<DialogRequest> wait = std::exchange(m_pinDialogWait, nullptr))
        wait->setAnswer(std::nullopt);
    Q_EMIT pinDialogClosedSignal();
}

void MainPageState::_closePinDialog()
{
    if (m_mounted)
        Q_EMIT pinDialogCloseRequested();
}

QCoro::Task<> MainPageState::_showPinDialog()
{
    if (!m_mounted || m_core->pairing()._pinDialogOpen)
        co_return;

    // Answered once, when this dialog closes. Waiting on a signal of the page
    // itself would be unsafe: a queued wake-up is posted for every emission,
    // so the next dialog's close could resume this frame after it ended.
    DialogRequest closed(0);
    m_pinDialogWait = &closed;
    m_core->pairing()._showPinDialog(); // pinDialogRequested, through _connectPairing
    // The caller may wait for the dialog to be gone; its closing has been
    // handled by then. The view may have closed it at once.
    if (!closed.isAnswered())
        co_await qCoro(&closed, &DialogRequest::answered);
}

// ---------------------------------------------------------------- save question

void MainPageState::_showSaveDeviceDialog(const QString &name, const QString &ip, const QString &platform,
                                          std::optional<QByteArray> secret, bool challenges)
{
    if (!m_mounted)
        return;
    m_core->pairing()._showSaveDeviceDialog(name, ip, platform, secret, challenges);
}

QCoro::Task<QString> MainPageState::askHowToSaveAfterPairing(QString deviceName, bool replacing, PairingSide side)
{
    if (side == PairingSide::Sender)
        co_return co_await askHowToSave(deviceName, replacing);
    if (!m_mounted)
        co_return QString();
    SaveQuestion question;
    const int requestId = ++m_nextDialogRequest;
    m_saveQuestions.insert(requestId, &question);
    Q_EMIT saveDeviceRequested(requestId, deviceName, replacing);
    // The view may have answered at once.
    const QString choice = co_await SaveQuestion::Wait{&question};
    // Answered: _answerSaveDevice or _dismissSaveQuestions took it out.
    co_return choice;
}

void MainPageState::_answerSaveDevice(int requestId, const QString &choice)
{
    SaveQuestion *question = m_saveQuestions.take(requestId);
    if (!question)
        return;
    question->setAnswer(choice); // the service applies the choice now
    Q_EMIT saveDeviceAnswered(requestId, choice);
}

void MainPageState::_dismissSaveQuestions()
{
    const QList<SaveQuestion *> open = m_saveQuestions.values();
    m_saveQuestions.clear();
    for (SaveQuestion *question : open)
        question->setAnswer(std::nullopt);
}

// The conversation page's state: lifecycle, the list of history records and
// transfers in flight, the progress redraws, the file picked for sending and
// the taps on bubbles. The sending operations live in
// connection_page_send.cpp.

#include "transfer/transfer_log.h"
#include "ui/connection_page/connection_page_state.h"

#include "app/toast_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "storage/media_save_service.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"
#include "ui/carried/carried_files.h"
#include "ui/connection_page/media_send_sheet_state.h"
#include "ui/viewers/viewer_requests.h"

#include <QDebug>
#include <QFileInfo>

QSet<QString> ConnectionPage::_openDevices;

std::function<std::optional<QString>(const QString &)> ConnectionPageState::onlineAddressOf;

namespace {

// The callback a page installs in a static hook. Its token tells the page
// whether the hook still holds its own callback when it leaves (a later page
// may have installed its own meanwhile).
struct PageHook
{
    QPointer<ConnectionPageState> page;
    std::shared_ptr<int> token;
    void (ConnectionPageState::*handler)();

    void operator()() const
    {
        if (page)
            (page.data()->*handler)();
    }
};

void clearIfOwn(std::function<void()> &hook, const std::shared_ptr<int> &token)
{
    if (const PageHook *installed = hook.target<PageHook>(); installed && installed->token == token)
        hook = nullptr;
}

} // namespace

ConnectionPageState::ConnectionPageState(ConnectionPage page, QObject *parent)
    : QObject(parent)
    , m_page(std::move(page))
    , m_model(new ConnectionEntriesModel(this))
    , m_interrupted(new InterruptedSendsModel(m_page.deviceName, nullptr, this))
    , m_hookToken(std::make_shared<int>(0))
{
}

ConnectionPageState::~ConnectionPageState()
{
    // A page destroyed without close() still leaves no trace behind.
    if (m_shown && !m_closed) {
        ConnectionPage::_openDevices.remove(m_page.deviceName);
        _clearHooks();
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

void ConnectionPageState::shown()
{
    if (m_shown || m_closed)
        return;
    m_shown = true;
    ConnectionPage::_openDevices.insert(m_page.deviceName);
    _initHistory();
    _installHooks();
    m_burstTimer.setSingleShot(true);
    connect(&m_burstTimer, &QTimer::timeout, this, [this] {
        // Changes held since the last beat go now, and the beat goes on
        // while they keep coming.
        if (m_recordsPending || m_stepLinePending)
            _burstChanged();
    });

    if (!m_page.isTrusted) {
        auto *timer = new QTimer(this);
        timer->setInterval(kSessionCheckMs);
        connect(timer, &QTimer::timeout, this, &ConnectionPageState::_checkSession);
        timer->start();
        _sessionTimer = timer;
    }

    if (m_page.isTrusted && !m_page.ip) {
        auto *timer = new QTimer(this);
        timer->setInterval(kPeerReturnCheckMs);
        connect(timer, &QTimer::timeout, this, &ConnectionPageState::_checkPeerReturned);
        timer->start();
        _peerReturnTimer = timer;
    }

    if (!m_page.carriedFiles.isEmpty() && m_page.ip) {
        // After the first frame: the page must be on screen to open a sheet.
        QTimer::singleShot(0, this, [this] { _showCarriedFilesSheet(m_page.carriedFiles); });
    }
}

void ConnectionPageState::close()
{
    if (m_closed)
        return;
    const bool wasShown = m_shown;
    m_closed = true;
    if (wasShown) {
        ConnectionPage::_openDevices.remove(m_page.deviceName);
        _clearHooks();
    }
    m_burstTimer.stop();
    if (_progressTimer) {
        _progressTimer->stop();
        _progressTimer->deleteLater();
        _progressTimer = nullptr;
    }
    if (_sessionTimer) {
        _sessionTimer->stop();
        _sessionTimer->deleteLater();
        _sessionTimer = nullptr;
    }
    QPointer<ConnectionPageState> self(this);
    Q_EMIT closed();
    // Sends still running hold the page by QPointer and carry on without it.
    if (self)
        deleteLater();
}

void ConnectionPageState::_installHooks()
{
    TransferHistory::onNewRecord = PageHook{this, m_hookToken, &ConnectionPageState::_onNewRecord};
    ActiveTransferService::onTransferStarted = PageHook{this, m_hookToken, &ConnectionPageState::_onTransferStarted};
}

void ConnectionPageState::_clearHooks()
{
    clearIfOwn(TransferHistory::onNewRecord, m_hookToken);
    clearIfOwn(ActiveTransferService::onTransferStarted, m_hookToken);
}

// ---------------------------------------------------------------------------
// History and progress

QCoro::Task<> ConnectionPageState::_initHistory()
{
    QPointer<ConnectionPageState> self(this);
    const QString deviceName = m_page.deviceName;
    co_await TransferHistory::loadForDevice(deviceName);
    if (!self || !self->mounted())
        co_return;
    self->_reloadHistory();
    Q_EMIT self->scrollToBottomRequested();
}

QList<ConnectionEntry> ConnectionPageState::_activeEntries() const
{
    QList<ConnectionEntry> out;
    for (const ActiveTransferRecord &record : ActiveTransferService::getForDevice(m_page.deviceName)) {
        // A finished transfer whose record has arrived shows once, as that record.
        if (record.done && m_historyNames.contains(record.fileName))
            continue;
        out.append(record);
    }
    return out;
}

void ConnectionPageState::_reloadHistory()
{
    m_historyEntries.clear();
    m_historyNames.clear();
    const QList<TransferRecord> all = TransferHistory::records();
    // The store is newest first; the conversation reads oldest first.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        if (it->otherDevice != m_page.deviceName)
            continue;
        m_historyNames.insert(it->fileName);
        m_historyEntries.append(*it);
    }
    _entries = m_historyEntries + _activeEntries();
    m_model->setEntries(_entries);
    if (mounted())
        redraw();
}

void ConnectionPageState::_onNewRecord()
{
    if (!mounted())
        return;
    m_recordsPending = true;
    _burstChanged();
}

void ConnectionPageState::_burstChanged()
{
    if (m_burstTimer.isActive())
        return;
    _flushBurst();
    m_burstTimer.start(kRecordBatchMs);
}

void ConnectionPageState::_flushBurst()
{
    if (!mounted())
        return;
    if (m_recordsPending)
        _showNewRecords(); // redraws, step line included
    else if (m_stepLinePending)
        redraw();
}

void ConnectionPageState::_showNewRecords()
{
    if (!mounted())
        return;
    m_recordsPending = false;
    _reloadHistory();
    Q_EMIT scrollToBottomRequested();
}

void ConnectionPageState::_onTransferStarted()
{
    if (!mounted())
        return;
    _reloadHistory();
    _startProgressTimer();
    Q_EMIT scrollToBottomRequested();
}

void ConnectionPageState::_startProgressTimer()
{
    if (_progressTimer && _progressTimer->isActive())
        return;
    if (_progressTimer)
        _progressTimer->deleteLater();
    auto *timer = new QTimer(this);
    timer->setInterval(kProgressTickMs);
    connect(timer, &QTimer::timeout, this, &ConnectionPageState::_onProgressTick);
    timer->start();
    _progressTimer = timer;
}

void ConnectionPageState::_onProgressTick()
{
    if (!mounted()) {
        if (_progressTimer)
            _progressTimer->stop();
        return;
    }
    const QList<ConnectionEntry> active = _activeEntries();
    if (!ActiveTransferService::getForDevice(m_page.deviceName).isEmpty()) {
        // The bubbles read their labels afresh.
        _entries = m_historyEntries + active;
        m_model->refreshActive(_entries);
        redraw();
        return;
    }
    if (_progressTimer) {
        _progressTimer->stop();
        _progressTimer->deleteLater();
        _progressTimer = nullptr;
    }
    // The finished transfer's record takes the bubble's place.
    _reloadHistory();
}

void ConnectionPageState::_showStepLine(const QString &line)
{
    _status = line;
    if (!mounted())
        return;
    m_stepLinePending = true;
    _burstChanged();
}

QString ConnectionPageState::_progressLabel(const ActiveTransferRecord &record)
{
    if (record.done)
        return QStringLiteral("Done");
    QStringList parts{record.speedLabel(), record.percentLabel()};
    const QString eta = record.etaLabel();
    if (!eta.isEmpty())
        parts << eta;
    return parts.join(QStringLiteral(" \u00B7 "));
}

// ---------------------------------------------------------------------------
// Session watch (pages of peers that are not saved devices)

void ConnectionPageState::_checkSession()
{
    if (!mounted() || !m_page.ip)
        return;
    const QString ip = *m_page.ip;
    if (SessionPair::isConnected() && SessionPair::peerIp() == ip)
        return;
    for (const QVariantMap &session : ReceiverSessionService::getAll()) {
        if (session.value(ReceiverSessionService::keyIp).toString() == ip)
            return;
    }
    if (_sessionEnded)
        return;
    if (_sessionTimer) {
        _sessionTimer->stop();
        _sessionTimer->deleteLater();
        _sessionTimer = nullptr;
    }
    _sessionEnded = true;
    redraw();
}

void ConnectionPageState::_checkPeerReturned()
{
    if (!mounted() || m_page.ip) {
        if (_peerReturnTimer)
            _peerReturnTimer->stop();
        return;
    }
    if (!onlineAddressOf)
        return;
    const std::optional<QString> address = onlineAddressOf(m_page.deviceName);
    if (!address || address->isEmpty())
        return;
    if (_peerReturnTimer) {
        _peerReturnTimer->stop();
        _peerReturnTimer->deleteLater();
        _peerReturnTimer = nullptr;
    }
    m_page.ip = *address;
    qCDebug(lcSend).noquote() << m_page.deviceName << "is back online at" << *address;
    redraw();
    if (_selectedFilePath && !_isSending)
        _doSend();
}

// ---------------------------------------------------------------------------
// The bottom bar and the list

void ConnectionPageState::_onFilePicked(const QUrl &url)
{
    if (!mounted())
        return;
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    const QString name = info.fileName().isEmpty() ? fileNameFromPath(path) : info.fileName();
    const qint64 size = info.exists() ? info.size() : 0;
    m_pickedPath = path;
    m_pickedName = name;
    m_pickedSize = size;
    const bool isPdf = name.toLower().endsWith(QStringLiteral(".pdf"));
    // A picture previews itself; a video has no picture to show (the sheet
    // draws its file tile).
    const QStringList mediaPaths =
        SaveLocationService::isMedia(name) && !MediaSaveService::isVideo(name) ? QStringList{path} : QStringList{};
    Q_EMIT fileSendSheetRequested(path, name, size, mediaPaths, _title(), isPdf);
}

void ConnectionPageState::sendPickedFile(const QString &path, int quality)
{
    if (!mounted())
        return;
    // The sheet gives back the path it was opened with; a different one (a
    // prepared copy) keeps the picked name and takes its own size.
    if (path == m_pickedPath) {
        _selectedFileName = m_pickedName;
        _selectedFileSize = m_pickedSize;
    } else {
        const QFileInfo info(path);
        _selectedFileName = m_pickedName.isEmpty() ? fileNameFromPath(path) : m_pickedName;
        _selectedFileSize = info.exists() ? info.size() : 0;
    }
    _selectedFilePath = path;
    _pdfQuality = quality;
    _status.clear();
    redraw();
    _doSend();
}

void ConnectionPageState::tapEntry(int row)
{
    const ConnectionEntry *entry = m_model->entryAt(row);
    if (!entry)
        return;
    const TransferRecord *record = std::get_if<TransferRecord>(entry);
    if (!record || record->isSystemMessage || record->failed || record->sensitiveDeleted)
        return;

    // Bubbles and history tiles open items the same way.
    _handleHistoryTap(*record);
}

void ConnectionPageState::deleteEntry(int row)
{
    const ConnectionEntry *entry = m_model->entryAt(row);
    if (!entry || !mounted())
        return;
    const TransferRecord *record = std::get_if<TransferRecord>(entry);
    if (!record || record->isSystemMessage)
        return;
    _deleteEntry(*record);
}

QCoro::Task<> ConnectionPageState::_deleteEntry(TransferRecord record)
{
    QPointer<ConnectionPageState> self(this);
    co_await TransferHistory::remove(record);
    if (self && self->mounted())
        self->_reloadHistory();
}

QString ConnectionPageState::megabytesLabel(qint64 bytes)
{
    const double mib = double(bytes) / 1048576.0;
    if (mib >= 10.0)
        return QString::number(qRound64(mib)) + QStringLiteral(" MB");
    return QString::number(mib, 'f', 1) + QStringLiteral(" MB");
}

// ---------------------------------------------------------------------------
// The media send sheet

void ConnectionPageState::_showCarriedFilesSheet(const QVariantList &files)
{
    if (!mounted() || files.isEmpty() || !_isOnline())
        return;
    Q_EMIT carriedFilesSheetRequested(files);
}

void ConnectionPageState::dropFiles(const QList<QUrl> &urls)
{
    if (!mounted())
        return;
    // The same checks as files carried in from the desktop: gone, a folder,
    // unreadable or not a file are named and left out; empty files may go.
    QStringList paths;
    QStringList problems;
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
        else if (!url.isEmpty())
            problems.append(QStringLiteral("Cannot send %1: not found")
                                .arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment)));
    }
    const CarriedFiles::Checked checked = CarriedFiles::check(paths);
    problems += checked.problems;
    constexpr qsizetype kMaxToasts = 3;
    for (qsizetype i = 0; i < problems.size() && i < kMaxToasts; ++i)
        ToastService::show(problems.at(i));
    if (problems.size() > kMaxToasts) {
        const qsizetype more = problems.size() - kMaxToasts;
        ToastService::show(QStringLiteral("Cannot send %1 more file%2").arg(more).arg(more == 1 ? "" : "s"));
    }
    if (checked.files.isEmpty())
        return;
    if (!_isOnline()) {
        ToastService::show(QStringLiteral("%1 is offline").arg(_title()));
        return;
    }
    _showCarriedFilesSheet(CarriedFiles::toVariantList(checked.files));
}

namespace {

// The media sheet's send action: the page's _sendSharedFiles, while the page
// is there. Takes everything by value: the sheet may be gone meanwhile.
QCoro::Task<> sendSharedFrom(QPointer<ConnectionPageState> page, QVariantList files)
{
    if (page)
        co_await page->_sendSharedFiles(std::move(files));
}

} // namespace

MediaSendSheetState *ConnectionPageState::newMediaSendSheet(const QVariantList &files)
{
    QPointer<ConnectionPageState> self(this);
    auto send = [self](QVariantList prepared) { return sendSharedFrom(self, std::move(prepared)); };
    // Parented, so the engine never collects it; it deletes itself when the
    // sheet closes.
    return new MediaSendSheetState(files, _title(), send, this);
}

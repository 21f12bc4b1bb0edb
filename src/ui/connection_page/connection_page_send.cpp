// The sending side of a conversation: the picked file (with progress), texts
// and files handed in by other apps. The protocol (reconnecting a saved peer,
// the offer, the payload, what each outcome means and does) is the core's
// SendJob; the page builds the item, starts the job, and shows its steps and
// how it ended.
//
// A send outlives its page: once started it runs to its end and records its
// outcome in the history even when the user leaves the page meanwhile. Only
// the page's own fields (status line, chosen file) are touched through a
// QPointer, and redrawn while the page is shown.

#include "ui/connection_page/connection_page_state.h"

#include "app/toast_service.h"
#include "core/send_job.h"
#include "platform/app_clock.h"
#include "storage/media_save_service.h"
#include "transfer/media_preparation.h"
#include "transfer/quality_services.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const QString kTrustRemovedToast = QStringLiteral("A device was removed from your trusted list");
const QString kTrustBrokenResult = QStringLiteral("trust_broken");

// The page as a send sees it: fixed facts taken when the send started, and
// the live state (if the page still exists) for status and choice.
struct PageRef
{
    QPointer<ConnectionPageState> page;
    QString deviceName;
    QString title;

    explicit PageRef(ConnectionPageState *state)
        : page(state)
        , deviceName(state->page().deviceName)
        , title(state->_title())
    {
    }

    bool mounted() const { return page && page->mounted(); }

    template <typename Change>
    void change(Change &&apply) const
    {
        if (!page)
            return;
        apply(*page);
        if (page->mounted())
            page->redraw();
    }

    void status(const QString &text) const
    {
        change([&](ConnectionPageState &p) { p._status = text; });
    }

    // A step of one file among many: lines of a burst are drawn at a
    // steady pace (see _showStepLine).
    void stepLine(const QString &text) const
    {
        if (page)
            page->_showStepLine(text);
    }

    void finish() const
    {
        change([](ConnectionPageState &p) { p._isSending = false; });
    }
};

// Deletes a temporary file when the send that made it ends, however it ends.
struct RemoveOnExit
{
    QString path;
    RemoveOnExit() = default;
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;
    ~RemoveOnExit()
    {
        if (!path.isEmpty())
            MediaPreparation::removeTemporary({path});
    }
};

// The file a send carries, as chosen when it started. `path` is what goes on
// the wire (a rebuilt PDF lies in the temporary folder and is gone after the
// send); `source` is the user's own file it stands for, which a record points
// at when this app kept no copy of its own.
struct ChosenFile
{
    QString name;
    QString path;
    qint64 size = 0;
    QString source;
};

ChosenFile chosenFileOf(const ConnectionPageState &state)
{
    const QString path = state._selectedFilePath.value_or(QString());
    return {state._selectedFileName.value_or(ConnectionPageState::fileNameFromPath(path)), path,
            state._selectedFileSize, path};
}

// A job to this page's peer, showing its steps on the page.
SendJob jobFor(const PageRef &ref, SendKind kind, const QString &ip, quint16 port, bool trusted)
{
    SendJob job(kind, SendPeer{ref.deviceName, ref.title, ip, port, trusted});
    job.onPhase = [ref, kind](SendPhase, const QString &line) {
        if (line.isEmpty())
            return;
        if (kind == SendKind::Batch)
            ref.stepLine(line);
        else
            ref.status(line);
    };
    return job;
}

// How a send ended: its status line, or, when the peer revoked its trust
// (the job already stopped trusting it), a toast and the page closing.
void showOutcome(const PageRef &ref, const SendJob &job, SendOutcome outcome)
{
    if (sendOutcomeEffect(outcome, job.kind()) == SendEffect::BreakTrust) {
        if (ref.mounted()) {
            ToastService::show(kTrustRemovedToast);
            Q_EMIT ref.page->closeRequested(kTrustBrokenResult);
        }
        return;
    }
    const QString line = job.status(outcome);
    if (!line.isEmpty())
        ref.status(line);
}

// The chosen file, with progress; a saved peer is reconnected first.
QCoro::Task<> sendChosenFile(PageRef ref, ChosenFile file, QString ip, quint16 port, bool trusted)
{
    SendJob job = jobFor(ref, SendKind::File, ip, port, trusted);
    job.onTransferStarted = [ref](const QString &) {
        if (ref.mounted()) {
            ref.page->_reloadHistory();
            ref.page->_startProgressTimer();
        }
    };
    // Built before the co_await: a temporary in its expression would be
    // destroyed twice (GCC 12).
    SendItem item = SendItem::file(file.name, file.path, file.size, file.source);
    const SendOutcome outcome = co_await job.run(std::move(item));
    if (outcome == SendOutcome::Sent)
        ref.change([](ConnectionPageState &p) {
            p._selectedFileName.reset();
            p._selectedFilePath.reset();
            p._selectedFileSize = 0;
        });
    showOutcome(ref, job, outcome);
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points

void ConnectionPageState::doSend()
{
    _doSend();
}

QCoro::Task<> ConnectionPageState::_doSend()
{
    if (!_selectedFilePath || _isSending || !m_page.ip)
        co_return;
    const PageRef ref(this);
    const QString ip = *m_page.ip;
    const bool trusted = m_page.isTrusted;
    const quint16 port = m_page.port;
    const ChosenFile file = chosenFileOf(*this);
    const int pdfLevel = _pdfQuality;
    _isSending = true;
    _status = QStringLiteral("Connecting...");
    if (mounted())
        redraw();

    // A PDF below "Original" goes as a rebuilt copy in the temporary folder,
    // which is deleted however the send ends.
    ChosenFile sending = file;
    RemoveOnExit copy;
    if (file.name.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive) && pdfLevel <= 99) {
        ref.status(QStringLiteral("Compressing PDF..."));
        QString failure;
        try {
            const QString rebuilt = co_await _compressPdf(file.path, pdfLevel);
            copy.path = rebuilt;
        } catch (const std::exception &e) {
            failure = QString::fromStdString(e.what());
        }
        if (copy.path.isEmpty()) {
            // Nothing was offered to the peer; the choice stays for another try.
            qDebug().noquote() << "[Send] Compressing" << file.name << "failed:" << failure;
            ref.change([&](ConnectionPageState &p) {
                p._status = failure.isEmpty() ? QStringLiteral("Could not compress the PDF.")
                                              : QStringLiteral("Could not compress the PDF. %1").arg(failure);
                p._isSending = false;
            });
            co_return;
        }
        const qint64 rebuiltSize = QFileInfo(copy.path).size();
        if (rebuiltSize < file.size) {
            sending.path = copy.path;
            sending.size = rebuiltSize;
            ref.change([&](ConnectionPageState &p) {
                if (p._selectedFilePath == file.path) {
                    p._selectedFilePath = sending.path;
                    p._selectedFileSize = sending.size;
                }
            });
        } else {
            // Pictures of pages can outweigh a PDF of plain text: the point
            // was a smaller file, so the original goes.
            qDebug().noquote() << QStringLiteral("[Send] The rebuilt %1 is not smaller (%2 vs %3 bytes); "
                                                 "sending the original")
                                      .arg(file.name)
                                      .arg(rebuiltSize)
                                      .arg(file.size);
        }
    }

    co_await sendChosenFile(ref, sending, ip, port, trusted);

    ref.change([&](ConnectionPageState &p) {
        // A failed send keeps the choice: the original file, not the copy.
        if (!copy.path.isEmpty() && p._selectedFilePath == copy.path) {
            p._selectedFilePath = file.path;
            p._selectedFileSize = file.size;
        }
        p._isSending = false;
    });
}

QCoro::Task<QString> ConnectionPageState::_compressPdf(QString path, int level)
{
    co_return co_await MediaPreparation::compressPdf(path, level);
}

QString ConnectionPageState::qualityLabel(int level)
{
    return PdfQualityService::labelFor(level);
}

int ConnectionPageState::defaultPdfQuality()
{
    return PdfQualityService::current();
}

int ConnectionPageState::pdfPageCount(const QString &path)
{
    return MediaPreparation::pdfPageCount(path);
}

QCoro::Task<> ConnectionPageState::_connectTrustedAndSend(QString ip)
{
    co_await sendChosenFile(PageRef(this), chosenFileOf(*this), ip, _bgPortForTest, true);
}

QCoro::Task<> ConnectionPageState::_sendFileViaPort(QString ip, quint16 port)
{
    co_await sendChosenFile(PageRef(this), chosenFileOf(*this), ip, port, false);
}

void ConnectionPageState::sendTextContent(const QString &text, bool sensitive)
{
    _sendTextContent(text, sensitive);
}

QCoro::Task<> ConnectionPageState::_sendTextContent(QString text, bool sensitive)
{
    if (text.isEmpty() || !m_page.ip)
        co_return;
    const PageRef ref(this);
    SendJob job = jobFor(ref, SendKind::Text, *m_page.ip, m_page.port, m_page.isTrusted);
    const SendItem item = SendItem::ofText(text, sensitive);
    qDebug().noquote() << "[Text]" << QStringLiteral("Starting send, text length: %1").arg(text.size());
    ref.change([](ConnectionPageState &p) {
        p._isSending = true;
        p._status = QStringLiteral("Sending text...");
    });
    const SendOutcome outcome = co_await job.run(item);
    showOutcome(ref, job, outcome);
    ref.finish();
}

QCoro::Task<> ConnectionPageState::_sendSharedFiles(QVariantList files)
{
    if (files.isEmpty() || !m_page.ip)
        co_return;
    const PageRef ref(this);
    SendJob job = jobFor(ref, SendKind::Batch, *m_page.ip, m_page.port, m_page.isTrusted);
    const qsizetype n = files.size();
    ref.change([](ConnectionPageState &p) {
        p._isSending = true;
        p._status = QStringLiteral("Connecting...");
    });

    // One reconnection for the whole batch, then each file in turn. A
    // declined or refused file is recorded and the next one goes; anything
    // else ends the batch.
    const std::optional<SendOutcome> ended = co_await job.connect(std::nullopt);
    if (ended) {
        showOutcome(ref, job, *ended);
        if (ref.page && sendOutcomeEffect(*ended, job.kind()) != SendEffect::BreakTrust)
            ref.page->_keepUnsent(files);
        ref.finish();
        co_return;
    }
    QList<SendItem> items;
    for (qsizetype i = 0; i < n; ++i) {
        const QVariantMap entry = files[i].toMap();
        const QString path = entry.value(QStringLiteral("path"), files[i]).toString();
        const QString givenName = entry.value(QStringLiteral("name")).toString();
        // The file a record stands for: the user's own file when a prepared
        // copy (a re-encoded photo, deleted after the send) goes in its place.
        const QString recordPath = entry.value(QStringLiteral("recordPath"), path).toString();
        items.append(SendItem::file(givenName.isEmpty() ? fileNameFromPath(path) : givenName, path,
                                    QFileInfo(path).size(), recordPath));
    }
    // How the files ended: the count sent, the last outcome, and the first
    // that ended the batch with what did not go because of it (that file,
    // unless it is kept as interrupted and resumes then).
    struct Tally
    {
        qsizetype sent = 0;
        SendOutcome last = SendOutcome::Sent;
        std::optional<SendOutcome> ending;
        QVariantList unsent;
    };
    auto tally = std::make_shared<Tally>();
    // Named before the co_await (GCC 12, see the engineering notes).
    const std::function<void(const SendJob::BatchEnd &)> onEnd = [tally, files](const SendJob::BatchEnd &end) {
        tally->last = end.outcome;
        if (end.outcome == SendOutcome::Sent) {
            ++tally->sent;
        } else if (!SendJob::batchGoesOn(end.outcome)) {
            if (!tally->ending)
                tally->ending = end.outcome;
            if (!end.interrupted)
                tally->unsent.append(files[end.index]);
        }
    };
    const qsizetype started = co_await job.sendBatch(items, onEnd);
    if (tally->ending) {
        showOutcome(ref, job, *tally->ending);
        // What did not go, for "Retry all": the files that ended the batch
        // and the rest of it.
        if (ref.page && sendOutcomeEffect(*tally->ending, job.kind()) != SendEffect::BreakTrust)
            ref.page->_keepUnsent(tally->unsent + files.mid(started));
        ref.finish();
        co_return;
    }
    if (ref.page)
        ref.page->_keepUnsent({});
    ref.status(batchDoneStatus(tally->sent, n, tally->last, ref.title));
    ref.finish();
}

void ConnectionPageState::_keepUnsent(QVariantList files)
{
    if (files.isEmpty()) {
        m_interrupted->setOthers(0, {});
        return;
    }
    const QPointer<ConnectionPageState> self(this);
    m_interrupted->setOthers(int(files.size()), [self, files] {
        if (!self || self->_isSending)
            return;
        self->m_interrupted->setOthers(0, {});
        self->_sendSharedFiles(files);
    });
}

QCoro::Task<std::optional<QString>> ConnectionPageState::_saveSentFileCopyFromPath(QString path, QString name)
{
    // Under a free name, never over an existing file, and visible only once
    // whole (a send killed mid-copy leaves no half file behind).
    std::optional<QString> copy = co_await MediaSaveService::keepCopyOf(path, name);
    co_return copy;
}


std::chrono::milliseconds ConnectionPageState::_replyWaitLimit(qint64 bodyBytes)
{
    return SendJob::replyWaitLimit(bodyBytes);
}

QString ConnectionPageState::fileNameFromPath(const QString &path)
{
#ifdef Q_OS_WIN
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
#else
    const qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
#endif
    const QString name = path.mid(cut + 1);
    if (name.isEmpty())
        return QStringLiteral("file_%1").arg(AppClock::nowMs());
    return name;
}

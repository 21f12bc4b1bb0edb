/*
 * Lists one device's interrupted sends as rows with a progress text, and resumes, discards or
 * retries them through ResumeService. The rows are a snapshot that reload() takes afresh, also
 * whenever the service signals a change. Actions look up a row in that snapshot and name the send
 * to the service by device and name. resume() and retryAll() do nothing while the busy flag is
 * set.
 */
#include "ui/connection_page/interrupted_sends_model.h"

#include "core/resume_service.h"

#include <QCoro/QCoroTask>

InterruptedSendsModel::InterruptedSendsModel(QString device, ResumeService *service, QObject *parent)
    : QAbstractListModel(parent)
    , m_device(std::move(device))
    , m_service(service ? service : ResumeService::instance())
{
    if (m_service)
        connect(m_service, &ResumeService::interruptedChanged, this, &InterruptedSendsModel::reload);
    reload();
}

int InterruptedSendsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QString InterruptedSendsModel::bytesLabel(qint64 bytes)
{
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(std::max<qint64>(bytes, 0)) / 1024.0;
    // Stops at 3, the last entry of `units`: beyond TB only the number grows.
    int unit = 0;
    // 1023.6 KB would read "1024 KB": it is "1.0 MB".
    while (value >= 1023.5 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal below 10, whole numbers from there: 3355443 bytes are 3276.8 KB, then "3.2 MB".
    const QString number = value >= 10.0 ? QString::number(qRound64(value)) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QVariant InterruptedSendsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const InterruptedSend &send = m_sends.at(index.row());
    // Asked of the service at each read, not kept in the snapshot.
    const bool resuming = m_service && m_service->isResuming(send.device, send.name);
    switch (role) {
    case NameRole: return send.name;
    case SizeRole: return send.size;
    case SentBytesRole: return send.sentBytes;
    case DetailRole:
        if (resuming)
            return QStringLiteral("Resuming...");
        return QStringLiteral("%1 of %2 sent").arg(bytesLabel(send.sentBytes), bytesLabel(send.size));
    case ResumingRole: return resuming;
    default: return {};
    }
}

QHash<int, QByteArray> InterruptedSendsModel::roleNames() const
{
    return {
        {NameRole, "name"},     {SizeRole, "size"},         {SentBytesRole, "sentBytes"},
        {DetailRole, "detail"}, {ResumingRole, "resuming"},
    };
}

void InterruptedSendsModel::reload()
{
    QList<InterruptedSend> sends;
    bool busy = false;
    for (const InterruptedSend &send : ResumeService::interrupted()) {
        if (send.device != m_device)
            continue;
        busy = busy || (m_service && m_service->isResuming(send.device, send.name));
        sends.append(send);
    }
    // Compared before the move below replaces the old rows.
    const bool countChanges = sends.size() != m_sends.size();
    beginResetModel();
    m_sends = std::move(sends);
    endResetModel();
    if (countChanges)
        Q_EMIT countChanged();
    setBusy(busy);
}

void InterruptedSendsModel::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void InterruptedSendsModel::resume(int row)
{
    if (!m_service || m_busy || row < 0 || row >= count())
        return;
    // A copy, since a reload() during the resume replaces m_sends.
    const InterruptedSend send = m_sends.at(row);
    // Set before the call, so a second tap is refused until reload() works the flag out again.
    setBusy(true);
    QCoro::connect(m_service->resume(send.device, send.name), this, [this](SendOutcome) { reload(); });
}

void InterruptedSendsModel::discard(int row)
{
    if (!m_service || row < 0 || row >= count())
        return;
    const InterruptedSend send = m_sends.at(row);
    // A send being resumed right now cannot be discarded.
    if (m_service->isResuming(send.device, send.name))
        return;
    m_service->giveUp(send.device, send.name);
}

void InterruptedSendsModel::retryAll()
{
    if (m_busy)
        return;
    QList<InterruptedSend> sends = m_sends;
    // With no interrupted sends to resume, only the rest of a stopped batch is retried.
    if (sends.isEmpty() || !m_service) {
        if (m_retryOthers)
            m_retryOthers();
        return;
    }
    setBusy(true);
    // Captures nothing: parameters are copied into the coroutine's frame, while captures would die
    // with this lambda when retryAll() returns. The QPointers show after each wait whether model
    // or service is gone.
    auto run = [](QPointer<InterruptedSendsModel> self, QPointer<ResumeService> service,
                  QList<InterruptedSend> sends) -> QCoro::Task<> {
        for (const InterruptedSend &send : sends) {
            if (!service)
                co_return;
            // One send at a time, the next starting when this one has ended, whatever its outcome.
            co_await service->resume(send.device, send.name);
        }
        if (self) {
            self->reload();
            if (self->m_retryOthers)
                self->m_retryOthers();
        }
    };
    QCoro::connect(run(this, m_service, std::move(sends)), this, [] {});
}

void InterruptedSendsModel::setOthers(int count, std::function<void()> retryOthers)
{
    m_others = count;
    // An empty function makes retryAll() skip this part.
    m_retryOthers = std::move(retryOthers);
    Q_EMIT countChanged();
}

#include "ui/connection_page/connection_entries_model.h"

#include "storage/save_location_service.h"
#include "ui/connection_page/connection_page_state.h"

namespace {

const TransferRecord *asRecord(const ConnectionEntry &entry)
{
    return std::get_if<TransferRecord>(&entry);
}

const ActiveTransferRecord *asActive(const ConnectionEntry &entry)
{
    return std::get_if<ActiveTransferRecord>(&entry);
}

// What makes two entries the same row across rebuilds: a history record by
// its transfer identity, a transfer in flight by its start. A finished
// transfer's record replaces its in-flight row. Compared field by field:
// both times are local, so QDateTime compares their milliseconds directly,
// without asking the time zone rules (a rebuild compares every row).
bool sameRow(const ConnectionEntry &a, const ConnectionEntry &b)
{
    if (a.index() != b.index())
        return false;
    if (const TransferRecord *x = asRecord(a)) {
        const TransferRecord &y = std::get<TransferRecord>(b);
        return x->sent == y.sent && x->time == y.time && x->fileName == y.fileName && x->otherDevice == y.otherDevice;
    }
    const ActiveTransferRecord &x = std::get<ActiveTransferRecord>(a);
    const ActiveTransferRecord &y = std::get<ActiveTransferRecord>(b);
    return x.outgoing == y.outgoing && x.startTime == y.startTime && x.fileName == y.fileName
           && x.otherDevice == y.otherDevice;
}

bool sameContent(const TransferRecord &a, const TransferRecord &b)
{
    return a.fileName == b.fileName && a.filePath == b.filePath && a.contentUri == b.contentUri
           && a.fileSize == b.fileSize && a.sent == b.sent && a.otherDevice == b.otherDevice && a.time == b.time
           && a.failed == b.failed && a.isSensitive == b.isSensitive && a.sensitiveDeleted == b.sensitiveDeleted
           && a.isSystemMessage == b.isSystemMessage;
}

// "2024-05-01  14:03": the year as a plain number, two spaces before the time.
QString dateTimeLabel(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    return QStringLiteral("%1-%2-%3  %4")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(local.toString(QStringLiteral("HH:mm")));
}

} // namespace

ConnectionEntriesModel::ConnectionEntriesModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void ConnectionEntriesModel::setEntries(const QList<ConnectionEntry> &entries)
{
    // Keep the rows that stay (a common head and tail), replace the middle:
    // a new record or transfer at the end, or a transfer turning into its
    // record, touches only those rows and the list keeps its scroll place.
    const qsizetype oldCount = m_entries.size();
    const qsizetype newCount = entries.size();
    qsizetype head = 0;
    while (head < oldCount && head < newCount && sameRow(m_entries[head], entries[head]))
        ++head;
    qsizetype tail = 0;
    while (tail < oldCount - head && tail < newCount - head
           && sameRow(m_entries[oldCount - 1 - tail], entries[newCount - 1 - tail]))
        ++tail;

    const qsizetype oldMiddle = oldCount - head - tail;
    const qsizetype newMiddle = newCount - head - tail;
    if (oldMiddle > 0) {
        beginRemoveRows({}, int(head), int(head + oldMiddle - 1));
        m_entries.remove(head, oldMiddle);
        endRemoveRows();
    }
    if (newMiddle > 0) {
        beginInsertRows({}, int(head), int(head + newMiddle - 1));
        for (qsizetype i = 0; i < newMiddle; ++i)
            m_entries.insert(head + i, entries[head + i]);
        endInsertRows();
    }

    // Rows kept in place: changed records and every transfer in flight (its
    // labels move with time) are re-read.
    for (qsizetype i = 0; i < newCount; ++i) {
        if (i >= head && i < head + newMiddle)
            continue;
        const ConnectionEntry &next = entries[i];
        bool changed = true;
        if (const TransferRecord *now = asRecord(next)) {
            const TransferRecord *before = asRecord(m_entries[i]);
            changed = !before || !sameContent(*before, *now);
        }
        m_entries[i] = next;
        if (changed)
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
    }
    if (oldCount != newCount)
        Q_EMIT countChanged();
}

void ConnectionEntriesModel::refreshActive(const QList<ConnectionEntry> &entries)
{
    setEntries(entries);
}

const ConnectionEntry *ConnectionEntriesModel::entryAt(int row) const
{
    if (row < 0 || row >= m_entries.size())
        return nullptr;
    return &m_entries[row];
}

int ConnectionEntriesModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant ConnectionEntriesModel::data(const QModelIndex &index, int role) const
{
    const ConnectionEntry *entry = entryAt(index.row());
    if (!entry || !index.isValid())
        return {};

    if (const TransferRecord *r = asRecord(*entry)) {
        switch (role) {
        case KindRole: return r->isSystemMessage ? QStringLiteral("system") : QStringLiteral("file");
        // Without the hidden characters an older entry may hold; a
        // notice's text is this app's own.
        case FileNameRole:
            return r->isSystemMessage ? r->fileName : SaveLocationService::withoutHiddenCharacters(r->fileName);
        case FilePathRole: return r->filePath;
        case FileSizeRole: return r->fileSize;
        case SentRole: return r->sent;
        case FailedRole: return r->failed;
        case IsSensitiveRole: return r->isSensitive;
        case SensitiveDeletedRole: return r->sensitiveDeleted;
        case SizeLabelRole: return r->sizeLabel();
        case TimeLabelRole: return r->timeLabel();
        case DateTimeLabelRole: return dateTimeLabel(r->time);
        case ProgressRole: return 0.0;
        case ProgressLabelRole: return QString();
        case DoneRole: return false;
        default: return {};
        }
    }

    const ActiveTransferRecord *a = asActive(*entry);
    switch (role) {
    case KindRole: return QStringLiteral("active");
    case FileNameRole: return SaveLocationService::withoutHiddenCharacters(a->fileName);
    case FilePathRole: return QString();
    case FileSizeRole: return a->fileSize;
    case SentRole: return a->outgoing;
    case FailedRole:
    case IsSensitiveRole:
    case SensitiveDeletedRole: return false;
    case SizeLabelRole: return TransferRecord::sizeLabelFor(a->fileSize);
    case TimeLabelRole: return a->startTime.toLocalTime().toString(QStringLiteral("HH:mm"));
    case DateTimeLabelRole: return dateTimeLabel(a->startTime);
    case ProgressRole: return a->progress();
    case ProgressLabelRole: return ConnectionPageState::_progressLabel(*a);
    case DoneRole: return a->done;
    default: return {};
    }
}

QHash<int, QByteArray> ConnectionEntriesModel::roleNames() const
{
    return {
        {KindRole, "kind"},
        {FileNameRole, "fileName"},
        {FilePathRole, "filePath"},
        {FileSizeRole, "fileSize"},
        {SentRole, "sent"},
        {FailedRole, "failed"},
        {IsSensitiveRole, "isSensitive"},
        {SensitiveDeletedRole, "sensitiveDeleted"},
        {SizeLabelRole, "sizeLabel"},
        {TimeLabelRole, "timeLabel"},
        {DateTimeLabelRole, "dateTimeLabel"},
        {ProgressRole, "progress"},
        {ProgressLabelRole, "progressLabel"},
        {DoneRole, "done"},
    };
}

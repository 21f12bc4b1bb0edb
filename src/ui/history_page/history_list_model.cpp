/*
 * Turns each freshly built list of history rows into change signals a view can follow, and serves
 * the rows' fields as role values. Keys decide which old and new rows are the same: setRows
 * matches them from both ends, replaces the middle that differs, then refreshes matched rows whose
 * content changed. Lookups by index or by key read the same m_rows that setRows rewrites.
 */
#include "history_list_model.h"

#include "storage/save_location_service.h"
#include "ui/history_page/history_page_state.h"

namespace {

constexpr qsizetype kResetThreshold = 500;

// Asked only about rows whose keys match, so peer, file name and time are not compared here. A
// further record field shown by data() has to be added, or a kept row would go on showing the old
// value.
bool sameRow(const HistoryRow &a, const HistoryRow &b)
{
    const TransferRecord &x = a.record;
    const TransferRecord &y = b.record;
    return a.groupCount == b.groupCount && a.firstTile == b.firstTile && x.filePath == y.filePath
           && x.contentUri == y.contentUri && x.fileSize == y.fileSize && x.sent == y.sent && x.failed == y.failed
           && x.isSensitive == y.isSensitive && x.sensitiveDeleted == y.sensitiveDeleted
           && x.isSystemMessage == y.isSystemMessage;
}

QString noticeDateTime(const QDateTime &time)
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

QString HistoryRow::key() const
{
    // The "h" and "r" prefixes keep a header from matching a record, and \x1f keeps neighbouring
    // fields apart.
    if (kind == Kind::Header)
        return QStringLiteral("h\x1f") + groupName;
    return QStringLiteral("r\x1f%1\x1f%2\x1f%3").arg(record.otherDevice, record.fileName).arg(record.timeMs());
}

HistoryListModel::HistoryListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void HistoryListModel::setRows(const QList<HistoryRow> &rows)
{
    const qsizetype oldCount = m_rows.size();
    const qsizetype newCount = rows.size();
    QStringList oldKeys, newKeys;
    oldKeys.reserve(oldCount);
    newKeys.reserve(newCount);
    for (const HistoryRow &r : m_rows)
        oldKeys.append(r.key());
    for (const HistoryRow &r : rows)
        newKeys.append(r.key());

    // Old keys A B C D against new A X C D: head becomes 1, tail 2, and each middle is the single
    // row at index 1.
    qsizetype head = 0;
    while (head < oldCount && head < newCount && oldKeys[head] == newKeys[head])
        ++head;
    // Counts only rows the head has not taken. Old A A against new A has head 1 and nothing left
    // for the tail; without the limit that row would count twice and newMiddle would be -1.
    qsizetype tail = 0;
    while (tail < oldCount - head && tail < newCount - head
           && oldKeys[oldCount - 1 - tail] == newKeys[newCount - 1 - tail])
        ++tail;

    const qsizetype oldMiddle = oldCount - head - tail;
    const qsizetype newMiddle = newCount - head - tail;
    // A change of most of a long list (the other view, a reload) is one
    // reset: cheaper for the view than thousands of rows moved one block at
    // a time, and there is no scroll place worth keeping.
    if (oldMiddle + newMiddle > kResetThreshold) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
        if (oldCount != newCount)
            Q_EMIT countChanged();
        return;
    }
    // Rows kept in place but changed (a text marked deleted, a header's
    // count, the first-tile mark) are re-read.
    QList<qsizetype> changed;
    for (qsizetype i = 0; i < newCount; ++i) {
        if (i >= head && i < head + newMiddle)
            continue;
        // Maps a row behind the middle back to its old index: with head 1, no row removed and one
        // inserted, new row 4 was old row 3. The comparison has to run before m_rows is edited,
        // while old indexes still hold.
        const qsizetype before = i < head ? i : i - newMiddle + oldMiddle;
        if (!sameRow(m_rows[before], rows[i]))
            changed.append(i);
    }

    if (oldMiddle > 0) {
        // The last index is inclusive, so an empty middle must skip this call: its range would end
        // before it starts.
        beginRemoveRows({}, int(head), int(head + oldMiddle - 1));
        m_rows.remove(head, oldMiddle);
        endRemoveRows();
    }
    if (newMiddle > 0) {
        beginInsertRows({}, int(head), int(head + newMiddle - 1));
        // Blank rows open the gap in one move and are filled before endInsertRows, so the view
        // first reads them with their real content.
        m_rows.insert(head, newMiddle, HistoryRow{});
        for (qsizetype i = 0; i < newMiddle; ++i)
            m_rows[head + i] = rows[head + i];
        endInsertRows();
    }
    // `changed` holds new indexes, which fit m_rows only now that both edits are done.
    for (qsizetype i : changed) {
        m_rows[i] = rows[i];
        Q_EMIT dataChanged(index(int(i)), index(int(i)));
    }
    if (oldCount != newCount)
        Q_EMIT countChanged();
}

// The pointer leads into m_rows and holds only until the next setRows; a caller that waits in
// between must copy the row.
const HistoryRow *HistoryListModel::rowAt(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    return &m_rows[row];
}

// Searches from the top, so of records sharing one key the first is found.
int HistoryListModel::rowOfKey(const QString &key) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].kind != HistoryRow::Kind::Header && m_rows[i].key() == key)
            return int(i);
    return -1;
}

int HistoryListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

// A record's name as drawn: without the hidden characters that entries
// recorded before received names were cleaned may still hold (a
// right-to-left override would show "invoice\u202Efdp.exe" as
// "invoiceexe.pdf"). A notice's text is this app's own.
static QString shownFileName(const TransferRecord &r)
{
    return r.isSystemMessage ? r.fileName : SaveLocationService::withoutHiddenCharacters(r.fileName);
}

QString HistoryListModel::subtitle(const TransferRecord &r)
{
    // Peer and size go in with one arg call, so a "%2" inside a peer's name stays as text and is
    // not replaced by the size.
    const QString size = r.sizeLabel();
    if (r.failed && r.sent)
        return QStringLiteral("Not sent to %1 · %2").arg(r.otherDevice, size);
    return (r.sent ? QStringLiteral("Sent to %1 · %2") : QStringLiteral("Received from %1 · %2"))
        .arg(r.otherDevice, size);
}

QString HistoryListModel::countLabel(int n)
{
    return n == 1 ? QStringLiteral("1 transfer") : QStringLiteral("%1 transfers").arg(n);
}

QVariant HistoryListModel::data(const QModelIndex &index, int role) const
{
    const HistoryRow *row = index.isValid() ? rowAt(index.row()) : nullptr;
    if (!row)
        return {};
    const TransferRecord &r = row->record;
    switch (role) {
    case KindRole:
        return row->kind == HistoryRow::Kind::Header   ? QStringLiteral("header")
               : row->kind == HistoryRow::Kind::Notice ? QStringLiteral("system")
                                                       : QStringLiteral("file");
    case KeyRole: return row->key();
    case FileNameRole: return shownFileName(r);
    case TruncatedNameRole: return HistoryPageState::_truncateMiddle(shownFileName(r));
    case SubtitleRole: return subtitle(r);
    case DateTimeLabelRole: return HistoryPageState::_dateTimeLabel(r.time);
    case NoticeDateTimeRole: return noticeDateTime(r.time);
    case SentRole: return r.sent;
    case FailedRole: return r.failed;
    case IsSensitiveRole: return r.isSensitive;
    case SensitiveDeletedRole: return r.sensitiveDeleted;
    // The same conditions as in HistoryPageState::tapRow; if only one of them changed, a tile
    // could look tappable and do nothing, or the reverse.
    case TappableRole: return row->kind == HistoryRow::Kind::Tile && !r.failed && !r.sensitiveDeleted;
    case ShowFolderRole: return !r.failed && !r.sensitiveDeleted;
    // A header's record is left at its defaults, so its peer comes from groupName.
    case OtherDeviceRole: return row->kind == HistoryRow::Kind::Header ? row->groupName : r.otherDevice;
    case GroupNameRole: return row->groupName;
    case GroupCountLabelRole: return countLabel(row->groupCount);
    case FirstTileRole: return row->firstTile;
    default: return {};
    }
}

QHash<int, QByteArray> HistoryListModel::roleNames() const
{
    return {
        {KindRole, "kind"},
        {KeyRole, "recordKey"},
        {FileNameRole, "fileName"},
        {TruncatedNameRole, "truncatedName"},
        {SubtitleRole, "subtitle"},
        {DateTimeLabelRole, "dateTimeLabel"},
        {NoticeDateTimeRole, "noticeDateTime"},
        {SentRole, "sent"},
        {FailedRole, "failed"},
        {IsSensitiveRole, "isSensitive"},
        {SensitiveDeletedRole, "sensitiveDeleted"},
        {TappableRole, "tappable"},
        {ShowFolderRole, "showFolder"},
        {OtherDeviceRole, "otherDevice"},
        {GroupNameRole, "groupName"},
        {GroupCountLabelRole, "groupCountLabel"},
        {FirstTileRole, "isFirstTile"},
    };
}

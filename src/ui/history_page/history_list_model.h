#pragma once

// The rows of the history page: every record as a tile (or a centred notice
// for system messages), either as one list newest first or grouped by peer
// with a header row before each group. Rows are replaced by a diff (common
// head and tail kept), so a new record or a deletion touches only its rows
// and the list keeps its scroll place.

#include "storage/transfer_record.h"

#include <QAbstractListModel>
#include <QList>

struct HistoryRow
{
    enum class Kind {
        Header,
        Notice,
        Tile
    };
    Kind kind = Kind::Tile;
    TransferRecord record;  // notices and tiles
    QString groupName;      // headers
    int groupCount = 0;     // headers
    bool firstTile = false; // the tile the swipe hint animates

    // Stable across rebuilds: the header's peer, or the record's identity.
    QString key() const;
};

class HistoryListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "header", "system", "file"
        KeyRole,
        FileNameRole,
        TruncatedNameRole,
        SubtitleRole,
        DateTimeLabelRole,
        NoticeDateTimeRole,
        SentRole,
        FailedRole,
        IsSensitiveRole,
        SensitiveDeletedRole,
        TappableRole,
        ShowFolderRole,
        OtherDeviceRole,
        GroupNameRole,
        GroupCountLabelRole,
        FirstTileRole,
    };
    Q_ENUM(Role)

    explicit HistoryListModel(QObject *parent = nullptr);

    void setRows(const QList<HistoryRow> &rows);
    const HistoryRow *rowAt(int row) const;
    // The row of the record with `key`, or -1.
    int rowOfKey(const QString &key) const;

    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // "Sent to {peer} · {size}", "Received from …", "Not sent to …".
    static QString subtitle(const TransferRecord &record);
    // "1 transfer", "3 transfers".
    static QString countLabel(int n);

Q_SIGNALS:
    void countChanged();

private:
    QList<HistoryRow> m_rows;
};

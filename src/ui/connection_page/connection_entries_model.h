#pragma once

// What the conversation list shows: the peer's history records oldest first,
// then its transfers in flight. Rows whose identity stays keep their
// delegates; progress ticks update the in-flight rows in place.

#include "storage/transfer_record.h"
#include "transfer/active_transfer_service.h"

#include <QAbstractListModel>

#include <variant>

using ConnectionEntry = std::variant<TransferRecord, ActiveTransferRecord>;

class ConnectionEntriesModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "file", "system" or "active"
        FileNameRole,
        FilePathRole,
        FileSizeRole,
        SentRole, // for "active": outgoing
        FailedRole,
        IsSensitiveRole,
        SensitiveDeletedRole,
        SizeLabelRole,     // "1.5KB"
        TimeLabelRole,     // "09:05"
        DateTimeLabelRole, // "2024-05-01  14:03" (notices)
        ProgressRole,      // 0..1, "active" only
        ProgressLabelRole, // "2.4 MB/s · 37% · ~6s remaining", "active" only
        DoneRole,          // "active" only
    };
    Q_ENUM(Role)

    explicit ConnectionEntriesModel(QObject *parent = nullptr);

    void setEntries(const QList<ConnectionEntry> &entries);
    // Re-reads the in-flight rows' labels (progress ticks).
    void refreshActive(const QList<ConnectionEntry> &entries);
    const ConnectionEntry *entryAt(int row) const;

    int count() const { return int(m_entries.size()); }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    QList<ConnectionEntry> m_entries;
};

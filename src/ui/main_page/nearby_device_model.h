#pragma once

// The devices in receive mode nearby, as the main page lists them: one row
// per entry of MainPageState::_nearbyDevices, in list order. A row counts as
// paired while the sender session is connected to its address.

#include <QAbstractListModel>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class NearbyDeviceModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        IpRole,
        PlatformRole, // "" when the entry has none
        PairedRole,
    };
    Q_ENUM(Role)

    explicit NearbyDeviceModel(QObject *parent = nullptr);

    // Replaces the rows by `devices` (device entries with "name", "ip" and
    // optionally "platform"); a row is paired when its "ip" is `pairedIp`.
    // Rows that keep their name and address are updated in place, so views
    // keep their delegates; any other change resets the model.
    void setDevices(const QVariantList &devices, const std::optional<QString> &pairedIp);

    int count() const { return int(m_rows.size()); }
    // The device entry of `row` as it was handed in; empty when out of range.
    Q_INVOKABLE QVariantMap get(int row) const;
    bool isPaired(int row) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    struct Row
    {
        QVariantMap entry;
        QString name;
        QString ip;
        QString platform;
        bool paired = false;
    };
    QList<Row> m_rows;
};

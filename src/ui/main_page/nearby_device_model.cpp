/*
 * Turns a plain list of device entries into rows for a view. setDevices builds the new rows aside,
 * compares them with m_rows position by position, and either resets the model or overwrites rows
 * in place. The remaining methods read m_rows by row number, so what they return holds only until
 * the next setDevices.
 */
#include "nearby_device_model.h"

namespace {
const QString kName = QStringLiteral("name");
const QString kIp = QStringLiteral("ip");
const QString kPlatform = QStringLiteral("platform");
} // namespace

NearbyDeviceModel::NearbyDeviceModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void NearbyDeviceModel::setDevices(const QVariantList &devices, const std::optional<QString> &pairedIp)
{
    QList<Row> rows;
    rows.reserve(devices.size());
    for (const QVariant &value : devices) {
        Row row;
        row.entry = value.toMap();
        row.name = row.entry.value(kName).toString();
        row.ip = row.entry.value(kIp).toString();
        row.platform = row.entry.value(kPlatform).toString();
        // Without a paired address no row is paired; has_value must be tested before the
        // dereference.
        row.paired = pairedIp.has_value() && *pairedIp == row.ip;
        rows.append(std::move(row));
    }

    // The comparison is by position, so the same two devices in swapped order also reset the
    // model.
    bool sameRows = rows.size() == m_rows.size();
    for (qsizetype i = 0; sameRows && i < rows.size(); ++i)
        sameRows = rows[i].name == m_rows[i].name && rows[i].ip == m_rows[i].ip;

    if (!sameRows) {
        const bool countChanges = rows.size() != m_rows.size();
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        if (countChanges)
            Q_EMIT countChanged();
        return;
    }

    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Compared before the move below, which empties rows[i]. The entry is replaced even when
        // nothing is signalled, so get() returns the latest map.
        const bool changed = rows[i].platform != m_rows[i].platform || rows[i].paired != m_rows[i].paired;
        m_rows[i] = std::move(rows[i]);
        if (changed)
            Q_EMIT dataChanged(index(int(i)), index(int(i)), {PlatformRole, PairedRole});
    }
}

QVariantMap NearbyDeviceModel::get(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    return m_rows[row].entry;
}

bool NearbyDeviceModel::isPaired(int row) const
{
    return row >= 0 && row < m_rows.size() && m_rows[row].paired;
}

int NearbyDeviceModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant NearbyDeviceModel::data(const QModelIndex &index, int role) const
{
    // isValid() already rules out negative rows; only the upper bound is left to check.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows[index.row()];
    switch (role) {
    case NameRole:
    case Qt::DisplayRole: return row.name;
    case IpRole: return row.ip;
    case PlatformRole: return row.platform;
    case PairedRole: return row.paired;
    default: return {};
    }
}

QHash<int, QByteArray> NearbyDeviceModel::roleNames() const
{
    return {{NameRole, "name"}, {IpRole, "ip"}, {PlatformRole, "platform"}, {PairedRole, "paired"}};
}

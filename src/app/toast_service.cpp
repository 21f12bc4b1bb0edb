#include "toast_service.h"

#include <QCoreApplication>
#include <QPointF>
#include <QPointer>

ToastService *ToastService::instance()
{
    static QPointer<ToastService> service;
    if (!service)
        service = new ToastService(qApp);
    return service;
}

void ToastService::show(const QString &message, std::function<void()> onTap)
{
    instance()->add(message, std::move(onTap));
}

void ToastService::showLatest(const QString &group, const QString &message, std::function<void()> onTap)
{
    instance()->addLatest(group, message, std::move(onTap));
}

ToastService::ToastService(QObject *parent)
    : QAbstractListModel(parent), m_curve(QEasingCurve::BezierSpline)
{
    m_curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(1.0, 1.0), QPointF(1.0, 1.0));
}

ToastService::~ToastService() = default;

int ToastService::add(const QString &message, std::function<void()> onTap)
{
    Toast toast;
    toast.id = m_nextId++;
    toast.message = message;
    toast.onTap = std::move(onTap);
    toast.timer = std::make_unique<QTimer>();
    toast.timer->setSingleShot(true);
    toast.timer->setTimerType(Qt::PreciseTimer);
    const int id = toast.id;
    connect(toast.timer.get(), &QTimer::timeout, this, [this, id] {
        const int row = rowOf(id);
        if (row >= 0)
            startFadeOut(row);
    });
    toast.timer->start(kVisibleMs);

    const int row = int(m_toasts.size());
    beginInsertRows(QModelIndex(), row, row);
    m_toasts.push_back(std::move(toast));
    endInsertRows();
    Q_EMIT countChanged();
    return id;
}

int ToastService::addLatest(const QString &group, const QString &message, std::function<void()> onTap)
{
    if (!group.isEmpty() && !m_toasts.empty()) {
        Toast &newest = m_toasts.back();
        if (newest.group == group && !newest.fadingOut) {
            newest.message = message;
            newest.onTap = std::move(onTap);
            newest.timer->start(kVisibleMs);
            const QModelIndex idx = index(int(m_toasts.size()) - 1);
            Q_EMIT dataChanged(idx, idx, {MessageRole, TappableRole});
            return newest.id;
        }
    }
    const int id = add(message, std::move(onTap));
    m_toasts.back().group = group;
    return id;
}

int ToastService::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_toasts.size());
}

QVariant ToastService::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_toasts.size()))
        return {};
    const Toast &t = m_toasts[size_t(index.row())];
    switch (role) {
    case ToastIdRole:
        return t.id;
    case Qt::DisplayRole:
    case MessageRole:
        return t.message;
    case TappableRole:
        return bool(t.onTap);
    case FadingOutRole:
        return t.fadingOut;
    }
    return {};
}

QHash<int, QByteArray> ToastService::roleNames() const
{
    return {{ToastIdRole, "toastId"},
            {MessageRole, "message"},
            {TappableRole, "tappable"},
            {FadingOutRole, "fadingOut"}};
}

int ToastService::rowOf(int toastId) const
{
    for (size_t i = 0; i < m_toasts.size(); ++i) {
        if (m_toasts[i].id == toastId)
            return int(i);
    }
    return -1;
}

void ToastService::startFadeOut(int row)
{
    Toast &t = m_toasts[size_t(row)];
    if (t.fadingOut)
        return;
    t.fadingOut = true;
    const int id = t.id;
    t.timer->disconnect(this);
    t.timer->stop();
    connect(t.timer.get(), &QTimer::timeout, this, [this, id] { dismiss(id); });
    t.timer->start(kFadeOutMs);
    const QModelIndex idx = index(row);
    Q_EMIT dataChanged(idx, idx, {FadingOutRole});
}

void ToastService::handleTap(int toastId)
{
    const int row = rowOf(toastId);
    if (row < 0)
        return;
    Toast &t = m_toasts[size_t(row)];
    if (!t.onTap || t.fadingOut)
        return;
    // Copy first: the action may show or dismiss toasts and move the vector.
    std::function<void()> action = t.onTap;
    startFadeOut(row);
    action();
}

void ToastService::dismiss(int toastId)
{
    const int row = rowOf(toastId);
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    // The timer may be the one whose timeout called us: let it go after
    // this event.
    QTimer *timer = m_toasts[size_t(row)].timer.release();
    timer->stop();
    timer->deleteLater();
    m_toasts.erase(m_toasts.begin() + row);
    endRemoveRows();
    Q_EMIT countChanged();
}

qreal ToastService::opacityAt(qreal progress) const
{
    return m_curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

void ToastService::clear()
{
    if (m_toasts.empty())
        return;
    beginResetModel();
    for (Toast &t : m_toasts) {
        QTimer *timer = t.timer.release();
        timer->stop();
        timer->deleteLater();
    }
    m_toasts.clear();
    endResetModel();
    Q_EMIT countChanged();
}

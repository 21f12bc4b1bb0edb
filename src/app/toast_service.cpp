/*
 * Keeps the list of toasts as a model and moves each through two stages: visible, then fading out,
 * then removed. One single-shot timer serves them all. It is set for the nearest deadline, and
 * when it fires recheckDue advances what is due and sets it again. So whatever adds a toast,
 * removes one or changes a deadline must call rearm afterwards, or the timer would fire at the
 * wrong time or not at all. Outside callers hold toast ids, since rows shift whenever an earlier
 * toast goes.
 */
#include "toast_service.h"

#include "platform/app_clock.h"

#include <QCoreApplication>
#include <QPointF>
#include <QPointer>

#include <algorithm>
#include <climits>

ToastService *ToastService::instance()
{
    static QPointer<ToastService> service;
    // The application owns the service and deletes it. The QPointer then turns null, and a later
    // call under a new application creates a fresh one.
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
    : QAbstractListModel(parent)
    , m_curve(QEasingCurve::BezierSpline)
{
    // Starts slowly and speeds up towards the end.
    m_curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(1.0, 1.0), QPointF(1.0, 1.0));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ToastService::recheckDue);
    // A test that moves the clock sees due toasts move on at once.
    AppClock::onMovedForTest([self = QPointer<ToastService>(this)] {
        // The clock keeps this callback, which may outlive the service, hence the guarded pointer.
        if (self)
            self->recheckDue();
    });
}

ToastService::~ToastService() = default;

int ToastService::add(const QString &message, std::function<void()> onTap)
{
    Toast toast;
    toast.id = m_nextId++;
    toast.message = message;
    toast.onTap = std::move(onTap);
    schedule(toast, kVisibleMs);
    // Read before the toast is moved into the list, and returned even if a countChanged listener
    // has removed the toast by then.
    const int id = toast.id;

    const int row = int(m_toasts.size());
    beginInsertRows(QModelIndex(), row, row);
    m_toasts.push_back(std::move(toast));
    endInsertRows();
    rearm();
    Q_EMIT countChanged();
    return id;
}

int ToastService::addLatest(const QString &group, const QString &message, std::function<void()> onTap)
{
    if (!group.isEmpty() && !m_toasts.empty()) {
        Toast &newest = m_toasts.back();
        // Only the last toast can be updated in place. With group "a", then a plain toast, then
        // "a" again, three toasts result. One that is already fading is left to go, and a new one
        // is added.
        if (newest.group == group && !newest.fadingOut) {
            newest.message = message;
            newest.onTap = std::move(onTap);
            // The updated toast gets its full visible time again, not what was left of the old
            // one.
            schedule(newest, kVisibleMs);
            rearm();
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
    case ToastIdRole: return t.id;
    case Qt::DisplayRole:
    case MessageRole: return t.message;
    case TappableRole: return bool(t.onTap);
    case FadingOutRole: return t.fadingOut;
    }
    return {};
}

QHash<int, QByteArray> ToastService::roleNames() const
{
    return {
        {ToastIdRole, "toastId"}, {MessageRole, "message"}, {TappableRole, "tappable"}, {FadingOutRole, "fadingOut"}};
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
    schedule(t, kFadeOutMs);
    rearm();
    const QModelIndex idx = index(row);
    Q_EMIT dataChanged(idx, idx, {FadingOutRole});
}

void ToastService::schedule(Toast &toast, int ms)
{
    // Two deadlines for the same moment: one follows AppClock, which tests can move, the other
    // real elapsed time. The first to pass counts, so a wall clock set back cannot keep a toast
    // up.
    toast.dueMs = AppClock::nowMs() + ms;
    toast.deadline = QDeadlineTimer(ms, Qt::PreciseTimer);
}

void ToastService::recheckDue()
{
    const qint64 now = AppClock::nowMs();
    // By id: fading out and removing change the rows (and a removal's
    // listeners may show or drop toasts).
    std::vector<int> due;
    for (const Toast &t : m_toasts) {
        if (t.dueMs <= now || t.deadline.hasExpired())
            due.push_back(t.id);
    }
    for (const int id : due) {
        const int row = rowOf(id);
        // An earlier step in this loop may have let a listener remove this toast.
        if (row < 0)
            continue;
        // One stage per pass: a toast overdue for both still gets its fade-out, with a new
        // deadline from now.
        if (m_toasts[size_t(row)].fadingOut)
            dismiss(id);
        else
            startFadeOut(row);
    }
    // The timer is single-shot, so it must be set again even when nothing was due.
    rearm();
}

void ToastService::rearm()
{
    if (m_toasts.empty()) {
        m_timer.stop();
        return;
    }
    const qint64 now = AppClock::nowMs();
    qint64 wait = LLONG_MAX;
    // An overdue toast makes the wait zero or negative. The clamp turns that into 0, which fires
    // on the next turn of the event loop, and keeps a long wait within the timer's int.
    for (const Toast &t : m_toasts)
        wait = std::min({wait, t.dueMs - now, t.deadline.remainingTime()});
    m_timer.start(int(std::clamp<qint64>(wait, 0, INT_MAX)));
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
    // Fading starts before the action runs, so a second tap, even from within the action, finds
    // fadingOut set and does nothing.
    startFadeOut(row);
    action();
}

void ToastService::dismiss(int toastId)
{
    const int row = rowOf(toastId);
    // An unknown id is ignored, so dismissing a toast twice does no harm.
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_toasts.erase(m_toasts.begin() + row);
    endRemoveRows();
    rearm();
    Q_EMIT countChanged();
}

qreal ToastService::opacityAt(qreal progress) const
{
    return m_curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

void ToastService::clear()
{
    // An empty list returns without a model reset or countChanged.
    if (m_toasts.empty())
        return;
    beginResetModel();
    m_toasts.clear();
    endResetModel();
    m_timer.stop();
    Q_EMIT countChanged();
}

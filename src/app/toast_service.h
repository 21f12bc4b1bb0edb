#pragma once

// The app's one transient notice. `show` puts a toast on screen from any
// code; the overlay above all pages (qml/components/ToastOverlay.qml) draws
// the live toasts of this model, later ones above earlier ones.
//
// Life of a toast: fading in (300 ms), shown until 2 s after it appeared,
// fading out (600 ms), removed. A toast with a tap action takes a tap
// anywhere in the window: the action runs at once and the fade-out starts.
// Removal happens once, whichever of timer and tap gets there first.
// The times run on the app clock (platform/app_clock.h), so a test that moves
// the clock sees toasts fade and go without waiting; a monotonic deadline
// beside each keeps a jump of the system clock from holding a toast forever.

#include <QAbstractListModel>
#include <QDeadlineTimer>
#include <QEasingCurve>
#include <QTimer>
#include <functional>
#include <vector>

class ToastService : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int fadeInMs READ fadeInMs CONSTANT)
    Q_PROPERTY(int fadeOutMs READ fadeOutMs CONSTANT)

public:
    static constexpr int kFadeInMs = 300;
    static constexpr int kVisibleMs = 2000; // from the start of the fade-in
    static constexpr int kFadeOutMs = 600;

    enum Role {
        ToastIdRole = Qt::UserRole + 1,
        MessageRole,
        TappableRole,
        FadingOutRole,
    };
    Q_ENUM(Role)

    // The process-wide model the overlay shows.
    static ToastService *instance();
    // Shows `message`; returns at once. With `onTap` the toast shows an
    // arrow and runs the action when tapped.
    static void show(const QString &message, std::function<void()> onTap = {});
    // Shows `message` as the latest of `group`: while the newest toast on
    // screen belongs to the same group and is not fading out, that toast
    // takes the new message and tap action and stays for the full time from
    // now, instead of one more toast fading in on top. A burst of notices
    // (a thousand files arriving) reads as one toast that keeps up.
    static void showLatest(const QString &group, const QString &message, std::function<void()> onTap = {});

    explicit ToastService(QObject *parent = nullptr);
    ~ToastService() override;

    // Same as the static `show`, on this model; returns the toast's id.
    int add(const QString &message, std::function<void()> onTap = {});
    // Same as the static `showLatest`, on this model; returns the toast's id.
    int addLatest(const QString &group, const QString &message, std::function<void()> onTap = {});

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_toasts.size()); }
    int fadeInMs() const { return kFadeInMs; }
    int fadeOutMs() const { return kFadeOutMs; }

    // A tap on the toast `id` (the overlay calls it). Does nothing for a
    // toast without a tap action, one already fading out, or one gone.
    Q_INVOKABLE void handleTap(int toastId);
    // Removes the toast `id`; a second call does nothing.
    Q_INVOKABLE void dismiss(int toastId);
    // The toast's opacity at animation progress `x` (0..1): the ease-in
    // cubic (0.42, 0, 1, 1), the same curve for fading in and out.
    Q_INVOKABLE qreal opacityAt(qreal progress) const;

    // Drops every toast at once (tests, teardown).
    void clear();

Q_SIGNALS:
    void countChanged();

private:
    struct Toast
    {
        int id = 0;
        QString message;
        std::function<void()> onTap;
        bool fadingOut = false;
        QString group; // empty: never updated in place
        // The end of the current phase (shown, then fading out): on the app
        // clock, and as a monotonic deadline; whichever comes first.
        qint64 dueMs = 0;
        QDeadlineTimer deadline;
    };

    int rowOf(int toastId) const;
    void startFadeOut(int row);
    static void schedule(Toast &toast, int ms);
    // Moves every toast whose phase has ended on (fade-out, removal), then
    // sets the timer for the next end.
    void recheckDue();
    void rearm();

    std::vector<Toast> m_toasts;
    int m_nextId = 1;
    QEasingCurve m_curve;
    QTimer m_timer;
};

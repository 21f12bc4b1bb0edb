#pragma once

// Desktop notices through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// Callers name each notice by a key of their own; showing a notice under a
// key that is still on screen replaces it in place (the service's
// replaces_id), so a burst of events updates one notice instead of stacking
// many. A press on one of a notice's actions comes back as actionInvoked with
// the key and the action's id; "default" is a click on the notice itself.
//
// Without a session bus or without a service on it nothing is shown and
// nothing is reported, once, at debug level: a desktop without notices is
// normal, not an error. On systems without D-Bus (Windows) every call does
// nothing.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <utility>

class DesktopNotifications : public QObject
{
    Q_OBJECT

public:
    // The action id of a click on the notice's body.
    static inline const QString DefaultAction = QStringLiteral("default");

    struct Notice
    {
        QString summary;
        QString body;
        // (id, label) pairs, in the order the service shows them. An entry
        // with DefaultAction makes the notice itself clickable.
        QList<std::pair<QString, QString>> actions;
        // Stays on screen until closed or acted on (no timeout; the
        // service's "resident" hint).
        bool resident = false;
        // The service's "category" hint ("transfer", "transfer.complete",
        // "transfer.error", "device").
        QString category;
        bool urgent = false;
    };

    // On the session bus of the process (none when the environment names
    // no bus: nothing is started to find one).
    explicit DesktopNotifications(QObject *parent = nullptr);
    // On the bus at `busAddress` (tests run a private bus).
    explicit DesktopNotifications(const QString &busAddress, QObject *parent = nullptr);
    ~DesktopNotifications() override;

    // The process's notices: the one that the app's parts share. Made on
    // first use; a test may put its own in place (null: back to the
    // default).
    static DesktopNotifications *instance();
    static void setInstanceForTest(DesktopNotifications *notifications);

    // Shows `notice` under `key`, replacing the one shown under it.
    void show(const QString &key, const Notice &notice);
    // Closes the notice under `key`, if one is shown.
    void close(const QString &key);
    // A notice under `key` was sent and has not closed since.
    bool isShown(const QString &key) const;
    // Connected to a bus; says nothing about a service on it.
    bool hasBus() const;
    // A notification service runs on the bus now, or the bus can start one
    // (a blocking question to the bus, answered at once).
    bool serviceAvailable() const;

    // --- The resident notice: shown while the app runs with no window and
    // no tray icon, so that it can still be found ("Open") and ended
    // ("Quit"). Whoever hides the window without a tray calls showResident;
    // whoever shows the window again calls hideResident. A press on its
    // actions emits residentOpenRequested / residentQuitRequested; the
    // window's notices (ui/desktop_notices) answer them by raising the
    // window and by ending the app.
    static inline const QString ResidentKey = QStringLiteral("resident");
    void showResident(const QString &summary, const QString &body);
    void hideResident();

Q_SIGNALS:
    void actionInvoked(const QString &key, const QString &action);
    // The notice under `key` closed: expired, dismissed, or closed by us.
    void closed(const QString &key);
    void residentOpenRequested();
    void residentQuitRequested();

private Q_SLOTS:
    // The service's signals, for every client's notices: ours are those
    // whose id we hold.
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    struct Private;
    std::unique_ptr<Private> d;
    void connectBus();
    void send(const QString &key, const Notice &notice);
    void onResidentAction(const QString &key, const QString &action);
};

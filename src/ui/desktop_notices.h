#pragma once

// What the window tells through the desktop's notices while the user is not
// looking at it (hidden, minimised, or another window has the focus): an
// offer that waits for an answer, files and texts received, a pairing knock
// in receive mode, a transfer that failed. While the window has the focus
// its own dialogs, toasts and pages show all of it and no notice is sent.
//
// The main page owns one and calls it from its Person operations; actions
// pressed on a notice come back here and go the way the window's own taps
// go (an offer's Accept answers the same request as the dialog's).

#include "platform/desktop_notifications.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class MainPageState;
class ActiveTransferRecord;
struct IncomingQuestion;

class DesktopNotices : public QObject
{
    Q_OBJECT

public:
    // Where the window is: shown at all (not hidden or minimised), and
    // holding the focus.
    struct WindowView
    {
        bool exists = false;
        bool shown = false;
        bool focused = false;
    };
    // How the window is now, and how it is brought to the front; tests put
    // their own in place (empty: the app's window).
    static std::function<WindowView()> windowViewForTest;
    static std::function<void()> raiseWindowForTest;

    // Notice keys: one per offer ("request-{id}"), one for every received
    // file ("received", replaced by the next), one knock, one failure.
    static inline const QString ReceivedKey = QStringLiteral("received");
    static inline const QString KnockKey = QStringLiteral("knock");
    static inline const QString FailedKey = QStringLiteral("failed");
    static QString requestKey(int requestId) { return QStringLiteral("request-%1").arg(requestId); }

    DesktopNotices(MainPageState &page, DesktopNotifications *notifications, QObject *parent = nullptr);
    ~DesktopNotices() override;

    // An offer the page asks about with request `requestId`; its notice
    // goes when the request is answered, wherever (requestEnded).
    void requestAsked(int requestId, const IncomingQuestion &question);
    void requestEnded(int requestId);
    // A file or text was received and saved at `path` ("" for a sensitive
    // text, which has no file).
    void received(const QString &fileName, const QString &senderName, const QString &path);
    // A sender knocked in receive mode: the PIN dialog shows its PIN.
    void knocked(const QString &senderName);
    void knockEnded();
    // A transfer in flight failed.
    void transferFailed(const ActiveTransferRecord &record);

    WindowView windowView() const;
    void raiseWindow() const;

private:
    void onAction(const QString &key, const QString &action);
    void onClosed(const QString &key);
    void onApplicationStateChanged(Qt::ApplicationState state);
    bool windowAway() const;

    MainPageState &m_page;
    QPointer<DesktopNotifications> m_notifications;
    // The open offers' notices: key -> request id.
    QHash<QString, int> m_requests;
    // The files in the received notice since it was last closed, and the
    // latest one's path (for Open and Show in folder).
    int m_receivedCount = 0;
    QString m_receivedPath;
};

/*
 * Puts offers, received files, pairing knocks and failed transfers on the desktop while the app's
 * window exists but is not in focus. Each event builds a notice and shows it under a key; the
 * user's click comes back to onAction with that key and an action id, and is answered through the
 * page, opens a file or raises the window. Offers have one key per request, held in m_requests,
 * while the other kinds share one fixed key each. Notices are withdrawn when their request or
 * knock ends, and the fixed-key ones also when the app becomes active.
 */
#include "ui/desktop_notices.h"

#include "app/share_service.h"
#include "core/person.h"
#include "platform/desktop_opener.h"
#include "storage/transfer_record.h"
#include "transfer/active_transfer_service.h"
#include "ui/app_root.h"
#include "ui/main_page/main_page_state.h"

#include <QGuiApplication>
#include <QWindow>

// When set, these two replace the real window lookup and the raising of the window, so the notice
// logic runs without a window.
std::function<DesktopNotices::WindowView()> DesktopNotices::windowViewForTest;
std::function<void()> DesktopNotices::raiseWindowForTest;

namespace {

// Action ids, not shown to the user: a notice carries them and onAction compares against the same
// constants, so both sides must change together.
const QString kAccept = QStringLiteral("accept");
const QString kDecline = QStringLiteral("decline");
const QString kOpen = QStringLiteral("open");
const QString kShowInFolder = QStringLiteral("folder");
const QString kShowPin = QStringLiteral("show-pin");

// The app's window: the root view's (the test host may show a second
// window of its own beside it).
QWindow *appWindow()
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows)
        if (w->objectName() == QLatin1String("wispernestApp"))
            return w;
    // Without a window of that name the first top-level one is used; an empty list gives null,
    // which windowView() reports as no window.
    return windows.value(0);
}

} // namespace

DesktopNotices::DesktopNotices(MainPageState &page, DesktopNotifications *notifications, QObject *parent)
    : QObject(parent)
    , m_page(page)
    , m_notifications(notifications)
{
    // The notification object is optional. Without it windowAway() is false and the event methods
    // do nothing.
    if (m_notifications) {
        connect(m_notifications, &DesktopNotifications::actionInvoked, this, &DesktopNotices::onAction);
        connect(m_notifications, &DesktopNotifications::closed, this, &DesktopNotices::onClosed);
        // The resident notice (an app running hidden without a tray): Open
        // brings the window back, Quit ends the app the orderly way.
        connect(m_notifications, &DesktopNotifications::residentOpenRequested, this, [this] { raiseWindow(); });
        connect(m_notifications, &DesktopNotifications::residentQuitRequested, this, [] { QCoreApplication::quit(); });
    }
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &DesktopNotices::onApplicationStateChanged);
    QPointer<DesktopNotices> self(this);
    // The hook is shared by the whole program and can be called at any time, so it holds this
    // object by QPointer and not by a bare pointer.
    ActiveTransferService::onTransferFailed = [self](const ActiveTransferRecord &record) {
        if (self)
            self->transferFailed(record);
    };
}

DesktopNotices::~DesktopNotices()
{
    ActiveTransferService::onTransferFailed = nullptr;
    if (!m_notifications)
        return;
    // Nothing left on the desktop that answers to nobody.
    for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it)
        m_notifications->close(it.key());
    m_notifications->close(KnockKey);
}

DesktopNotices::WindowView DesktopNotices::windowView() const
{
    if (windowViewForTest)
        return windowViewForTest();
    WindowView view;
    QWindow *window = appWindow();
    if (!window)
        return view;
    view.exists = true;
    // A minimized window counts as not shown, even where the platform still calls it visible.
    view.shown = window->isVisible() && !(window->windowStates() & Qt::WindowMinimized);
    // All three are needed: with another window of the app in front, the app is active but this
    // window is not focused, and notices still appear.
    view.focused = view.shown && QGuiApplication::applicationState() == Qt::ApplicationActive
                   && QGuiApplication::focusWindow() == window;
    return view;
}

void DesktopNotices::raiseWindow() const
{
    if (raiseWindowForTest) {
        raiseWindowForTest();
        return;
    }
    wnBringToFront(appWindow());
}

bool DesktopNotices::windowAway() const
{
    // Without a window (a page state on its own) there is nobody to bring
    // back; with the window in focus its own views show everything.
    const WindowView view = windowView();
    // True also means that m_notifications is not null, and callers that return early on false use
    // the pointer without a check of their own.
    return m_notifications && view.exists && !view.focused;
}

// ---------------------------------------------------------------- offers

void DesktopNotices::requestAsked(int requestId, const IncomingQuestion &question)
{
    if (!windowAway())
        return;
    // One key per request, so several offers can stand side by side and each answer finds its own
    // request.
    const QString key = requestKey(requestId);
    DesktopNotifications::Notice notice;
    notice.summary = QStringLiteral("%1 wants to send you a file").arg(question.senderName);
    notice.body = QStringLiteral("%1 (%2)").arg(question.fileName, TransferRecord::sizeLabelFor(question.size));
    // Only Decline and Accept answer the offer; onAction treats any other action on this key as a
    // wish to see the window.
    notice.actions = {{DesktopNotifications::DefaultAction, QStringLiteral("Show")},
                      {kDecline, QStringLiteral("Decline")},
                      {kAccept, QStringLiteral("Accept")}};
    notice.resident = true;
    notice.urgent = true;
    notice.category = QStringLiteral("transfer");
    // Recorded before the notice is shown, so an action on it always finds its request id.
    m_requests.insert(key, requestId);
    m_notifications->show(key, notice);
}

void DesktopNotices::requestEnded(int requestId)
{
    const QString key = requestKey(requestId);
    // A request that never had a notice, because the window was in focus when it came, is not in
    // the map and nothing is closed. The entry goes first, so a late action on the key no longer
    // answers the request.
    if (m_requests.remove(key) && m_notifications)
        m_notifications->close(key);
}

// ---------------------------------------------------------------- received

void DesktopNotices::received(const QString &fileName, const QString &senderName, const QString &path)
{
    if (!windowAway())
        return;
    // A burst updates one notice: the latest file, and how many came.
    if (!m_notifications->isShown(ReceivedKey))
        m_receivedCount = 0;
    // After three files in a row the title names the third and the body says "3 files received"; a
    // single file has no body. The stored path is overwritten each time, so Open and Show in
    // folder act on the latest file.
    ++m_receivedCount;
    m_receivedPath = path;
    DesktopNotifications::Notice notice;
    notice.summary = QStringLiteral("Received %1 from %2").arg(fileName, senderName);
    if (m_receivedCount > 1)
        notice.body = QStringLiteral("%1 files received").arg(m_receivedCount);
    notice.actions = {{DesktopNotifications::DefaultAction, QStringLiteral("Show")}};
    // Without a path there is nothing to open, so only the default action is offered.
    if (!path.isEmpty()) {
        notice.actions.append({kOpen, QStringLiteral("Open")});
        notice.actions.append({kShowInFolder, QStringLiteral("Show in folder")});
    }
    notice.category = QStringLiteral("transfer.complete");
    m_notifications->show(ReceivedKey, notice);
}

// ---------------------------------------------------------------- knock

void DesktopNotices::knocked(const QString &senderName)
{
    if (!windowAway())
        return;
    DesktopNotifications::Notice notice;
    notice.summary =
        QStringLiteral("%1 wants to pair").arg(senderName.isEmpty() ? QStringLiteral("A device") : senderName);
    // The PIN itself stays in the window, for whoever is at it.
    notice.body = QStringLiteral("Open Wispernest to see the PIN.");
    // The default action and the button do the same: onAction raises the window for whatever
    // action comes with the knock key.
    notice.actions = {{DesktopNotifications::DefaultAction, QStringLiteral("Show PIN")},
                      {kShowPin, QStringLiteral("Show PIN")}};
    notice.resident = true;
    notice.urgent = true;
    notice.category = QStringLiteral("device");
    m_notifications->show(KnockKey, notice);
}

void DesktopNotices::knockEnded()
{
    if (m_notifications)
        m_notifications->close(KnockKey);
}

// ---------------------------------------------------------------- failures

void DesktopNotices::transferFailed(const ActiveTransferRecord &record)
{
    if (!windowAway())
        return;
    DesktopNotifications::Notice notice;
    // The record's direction picks the wording; otherDevice is the receiver in the first case and
    // the sender in the second.
    notice.summary = record.outgoing
                         ? QStringLiteral("Could not send %1 to %2").arg(record.fileName, record.otherDevice)
                         : QStringLiteral("Could not receive %1 from %2").arg(record.fileName, record.otherDevice);
    notice.body = QStringLiteral("The transfer did not complete.");
    notice.actions = {{DesktopNotifications::DefaultAction, QStringLiteral("Show")}};
    notice.category = QStringLiteral("transfer.error");
    m_notifications->show(FailedKey, notice);
}

// ---------------------------------------------------------------- actions

void DesktopNotices::onAction(const QString &key, const QString &action)
{
    if (const auto it = m_requests.constFind(key); it != m_requests.cend()) {
        // Copied out of the map before the answer is given, so it stays valid even if answering
        // leads to requestEnded, which removes the entry.
        const int requestId = *it;
        if (action == kAccept || action == kDecline) {
            // The dialog's own answer: the same request, the same path
            // (Accept opens the sender's conversation).
            m_page._answerFileRequest(requestId, action == kAccept, false);
        } else {
            // The dialog waits in the window.
            raiseWindow();
        }
        return;
    }
    if (key == ReceivedKey && action == kOpen) {
        if (!m_receivedPath.isEmpty())
            DesktopOpener::openFile(m_receivedPath);
        return;
    }
    if (key == ReceivedKey && action == kShowInFolder) {
        if (!m_receivedPath.isEmpty())
            ShareService::shareFile(m_receivedPath);
        return;
    }
    // What remains is the default action of the three fixed keys and Show PIN. A key that is
    // neither one of these nor a pending offer is ignored.
    if (key == ReceivedKey || key == KnockKey || key == FailedKey)
        raiseWindow();
}

void DesktopNotices::onClosed(const QString &key)
{
    // The next file then starts a new count at 1 instead of adding to a notice that is gone.
    if (key == ReceivedKey)
        m_receivedCount = 0;
    // A closed offer notice leaves the dialog as it was: closing a notice
    // is not an answer.
    m_requests.remove(key);
}

void DesktopNotices::onApplicationStateChanged(Qt::ApplicationState state)
{
    // Offer notices are left alone here, since their requests still wait for an answer;
    // requestEnded closes them.
    if (state != Qt::ApplicationActive || !m_notifications)
        return;
    // Back at the window: what these told is on screen now.
    m_notifications->close(ReceivedKey);
    m_notifications->close(FailedKey);
    m_notifications->close(KnockKey);
    m_receivedCount = 0;
}

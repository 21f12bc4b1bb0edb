/*
 * Decides whether the app runs on without a visible window, both at a hidden start and when the
 * window is closed. start() handles the first and eventFilter() the second; each looks for a tray
 * icon, then for a notice, so that the user has a way back. While hidden in the tray, a timer
 * calls checkTrayStillThere(), which falls back to the notice or the window once the tray is gone.
 * prepareView() belongs before the engine loads, and setTray() and hiddenWithoutTray before
 * start().
 */
#include "window_life.h"

#include "platform/platform_log.h"
#include "platform/preferences_store.h"
#include "tray/tray_icon.h"
#include "ui/app_root.h"

#include <QCommandLineOption>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QWindow>

namespace {

// Empty means the real tray is asked. It affects trayAvailable(), and so the default of
// keepRunning(), but not trayShown().
std::optional<bool> s_trayForTest;

} // namespace

bool WindowLife::keepRunning()
{
    // A stored choice wins; without one, the answer is yes exactly when a tray is available.
    return PreferencesStore::getBool(kKeepRunningKey).value_or(trayAvailable());
}

void WindowLife::setKeepRunning(bool on)
{
    PreferencesStore::setBool(kKeepRunningKey, on);
}

bool WindowLife::trayAvailable()
{
    return s_trayForTest ? *s_trayForTest : TrayIcon::available();
}

void WindowLife::setTrayAvailableForTest(std::optional<bool> available)
{
    s_trayForTest = available;
}

const QCommandLineOption &WindowLife::hiddenOption()
{
    static const QCommandLineOption option(
        QStringLiteral("hidden"),
        QStringLiteral("Start without showing the window (in the tray, or with a notice to open it)."));
    return option;
}

WindowLife::OnClose WindowLife::onClose(bool trayShown, bool keepRunning, bool startedHidden)
{
    // With a tray, the user's setting decides. Without one the setting has no say: keepRunning
    // true after a normal start still quits.
    if (trayShown)
        return keepRunning ? OnClose::Hide : OnClose::Quit;
    // No tray: only a hidden start runs on, behind its notice.
    return startedHidden ? OnClose::Hide : OnClose::Quit;
}

void WindowLife::prepareView(QQmlApplicationEngine &engine, bool startedHidden)
{
    // Initial properties apply to root objects created later, so setting them after loading would
    // not keep the window hidden.
    if (startedHidden)
        engine.setInitialProperties({{QStringLiteral("visible"), false}});
}

WindowLife::WindowLife(QWindow *window, Options options, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_options(std::move(options))
{
    // Closing the window decides below whether the app ends; nothing ends it
    // behind that decision's back.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (m_window)
        m_window->installEventFilter(this);
    m_trayCheck.setInterval(kTrayCheckMs);
    connect(&m_trayCheck, &QTimer::timeout, this, &WindowLife::checkTrayStillThere);
}

WindowLife::~WindowLife()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void WindowLife::setTray(std::unique_ptr<TrayIcon> tray)
{
    m_tray = std::move(tray);
    if (m_tray)
        m_tray->show();
}

void WindowLife::start()
{
    if (!m_window)
        return;
    if (!m_options.startedHidden) {
        m_window->show();
        return;
    }
    if (trayShown()) {
        qCInfo(lcApp).noquote() << "Started hidden, in the tray";
        hiddenInTray();
        return;
    }
    // noticeUp() runs a callback, so it is asked only after the tray is ruled out.
    if (noticeUp()) {
        qCInfo(lcApp).noquote() << "Started hidden, with a notice";
        return;
    }
    qCInfo(lcApp).noquote() << "Started hidden but neither a tray nor a notice can show it: showing the window";
    open();
}

void WindowLife::open()
{
    m_trayCheck.stop();
    wnBringToFront(m_window);
}

void WindowLife::checkTrayStillThere()
{
    // The window may have been shown by another route than open(); the polling then has no
    // purpose.
    if (!m_window || m_window->isVisible()) {
        m_trayCheck.stop();
        return;
    }
    if (trayShown())
        return;
    m_trayCheck.stop();
    if (noticeUp()) {
        qCInfo(lcApp).noquote() << "The tray went away: running on hidden, with a notice";
        return;
    }
    qCInfo(lcApp).noquote() << "The tray went away: showing the window";
    open();
}

void WindowLife::hiddenInTray()
{
    m_trayCheck.start();
}

bool WindowLife::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window || event->type() != QEvent::Close)
        return QObject::eventFilter(watched, event);
    const bool tray = trayShown();
    OnClose action = onClose(tray, keepRunning(), m_options.startedHidden);
    // Hiding needs a way back. If there is no tray and the notice cannot be put up, the app quits
    // rather than run on out of reach.
    if (action == OnClose::Hide && !tray && !noticeUp())
        action = OnClose::Quit;
    if (action == OnClose::Quit) {
        // The close goes on as usual; the loop ends once it is done.
        QMetaObject::invokeMethod(this, &WindowLife::quit, Qt::QueuedConnection);
        return false;
    }
    // Ignoring the event refuses the close, and returning true keeps it from reaching the window's
    // own handler.
    event->ignore();
    m_window->hide();
    if (tray)
        hiddenInTray();
    qCInfo(lcApp).noquote() << (tray ? "Window closed: running on in the tray" : "Window closed: running on hidden");
    return true;
}

bool WindowLife::trayShown() const
{
    if (m_options.trayShown)
        return m_options.trayShown();
    // Needs an icon from setTray(), shown, and a tray available right now, so the answer can
    // change from one call to the next.
    return m_tray && m_tray->isVisible() && TrayIcon::available();
}

bool WindowLife::noticeUp() const
{
    // An unset callback counts as no notice.
    return hiddenWithoutTray && hiddenWithoutTray();
}

void WindowLife::quit()
{
    if (m_options.quit)
        m_options.quit();
    else
        QCoreApplication::quit();
}

/*
 * Hands text to the clipboard and files to the file manager, unless a test handler is set, which
 * then takes the call and ends it. For a file the session bus is asked first, and the containing
 * folder is opened if the bus is missing, switched off or answers with an error. The handler and
 * the bus switch are shared by the whole process, so a test's setting lasts until it is changed
 * back.
 */
#include "share_service.h"

#include "app/toast_service.h"
#include "platform/desktop_opener.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>

#ifdef WN_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace {

std::function<void(ShareService::Kind, const QString &)> s_handler;
bool s_useBus = true;

} // namespace

void ShareService::setHandlerForTest(std::function<void(Kind, const QString &)> handler)
{
    s_handler = std::move(handler);
}

void ShareService::setFileManagerBusForTest(bool use)
{
    s_useBus = use;
}

void ShareService::shareText(const QString &text)
{
    if (s_handler) {
        s_handler(Kind::Text, text);
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
    ToastService::show(QStringLiteral("Copied to clipboard"));
}

void ShareService::openContainingFolder(const QString &path)
{
    // Not awaited: the opener runs on by itself.
    DesktopOpener::openFolder(QFileInfo(path).absolutePath());
}

void ShareService::shareFile(const QString &path)
{
    // Comes before the empty check, so a test handler also sees empty paths.
    if (s_handler) {
        s_handler(Kind::File, path);
        return;
    }
    if (path.isEmpty())
        return;
#ifdef WN_HAVE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (s_useBus && bus.isConnected()) {
        // Asked without waiting: a bus without a file manager answers with an
        // error (or not at all within the bus's own limit), and only then is
        // the folder opened instead.
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        // The interface takes URIs, not plain paths, and a relative path is made absolute first so
        // that it does not depend on the file manager's own directory.
        call << QStringList{QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString()} << QString();
        // The watcher has no parent and deletes itself once the reply, an error or the 5000 ms
        // limit arrives.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [path](QDBusPendingCallWatcher *w) {
            if (w->isError())
                openContainingFolder(path);
            w->deleteLater();
        });
        return;
    }
#endif
    openContainingFolder(path);
}

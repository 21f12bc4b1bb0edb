// The two presence notices the core tells the page (Person): "Connection
// ended" and "Connection time updated", each one dialog at most whose text a
// later notice replaces. The notices themselves are handled by the core's
// PresenceService.

#include "ui/main_page/main_page_state.h"

namespace {

// "45m", "2h", "1h 30m".
QString windowText(int minutes)
{
    if (minutes < 60)
        return QStringLiteral("%1m").arg(minutes);
    const int hours = minutes / 60;
    const int rest = minutes % 60;
    return rest == 0 ? QStringLiteral("%1h").arg(hours) : QStringLiteral("%1h %2m").arg(hours).arg(rest);
}

} // namespace

// ---------------------------------------------------------------- notice dialogs

void MainPageState::tellConnectionEnded(const QString &name)
{
    if (!m_mounted)
        return;
    _disconnectDialogText = QStringLiteral("%1 has disconnected.").arg(name);
    Q_EMIT presenceDialogsChanged();
    if (!_disconnectDialogOpen) {
        _disconnectDialogOpen = true;
        Q_EMIT disconnectDialogRequested();
    }
}

void MainPageState::tellConnectionTimeUpdated(const QString &senderName, int minutes)
{
    if (!m_mounted)
        return;
    const QString text = QStringLiteral("%1 set the connection window to %2.").arg(senderName, windowText(minutes));
    if (text != _timeAdjustDialogText) {
        _timeAdjustDialogText = text;
        Q_EMIT presenceDialogsChanged();
    }
    if (!_timeAdjustDialogOpen) {
        _timeAdjustDialogOpen = true;
        Q_EMIT timeAdjustDialogRequested();
    }
}

void MainPageState::_disconnectDialogClosed()
{
    _disconnectDialogOpen = false;
    _disconnectDialogText.clear();
    Q_EMIT presenceDialogsChanged();
}

void MainPageState::_timeAdjustDialogClosed()
{
    _timeAdjustDialogOpen = false;
    _timeAdjustDialogText.clear();
    Q_EMIT presenceDialogsChanged();
}

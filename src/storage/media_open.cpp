// Opening saved files and their folders on the desktop: only the window's
// taps reach these, so they live apart from the saving code and the front
// doors without a window link no desktop (Qt Gui) code through it.
#include "media_save_service.h"

#include "app/toast_service.h"
#include "platform/desktop_opener.h"

#include <QDir>
#include <QFileInfo>

QCoro::Task<> openFolder(QString path)
{
    // The file manager wants the platform's own separators.
    const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    co_await DesktopOpener::openFolder(folder);
}

void _openWithSystemApp(const TransferRecord &record)
{
    if (record.filePath.isEmpty() || !QFileInfo::exists(record.filePath)) {
        ToastService::show(QStringLiteral("File no longer available"));
        return;
    }
    DesktopOpener::openFile(record.filePath);
}

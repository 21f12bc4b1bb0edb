#include "platform/free_space.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#if defined(Q_OS_UNIX)
#include <sys/statvfs.h>
#endif

namespace {

// The folder itself, or its nearest parent that exists (a save folder is
// made when the first file goes there).
QString existingFolder(const QString &folder)
{
    QFileInfo info(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
    while (!info.exists() && !info.isRoot() && info.absoluteFilePath() != info.absolutePath())
        info = QFileInfo(info.absolutePath());
    return info.absoluteFilePath();
}

} // namespace

qint64 FreeSpace::at(const QString &folder)
{
    if (folder.isEmpty())
        return -1;
    const QString where = existingFolder(folder);
#if defined(Q_OS_UNIX)
    struct statvfs s
    { };
    if (::statvfs(QFile::encodeName(where).constData(), &s) != 0)
        return -1;
    return qint64(s.f_bavail) * qint64(s.f_frsize);
#else
    const QStorageInfo storage(where);
    return storage.isValid() ? storage.bytesAvailable() : -1;
#endif
}

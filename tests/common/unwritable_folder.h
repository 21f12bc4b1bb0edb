#pragma once

// A folder that exists and that the test's own user cannot write into, root
// included. Other users lose the write bit; root ignores permission bits, so
// for root the folder becomes the mount point of a read-only tmpfs (writes
// fail with EROFS), unmounted again when the fixture goes. Declare it after
// the QTemporaryDir that holds the folder, so that it is undone first.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_LINUX
#include <sys/mount.h>
#endif
#include <unistd.h>

class UnwritableFolder
{
public:
    explicit UnwritableFolder(const QString &path)
        : m_path(path)
    {
        if (!QDir().mkpath(path)) {
            m_error = QStringLiteral("cannot create %1").arg(path);
            return;
        }
        if (::geteuid() != 0) {
            m_chmodded = QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            if (!m_chmodded)
                m_error = QStringLiteral("cannot take the write bit from %1").arg(path);
            return;
        }
#ifdef Q_OS_LINUX
        const QByteArray target = QFile::encodeName(path);
        if (::mount("tmpfs", target.constData(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0)
            m_mounted = true;
        else
            m_error = QStringLiteral("root cannot mount a read-only tmpfs here: %1")
                          .arg(QString::fromLocal8Bit(std::strerror(errno)));
#else
        m_error = QStringLiteral("no read-only mount for root on this system");
#endif
    }

    ~UnwritableFolder()
    {
#ifdef Q_OS_LINUX
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
#endif
        if (m_chmodded)
            QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    UnwritableFolder(const UnwritableFolder &) = delete;
    UnwritableFolder &operator=(const UnwritableFolder &) = delete;

    // Empty when the folder is in place and unwritable; else why it is not.
    QString error() const
    {
        return m_error;
    }

private:
    QString m_path;
    QString m_error;
    bool m_mounted = false;
    bool m_chmodded = false;
};

#include "media_save_service.h"

#include "app/toast_service.h"
#include "platform/blocking_file_work.h"
#include "platform/desktop_opener.h"
#include "storage/save_location_service.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Attempts at a free final name when names keep being taken under us.
constexpr int kRenameAttempts = 50;

bool syncFile(QFile &file)
{
#ifdef Q_OS_WIN
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Makes a rename inside `folder` durable (the folder's entry list is data
// too). Best effort.
void syncFolder(const QString &folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder)
#endif
}

bool isTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString extensionOf(const QString &fileName)
{
    return fileName.mid(fileName.lastIndexOf(QLatin1Char('.')) + 1).toLower();
}

} // namespace

// ---------------------------------------------------------------------------
// ReceivedFileSink

ReceivedFileSink::ReceivedFileSink(const QString &fileName)
    : m_name(SaveLocationService::cleanReceivedName(fileName)),
      m_folder(SaveLocationService::getPathForFile(m_name))
{
    if (!QDir().mkpath(m_folder)) {
        m_error = QStringLiteral("cannot create folder %1").arg(m_folder);
        return;
    }
    // Hidden, and named so that it can never be taken for a finished file.
    const QString temporary = m_folder + QStringLiteral("/.") + m_name + QStringLiteral(".wnpart-")
        + QString::number(QRandomGenerator::global()->generate64(), 16);
    m_file = std::make_unique<QFile>(temporary);
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        m_error = m_file->errorString();
        m_file.reset();
    }
}

ReceivedFileSink::~ReceivedFileSink()
{
    if (!m_done)
        discard();
}

bool ReceivedFileSink::ok() const
{
    return m_error.isEmpty() && m_file && m_file->isOpen() && !m_done;
}

QString ReceivedFileSink::errorString() const
{
    return m_error;
}

QString ReceivedFileSink::temporaryPath() const
{
    return m_file ? m_file->fileName() : QString();
}

bool ReceivedFileSink::write(QByteArrayView data)
{
    if (!ok())
        return false;
    const qint64 n = m_file->write(data.data(), data.size());
    if (n != data.size()) {
        m_error = m_file->errorString();
        if (m_error.isEmpty())
            m_error = QStringLiteral("short write");
        return false;
    }
    m_written += n;
    return true;
}

bool ReceivedFileSink::beginCommit()
{
    if (!ok()) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("nothing to commit");
        discard();
        return false;
    }
    if (!m_file->flush())
        return failCommit();
    return true;
}

bool ReceivedFileSink::failCommit()
{
    m_error = m_file->errorString().isEmpty() ? QStringLiteral("cannot write to disk") : m_file->errorString();
    discard();
    return false;
}

std::optional<QString> ReceivedFileSink::commit()
{
    if (!beginCommit())
        return std::nullopt;
    if (!syncFile(*m_file)) {
        failCommit();
        return std::nullopt;
    }
    return publish();
}

QCoro::Task<std::optional<QString>> ReceivedFileSink::commitAsync()
{
    if (!beginCommit())
        co_return std::nullopt;
    const bool synced = co_await BlockingFileWork::sync(m_file->handle());
    if (!synced) {
        failCommit();
        co_return std::nullopt;
    }
    co_return publish();
}

std::optional<QString> ReceivedFileSink::publish()
{
    m_file->close();
    const QString temporary = m_file->fileName();
    // QFile::rename never replaces an existing file: when the free name found
    // is taken by the time of the rename, look for another.
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        const QString target = SaveLocationService::uniqueTargetPath(m_folder, m_name);
        QFile file(temporary);
        if (file.rename(target)) {
            m_done = true;
            syncFolder(m_folder);
            return target;
        }
        if (!isTaken(target)) {
            m_error = file.errorString();
            break;
        }
    }
    if (m_error.isEmpty())
        m_error = QStringLiteral("no free name for %1").arg(m_name);
    discard();
    return std::nullopt;
}

void ReceivedFileSink::discard()
{
    m_done = true;
    if (!m_file)
        return;
    m_file->close();
    QFile::remove(m_file->fileName());
}

// ---------------------------------------------------------------------------
// MediaSaveService

SaveResult MediaSaveService::saveReceivedFile(const QByteArray &bytes, const QString &fileName)
{
    return {std::nullopt, _saveToDownloads(bytes, fileName)};
}

SaveResult MediaSaveService::saveTextToDownloads(const QByteArray &bytes, const QString &fileName)
{
    const std::optional<QString> path = _saveToDownloads(bytes, fileName);
    qDebug().noquote() << "[FileSave]"
                       << QStringLiteral("saved to path=%1 uri=null").arg(path.value_or(QStringLiteral("null")));
    return {std::nullopt, path};
}

std::optional<QString> MediaSaveService::_saveToDownloads(const QByteArray &bytes, const QString &fileName)
{
    // Written beside its final place and published whole under a name that
    // replaces nothing.
    ReceivedFileSink sink(fileName);
    std::optional<QString> path;
    if (sink.write(bytes))
        path = sink.commit();
    if (!path) {
        qDebug().noquote() << "[MediaSave]" << QStringLiteral("_saveToDownloads error: %1").arg(sink.errorString());
        sink.discard();
    }
    return path;
}

std::optional<QByteArray> MediaSaveService::readBytesFromUri(const QString &uri)
{
    Q_UNUSED(uri)
    qDebug().noquote() << "[MediaSave]" << "readBytesFromUri error: no media store on this system";
    return std::nullopt;
}

bool MediaSaveService::isVideo(const QString &fileName)
{
    static const QStringList videos = {
        QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("mkv"), QStringLiteral("3gp"),
    };
    return videos.contains(extensionOf(fileName));
}

bool _isPhotoRecord(const TransferRecord &record)
{
    static const QStringList photos = {
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("heic"),
    };
    return photos.contains(extensionOf(record.fileName));
}

bool _isPdfRecord(const TransferRecord &record)
{
    return record.fileName.toLower().endsWith(QLatin1String(".pdf"));
}

bool _isTextRecord(const TransferRecord &record)
{
    return record.fileName.startsWith(QLatin1String("text_")) && record.fileName.endsWith(QLatin1String(".txt"));
}

std::pair<QByteArray, QString> _maybeConvertHeic(const QByteArray &bytes, const QString &fileName)
{
    return {bytes, fileName};
}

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

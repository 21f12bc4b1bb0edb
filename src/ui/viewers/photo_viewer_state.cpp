/*
 * Settles where the view loads the picture from: the constructor does it for a record with only a
 * file path, shown() for one with a media-store address. shown() and close() each take effect
 * once, through _started and _mounted, and redrawn tells the view to read loading and source
 * again. Sharing and the gallery action use the record through sharePath(), not the temporary
 * copy.
 */
#include "photo_viewer_state.h"

#include "app/share_service.h"
#include "storage/media_save_service.h"

#include <QFile>
#include <QFileInfo>

PhotoViewerState::PhotoViewerState(TransferRecord record, QObject *parent)
    : QObject(parent)
    , _record(std::move(record))
{
    const bool hasUri = _record.contentUri && !_record.contentUri->isEmpty();
    if (!hasUri && !_record.filePath.isEmpty())
        _source = QUrl::fromLocalFile(QFileInfo(_record.filePath).absoluteFilePath());
}

PhotoViewerState::~PhotoViewerState() = default;

QString PhotoViewerState::sharePath() const
{
    if (!_record.filePath.isEmpty())
        return _record.filePath;
    return _record.contentUri.value_or(QString());
}

void PhotoViewerState::shown()
{
    if (_started)
        return;
    _started = true;
    if (!_record.contentUri || _record.contentUri->isEmpty())
        return;
    _loading = true;
    Q_EMIT redrawn();
    const std::optional<QByteArray> bytes = MediaSaveService::readBytesFromUri(*_record.contentUri);
    // close() may have run during the signal or the read; then nothing is left to show.
    if (!_mounted)
        return;
    if (bytes && !bytes->isEmpty()) {
        // The view decodes from a file: write the bytes where only this
        // state can see them (removed with it).
        auto dir = std::make_unique<QTemporaryDir>();
        // "a/b.jpg" is written as "b.jpg"; a name ending in a slash leaves nothing, hence "photo".
        const QString name = QFileInfo(_record.fileName).fileName();
        const QString path = dir->filePath(name.isEmpty() ? QStringLiteral("photo") : name);
        QFile file(path);
        if (dir->isValid() && file.open(QIODevice::WriteOnly) && file.write(*bytes) == bytes->size()) {
            file.close();
            // The directory must live as long as _source points into it, because QTemporaryDir
            // deletes its files when destroyed.
            _bytesDir = std::move(dir);
            _source = QUrl::fromLocalFile(path);
        }
    }
    _loading = false;
    Q_EMIT redrawn();
}

void PhotoViewerState::close()
{
    if (!_mounted)
        return;
    _mounted = false;
    deleteLater();
}

void PhotoViewerState::share()
{
    const QString path = sharePath();
    if (!path.isEmpty())
        ShareService::shareFile(path);
}

void PhotoViewerState::openInGallery()
{
    const QString path = sharePath();
    if (!path.isEmpty())
        openFolder(path); // not awaited: the file manager runs on by itself
}

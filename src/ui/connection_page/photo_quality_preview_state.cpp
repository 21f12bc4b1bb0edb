/*
 * Shows one photo at a time as it would look at the chosen level, with an estimated total for each
 * level. A change of photo or level drops the old preview and, below 100, starts
 * _compressCurrentPhoto, which stores its bytes for previewSource. The counter m_run ties these
 * together: whoever makes a running result obsolete increments it, and the coroutine compares its
 * own stamp after the await.
 */
#include "ui/connection_page/photo_quality_preview_state.h"

#include "transfer/media_preparation.h"
#include "transfer/quality_services.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>

PhotoQualityPreviewState::PhotoQualityPreviewState(QStringList photos, int quality, int initialIndex, QObject *parent)
    : QObject(parent)
    , m_photos(std::move(photos))
    , m_initialIndex(m_photos.isEmpty() ? 0 : std::clamp(initialIndex, 0, int(m_photos.size()) - 1))
{
    _quality = quality;
    _photoIndex = m_initialIndex;
}

void PhotoQualityPreviewState::shown()
{
    if (m_shown || m_dismissed)
        return;
    m_shown = true;
    _computeTotalBytes();
    if (_quality < 100)
        _compressCurrentPhoto();
}

void PhotoQualityPreviewState::dismissed()
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    // Makes a compression still running stale, so its result is dropped.
    ++m_run;
    deleteLater();
}

void PhotoQualityPreviewState::_computeTotalBytes()
{
    qint64 total = 0;
    for (const QString &path : m_photos) {
        const QFileInfo info(path);
        if (info.isFile())
            total += info.size();
    }
    m_totalBytes = total;
    if (isShown())
        Q_EMIT changed();
}

void PhotoQualityPreviewState::dropPreview()
{
    m_previewBytes.clear();
}

QCoro::Task<> PhotoQualityPreviewState::_compressCurrentPhoto()
{
    if (!isShown() || m_photos.isEmpty())
        co_return;
    QPointer<PhotoQualityPreviewState> self(this);
    // The stamp is taken before the await, and so are the path and level below, because the
    // members may change while the worker runs.
    const quint64 run = ++m_run;
    m_compressing = true;
    dropPreview();
    Q_EMIT changed();

    const QString path = m_photos.value(_photoIndex);
    const int level = _quality;
    const std::optional<QByteArray> bytes = co_await MediaPreparation::compressImageFile(path, level);
    // Gone, or a newer run for another photo or level has started: that
    // one's result is the one to show.
    if (!self || !self->isShown() || self->m_run != run)
        co_return;
    self->m_compressing = false;
    // A photo that cannot be re-encoded stays shown from its file.
    if (bytes)
        self->m_previewBytes = *bytes;
    Q_EMIT self->changed();
}

QString PhotoQualityPreviewState::_estimatedSize(int level) const
{
    return estimatedSizeLabel(m_totalBytes, level);
}

QString PhotoQualityPreviewState::levelLabel(int level)
{
    return PdfQualityService::labelFor(level);
}

void PhotoQualityPreviewState::_selectQuality(int level)
{
    // Taps are refused during a run, unlike a swipe in setPhotoIndex, which starts a newer run
    // over the old one.
    if (m_compressing || !isShown() || level == _quality)
        return;
    _quality = level;
    dropPreview();
    Q_EMIT changed();
    if (_quality < 100)
        _compressCurrentPhoto();
    else
        ++m_run; // nothing to wait for at "Original"
}

void PhotoQualityPreviewState::setPhotoIndex(int index)
{
    if (!isShown() || index < 0 || index >= m_photos.size() || index == _photoIndex)
        return;
    _photoIndex = index;
    dropPreview();
    if (_quality < 100) {
        _compressCurrentPhoto();
    } else {
        // A stale run returns before it resets m_compressing, so the flag is cleared here along
        // with the new stamp.
        ++m_run;
        m_compressing = false;
        Q_EMIT changed();
    }
}

QString PhotoQualityPreviewState::counterText() const
{
    // The index counts from 0 and the text from 1: the first of five photos reads "1 / 5".
    return QStringLiteral("%1 / %2").arg(_photoIndex + 1).arg(m_photos.size());
}

QString PhotoQualityPreviewState::previewSource() const
{
    // Empty at level 100, during a run and after a failed one; the view then shows the file
    // itself.
    if (m_previewBytes.isEmpty())
        return QString();
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(m_previewBytes.toBase64());
}

QVariantList PhotoQualityPreviewState::levels() const
{
    QVariantList out;
    for (const int level : MediaPreparation::kLevels)
        out.append(QVariantMap{{QStringLiteral("level"), level},
                               {QStringLiteral("label"), levelLabel(level)},
                               {QStringLiteral("size"), _estimatedSize(level)}});
    return out;
}

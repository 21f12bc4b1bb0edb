/*
 * Collects photos and videos for one peer, lets the user trim the list and pick a photo level,
 * then prepares and sends them. The constructor fills the item list, shown() counts sizes and
 * fetches the stored level, and removeItem and setQuality edit the state until m_preparing locks
 * it. Sending works on copies of the items and level, because the object may be deleted while a
 * step is awaited. The view learns of new state through one signal, changed, and reads the
 * computed properties again.
 */
#include "ui/connection_page/media_send_sheet_state.h"

#include "storage/media_save_service.h"
#include "transfer/media_preparation.h"
#include "transfer/quality_services.h"
#include "transfer/transfer_log.h"

#include <QDebug>
#include <QFileInfo>
#include <QPointer>
#include <QQmlEngine>
#include <QCoreApplication>

#include <algorithm>
#include <exception>

namespace {

// The "s" is left out for exactly 1, so 0 gives "0 items" and 1 gives "1 item".
QString plural(qsizetype n, const QString &word)
{
    return QStringLiteral("%1 %2%3").arg(n).arg(word, n == 1 ? QString() : QStringLiteral("s"));
}

// The name a re-encoded photo travels under: the user's own name, with a
// JPEG extension when it had another (the bytes are JPEG now).
QString reencodedName(const QString &originalName)
{
    // Compared in lower case, so "IMG.JPG" keeps its name untouched.
    const QString suffix = QFileInfo(originalName).suffix().toLower();
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return originalName;
    // Only the last extension is replaced: "trip.day1.png" becomes "trip.day1.jpg". A dot in first
    // place does not start an extension, so ".scan" becomes ".scan.jpg".
    const qsizetype dot = originalName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? originalName.left(dot) : originalName;
    return base + QStringLiteral(".jpg");
}

} // namespace

MediaSendSheetState::MediaSendSheetState(QVariantList files, QString title, SendAction send, QObject *parent)
    : QObject(parent)
    , m_title(std::move(title))
    , m_send(std::move(send))
{
    // An entry is either a map with "path" and perhaps "name", or a bare path string. A string
    // converts to an empty map, which selects the second form and leaves the name to be taken from
    // the path. Entries without a path are dropped.
    for (const QVariant &file : files) {
        const QVariantMap map = file.toMap();
        const QString path = map.isEmpty() ? file.toString() : map.value(QStringLiteral("path")).toString();
        if (path.isEmpty())
            continue;
        QString name = map.value(QStringLiteral("name")).toString();
        if (name.isEmpty())
            name = QFileInfo(path).fileName();
        // The kind is judged from the display name, not the path, so a name given by the caller
        // decides it. Whatever is not recognised as a video is treated as a photo from here on.
        m_items.append({path, name, _itemIsVideo(name)});
    }
}

// ---------------------------------------------------------------------------
// Lifecycle

void MediaSendSheetState::shown()
{
    if (m_shown || m_dismissed)
        return;
    m_shown = true;
    // The task is not awaited. A QCoro task starts running at once, so the sizes are already
    // counted when this call returns and only the stored level arrives later.
    _loadDefaults();
}

void MediaSendSheetState::dismissed()
{
    if (m_dismissed)
        return;
    // Set before the deferred deletion, so a coroutine that resumes in between finds isShown()
    // false and stops.
    m_dismissed = true;
    deleteLater();
}

QCoro::Task<> MediaSendSheetState::_loadDefaults()
{
    QPointer<MediaSendSheetState> self(this);
    // Sizes first, so the label is there with the first frame.
    _computeTotalBytes();
    const int level = co_await PhotoQualityService::getDefault();
    // The sheet may be gone after the await, so self is tested before any member is read. A level
    // the user picked meanwhile wins over the stored one.
    if (!self || !self->isShown() || self->m_qualityChosen)
        co_return;
    // A stored value that is not one of the known levels falls back to 100, which leaves photos as
    // they are.
    self->m_quality = isQualityLevel(level) ? level : 100;
    Q_EMIT self->changed();
}

// ---------------------------------------------------------------------------
// Items and sizes

void MediaSendSheetState::_computeTotalBytes()
{
    qint64 total = 0;
    bool large = false;
    for (const Item &item : m_items) {
        const QFileInfo info(item.path);
        // Unreadable sizes stay out of the total; the item stays listed.
        if (!info.isFile())
            continue;
        total += info.size();
        // Strictly larger: a video of exactly 524,288,000 bytes does not raise the warning.
        if (item.isVideo && info.size() > kLargeVideoBytes)
            large = true;
    }
    // Before shown() and after dismissed() the result is dropped and the old totals stay.
    if (!isShown())
        return;
    m_totalBytes = total;
    m_largeVideo = large;
    Q_EMIT changed();
}

bool MediaSendSheetState::_itemIsVideo(const QString &path)
{
    return MediaSaveService::isVideo(QFileInfo(path).fileName());
}

bool MediaSendSheetState::_hasPhotos() const
{
    for (const Item &item : m_items)
        if (!item.isVideo)
            return true;
    return false;
}

QString MediaSendSheetState::megabytes(qint64 bytes)
{
    // The unit is 1,048,576 bytes although the label says MB: 1,572,864 bytes gives "1.5 MB" and
    // 12,582,912 gives "12 MB". The limit is tested before rounding, so 9.96 is written as "10.0
    // MB".
    const double mib = double(bytes) / 1048576.0;
    if (mib >= 10.0)
        return QString::number(qRound64(mib)) + QStringLiteral(" MB");
    return QString::number(mib, 'f', 1) + QStringLiteral(" MB");
}

QString MediaSendSheetState::_sizeLabel() const
{
    if (m_totalBytes <= 0)
        return QString();
    qsizetype photos = 0;
    qsizetype videos = 0;
    for (const Item &item : m_items)
        (item.isVideo ? videos : photos)++;
    // The level shrinks photos only, but the estimate scales the whole
    // total, as the preview's does.
    const qint64 estimate =
        photos > 0 && m_quality < 100 ? qRound64(double(m_totalBytes) * m_quality / 100.0) : m_totalBytes;
    // For two photos and a video of 100 MB together at level 75, the label reads "2 photos, 1
    // video · ~75 MB total". With videos alone the level has no effect on the figure.
    const QString size = QStringLiteral(" \u00B7 ~%1 total").arg(megabytes(estimate));
    if (photos > 0 && videos > 0)
        return plural(photos, QStringLiteral("photo")) + QStringLiteral(", ") + plural(videos, QStringLiteral("video"))
               + size;
    if (videos == 0)
        return plural(photos, QStringLiteral("photo")) + size;
    return plural(videos, QStringLiteral("video")) + size;
}

QVariantList MediaSendSheetState::items() const
{
    QVariantList out;
    for (const Item &item : m_items) {
        // Looked up on disk at each read of the property, so a file that has vanished shows as
        // unavailable the next time changed is emitted.
        const QFileInfo info(item.path);
        out.append(QVariantMap{{QStringLiteral("path"), item.path},
                               {QStringLiteral("name"), item.name},
                               {QStringLiteral("isVideo"), item.isVideo},
                               {QStringLiteral("available"), info.isFile() && info.isReadable()}});
    }
    return out;
}

QString MediaSendSheetState::heading() const
{
    return plural(m_items.size(), QStringLiteral("item")) + QStringLiteral(" selected");
}

QStringList MediaSendSheetState::photoPaths() const
{
    QStringList out;
    for (const Item &item : m_items)
        if (!item.isVideo)
            out.append(item.path);
    return out;
}

void MediaSendSheetState::removeItem(int index)
{
    if (m_preparing || index < 0 || index >= m_items.size())
        return;
    m_items.removeAt(index);
    // Removing an item is what the "Cannot read" message asks for, so the message goes with it. If
    // another unreadable file is left, the next Send reports it.
    m_error.clear();
    if (m_items.isEmpty()) {
        Q_EMIT changed();
        Q_EMIT closeRequested();
        return;
    }
    // This emits changed only while the sheet is shown; the emit after it covers a removal made
    // before that.
    _computeTotalBytes();
    Q_EMIT changed();
}

int MediaSendSheetState::photoIndexOf(int index) const
{
    if (index < 0 || index >= m_items.size() || m_items[index].isVideo)
        return -1;
    // Counts the photos in front of the item: in the order photo, video, photo, item 2 is photo 1
    // of the preview, counted from 0.
    int position = 0;
    for (int i = 0; i < index; ++i)
        if (!m_items[i].isVideo)
            ++position;
    return position;
}

PhotoQualityPreviewState *MediaSendSheetState::_openQualityPreview(int initialIndex)
{
    // The preview gets its own copy of the paths. The empty check below also guards the clamp,
    // whose upper bound would be -1, under its lower bound, if there were no photos.
    const QStringList photos = photoPaths();
    if (m_preparing || photos.isEmpty())
        return nullptr;
    // Parented, so the engine never collects it; it deletes itself when the
    // preview closes.
    return new PhotoQualityPreviewState(photos, m_quality, std::clamp(initialIndex, 0, int(photos.size()) - 1), this);
}

void MediaSendSheetState::setQuality(int level)
{
    if (!isQualityLevel(level) || m_preparing)
        return;
    // Set before the comparison, so confirming the level already selected counts as a choice too.
    // If the user confirms 100 while a stored 50 is still loading, 100 stays.
    m_qualityChosen = true;
    if (level == m_quality)
        return;
    m_quality = level;
    Q_EMIT changed();
}

QStringList MediaSendSheetState::unreadableNames() const
{
    QStringList out;
    for (const Item &item : m_items) {
        const QFileInfo info(item.path);
        if (!info.isFile() || !info.isReadable())
            out.append(item.name);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Sending

void MediaSendSheetState::send()
{
    _onSendTapped();
}

QCoro::Task<> MediaSendSheetState::_onSendTapped()
{
    // m_preparing turns a second press into a no-op while the first is under way.
    if (m_items.isEmpty() || m_preparing || !m_send)
        co_return;
    QPointer<MediaSendSheetState> self(this);

    // A file that went away (or was never a readable file) since the sheet
    // opened: say which, and let the user remove it.
    const QStringList unreadable = unreadableNames();
    if (!unreadable.isEmpty()) {
        m_error = unreadable.size() == 1
                      ? QStringLiteral("Cannot read %1. Remove it to send the rest.").arg(unreadable.first())
                      : QStringLiteral("Cannot read %1 files. Remove them to send the rest.").arg(unreadable.size());
        Q_EMIT changed();
        co_return;
    }

    // Cleared again only when preparation fails. After a success it stays set, so the same sheet
    // cannot send twice.
    m_preparing = true;
    m_error.clear();
    Q_EMIT changed();

    // Kept in the coroutine's own frame, since the members may be gone after the await. The
    // prepared files are matched to this copy by position.
    const QList<Item> items = m_items;
    const int level = m_quality;
    QStringList paths;
    for (const Item &item : items)
        paths.append(item.path);

    MediaPreparation::PreparedItems prepared;
    bool failed = false;
    try {
        prepared = co_await MediaPreparation::preparePhotos(paths, level);
    } catch (const std::exception &e) {
        qCDebug(lcSend).noquote() << "Preparing photos failed:" << e.what();
        failed = true;
    }
    // The loop below pairs files and items by index, so a result of another length counts as a
    // failure. After an exception, prepared was never assigned and holds no temporary files to
    // remove.
    if (failed || prepared.files.size() != items.size()) {
        if (!failed)
            MediaPreparation::removeTemporary(prepared.temporary);
        // If the sheet still exists it is unlocked with a message, and the user can press Send
        // again.
        if (self) {
            self->m_preparing = false;
            self->m_error = QStringLiteral("Could not prepare the photos. Check the free disk space and try again.");
            Q_EMIT self->changed();
        }
        co_return;
    }

    // Closed while preparing: nothing is sent, and nothing made here stays.
    if (!self || !self->isShown()) {
        MediaPreparation::removeTemporary(prepared.temporary);
        co_return;
    }

    // What goes: the prepared file under the name the user knows, and the
    // user's own file for the history (a temporary copy is gone after the send).
    QVariantList files;
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString sent = prepared.files[i];
        // An unchanged path means the user's own file goes out as it is. Otherwise "beach.png"
        // travels as "beach.jpg", while recordPath still points to the original.
        const bool reencoded = sent != items[i].path;
        files.append(QVariantMap{{QStringLiteral("path"), sent},
                                 {QStringLiteral("name"), reencoded ? reencodedName(items[i].name) : items[i].name},
                                 {QStringLiteral("recordPath"), items[i].path}});
    }
    // Copied before closeRequested, which can lead to dismissed() and the deletion of this object.
    // From that signal on, nothing here touches self.
    const SendAction sendAction = self->m_send;
    const QStringList temporary = prepared.temporary;
    Q_EMIT self->closeRequested();

    std::exception_ptr failure;
    try {
        co_await sendAction(files);
    } catch (...) {
        // Held back so that the temporary files are removed on both paths, and only once the send
        // has finished with them; the error is then passed on to whoever awaits the task.
        failure = std::current_exception();
    }
    MediaPreparation::removeTemporary(temporary);
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

// The sheet's and the preview's types, as QML sees them
// (`import Wispernest.Media 1.0`); the conversation page makes them.
void registerMediaTypes()
{
    // QML can use the type and its properties but not create one; the text is the error it reports
    // on an attempt.
    qmlRegisterUncreatableType<MediaSendSheetState>("Wispernest.Media", 1, 0, "MediaSendSheetState",
                                                    QStringLiteral("made by the conversation page"));
    qmlRegisterUncreatableType<PhotoQualityPreviewState>("Wispernest.Media", 1, 0, "PhotoQualityPreviewState",
                                                         QStringLiteral("made by the media send sheet"));
}

} // namespace

// Runs when the application object is constructed, ahead of any QML loaded after that.
Q_COREAPP_STARTUP_FUNCTION(registerMediaTypes)

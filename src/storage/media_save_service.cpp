/*
 * Takes received bytes, or a file to copy, through a hidden temporary file to a finished file
 * under a free name. ReceivedFileSink carries one payload: writes go to m_file, or to m_writer
 * once writing in the background has begun, and a commit then drains, flushes, optionally syncs,
 * closes and renames, in that order. m_error and m_done hold its state: either one makes ok()
 * false, and m_done also tells the destructor that nothing is left to clean up. MediaSaveService
 * builds whole-payload saves on the sink, while keepCopyOf() follows the same
 * temporary-then-rename path by itself.
 */
#include "media_save_service.h"

#include "platform/blocking_file_work.h"
#include "platform/temporary_files.h"
#include "storage/partial_receives.h"
#include "storage/save_location_service.h"
#include "storage/storage_log.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Attempts at a free final name when names keep being taken under us.
constexpr int kRenameAttempts = 50;

// A temporary file is ".{name}" + this + a random 64-bit number in hex.
const QString kTemporaryMark = QStringLiteral(".wnpart-");

void fileSaveLog(const QString &message)
{
    qCDebug(lcStorage).noquote() << message;
}

// Covers only what has already left QFile's own buffer, which is why beginCommit() flushes before
// commit() calls this.
bool syncFile(QFile &file)
{
#ifdef Q_OS_WIN
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// exists() follows links and is false for a link whose target is gone; the second test counts such
// a link as taken too.
bool isTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// "Clip.MP4" gives "mp4". Without a dot lastIndexOf() is -1, so mid(0) returns the whole name in
// lower case.
QString extensionOf(const QString &fileName)
{
    return fileName.mid(fileName.lastIndexOf(QLatin1Char('.')) + 1).toLower();
}

// A fresh hidden temporary name beside `name`'s final place in `folder`,
// named so that it can never be taken for a finished file.
QString temporaryPathFor(const QString &folder, const QString &name)
{
    return folder + QStringLiteral("/.") + name + kTemporaryMark
           + QString::number(QRandomGenerator::global()->generate64(), 16);
}

// Renames the finished file `temporary` to a free name for `name` in
// `folder`: never replaces a file (QFile::rename refuses an existing target;
// when the free name found is taken by the time of the rename, another is
// looked for). The final path, or nothing with `error` set.
std::optional<QString> publishUnderFreeName(const QString &temporary, const QString &folder, const QString &name,
                                            QString *error, bool syncFolderNow = true)
{
    // Finding a free name and renaming to it are two separate steps, so another file can take the
    // name in between. Each round asks for a new name, and the limit keeps this from going on
    // forever.
    for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
        const QString target = SaveLocationService::uniqueTargetPath(folder, name);
        QFile file(temporary);
        if (file.rename(target)) {
            // The folder's entry list is data too: the rename is durable
            // once it is synced (here, or by the caller off this thread).
            if (syncFolderNow)
                BlockingFileWork::syncFolderNow(folder);
            return target;
        }
        // The rename failed although the name is still free, so the cause lies elsewhere, such as
        // missing rights or a missing source, and another name would not help.
        if (!isTaken(target)) {
            *error = file.errorString();
            return std::nullopt;
        }
    }
    *error = QStringLiteral("no free name for %1").arg(name);
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------
// ReceivedFileSink

ReceivedFileSink::ReceivedFileSink(Unopened, const QString &fileName)
    : m_name(SaveLocationService::cleanReceivedName(fileName))
    , m_folder(SaveLocationService::getPathForFile(m_name))
{
}

ReceivedFileSink::ReceivedFileSink(const QString &fileName)
    : ReceivedFileSink(Unopened{}, fileName)
{
    // On failure m_file stays null, so ok() is false and a later discard() has no file to remove.
    if (!QDir().mkpath(m_folder)) {
        m_error = QStringLiteral("cannot create folder %1").arg(m_folder);
        return;
    }
    m_path = temporaryPathFor(m_folder, m_name);
    m_file = std::make_unique<QFile>(m_path);
    // NewOnly makes the open fail if the name already exists, so even a clash of random names
    // cannot truncate another receive's file.
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        m_error = m_file->errorString();
        m_file.reset();
        return;
    }
    // Tracked only once the file really exists. publish() and discard() end the tracking.
    TemporaryFiles::track(m_path);
}

QCoro::Task<std::unique_ptr<ReceivedFileSink>> ReceivedFileSink::open(QString fileName)
{
    std::unique_ptr<ReceivedFileSink> sink(new ReceivedFileSink(Unopened{}, fileName));
    const QString path = temporaryPathFor(sink->m_folder, sink->m_name);
    // Kept in a local until the file is fully open, so a sink that failed to open has neither a
    // path nor a file to clean up.
    const BlockingFileWork::NewFile made = co_await BlockingFileWork::createNew(path);
    if (made.fd < 0) {
        sink->m_error = made.error;
        co_return sink;
    }
    // This QFile is opened from a descriptor and knows no file name. That is why m_path has to
    // carry the path for the background writer, the rename and the removal.
    auto file = std::make_unique<QFile>();
    // AutoCloseHandle passes the descriptor to QFile only when the open succeeds. Otherwise it is
    // closed by hand below, before the removal, because Windows does not normally delete an open
    // file.
    if (!file->open(made.fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        sink->m_error = file->errorString();
#ifdef Q_OS_WIN
        ::_close(made.fd);
#else
        ::close(made.fd);
#endif
        QFile::remove(path);
        co_return sink;
    }
    sink->m_path = path;
    sink->m_file = std::move(file);
    TemporaryFiles::track(path);
    co_return sink;
}

ReceivedFileSink::ReceivedFileSink(const QString &fileName, const QString &partialPath, qint64 keepBytes)
    : m_name(SaveLocationService::cleanReceivedName(fileName))
    , m_folder(SaveLocationService::getPathForFile(m_name))
    , m_resumable(true)
{
    if (!QDir().mkpath(m_folder)) {
        m_error = QStringLiteral("cannot create folder %1").arg(m_folder);
        return;
    }
    // The path is not given to TemporaryFiles, since this file is meant to outlive the sink;
    // discard() therefore removes it directly.
    m_path = partialPath;
    // Opened ReadWrite below because WriteOnly alone would truncate the file and lose the kept
    // prefix. resize() also lengthens a shorter file, so keepBytes must not exceed what the file
    // holds; PartialReceives::resumePoint() stays within that.
    m_file = std::make_unique<QFile>(partialPath);
    // Whatever lies past the kept prefix (a piece cut short when the process
    // was killed) goes.
    if (!m_file->open(QIODevice::ReadWrite) || !m_file->resize(keepBytes) || !m_file->seek(keepBytes)) {
        m_error = m_file->errorString();
        m_file.reset();
        return;
    }
    // written() includes the kept prefix: with keepBytes 4096, a write of 100 bytes makes it 4196.
    // writeInBackground() hands the same count to its writer.
    m_written = keepBytes;
}

// Without a commit, a resumable sink leaves its bytes for the next attempt and an ordinary one
// removes its file. After commit(), keep() or discard(), m_done is set and nothing happens here.
ReceivedFileSink::~ReceivedFileSink()
{
    if (m_done)
        return;
    if (m_resumable)
        keep();
    else
        discard();
}

void ReceivedFileSink::keep()
{
    // What was verified and handed over is kept whole: the queued writes
    // finish first.
    finishWrites();
    // From here on ok() is false, so later writes are refused and the destructor leaves the
    // partial file alone.
    m_done = true;
    if (m_file) {
        m_file->flush();
        m_file->close();
    }
}

// Errors stick: no method clears m_error, so after a failure further writes are refused and a
// commit ends in discard().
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
    return m_file ? m_path : QString();
}

bool ReceivedFileSink::write(QByteArrayView data)
{
    if (!ok())
        return false;
    if (m_writer) {
        if (!m_writer->append(data)) {
            m_error = m_writer->errorString();
            return false;
        }
        // Counts bytes the writer has accepted, not bytes on disk. A write that fails afterwards
        // shows in a later append, in settle() or at the commit.
        m_written += data.size();
        return true;
    }
    // A successful call does not reset errno, so an old value left there could be reported as the
    // reason for this failure.
    errno = 0;
    const qint64 n = m_file->write(data.data(), data.size());
    if (n != data.size()) {
        // QFile reports a full disk as "Unknown error": the system's own
        // text says what went wrong.
        const int error = errno;
        m_error = error != 0 ? qt_error_string(error) : m_file->errorString();
        if (m_error.isEmpty())
            m_error = QStringLiteral("short write");
        return false;
    }
    m_written += n;
    return true;
}

bool ReceivedFileSink::writeInBackground(std::function<void(QByteArrayView)> alsoSee)
{
    // The writer gets the path, not m_file, so bytes still in QFile's buffer must reach the file
    // before it takes over. A second call is refused because a writer already exists.
    if (!ok() || m_writer || !m_file->flush())
        return false;
    // The inspector is set before the writer is stored, so it is in place before the first append.
    // Bytes written before this call do not pass through it.
    auto writer = std::make_unique<BackgroundFileWriter>(m_path, m_written);
    // Where it cannot even open the file, writes stay on this thread.
    if (!writer->ok())
        return false;
    if (alsoSee)
        writer->setInspector(std::move(alsoSee));
    m_writer = std::move(writer);
    return true;
}

// Unlike finishWrites(), this leaves m_writer in place. An error noted earlier is kept, as it is
// nearer to the cause.
QCoro::Task<bool> ReceivedFileSink::settle()
{
    if (!m_writer)
        co_return ok();
    const bool written = co_await m_writer->finishAsync();
    if (!written && m_error.isEmpty())
        m_error = m_writer->errorString();
    co_return written;
}

QCoro::Task<> ReceivedFileSink::room()
{
    if (m_writer)
        co_await m_writer->room();
}

char *ReceivedFileSink::spaceFor(qsizetype size)
{
    return ok() && m_writer ? m_writer->spaceFor(size) : nullptr;
}

// Blocks this thread until the queue is empty, then drops the writer. Without a writer it is true
// at once, so keep() and beginCommit() need not ask which way the bytes were written.
bool ReceivedFileSink::finishWrites()
{
    if (!m_writer)
        return true;
    const bool written = m_writer->finish();
    if (!written && m_error.isEmpty())
        m_error = m_writer->errorString();
    m_writer.reset();
    return written;
}

// The part shared by both commits: when it returns true, the writer is gone and all bytes have
// been handed to the system. When it returns false, the sink is already discarded and callers just
// return.
bool ReceivedFileSink::beginCommit()
{
    if (!ok()) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("nothing to commit");
        discard();
        return false;
    }
    if (!finishWrites()) {
        discard();
        return false;
    }
    if (!m_file->flush())
        return failCommit();
    return true;
}

bool ReceivedFileSink::failCommit()
{
    // Read before discard(), because closing the file can clear its error text.
    m_error = m_file->errorString().isEmpty() ? QStringLiteral("cannot write to disk") : m_file->errorString();
    discard();
    return false;
}

std::optional<QString> ReceivedFileSink::commit()
{
    if (!beginCommit())
        return std::nullopt;
    // The content is synced before the rename, so that after a power cut the final name does not
    // stand for data that never reached the disk.
    if (!syncFile(*m_file)) {
        failCommit();
        return std::nullopt;
    }
    return publish();
}

QCoro::Task<std::optional<QString>> ReceivedFileSink::commitAsync(bool syncContent)
{
    // The last blocks are written without holding up this thread.
    if (m_writer && ok()) {
        // Waiting here leaves little for the blocking finish() that beginCommit() still runs. If
        // the sink is already in error, this block is skipped and beginCommit() discards it.
        const bool written = co_await m_writer->finishAsync();
        if (!written) {
            m_error = m_writer->errorString();
            m_writer.reset();
            discard();
            co_return std::nullopt;
        }
    }
    if (!beginCommit())
        co_return std::nullopt;
    bool synced = true;
    if (syncContent)
        synced = co_await BlockingFileWork::sync(m_file->handle());
    if (!synced) {
        failCommit();
        co_return std::nullopt;
    }
    // The folder sync is left out of publish() and awaited on a worker instead. Its outcome does
    // not change the result, as the file already has its final name.
    std::optional<QString> published = publish(false);
    if (published)
        co_await BlockingFileWork::syncFolder(m_folder);
    co_return published;
}

std::optional<QString> ReceivedFileSink::publish(bool syncFolderNow)
{
    // Windows does not normally rename a file that is still open, so the handle goes first.
    m_file->close();
    const std::optional<QString> target = publishUnderFreeName(m_path, m_folder, m_name, &m_error, syncFolderNow);
    if (!target) {
        discard();
        return std::nullopt;
    }
    // The temporary name no longer exists once renamed. Setting m_done then keeps the destructor
    // from discarding.
    TemporaryFiles::forget(m_path);
    m_done = true;
    return target;
}

void ReceivedFileSink::discard()
{
    // The writer must be stopped before the file is removed, since it works on the same path.
    // Queued bytes need not be written for a file that is about to go.
    if (m_writer) {
        m_writer->abandon();
        m_writer.reset();
    }
    m_done = true;
    if (!m_file)
        return;
    m_file->close();
    if (m_resumable)
        QFile::remove(m_path);
    else
        TemporaryFiles::remove(m_path);
}

// ".photo.jpg.wnpart-1a2b" matches; without the leading dot, or with "wnpart-xyz", it does not. A
// 64-bit number in hex has 1 to 16 digits, hence the range.
bool ReceivedFileSink::isTemporaryName(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.wnpart-[0-9a-f]{1,16}$"));
    return pattern.match(fileName).hasMatch();
}

int ReceivedFileSink::removeStaleTemporaries(const QStringList &folders)
{
    int removed = 0;
    QStringList seen;
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        // Cleaning makes "/a/b/" and "/a/b" the same entry, so a folder listed twice is scanned
        // once.
        const QString clean = QDir::cleanPath(folder);
        if (seen.contains(clean))
            continue;
        seen.append(clean);
        // Regular files only: a link or a folder that happens to carry such
        // a name is not ours.
        const QFileInfoList entries =
            QDir(clean).entryInfoList({QStringLiteral(".*") + kTemporaryMark + QLatin1Char('*')},
                                      QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (const QFileInfo &entry : entries) {
            // The wildcard above would also let through a name like ".x.wnpart-notes"; the full
            // pattern is checked before anything is deleted.
            if (!entry.isFile() || entry.isSymLink() || !isTemporaryName(entry.fileName()))
                continue;
            if (QFile::remove(entry.absoluteFilePath())) {
                ++removed;
                fileSaveLog(QStringLiteral("removed unfinished temporary file %1").arg(entry.absoluteFilePath()));
            } else {
                fileSaveLog(QStringLiteral("cannot remove unfinished temporary file %1").arg(entry.absoluteFilePath()));
            }
        }
    }
    return removed;
}

// ---------------------------------------------------------------------------
// MediaSaveService

int MediaSaveService::removeStaleTemporaryFiles()
{
    const QStringList folders = SaveLocationService::usedFolders();
    // Partial files of cut payloads stay for a resume, unless too old, moved
    // away from their folder or unknown.
    PartialReceives::prune(folders);
    // Partial files carry a different mark, so this sweep passes them by. The count covers
    // temporary files only, not what prune() removed.
    return ReceivedFileSink::removeStaleTemporaries(folders);
}

SaveResult MediaSaveService::saveReceivedFile(const QByteArray &bytes, const QString &fileName)
{
    return {std::nullopt, _saveToDownloads(bytes, fileName)};
}

SaveResult MediaSaveService::saveTextToDownloads(const QByteArray &bytes, const QString &fileName)
{
    const std::optional<QString> path = _saveToDownloads(bytes, fileName);
    qCDebug(lcStorage).noquote()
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
    // A failed commit has already discarded the sink; the discard() below matters after a failed
    // write, and repeating it does no harm.
    if (!path) {
        qCDebug(lcStorage).noquote() << QStringLiteral("_saveToDownloads error: %1").arg(sink.errorString());
        sink.discard();
    }
    return path;
}

// Both strings are taken by value because the coroutine still uses them after its first wait, when
// the caller's own may be gone.
QCoro::Task<std::optional<QString>> MediaSaveService::keepCopyOf(QString source, QString fileName)
{
    const QString name = SaveLocationService::cleanReceivedName(fileName);
    const QString folder = SaveLocationService::getPathForFile(name);
    if (!QDir().mkpath(folder)) {
        fileSaveLog(QStringLiteral("cannot keep a copy of %1: cannot create folder %2").arg(source, folder));
        co_return std::nullopt;
    }
    // The copy is made under a temporary name (which a failed copy does not
    // leave behind) and shows under its final name only once whole.
    const QString temporary = temporaryPathFor(folder, name);
    // Tracked before the copy starts, since the file comes into being on a worker while this
    // coroutine waits.
    TemporaryFiles::track(temporary);
    const bool copied = co_await BlockingFileWork::copyToNew(source, temporary);
    if (!copied) {
        TemporaryFiles::forget(temporary);
        fileSaveLog(QStringLiteral("cannot keep a copy of %1 in %2").arg(source, folder));
        co_return std::nullopt;
    }
    QString error;
    std::optional<QString> target = publishUnderFreeName(temporary, folder, name, &error, false);
    if (!target) {
        // Here the copy is complete but could not be renamed, so the file itself has to be
        // removed, not just forgotten.
        TemporaryFiles::remove(temporary);
        fileSaveLog(QStringLiteral("cannot keep a copy of %1: %2").arg(source, error));
        co_return std::nullopt;
    }
    TemporaryFiles::forget(temporary);
    co_await BlockingFileWork::syncFolder(folder);
    co_return target;
}

std::optional<QByteArray> MediaSaveService::readBytesFromUri(const QString &uri)
{
    Q_UNUSED(uri)
    qCDebug(lcStorage).noquote() << "readBytesFromUri error: no media store on this system";
    return std::nullopt;
}

bool MediaSaveService::isVideo(const QString &fileName)
{
    static const QStringList videos = {
        QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"),
        QStringLiteral("mkv"), QStringLiteral("3gp"),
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

// Needs the dot, so a file named just "pdf" does not count. The case of the letters does not
// matter.
bool _isPdfRecord(const TransferRecord &record)
{
    return record.fileName.toLower().endsWith(QLatin1String(".pdf"));
}

// Both tests are case-sensitive: "text_1.txt" matches, "Text_1.TXT" does not.
bool _isTextRecord(const TransferRecord &record)
{
    return record.fileName.startsWith(QLatin1String("text_")) && record.fileName.endsWith(QLatin1String(".txt"));
}

std::pair<QByteArray, QString> _maybeConvertHeic(const QByteArray &bytes, const QString &fileName)
{
    return {bytes, fileName};
}

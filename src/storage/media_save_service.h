#pragma once

// Writing received files and copies of sent texts into the save folders, and
// opening what was saved.
//
// A received payload never replaces an existing file and never shows under
// its final name before it is whole: it is written to a hidden temporary
// file in the target folder and renamed (under a free name) only on commit.

#include "platform/background_file_writer.h"
#include "storage/transfer_record.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// What a save gave: the written file's path (none when writing failed) and a
// media-store address (never on the desktop).
struct SaveResult
{
    std::optional<QString> contentUri;
    std::optional<QString> path;
};

// One received payload on its way to disk. Data is appended to a temporary
// file beside its final place; commit() publishes it under a free name,
// anything else (discard(), destruction without commit) removes it.
class ReceivedFileSink
{
public:
    // Prepares the target for `fileName` (cleaned) in its save folder,
    // creating the folder with its parents. Check ok() before writing.
    explicit ReceivedFileSink(const QString &fileName);
    // A payload that can be resumed after a cut: continues the partial file
    // at `partialPath` (created when missing), cut to its first `keepBytes`
    // bytes. Such a file is not temporary: a cut keeps it (keep(), or the
    // sink's end without commit) for the next attempt; discard() removes it.
    ReceivedFileSink(const QString &fileName, const QString &partialPath, qint64 keepBytes);
    // The first kind, with the folder and the file created on a worker
    // thread (creating a file can take longer than receiving a small one,
    // and a batch of small files would wait for each on this thread).
    // Never null; check ok().
    static QCoro::Task<std::unique_ptr<ReceivedFileSink>> open(QString fileName);
    ~ReceivedFileSink();
    ReceivedFileSink(const ReceivedFileSink &) = delete;
    ReceivedFileSink &operator=(const ReceivedFileSink &) = delete;

    bool ok() const;
    QString errorString() const;
    QString cleanedName() const { return m_name; }
    QString temporaryPath() const;

    // Appends; false (and ok() false) on a write error such as a full disk.
    // Writing in the background, an error may show a few blocks later, or
    // at the commit.
    bool write(QByteArrayView data);
    // From now on, writes happen on a thread of their own (whole blocks
    // straight to the disk where the system allows it): for large payloads,
    // whose bytes would otherwise wait for the kernel's copy on the thread
    // that decrypts them. Wait for room() before each write. With
    // `alsoSee`, every byte written is also handed to it, in order, on
    // another thread. False (writes stay on this thread, `alsoSee` unused)
    // where no such thread can write the file.
    bool writeInBackground(std::function<void(QByteArrayView)> alsoSee = {});
    QCoro::Task<> room();
    // Writing in the background: room for the next `size` bytes where the
    // writer gathers them, so that write() of that range takes them without
    // a copy (BackgroundFileWriter::spaceFor). Nullptr when there is none.
    char *spaceFor(qsizetype size);
    // Waits for the background writes (and `alsoSee`) to catch up; false
    // when a write failed.
    QCoro::Task<bool> settle();
    qint64 written() const { return m_written; }
    // Flushes, syncs and renames to a free final name; the final path, or
    // nothing on failure (the temporary file is then gone too).
    std::optional<QString> commit();
    // The same, with the sync to disk (seconds for a large file) on a worker
    // thread, so the window keeps drawing. The sink must outlive the wait.
    // Without `syncContent` only the rename is made durable (the folder is
    // synced) and the content reaches the disk with the system's own
    // writeback, as for a copy made with keepCopyOf().
    QCoro::Task<std::optional<QString>> commitAsync(bool syncContent = true);
    // Removes the temporary file.
    void discard();
    // Closes a resumable sink's partial file and leaves it for a later
    // attempt (its written bytes are what the next one may keep).
    void keep();

    // Removes what receives left behind in `folders` when the process was
    // killed before it could clean up: hidden temporary files named the way
    // this class names them (".{name}.wnpart-{hex}"), nothing else. Must run
    // before anything receives (at start-up, after the single-instance
    // claim), or it would take a live receive's file. Gives how many went.
    static int removeStaleTemporaries(const QStringList &folders);
    // Whether `fileName` is a name this class gives its temporary files.
    static bool isTemporaryName(const QString &fileName);

private:
    struct Unopened
    { };
    ReceivedFileSink(Unopened, const QString &fileName);
    bool beginCommit();
    // Waits for the background writes; false (and the error noted) when one
    // failed.
    bool finishWrites();
    bool failCommit();
    // Renames the finished temporary file to a free final name; with
    // `syncFolderNow` also makes the rename durable before returning.
    std::optional<QString> publish(bool syncFolderNow = true);

    QString m_name;
    QString m_folder;
    QString m_path; // the file written
    std::unique_ptr<QFile> m_file;
    std::unique_ptr<BackgroundFileWriter> m_writer;
    QString m_error;
    qint64 m_written = 0;
    bool m_done = false;
    bool m_resumable = false;
};

class MediaSaveService
{
public:
    // Writes a whole received payload through a ReceivedFileSink.
    static SaveResult saveReceivedFile(const QByteArray &bytes, const QString &fileName);
    // The copy of a sent text; logs "saved to path={path} uri=null".
    static SaveResult saveTextToDownloads(const QByteArray &bytes, const QString &fileName);
    // Writes the bytes into the save folder for `fileName` (created with its
    // parents) under the cleaned name, or a free variant of it when that is
    // taken: never replaces a file. The written path, or nothing after
    // "_saveToDownloads error: {error}".
    static std::optional<QString> _saveToDownloads(const QByteArray &bytes, const QString &fileName);
    // Keeps a copy of the file at `source` in the save folder for `fileName`
    // (created with its parents) under a free name, never replacing a file.
    // The copy is made beside its final place under a hidden temporary name
    // and published only once whole, so a copy cut short (a full disk, the
    // process killed) never shows as a finished file. The copy's path, or
    // nothing.
    static QCoro::Task<std::optional<QString>> keepCopyOf(QString source, QString fileName);
    // Media-store reads exist only on phones: always nothing here.
    static std::optional<QByteArray> readBytesFromUri(const QString &uri);
    // mp4 mov avi mkv 3gp
    static bool isVideo(const QString &fileName);
    // Start-up: removes stale temporary files of receives from every save
    // folder, today's and those used before ("save_folders_used").
    static int removeStaleTemporaryFiles();
};

// Record types by file name, for taps on history entries.
bool _isPhotoRecord(const TransferRecord &record);
bool _isPdfRecord(const TransferRecord &record);
bool _isTextRecord(const TransferRecord &record);

// HEIC conversion happens on phones only: bytes and name unchanged here.
std::pair<QByteArray, QString> _maybeConvertHeic(const QByteArray &bytes, const QString &fileName);

// Shows the folder that holds `path` in the system file manager; completes
// when the file manager's opener has finished (or was given up on).
QCoro::Task<> openFolder(QString path);
// Opens the record's file with the system's default app, or shows the toast
// "File no longer available" when it is gone.
void _openWithSystemApp(const TransferRecord &record);

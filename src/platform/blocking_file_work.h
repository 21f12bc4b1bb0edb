#pragma once

// Disk work that can block for seconds on large files (forcing gigabytes to
// disk, copying them), run on a worker thread and awaited, so the window
// keeps drawing. Each call works on its own descriptors; nothing is shared
// with the UI thread while it runs.

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

class BlockingFileWork
{
public:
    // Forces what was written through `fd` to the disk (fsync, or _commit on
    // Windows). The caller must not use the descriptor until it completes.
    static QCoro::Task<bool> sync(int fd);
    // Makes renames and creations inside `folder` durable (its entry list is
    // data too). Best effort; nothing to do on Windows. Called from the UI
    // thread: calls for one folder made while its sync runs share the next
    // one (a sync that starts after a rename covers it), so files published
    // together wait for two syncs of their folder at most, not one each.
    static QCoro::Task<> syncFolder(QString folder);
    // Syncs of folders started so far by syncFolder() (for tests).
    static quint64 folderSyncsStarted();
    // The same, on the calling thread.
    static void syncFolderNow(const QString &folder);
    // Copies `source` into the new file `target`, which must not exist (it
    // is created exclusively, so an existing file is never replaced). On
    // failure nothing is left at `target`. Uses the kernel's in-place copy
    // where the system has one.
    static QCoro::Task<bool> copyToNew(QString source, QString target);

    // Creates the new file `path` for writing, exclusively (an existing one,
    // or a link in its place, is never opened), after the folders above it.
    // Creating a file costs the file system a search for a free inode, which
    // on a busy disk takes longer than receiving a small file.
    struct NewFile
    {
        int fd = -1; // open for writing, close-on-exec; the caller's to close
        QString error;
    };
    static QCoro::Task<NewFile> createNew(QString path);

    // Reads the first `length` bytes of the file at `path` on a worker
    // thread and hands them, in order and a piece at a time, to `see` on
    // that thread (a digest of a file of gigabytes, say, which would keep
    // the window from drawing for as long as the disk takes to read it).
    // False when the file holds fewer bytes or cannot be read, or when the
    // application object went meanwhile (the read stops at the next piece
    // rather than holding up the exit).
    static QCoro::Task<bool> readPrefix(QString path, qint64 length, std::function<void(QByteArrayView)> see);
};

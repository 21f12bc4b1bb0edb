#pragma once

// Appending to a file on a thread of its own.
//
// A large received file arrives at the speed of the link, and the thread
// that decrypts it should not also wait for the kernel to copy every byte
// into the page cache and for the disk to take it. The writer gathers what
// it is given into blocks of kBlockBytes and writes them, in order, on its
// own thread while the next one fills (room() waits while the queue is
// full, so memory stays bounded whatever the disk's speed).
//
// Where the system allows it, whole blocks go straight to the disk
// (O_DIRECT): no copy into the page cache, which for a file of gigabytes
// costs as much CPU as decrypting it, and the file does not push everything
// else out of memory. A file system that refuses such writes gets ordinary
// ones; the end of the file (not a whole block) always does. Durability is
// the caller's business as before: a sync of the file after finish().

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>

class BackgroundFileWriter
{
public:
    static constexpr qsizetype kBlockBytes = qsizetype(1) << 20;
    // Blocks queued or being written at most: one written (and inspected)
    // while the next waits its turn, so the disk never waits for the block
    // being gathered to fill.
    static constexpr int kMaxQueued = 2;

    // Appends to the existing file at `path` from byte `offset` on (what
    // lies past it is overwritten). Check ok() before appending.
    BackgroundFileWriter(const QString &path, qint64 offset);
    // Drops what was not written yet (abandon()); call finish() first to
    // keep it.
    ~BackgroundFileWriter();
    BackgroundFileWriter(const BackgroundFileWriter &) = delete;
    BackgroundFileWriter &operator=(const BackgroundFileWriter &) = delete;

    // False once opening or a write failed; errorString() says why.
    bool ok() const;
    QString errorString() const;
    // Whether whole blocks go straight to the disk (for tests and logs).
    bool writesDirect() const;

    // Also hands every byte, in order and in blocks, to `inspect` on yet
    // another thread of its own, while the blocks are written (a digest of
    // the file that would otherwise cost the appending thread its time).
    // Set before the first append; finish() waits for it too.
    void setInspector(std::function<void(QByteArrayView)> inspect);

    // Queues a copy of `data` after everything given before. False when an
    // earlier write failed (nothing more is written then).
    bool append(QByteArrayView data);
    // Room for the next `size` bytes inside the block being gathered, when
    // they fit there whole (nullptr otherwise, or after a failure). Bytes
    // put there become part of the file only when that same range is then
    // given to append(), which takes them where they lie, without a copy;
    // until then they are no part of it (what a failed piece leaves there
    // is never written). Anything else appended first reuses the room.
    char *spaceFor(qsizetype size);
    // Waits until the next bytes have somewhere to go: at once while the
    // block being gathered has room left, otherwise until a new block may
    // be started (fewer than kMaxQueued queued). A caller that appends no
    // more than the rest of the block after each wait (a piece placed with
    // spaceFor(), say) holds kMaxQueued blocks at most: what the disk
    // holds up waits in the socket's buffer, not in this process.
    QCoro::Task<> room();
    // Writes what is still held and waits for every write; true when all of
    // it reached the file.
    bool finish();
    QCoro::Task<bool> finishAsync();
    // Drops what is queued and not yet written, and waits for the write under
    // way (the file is about to be removed).
    void abandon();

private:
    struct Shared;
    struct Queued;
    struct Pending;
    bool takeStaging();
    void submitStaging();
    void collectFinished();
    QCoro::Task<> oldestDone();
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Pending> m_pending;
};

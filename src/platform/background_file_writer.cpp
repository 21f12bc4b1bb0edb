/*
 * Gathers appended bytes into one aligned block and passes it, once full, to two single-threaded
 * pools: one writes it at its file offset, the other shows it to the inspector, if there is one.
 * Pending belongs to the appending side; the pool threads work from Shared, which carries the
 * descriptors, the first error and the stop flags. A block is reused when both tasks on it are
 * done. Memory stays bounded when room() is awaited between appends, and finish() has to come
 * before destruction to keep the tail.
 */
#include "background_file_writer.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QMutex>
#include <QMutexLocker>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Direct writes want the buffer, the length and the offset aligned to the
// device's block; 4 KiB covers every common one.
constexpr qsizetype kAlign = 4096;

struct FreeDeleter
{
    void operator()(char *p) const { std::free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

Block newBlock()
{
    // aligned_alloc needs a size that is a multiple of the alignment: 1048576 is 256 times 4096. A
    // null result is caught in takeStaging().
    return Block(static_cast<char *>(std::aligned_alloc(size_t(kAlign), size_t(BackgroundFileWriter::kBlockBytes))));
}

} // namespace

// What the writing thread and the appending one share.
struct BackgroundFileWriter::Shared
{
    int plainFd = -1;
    int directFd = -1;
    std::atomic<bool> failed{false};
    std::atomic<bool> abandoned{false};
    QMutex mutex;
    QString error;

    ~Shared()
    {
#ifndef Q_OS_WIN
        if (plainFd >= 0)
            ::close(plainFd);
        if (directFd >= 0)
            ::close(directFd);
#endif
    }

    void fail(const QString &why)
    {
        QMutexLocker lock(&mutex);
        // The first reason stays, and it is stored before the flag is raised, so whoever sees
        // failed finds the text already there.
        if (error.isEmpty())
            error = why;
        failed = true;
    }

#ifndef Q_OS_WIN
    // Writes all of [data, data + size) at `offset`; the errno of a failure.
    static int writeAt(int fd, const char *data, qsizetype size, qint64 offset)
    {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            // No progress and no errno: reported as an I/O error, as retrying could loop forever.
            if (n == 0)
                return EIO;
            data += n;
            size -= n;
            offset += n;
        }
        return 0;
    }
#endif

    // On the writing thread, in the order the blocks were queued.
    void write(const char *data, qsizetype size, qint64 offset)
    {
        if (failed || abandoned)
            return;
#ifndef Q_OS_WIN
        // A full block of 1048576 bytes at offset 0 qualifies; a tail of 5000 bytes leaves 904
        // over and takes the ordinary descriptor.
        const bool whole = size % kAlign == 0 && offset % kAlign == 0;
        if (directFd >= 0 && whole) {
            const int error = writeAt(directFd, data, size, offset);
            if (error == 0)
                return;
            if (error != EINVAL) {
                fail(qt_error_string(error));
                return;
            }
            // The file system takes no direct writes after all (or wants
            // another alignment): ordinary ones from here on.
            ::close(directFd);
            directFd = -1;
        }
        // Also reached after a refused direct write. The block is then written from its start: if
        // part of it got through, pwrite puts the same bytes at the same offsets again.
        if (const int error = writeAt(plainFd, data, size, offset))
            fail(qt_error_string(error));
#else
        Q_UNUSED(data)
        Q_UNUSED(size)
        Q_UNUSED(offset)
#endif
    }
};

// One submitted block and the tasks reading it. Both hold a bare pointer into the block, so an
// entry must not be destroyed until isFinished() is true.
struct BackgroundFileWriter::Queued
{
    QFuture<void> written;
    QFuture<void> inspected;
    Block block;

    bool isFinished() const { return written.isFinished() && (!inspected.isValid() || inspected.isFinished()); }
    void waitForFinished()
    {
        written.waitForFinished();
        if (inspected.isValid())
            inspected.waitForFinished();
    }
};

struct BackgroundFileWriter::Pending
{
    // One thread: the blocks are written in the order they were queued.
    QThreadPool pool;
    // The same for the inspector, when there is one.
    QThreadPool inspectorPool;
    // Shared so that each queued task calls the same function object, and state kept inside it (a
    // running digest) carries on from block to block.
    std::shared_ptr<std::function<void(QByteArrayView)>> inspect;
    std::deque<BackgroundFileWriter::Queued *> queued;
    std::vector<Block> spare;
    Block staging;
    qsizetype filled = 0;
    qint64 offset = 0;
};

BackgroundFileWriter::BackgroundFileWriter(const QString &path, qint64 offset)
    : m_shared(std::make_shared<Shared>())
    , m_pending(std::make_unique<Pending>())
{
    m_pending->pool.setMaxThreadCount(1);
    m_pending->inspectorPool.setMaxThreadCount(1);
    m_pending->offset = offset;
#ifndef Q_OS_WIN
    const QByteArray native = QFile::encodeName(path);
    // No O_CREAT: the file must exist already. This descriptor stays open beside the direct one,
    // for the tail and as the fallback.
    m_shared->plainFd = ::open(native.constData(), O_WRONLY | O_CLOEXEC);
    if (m_shared->plainFd < 0) {
        m_shared->fail(qt_error_string(errno));
        return;
    }
#ifdef O_DIRECT
    // Checking the start is enough: full blocks advance the offset by 256 alignment units, so
    // later ones stay aligned too. If this open fails, directFd stays -1 and the ordinary
    // descriptor takes the blocks.
    if (offset % kAlign == 0)
        m_shared->directFd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_DIRECT);
#endif
#else
    m_shared->fail(QStringLiteral("writing in the background is not available here: %1").arg(path));
#endif
}

BackgroundFileWriter::~BackgroundFileWriter()
{
    abandon();
}

bool BackgroundFileWriter::ok() const
{
    return !m_shared->failed;
}

QString BackgroundFileWriter::errorString() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->error;
}

bool BackgroundFileWriter::writesDirect() const
{
    return m_shared->directFd >= 0;
}

void BackgroundFileWriter::setInspector(std::function<void(QByteArrayView)> inspect)
{
    m_pending->inspect = std::make_shared<std::function<void(QByteArrayView)>>(std::move(inspect));
}

// A block to gather into, when there is none: a spare one, or a new one.
bool BackgroundFileWriter::takeStaging()
{
    Pending &p = *m_pending;
    if (p.staging)
        return true;
    if (!p.spare.empty()) {
        p.staging = std::move(p.spare.back());
        p.spare.pop_back();
    } else {
        p.staging = newBlock();
        if (!p.staging) {
            m_shared->fail(QStringLiteral("out of memory"));
            return false;
        }
    }
    p.filled = 0;
    return true;
}

char *BackgroundFileWriter::spaceFor(qsizetype size)
{
    if (m_shared->failed || size <= 0 || !takeStaging())
        return nullptr;
    Pending &p = *m_pending;
    // With 1000000 bytes gathered 48576 are left, so a request for 65536 gets nullptr and the
    // caller has to append from a buffer of its own. filled is unchanged here; append() moves it.
    return size <= kBlockBytes - p.filled ? p.staging.get() + p.filled : nullptr;
}

bool BackgroundFileWriter::append(QByteArrayView data)
{
    if (m_shared->failed)
        return false;
    Pending &p = *m_pending;
    // Bytes already in place (put into spaceFor()'s room) are taken as they
    // lie.
    if (p.staging && data.data() == p.staging.get() + p.filled && data.size() <= kBlockBytes - p.filled) {
        p.filled += data.size();
        if (p.filled == kBlockBytes)
            submitStaging();
        return !m_shared->failed;
    }
    while (!data.isEmpty()) {
        if (!takeStaging())
            return false;
        // With 1000000 bytes gathered, appending 100000 copies 48576, submits the block, and puts
        // the remaining 51424 in the next one.
        const qsizetype n = std::min(data.size(), kBlockBytes - p.filled);
        std::memcpy(p.staging.get() + p.filled, data.data(), size_t(n));
        p.filled += n;
        data = data.sliced(n);
        if (p.filled == kBlockBytes)
            submitStaging();
    }
    return !m_shared->failed;
}

void BackgroundFileWriter::submitStaging()
{
    Pending &p = *m_pending;
    if (!p.staging || p.filled == 0)
        return;
    auto *q = new Queued;
    // Moving the owner leaves the bytes where they are, so the pointer taken below stays valid for
    // both tasks while the entry is queued.
    q->block = std::move(p.staging);
    const char *data = q->block.get();
    const qsizetype size = p.filled;
    const qint64 offset = p.offset;
    p.offset += size;
    p.filled = 0;
    std::shared_ptr<Shared> shared = m_shared;
    q->written = QtConcurrent::run(&p.pool, [shared, data, size, offset] { shared->write(data, size, offset); });
    if (p.inspect) {
        q->inspected = QtConcurrent::run(&p.inspectorPool, [shared, inspect = p.inspect, data, size] {
            if (!shared->abandoned)
                (*inspect)(QByteArrayView(data, size));
        });
    }
    p.queued.push_back(q);
    collectFinished();
}

// Takes back the blocks already written, oldest first.
void BackgroundFileWriter::collectFinished()
{
    Pending &p = *m_pending;
    while (!p.queued.empty() && p.queued.front()->isFinished()) {
        std::unique_ptr<Queued> q(p.queued.front());
        p.queued.pop_front();
        p.spare.push_back(std::move(q->block));
    }
}

// Waits for the front entry alone. The queue must not be empty, which both callers check first.
QCoro::Task<> BackgroundFileWriter::oldestDone()
{
    // Both futures are taken before the first wait: the queue entry is not
    // touched again once this has waited.
    const Queued *oldest = m_pending->queued.front();
    QFuture<void> written = oldest->written;
    QFuture<void> inspected = oldest->inspected;
    co_await written;
    if (inspected.isValid())
        co_await inspected;
    collectFinished();
}

QCoro::Task<> BackgroundFileWriter::room()
{
    collectFinished();
    // append() submits a block as soon as it is full, so one still held here has room and needs no
    // waiting.
    if (m_pending->staging && m_pending->filled < kBlockBytes)
        co_return;
    while (int(m_pending->queued.size()) >= kMaxQueued)
        co_await oldestDone();
}

bool BackgroundFileWriter::finish()
{
    submitStaging();
    for (Queued *q : m_pending->queued)
        q->waitForFinished();
    collectFinished();
    return ok();
}

QCoro::Task<bool> BackgroundFileWriter::finishAsync()
{
    submitStaging();
    while (!m_pending->queued.empty())
        co_await oldestDone();
    co_return ok();
}

void BackgroundFileWriter::abandon()
{
    // Raised before the waits: tasks not yet begun then return at once, and just those already
    // running are waited out. The flag is never lowered, so this ends the writer's use.
    m_shared->abandoned = true;
    m_pending->staging.reset();
    m_pending->filled = 0;
    for (Queued *q : m_pending->queued)
        q->waitForFinished();
    collectFinished();
}

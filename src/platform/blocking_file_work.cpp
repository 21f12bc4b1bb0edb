#include "blocking_file_work.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// Set when the application object goes, just before the pool waits for the
// work under way: a long read stops then instead of holding up the exit.
std::atomic<bool> g_quitting{false};

// Most of this work waits for the disk rather than using a processor, and
// syncs that wait together complete together (a journaling file system
// commits them at once): a pool of its own, wider than the processors, as
// wide as a batch from another instance has files under way.
// Ends with the application object, which waits for the work under way.
QThreadPool *diskPool()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(16);
        g_quitting = false;
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [] { g_quitting = true; });
    }
    return pool;
}

bool syncNow(int fd)
{
#ifdef Q_OS_WIN
    return ::_commit(fd) == 0;
#else
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
#endif
}

#ifndef Q_OS_WIN
// Writes all of `data`; false on an error.
bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool copyDescriptors(int in, int out)
{
#ifdef Q_OS_LINUX
    // The kernel copies (or shares extents) without the bytes passing
    // through this process; other file systems fall back to read/write.
    while (true) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break; // not supported here: plain copy from where it stopped
        return false;
    }
#endif
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    while (true) {
        const ssize_t n = ::read(in, buffer.get(), 1 << 20);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeAll(out, buffer.get(), n))
            return false;
    }
}
#endif

bool copyNow(const QString &source, const QString &target)
{
#ifdef Q_OS_WIN
    // CopyFile refuses an existing target too.
    return QFile::copy(source, target);
#else
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyDescriptors(in, out);
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok)
        ::unlink(to.constData());
    return ok;
#endif
}

// The first `length` bytes of `path` to `see`, piece by piece; false when
// they could not all be read (or the application is going).
bool readPrefixNow(const QString &path, qint64 length, const std::function<void(QByteArrayView)> &see)
{
    constexpr qint64 kPiece = qint64(1) << 20;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(qsizetype(std::min(std::max<qint64>(length, 1), kPiece)), Qt::Uninitialized);
    qint64 left = length;
    while (left > 0) {
        if (g_quitting)
            return false;
        const qint64 n = file.read(buffer.data(), std::min(left, kPiece));
        if (n <= 0)
            return false;
        see(QByteArrayView(buffer.constData(), qsizetype(n)));
        left -= n;
    }
    return true;
}

} // namespace

// The futures go into named locals: GCC 12 destroys some temporaries of a
// co_await expression twice (here the lambda and its captured strings).
QCoro::Task<bool> BlockingFileWork::sync(int fd)
{
    QFuture<bool> done = QtConcurrent::run(diskPool(), [fd] { return syncNow(fd); });
    const bool ok = co_await done;
    co_return ok;
}

void BlockingFileWork::syncFolderNow(const QString &folder)
{
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        syncNow(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder)
#endif
}

namespace {

// One folder's syncs: callers are numbered; a sync covers every caller
// numbered before it started.
struct FolderSync
{
    quint64 asked = 0;
    quint64 covered = 0;
    bool running = false;
    // The sync under way, its bookkeeping done on the UI thread before
    // anyone waiting for it resumes.
    QFuture<void> underWay;
};

QHash<QString, std::shared_ptr<FolderSync>> &folderSyncs()
{
    static QHash<QString, std::shared_ptr<FolderSync>> syncs;
    return syncs;
}

std::atomic<quint64> folderSyncCount{0};

} // namespace

QCoro::Task<> BlockingFileWork::syncFolder(QString folder)
{
    QObject *context = QCoreApplication::instance();
    if (!context) {
        QFuture<void> done = QtConcurrent::run(diskPool(), [folder] { syncFolderNow(folder); });
        ++folderSyncCount;
        co_await done;
        co_return;
    }
    std::shared_ptr<FolderSync> state = folderSyncs().value(folder);
    if (!state) {
        state = std::make_shared<FolderSync>();
        folderSyncs().insert(folder, state);
    }
    const quint64 ticket = ++state->asked;
    while (state->covered < ticket) {
        if (!state->running) {
            state->running = true;
            const quint64 covers = state->asked;
            ++folderSyncCount;
            QFuture<void> sync = QtConcurrent::run(diskPool(), [folder] { syncFolderNow(folder); });
            state->underWay = sync.then(context, [state, covers] {
                state->covered = std::max(state->covered, covers);
                state->running = false;
            });
        }
        QFuture<void> underWay = state->underWay;
        co_await underWay;
    }
    // Nobody waits for this folder any more: its entry goes.
    if (!state->running && state->covered == state->asked && folderSyncs().value(folder) == state)
        folderSyncs().remove(folder);
}

quint64 BlockingFileWork::folderSyncsStarted()
{
    return folderSyncCount;
}

namespace {

BlockingFileWork::NewFile createNewNow(const QString &path)
{
    BlockingFileWork::NewFile made;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        made.error = QStringLiteral("cannot create folder %1").arg(folder);
        return made;
    }
#ifdef Q_OS_WIN
    made.fd = ::_wopen(reinterpret_cast<const wchar_t *>(path.utf16()), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                       _S_IREAD | _S_IWRITE);
#else
    const QByteArray local = QFile::encodeName(path);
    do
        made.fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (made.fd < 0 && errno == EINTR);
#endif
    if (made.fd < 0)
        made.error = qt_error_string(errno);
    return made;
}

} // namespace

QCoro::Task<BlockingFileWork::NewFile> BlockingFileWork::createNew(QString path)
{
    QFuture<NewFile> done = QtConcurrent::run(diskPool(), [path] { return createNewNow(path); });
    NewFile made = co_await done;
    co_return made;
}

QCoro::Task<bool> BlockingFileWork::copyToNew(QString source, QString target)
{
    QFuture<bool> done = QtConcurrent::run(diskPool(), [source, target] { return copyNow(source, target); });
    const bool ok = co_await done;
    co_return ok;
}

QCoro::Task<bool> BlockingFileWork::readPrefix(QString path, qint64 length, std::function<void(QByteArrayView)> see)
{
    QFuture<bool> done = QtConcurrent::run(
        diskPool(), [path, length, see = std::move(see)] { return readPrefixNow(path, length, see); });
    const bool read = co_await done;
    co_return read;
}

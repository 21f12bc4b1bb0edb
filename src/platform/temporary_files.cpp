/*
 * Keeps two process-wide lists of paths under one mutex: temporary files in use, and leftovers
 * whose removal failed. A failed remove moves its path to the leftovers and arms a timer on the
 * main thread, which calls retryLeftovers and is armed again while something remains. The file
 * work runs on swapped-out lists with the mutex released, and must stay so, because removeFile
 * takes the same non-recursive mutex.
 */
#include "platform/temporary_files.h"

#include "platform/platform_log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

namespace {

struct State
{
    QMutex mutex;
    QStringList paths;
    QStringList leftovers; // removal failed; tried again until they go
    // True from the scheduling of a retry until its timer fires, so that many failed removals
    // share one timer.
    bool retryArmed = false;
    std::function<bool(const QString &)> remover;
};

State &state()
{
    // Never destroyed: the app's ending may run inside exit() (the display
    // went away) after the destructors of statics made later have run.
    static State &s = *new State;
    return s;
}

// Removed, or already gone.
bool removeFile(const QString &path)
{
    State &s = state();
    std::function<bool(const QString &)> remover;
    {
        QMutexLocker lock(&s.mutex);
        // Copied so that the call runs unlocked: a remover that called back into this class would
        // otherwise deadlock.
        remover = s.remover;
    }
    const bool removed = remover ? remover(path) : QFile::remove(path);
    return removed || !QFileInfo::exists(path);
}

// Runs a retry of the leftovers a few seconds from now on the main thread
// (removals may fail on a worker), unless one is on its way.
void armRetry()
{
    State &s = state();
    {
        QMutexLocker lock(&s.mutex);
        if (s.retryArmed || s.leftovers.isEmpty())
            return;
        s.retryArmed = true;
    }
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application object no timer can be queued; the flag is taken back so that a later
    // failure can arm one.
    if (!app) {
        QMutexLocker lock(&s.mutex);
        s.retryArmed = false;
        return;
    }
    // The queued call runs in the application object's thread, so the timer does not depend on a
    // worker having an event loop.
    QMetaObject::invokeMethod(
        app,
        [] {
            QTimer::singleShot(TemporaryFiles::kRetryMs, QCoreApplication::instance(), [] {
                {
                    State &st = state();
                    QMutexLocker lock(&st.mutex);
                    // Cleared before the retry: retryLeftovers calls armRetry when something still
                    // fails, and a flag left set would make that return early and end the retries.
                    st.retryArmed = false;
                }
                TemporaryFiles::retryLeftovers();
            });
        },
        Qt::QueuedConnection);
}

} // namespace

void TemporaryFiles::track(const QString &path)
{
    if (path.isEmpty())
        return;
    State &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.paths.contains(path))
        s.paths.append(path);
}

void TemporaryFiles::forget(const QString &path)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.paths.removeAll(path);
}

void TemporaryFiles::remove(const QString &path)
{
    if (path.isEmpty())
        return;
    const bool gone = removeFile(path);
    forget(path);
    if (gone)
        return;
    qCWarning(lcPlatform).noquote() << "cannot remove temporary file" << path << "now; trying again";
    {
        State &s = state();
        QMutexLocker lock(&s.mutex);
        if (!s.leftovers.contains(path))
            s.leftovers.append(path);
    }
    armRetry();
}

int TemporaryFiles::retryLeftovers()
{
    QStringList paths;
    {
        State &s = state();
        QMutexLocker lock(&s.mutex);
        // The swap hands each leftover to one caller. Failures from other threads meanwhile land
        // in the emptied list, hence the duplicate check when the rest is put back.
        paths.swap(s.leftovers);
    }
    int removed = 0;
    QStringList still;
    for (const QString &path : std::as_const(paths)) {
        if (removeFile(path))
            ++removed;
        else
            still.append(path);
    }
    if (!still.isEmpty()) {
        {
            State &s = state();
            QMutexLocker lock(&s.mutex);
            for (const QString &path : std::as_const(still))
                if (!s.leftovers.contains(path))
                    s.leftovers.append(path);
        }
        armRetry();
    }
    return removed;
}

int TemporaryFiles::removeAll()
{
    QStringList paths;
    {
        State &s = state();
        QMutexLocker lock(&s.mutex);
        paths.swap(s.paths);
        paths.append(s.leftovers);
        s.leftovers.clear();
    }
    int removed = 0;
    for (const QString &path : std::as_const(paths)) {
        // removeFile also reports success for a missing file, so existence is checked first: of
        // three paths with one already gone, the count is 2.
        if (QFile::exists(path) && removeFile(path))
            ++removed;
    }
    return removed;
}

QStringList TemporaryFiles::tracked()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.paths;
}

QStringList TemporaryFiles::leftovers()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.leftovers;
}

void TemporaryFiles::setRemoverForTest(std::function<bool(const QString &)> remover)
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.remover = std::move(remover);
}

void TemporaryFiles::resetForTest()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.paths.clear();
    s.leftovers.clear();
    s.remover = nullptr;
}

#include "platform/temporary_files.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct State
{
    QMutex mutex;
    QStringList paths;
};

State &state()
{
    // Never destroyed: the app's ending may run inside exit() (the display
    // went away) after the destructors of statics made later have run.
    static State &s = *new State;
    return s;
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
    QFile::remove(path);
    forget(path);
}

int TemporaryFiles::removeAll()
{
    QStringList paths;
    {
        State &s = state();
        QMutexLocker lock(&s.mutex);
        paths.swap(s.paths);
    }
    int removed = 0;
    for (const QString &path : std::as_const(paths)) {
        if (QFile::remove(path))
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

void TemporaryFiles::resetForTest()
{
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.paths.clear();
}

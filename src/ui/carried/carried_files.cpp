/*
 * Holds the one process-wide list of files waiting to be sent and announces its changes through
 * the singleton's signal. carry and carryUrls pass their input through check; carryChecked then
 * shows toasts for what was refused and replaces the list with what was accepted. setPaths skips
 * those checks and shows nothing. Both routes end in set, which emits changed only when the list
 * differs. take gives the list to the caller and leaves it empty.
 */
#include "ui/carried/carried_files.h"

#include "app/toast_service.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

QList<PickedFile> CarriedFiles::_files;

CarriedFiles *CarriedFiles::instance()
{
    static CarriedFiles *self = new CarriedFiles;
    return self;
}

QList<PickedFile> CarriedFiles::files()
{
    return _files;
}

bool CarriedFiles::isNotEmpty()
{
    return !_files.isEmpty();
}

void CarriedFiles::set(const QList<PickedFile> &files)
{
    if (files == _files)
        return;
    _files = files;
    Q_EMIT instance()->changed();
}

void CarriedFiles::setPaths(const QStringList &paths)
{
    QList<PickedFile> files;
    for (const QString &given : paths) {
        if (given.isEmpty())
            continue;
        const QString path = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
        files.append({path, QFileInfo(path).fileName()});
    }
    set(files);
}

QList<PickedFile> CarriedFiles::take()
{
    // Copied first, because clear empties the list and may emit changed before this returns.
    const QList<PickedFile> taken = _files;
    clear();
    return taken;
}

void CarriedFiles::clear()
{
    set({});
}

QVariantList CarriedFiles::toVariantList(const QList<PickedFile> &files)
{
    QVariantList list;
    for (const PickedFile &f : files)
        list.append(QVariantMap{{QStringLiteral("path"), f.path}, {QStringLiteral("name"), f.name}});
    return list;
}

QStringList CarriedFiles::absolutePaths(const QStringList &args)
{
    QStringList out;
    for (const QString &arg : args) {
        if (arg.isEmpty())
            continue;
        QString path = arg;
        if (arg.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(arg);
            if (url.isLocalFile())
                path = url.toLocalFile();
        }
        // Relative paths are resolved against the current folder at the moment of this call;
        // symbolic links stay unresolved.
        out.append(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    }
    return out;
}

namespace {

// At most this many toasts for one hand-in; the rest are counted in one.
constexpr int kMaxProblemToasts = 3;

QString problem(const QString &path, const char *why)
{
    QString name = QFileInfo(path).fileName();
    if (name.isEmpty())
        name = path;
    // Both values go into one arg call, so a file name containing %2 is not mistaken for the place
    // of the reason.
    return QStringLiteral("Cannot send %1: %2").arg(name, QLatin1String(why));
}

} // namespace

CarriedFiles::Checked CarriedFiles::check(const QStringList &paths)
{
    Checked out;
    QSet<QString> seen;
    for (const QString &given : absolutePaths(paths)) {
        const QFileInfo info(given);
        if (!info.exists()) {
            out.problems.append(problem(given, "not found"));
            continue;
        }
        if (info.isDir()) {
            out.problems.append(problem(given, "is a folder"));
            continue;
        }
        // Not a regular file (a device, pipe or socket) would block or never
        // end when read.
        if (!info.isFile() || !info.isReadable()) {
            out.problems.append(problem(given, "cannot be read"));
            continue;
        }
        // The canonical path resolves symbolic links, so a file given directly and again through a
        // link is kept once, under the path given first. It is empty when the file has vanished
        // since the checks above; the given path then serves as the key.
        const QString key = info.canonicalFilePath().isEmpty() ? given : info.canonicalFilePath();
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out.files.append({given, info.fileName()});
    }
    return out;
}

int CarriedFiles::carry(const QStringList &paths)
{
    return carryChecked(check(paths));
}

int CarriedFiles::carryUrls(const QList<QUrl> &urls)
{
    QStringList paths;
    QStringList foreign;
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
        else if (!url.isEmpty())
            foreign.append(problem(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash),
                                   "not found"));
    }
    Checked checked = check(paths);
    // Refused URLs come first and so use up the toasts before refused paths do.
    checked.problems = foreign + checked.problems;
    return carryChecked(checked);
}

int CarriedFiles::carryChecked(const Checked &checked)
{
    const qsizetype problems = checked.problems.size();
    for (qsizetype i = 0; i < problems && i < kMaxProblemToasts; ++i)
        ToastService::show(checked.problems.at(i));
    // With 5 problems, three get their own toast and a fourth toast counts 2 more files.
    if (problems > kMaxProblemToasts) {
        const qsizetype more = problems - kMaxProblemToasts;
        ToastService::show(QStringLiteral("Cannot send %1 more file%2").arg(more).arg(more == 1 ? "" : "s"));
    }
    // When nothing was accepted, the files already carried stay.
    if (!checked.files.isEmpty())
        set(checked.files);
    return int(checked.files.size());
}

int CarriedFiles::count() const
{
    return int(_files.size());
}

QStringList CarriedFiles::paths() const
{
    QStringList out;
    for (const PickedFile &f : _files)
        out.append(f.path);
    return out;
}

void CarriedFiles::resetForTest()
{
    // Unlike clear, this emits no changed signal.
    _files.clear();
}

#include "autostart_entry.h"

#include "platform/platform_log.h"
#include "platform/sibling_program.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

const QString kEntryName = QStringLiteral("wispernest.desktop");
const QString kProgramName = QStringLiteral("wispernest");

// A desktop entry's Exec argument: quoted when it holds anything the format
// reserves, with its own reserved characters escaped.
QString execArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = false;
    for (const QChar c : argument)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString escaped = argument;
    // "%" is a field code in every Exec argument, quoted or not.
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    if (!needsQuotes)
        return escaped;
    QString quoted;
    for (const QChar c : escaped) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString AutostartEntry::path()
{
    // The XDG base directory rules, read here rather than through
    // QStandardPaths, whose test mode would move the user's real folder.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/") + kEntryName;
}

bool AutostartEntry::isEnabled()
{
    return QFileInfo::exists(path());
}

QByteArray AutostartEntry::contents(const QString &program)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Version=1.5\n");
    text += QStringLiteral("Name=Wispernest\n");
    text += QStringLiteral("Comment=Receive files from your devices in the background\n");
    text += QStringLiteral("Exec=%1 --hidden\n").arg(execArgument(program));
    text += QStringLiteral("Icon=wispernest\n");
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

QString AutostartEntry::currentProgram()
{
    // The window's program runs in place of the command users typed, which
    // says where it was started from; login must start that one again.
    const QString startedAs = qEnvironmentVariable(SiblingProgram::kStartedAsVariable);
    const QString self =
        QFileInfo(startedAs.isEmpty() ? QCoreApplication::applicationFilePath() : startedAs).canonicalFilePath();
    const QString onPath = QStandardPaths::findExecutable(kProgramName);
    if (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == self)
        return kProgramName;
    return self.isEmpty() ? kProgramName : self;
}

bool AutostartEntry::setEnabled(bool enabled, const QString &program)
{
    const QString file = path();
    if (!enabled) {
        if (!QFileInfo::exists(file) || QFile::remove(file)) {
            qCInfo(lcPlatform).noquote() << "Start at login off";
            return true;
        }
        qCWarning(lcPlatform).noquote() << "Cannot remove" << file;
        return false;
    }
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        qCWarning(lcPlatform).noquote() << "Cannot create the folder of" << file;
        return false;
    }
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(contents(program.isEmpty() ? currentProgram() : program)) < 0
        || !out.commit()) {
        qCWarning(lcPlatform).noquote() << "Cannot write" << file << out.errorString();
        return false;
    }
    qCInfo(lcPlatform).noquote() << "Start at login on";
    return true;
}

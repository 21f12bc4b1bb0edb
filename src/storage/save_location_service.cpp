#include "save_location_service.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Room for a "_{ms}_{n}" suffix and the temporary prefix of a file being
// received, within the 255 bytes that file systems allow for a name.
constexpr qsizetype kMaxNameBytes = 200;
// An extension longer than this is not kept when a name is shortened.
constexpr qsizetype kMaxKeptExtensionBytes = 32;

QString firstWritable(std::initializer_list<QStandardPaths::StandardLocation> locations)
{
    for (const auto location : locations) {
        const QString path = QStandardPaths::writableLocation(location);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

// The platform's downloads folder, else the app's documents folder.
QString fallbackFolder()
{
    return firstWritable(
        {QStandardPaths::DownloadLocation, QStandardPaths::DocumentsLocation, QStandardPaths::AppDataLocation});
}

#ifdef Q_OS_WIN
QString userProfileFolder(const QString &sub)
{
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (profile.isEmpty())
        return fallbackFolder();
    return profile + QLatin1Char('\\') + sub;
}
#endif

QString storedOr(const QString &key, QString (*fallback)())
{
    // An empty stored value would put files at the root of the file system.
    const QString stored = PreferencesStore::getString(key).value_or(QString());
    return stored.isEmpty() ? fallback() : stored;
}

// Index of the "." that starts the extension, or -1: the last ".", unless it
// is the first character (".env" has no extension).
qsizetype extensionDot(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? dot : -1;
}

// The longest prefix of `text` whose UTF-8 form fits `maxBytes`, cut between
// whole characters.
QString truncateUtf8(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char32_t c = text.at(i).unicode();
        qsizetype units = 1;
        qsizetype size = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            units = 2;
            size = 4;
        } else if (c >= 0x800) {
            size = 3;
        } else if (c >= 0x80) {
            size = 2;
        }
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        i += units;
    }
    return text.left(i);
}

bool isTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

QString SaveLocationService::getFilesPath()
{
    return storedOr(filesPathKey, &SaveLocationService::_defaultFilesPath);
}

QString SaveLocationService::getMediaPath()
{
    return storedOr(mediaPathKey, &SaveLocationService::_defaultMediaPath);
}

namespace {
// Adds the folder that is about to stop being a save folder to the list of
// folders used, so what the app saved there is still known as its own.
void rememberFolder(const QString &folder)
{
    if (folder.isEmpty())
        return;
    QStringList used = PreferencesStore::getStringList(SaveLocationService::usedFoldersKey).value_or(QStringList());
    if (used.contains(folder))
        return;
    used.append(folder);
    PreferencesStore::setStringList(SaveLocationService::usedFoldersKey, used);
}
} // namespace

QStringList SaveLocationService::usedFolders()
{
    QStringList folders = PreferencesStore::getStringList(usedFoldersKey).value_or(QStringList());
    for (const QString &current : {getFilesPath(), getMediaPath()}) {
        if (!folders.contains(current))
            folders.append(current);
    }
    return folders;
}

void SaveLocationService::setFilesPath(const QString &path)
{
    rememberFolder(getFilesPath());
    PreferencesStore::setString(filesPathKey, path);
}

void SaveLocationService::setMediaPath(const QString &path)
{
    rememberFolder(getMediaPath());
    PreferencesStore::setString(mediaPathKey, path);
}

QString SaveLocationService::_defaultFilesPath()
{
#ifdef Q_OS_WIN
    return userProfileFolder(QStringLiteral("Downloads"));
#else
    return fallbackFolder();
#endif
}

QString SaveLocationService::_defaultMediaPath()
{
#ifdef Q_OS_WIN
    return userProfileFolder(QStringLiteral("Pictures"));
#else
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return pictures.isEmpty() ? fallbackFolder() : pictures;
#endif
}

bool SaveLocationService::isMedia(const QString &fileName)
{
    static const QStringList media = {
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("gif"), QStringLiteral("mp4"),  QStringLiteral("mov"),
        QStringLiteral("avi"), QStringLiteral("heic"), QStringLiteral("webp"),
    };
    const QString extension = fileName.mid(fileName.lastIndexOf(QLatin1Char('.')) + 1).toLower();
    return media.contains(extension);
}

QString SaveLocationService::getPathForFile(const QString &fileName)
{
    return isMedia(fileName) ? getMediaPath() : getFilesPath();
}

QString SaveLocationService::cleanReceivedName(const QString &name)
{
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString out = withoutHiddenCharacters(name.mid(cut + 1));
#ifdef Q_OS_WIN
    // Characters Windows refuses in names (":" would even name an alternate
    // data stream of another file), and the trailing dots and blanks it
    // drops silently.
    for (QChar &c : out) {
        if (QStringView(u"<>:\"|?*").contains(c))
            c = QLatin1Char('_');
    }
    while (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    static const QStringList reserved = {
        QStringLiteral("CON"),  QStringLiteral("PRN"),  QStringLiteral("AUX"),  QStringLiteral("NUL"),
        QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"), QStringLiteral("COM4"),
        QStringLiteral("COM5"), QStringLiteral("COM6"), QStringLiteral("COM7"), QStringLiteral("COM8"),
        QStringLiteral("COM9"), QStringLiteral("LPT1"), QStringLiteral("LPT2"), QStringLiteral("LPT3"),
        QStringLiteral("LPT4"), QStringLiteral("LPT5"), QStringLiteral("LPT6"), QStringLiteral("LPT7"),
        QStringLiteral("LPT8"), QStringLiteral("LPT9"),
    };
    const QString stem = out.section(QLatin1Char('.'), 0, 0).trimmed();
    if (reserved.contains(stem, Qt::CaseInsensitive))
        out.prepend(QLatin1Char('_'));
#endif
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        return QStringLiteral("received_file");

    if (out.toUtf8().size() > kMaxNameBytes) {
        const qsizetype dot = extensionDot(out);
        const QString extension = dot >= 0 ? out.mid(dot) : QString();
        const qsizetype extensionBytes = extension.toUtf8().size();
        if (dot >= 0 && extensionBytes <= kMaxKeptExtensionBytes)
            out = truncateUtf8(out.left(dot), kMaxNameBytes - extensionBytes) + extension;
        else
            out = truncateUtf8(out, kMaxNameBytes);
    }
    return out;
}

bool SaveLocationService::isHiddenCharacter(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: return false;
    }
}

QString SaveLocationService::withoutHiddenCharacters(const QString &text)
{
    QString in = text;
    while (true) {
        QString out;
        out.reserve(in.size());
        for (qsizetype i = 0; i < in.size(); ++i) {
            const QChar c = in.at(i);
            if (c.isHighSurrogate() && i + 1 < in.size() && in.at(i + 1).isLowSurrogate()) {
                if (!isHiddenCharacter(QChar::surrogateToUcs4(c, in.at(i + 1)))) {
                    out.append(c);
                    out.append(in.at(i + 1));
                }
                ++i;
            } else if (!isHiddenCharacter(c.unicode())) {
                out.append(c);
            }
        }
        // Dropping a character between two unpaired surrogates pairs them:
        // the character they make is judged too.
        if (out.size() == in.size())
            return out;
        in = out;
    }
}

QString SaveLocationService::uniqueTargetPath(const QString &folder, const QString &name)
{
    const QString plain = folder + QLatin1Char('/') + name;
    if (!isTaken(plain))
        return plain;
    const qsizetype dot = extensionDot(name);
    const QString base = dot >= 0 ? name.left(dot) : name;
    const QString extension = dot >= 0 ? name.mid(dot) : QString();
    const QString stamped = base + QLatin1Char('_') + QString::number(AppClock::nowMs());
    QString candidate = folder + QLatin1Char('/') + stamped + extension;
    for (int n = 2; isTaken(candidate); ++n)
        candidate = folder + QLatin1Char('/') + stamped + QLatin1Char('_') + QString::number(n) + extension;
    return candidate;
}

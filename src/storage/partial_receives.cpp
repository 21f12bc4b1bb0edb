/*
 * Remembers which cut-off payloads have a partial file on disk, so that a later attempt can go on
 * from it. The list lives as JSON in PreferencesStore; each change loads it whole, edits the copy
 * and saves it back, with no state held in memory. resumePoint() says how many bytes may be kept,
 * begin() gives the entry whose path is to be written, and prune() brings entries and files back
 * into step.
 */
#include "storage/partial_receives.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/storage_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

// Differs from the mark of ordinary temporary files, so the start-up sweep for those does not
// delete a resumable one.
const QString kPartialMark = QStringLiteral(".wnresume-");

// Sender and name form the key. Size and fingerprint are left out, so a changed payload under the
// same name finds the old entry and replaces it.
bool sameEntry(const PartialReceive &e, const QString &sender, const QString &fileName)
{
    return e.sender == sender && e.fileName == fileName;
}

void removeFile(const QString &path)
{
    if (!path.isEmpty() && QFile::exists(path) && !QFile::remove(path))
        qCDebug(lcStorage).noquote() << QStringLiteral("cannot remove partial file %1").arg(path);
}

// Still usable: young enough, its file there, in the folder its name saves to now.
bool usable(const PartialReceive &e)
{
    if (AppClock::nowMs() - e.touchedMs > PartialReceives::MaxAgeMs)
        return false;
    const QFileInfo info(e.path);
    if (!info.isFile() || info.isSymLink())
        return false;
    // The sink publishes into the folder the name maps to now. A partial file left in a former
    // save folder would have to move between folders, so it is dropped instead.
    return QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(SaveLocationService::getPathForFile(e.fileName));
}

} // namespace

// A missing or unreadable value gives an empty list. An entry without "touched" reads as 0, which
// usable() then finds too old.
QList<PartialReceive> PartialReceives::load()
{
    QList<PartialReceive> out;
    const QJsonArray list =
        QJsonDocument::fromJson(PreferencesStore::getString(storeKey).value_or(QString()).toUtf8()).array();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        PartialReceive e;
        e.sender = o.value(QStringLiteral("sender")).toString();
        e.fileName = o.value(QStringLiteral("fileName")).toString();
        e.size = o.value(QStringLiteral("size")).toInteger();
        e.fingerprint = QByteArray::fromBase64(o.value(QStringLiteral("fingerprint")).toString().toLatin1());
        e.path = o.value(QStringLiteral("path")).toString();
        e.touchedMs = o.value(QStringLiteral("touched")).toInteger();
        if (!e.path.isEmpty())
            out.append(e);
    }
    return out;
}

void PartialReceives::save(const QList<PartialReceive> &entries)
{
    if (entries.isEmpty()) {
        PreferencesStore::remove(storeKey);
        return;
    }
    QJsonArray list;
    for (const PartialReceive &e : entries) {
        list.append(QJsonObject{{QStringLiteral("sender"), e.sender},
                                {QStringLiteral("fileName"), e.fileName},
                                {QStringLiteral("size"), e.size},
                                {QStringLiteral("fingerprint"), QString::fromLatin1(e.fingerprint.toBase64())},
                                {QStringLiteral("path"), e.path},
                                {QStringLiteral("touched"), e.touchedMs}});
    }
    PreferencesStore::setString(storeKey, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

QList<PartialReceive> PartialReceives::all()
{
    // Pruning first means that callers, find() and resumePoint() among them, see only entries
    // whose file is present, recent and in the right folder.
    prune();
    return load();
}

std::optional<PartialReceive> PartialReceives::find(const QString &sender, const QString &fileName)
{
    for (const PartialReceive &e : all())
        if (sameEntry(e, sender, fileName))
            return e;
    return std::nullopt;
}

qint64 PartialReceives::resumePoint(const QString &sender, const QString &fileName, qint64 size,
                                    const QByteArray &fingerprint, int pieceBytes)
{
    const std::optional<PartialReceive> e = find(sender, fileName);
    if (!e)
        return 0;
    // Other content under the same name must not be joined to the old bytes, so the entry goes and
    // the receive starts from 0. The test of pieceBytes also guards the divisions below.
    if (e->size != size || e->fingerprint != fingerprint || pieceBytes <= 0) {
        remove(sender, fileName);
        return 0;
    }
    // Whole pieces only (a piece cut short by a kill is not kept), and never
    // the last one: it proves the end.
    const qint64 pieces = (size + pieceBytes - 1) / pieceBytes;
    // With size 2500 and pieces of 1000 there are 3 pieces. A file of 2300 bytes holds 2 whole
    // ones, so the result is min(2, 2) * 1000 = 2000. With size 3000 and all 3000 bytes present it
    // is min(3, 2) * 1000 = 2000, so the last piece is received again.
    const qint64 whole = QFileInfo(e->path).size() / pieceBytes;
    return std::min(whole, std::max<qint64>(0, pieces - 1)) * pieceBytes;
}

PartialReceive PartialReceives::begin(const QString &sender, const QString &fileName, qint64 size,
                                      const QByteArray &fingerprint, const QString &folder)
{
    QList<PartialReceive> entries = load();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        PartialReceive &e = entries[i];
        if (!sameEntry(e, sender, fileName))
            continue;
        // The same payload keeps its path, and with it the bytes already there; only its age
        // starts anew.
        if (e.size == size && e.fingerprint == fingerprint && QFileInfo(e.path).isFile()) {
            e.touchedMs = AppClock::nowMs();
            const PartialReceive found = e;
            save(entries);
            return found;
        }
        // The payload has changed, or its file is gone. The old entry is taken out before the new
        // one is added, which keeps one entry per sender and name.
        removeFile(e.path);
        entries.removeAt(i);
        break;
    }
    PartialReceive e;
    e.sender = sender;
    e.fileName = fileName;
    e.size = size;
    e.fingerprint = fingerprint;
    // Only the path is chosen here; the resumable sink creates the file when it opens it. Until
    // then usable() fails for this entry, so a prune() in between would drop it.
    e.path = folder + QStringLiteral("/.") + fileName + kPartialMark
             + QString::number(QRandomGenerator::global()->generate64(), 16);
    e.touchedMs = AppClock::nowMs();
    entries.append(e);
    save(entries);
    return e;
}

// Restarts the age limit, so a payload that is still making progress is not pruned as too old.
void PartialReceives::touch(const QString &sender, const QString &fileName)
{
    QList<PartialReceive> entries = load();
    for (PartialReceive &e : entries)
        if (sameEntry(e, sender, fileName))
            e.touchedMs = AppClock::nowMs();
    save(entries);
}

void PartialReceives::remove(const QString &sender, const QString &fileName, bool removeFiles)
{
    QList<PartialReceive> entries = load();
    const qsizetype before = entries.size();
    entries.removeIf([&](const PartialReceive &e) {
        if (!sameEntry(e, sender, fileName))
            return false;
        // With removeFiles false only the entry goes. A file still under its partial name is then
        // unknown, and prune() deletes it when given its folder.
        if (removeFiles)
            removeFile(e.path);
        return true;
    });
    if (entries.size() != before)
        save(entries);
}

// Works in two passes: first entries that are no longer usable go together with their files, then
// files in `folders` that no remaining entry names.
int PartialReceives::prune(const QStringList &folders)
{
    int removed = 0;
    QList<PartialReceive> entries = load();
    const qsizetype before = entries.size();
    entries.removeIf([&](const PartialReceive &e) {
        if (usable(e))
            return false;
        if (QFile::exists(e.path)) {
            removeFile(e.path);
            ++removed;
        }
        qCDebug(lcStorage).noquote() << QStringLiteral("partial file of %1 from %2 dropped").arg(e.fileName, e.sender);
        return true;
    });
    if (entries.size() != before)
        save(entries);
    // Built after the first pass, so it lists just the files that are still resumable; the sweep
    // below must leave these alone.
    QStringList known;
    for (const PartialReceive &e : entries)
        known.append(QFileInfo(e.path).absoluteFilePath());
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        const QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral(".*") + kPartialMark + QLatin1Char('*')},
                                                               QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QFileInfo &f : files) {
            if (isPartialName(f.fileName()) && !known.contains(f.absoluteFilePath())
                && QFile::remove(f.absoluteFilePath()))
                ++removed;
        }
    }
    return removed;
}

// ".a.zip.wnresume-9f" matches, "a.zip.wnresume-9f" does not. prune() relies on this before
// deleting, as its wildcard does not check the digits.
bool PartialReceives::isPartialName(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.wnresume-[0-9a-f]{1,16}$"));
    return pattern.match(fileName).hasMatch();
}

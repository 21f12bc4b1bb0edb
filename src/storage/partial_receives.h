#pragma once

// Payloads in pieces that were cut off on this (the receiving) side: the
// verified prefix of each is kept in a hidden partial file beside its final
// place (".{name}.wnresume-{hex}", never taken for a finished file) so that
// the same sender offering the same file again gets only the rest.
//
// One entry per sender and file name, in the preferences store. An entry
// goes, with its file, when it is 24 hours old, when its file is gone, when
// the save folder for its name changed, when its sender offers another file
// under that name (another size or fingerprint), when the offer is declined,
// and when the rest arrived (the file is then published) or failed to verify.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct PartialReceive
{
    QString sender;   // the device name the payload was accepted from
    QString fileName; // the name as saved (cleaned)
    qint64 size = 0;  // the whole file's size
    QByteArray fingerprint;
    QString path;         // the partial file
    qint64 touchedMs = 0; // when a payload last wrote to it (AppClock)
};

class PartialReceives
{
public:
    static inline const QString storeKey = QStringLiteral("partial_receives");
    static constexpr qint64 MaxAgeMs = 24LL * 60 * 60 * 1000;

    // The entries still usable (prune() first).
    static QList<PartialReceive> all();
    // Where a payload in pieces of this offer starts: the kept prefix, in
    // whole pieces and short of the last one, of an entry for the same
    // sender, name, size and fingerprint; 0 otherwise. An entry of that
    // sender and name that does not match goes with its file.
    static qint64 resumePoint(const QString &sender, const QString &fileName, qint64 size,
                              const QByteArray &fingerprint, int pieceBytes);
    // The entry of this sender and name, when there is one.
    static std::optional<PartialReceive> find(const QString &sender, const QString &fileName);
    // The partial file for a payload in pieces that starts now: the entry's
    // when it matches, else a fresh hidden name beside the final place. The
    // entry is stored (touched) before a byte is written, so a kill leaves it
    // findable.
    static PartialReceive begin(const QString &sender, const QString &fileName, qint64 size,
                                const QByteArray &fingerprint, const QString &folder);
    // A cut: the entry stays, its clock starts again.
    static void touch(const QString &sender, const QString &fileName);
    // Forgets the entry; with `removeFile` its partial file goes too.
    static void remove(const QString &sender, const QString &fileName, bool removeFile = true);
    // Removes the entries (and files) that are too old, whose file is gone or
    // whose folder is no longer where their name saves, and partial files in
    // `folders` that no entry knows. How many files went.
    static int prune(const QStringList &folders = {});
    static bool isPartialName(const QString &fileName);

private:
    static QList<PartialReceive> load();
    static void save(const QList<PartialReceive> &entries);
};

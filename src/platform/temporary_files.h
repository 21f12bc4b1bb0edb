#pragma once

// The temporary files this process has made and not yet removed or published:
// received payloads on their way to disk, kept copies of sent files, photos
// and PDFs prepared for a send. Whatever ends the app removes what is still
// listed here, so an ending never leaves a half-made file behind. Safe to
// call from any thread (workers write prepared files).

#include <QString>
#include <QStringList>

class TemporaryFiles
{
public:
    // Lists `path` as a temporary file of this process.
    static void track(const QString &path);
    // Forgets `path` without touching the file (it was published or handed on).
    static void forget(const QString &path);
    // Removes the file at `path` and forgets it.
    static void remove(const QString &path);
    // Removes every file still listed; gives how many existed and went.
    static int removeAll();
    // The files listed now.
    static QStringList tracked();

    static void resetForTest();
};

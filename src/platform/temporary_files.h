#pragma once

// The temporary files this process has made and not yet removed or published:
// received payloads on their way to disk, kept copies of sent files, photos
// and PDFs prepared for a send. Whatever ends the app removes what is still
// listed here, so an ending never leaves a half-made file behind. Safe to
// call from any thread (workers write prepared files).

#include <QString>
#include <QStringList>

#include <functional>

class TemporaryFiles
{
public:
    // Lists `path` as a temporary file of this process.
    static void track(const QString &path);
    // Forgets `path` without touching the file (it was published or handed on).
    static void forget(const QString &path);
    // Removes the file at `path` and forgets it. When it cannot be removed
    // now (its folder is read-only for a while), it is kept as a leftover
    // and tried again every few seconds until it goes.
    static void remove(const QString &path);
    // Removes every file still listed, leftovers included; gives how many
    // existed and went.
    static int removeAll();
    // Tries the leftovers again now; gives how many went.
    static int retryLeftovers();
    // The files listed now, and the leftovers waiting to be removed.
    static QStringList tracked();
    static QStringList leftovers();

    // Replaces the file removal (tests make it fail for a while).
    static void setRemoverForTest(std::function<bool(const QString &)> remover);
    static constexpr int kRetryMs = 5000;
    static void resetForTest();
};

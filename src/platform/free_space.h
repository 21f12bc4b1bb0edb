#pragma once

// Free bytes on the file system that holds a folder, for deciding whether a
// file can be taken before anyone is asked about it. Asked once per offer,
// so it is one system call where there is one, not a scan of the mounts.

#include <QString>

class FreeSpace
{
public:
    // Bytes an unprivileged writer may still use at `folder` (the nearest
    // existing parent when it does not exist yet); -1 when unknown.
    static qint64 at(const QString &folder);
};

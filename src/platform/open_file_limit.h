#pragma once

// The process's limit on open files. A subnet sweep holds one socket per
// probe, 508 at once, on top of the servers' connections; a soft limit of
// 256 (a common default) would make the later probes fail to open at all.

class OpenFileLimit
{
public:
    // Raises the soft limit to the hard one when it is lower; a no-op where
    // sockets are not counted against such a limit. Returns the soft limit
    // in force afterwards, -1 when there is none or it cannot be read.
    static long long raiseToHard();
};

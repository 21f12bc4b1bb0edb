#pragma once

// Outgoing TCP connections to a numeric address, waited for together: every
// connect in progress on a thread sits in one epoll set, which is the only
// descriptor the event loop watches for them, with one timer for their
// limits. A sweep of the subnet keeps some 500 connects waiting for two
// seconds; as sockets of their own, each turn of the loop would poll every
// one of them, and a transfer running meanwhile would pay for that on every
// turn. Elsewhere than Linux, supported() is false and callers connect as
// usual.

#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QString>

class TcpConnector
{
public:
    struct Result
    {
        // The connected socket (non-blocking, close-on-exec), owned by the
        // caller from now on; -1 when there is none.
        qintptr descriptor = -1;
        bool timedOut = false;
        QString errorString; // why there is none, when it was not the limit
    };

    static bool supported();
    // Connects to `address`:`port`; gives up (timedOut) once `deadline` has
    // passed. A coroutine destroyed while it waits closes its socket.
    static QCoro::Task<Result> connect(QHostAddress address, quint16 port, QDeadlineTimer deadline);
    // Connects of this thread still in progress.
    static int pendingCount();
};

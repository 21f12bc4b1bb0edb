#pragma once

// Awaitable socket steps shared by the HTTP server and client. Each step has
// its own time limit and ends early when the socket closes (a forced close of
// the server aborts the socket, which wakes every waiting step).

#include <QByteArray>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

// Owns a socket; deletes it through the event loop, since the coroutine that
// owns it may be resumed from one of the socket's own signal deliveries.
struct HttpSocketDeleter
{
    void operator()(QTcpSocket *s) const
    {
        if (s)
            s->deleteLater();
    }
};
using HttpSocketPtr = std::unique_ptr<QTcpSocket, HttpSocketDeleter>;

// Appends at most `max` newly received bytes to `into`. False when nothing
// arrived before `deadline` or the connection closed.
QCoro::Task<bool> httpReadSome(QTcpSocket *socket, QByteArray &into, qsizetype max, QDeadlineTimer deadline);

// Waits until at most `threshold` bytes are left in the socket's write
// buffer. False on timeout or when the connection closed.
QCoro::Task<bool> httpFlush(QTcpSocket *socket, qint64 threshold, QDeadlineTimer deadline);

inline QDeadlineTimer httpDeadline(std::chrono::milliseconds timeout)
{
    return timeout.count() > 0 ? QDeadlineTimer(timeout) : QDeadlineTimer(QDeadlineTimer::Forever);
}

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

// Suspends until the socket shows activity (bytes to read, bytes written, a
// change of state, its destruction) or `timeout` passes (-1: no limit); the
// caller checks again what it waits for. The coroutine is woken exactly once,
// from the event loop, however many of these happen in the same turn.
// (QCoro's signal waits post one wake-up per signal and deliver them even
// after the wait ended on its time limit, into a freed frame.)
QCoro::Task<> httpWaitForActivity(QAbstractSocket *socket, std::chrono::milliseconds timeout);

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

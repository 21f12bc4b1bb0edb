#include "http_socket_io.h"

#include <QTimer>

#include <array>
#include <coroutine>
#include <memory>

namespace {

// Wakes its coroutine on the first of the socket's signals or the timer, and
// only then: every connection is cut and the timer stopped at once, and the
// resumption is posted to an object of the wait, so it is dropped if the
// wait is gone. (The state sits behind a shared pointer because the compiler
// may copy an awaiter.)
class SocketActivity
{
public:
    SocketActivity(QAbstractSocket *socket, std::chrono::milliseconds timeout)
        : m_state(std::make_shared<State>())
    {
        m_state->socket = socket;
        m_state->timeout = timeout;
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        State *st = m_state.get();
        st->handle = handle;
        const auto wake = [st] { st->wake(); };
        st->connections = {
            QObject::connect(st->socket, &QIODevice::readyRead, &st->context, wake),
            QObject::connect(st->socket, &QIODevice::bytesWritten, &st->context, wake),
            QObject::connect(st->socket, &QAbstractSocket::stateChanged, &st->context, wake),
            QObject::connect(st->socket, &QObject::destroyed, &st->context, wake),
        };
        if (st->timeout.count() >= 0) {
            st->timer.setSingleShot(true);
            QObject::connect(&st->timer, &QTimer::timeout, &st->context, wake);
            st->timer.start(st->timeout);
        }
    }

    void await_resume() const noexcept { }

private:
    struct State
    {
        QAbstractSocket *socket = nullptr;
        std::chrono::milliseconds timeout{-1};
        std::coroutine_handle<> handle;
        QObject context;
        QTimer timer;
        std::array<QMetaObject::Connection, 4> connections;
        bool woken = false;

        void wake()
        {
            if (woken)
                return;
            woken = true;
            for (const auto &c : connections)
                QObject::disconnect(c);
            timer.stop();
            QMetaObject::invokeMethod(
                &context, [h = handle] { h.resume(); }, Qt::QueuedConnection);
        }
    };
    std::shared_ptr<State> m_state;
};

// Remaining time for a wait: -1 waits forever, 0 means expired.
std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    if (deadline.isForever())
        return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

QCoro::Task<> httpWaitForActivity(QAbstractSocket *socket, std::chrono::milliseconds timeout)
{
    co_await SocketActivity(socket, timeout);
}

QCoro::Task<bool> httpReadSome(QTcpSocket *socket, QByteArray &into, qsizetype max, QDeadlineTimer deadline)
{
    while (true) {
        if (socket->bytesAvailable() > 0) {
            const QByteArray got = socket->read(max);
            into += got;
            co_return !got.isEmpty();
        }
        if (socket->state() != QAbstractSocket::ConnectedState)
            co_return false;
        const auto left = remaining(deadline);
        if (left.count() == 0)
            co_return false;
        co_await httpWaitForActivity(socket, left);
    }
}

QCoro::Task<bool> httpFlush(QTcpSocket *socket, qint64 threshold, QDeadlineTimer deadline)
{
    while (socket->bytesToWrite() > threshold) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            co_return false;
        const auto left = remaining(deadline);
        if (left.count() == 0)
            co_return false;
        co_await httpWaitForActivity(socket, left);
    }
    co_return socket->state() == QAbstractSocket::ConnectedState;
}

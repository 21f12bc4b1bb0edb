#include "http_socket_io.h"

#include <QCoro/QCoroAbstractSocket>

namespace {

// Remaining time for a QCoro wait: -1 waits forever, 0 means expired.
std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    if (deadline.isForever())
        return std::chrono::milliseconds(-1);
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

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
        co_await qCoro(socket).waitForReadyRead(left);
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
        co_await qCoro(socket).waitForBytesWritten(left);
    }
    co_return socket->state() == QAbstractSocket::ConnectedState;
}

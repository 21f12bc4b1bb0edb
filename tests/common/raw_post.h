#pragma once

// One HTTP/1.1 request from a chosen loopback source address (127.0.0.1,
// 127.0.0.2, ...), so a test can speak as several hosts of one network:
// the servers under test see each as its own remote address.

#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

struct RawReply
{
    int status = 0;
    QByteArray body;
};

// The reply is read on this thread's event loop, so the server under test
// (on the same loop) answers while it waits.
inline RawReply rawRequest(const QByteArray &method, const QString &from, quint16 port, const QString &path,
                           const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(from)))
        qFatal("cannot bind %s", qPrintable(from));
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    QByteArray request = method + ' ' + path.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    bool hasType = false;
    for (const auto &h : headers) {
        request += h.first + ": " + h.second + "\r\n";
        hasType = hasType || h.first == "content-type";
    }
    if (!hasType)
        request += "content-type: application/json\r\n";
    request += "content-length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket.write(request);

    // The server answers on this thread's event loop: turn it until the
    // whole reply is in (its length is given), the peer closes, or 5 s pass.
    QByteArray reply;
    const auto complete = [&] {
        reply += socket.readAll();
        const qsizetype head = reply.indexOf("\r\n\r\n");
        if (head < 0)
            return socket.state() == QAbstractSocket::UnconnectedState;
        const QByteArray lower = reply.left(head).toLower();
        const qsizetype at = lower.indexOf("content-length:");
        if (at < 0)
            return socket.state() == QAbstractSocket::UnconnectedState;
        const qsizetype end = lower.indexOf("\r\n", at + 15);
        const qint64 length = lower.mid(at + 15, (end < 0 ? lower.size() : end) - at - 15).trimmed().toLongLong();
        return reply.size() - head - 4 >= length;
    };
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
        if (complete())
            loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    limit.start(5000);
    if (!complete())
        loop.exec();
    complete();
    RawReply out;
    out.status = reply.mid(9, 3).toInt();
    out.body = reply.mid(reply.indexOf("\r\n\r\n") + 4);
    return out;
}

inline RawReply rawPost(const QString &from, quint16 port, const QString &path, const QByteArray &body,
                        const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    return rawRequest("POST", from, port, path, body, headers);
}

inline RawReply rawGet(const QString &from, quint16 port, const QString &path)
{
    return rawRequest("GET", from, port, path, {}, {{"content-type", "text/plain"}});
}

// A request built by WireMessages, sent from `from` (its host and port are
// replaced by the loopback server's).
template <typename Request>
RawReply rawSend(const QString &from, quint16 port, const Request &request)
{
    return rawPost(from, port, request.path, request.body, request.headers);
}

#pragma once

// The sending side of a payload in pieces (PieceCrypto), between two
// instances of this app: a /receive that carries the file at `path` from
// byte `from` (0, or where the receiver's kept prefix ends) to its end,
// read, encrypted and written piece by piece under the exchange's key with
// a fresh nonce. Exactly `size` bytes of the file count; a file that shrank
// meanwhile fails the send.

#include "net/http_client.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>

struct PiecedBodyRequest
{
    QString ip;
    quint16 port = 0;
    QString fileName;
    QString ownIp;
    QString path;
    qint64 size = 0;
    qint64 from = 0;
    QByteArray key;
    std::chrono::milliseconds stallLimit{60'000};
    std::chrono::milliseconds replyLimit{60'000};
    // Asked before each read: true ends the body there (the send gives way
    // to another; the pieces that went stay verified on the peer).
    std::function<bool()> givesWay;
};

HttpClientRequest piecedReceiveRequest(const PiecedBodyRequest &what);

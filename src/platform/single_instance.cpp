#include "platform/single_instance.h"

#include "platform/platform_log.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>
#include <QtEndian>

#include <optional>

namespace {

constexpr int kHeaderBytes = 4;
const QByteArray kOk = QByteArrayLiteral("ok");

// Where the decision lock lives: beside the socket on Unix, in the temporary
// folder for a pipe name.
QString lockPathFor(const QString &serverName)
{
    if (QFileInfo(serverName).isAbsolute())
        return serverName + QStringLiteral(".lock");
    return QDir::temp().filePath(serverName + QStringLiteral(".lock"));
}

// The message in a complete frame's body, or nothing when it is not a JSON
// array of strings.
std::optional<QStringList> decodeBody(const QJsonDocument &doc)
{
    if (!doc.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &v : doc.array()) {
        if (!v.isString())
            return std::nullopt;
        out.append(v.toString());
    }
    return out;
}

} // namespace

SingleInstance::SingleInstance(const QString &serverName, QObject *parent)
    : QObject(parent)
    , m_name(serverName)
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultServerName(const QString &baseName)
{
#ifdef Q_OS_WIN
    // Pipe names are machine-wide: the user's name keeps two users apart,
    // and UserAccessOption keeps others out.
    const QString user = qEnvironmentVariable("USERNAME");
    return baseName + QLatin1Char('-') + (user.isEmpty() ? QStringLiteral("user") : user);
#else
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    return QDir(runtime).filePath(baseName);
#endif
}

namespace {

QByteArray frameOf(const QByteArray &body)
{
    QByteArray frame(kHeaderBytes, '\0');
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    return frame + body;
}

} // namespace

QByteArray SingleInstance::encode(const QStringList &message)
{
    return frameOf(QJsonDocument(QJsonArray::fromStringList(message)).toJson(QJsonDocument::Compact));
}

QByteArray SingleInstance::encode(const QJsonObject &command)
{
    return frameOf(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

SingleInstance::Claim SingleInstance::claim(int timeoutMs)
{
    if (m_name.isEmpty())
        return Claim::Unavailable;
    QLockFile lock(lockPathFor(m_name));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(timeoutMs))
        qCWarning(lcInstance).noquote() << "could not lock" << lock.fileName() << "- going on";
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (socket.waitForConnected(timeoutMs)) {
        // Nothing is sent: the instance drops the connection as unfinished.
        socket.abort();
        return Claim::Running;
    }
    const auto error = socket.error();
    if (error != QLocalSocket::ServerNotFoundError && error != QLocalSocket::ConnectionRefusedError)
        return Claim::NoAnswer;
    return listen() ? Claim::Listening : Claim::Unavailable;
}

std::unique_ptr<QLocalSocket> SingleInstance::openCommand(const QJsonObject &command, int timeoutMs, bool *nobodyThere)
{
    if (nobodyThere)
        *nobodyThere = m_name.isEmpty();
    if (m_name.isEmpty())
        return nullptr;
    const QByteArray frame = encode(command);
    if (frame.size() - kHeaderBytes > kMaxMessageBytes) {
        qCWarning(lcInstance).noquote() << "command too large to hand over";
        return nullptr;
    }
    const QDeadlineTimer deadline(timeoutMs);
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(m_name);
    if (!socket->waitForConnected(int(deadline.remainingTime()))) {
        const auto error = socket->error();
        if (nobodyThere)
            *nobodyThere = error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
        return nullptr;
    }
    socket->write(frame);
    while (socket->bytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(int(deadline.remainingTime())))
            return nullptr;
    }
    return socket;
}

SingleInstance::Outcome SingleInstance::claimOrHandOver(const QStringList &message, int timeoutMs)
{
    if (m_name.isEmpty())
        return Outcome::Unavailable;
    // Two starts at the same moment would both find nobody and both listen,
    // the second removing the first one's socket. The lock makes one of them
    // wait until the other listens. A lock left by a dead process is taken
    // over (QLockFile checks the owner's pid); if it cannot be had at all,
    // go on without it.
    QLockFile lock(lockPathFor(m_name));
    lock.setStaleLockTime(0);
    const bool locked = lock.tryLock(timeoutMs);
    if (!locked)
        qCWarning(lcInstance).noquote() << "could not lock" << lock.fileName() << "- going on";

    bool nobodyThere = false;
    if (sendToRunning(message, timeoutMs, &nobodyThere))
        return Outcome::HandedOver;
    if (!nobodyThere)
        return Outcome::NoAnswer;
    return listen() ? Outcome::Listening : Outcome::Unavailable;
}

bool SingleInstance::sendToRunning(const QStringList &message, int timeoutMs, bool *nobodyThere)
{
    if (nobodyThere)
        *nobodyThere = false;
    const QByteArray frame = encode(message);
    if (frame.size() - kHeaderBytes > kMaxMessageBytes) {
        qCWarning(lcInstance).noquote() << "message too large to hand over";
        return false;
    }
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(int(deadline.remainingTime()))) {
        // No socket file, or one left by an instance that is gone: nobody
        // listens. Anything else (a timeout) means someone may be there.
        const auto error = socket.error();
        if (nobodyThere)
            *nobodyThere = error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
        return false;
    }
    socket.write(frame);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
            return false;
    }
    QByteArray answer;
    while (answer.size() < kOk.size()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        answer += socket.read(kOk.size() - answer.size());
    }
    socket.disconnectFromServer();
    return answer == kOk;
}

bool SingleInstance::listen()
{
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    }
    if (m_server->isListening())
        return true;
    // Only called when a connect found nobody: what is left there is a
    // socket file of an instance that crashed.
    QLocalServer::removeServer(m_name);
    if (!m_server->listen(m_name)) {
        qCWarning(lcInstance).noquote() << "cannot listen on" << m_name << ":" << m_server->errorString();
        return false;
    }
    return true;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::close()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::errorString() const
{
    return m_server ? m_server->errorString() : QString();
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (m_open >= kMaxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket *socket)
{
    // What one connection has read so far; goes with its socket.
    struct Pending : QObject
    {
        using QObject::QObject;
        QByteArray buffer;
        bool done = false;
    };
    ++m_open;
    auto *pending = new Pending(socket);
    auto *timer = new QTimer(pending);
    timer->setSingleShot(true);

    // Every way a connection ends goes through here once.
    auto finish = [this, socket, pending](bool answered) {
        if (pending->done)
            return;
        pending->done = true;
        --m_open;
        if (answered) {
            socket->write(kOk);
            socket->flush();
            socket->disconnectFromServer();
        } else {
            socket->abort();
        }
        socket->deleteLater();
    };

    auto onData = [this, socket, pending, finish] {
        if (pending->done)
            return;
        pending->buffer += socket->readAll();
        QByteArray &buffer = pending->buffer;
        if (buffer.size() < kHeaderBytes)
            return;
        const quint32 length = qFromBigEndian<quint32>(buffer.constData());
        if (length > kMaxMessageBytes) {
            qCWarning(lcInstance).noquote() << "oversized hand-over (" << length << "bytes); dropped";
            finish(false);
            return;
        }
        const qsizetype total = kHeaderBytes + qsizetype(length);
        if (buffer.size() < total)
            return;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(buffer.mid(kHeaderBytes, length), &err);
        if (err.error == QJsonParseError::NoError && doc.isObject() && m_commandHandler) {
            // A command: the connection and what followed the frame go to
            // the handler, which answers on it for as long as it takes.
            pending->done = true;
            --m_open;
            const QByteArray rest = buffer.mid(total);
            socket->disconnect(pending);
            pending->deleteLater();
            m_commandHandler(doc.object(), socket, rest);
            return;
        }
        if (buffer.size() > total) {
            qCWarning(lcInstance).noquote() << "bytes after the hand-over message; dropped";
            finish(false);
            return;
        }
        const std::optional<QStringList> message =
            err.error == QJsonParseError::NoError ? decodeBody(doc) : std::nullopt;
        if (!message) {
            qCWarning(lcInstance).noquote() << "malformed hand-over; dropped";
            finish(false);
            return;
        }
        finish(true);
        Q_EMIT received(*message);
    };

    connect(timer, &QTimer::timeout, pending, [finish] {
        qCWarning(lcInstance).noquote() << "hand-over not completed in time; dropped";
        finish(false);
    });
    connect(socket, &QLocalSocket::disconnected, pending, [finish] { finish(false); });
    connect(socket, &QLocalSocket::readyRead, pending, onData);
    timer->start(kReceiveTimeoutMs);
    // Bytes that arrived before the signals were connected.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, pending, onData);
}

/*
 * Hands a command to the running instance over a local socket and plays its answers out on the
 * terminal with blocking calls. run and quit each send one JSON object through openCommand; follow
 * then reads reply lines until one carries the exit status, printing output and asking for a PIN
 * on the way. The buffer owned by follow carries unread bytes from one readReply call to the next.
 * On Unix, quit also waits until the process itself is gone.
 */
#include "cli/command_client.h"

#include "cli/command_protocol.h"
#include "platform/single_instance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

namespace {

void printLine(FILE *to, const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

// Reads one reply line; empty when the instance went away.
std::optional<QJsonObject> readReply(QLocalSocket &socket, QByteArray &buffer)
{
    // The buffer is searched before the socket is read, because one read can bring several lines
    // and the later ones would otherwise wait for new data. A line that is not a JSON object
    // becomes an empty object, which follow ignores.
    for (;;) {
        const qsizetype end = buffer.indexOf('\n');
        if (end >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            return QJsonDocument::fromJson(line).object();
        }
        // No newline was found, so the whole buffer is one unfinished line; the limit keeps it
        // from growing without end.
        if (buffer.size() > CommandProtocol::MaxLineBytes)
            return std::nullopt;
        // Bytes that have already arrived are taken without waiting. The wait of -1 has no time
        // limit and fails when the connection closes.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(-1))
            return std::nullopt;
        buffer += socket.readAll();
    }
}

// Runs until the instance says how the command ended.
std::optional<QJsonObject> follow(QLocalSocket &socket)
{
    QByteArray buffer;
    const bool progress = CommandClient::showsProgress();
    while (const std::optional<QJsonObject> reply = readReply(socket, buffer)) {
        if (reply->contains(CommandProtocol::Exit))
            return reply;
        if (reply->contains(CommandProtocol::Out))
            printLine(stdout, reply->value(CommandProtocol::Out).toString());
        else if (reply->contains(CommandProtocol::Err))
            printLine(stderr, reply->value(CommandProtocol::Err).toString());
        else if (reply->contains(CommandProtocol::Progress)) {
            if (progress)
                printLine(stderr, reply->value(CommandProtocol::Progress).toString());
        } else if (reply->value(CommandProtocol::Ask).toString() == CommandProtocol::AskPin) {
            const std::optional<QString> pin = CommandClient::readPin(reply->value(CommandProtocol::Device).toString());
            // JSON null says the input ended, which differs from an empty string for a blank line.
            const QJsonObject answer{{CommandProtocol::Pin, pin ? QJsonValue(*pin) : QJsonValue(QJsonValue::Null)}};
            socket.write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
            // No event loop runs here to send the written bytes, so they are pushed out before the
            // next blocking read.
            socket.waitForBytesWritten(CommandClient::kConnectTimeoutMs);
        }
    }
    return std::nullopt;
}

#ifdef Q_OS_UNIX
// Gone, or only a zombie waiting for its parent.
bool processGone(qint64 pid)
{
    // The state letter follows the command name's closing bracket, found from the right because
    // the name may hold brackets itself: in "812 (wispernest) Z 1" the bracket is at 15 and the Z
    // at 17.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close >= 0 && line.size() > close + 2 && line.at(close + 2) == 'Z';
    }
    // Signal 0 only probes. Just ESRCH means gone; a process this user may not signal gives EPERM
    // and still exists.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}
#endif

} // namespace

bool CommandClient::showsProgress()
{
#ifdef Q_OS_UNIX
    return isatty(STDOUT_FILENO) == 1;
#else
    return false;
#endif
}

std::optional<QString> CommandClient::readPin(const QString &deviceName)
{
    // The prompt goes to standard error so that redirected standard output holds results only.
    std::fprintf(stderr, "PIN shown on %s: ", deviceName.toLocal8Bit().constData());
    std::fflush(stderr);
    std::string line;
    if (!std::getline(std::cin, line))
        return std::nullopt;
    return QString::fromLocal8Bit(line.c_str()).trimmed();
}

std::optional<int> CommandClient::run(SingleInstance &instance, const QStringList &args, const QString &cwd)
{
    const QJsonObject command{{CommandProtocol::Command, CommandProtocol::Run},
                              {CommandProtocol::Args, QJsonArray::fromStringList(args)},
                              {CommandProtocol::Cwd, cwd}};
    bool nobodyThere = false;
    const std::unique_ptr<QLocalSocket> socket = instance.openCommand(command, kConnectTimeoutMs, &nobodyThere);
    if (!socket) {
        // Nothing, rather than a status, lets wnCliMain run the command on a core of its own.
        if (nobodyThere)
            return std::nullopt;
        printLine(stderr, QStringLiteral("Wispernest is running but does not answer"));
        return 1;
    }
    const std::optional<QJsonObject> end = follow(*socket);
    if (!end) {
        // An instance from before commands drops them without a word.
        printLine(stderr, QStringLiteral("the running Wispernest ended the command without an answer"));
        return 1;
    }
    // An exit value that is not an integer counts as failure, 1.
    return end->value(CommandProtocol::Exit).toInt(1);
}

int CommandClient::quit(SingleInstance &instance)
{
    bool nobodyThere = false;
    const std::unique_ptr<QLocalSocket> socket = instance.openCommand(
        QJsonObject{{CommandProtocol::Command, CommandProtocol::Quit}}, kConnectTimeoutMs, &nobodyThere);
    if (!socket) {
        printLine(stderr, nobodyThere ? QStringLiteral("Wispernest is not running")
                                      : QStringLiteral("Wispernest is running but does not answer"));
        return 1;
    }
    const std::optional<QJsonObject> end = follow(*socket);
    if (!end || end->value(CommandProtocol::Exit).toInt(1) != 0) {
        printLine(stderr, QStringLiteral("Wispernest did not agree to quit"));
        return 1;
    }
#ifdef Q_OS_UNIX
    // Until the process is gone: its ending in order is bounded by its own
    // watchdog (5 s).
    const qint64 pid = end->value(QStringLiteral("pid")).toInteger();
    // A reply without a pid reads as 0 and skips the wait; kill with pid 0 would address this
    // process's own group.
    if (pid > 0) {
        const QDeadlineTimer deadline(10'000);
        while (!processGone(pid)) {
            if (deadline.hasExpired()) {
                printLine(stderr, QStringLiteral("Wispernest is still ending"));
                return 1;
            }
            QThread::msleep(20);
        }
    }
#endif
    return 0;
}

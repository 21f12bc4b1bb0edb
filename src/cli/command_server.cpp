/*
 * Turns each request from the single-instance socket into a command run on the shared core,
 * answered as one JSON object per line and closed by a line with the exit code. serve() wraps the
 * socket in a Session, turns away what it can't run, and hands the rest to runSession(), a
 * coroutine that outlives the call. The runner writes through SessionOutput, which holds the
 * Session weakly because server, session and core may each vanish while a command is suspended. A
 * PIN question travels the other way: askPin() parks on a CommandWait until readLines(), a
 * disconnect or the time limit finishes it.
 */
#include "cli/command_server.h"

#include "cli/cli_log.h"
#include "cli/command_line.h"
#include "cli/command_protocol.h"
#include "cli/command_runner.h"
#include "cli/command_wait.h"
#include "core/app_core.h"
#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

namespace {

// One command connection: writes the reply lines, reads the answers to
// its questions. Lives until the command ended (or the server went).
class Session : public QObject, public CommandOutput
{
public:
    Session(QLocalSocket *socket, const QByteArray &rest, QObject *parent)
        : QObject(parent)
        , m_socket(socket)
    {
        // The session owns the socket from here, so deleting the session closes the connection
        // too.
        socket->setParent(this);
        // Bytes that arrived behind the command line stay buffered until readLines() next runs.
        m_buffer = rest;
        connect(socket, &QLocalSocket::readyRead, this, &Session::readLines);
        connect(socket, &QLocalSocket::disconnected, this, [this] {
            m_gone = true;
            if (m_pinWait)
                m_pinWait->finish(1);
            // Before end() the session must stay, since the command is still running; end() then
            // sees m_gone and deletes it.
            if (m_ended)
                deleteLater();
        });
    }

    void send(const QJsonObject &line)
    {
        if (m_gone || m_socket->state() != QLocalSocket::ConnectedState)
            return;
        m_socket->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        m_socket->flush();
    }

    // The last line; the session goes once the other side has it all.
    void end(int code, const QJsonObject &extra = {})
    {
        QJsonObject line = extra;
        line.insert(CommandProtocol::Exit, code);
        send(line);
        // Set before disconnecting: the disconnected signal may fire inside
        // disconnectFromServer(), and its handler deletes the session only when this is set.
        m_ended = true;
        // No disconnected signal will follow in this state, so the deletion can't be left to the
        // handler.
        if (m_gone || m_socket->state() == QLocalSocket::UnconnectedState) {
            deleteLater();
            return;
        }
        m_socket->disconnectFromServer();
        // A peer that never reads does not keep it.
        QTimer::singleShot(kLingerMs, this, [this] { deleteLater(); });
    }

    void out(const QString &line) override { send({{CommandProtocol::Out, line}}); }
    void err(const QString &line) override { send({{CommandProtocol::Err, line}}); }
    void progress(const QString &line) override { send({{CommandProtocol::Progress, line}}); }

    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override
    {
        if (m_gone)
            co_return std::nullopt;
        QPointer<Session> self(this);
        CommandWait wait;
        // Points into this coroutine's frame, so it must be cleared before the coroutine returns.
        m_pinWait = &wait;
        // Drops the answer to an earlier question, so that a timeout or disconnect now yields
        // nothing instead of the old PIN.
        m_pin.reset();
        send({{CommandProtocol::Ask, CommandProtocol::AskPin}, {CommandProtocol::Device, deviceName}});
        readLines(); // an answer that came early
        // If readLines() has already finished the wait, this returns at once. After 5 * 60'000 =
        // 300,000 ms it ends by itself with m_pin still empty, which the caller sees as a cancel.
        co_await wait.wait(std::chrono::milliseconds(CommandServer::kPinAnswerLimitMs));
        // The session may have been destroyed during the wait; no member can be touched before
        // this check.
        if (!self)
            co_return std::nullopt;
        m_pinWait = nullptr;
        const std::optional<QString> pin = m_pin;
        co_return pin;
    }

private:
    void readLines()
    {
        m_buffer += m_socket->readAll();
        qsizetype end;
        // Takes complete lines only: from "ab\ncd", end is 2, three bytes go and "cd" waits for
        // the rest of its line.
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            const QJsonObject answer = QJsonDocument::fromJson(line).object();
            if (m_pinWait && answer.contains(CommandProtocol::Pin)) {
                const QJsonValue pin = answer.value(CommandProtocol::Pin);
                // A PIN that isn't a string, such as null, leaves m_pin empty but still ends the
                // wait, so it counts as a cancel.
                if (pin.isString())
                    m_pin = pin.toString();
                m_pinWait->finish(0);
            }
        }
        // Measured after the complete lines are gone, so the limit applies to an unfinished line.
        // Aborting drops the connection, which also ends a pending PIN wait.
        if (m_buffer.size() > CommandProtocol::MaxLineBytes) {
            m_buffer.clear();
            m_socket->abort();
        }
    }

    static constexpr int kLingerMs = 10'000;

    QLocalSocket *m_socket;
    QByteArray m_buffer;
    bool m_gone = false;
    bool m_ended = false;
    CommandWait *m_pinWait = nullptr;
    std::optional<QString> m_pin;
};

// What the runner writes to: the session while it lasts. The server may go
// (the process is ending) while a command still waits.
class SessionOutput final : public CommandOutput
{
public:
    explicit SessionOutput(Session *session)
        : m_session(session)
    {
    }
    void out(const QString &line) override
    {
        if (m_session)
            m_session->out(line);
    }
    void err(const QString &line) override
    {
        if (m_session)
            m_session->err(line);
    }
    void progress(const QString &line) override
    {
        if (m_session)
            m_session->progress(line);
    }
    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override
    {
        if (!m_session)
            co_return std::nullopt;
        std::optional<QString> pin = co_await m_session->askPin(std::move(deviceName));
        co_return pin;
    }

private:
    QPointer<Session> m_session;
};

// Takes its arguments by value because they must survive in the coroutine frame after serve() has
// returned.
QCoro::Task<> runSession(QPointer<AppCore> core, QPointer<Session> session, CliCommand command,
                         std::function<void()> done)
{
    SessionOutput output(session);
    // Stays the exit code when the core is already gone.
    int code = 1;
    if (core)
        code = co_await CommandRunner::run(*core, std::move(command), output, false);
    if (session)
        session->end(code);
    done();
}

} // namespace

CommandServer::CommandServer(AppCore &core, SingleInstance &instance, QObject *parent)
    : QObject(parent)
    , m_core(&core)
    , m_instance(&instance)
{
    instance.setCommandHandler([this](const QJsonObject &command, QLocalSocket *socket, const QByteArray &rest) {
        serve(command, socket, rest);
    });
}

CommandServer::~CommandServer()
{
    // The handler captures this server, so it must not stay installed; the instance may have gone
    // first.
    if (m_instance)
        m_instance->setCommandHandler(nullptr);
}

void CommandServer::serve(const QJsonObject &command, QLocalSocket *socket, const QByteArray &rest)
{
    auto *session = new Session(socket, rest, this);
    const QString what = command.value(CommandProtocol::Command).toString();
    if (what == CommandProtocol::Quit) {
        qCInfo(lcCli).noquote() << "Asked to quit";
        session->end(0, {{QStringLiteral("pid"), QCoreApplication::applicationPid()}});
        // Quitting waits for the next pass of the event loop, so this handler returns before the
        // shutdown begins.
        QTimer::singleShot(0, this, [] {
            if (onQuit)
                onQuit();
            else
                QCoreApplication::quit();
        });
        return;
    }
    if (what != CommandProtocol::Run) {
        session->err(QStringLiteral("unknown command %1").arg(what));
        session->end(2);
        return;
    }
    QStringList args;
    for (const QJsonValue &v : command.value(CommandProtocol::Args).toArray())
        args.append(v.toString());
    // The working directory comes from the request, as this process may have been started in a
    // different one.
    const CliCommand parsed = parseCommandLine(args, command.value(CommandProtocol::Cwd).toString());
    if (!parsed.isCommand()) {
        session->err(parsed.kind == CliCommand::Kind::Usage ? parsed.error : QStringLiteral("not a command"));
        session->end(2);
        return;
    }
    // With eight commands running, the ninth is refused. A command counts until its runner
    // returns, even if its client has disconnected.
    if (m_sessions >= kMaxSessions || !m_core) {
        session->err(QStringLiteral("busy: too many commands at once"));
        session->end(1);
        return;
    }
    // Counted before the call: the coroutine starts running at once and may reach done(), which
    // counts down, before runSession() returns.
    ++m_sessions;
    qCInfo(lcCli).noquote() << "Running" << args.value(0);
    QPointer<CommandServer> self(this);
    runSession(m_core, session, parsed, [self] {
        if (self)
            --self->m_sessions;
    });
}

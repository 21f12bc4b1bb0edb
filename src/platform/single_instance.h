#pragma once

// One running instance per user. The first start listens on a local socket;
// a later start connects, hands over a list of strings (for the app: the
// files it was given) and exits instead of running a second copy.
//
// The socket lives in the user's runtime folder (XDG_RUNTIME_DIR on Linux,
// a folder only its owner can enter), so only the same user can connect.
// On Windows it is a named pipe carrying the user's name, limited to that
// user.
//
// Wire format, one message per connection: a 4-byte big-endian length, then
// that many bytes of a compact UTF-8 JSON array of strings. The listening
// side answers "ok" and closes; anything else (a bad length, a message over
// kMaxMessageBytes, bytes that are not a JSON array of strings, a sender that
// stalls) is dropped without an answer and the server goes on serving.
//
// Commands: a frame whose JSON is an object instead of an array is a command.
// The connection stays open and goes, with the command and any bytes that
// followed the frame, to the command handler, which from then on owns the
// talk on it (and deletes the socket when done). Without a handler a command
// is dropped like any malformed message, which is also what an older
// instance does with it.

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;
    // A started message must be complete within this time.
    static constexpr int kReceiveTimeoutMs = 5000;
    // Connections served at once; further ones are closed at once.
    static constexpr int kMaxConnections = 8;

    enum class Outcome {
        Listening,  // no instance answered: this one now listens
        HandedOver, // a running instance took the message
        NoAnswer,   // an instance runs but did not take the message
        Unavailable // no socket could be set up; run without the check
    };
    // What claim() found.
    enum class Claim {
        Listening,  // nobody answered: this one now listens
        Running,    // an instance answers on the socket
        NoAnswer,   // the socket is there but the connect timed out
        Unavailable // no socket could be set up
    };

    // `serverName`: a socket path on Unix, a pipe name on Windows (see
    // defaultServerName).
    explicit SingleInstance(const QString &serverName, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The per-user server name for `baseName` ("wispernest.sock"): in the
    // runtime folder on Unix; empty when the platform has none.
    static QString defaultServerName(const QString &baseName);

    // Hands `message` to a running instance if one answers; otherwise
    // replaces a stale socket left by a crashed instance and listens. The
    // decision is made under a lock file so that two starts at the same time
    // do not both listen. Blocks for at most about `timeoutMs` (it runs
    // before the event loop).
    Outcome claimOrHandOver(const QStringList &message, int timeoutMs = 10000);

    // Listens unless an instance answers on the socket, under the same lock
    // as claimOrHandOver, handing nothing over.
    Claim claim(int timeoutMs = 10000);

    // Opens a command connection to the running instance: connects and
    // writes `command`'s frame. Null when nobody answered (`nobodyThere`:
    // no instance at all). Blocking, before or outside an event loop.
    std::unique_ptr<QLocalSocket> openCommand(const QJsonObject &command, int timeoutMs, bool *nobodyThere = nullptr);

    // Takes command connections (see above): `command`, the socket (now the
    // handler's) and the bytes read after the frame.
    using CommandHandler =
        std::function<void(const QJsonObject &command, QLocalSocket *socket, const QByteArray &rest)>;
    void setCommandHandler(CommandHandler handler) { m_commandHandler = std::move(handler); }

    // Blocking send to a running instance; true once it answered "ok".
    // `refused` (optional) tells whether no instance was there at all.
    bool sendToRunning(const QStringList &message, int timeoutMs, bool *nobodyThere = nullptr);

    // Removes a stale socket file and listens, user-only.
    bool listen();
    bool isListening() const;
    // Stops listening and removes the socket file (the app is ending).
    void close();
    QString serverName() const { return m_name; }
    QString errorString() const;

    // The wire form of `message` (length prefix and JSON).
    static QByteArray encode(const QStringList &message);
    static QByteArray encode(const QJsonObject &command);

Q_SIGNALS:
    // A later start handed over `message`.
    void received(const QStringList &message);

private:
    void onNewConnection();
    void serve(QLocalSocket *socket);

    QString m_name;
    QLocalServer *m_server = nullptr;
    int m_open = 0;
    CommandHandler m_commandHandler;
};

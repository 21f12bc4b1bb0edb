#pragma once

// Serves the commands that later starts send over the single-instance
// socket (cli/command_protocol.h), in the window's instance and in the
// headless one alike: each connection runs its command on this process's
// core and streams its lines back; --quit ends the process in order.

#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>

class AppCore;
class QLocalSocket;
class SingleInstance;

class CommandServer : public QObject
{
    Q_OBJECT
public:
    // Commands served at once; further ones are told so and end with 1.
    static constexpr int kMaxSessions = 8;
    // How long a command waits for a PIN typed on the other side.
    static constexpr int kPinAnswerLimitMs = 5 * 60'000;

    // Takes the commands arriving at `instance` for as long as this lives.
    CommandServer(AppCore &core, SingleInstance &instance, QObject *parent = nullptr);
    ~CommandServer() override;

    // What a quit command does once answered; by default
    // QCoreApplication::quit(), after which the process start ends in order.
    static inline std::function<void()> onQuit;

    int sessions() const { return m_sessions; }

private:
    void serve(const QJsonObject &command, QLocalSocket *socket, const QByteArray &rest);

    QPointer<AppCore> m_core;
    QPointer<SingleInstance> m_instance;
    int m_sessions = 0;
};

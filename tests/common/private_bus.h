/*
 * Writes a configuration file, runs dbus-daemon on it as a child process and reads back the
 * address it prints. All of this happens in the constructor, which blocks until the address is in
 * or a step fails. A failed step just returns, so callers learn of it only through an empty
 * address. The destructor stops the daemon before the folder goes.
 */
#pragma once

// A D-Bus daemon of the test's own, on a socket in a temporary folder: what
// desktop services the app talks to are stood in for there, never on the
// machine's session bus. Ends with the object.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

class PrivateBus
{
public:
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !m_dir.isValid())
            return;
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        // unix:dir= leaves the socket's name to the daemon, so the address has to be read from its
        // output.
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:dir="
                   + m_dir.path().toUtf8()
                   + "</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
        // Closing flushes the text to disk before the daemon opens it.
        file.close();
        m_process.setProgram(daemon);
        // Without forking, the daemon stays the direct child that m_process watches and ends.
        m_process.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                QStringLiteral("--print-address=1")});
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return;
        const QDeadlineTimer deadline(10000);
        // Only a whole line is taken, so a half-written address is never kept.
        while (m_address.isEmpty() && m_process.state() == QProcess::Running && !deadline.hasExpired()) {
            if (m_process.canReadLine())
                m_address = QString::fromUtf8(m_process.readLine()).trimmed();
            else
                m_process.waitForReadyRead(1000);
        }
    }

    ~PrivateBus()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // The bus's address, "" when no daemon could be started.
    QString address() const { return m_address; }

private:
    // Declared before m_process, so it is destroyed after it.
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_address;
};

#pragma once

// SIGTERM, SIGINT and SIGHUP (a desktop logout, Ctrl+C, a closed terminal)
// as a Qt signal on the event loop, so that the app ends in order instead of
// being killed on the spot. The handlers only write the signal's number to a
// socket pair (async-signal-safe); a QSocketNotifier on the other end reads
// it on the thread that owns the object. On Windows nothing is installed.

#include <QObject>
#include <QString>

class QSocketNotifier;

class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    // Puts the default actions back: a signal after this ends the process
    // the usual way.
    ~TerminationSignals() override;

    // Installs the handlers; false where they cannot be (Windows, no socket
    // pair). One object at a time.
    bool install();
    // "SIGTERM", "SIGINT", "SIGHUP", or "signal {n}".
    static QString name(int signal);

Q_SIGNALS:
    void received(int signal);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};

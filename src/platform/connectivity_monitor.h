#pragma once

// The connectivity-change source: the current kinds of connectivity and a
// signal whenever they change. Without a platform connectivity service the
// interface list is polled (every 2 s by default).

#include <QObject>
#include <QStringList>
#include <QTimer>

class ConnectivityMonitor : public QObject
{
    Q_OBJECT
public:
    static ConnectivityMonitor *instance();

    // Kinds present now, each once, in the order "wifi", "ethernet",
    // "mobile", "other"; {"none"} when nothing connects.
    QStringList current() const;

    // Re-reads the interfaces and emits changed() when the kinds differ from
    // the last reading. The poll timer calls this; tests call it directly.
    void poll();
    void setPollInterval(int ms);
    int pollInterval() const;

    // Kinds derived from the interface list now (no state, no signal).
    static QStringList kindsNow();

Q_SIGNALS:
    void changed(const QStringList &kinds);

private:
    ConnectivityMonitor();
    QStringList _current;
    QTimer _timer;
};

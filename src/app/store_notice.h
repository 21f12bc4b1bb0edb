#pragma once

// The lasting notice that the preferences store does not reach its file:
// shown on the main window (qml/components/StoreNotice.qml) from the moment
// the store could not open its database, or a write to it failed, until the
// app ends. Settings, saved devices and history changed meanwhile live in
// memory only, so the user must know for as long as it lasts: unlike a
// toast, it never goes away by itself.

#include <QObject>
#include <QString>

class StoreNotice : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString path READ path NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)

public:
    // The process-wide notice, listening to the preferences store.
    static StoreNotice *instance();

    bool shown() const;
    QString title() const;
    // Names the file and the reason, and what it means for the user.
    QString message() const;
    QString path() const;
    QString reason() const;

    static QString messageFor(const QString &path, const QString &reason);

Q_SIGNALS:
    void changed();

private:
    StoreNotice();
};

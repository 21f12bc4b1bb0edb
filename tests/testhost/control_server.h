#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;

// The test host's control channel: a local socket in the file system on
// which an end-to-end driver sends one JSON request per line and reads one
// JSON reply per line. Requests of one connection are served in order; a
// "wait" holds the connection's later requests until it finishes, while the
// app keeps running.
//
// Request: {"cmd": "...", ...}. Reply: {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}.
//
//   ping                                  -> number of windows
//   tap   {objectName, index?}            click the centre of the visible item
//   type  {objectName, text, index?}      focus the item and type the text
//   read  {objectName?, property?, index?} property value (default "text");
//                                         no objectName reads the main window
//   wait  {objectName, timeoutMs?, visible?}  until a visible item has the name
//                                         (visible false: until none has; a
//                                         closing popup counts until hidden)
//   grab  {path, objectName?}             window with its popups as PNG
//   fact  {name, args?}                   a TestFacts value (see test_facts.h)
//   names                                 objectNames of visible items
//   quit                                  reply, then quit the app
//
// Items are found by objectName in every Qt Quick window, through both the
// visual tree (which holds delegates and the popup overlay) and the object
// tree (which holds popups and dialogs themselves). With several matches,
// visible ones come first in tree order and `index` picks among them.
class ControlServer : public QObject
{
    Q_OBJECT
public:
    explicit ControlServer(QObject *parent = nullptr);
    ~ControlServer() override;
    bool listen(const QString &path);
    QString errorString() const;

private:
    struct Connection
    {
        QPointer<QLocalSocket> socket;
        QByteArray buffer;
        bool busy = false;
    };

    void onNewConnection();
    void pump(Connection *c);
    void handle(Connection *c, const QJsonObject &req);
    void reply(Connection *c, const QJsonObject &rep);
    void startWait(Connection *c, const QJsonObject &req);

    QLocalServer *m_server;
    // Every connection not yet deleted, also a closed one that a pending
    // wait still holds.
    QList<Connection *> m_connections;
};

namespace testhost {
// Objects named `name`, visible ones first, in tree order.
QList<QObject *> findObjects(const QString &name);
bool isShown(QObject *obj);
QQuickItem *asItem(QObject *obj);
QQuickWindow *mainWindow();
} // namespace testhost

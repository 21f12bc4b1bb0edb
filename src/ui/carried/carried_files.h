#pragma once

// Files handed to the app from outside (command line, a second start, files
// dropped on the window), waiting to be sent. The main page shows them as a
// floating thumbnail; opening a saved device's conversation takes them and
// offers them in the media send sheet.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

struct PickedFile
{
    QString path;
    QString name;
    bool operator==(const PickedFile &) const = default;
};

class CarriedFiles : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QStringList paths READ paths NOTIFY changed)
public:
    static CarriedFiles *instance();

    static QList<PickedFile> files();
    static bool isNotEmpty();
    // Replaces the carried list (an empty list clears it).
    static void set(const QList<PickedFile> &files);
    // Paths as given by the desktop: each made absolute, its name the last
    // path component; empty entries are dropped.
    static void setPaths(const QStringList &paths);
    // A copy of the list; the store is emptied.
    static QList<PickedFile> take();
    static void clear();

    // The list as QML and the conversation page take it: {"path", "name"} maps.
    static QVariantList toVariantList(const QList<PickedFile> &files);

    // Arguments as the desktop passes them (plain or relative paths, file:
    // URLs) turned into absolute, clean paths against the current folder.
    // Done by the process that got them, before a hand-over to another
    // process with another current folder.
    static QStringList absolutePaths(const QStringList &args);

    struct Checked
    {
        QList<PickedFile> files; // sendable, in the given order, no duplicates
        QStringList problems;    // "Cannot send {name}: ..." per left-out path
    };
    // Sorts paths into the files that can be sent and those that cannot: a
    // missing path, a folder, or anything that cannot be read (including
    // devices, pipes and sockets, which are not files to send). Empty files
    // are fine. A path named twice (also through a link) is kept once.
    static Checked check(const QStringList &paths);

    // Files handed in by the desktop (command line, a later start, a drop):
    // checked, a toast for each one left out, and the sendable ones carried
    // in place of the current list. When none is sendable the list stays as
    // it was. Returns the number carried.
    static int carry(const QStringList &paths);
    // Dropped URLs; those that are not local files are left out as not found.
    Q_INVOKABLE int carryUrls(const QList<QUrl> &urls);

    int count() const;
    QStringList paths() const;
    Q_INVOKABLE void clearAll() { clear(); }

    static void resetForTest();

Q_SIGNALS:
    void changed();

private:
    CarriedFiles() = default;
    static int carryChecked(const Checked &checked);
    static QList<PickedFile> _files;
};

#pragma once

// Shows a folder in the system file manager and opens a file with the
// system's default app for its type.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

class DesktopOpener
{
public:
    enum class Kind {
        Folder,
        File
    };

    // Runs the file manager opener ("xdg-open" on Linux, "explorer.exe" on
    // Windows, "open" on macOS) with `folderPath` as its only argument and
    // completes when it has finished, or after 10 seconds (it then runs on by
    // itself). Every failure is ignored.
    static QCoro::Task<> openFolder(QString folderPath);
    // Asks the desktop to open the file with its default app; true when the
    // desktop accepted the request.
    static bool openFile(const QString &path);

    // The program that openFolder runs on this system.
    static QString folderOpenerProgram();

    // Test control: route both operations to `handler` (nothing is started);
    // an empty function restores the desktop.
    static void setHandlerForTest(std::function<bool(Kind, const QString &)> handler);
    // Test control: run `program` instead of the file manager opener; an
    // empty string restores it.
    static void setProgramForTest(const QString &program);

private:
    static std::function<bool(Kind, const QString &)> _handler;
    static QString _program;
};

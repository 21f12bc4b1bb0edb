#pragma once

// Opens the system's own Wi-Fi and mobile-hotspot settings. Windows has a
// settings URI for each; on Linux the desktop's network settings program is
// started when one is installed.

#include <QString>
#include <QStringList>
#include <functional>

class SystemSettings
{
public:
    // False when there is nothing to open on this system or it failed to start.
    static bool openWifiSettings();
    static bool openHotspotSettings();

    // A settings program and its arguments.
    struct Command
    {
        QString program;
        QStringList arguments;
    };
    // The programs tried on Linux, in order of preference.
    static QList<Command> linuxCandidates(bool hotspot);

    // Test control: replace the program lookup (name -> full path or "") and
    // the detached launcher; empty functions restore the real ones.
    static void setLauncherForTest(std::function<QString(const QString &)> find,
                                   std::function<bool(const QString &, const QStringList &)> start);

private:
    static bool openLinux(bool hotspot);
    static std::function<QString(const QString &)> _find;
    static std::function<bool(const QString &, const QStringList &)> _start;
};

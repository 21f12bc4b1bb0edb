/*
 * Opens the system's network settings through a settings URI on Windows and macOS, and elsewhere
 * by starting a program from a fixed list. The public openers choose their route at compile time;
 * openLinux asks one function for a program's path and another to start it. Both functions are
 * static, so a replacement holds for the whole process until setLauncherForTest is called again.
 */
#include "system_settings.h"

#include "platform/platform_log.h"
#include "uri_opener.h"

#include <QDebug>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

std::function<QString(const QString &)> SystemSettings::_find;
std::function<bool(const QString &, const QStringList &)> SystemSettings::_start;

QList<SystemSettings::Command> SystemSettings::linuxCandidates(bool hotspot)
{
    Q_UNUSED(hotspot) // the Wi-Fi panels also hold the hotspot switch
    return {
        {QStringLiteral("gnome-control-center"), {QStringLiteral("wifi")}},
        {QStringLiteral("systemsettings"), {QStringLiteral("kcm_networkmanagement")}},
        {QStringLiteral("nm-connection-editor"), {}},
    };
}

bool SystemSettings::openLinux(bool hotspot)
{
    // An empty std::function tests false, and each of the two falls back on its own: replacing
    // just the lookup still starts real detached processes.
    const auto find = _find ? _find : [](const QString &name) { return QStandardPaths::findExecutable(name); };
    const auto start = _start ? _start : [](const QString &program, const QStringList &args) {
        return QProcess::startDetached(program, args);
    };
    for (const Command &candidate : linuxCandidates(hotspot)) {
        const QString path = find(candidate.program);
        if (path.isEmpty())
            continue;
        // A program that is found but does not start does not end the search: if the first is
        // missing and the second fails, the third is still tried.
        if (start(path, candidate.arguments))
            return true;
        qCDebug(lcPlatform).noquote() << "could not start" << path;
    }
    return false;
}

bool SystemSettings::openWifiSettings()
{
#if defined(Q_OS_WIN)
    return UriOpener::open(QUrl(QStringLiteral("ms-settings:network-wifi")));
#elif defined(Q_OS_MACOS)
    return UriOpener::open(QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.network")));
#else
    return openLinux(false);
#endif
}

bool SystemSettings::openHotspotSettings()
{
#if defined(Q_OS_WIN)
    return UriOpener::open(QUrl(QStringLiteral("ms-settings:network-mobilehotspot")));
#elif defined(Q_OS_MACOS)
    return UriOpener::open(QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.sharing")));
#else
    return openLinux(true);
#endif
}

void SystemSettings::setLauncherForTest(std::function<QString(const QString &)> find,
                                        std::function<bool(const QString &, const QStringList &)> start)
{
    _find = std::move(find);
    _start = std::move(start);
}

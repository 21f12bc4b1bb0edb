#include "desktop_opener.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>

std::function<bool(DesktopOpener::Kind, const QString &)> DesktopOpener::_handler;
QString DesktopOpener::_program;

namespace {

// A file manager that does not return within this time is left running; the
// caller goes on.
constexpr std::chrono::milliseconds kFinishLimit{10000};

} // namespace

QString DesktopOpener::folderOpenerProgram()
{
    if (!_program.isEmpty())
        return _program;
#if defined(Q_OS_WIN)
    return QStringLiteral("explorer.exe");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

QCoro::Task<> DesktopOpener::openFolder(QString folderPath)
{
    if (_handler) {
        _handler(Kind::Folder, folderPath);
        co_return;
    }
    // The process object lives until the program exits, also when that is
    // after the limit and this coroutine has long returned.
    auto *process = new QProcess;
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setProgram(folderOpenerProgram());
    process->setArguments({folderPath});

    // Fires once: at the limit, or at once when the program has finished or
    // could not be started.
    auto gate = std::make_unique<QTimer>();
    gate->setSingleShot(true);
    gate->setInterval(kFinishLimit);
    const QPointer<QTimer> gatePtr = gate.get();
    QObject::connect(process, &QProcess::finished, process, [process, gatePtr] {
        process->deleteLater();
        if (gatePtr)
            gatePtr->start(0);
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, gatePtr](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        process->deleteLater();
        if (gatePtr)
            gatePtr->start(0);
    });
    gate->start();
    process->start(QIODevice::ReadOnly);
    // The timer's own awaitable: awaiting the private `timeout` signal
    // through the generic signal awaiter binds a reference to the null tag
    // Qt passes for private signals (undefined behaviour).
    co_await qCoro(gate.get()).waitForTimeout();
}

bool DesktopOpener::openFile(const QString &path)
{
    if (_handler)
        return _handler(Kind::File, path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void DesktopOpener::setHandlerForTest(std::function<bool(Kind, const QString &)> handler)
{
    _handler = std::move(handler);
}

void DesktopOpener::setProgramForTest(const QString &program)
{
    _program = program;
}

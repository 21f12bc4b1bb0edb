/*
 * Carries termination signals into the event loop: onSignal writes a byte to a socket pair, the
 * notifier wakes readPending, and that emits received. The pair is shared by the whole process
 * because a plain signal handler gets no object pointer. The handlers are installed last and taken
 * away first, so that a signal does not meet a pair that is not ready or already closed.
 */
#include "platform/termination_signals.h"

#include "platform/platform_log.h"

#include <QDebug>
#include <QSocketNotifier>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifndef Q_OS_WIN
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// [0]: written by the handler, [1]: read by the notifier.
int s_pair[2] = {-1, -1};

void onSignal(int signal)
{
    // The write may change errno while the interrupted code has yet to read its own value.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Non-blocking: a full pair (signals faster than the loop reads them)
    // loses a repeat, never blocks the handler.
    [[maybe_unused]] const ssize_t n = ::write(s_pair[0], &byte, 1);
    errno = saved;
}
#endif

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
}

TerminationSignals::~TerminationSignals()
{
#ifndef Q_OS_WIN
    if (!m_installed)
        return;
    for (const int signal : kSignals)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    ::close(s_pair[0]);
    ::close(s_pair[1]);
    s_pair[0] = s_pair[1] = -1;
#endif
}

bool TerminationSignals::install()
{
#ifdef Q_OS_WIN
    return false;
#else
    // A repeated call on the installed object gives true; a second object finds the pair taken and
    // gets false.
    if (m_installed || s_pair[0] >= 0)
        return m_installed;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_pair) != 0) {
        qCWarning(lcApp).noquote() << "no socket pair for termination signals:" << qt_error_string(errno);
        s_pair[0] = s_pair[1] = -1;
        return false;
    }
    ::fcntl(s_pair[0], F_SETFL, ::fcntl(s_pair[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(s_pair[1], F_SETFL, ::fcntl(s_pair[1], F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(s_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPending);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted go on after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    m_installed = true;
    return true;
#endif
}

QString TerminationSignals::name(int signal)
{
#ifndef Q_OS_WIN
    switch (signal) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGINT: return QStringLiteral("SIGINT");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: break;
    }
#endif
    return QStringLiteral("signal %1").arg(signal);
}

void TerminationSignals::readPending()
{
#ifndef Q_OS_WIN
    unsigned char byte = 0;
    // Reads until the non-blocking socket is empty, so SIGTERM and then SIGINT before one wake-up
    // give two emissions, in that order.
    while (::read(s_pair[1], &byte, 1) == 1)
        Q_EMIT received(byte);
#endif
}

/*
 * Opens non-blocking TCP connects as coroutines that the main thread's event loop resumes. On
 * Linux, connect() starts the attempt and, while the kernel reports it under way, registers a
 * Pending with the ConnectSet and suspends. The set's epoll notifier or its timer then records the
 * outcome in that Pending and queues the resume, after which connect() turns the recorded fields
 * into a Result. Pending owns the descriptor throughout, so a coroutine destroyed early takes its
 * socket and its registration with it. On other systems the same interface reports failure at
 * once.
 */
#include "tcp_connector.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#ifdef Q_OS_LINUX
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// A connect in progress. Shared between the awaiter (which the compiler may
// copy) and the set's table, which holds it weakly: whichever ends first,
// the socket is closed once, unless it was handed on connected.
struct Pending
{
    int fd = -1;
    // Key in the set's table and in the epoll event; 0 means not registered, which makes forget()
    // a no-op.
    quint64 id = 0;
    QDeadlineTimer deadline;
    // Empty until the coroutine suspends, and emptied again just before it is resumed.
    std::coroutine_handle<> handle;
    bool finished = false;
    bool timedOut = false;
    // An errno value; 0 together with `finished` and without `timedOut` means connected.
    int error = 0;

    ~Pending();
};

// The connects in progress on the main thread: one epoll descriptor in the
// event loop and one timer for the earliest limit. Lives as long as the
// application object.
class ConnectSet : public QObject
{
public:
    // The set of this thread, made on first use; none off the main thread
    // or without an application object.
    static ConnectSet *instance()
    {
        // The table, the timer and `s_set` have no lock, so the set is handed out on the
        // application's thread alone.
        QCoreApplication *app = QCoreApplication::instance();
        if (!app || QThread::currentThread() != app->thread())
            return nullptr;
        if (!s_set) {
            auto *made = new ConnectSet(app);
            // Without an epoll descriptor the set is discarded and `s_set` stays null, so the next
            // call tries again.
            if (made->m_epoll < 0) {
                delete made;
                return nullptr;
            }
            s_set = made;
        }
        return s_set;
    }
    // Does not create a set, which suits destructors and counting.
    static ConnectSet *existing() { return s_set; }

    explicit ConnectSet(QObject *parent)
        : QObject(parent)
        , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (m_epoll < 0)
            return;
        // An epoll descriptor turns readable as soon as one of its members has an event, so this
        // one notifier stands for them all.
        m_notifier = std::make_unique<QSocketNotifier>(m_epoll, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { collectReady(); });
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { collectExpired(); });
    }

    // Zeroing the ids keeps a Pending that outlives the set from calling forget() on it later. The
    // notifier goes before the descriptor it watches is closed.
    ~ConnectSet() override
    {
        // Coroutines still waiting are never resumed (the loop is ending);
        // their sockets close when their frames go.
        for (auto &[id, weak] : m_table)
            if (const std::shared_ptr<Pending> p = weak.lock())
                p->id = 0;
        m_table.clear();
        m_notifier.reset();
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    // Watches `p` (its connect under way); false with errno when it cannot.
    bool add(const std::shared_ptr<Pending> &p)
    {
        // Set before registering because the event carries it. It goes back to 0 on failure, so
        // that ~Pending does not try to unregister.
        p->id = m_nextId++;
        epoll_event ev{};
        // A socket becomes writable when its connect ends; errors are reported by epoll without
        // being asked for.
        ev.events = EPOLLOUT;
        ev.data.u64 = p->id;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, p->fd, &ev) != 0) {
            p->id = 0;
            return false;
        }
        m_table.emplace(p->id, p);
        // The timer moves only for an earlier limit. With it due in 2000 ms, a connect limited to
        // 500 ms re-arms it, while one limited to 3000 ms waits for collectExpired() to pick it
        // up.
        if (!p->deadline.isForever() && (!m_timer.isActive() || p->deadline < m_timerDue))
            armTimer(p->deadline);
        return true;
    }

    // Must run while `p.fd` is still open, since epoll needs the live descriptor to remove it;
    // harmless when repeated.
    void forget(Pending &p)
    {
        if (p.id == 0)
            return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, p.fd, nullptr);
        m_table.erase(p.id);
        p.id = 0;
    }

    int count() const { return int(m_table.size()); }

private:
    void armTimer(QDeadlineTimer due)
    {
        m_timerDue = due;
        m_timer.start(std::chrono::milliseconds(std::max<qint64>(0, due.remainingTime())));
    }

    // The connect of `p` ended (or ran out of time): out of the set, and its
    // coroutine resumed from the event loop, if it still waits by then.
    void finish(const std::shared_ptr<Pending> &p, int error, bool timedOut)
    {
        forget(*p);
        p->finished = true;
        p->error = error;
        p->timedOut = timedOut;
        // Resuming here would run the coroutine, and whatever awaits it, inside the loops of
        // collectReady() or collectExpired(). The weak pointer lets a coroutine destroyed before
        // the queued call go unresumed.
        QMetaObject::invokeMethod(
            this,
            [weak = std::weak_ptr<Pending>(p)] {
                // `alive` keeps the Pending through the resume, and emptying the handle first
                // rules out a second one.
                if (const std::shared_ptr<Pending> alive = weak.lock(); alive && alive->handle)
                    std::exchange(alive->handle, {}).resume();
            },
            Qt::QueuedConnection);
    }

    void collectReady()
    {
        // Events come in batches of 64: with 130 ready, the rounds take 64, 64 and 2, and the
        // short one ends the loop. A failed wait other than EINTR gives -1 and ends it too.
        std::array<epoll_event, 64> events;
        while (true) {
            const int n = ::epoll_wait(m_epoll, events.data(), int(events.size()), 0);
            if (n < 0 && errno == EINTR)
                continue;
            for (int i = 0; i < n; ++i) {
                const auto it = m_table.find(events[size_t(i)].data.u64);
                if (it == m_table.end())
                    continue;
                const std::shared_ptr<Pending> p = it->second.lock();
                if (!p)
                    continue;
                int error = 0;
                socklen_t len = sizeof(error);
                // Writability alone does not tell success from failure; SO_ERROR holds the result
                // of the connect, 0 when it succeeded.
                if (::getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
                // Also takes the socket out of epoll, which would otherwise report it again in the
                // next round.
                finish(p, error, false);
            }
            if (n < int(events.size()))
                return;
        }
    }

    void collectExpired()
    {
        // Collected first because finish() erases from `m_table`, which must not happen while
        // iterating over it.
        std::vector<std::shared_ptr<Pending>> expired;
        QDeadlineTimer next = QDeadlineTimer::Forever;
        for (const auto &[id, weak] : m_table) {
            const std::shared_ptr<Pending> p = weak.lock();
            if (!p)
                continue;
            if (p->deadline.hasExpired())
                expired.push_back(p);
            else if (p->deadline < next)
                next = p->deadline;
        }
        for (const auto &p : expired)
            finish(p, 0, true);
        // Covers the limits still ahead, including one the timer reached slightly early. With
        // nothing limited left the timer stays off until add() starts it.
        if (!next.isForever())
            armTimer(next);
    }

    int m_epoll = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_timer;
    QDeadlineTimer m_timerDue;
    std::unordered_map<quint64, std::weak_ptr<Pending>> m_table;
    // Ids count up rather than reusing descriptor numbers, which the kernel hands out again after
    // a close.
    quint64 m_nextId = 1;
    static QPointer<ConnectSet> s_set;
};

QPointer<ConnectSet> ConnectSet::s_set;

Pending::~Pending()
{
    // Unregisters before closing, as forget() needs the open descriptor.
    if (id != 0)
        if (ConnectSet *set = ConnectSet::existing())
            set->forget(*this);
    if (fd >= 0)
        ::close(fd);
}

// Suspends connect() until finish() has recorded an outcome. It shares ownership of the Pending,
// whose table entry is only weak.
class PendingAwaiter
{
public:
    explicit PendingAwaiter(std::shared_ptr<Pending> p)
        : m_pending(std::move(p))
    {
    }
    // An attempt settled before the wait was never left in the set, so nothing would resume it; it
    // must not suspend.
    bool await_ready() const noexcept { return m_pending->finished; }
    void await_suspend(std::coroutine_handle<> h) { m_pending->handle = h; }
    void await_resume() const noexcept { }

private:
    std::shared_ptr<Pending> m_pending;
};

} // namespace

bool TcpConnector::supported()
{
    // Creates the set on the first call, so true means that epoll is really available on this
    // thread.
    return ConnectSet::instance() != nullptr;
}

// The arguments are taken by value so that they live in the coroutine's frame across the wait.
QCoro::Task<TcpConnector::Result> TcpConnector::connect(QHostAddress address, quint16 port, QDeadlineTimer deadline)
{
    Result result;
    ConnectSet *set = ConnectSet::instance();
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        family = AF_INET6;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        // The address bytes are already in network order, unlike the IPv4 integer above.
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    } else {
        result.errorString = QStringLiteral("Not an IP address: %1").arg(address.toString());
        co_return result;
    }
    if (!set) {
        result.errorString = QStringLiteral("Cannot connect from this thread");
        co_return result;
    }

    const auto p = std::make_shared<Pending>();
    p->deadline = deadline;
    p->fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p->fd < 0) {
        result.errorString = qt_error_string(errno);
        co_return result;
    }
    int rc;
    do
        rc = ::connect(p->fd, reinterpret_cast<const sockaddr *>(&storage), length);
    while (rc != 0 && errno == EINTR);
    // Each branch below settles the attempt without waiting; only a successful add() leaves
    // `finished` false. A connect that succeeds at once counts even if the deadline has passed.
    if (rc == 0) {
        p->finished = true;
    } else if (errno != EINPROGRESS) {
        p->finished = true;
        p->error = errno;
    } else if (deadline.hasExpired()) {
        p->finished = true;
        p->timedOut = true;
    } else if (!set->add(p)) {
        p->finished = true;
        p->error = errno;
    }
    co_await PendingAwaiter(p);

    // Checked first because a timeout leaves `error` at 0 and would otherwise look like success.
    if (p->timedOut) {
        result.timedOut = true;
    } else if (p->error != 0) {
        result.errorString = qt_error_string(p->error);
    } else {
        // Leaving -1 behind keeps ~Pending from closing the socket the caller now owns.
        result.descriptor = std::exchange(p->fd, -1);
    }
    co_return result;
}

int TcpConnector::pendingCount()
{
    // Uses existing() so that asking for the count does not create a set.
    ConnectSet *set = ConnectSet::existing();
    return set ? set->count() : 0;
}

#else

bool TcpConnector::supported()
{
    return false;
}

// Finishes without waiting, with neither a descriptor nor a timeout.
QCoro::Task<TcpConnector::Result> TcpConnector::connect(QHostAddress, quint16, QDeadlineTimer)
{
    Result result;
    result.errorString = QStringLiteral("Not supported on this system");
    co_return result;
}

int TcpConnector::pendingCount()
{
    return 0;
}

#endif

#pragma once

// The keyed exchanges this device runs with each peer address, one at a
// time.
//
// A peer holds one key for our address: the one agreed in the last
// /connect-trusted it answered from us. A send to a saved peer encrypts
// every payload with the key of its own /connect-trusted, so any other
// /connect-trusted to that address before its last payload (a proof asked
// by presence, a second send) would leave the peer decrypting with a key
// the send does not use. An exchange holds the address from before its
// /connect-trusted to its end: a send waits its turn, a proof is not asked
// while another exchange runs (it is asked again on a later occasion).

#include <QCoro/QCoroTask>

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class PeerExchanges
{
public:
    // The address held for one exchange; released when destroyed (an empty
    // hold holds nothing). Move-only.
    class Hold
    {
    public:
        Hold() = default;
        Hold(Hold &&other) noexcept;
        Hold &operator=(Hold &&other) noexcept;
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        ~Hold();

        bool holds() const { return !m_address.isEmpty(); }
        const QString &address() const { return m_address; }

    private:
        friend class PeerExchanges;
        explicit Hold(QString address)
            : m_address(std::move(address))
        {
        }
        QString m_address;
    };

    // Holds `address`, after the exchanges that hold it or wait for it
    // ended, in the order they asked.
    static QCoro::Task<Hold> acquire(QString address);
    // Holds `address` now, or nothing when another exchange holds it.
    static std::optional<Hold> tryAcquire(const QString &address);
    static bool busy(const QString &address);
    // Told when an exchange has to wait for `address` (another holds it):
    // a send that can give way (a background retry) does so.
    static inline std::function<void(const QString &address)> onWaiting;

    static void resetForTest();

private:
    class Waiter;
    static void release(const QString &address);

    static QSet<QString> _held;
    static QHash<QString, QList<std::shared_ptr<Waiter>>> _waiting;
};

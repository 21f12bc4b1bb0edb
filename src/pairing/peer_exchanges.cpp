#include "peer_exchanges.h"

#include <QCoro/QCoroSignal>
#include <QMetaObject>
#include <QScopeGuard>

// One exchange waiting for its turn, told once when the address is its.
class PeerExchanges::Waiter : public QObject
{
    Q_OBJECT
public:
    bool granted = false;
Q_SIGNALS:
    void turn();
};

QSet<QString> PeerExchanges::_held;
QHash<QString, QList<std::shared_ptr<PeerExchanges::Waiter>>> PeerExchanges::_waiting;

PeerExchanges::Hold::Hold(Hold &&other) noexcept
    : m_address(std::exchange(other.m_address, QString()))
{
}

PeerExchanges::Hold &PeerExchanges::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        if (holds())
            PeerExchanges::release(m_address);
        m_address = std::exchange(other.m_address, QString());
    }
    return *this;
}

PeerExchanges::Hold::~Hold()
{
    if (holds())
        PeerExchanges::release(m_address);
}

QCoro::Task<PeerExchanges::Hold> PeerExchanges::acquire(QString address)
{
    if (!_held.contains(address)) {
        _held.insert(address);
        co_return Hold(address);
    }
    auto waiter = std::make_shared<Waiter>();
    _waiting[address].append(waiter);
    if (onWaiting)
        onWaiting(address);
    // A waiter that goes before its turn comes (its coroutine destroyed)
    // leaves the queue, or passes on the turn it was given.
    auto gone = qScopeGuard([address, waiter] {
        if (waiter->granted) {
            release(address);
            return;
        }
        auto it = _waiting.find(address);
        if (it != _waiting.end()) {
            it->removeOne(waiter);
            if (it->isEmpty())
                _waiting.erase(it);
        }
    });
    if (!waiter->granted)
        co_await qCoro(waiter.get(), &Waiter::turn);
    gone.dismiss();
    co_return Hold(address);
}

std::optional<PeerExchanges::Hold> PeerExchanges::tryAcquire(const QString &address)
{
    if (_held.contains(address))
        return std::nullopt;
    _held.insert(address);
    return Hold(address);
}

bool PeerExchanges::busy(const QString &address)
{
    return _held.contains(address);
}

void PeerExchanges::release(const QString &address)
{
    auto it = _waiting.find(address);
    if (it == _waiting.end() || it->isEmpty()) {
        if (it != _waiting.end())
            _waiting.erase(it);
        _held.remove(address);
        return;
    }
    // The address passes straight to the next in line; it resumes from the
    // event loop, not inside whatever ended the exchange before it.
    const std::shared_ptr<Waiter> next = it->takeFirst();
    if (it->isEmpty())
        _waiting.erase(it);
    next->granted = true;
    QMetaObject::invokeMethod(
        next.get(), [next] { Q_EMIT next->turn(); }, Qt::QueuedConnection);
}

void PeerExchanges::resetForTest()
{
    _held.clear();
    _waiting.clear();
}

#include "peer_exchanges.moc"

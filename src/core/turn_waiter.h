#pragma once

// A coroutine's wait for its turn, ended once: whoever hands the turn calls
// wake(), and the waiter goes on exactly once, whether it was already
// waiting or only about to.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>

#include <memory>

class TurnWaiter : public QObject
{
    Q_OBJECT
public:
    void wake()
    {
        if (m_woken)
            return;
        m_woken = true;
        Q_EMIT woken();
    }
    // Returns once `waiter` is woken (at once when it was before).
    static QCoro::Task<> wait(std::shared_ptr<TurnWaiter> waiter)
    {
        if (!waiter->m_woken)
            co_await qCoro(waiter.get(), &TurnWaiter::woken);
    }

Q_SIGNALS:
    void woken();

private:
    bool m_woken = false;
};

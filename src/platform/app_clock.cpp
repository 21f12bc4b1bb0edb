#include "app_clock.h"

QDateTime AppClock::_fixed;
std::vector<std::function<void()>> AppClock::_movedListeners;

QDateTime AppClock::now()
{
    return _fixed.isValid() ? _fixed : QDateTime::currentDateTime();
}

qint64 AppClock::nowMs()
{
    // Straight from the system clock: no local-time conversion, which costs
    // a time-zone lookup and is read on hot paths (every piece of a transfer).
    return _fixed.isValid() ? _fixed.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
}

void AppClock::setForTest(const QDateTime &at)
{
    _fixed = at;
    notifyMoved();
}

void AppClock::advanceForTest(qint64 ms)
{
    if (!_fixed.isValid())
        _fixed = QDateTime::currentDateTime();
    _fixed = _fixed.addMSecs(ms);
    notifyMoved();
}

void AppClock::resetForTest()
{
    _fixed = QDateTime();
}

void AppClock::onMovedForTest(std::function<void()> listener)
{
    _movedListeners.push_back(std::move(listener));
}

void AppClock::notifyMoved()
{
    // A listener may register another; iterate over a copy.
    const std::vector<std::function<void()>> listeners = _movedListeners;
    for (const auto &listener : listeners)
        listener();
}

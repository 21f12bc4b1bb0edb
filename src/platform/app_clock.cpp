#include "app_clock.h"

QDateTime AppClock::_fixed;

QDateTime AppClock::now()
{
    return _fixed.isValid() ? _fixed : QDateTime::currentDateTime();
}

qint64 AppClock::nowMs()
{
    return now().toMSecsSinceEpoch();
}

void AppClock::setForTest(const QDateTime &at)
{
    _fixed = at;
}

void AppClock::advanceForTest(qint64 ms)
{
    if (!_fixed.isValid())
        _fixed = QDateTime::currentDateTime();
    _fixed = _fixed.addMSecs(ms);
}

void AppClock::resetForTest()
{
    _fixed = QDateTime();
}

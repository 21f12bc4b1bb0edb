#pragma once

#include <QDateTime>

// The one clock of the app. Lazy expiries (sessions, sensitive texts,
// connection windows) read it, so a test can move time instead of waiting.
class AppClock
{
public:
    static QDateTime now();
    static qint64 nowMs();

    // Test control: freeze the clock at `at`, move a frozen clock on, or
    // return to the system clock.
    static void setForTest(const QDateTime &at);
    static void advanceForTest(qint64 ms);
    static void resetForTest();

private:
    static QDateTime _fixed;
};

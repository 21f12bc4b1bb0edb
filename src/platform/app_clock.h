#pragma once

#include <QDateTime>

#include <functional>
#include <vector>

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
    // Runs `listener` after every setForTest/advanceForTest, so that timers
    // kept on this clock (deletions of sensitive texts) act on the moved time
    // at once. Inert unless a test moves the clock.
    static void onMovedForTest(std::function<void()> listener);

private:
    static void notifyMoved();

    static QDateTime _fixed;
    static std::vector<std::function<void()>> _movedListeners;
};

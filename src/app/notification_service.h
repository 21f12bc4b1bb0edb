#pragma once

// Local notifications and the foreground-service notice. On the desktop there
// is neither: both operations do nothing and complete at once, so callers
// simply call them where a phone build would post or refresh its notice.

class NotificationService
{
public:
    // Readies the notification facility; reports success.
    static bool init();
    // Refreshes the foreground-service notice (transfers and sessions in
    // progress). Nothing on the desktop.
    static void startForegroundService();

    static bool isInitialised() { return s_initialised; }

private:
    static inline bool s_initialised = false;
};

#pragma once

// Local notifications and the foreground-service notice. On the desktop the
// notices are the desktop's (platform/desktop_notifications.h, which init
// readies); there is no foreground-service notice: startForegroundService
// does nothing and completes at once, so callers simply call it where a
// phone build would refresh its notice.

class NotificationService
{
public:
    // Readies the desktop's notices (connects to the session bus, if there
    // is one); reports whether there is a bus to show them on.
    static bool init();
    // Refreshes the foreground-service notice (transfers and sessions in
    // progress). Nothing on the desktop.
    static void startForegroundService();

    static bool isInitialised() { return s_initialised; }

private:
    static inline bool s_initialised = false;
};

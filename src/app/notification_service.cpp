/*
 * Reports whether a session bus exists, though it counts as initialised either way.
 */
#include "notification_service.h"

#include "platform/desktop_notifications.h"

bool NotificationService::init()
{
    s_initialised = true;
    return DesktopNotifications::instance()->hasBus();
}

void NotificationService::startForegroundService() { }

#include "notification_service.h"

bool NotificationService::init()
{
    s_initialised = true;
    return true;
}

void NotificationService::startForegroundService() { }

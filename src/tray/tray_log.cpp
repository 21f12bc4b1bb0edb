/*
 * Gives the tray's logging category its single definition and name string.
 */
#include "tray_log.h"

Q_LOGGING_CATEGORY(lcTray, "wispernest.tray")

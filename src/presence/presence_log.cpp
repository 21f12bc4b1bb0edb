/*
 * Defines the logging category that the header declares for presence.
 */
#include "presence_log.h"

Q_LOGGING_CATEGORY(lcPresence, "wispernest.presence")

/*
 * Defines the logging category once, for the translation units including its declaration.
 */
#include "net_log.h"

Q_LOGGING_CATEGORY(lcNet, "wispernest.net")

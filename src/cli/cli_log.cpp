/*
 * Defines the two logging categories under the names that filter rules use.
 */
#include "cli_log.h"

Q_LOGGING_CATEGORY(lcHeadless, "wispernest.headless")
Q_LOGGING_CATEGORY(lcCli, "wispernest.cli")

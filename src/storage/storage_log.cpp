/*
 * Gives the storage code's logging category its definition and runtime name.
 */
#include "storage_log.h"

Q_LOGGING_CATEGORY(lcStorage, "wispernest.storage")

/*
 * Defines the category object behind the pairing log, filterable as "wispernest.pairing".
 */
#include "pairing_log.h"

Q_LOGGING_CATEGORY(lcPairing, "wispernest.pairing")

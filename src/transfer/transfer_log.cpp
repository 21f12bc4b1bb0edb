/*
 * Defines, once each, the logging categories that the header only declares.
 */
#include "transfer_log.h"

Q_LOGGING_CATEGORY(lcTransfer, "wispernest.transfer")
Q_LOGGING_CATEGORY(lcSend, "wispernest.send")
Q_LOGGING_CATEGORY(lcReceive, "wispernest.receive")

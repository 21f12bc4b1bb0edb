#pragma once

// Logging categories of transfers: preparing media, and the sending and receiving pipelines.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTransfer)
Q_DECLARE_LOGGING_CATEGORY(lcSend)
Q_DECLARE_LOGGING_CATEGORY(lcReceive)

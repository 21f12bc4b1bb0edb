#pragma once

// Logging categories of the front doors without a window: the headless run
// and the commands (in the instance that runs them and in the command's own
// process).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcHeadless)
Q_DECLARE_LOGGING_CATEGORY(lcCli)

#pragma once

// Logging category of what is kept on disk: saved files, history and sensitive texts.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcStorage)

#pragma once

// Logging category of the HTTP layer and the background server built on it.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcNet)

#pragma once

// Logging category of the core that owns the protocol's services for the whole run.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCore)

#pragma once

// Logging category of presence: sweeps, heartbeats, announces and name changes.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPresence)

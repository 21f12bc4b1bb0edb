#pragma once

// Logging category of the test host's own lines (its control channel and the
// facts it sets), apart from the app's.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTestHost)

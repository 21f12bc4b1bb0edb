#pragma once

// Logging categories of the platform layer: the application's start and end, the single-instance hand-over, and the platform's helpers (preferences, temporary files, desktop settings).

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
Q_DECLARE_LOGGING_CATEGORY(lcInstance)
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

// Lines name the category that wrote them, and warnings say so, unless
// QT_MESSAGE_PATTERN asks for another layout. Called first thing at start-up.
void wnUseDefaultLogPattern();

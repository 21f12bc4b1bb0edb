#pragma once

// Logging category of the tray icon and its menu.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcTray)

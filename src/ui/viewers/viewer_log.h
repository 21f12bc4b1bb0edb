#pragma once

// Logging category of the viewers of received texts and photos.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcViewer)

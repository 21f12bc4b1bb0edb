/*
 * Defines the logging category that the text viewer's debug lines use.
 */
#include "viewer_log.h"

Q_LOGGING_CATEGORY(lcViewer, "wispernest.viewer")

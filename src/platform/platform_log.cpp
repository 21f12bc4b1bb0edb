/*
 * Defines the platform layer's logging categories and installs the default message layout.
 */
#include "platform_log.h"

Q_LOGGING_CATEGORY(lcApp, "wispernest.app")
Q_LOGGING_CATEGORY(lcInstance, "wispernest.instance")
Q_LOGGING_CATEGORY(lcPlatform, "wispernest.platform")

void wnUseDefaultLogPattern()
{
    if (qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"))
        return;
    // A warning in lcApp reads "wispernest.app: warning: text"; Qt's default category gets no
    // prefix.
    qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}"
                                      "%{if-warning}warning: %{endif}%{if-critical}critical: %{endif}"
                                      "%{if-fatal}fatal: %{endif}%{message}"));
}

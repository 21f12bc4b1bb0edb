#pragma once

// Hands a URI (web page, mailto:, system settings page, file) to the desktop.

#include <QUrl>
#include <functional>

class UriOpener
{
public:
    // True when the desktop accepted the URI.
    static bool open(const QUrl &url);

    // Test control: route open() to `handler` instead of the desktop; an
    // empty function restores the desktop.
    static void setHandlerForTest(std::function<bool(const QUrl &)> handler);

private:
    static std::function<bool(const QUrl &)> _handler;
};

/*
 * Routes each URI to the installed handler when there is one, otherwise to QDesktopServices, and
 * returns its verdict.
 */
#include "uri_opener.h"

#include <QDesktopServices>

std::function<bool(const QUrl &)> UriOpener::_handler;

bool UriOpener::open(const QUrl &url)
{
    if (_handler)
        return _handler(url);
    return QDesktopServices::openUrl(url);
}

void UriOpener::setHandlerForTest(std::function<bool(const QUrl &)> handler)
{
    _handler = std::move(handler);
}

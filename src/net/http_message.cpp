/*
 * Looks up header values, renders a peer's address and fills in response values by body type.
 * These are plain values: no function here does I/O or keeps state.
 */
#include "http_message.h"

#include <QJsonDocument>

QByteArray httpHeaderValue(const HttpHeaderList &headers, QByteArrayView name)
{
    for (const auto &[key, value] : headers) {
        // The first match wins, so later duplicates are ignored; a header with an empty value
        // looks the same as a missing one.
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QString HttpRequest::remoteIp() const
{
    bool isV4 = false;
    // Succeeds for IPv4-mapped IPv6 too, so one peer gives the same text in either form.
    const quint32 v4 = remoteAddress.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    return remoteAddress.toString();
}

HttpResponse HttpResponse::text(int status, const QString &body)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = body.toUtf8();
    return r;
}

HttpResponse HttpResponse::json(int status, const QJsonObject &body)
{
    return jsonBytes(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpResponse HttpResponse::jsonBytes(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json; charset=utf-8";
    r.body = body;
    return r;
}

HttpResponse HttpResponse::html(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = body;
    return r;
}

HttpResponse HttpResponse::empty(int status)
{
    HttpResponse r;
    r.status = status;
    // Clears the struct's text/plain default, which would otherwise describe a body that isn't
    // there.
    r.contentType.clear();
    return r;
}

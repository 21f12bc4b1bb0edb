#pragma once

// Stored record lists ("trusted_devices", "active_connections") are JSON
// arrays of objects that other instances of the app read and write. Their
// members are written in the order in which they were first set, and a record
// read back and rewritten keeps that order (QJsonObject would sort the keys).

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

class OrderedJsonObject
{
public:
    bool contains(const QString &key) const;
    // Undefined for an absent member.
    QJsonValue value(const QString &key) const;
    // Replaces the value in place, or appends a new member at the end.
    void set(const QString &key, const QJsonValue &value);
    void remove(const QString &key);
    QStringList keys() const;

    QVariantMap toVariantMap() const;
    // Compact JSON with the members in their order.
    QByteArray toJson() const;

private:
    QList<QPair<QString, QJsonValue>> _members;
};

namespace OrderedJson {

// Parses a JSON array of objects. Text that is not valid JSON or not an array
// gives an empty list; elements that are not objects are skipped.
QList<OrderedJsonObject> parseObjectArray(const QString &text);

// Compact JSON array text of the objects, members in their order.
QString writeObjectArray(const QList<OrderedJsonObject> &objects);

} // namespace OrderedJson

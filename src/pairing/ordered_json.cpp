/*
 * Turns JSON array text into records that remember their member order, and back into compact text.
 * Qt parses the values but sorts the names, so parseObjectArray scans the same UTF-8 bytes again
 * with memberOrders and joins the two results by position. A record is a list of name and value
 * pairs in which set() keeps each name at most once. Writing walks that list and leaves quoting
 * and escaping to Qt through valueJson.
 */
#include "ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Compact JSON text of one value (Qt only serialises documents, so wrap and
// strip the brackets).
QByteArray valueJson(const QJsonValue &value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Compact output has no final newline, so exactly one byte goes at each end: ["a"] becomes
    // "a".
    return wrapped.mid(1, wrapped.size() - 2);
}

// Index just past the string literal that starts at `from` (a '"').
qsizetype skipString(const QByteArray &text, qsizetype from)
{
    qsizetype i = from + 1;
    while (i < text.size()) {
        const char c = text.at(i);
        // A backslash takes the next byte with it, so an escaped quote does not end the literal.
        if (c == '\\')
            i += 2;
        else if (c == '"')
            return i + 1;
        else
            ++i;
    }
    return text.size();
}

// The member names of every object directly inside the top-level array, in
// the order they appear in the text. The text is already known to be valid.
QList<QStringList> memberOrders(const QByteArray &text)
{
    QList<QStringList> orders;
    int depth = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char c = text.at(i);
        if (c == '"') {
            const qsizetype end = skipString(text, i);
            // Depth 2 is the inside of an object or array that is itself an element of the
            // top-level array. Only in an object can a colon follow a string, so string values and
            // array items fail the test below.
            if (depth == 2 && !orders.isEmpty()) {
                qsizetype j = end;
                while (j < text.size() && QChar::isSpace(uchar(text.at(j))))
                    ++j;
                if (j < text.size() && text.at(j) == ':') {
                    const QByteArray literal = "[" + text.mid(i, end - i) + "]";
                    const QString key = QJsonDocument::fromJson(literal).array().at(0).toString();
                    if (!orders.last().contains(key))
                        orders.last().append(key);
                }
            }
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            if (c == '{' && depth == 1)
                orders.append(QStringList());
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
        ++i;
    }
    return orders;
}

} // namespace

bool OrderedJsonObject::contains(const QString &key) const
{
    for (const auto &m : _members)
        if (m.first == key)
            return true;
    return false;
}

QJsonValue OrderedJsonObject::value(const QString &key) const
{
    for (const auto &m : _members)
        if (m.first == key)
            return m.second;
    // Undefined keeps an absent member apart from one stored as null.
    return QJsonValue(QJsonValue::Undefined);
}

void OrderedJsonObject::set(const QString &key, const QJsonValue &value)
{
    for (auto &m : _members) {
        if (m.first == key) {
            m.second = value;
            return;
        }
    }
    _members.append({key, value});
}

void OrderedJsonObject::remove(const QString &key)
{
    _members.removeIf([&](const auto &m) { return m.first == key; });
}

QStringList OrderedJsonObject::keys() const
{
    QStringList out;
    for (const auto &m : _members)
        out.append(m.first);
    return out;
}

QVariantMap OrderedJsonObject::toVariantMap() const
{
    // QVariantMap sorts by key, so the member order is lost here.
    QVariantMap out;
    for (const auto &m : _members)
        out.insert(m.first, m.second.toVariant());
    return out;
}

QByteArray OrderedJsonObject::toJson() const
{
    QByteArray out = "{";
    for (qsizetype i = 0; i < _members.size(); ++i) {
        if (i > 0)
            out += ',';
        out += valueJson(_members[i].first);
        out += ':';
        out += valueJson(_members[i].second);
    }
    out += '}';
    return out;
}

QList<OrderedJsonObject> OrderedJson::parseObjectArray(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return {};

    const QList<QStringList> orders = memberOrders(utf8);
    QList<OrderedJsonObject> out;
    qsizetype objectIndex = 0;
    for (const QJsonValue &element : doc.array()) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        QStringList order = objectIndex < orders.size() ? orders[objectIndex] : QStringList();
        // Counts objects only, as memberOrders does: in [1,{"b":1,"a":2}] the 1 is skipped without
        // moving the index, and the object gets orders[0], which is b, a.
        ++objectIndex;
        // Names the scan did not yield go to the end, so no parsed member is dropped.
        for (const QString &key : object.keys())
            if (!order.contains(key))
                order.append(key);
        OrderedJsonObject record;
        for (const QString &key : order)
            if (object.contains(key))
                record.set(key, object.value(key));
        out.append(record);
    }
    return out;
}

QString OrderedJson::writeObjectArray(const QList<OrderedJsonObject> &objects)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (i > 0)
            out += ',';
        out += objects[i].toJson();
    }
    out += ']';
    return QString::fromUtf8(out);
}

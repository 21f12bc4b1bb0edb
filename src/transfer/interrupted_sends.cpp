/*
 * Persists cut-off sends as one JSON array under a single preferences key. There is no copy in
 * memory: each operation reads the whole list, and a change writes the whole list back. Reads go
 * through all, which also removes expired entries, while keep and drop treat device and name
 * together as an entry's identity.
 */
#include "transfer/interrupted_sends.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A missing key or text that is not a JSON array gives an empty list. Members that are absent or
// of the wrong type fall back to "" or 0 instead of failing the load.
QList<InterruptedSend> load()
{
    QList<InterruptedSend> out;
    const QJsonArray list =
        QJsonDocument::fromJson(PreferencesStore::getString(InterruptedSends::storeKey).value_or(QString()).toUtf8())
            .array();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        InterruptedSend s;
        s.device = o.value(QStringLiteral("device")).toString();
        s.name = o.value(QStringLiteral("name")).toString();
        s.path = o.value(QStringLiteral("path")).toString();
        s.source = o.value(QStringLiteral("source")).toString();
        s.size = o.value(QStringLiteral("size")).toInteger();
        // Base64 because JSON strings hold text, not raw bytes; save encodes it the same way.
        s.fingerprint = QByteArray::fromBase64(o.value(QStringLiteral("fingerprint")).toString().toLatin1());
        s.modifiedMs = o.value(QStringLiteral("modified")).toInteger();
        s.kind = int(o.value(QStringLiteral("kind")).toInteger());
        s.interruptedMs = o.value(QStringLiteral("interrupted")).toInteger();
        s.sentBytes = o.value(QStringLiteral("sent")).toInteger();
        // Without a device or a path there is nothing to offer again. This also discards array
        // elements that are not objects, as they read as empty ones.
        if (!s.device.isEmpty() && !s.path.isEmpty())
            out.append(s);
    }
    return out;
}

void save(const QList<InterruptedSend> &sends)
{
    // An empty list removes the key, which load reads back as the same empty list.
    if (sends.isEmpty()) {
        PreferencesStore::remove(InterruptedSends::storeKey);
        return;
    }
    QJsonArray list;
    for (const InterruptedSend &s : sends)
        list.append(QJsonObject{{QStringLiteral("device"), s.device},
                                {QStringLiteral("name"), s.name},
                                {QStringLiteral("path"), s.path},
                                {QStringLiteral("source"), s.source},
                                {QStringLiteral("size"), s.size},
                                {QStringLiteral("fingerprint"), QString::fromLatin1(s.fingerprint.toBase64())},
                                {QStringLiteral("modified"), s.modifiedMs},
                                {QStringLiteral("kind"), s.kind},
                                {QStringLiteral("interrupted"), s.interruptedMs},
                                {QStringLiteral("sent"), s.sentBytes}});
    PreferencesStore::setString(InterruptedSends::storeKey,
                                QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

} // namespace

QList<InterruptedSend> InterruptedSends::all()
{
    QList<InterruptedSend> sends = load();
    const qsizetype before = sends.size();
    const qint64 now = AppClock::nowMs();
    // Exactly 24 hours (86,400,000 ms) is still kept; one millisecond more is dropped.
    sends.removeIf([now](const InterruptedSend &s) { return now - s.interruptedMs > MaxAgeMs; });
    // Written back only if something expired, so an ordinary lookup leaves the store alone.
    if (sends.size() != before)
        save(sends);
    return sends;
}

std::optional<InterruptedSend> InterruptedSends::find(const QString &device, const QString &name)
{
    for (const InterruptedSend &s : all())
        if (s.device == device && s.name == name)
            return s;
    return std::nullopt;
}

void InterruptedSends::keep(const InterruptedSend &send)
{
    QList<InterruptedSend> sends = all();
    // Removing the old entry first keeps one per device and name, and the append moves a send cut
    // off again to the end, where the newest belongs.
    sends.removeIf([&](const InterruptedSend &s) { return s.device == send.device && s.name == send.name; });
    sends.append(send);
    save(sends);
}

void InterruptedSends::drop(const QString &device, const QString &name)
{
    // Uses load rather than all, so expired entries stay until the next call that goes through
    // all.
    QList<InterruptedSend> sends = load();
    const qsizetype before = sends.size();
    sends.removeIf([&](const InterruptedSend &s) { return s.device == device && s.name == name; });
    if (sends.size() != before)
        save(sends);
}

// The device is not compared, so a fingerprint kept for a send to one device also serves the same
// file going to another. A changed size or modification time means no match.
std::optional<QByteArray> InterruptedSends::knownFingerprint(const QString &path, qint64 size, qint64 modifiedMs)
{
    for (const InterruptedSend &s : all())
        if (s.path == path && s.size == size && s.modifiedMs == modifiedMs && !s.fingerprint.isEmpty())
            return s.fingerprint;
    return std::nullopt;
}

void InterruptedSends::resetForTest()
{
    PreferencesStore::remove(storeKey);
}

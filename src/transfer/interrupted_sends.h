#pragma once

// Sends in pieces that were cut off on this (the sending) side: what is
// needed to offer the same file to the same device again, so that the
// receiver answers with the prefix it kept and only the rest goes. Kept in
// the preferences store across restarts, at most 24 hours, one entry per
// device and file name. An entry goes when its file arrived, was declined,
// or the user gives it up.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct InterruptedSend
{
    QString device; // the saved device it went to
    QString name;   // the name offered
    QString path;   // the file read
    QString source; // the user's own file, for the record
    qint64 size = 0;
    QByteArray fingerprint;   // of the file as it was offered
    qint64 modifiedMs = 0;    // the file's modification time then
    int kind = 0;             // the SendKind it was sent as
    qint64 interruptedMs = 0; // when it was cut (AppClock)
    qint64 sentBytes = 0;     // plaintext known to have arrived at most
};

class InterruptedSends
{
public:
    static inline const QString storeKey = QStringLiteral("interrupted_sends");
    static constexpr qint64 MaxAgeMs = 24LL * 60 * 60 * 1000;

    // Oldest first; entries past their age are dropped.
    static QList<InterruptedSend> all();
    static std::optional<InterruptedSend> find(const QString &device, const QString &name);
    // Adds or replaces the entry of its device and name.
    static void keep(const InterruptedSend &send);
    static void drop(const QString &device, const QString &name);
    // A fingerprint computed before for this file, when its size and
    // modification time are still those it had.
    static std::optional<QByteArray> knownFingerprint(const QString &path, qint64 size, qint64 modifiedMs);
    static void resetForTest();
};

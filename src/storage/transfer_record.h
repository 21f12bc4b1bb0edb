#pragma once

// One entry of the transfer history: a file or text sent or received, a send
// that failed, or a notice shown in the middle of a conversation. An
// immutable value: a change builds a new record that takes the old one's
// place.

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

struct TransferRecord
{
    QString fileName;                  // for a system message: the notice text
    QString filePath;                  // "" when no file on disk belongs to it
    std::optional<QString> contentUri; // media-store address; none on the desktop
    qint64 fileSize = 0;
    bool sent = false;
    QString otherDevice; // the peer's device name: the history key
    QDateTime time;      // local time, microsecond precision
    bool failed = false;
    bool isSensitive = false;
    bool sensitiveDeleted = false;
    bool isSystemMessage = false;
    // The record points at the user's own file (a file sent from the
    // carried-files sheet), never at a file this app wrote: removing or
    // clearing the record leaves it alone. Stored as "userFile" only when set.
    bool userFile = false;
    // Microseconds past `time`'s millisecond (0..999): QDateTime holds whole
    // milliseconds, stored times may carry six fractional digits.
    int timeMicros = 0;

    // "1023B", "1.5KB", "1024.0KB", "1.0MB": 1024-based, one decimal.
    QString sizeLabel() const;
    // "09:05": local hour and minute.
    QString timeLabel() const;
    // Milliseconds since the epoch, rounded down: with the peer and the file
    // name it identifies a transfer.
    qint64 timeMs() const;
    // Same peer, same file name, same millisecond.
    bool sameTransfer(const TransferRecord &other) const;

    // The stored JSON form, members in their fixed order ("contentUri" only
    // when set, "isSystemMessage" only when true).
    QByteArray toJson() const;
    // Reads one stored record; nothing when a required member is missing or
    // has the wrong type.
    static std::optional<TransferRecord> fromJson(const QJsonObject &object);

    // Local time "2024-05-01T14:03:22.123", with three more digits only when
    // `micros` (past the millisecond) is not zero.
    static QString formatTime(const QDateTime &time, int micros = 0);
    // ISO 8601 back into local time (an offset or "Z" is converted); an
    // invalid QDateTime when the text is not such a time. `micros` receives
    // the microseconds past the millisecond.
    static QDateTime parseTime(const QString &text, int *micros = nullptr);
    static QString sizeLabelFor(qint64 bytes);
};

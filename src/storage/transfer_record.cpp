/*
 * Turns a transfer record into compact JSON and back, and derives its size and clock labels.
 * Writing runs from toJson through formatTime and appendJsonString into one byte array, a complete
 * object that the history joins with others. Reading runs from fromJson through parseTime, which
 * tries a fixed-position reader before a regular expression, and yields a whole record or nothing.
 * Both directions share member names and the defaults of left-out members, so they must change
 * together. The QDateTime holds milliseconds, and timeMicros the microseconds below them.
 */
#include "transfer_record.h"

#include <QJsonValue>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// Appends `text` as a JSON string literal (UTF-8, the escapes QJsonDocument
// writes).
void appendJsonString(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // The 2 is for the quotes; escapes can still make the array grow past this.
    out.reserve(out.size() + utf8.size() + 2);
    out.append('"');
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default:
            // The test needs the unsigned value: where char is signed, UTF-8 bytes from 0x80 up
            // are negative and would be taken for control characters.
            if (u < 0x20) {
                static const char hex[] = "0123456789abcdef";
                const char esc[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xf]};
                out.append(esc, 6);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

void appendBool(QByteArray &out, bool value)
{
    out.append(value ? "true" : "false");
}

// Pads with zeros on the left, so 7 at width 2 becomes "07"; a longer number is not cut.
QString pad(qint64 value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
}

// Optional boolean member: missing or null is false, any other non-boolean
// makes the record malformed.
bool readFlag(const QJsonObject &object, QLatin1String key, bool *ok)
{
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull())
        return false;
    // Only ever lowers *ok, so a caller can read several flags and test the result once.
    if (!v.isBool()) {
        *ok = false;
        return false;
    }
    return v.toBool();
}

} // namespace

// Units step by 1024 with one decimal from KB up: 1023 gives "1023B", 1536 gives "1.5KB" and
// 1048576 gives "1.0MB".
QString TransferRecord::sizeLabelFor(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QLatin1Char('B');
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral("KB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral("MB");
}

QString TransferRecord::sizeLabel() const
{
    return sizeLabelFor(fileSize);
}

QString TransferRecord::timeLabel() const
{
    const QTime t = time.toLocalTime().time();
    return pad(t.hour(), 2) + QLatin1Char(':') + pad(t.minute(), 2);
}

// Leaves timeMicros out; code that orders records within one millisecond has to add it.
qint64 TransferRecord::timeMs() const
{
    return time.toMSecsSinceEpoch();
}

// Microseconds, path and size don't count, so two records of one peer and name within the same
// millisecond are the same transfer.
bool TransferRecord::sameTransfer(const TransferRecord &other) const
{
    return otherDevice == other.otherDevice && fileName == other.fileName && timeMs() == other.timeMs();
}

QString TransferRecord::formatTime(const QDateTime &time, int micros)
{
    // The text carries no zone, so the value must be local before it is split into fields;
    // parseTime reads it back as local.
    const QDateTime local = time.timeSpec() == Qt::LocalTime ? time : time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    const int year = d.year();
    char buf[48];
    int n = 0;
    // Years outside 0..9999 take a sign and six digits.
    if (year >= 0 && year <= 9999)
        n = std::snprintf(buf, sizeof buf, "%04d", year);
    else
        n = std::snprintf(buf, sizeof buf, "%c%06d", year < 0 ? '-' : '+', year < 0 ? -year : year);
    n += std::snprintf(buf + n, sizeof buf - size_t(n), "-%02d-%02dT%02d:%02d:%02d.%03d", d.month(), d.day(), t.hour(),
                       t.minute(), t.second(), t.msec());
    // Zero microseconds are left out, giving 23 characters instead of 26 for a four-digit year.
    // With 45 ms and 7 us the fraction is ".045007".
    if (micros > 0 && micros < 1000)
        n += std::snprintf(buf + n, sizeof buf - size_t(n), "%03d", micros);
    return QString::fromLatin1(buf, n);
}

namespace {

// Reads `count` digits at `pos`; -1 when any is not a digit.
int digits(QStringView text, qsizetype pos, qsizetype count)
{
    // Text that is too short counts as unreadable, which keeps the index below in range.
    if (pos + count > text.size())
        return -1;
    int value = 0;
    for (qsizetype i = pos; i < pos + count; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

// The form this app writes, "yyyy-MM-ddTHH:mm:ss.fff[fff]" without a zone:
// read without a regular expression (a history holds thousands). Nothing
// when the text has another form.
std::optional<QDateTime> parseOwnForm(QStringView text, int *micros)
{
    // The length is tested first, so the fixed positions up to 19 exist. Other lengths go to the
    // regular expression.
    const qsizetype size = text.size();
    if ((size != 23 && size != 26) || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' || text[13] != u':'
        || text[16] != u':' || text[19] != u'.')
        return std::nullopt;
    const int year = digits(text, 0, 4);
    const int month = digits(text, 5, 2);
    const int day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2);
    const int minute = digits(text, 14, 2);
    const int second = digits(text, 17, 2);
    const int ms = digits(text, 20, 3);
    const int us = size == 26 ? digits(text, 23, 3) : 0;
    // The length alone doesn't prove the form: "2024-01-01T10:00:00.12Z" also has 23 characters,
    // fails on the "Z" and is left to the regular expression.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || ms < 0 || us < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    const QTime clock(hour, minute, second, ms);
    // An invalid date in the right form, such as February 30, returns a null QDateTime rather than
    // nothing, so the caller stops here instead of trying the regular expression.
    if (!date.isValid() || !clock.isValid())
        return QDateTime();
    if (micros)
        *micros = us;
    return QDateTime(date, clock, Qt::LocalTime);
}

} // namespace

QDateTime TransferRecord::parseTime(const QString &text, int *micros)
{
    // Date, "T" (or a blank), time with optional seconds and fraction, and
    // an optional zone ("Z" or an offset). Times written by this app have no
    // zone and are local.
    // Never destroyed: records may be read during an ending inside exit().
    static const QRegularExpression &re = *new QRegularExpression(QStringLiteral(
        R"(^([+-]\d{6}|\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    // Cleared up front, so a failed parse leaves 0 and not an earlier value.
    if (micros)
        *micros = 0;
    if (auto own = parseOwnForm(text, micros))
        return *own;
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return {};
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // Padding then cutting gives exactly six digits: "5" becomes "500000", so 500 ms and 0 us,
    // while "1234567" becomes "123456", so 123 ms and 456 us.
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    const int ms = fraction.left(3).toInt();
    // Left-out seconds are an empty capture, which toInt reads as 0.
    const QTime clock(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    if (!date.isValid() || !clock.isValid())
        return {};
    const QString zone = m.captured(8);
    QDateTime result;
    if (zone.isEmpty()) {
        result = QDateTime(date, clock, Qt::LocalTime);
    } else if (zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) == 0) {
        result = QDateTime(date, clock, Qt::UTC).toLocalTime();
    } else {
        const int sign = zone.startsWith(QLatin1Char('-')) ? -1 : 1;
        const QString digits = zone.mid(1).remove(QLatin1Char(':'));
        // "+05:30" becomes "0530", so 5 * 3600 + 30 * 60 = 19800 seconds; "+05" has no minute
        // digits and they count as 0.
        const int offset = sign * (digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60);
        result = QDateTime(date, clock, QTimeZone(offset)).toLocalTime();
    }
    // The pattern accepts any digits in an offset, even "+99:00", so the finished value is checked
    // as well.
    if (!result.isValid())
        return {};
    if (micros)
        *micros = fraction.mid(3).toInt();
    return result;
}

QByteArray TransferRecord::toJson() const
{
    QByteArray out;
    // Only an estimate to save reallocations; longer content still fits.
    out.reserve(160 + (fileName.size() + filePath.size() + otherDevice.size()) * 2);
    out.append("{\"fileName\":");
    appendJsonString(out, fileName);
    out.append(",\"filePath\":");
    appendJsonString(out, filePath);
    if (contentUri) {
        out.append(",\"contentUri\":");
        appendJsonString(out, *contentUri);
    }
    out.append(",\"fileSize\":");
    out.append(QByteArray::number(fileSize));
    out.append(",\"sent\":");
    appendBool(out, sent);
    out.append(",\"otherDevice\":");
    appendJsonString(out, otherDevice);
    out.append(",\"time\":");
    appendJsonString(out, formatTime(time, timeMicros));
    out.append(",\"failed\":");
    appendBool(out, failed);
    out.append(",\"isSensitive\":");
    appendBool(out, isSensitive);
    out.append(",\"sensitiveDeleted\":");
    appendBool(out, sensitiveDeleted);
    // Written only when true, as is userFile below; readFlag takes a missing member as false.
    if (isSystemMessage)
        out.append(",\"isSystemMessage\":true");
    if (userFile)
        out.append(",\"userFile\":true");
    out.append('}');
    return out;
}

std::optional<TransferRecord> TransferRecord::fromJson(const QJsonObject &object)
{
    const QJsonValue fileName = object.value(QLatin1String("fileName"));
    const QJsonValue filePath = object.value(QLatin1String("filePath"));
    const QJsonValue otherDevice = object.value(QLatin1String("otherDevice"));
    const QJsonValue time = object.value(QLatin1String("time"));
    const QJsonValue fileSize = object.value(QLatin1String("fileSize"));
    const QJsonValue sent = object.value(QLatin1String("sent"));
    // These six members are required, and one of the wrong type rejects the record. isDouble holds
    // for every JSON number, whole ones included.
    if (!fileName.isString() || !filePath.isString() || !otherDevice.isString() || !time.isString()
        || !fileSize.isDouble() || !sent.isBool())
        return std::nullopt;

    // JSON has one number type: an integer is a number without a fraction
    // that fits 64 bits.
    const double size = fileSize.toDouble();
    // The bounds are -2^63 and 2^63. The lower one fits qint64 and is allowed, the upper one is
    // one too large and is not; the check must come before the cast below.
    if (!std::isfinite(size) || std::floor(size) != size || size >= 9223372036854775808.0
        || size < -9223372036854775808.0)
        return std::nullopt;

    TransferRecord r;
    r.fileName = fileName.toString();
    r.filePath = filePath.toString();
    r.otherDevice = otherDevice.toString();
    // toInteger keeps whole numbers above 2^53 exact where the parser stored them as integers; the
    // converted double is only the fallback.
    r.fileSize = fileSize.toInteger(qint64(size));
    r.sent = sent.toBool();
    r.time = parseTime(time.toString(), &r.timeMicros);
    if (!r.time.isValid())
        return std::nullopt;

    // Missing or null leaves contentUri unset, while another type rejects the record.
    const QJsonValue uri = object.value(QLatin1String("contentUri"));
    if (uri.isString())
        r.contentUri = uri.toString();
    else if (!uri.isUndefined() && !uri.isNull())
        return std::nullopt;

    // Shared by the five reads below: one malformed flag turns it false and later good ones don't
    // restore it.
    bool ok = true;
    r.failed = readFlag(object, QLatin1String("failed"), &ok);
    r.isSensitive = readFlag(object, QLatin1String("isSensitive"), &ok);
    r.sensitiveDeleted = readFlag(object, QLatin1String("sensitiveDeleted"), &ok);
    r.isSystemMessage = readFlag(object, QLatin1String("isSystemMessage"), &ok);
    r.userFile = readFlag(object, QLatin1String("userFile"), &ok);
    if (!ok)
        return std::nullopt;
    return r;
}

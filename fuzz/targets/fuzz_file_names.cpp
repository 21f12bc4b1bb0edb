// File names from peers: the "x-filename" header decoded, and the name
// reduced to one safe to create in a save folder.
//
// Input: a selector byte, then the name.
//   bit 0 clear: the name is header bytes (decoded first, as a receiver does)
//   bit 0 set:   the name is UTF-16 code units, unpaired surrogates included
//                (a name from a /filerequest body or a history record)
//
// A cleaned name is never empty, "." or "..", holds no "/", "\", control
// character, format character (Cf: bidirectional overrides and the like,
// within or beyond the BMP) nor line or paragraph separator, is at most 200
// bytes of UTF-8, and cleaning it again changes nothing. Header bytes read against an offer of the name they decode to give
// that name. A decoded name reads back the same after the sender's encoding,
// read against the offer of it, and the header never holds a byte that
// breaks a header line nor surrounding spaces.

#include "fuzz_support.h"

#include "pairing/wire_messages.h"
#include "storage/save_location_service.h"

namespace {

// Whether some code point of `text` is a control or format character or a
// line or paragraph separator (an unpaired surrogate reads as U+FFFD).
bool holdsHidden(const QString &text)
{
    for (const char32_t c : text.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

void checkClean(const QString &name)
{
    const QString clean = SaveLocationService::cleanReceivedName(name);
    FUZZ_CHECK(!clean.isEmpty());
    FUZZ_CHECK(clean != QLatin1String(".") && clean != QLatin1String(".."));
    FUZZ_CHECK(!clean.contains(QLatin1Char('/')) && !clean.contains(QLatin1Char('\\')));
    FUZZ_CHECK(!holdsHidden(clean));
    FUZZ_CHECK(clean.toUtf8().size() <= 200);
    FUZZ_CHECK(SaveLocationService::cleanReceivedName(clean) == clean);
    // A name that was already safe and short stays as it was.
    if (name.toUtf8().size() <= 200 && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && name != QLatin1String(".") && name != QLatin1String("..") && !name.isEmpty() && !holdsHidden(name))
        FUZZ_CHECK(clean == name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t selector = in.byte();
    const QByteArray bytes = in.rest();
    QString name;
    if (selector & 1) {
        name = utf16Text(bytes);
    } else {
        name = WireMessages::decodeFileName(bytes);
        if (!bytes.isEmpty()) {
            FUZZ_CHECK(!name.isEmpty());
            FUZZ_CHECK(WireMessages::decodeFileName(bytes, name) == name);
            // Against another offer: that offer when a reading gives it,
            // else the header's own text.
            const QString other = name + QChar(0x100);
            const QString unmatched = WireMessages::decodeFileName(bytes, other);
            FUZZ_CHECK(unmatched == other || unmatched == QString::fromLatin1(bytes));
            checkClean(unmatched);
        }
    }
    checkClean(name);
    // Whatever a receiver decoded, the sender's encoding of it decodes to
    // the same name read against the offer (text through UTF-8, for unpaired
    // surrogates).
    const QString sent = throughUtf8(name);
    const QByteArray header = WireMessages::encodeFileName(sent);
    for (const char ch : header) {
        const auto c = static_cast<unsigned char>(ch);
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    }
    FUZZ_CHECK(!header.startsWith(' ') && !header.endsWith(' '));
    if (!sent.isEmpty())
        FUZZ_CHECK(WireMessages::decodeFileName(header, sent) == sent);
    return 0;
}

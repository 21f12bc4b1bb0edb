/*
 * Supplies the device's name from a static cache backed by PreferencesStore, and makes up a random
 * name when nothing usable is stored. getName tries the cache, then the store, then the generator,
 * while setName writes to cache and store together. nameProblem stands apart: setName does not
 * call it, so code that takes a name from the user has to run it first.
 */
#include "device_identity.h"

#include "platform/preferences_store.h"

#include <QRandomGenerator>

// Empty until the first getName or setName. Once filled it wins over the store, so a preference
// changed elsewhere is not noticed until the cache is cleared.
std::optional<QString> DeviceIdentity::_cachedName;

// The list is built on the first call and shared by reference afterwards. A generated name adds
// five characters to a city, so the longest entry, Thessaloniki, gives 12 + 5 = 17, within
// kMaxNameLength. Keep new entries short enough for that and free of characters nameProblem
// refuses.
const QStringList &DeviceIdentity::_cities()
{
    static const QStringList cities = {
        "Paris",
        "Tokyo",
        "London",
        "Berlin",
        "Sydney",
        "Cairo",
        "Oslo",
        "Lima",
        "Seoul",
        "Lagos",
        "Vienna",
        "Dubai",
        "Rome",
        "Athens",
        "Nairobi",
        "Bangkok",
        "Lisbon",
        "Prague",
        "Amsterdam",
        "Madrid",
        "Toronto",
        "Mumbai",
        "Shanghai",
        "Moscow",
        "Stockholm",
        "Helsinki",
        "Dublin",
        "Brussels",
        "Zurich",
        "Copenhagen",
        "Budapest",
        "Warsaw",
        "Beirut",
        "Bogota",
        "Santiago",
        "Havana",
        "Reykjavik",
        "Kathmandu",
        "Tashkent",
        "Tbilisi",
        "Yerevan",
        "Baku",
        "Minsk",
        "Chisinau",
        "Sarajevo",
        "Skopje",
        "Tirana",
        "Valletta",
        "Nicosia",
        "Riga",
        "Tallinn",
        "Vilnius",
        "Ljubljana",
        "Zagreb",
        "Bratislava",
        "Podgorica",
        "Pristina",
        "Monaco",
        "Manila",
        "Jakarta",
        "Singapore",
        "Hanoi",
        "Yangon",
        "Colombo",
        "Dhaka",
        "Karachi",
        "Kabul",
        "Tehran",
        "Baghdad",
        "Amman",
        "Riyadh",
        "Muscat",
        "Doha",
        "Kuwait",
        "Sanaa",
        "Mogadishu",
        "Khartoum",
        "Kampala",
        "Lusaka",
        "Harare",
        "Maputo",
        "Windhoek",
        "Gaborone",
        "Maseru",
        "Mbabane",
        "Pretoria",
        "Libreville",
        "Yaounde",
        "Abuja",
        "Accra",
        "Dakar",
        "Bamako",
        "Ouagadougou",
        "Niamey",
        "Ndjamena",
        "Bangui",
        "Kinshasa",
        "Brazzaville",
        "Luanda",
        "Malabo",
        "Banjul",
        "Bissau",
        "Conakry",
        "Freetown",
        "Monrovia",
        "Abidjan",
        "Lome",
        "Cotonou",
        "Rabat",
        "Tunis",
        "Tripoli",
        "Algiers",
        "Asuncion",
        "Montevideo",
        "Brasilia",
        "Quito",
        "Caracas",
        "Georgetown",
        "Paramaribo",
        "Panama",
        "Managua",
        "Tegucigalpa",
        "Belmopan",
        "Nassau",
        "Kingston",
        "Auckland",
        "Wellington",
        "Melbourne",
        "Brisbane",
        "Perth",
        "Vancouver",
        "Montreal",
        "Calgary",
        "Ottawa",
        "Casablanca",
        "Marrakech",
        "Alexandria",
        "Mombasa",
        "Kigali",
        "Djibouti",
        "Asmara",
        "Porto",
        "Barcelona",
        "Seville",
        "Lyon",
        "Marseille",
        "Bordeaux",
        "Strasbourg",
        "Naples",
        "Florence",
        "Venice",
        "Bologna",
        "Turin",
        "Palermo",
        "Genoa",
        "Verona",
        "Hamburg",
        "Munich",
        "Cologne",
        "Frankfurt",
        "Stuttgart",
        "Dresden",
        "Leipzig",
        "Hannover",
        "Nuremberg",
        "Bremen",
        "Edinburgh",
        "Glasgow",
        "Cardiff",
        "Belfast",
        "Limerick",
        "Galway",
        "Nantes",
        "Toulouse",
        "Lille",
        "Rennes",
        "Grenoble",
        "Nice",
        "Milan",
        "Antwerp",
        "Ghent",
        "Bruges",
        "Salzburg",
        "Graz",
        "Innsbruck",
        "Geneva",
        "Basel",
        "Lausanne",
        "Bern",
        // and, in no particular order (the pick is uniform):
        "Aarhus",
        "Bari",
        "Bergen",
        "Bilbao",
        "Catania",
        "Debrecen",
        "Gdansk",
        "Gothenburg",
        "Heraklion",
        "Katowice",
        "Krakow",
        "Lodz",
        "Malaga",
        "Malmo",
        "Miskolc",
        "Odense",
        "Oulu",
        "Padua",
        "Palma",
        "Patras",
        "Plovdiv",
        "Poznan",
        "Stavanger",
        "Tampere",
        "Thessaloniki",
        "Trondheim",
        "Turku",
        "Uppsala",
        "Valencia",
        "Varna",
        "Wroclaw",
        "Zaragoza",
    };
    return cities;
}

// Anchored at both ends, so "Device-7" matches but "My Device-7" and "Device-7b" do not. The
// expression is compiled once and reused.
const QRegularExpression &DeviceIdentity::_legacyPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^Device-\\d+$"));
    return pattern;
}

QString DeviceIdentity::_generateName()
{
    // Names need only differ between nearby devices, not resist guessing.
    QRandomGenerator *rng = QRandomGenerator::global();
    const QStringList &cities = _cities();
    // bounded(n) excludes n, so the index runs from 0 to size - 1 and follows the list when cities
    // are added or removed.
    const QString city = cities.at(static_cast<qsizetype>(rng->bounded(static_cast<quint32>(cities.size()))));
    // bounded(9000u) gives 0 to 8999, so the sum is 1000 to 9999 and has four digits without
    // padding; a draw of 3821 becomes 4821.
    const int number = static_cast<int>(rng->bounded(9000u)) + 1000;
    return city + QLatin1Char('-') + QString::number(number);
}

// Reports only the first problem found. Spaces are not examined, so a name made of blanks alone
// passes unless the caller has trimmed it.
std::optional<QString> DeviceIdentity::nameProblem(const QString &name)
{
    if (name.isEmpty())
        return std::nullopt;
    // A character outside the basic plane takes two units, so sixteen such emoji already fill the
    // limit of 32.
    if (name.size() > kMaxNameLength)
        return QStringLiteral("A name can be at most %1 characters long.").arg(kMaxNameLength);
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("A name cannot contain / or \\.");
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        // This category covers the C0 and C1 controls and DEL. Invisible formatting characters
        // belong to another category, which is why some are listed one by one below.
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("A name cannot contain tabs, line breaks or other control characters.");
        char32_t code = c.unicode();
        // A proper pair is joined into one code point, D83D DE00 into 1F600, and its second half
        // is stepped over; otherwise the next turn would take that half for a lone surrogate. A
        // high surrogate at the very end fails the bounds test and is refused as lone.
        if (c.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(c, name.at(i + 1));
            ++i;
        } else if (c.isSurrogate()) {
            return QStringLiteral("A name can only contain characters other devices can show.");
        }
        // The mask ignores the lowest bit and the plane, so it catches the last two code points of
        // every plane: FFFE, FFFF, 1FFFE, 1FFFF and so on. FDD0 to FDEF is the remaining block of
        // noncharacters.
        const bool nonCharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE;
        // The two ranges are the bidirectional embeddings, overrides and isolates; 200E, 200F and
        // 061C are direction marks, 2028 and 2029 the separators, and FEFF is a zero-width space.
        // The zero-width joiner 200D is not listed, so joined emoji pass.
        const bool reordersOrHides = (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069)
                                     || code == 0x200E || code == 0x200F || code == 0x061C || code == 0x2028
                                     || code == 0x2029 || code == 0xFEFF;
        if (nonCharacter || reordersOrHides)
            return QStringLiteral("A name can only contain characters other devices can show.");
    }
    // getName tests stored names with the same pattern. The two must stay in step, or a name
    // accepted here could be dropped when it is next loaded.
    if (_legacyPattern().match(name).hasMatch())
        return QStringLiteral("Names like Device-1234 are reserved. Choose another name.");
    return std::nullopt;
}

QCoro::Task<QString> DeviceIdentity::getName()
{
    // A copy: QCoro's return_value moves from a non-const lvalue, which
    // would empty the cache.
    if (_cachedName)
        co_return QString(*_cachedName);
    const std::optional<QString> stored = PreferencesStore::getString(prefKey);
    // nameProblem is not consulted here, so a stored name that breaks one of its other rules, such
    // as the length limit, stays in use.
    if (stored && !stored->isEmpty() && !_legacyPattern().match(*stored).hasMatch()) {
        _cachedName = *stored;
        co_return *stored;
    }
    const QString name = _generateName();
    // Cache and store receive the same string, so the name given out now is also the one read back
    // after a restart.
    _cachedName = name;
    PreferencesStore::setString(prefKey, name);
    co_return name;
}

QCoro::Task<> DeviceIdentity::setName(QString name)
{
    if (name.isEmpty())
        name = _generateName();
    // Stored as given. A legacy name such as "Device-12" would be served from the cache for now,
    // yet replaced by getName once the cache is empty again.
    _cachedName = name;
    PreferencesStore::setString(prefKey, name);
    co_return;
}

void DeviceIdentity::resetForTest()
{
    // The stored preference stays, so the next getName reads it again and generates a name only if
    // that one is unusable.
    _cachedName.reset();
}

#include "device_identity.h"

#include "platform/preferences_store.h"

#include <QRandomGenerator>

std::optional<QString> DeviceIdentity::_cachedName;

const QStringList &DeviceIdentity::_cities()
{
    static const QStringList cities = {
        "Paris", "Tokyo", "London", "Berlin", "Sydney", "Cairo", "Oslo", "Lima", "Seoul", "Lagos",
        "Vienna", "Dubai", "Rome", "Athens", "Nairobi", "Bangkok", "Lisbon", "Prague", "Amsterdam",
        "Madrid", "Toronto", "Mumbai", "Shanghai", "Moscow", "Stockholm", "Helsinki", "Dublin",
        "Brussels", "Zurich", "Copenhagen", "Budapest", "Warsaw", "Beirut", "Bogota", "Santiago",
        "Havana", "Reykjavik", "Kathmandu", "Tashkent", "Tbilisi", "Yerevan", "Baku", "Minsk",
        "Chisinau", "Sarajevo", "Skopje", "Tirana", "Valletta", "Nicosia", "Riga", "Tallinn",
        "Vilnius", "Ljubljana", "Zagreb", "Bratislava", "Podgorica", "Pristina", "Monaco", "Manila",
        "Jakarta", "Singapore", "Hanoi", "Yangon", "Colombo", "Dhaka", "Karachi", "Kabul", "Tehran",
        "Baghdad", "Amman", "Riyadh", "Muscat", "Doha", "Kuwait", "Sanaa", "Mogadishu", "Khartoum",
        "Kampala", "Lusaka", "Harare", "Maputo", "Windhoek", "Gaborone", "Maseru", "Mbabane",
        "Pretoria", "Libreville", "Yaounde", "Abuja", "Accra", "Dakar", "Bamako", "Ouagadougou",
        "Niamey", "Ndjamena", "Bangui", "Kinshasa", "Brazzaville", "Luanda", "Malabo", "Banjul",
        "Bissau", "Conakry", "Freetown", "Monrovia", "Abidjan", "Lome", "Cotonou", "Rabat", "Tunis",
        "Tripoli", "Algiers", "Asuncion", "Montevideo", "Brasilia", "Quito", "Caracas",
        "Georgetown", "Paramaribo", "Panama", "Managua", "Tegucigalpa", "Belmopan", "Nassau",
        "Kingston", "Auckland", "Wellington", "Melbourne", "Brisbane", "Perth", "Vancouver",
        "Montreal", "Calgary", "Ottawa", "Casablanca", "Marrakech", "Alexandria", "Mombasa",
        "Kigali", "Djibouti", "Asmara", "Porto", "Barcelona", "Seville", "Lyon", "Marseille",
        "Bordeaux", "Strasbourg", "Naples", "Florence", "Venice", "Bologna", "Turin", "Palermo",
        "Genoa", "Verona", "Hamburg", "Munich", "Cologne", "Frankfurt", "Stuttgart", "Dresden",
        "Leipzig", "Hannover", "Nuremberg", "Bremen", "Edinburgh", "Glasgow", "Cardiff", "Belfast",
        "Limerick", "Galway", "Nantes", "Toulouse", "Lille", "Rennes", "Grenoble", "Nice", "Milan",
        "Antwerp", "Ghent", "Bruges", "Salzburg", "Graz", "Innsbruck", "Geneva", "Basel",
        "Lausanne", "Bern",
        // and, in no particular order (the pick is uniform):
        "Aarhus", "Bari", "Bergen", "Bilbao", "Catania", "Debrecen", "Gdansk", "Gothenburg",
        "Heraklion", "Katowice", "Krakow", "Lodz", "Malaga", "Malmo", "Miskolc", "Odense", "Oulu",
        "Padua", "Palma", "Patras", "Plovdiv", "Poznan", "Stavanger", "Tampere", "Thessaloniki",
        "Trondheim", "Turku", "Uppsala", "Valencia", "Varna", "Wroclaw", "Zaragoza",
    };
    return cities;
}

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
    const QString city = cities.at(static_cast<qsizetype>(rng->bounded(static_cast<quint32>(cities.size()))));
    const int number = static_cast<int>(rng->bounded(9000u)) + 1000;
    return city + QLatin1Char('-') + QString::number(number);
}

QCoro::Task<QString> DeviceIdentity::getName()
{
    // A copy: QCoro's return_value moves from a non-const lvalue, which
    // would empty the cache.
    if (_cachedName)
        co_return QString(*_cachedName);
    const std::optional<QString> stored = PreferencesStore::getString(prefKey);
    if (stored && !stored->isEmpty() && !_legacyPattern().match(*stored).hasMatch()) {
        _cachedName = *stored;
        co_return *stored;
    }
    const QString name = _generateName();
    _cachedName = name;
    PreferencesStore::setString(prefKey, name);
    co_return name;
}

QCoro::Task<> DeviceIdentity::setName(QString name)
{
    if (name.isEmpty())
        name = _generateName();
    _cachedName = name;
    PreferencesStore::setString(prefKey, name);
    co_return;
}

void DeviceIdentity::resetForTest()
{
    _cachedName.reset();
}

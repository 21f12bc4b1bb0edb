#pragma once

// This device's display name: made up once from a city and a four-digit
// number, stored under "device_name", changed only from the settings page.

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>

class DeviceIdentity
{
public:
    // The display name, never empty. A missing, empty or legacy stored name
    // is replaced by a generated one, which is stored.
    static QCoro::Task<QString> getName();
    // Stores `name` as the display name; an empty name stores a fresh one.
    static QCoro::Task<> setName(QString name);
    // A new random name, city "-" number, e.g. "Oslo-4821".
    static QString _generateName();

    // Longest name a user may choose, in UTF-16 units (what a text field counts).
    static constexpr int kMaxNameLength = 32;
    // Why `name` (already trimmed) cannot be this device's name, as a message
    // for the user; nothing when it can. An empty name is fine: it stands for
    // a generated one. Refused: names over kMaxNameLength; control
    // characters; "/" and "\\" (a peer may build file names, folder names
    // and store keys such as "conn_hist_{name}" from a name); characters
    // UTF-8 cannot carry or that reorder or hide text (lone surrogates,
    // noncharacters, bidirectional controls, line and paragraph separators);
    // and names of the legacy pattern, which the next start would replace
    // behind the peers' backs.
    static std::optional<QString> nameProblem(const QString &name);

    // The 221 city names the generator picks from.
    static const QStringList &_cities();
    // "^Device-\d+$": names left from an earlier naming scheme.
    static const QRegularExpression &_legacyPattern();

    // Forgets the cached name (tests).
    static void resetForTest();

    static inline const QString prefKey = QStringLiteral("device_name");

private:
    static std::optional<QString> _cachedName;
};

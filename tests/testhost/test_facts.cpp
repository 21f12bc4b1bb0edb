/*
 * Keeps one process-wide table of callables by name, which Registration objects fill and evaluate
 * searches and runs.
 */
#include "test_facts.h"

#include <QHash>
#include <QStringList>

namespace {
// Function-local so registrations from static initialisers of other files
// never see it unconstructed.
QHash<QString, TestFacts::Fact> &registry()
{
    static QHash<QString, TestFacts::Fact> facts;
    return facts;
}
} // namespace

void TestFacts::add(const QString &name, Fact fact)
{
    registry().insert(name, std::move(fact));
}

bool TestFacts::contains(const QString &name)
{
    return registry().contains(name);
}

QStringList TestFacts::names()
{
    QStringList n = registry().keys();
    // QHash returns keys in no fixed order; sorting keeps evaluate's error text stable.
    n.sort();
    return n;
}

QJsonValue TestFacts::evaluate(const QString &name, const QJsonValue &args)
{
    // A miss leaves the table unchanged, where operator[] would insert an empty function under
    // that name.
    const auto it = registry().constFind(name);
    if (it == registry().constEnd())
        throw Error{QStringLiteral("unknown fact \"%1\" (known: %2)").arg(name, names().join(u", "))};
    return (*it)(args);
}

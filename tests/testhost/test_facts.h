#pragma once

#include <QJsonValue>
#include <QString>
#include <functional>

// Named facts that an end-to-end driver can ask the test host for
// ("fact" command), for state no screen shows, e.g. a fingerprint of the key
// held for a peer address. A fact receives the request's "args" as sent
// (a string, number, object or null) and returns any JSON value. Facts only
// read, except the few that stand in for a platform control no driver can
// reach (the native file picker), which say so.
//
// Register from a .cpp in tests/testhost/ (every file there is linked into
// the test host):
//
//   static const TestFacts::Registration reg("keyFingerprint",
//       [](const QJsonValue &args) -> QJsonValue { ... });
//
// A fact that cannot answer throws TestFacts::Error with a message; the
// driver receives it as the command's error.
class TestFacts
{
public:
    using Fact = std::function<QJsonValue(const QJsonValue &args)>;

    struct Error
    {
        QString message;
    };

    struct Registration
    {
        Registration(const QString &name, Fact fact) { add(name, std::move(fact)); }
    };

    // Adds or replaces the fact called `name`.
    static void add(const QString &name, Fact fact);
    static bool contains(const QString &name);
    static QStringList names();
    // Evaluates the fact; throws Error when it is unknown or fails.
    static QJsonValue evaluate(const QString &name, const QJsonValue &args);
};

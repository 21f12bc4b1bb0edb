// Facts every test host answers, whatever the app's subsystems register.

#include "test_facts.h"

#include <QCoreApplication>

namespace {

// "env" {name}: the instance's environment variable, or null when unset.
// Lets a driver confirm which instance (HOME, socket) it is talking to.
const TestFacts::Registration envFact(QStringLiteral("env"), [](const QJsonValue &args) -> QJsonValue {
    const QString name = args.toString();
    if (name.isEmpty())
        throw TestFacts::Error{QStringLiteral("env needs a variable name")};
    if (!qEnvironmentVariableIsSet(name.toLocal8Bit().constData()))
        return QJsonValue::Null;
    return qEnvironmentVariable(name.toLocal8Bit().constData());
});

// "pid": the instance's process id.
const TestFacts::Registration pidFact(QStringLiteral("pid"), [](const QJsonValue &) -> QJsonValue {
    return QCoreApplication::applicationPid();
});

} // namespace

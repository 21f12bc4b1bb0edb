/*
 * Answers each question put to a person with a refusal or no choice, and turns each notice into a
 * log line, so a core with nobody attached never waits for input.
 */
#include "core/person.h"

#include "core/core_log.h"

#include <QDebug>

QCoro::Task<std::optional<QString>> NobodyThere::askPin(QString deviceName)
{
    qCInfo(lcCore).noquote() << "nobody to type the PIN of" << deviceName << "- pairing cancelled";
    // No value means cancelled, which ends _pairWithNearby silently, without tellPairingFailed.
    co_return std::nullopt;
}

QCoro::Task<QString> NobodyThere::askHowToSave(QString deviceName, bool)
{
    qCInfo(lcCore).noquote() << "nobody to say how to save" << deviceName << "- decided later";
    // An empty string is neither "mydevice" nor "friend", so _applySaveDeviceChoice takes it as
    // "Decide Later".
    co_return QString();
}

QCoro::Task<IncomingAnswer> NobodyThere::askFileRequest(IncomingQuestion question)
{
    qCInfo(lcCore).noquote() << "nobody to ask about" << question.fileName << "from" << question.senderName
                             << "- declined";
    // There is no co_await before this, so the task is already finished when the caller gets it.
    co_return IncomingAnswer{false, false};
}

void NobodyThere::tellPairingFailed(const QString &message)
{
    qCInfo(lcCore).noquote() << "pairing failed:" << message;
}

void NobodyThere::tellReceived(const QString &fileName, const QString &senderName, const QString &, bool)
{
    qCInfo(lcCore).noquote() << "received" << fileName << "from" << senderName;
}

void NobodyThere::tellConnectionEnded(const QString &deviceName)
{
    qCInfo(lcCore).noquote() << "connection ended by" << deviceName;
}

void NobodyThere::tellConnectionTimeUpdated(const QString &deviceName, int minutes)
{
    qCInfo(lcCore).noquote() << deviceName << "set the connection time to" << minutes << "minutes";
}

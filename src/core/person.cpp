#include "core/person.h"

#include <QDebug>

QCoro::Task<std::optional<QString>> NobodyThere::askPin(QString deviceName)
{
    qInfo().noquote() << "[Core] nobody to type the PIN of" << deviceName << "- pairing cancelled";
    co_return std::nullopt;
}

QCoro::Task<QString> NobodyThere::askHowToSave(QString deviceName, bool)
{
    qInfo().noquote() << "[Core] nobody to say how to save" << deviceName << "- decided later";
    co_return QString();
}

QCoro::Task<IncomingAnswer> NobodyThere::askFileRequest(IncomingQuestion question)
{
    qInfo().noquote() << "[Core] nobody to ask about" << question.fileName << "from" << question.senderName
                      << "- declined";
    co_return IncomingAnswer{false, false};
}

void NobodyThere::tellPairingFailed(const QString &message)
{
    qInfo().noquote() << "[Core] pairing failed:" << message;
}

void NobodyThere::tellReceived(const QString &fileName, const QString &senderName, const QString &, bool)
{
    qInfo().noquote() << "[Core] received" << fileName << "from" << senderName;
}

void NobodyThere::tellConnectionEnded(const QString &deviceName)
{
    qInfo().noquote() << "[Core] connection ended by" << deviceName;
}

void NobodyThere::tellConnectionTimeUpdated(const QString &deviceName, int minutes)
{
    qInfo().noquote() << "[Core]" << deviceName << "set the connection time to" << minutes << "minutes";
}

#include "core/app_shutdown.h"

#include "platform/app_clock.h"
#include "platform/exit_guard.h"
#include "platform/platform_log.h"
#include "platform/preferences_store.h"
#include "platform/temporary_files.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"

#include <QDebug>

namespace {

bool s_ended = false;

void appLog(const QString &message)
{
    qCDebug(lcApp).noquote() << message;
}

} // namespace

void AppShutdown::endInOrder(const QString &reason, Context context)
{
    if (s_ended)
        return;
    s_ended = true;
    appLog(QStringLiteral("Ending (%1)").arg(reason));

    // 1. Transfers in flight fail, and say so in this side's history.
    const QList<ActiveTransferRecord> abandoned = ActiveTransferService::abandonAll();
    for (const ActiveTransferRecord &transfer : abandoned) {
        TransferRecord record;
        record.fileName = transfer.fileName;
        record.filePath = transfer.outgoing ? transfer.sourcePath : QString();
        // The sender's path is the user's own file, never one this app wrote.
        record.userFile = transfer.outgoing && !transfer.sourcePath.isEmpty();
        record.fileSize = transfer.fileSize;
        record.sent = transfer.outgoing;
        record.otherDevice = transfer.otherDevice;
        record.time = AppClock::now();
        record.failed = true;
        TransferHistory::add(record);
        appLog(QStringLiteral("%1 %2 %3 failed: the app is ending")
                   .arg(transfer.outgoing ? QStringLiteral("Sending") : QStringLiteral("Receiving"), transfer.fileName,
                        transfer.outgoing ? QStringLiteral("to %1").arg(transfer.otherDevice)
                                          : QStringLiteral("from %1").arg(transfer.otherDevice)));
    }

    // 2. No half-made file stays behind.
    const int removed = TemporaryFiles::removeAll();
    if (removed > 0)
        appLog(QStringLiteral("Removed %1 temporary file(s)").arg(removed));

    // 3. The servers: peers see the connections end now.
    if (context == Context::EventLoop && closeServers)
        closeServers();

    // 4, 5. Everything recorded reaches the store, which then closes.
    TransferHistory::flushPendingSaves();
    PreferencesStore::close();
    ExitGuard::markFinished();
    appLog(QStringLiteral("Ended in order"));
}

bool AppShutdown::ended()
{
    return s_ended;
}

void AppShutdown::resetForTest()
{
    s_ended = false;
    closeServers = nullptr;
}

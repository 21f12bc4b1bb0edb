#pragma once

// Per sender address: whether transfers are accepted without asking for the
// rest of the session, and whether a first transfer was already accepted.
// In memory only; absent means false. The flags outlive session expiry and
// end only with clear() or the process.

#include <QSet>
#include <QString>

class TransferAcceptanceService
{
public:
    static void setAutoAccept(const QString &address);
    static bool isAutoAccept(const QString &address);
    static void markFirstTransferDone(const QString &address);
    static bool isFirstTransferDone(const QString &address);
    // Removes both flags of the address.
    static void clear(const QString &address);

    static void resetForTest();

private:
    static QSet<QString> _autoAccept;
    static QSet<QString> _firstTransferDone;
};

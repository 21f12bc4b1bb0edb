/*
 * Keeps two independent sets of sender addresses in which membership itself is the flag. Setting a
 * flag twice changes nothing, and clear() takes the address out of both sets, so its next transfer
 * is treated like that of a new sender.
 */
#include "transfer_acceptance_service.h"

QSet<QString> TransferAcceptanceService::_autoAccept;
QSet<QString> TransferAcceptanceService::_firstTransferDone;

void TransferAcceptanceService::setAutoAccept(const QString &address)
{
    _autoAccept.insert(address);
}

bool TransferAcceptanceService::isAutoAccept(const QString &address)
{
    return _autoAccept.contains(address);
}

void TransferAcceptanceService::markFirstTransferDone(const QString &address)
{
    _firstTransferDone.insert(address);
}

bool TransferAcceptanceService::isFirstTransferDone(const QString &address)
{
    return _firstTransferDone.contains(address);
}

void TransferAcceptanceService::clear(const QString &address)
{
    _autoAccept.remove(address);
    _firstTransferDone.remove(address);
}

void TransferAcceptanceService::resetForTest()
{
    _autoAccept.clear();
    _firstTransferDone.clear();
}

#pragma once

// Between test cases: the services that keep devices, sessions, keys and
// transfers in memory forget them, so each case starts from its own store.

#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"

inline void resetDeviceAndTransferState()
{
    TransferHistory::resetForTest();
    ActiveTransferService::resetForTest();
    TrustedDeviceService::resetForTest();
    DemotedDeviceService::resetForTest();
    ReceiverSessionService::resetForTest();
    TransferAcceptanceService::resetForTest();
    SessionPair::resetForTest();
    SecretKeyStore::resetForTest();
}

#pragma once

// Logging category of pairing, proofs and the trusted devices' records.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPairing)

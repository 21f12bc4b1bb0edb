/*
 * Turns the outcome of a send, together with its kind, into the line the user reads and the effect
 * the send applies. Both come from the same cell of one constant table, so a line and its effect
 * cannot drift apart. The lookup goes by position, which ties the rows to the order of the
 * SendOutcome enum. Step lines and a batch's closing line are built separately, though the closing
 * line of a batch of one borrows the table's file column. No state is kept, so the calls can come
 * in any order.
 */
#include "core/send_outcome.h"

namespace {

// Indexed by literal numbers in the table: 0 for a file, 1 for a text, 2 for a batch. Reordering
// these entries would give a kind another's wording.
constexpr SendOutcomeLine kRecordError[] = {
    {"Error sending file. Try again.", SendEffect::RecordFailed},
    {"Error sending text.", SendEffect::RecordFailed},
    {"Error sending. Try again.", SendEffect::RecordFailed},
};

// The marker stays in the text until sendOutcomeStatus fills it in, since the table holds only
// constant strings.
constexpr const char *kCouldNotConnectTo = "Could not connect to {title}. Try again.";
constexpr const char *kCouldNotConnect = "Could not connect. Make sure their app is open.";
constexpr const char *kRefusedUnproven =
    "{title} answered but did not accept this connection. If it removed this device, pair again.";

} // namespace

// A refusal of the reconnection ends the send before anything was offered:
// nothing is recorded. The peer revoking its trust reads and acts the same
// for every kind: the page closes, the peer stays reachable as a temporary
// session (as when it tells us by "/demote-trust"), and another 403 is a
// refusal like any other ("Could not connect to ...").
const SendOutcomeRow kSendOutcomes[12] = {
    {SendOutcome::Sent, {"Sent!", SendEffect::None}, {"Text sent!", SendEffect::None}, {"", SendEffect::None}},
    {SendOutcome::Declined,
     {"{title} declined the file.", SendEffect::RecordFailed},
     {"{title} declined the text.", SendEffect::RecordFailed},
     {"", SendEffect::RecordFailed}},
    {SendOutcome::PayloadRefused,
     {"Transfer failed. Try again.", SendEffect::RecordFailed},
     {"Transfer failed. Try again.", SendEffect::RecordFailed},
     {"", SendEffect::RecordFailed}},
    {SendOutcome::TrustRevoked,
     {"", SendEffect::BreakTrust},
     {"", SendEffect::BreakTrust},
     {"", SendEffect::BreakTrust}},
    {SendOutcome::RefusedUnproven,
     {kRefusedUnproven, SendEffect::None},
     {kRefusedUnproven, SendEffect::None},
     {kRefusedUnproven, SendEffect::None}},
    {SendOutcome::Refused,
     {kCouldNotConnectTo, SendEffect::None},
     {kCouldNotConnectTo, SendEffect::None},
     {kCouldNotConnectTo, SendEffect::None}},
    {SendOutcome::ConnectFailed,
     {kCouldNotConnect, SendEffect::None},
     {kCouldNotConnect, SendEffect::None},
     {kCouldNotConnect, SendEffect::None}},
    // A text counts its reconnection as part of its send: it is recorded as
    // failed. A file or a batch was not offered yet.
    {SendOutcome::Unreachable,
     {"Could not reach {title}. Check network.", SendEffect::None},
     kRecordError[1],
     {"Error sending. Try again.", SendEffect::None}},
    {SendOutcome::Stalled, kRecordError[0], kRecordError[1], kRecordError[2]},
    {SendOutcome::FailedToRead, kRecordError[0], kRecordError[1], kRecordError[2]},
    {SendOutcome::Failed, kRecordError[0], kRecordError[1], kRecordError[2]},
    // The app's ending recorded the abandoned transfer already.
    {SendOutcome::Cancelled,
     {"Error sending file. Try again.", SendEffect::None},
     {"Error sending text.", SendEffect::None},
     {"Error sending. Try again.", SendEffect::None}},
};

// The reference points into the constant table, so it stays valid as long as the program runs.
// `outcome` must be one of the enumerators, as its number is used directly as the index.
const SendOutcomeLine &sendOutcomeLine(SendOutcome outcome, SendKind kind)
{
    const SendOutcomeRow &row = kSendOutcomes[int(outcome)];
    // Catches a row out of the enum's order, but only in builds with assertions on; a new outcome
    // needs its row at the matching place.
    Q_ASSERT(row.outcome == outcome);
    switch (kind) {
    case SendKind::File: return row.file;
    case SendKind::Text: return row.text;
    case SendKind::Batch: break;
    }
    return row.batch;
}

QString sendOutcomeStatus(SendOutcome outcome, SendKind kind, const QString &title)
{
    // The title goes in by literal replacement, so a "%1" inside it is left alone. Declined for a
    // text with the title "Anna" gives "Anna declined the text.", and an empty line stays empty.
    return QString::fromUtf8(sendOutcomeLine(outcome, kind).line).replace(QStringLiteral("{title}"), title);
}

SendEffect sendOutcomeEffect(SendOutcome outcome, SendKind kind)
{
    return sendOutcomeLine(outcome, kind).effect;
}

QString sendOutcomeName(SendOutcome outcome)
{
    switch (outcome) {
    case SendOutcome::Sent: return QStringLiteral("sent");
    case SendOutcome::Declined: return QStringLiteral("declined");
    case SendOutcome::PayloadRefused: return QStringLiteral("payload refused");
    case SendOutcome::TrustRevoked: return QStringLiteral("trust revoked");
    case SendOutcome::RefusedUnproven: return QStringLiteral("refused without proof");
    case SendOutcome::Refused: return QStringLiteral("refused");
    case SendOutcome::ConnectFailed: return QStringLiteral("could not connect");
    case SendOutcome::Unreachable: return QStringLiteral("unreachable");
    case SendOutcome::Stalled: return QStringLiteral("stalled");
    case SendOutcome::FailedToRead: return QStringLiteral("failed to read");
    case SendOutcome::Failed: return QStringLiteral("failed");
    case SendOutcome::Cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("unknown");
}

// Only a file's line uses `itemName`, and only a batch's uses `suffix`, which brings its own
// leading space: " (2/5)" gives "Sending (2/5)...".
QString sendPhaseStatus(SendPhase phase, SendKind kind, const QString &title, const QString &itemName,
                        const QString &suffix)
{
    switch (kind) {
    case SendKind::File:
        switch (phase) {
        case SendPhase::Connecting: return QStringLiteral("Connecting to %1...").arg(title);
        case SendPhase::Offering: return QStringLiteral("Requesting permission...");
        case SendPhase::Sending: return QStringLiteral("Sending %1...").arg(itemName);
        }
        break;
    // A text is silent while connecting and offering, so the line shown before stays until its
    // bytes go.
    case SendKind::Text: return phase == SendPhase::Sending ? QStringLiteral("Sending text...") : QString();
    case SendKind::Batch:
        switch (phase) {
        case SendPhase::Connecting: return QString();
        case SendPhase::Offering: return QStringLiteral("Waiting for acceptance%1...").arg(suffix);
        case SendPhase::Sending: return QStringLiteral("Sending%1...").arg(suffix);
        }
        break;
    }
    return {};
}

// `lastOutcome` matters only for a batch of one that was not sent; larger batches are described by
// their counts alone.
QString batchDoneStatus(qsizetype sent, qsizetype total, SendOutcome lastOutcome, const QString &title)
{
    // Only what went counts as sent.
    if (total == 1) {
        // The file column is used because the batch column's line for these outcomes is empty.
        if (sent == 1)
            return sendOutcomeStatus(SendOutcome::Sent, SendKind::File, title);
        // Every outcome other than Declined takes the PayloadRefused line here, so a single
        // stalled file reads "Transfer failed. Try again."
        return sendOutcomeStatus(lastOutcome == SendOutcome::Declined ? SendOutcome::Declined
                                                                      : SendOutcome::PayloadRefused,
                                 SendKind::File, title);
    }
    if (sent == total)
        return QStringLiteral("All %1 files sent!").arg(total);
    // The first arg fills %1 and the second %2, so 3 sent of 5 gives "3 of 5 files sent."
    return QStringLiteral("%1 of %2 files sent.").arg(sent).arg(total);
}

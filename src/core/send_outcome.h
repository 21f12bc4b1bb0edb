#pragma once

// Every way sending one item to a peer can end, and what each means: the
// status line the user reads and what the send does about it. One table for
// the picked file, a text and each file of a batch, so that the three read
// and act the same for the same answer of the peer.

#include <QString>

// What is sent: the one picked file (with progress and a kept copy), a typed
// text (a small "text_{ms}.txt" body), or one file of a batch handed in by
// other apps.
enum class SendKind {
    File,
    Text,
    Batch
};

enum class SendOutcome {
    Sent,            // /receive answered 200
    Declined,        // /filerequest answered anything but 200
    PayloadRefused,  // /receive answered anything but 200
    TrustRevoked,    // /connect-trusted 403 "demoted"/"not_trusted", believed (proven when paired with a secret)
    RefusedUnproven, // the same refusal from a device paired with a secret, without its proof
    Refused,         // /connect-trusted answered 403 with another body
    ConnectFailed,   // /connect-trusted answered another status
    Unreachable,     // /connect-trusted got no answer, or an acceptance that proved nothing
    Stalled,         // the payload's bytes, or the answer after them, stopped coming
    FailedToRead,    // the file could not be read whole
    Failed,          // any other error on the way (the offer or the payload cut off)
    Cancelled,       // the app's ending abandoned the transfer (and recorded it itself)
};

// What a send does about its outcome, beside showing its status line.
enum class SendEffect {
    None,
    // A failed record for the item: pointing at the user's own file (marked
    // "userFile") or at nothing for a text.
    RecordFailed,
    // Stop trusting the peer (demoted, removed from the saved devices) and
    // keep it reachable as a temporary receiver session with its acceptance
    // flags cleared; the page shows a toast and closes with "trust_broken".
    BreakTrust,
};

struct SendOutcomeLine
{
    // "{title}" stands for the peer's label or name; an empty line leaves
    // the status as it is (the page closes, or a batch counts the item).
    const char *line;
    SendEffect effect;
};

struct SendOutcomeRow
{
    SendOutcome outcome;
    SendOutcomeLine file;
    SendOutcomeLine text;
    SendOutcomeLine batch;
};

// The table, one row per outcome, in the enum's order.
extern const SendOutcomeRow kSendOutcomes[12];

const SendOutcomeLine &sendOutcomeLine(SendOutcome outcome, SendKind kind);
// The status line with the peer's title put in; empty for none.
QString sendOutcomeStatus(SendOutcome outcome, SendKind kind, const QString &title);
SendEffect sendOutcomeEffect(SendOutcome outcome, SendKind kind);
// The outcome's name in logs ("declined", "trust revoked").
QString sendOutcomeName(SendOutcome outcome);

// The steps of a send the user sees while it runs.
enum class SendPhase {
    Connecting,
    Offering,
    Sending
};

// The status line of a step: `itemName` is the file's name, `suffix` a
// batch's " (i/n)" ("" for a batch of one). Empty: the line stays as it is.
QString sendPhaseStatus(SendPhase phase, SendKind kind, const QString &title, const QString &itemName,
                        const QString &suffix);

// A batch's line once every file was tried: "Sent!", "All n files sent!",
// "k of n files sent."; a batch of one that was declined or refused reads as
// that file's outcome.
QString batchDoneStatus(qsizetype sent, qsizetype total, SendOutcome lastOutcome, const QString &title);

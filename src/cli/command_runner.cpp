/*
 * Carries out the devices, send and pair commands on an AppCore as coroutines that report through
 * CommandOutput and end with the exit status. CommandRunner::run picks the coroutine. Waiting for
 * the core is done by waitUntil, which tests a condition again at each stateChanged. Pairing puts
 * a CommandPerson in place of the core's person for as long as the command runs, and s_pairing,
 * set and cleared by that object, keeps a second pairing command out. Send and pair hold a
 * QPointer to the core, because it can be destroyed while they are suspended.
 */
#include "cli/command_runner.h"

#include "cli/cli_log.h"
#include "cli/command_wait.h"
#include "core/app_core.h"
#include "core/pairing_service.h"
#include "core/person.h"
#include "core/presence_service.h"
#include "core/send_job.h"
#include "net/http_client.h"
#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "pairing/trusted_device_service.h"
#include "pairing/wire_protocol.h"
#include "presence/discovery_service.h"
#include "storage/transfer_record.h"

#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <functional>

namespace {

// True exactly while a CommandPerson exists. The places that create one test it first, with no
// suspension between the test and the constructor, so two commands cannot both pass.
bool s_pairing = false;

const QString kName = QStringLiteral("name");
const QString kIp = QStringLiteral("ip");
const QString kPlatform = QStringLiteral("platform");
const QString kVia = QStringLiteral("discoveredVia");

// Only IPv4 counts as an address here; an IPv6 literal is treated as a device name.
bool isAddress(const QString &text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

// Waits until `done` holds, checked now and at every change of the core's
// state, for at most `limit`. False when the time ran out or the core went.
QCoro::Task<bool> waitUntil(QPointer<AppCore> core, std::function<bool()> done, std::chrono::milliseconds limit)
{
    if (!core)
        co_return false;
    // Tested before connecting, because a condition that already holds may bring no further
    // stateChanged and the wait would run to its limit.
    if (done())
        co_return true;
    // `wait` is also the context object of both connections, so they are cut when it goes out of
    // scope and cannot call into a finished coroutine.
    CommandWait wait;
    QObject::connect(core.data(), &AppCore::stateChanged, &wait, [&wait, done] {
        if (done())
            wait.finish(0);
    });
    // Without this, a core destroyed during the wait would leave the command hanging until the
    // limit.
    QObject::connect(core.data(), &QObject::destroyed, &wait, [&wait] { wait.finish(-1); });
    const int code = co_await wait.wait(limit);
    // Only code 0, set when the condition held, counts as success; the -1 for a lost core reads as
    // false.
    co_return code == 0;
}

// Until the core's first sweep has ended (a core of the command's own has
// not looked around yet).
QCoro::Task<> firstSweep(AppCore &core)
{
    // A sweep must be seen running before its end counts. On a fresh core `_isScanning` goes
    // false, true, false: the first false is not taken for an ended sweep, the true sets `seen`,
    // and the last false ends the wait. Starting from the current value covers a sweep already
    // under way. The flag is shared because std::function copies the lambda, and each copy must
    // see the same value.
    auto seen = std::make_shared<bool>(core._isScanning);
    QPointer<AppCore> guard(&core);
    // The result is dropped on purpose of the limit: when time runs out, the caller goes on with
    // whatever the core has found so far.
    co_await waitUntil(
        guard,
        [guard, seen] {
            // The guard needs no test here: waitUntil checks the core before the first call, and
            // later calls come from the core's own signal.
            if (guard->_isScanning)
                *seen = true;
            return *seen && !guard->_isScanning;
        },
        CommandRunner::firstSweepLimit);
}

// ----------------------------------------------------------------- devices

QCoro::Task<int> runDevices(AppCore &core, const CliCommand &command, CommandOutput &output, bool ownCore)
{
    // A core started for this command has empty lists until its first sweep; a running instance
    // answers at once from what it knows.
    if (ownCore)
        co_await firstSweep(core);
    QJsonArray saved;
    for (const QVariant &entry : std::as_const(core._trustedDevices)) {
        const QVariantMap record = entry.toMap();
        const QString name = record.value(TrustedDeviceService::keyName).toString();
        const QString address = PresenceService::currentAddress(name, core._onlineTrusted);
        // With no network, a device is reported offline even if an address for it is still listed.
        const bool online = !address.isEmpty() && core._networkType != NetworkType::none;
        // A record without a stored type counts as a friend, so the JSON output has a type for
        // each saved device.
        QString type = record.value(TrustedDeviceService::keyType).toString();
        if (type.isEmpty())
            type = TrustedDeviceService::typeFriend;
        // An offline device carries its last stored address here, so JSON readers must look at
        // `online` before using it. The text form prints "-" instead.
        saved.append(QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("label"), record.value(TrustedDeviceService::keyLabel).toString()},
            {QStringLiteral("type"), type},
            {QStringLiteral("online"), online},
            {QStringLiteral("address"), online ? address : record.value(TrustedDeviceService::keyLastIp).toString()},
        });
    }
    QJsonArray nearby;
    for (const QVariant &entry : std::as_const(core._nearbyDevices)) {
        const QVariantMap device = entry.toMap();
        // In receive mode: found on the receive-mode port.
        const QString via = device.value(kVia).toString();
        // An entry that does not say how it was found is kept; only one known to come from another
        // port is left out.
        if (!via.isEmpty() && via != QString::number(DiscoveryService::ReceivePort))
            continue;
        nearby.append(QJsonObject{
            {QStringLiteral("name"), device.value(kName).toString()},
            {QStringLiteral("address"), device.value(kIp).toString()},
            {QStringLiteral("platform"), device.value(kPlatform).toString()},
        });
    }
    // The whole answer goes out as a single line, and no heading is mixed into it.
    if (command.json) {
        const QJsonObject all{{QStringLiteral("saved"), saved}, {QStringLiteral("nearby"), nearby}};
        output.out(QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)));
        co_return 0;
    }
    output.out(QStringLiteral("Saved devices:"));
    if (saved.isEmpty())
        output.out(QStringLiteral("  (none)"));
    for (const QJsonValue &v : std::as_const(saved)) {
        const QJsonObject d = v.toObject();
        const QString label = d.value(QStringLiteral("label")).toString();
        const QString name = d.value(QStringLiteral("name")).toString();
        const bool online = d.value(QStringLiteral("online")).toBool();
        // Columns are separated by tabs. A label that differs from the name is shown with it:
        // label Desk and name PC-7 give "Desk (PC-7)". Passing all values to one arg() call fills
        // the places in a single pass, so a "%1" inside a name is left alone.
        output.out(QStringLiteral("  %1\t%2\t%3\t%4")
                       .arg(label.isEmpty() || label == name ? name : QStringLiteral("%1 (%2)").arg(label, name),
                            online ? QStringLiteral("online") : QStringLiteral("offline"),
                            online ? d.value(QStringLiteral("address")).toString() : QStringLiteral("-"),
                            d.value(QStringLiteral("type")).toString() == TrustedDeviceService::typeMyDevice
                                ? QStringLiteral("my device")
                                : QStringLiteral("saved")));
    }
    output.out(QStringLiteral("Nearby in receive mode:"));
    if (nearby.isEmpty())
        output.out(QStringLiteral("  (none)"));
    for (const QJsonValue &v : std::as_const(nearby)) {
        const QJsonObject d = v.toObject();
        output.out(QStringLiteral("  %1\t%2")
                       .arg(d.value(QStringLiteral("name")).toString(), d.value(QStringLiteral("address")).toString()));
    }
    co_return 0;
}

// -------------------------------------------------------------------- send

// A saved device named `to` (its name or its label) or at address `to`.
std::optional<QVariantMap> savedDevice(const AppCore &core, const QString &to)
{
    // Decides how `to` is compared: an address is never matched against names or labels, nor a
    // name against addresses. If several records share a name or label, the first in the stored
    // order wins.
    const bool address = isAddress(to);
    for (const QVariantMap &record : TrustedDeviceService::getAll()) {
        const QString name = record.value(TrustedDeviceService::keyName).toString();
        if (!address) {
            if (name == to || record.value(TrustedDeviceService::keyLabel).toString() == to)
                return record;
            continue;
        }
        if (PresenceService::currentAddress(name, core._onlineTrusted) == to)
            return record;
    }
    // The remembered address is tried only after every current one, because an address may have
    // passed from one saved device to another since it was stored.
    if (address) {
        if (const std::optional<QVariantMap> found = TrustedDeviceService::findByIp(to))
            return found;
    }
    return std::nullopt;
}

// Where a send to `to` goes, as the window's pages would reach it: a saved
// device on its background port; a live connection (a session of a pairing
// not saved) on the port its tile uses.
struct SendTarget
{
    // Set when there is somewhere to send to. Otherwise `problem` holds the message and `exitCode`
    // the status to end with.
    std::optional<SendPeer> peer;
    QString problem;
    int exitCode = 0;
};

// Saved devices are tried first, then this side's sender session, then the sessions of devices
// that paired with this one. The order matters when a device appears in more than one, since each
// source can give another port and trust flag.
SendTarget resolveSendTarget(const AppCore &core, const QString &to)
{
    if (const std::optional<QVariantMap> record = savedDevice(core, to)) {
        const QString name = record->value(TrustedDeviceService::keyName).toString();
        QString label = record->value(TrustedDeviceService::keyLabel).toString();
        if (label.isEmpty())
            label = name;
        // An address the user typed is used as it stands, even if the record matched through
        // another stored address.
        QString ip = isAddress(to) ? to : PresenceService::currentAddress(name, core._onlineTrusted);
        // Not seen online yet: where it was last. The reconnection proves
        // who answers there.
        if (ip.isEmpty())
            ip = TrustedDeviceService::lastIp(name).value_or(QString());
        // The device is known but no address was ever stored for it: status 1, as for a device
        // that cannot be reached, not 2 as for an unknown name.
        if (ip.isEmpty())
            return {std::nullopt, QStringLiteral("%1 is offline").arg(label), 1};
        return {SendPeer{name, label, ip, WireProtocol::BackgroundPort, true}, {}, 0};
    }
    // The peer of this side's sender session (a PIN pairing not saved).
    const std::optional<QString> sessionIp = SessionPair::peerIp();
    // The session must match by address or name and still be connected; one that has ended falls
    // through to the next source. A session without a name is shown by its address.
    if (sessionIp && (*sessionIp == to || SessionPair::peerName() == to) && SessionPair::isConnected()) {
        const QString name = SessionPair::peerName().value_or(*sessionIp);
        return {SendPeer{name, name, *sessionIp, WireProtocol::ReceiveModePort, SessionPair::isTrusted()}, {}, 0};
    }
    // A device that paired with this one and was not saved.
    for (const QVariantMap &session : ReceiverSessionService::getAll()) {
        const QString ip = session.value(ReceiverSessionService::keyIp).toString();
        const QString name = session.value(ReceiverSessionService::keyName).toString();
        if (ip != to && name != to)
            continue;
        const bool trusted = session.value(ReceiverSessionService::keyIsTrusted).toBool();
        // The condition covers both tests: a trusted or a demoted device is reached on the
        // background port, any other on the receive-mode port. A demoted device still keeps
        // trusted = false in the peer.
        const quint16 port = trusted || DemotedDeviceService::isDemoted(name) ? WireProtocol::BackgroundPort
                                                                              : WireProtocol::ReceiveModePort;
        return {SendPeer{name, name, ip, port, trusted}, {}, 0};
    }
    return {
        std::nullopt,
        QStringLiteral("unknown device %1: not a saved device or a live connection (see wispernest devices)").arg(to),
        2};
}

// Builds one result line, such as "a.txt: declined". Outcomes other than sent and declined use
// their own name, with the status in brackets when there is one.
QString itemLine(const QString &name, SendOutcome outcome, const QString &status)
{
    if (outcome == SendOutcome::Sent)
        return QStringLiteral("%1: sent").arg(name);
    if (outcome == SendOutcome::Declined)
        return QStringLiteral("%1: declined").arg(name);
    return status.isEmpty() ? QStringLiteral("%1: %2").arg(name, sendOutcomeName(outcome))
                            : QStringLiteral("%1: %2 (%3)").arg(name, sendOutcomeName(outcome), status);
}

QCoro::Task<int> runSend(AppCore &core, const CliCommand &command, CommandOutput &output)
{
    // Every file must be there before anything is offered.
    for (const QString &path : command.files) {
        // A single bad path stops the whole command with status 2, so a mistyped name does not
        // leave half of the files sent.
        const QFileInfo info(path);
        if (!info.exists()) {
            output.err(QStringLiteral("send: no such file: %1").arg(path));
            co_return 2;
        }
        // Folders end up here too, since isFile is false for them.
        if (!info.isFile() || !info.isReadable()) {
            output.err(QStringLiteral("send: not a readable file: %1").arg(path));
            co_return 2;
        }
    }
    QPointer<AppCore> guard(&core);
    SendTarget target = resolveSendTarget(core, command.to);
    if (!target.peer) {
        output.err(QStringLiteral("send: %1").arg(target.problem));
        co_return target.exitCode;
    }
    const SendPeer peer = *target.peer;
    qCInfo(lcCli).noquote() << "Sending to" << peer.deviceName << "at" << peer.ip;

    // Holds `output` by reference, so the caller must keep it alive until the command has ended.
    // Phases without a line of text print nothing.
    const auto progressOf = [&output](SendPhase, const QString &line) {
        if (!line.isEmpty())
            output.progress(line);
    };

    if (command.text) {
        SendJob job(SendKind::Text, peer);
        job.onPhase = progressOf;
        SendItem item = SendItem::ofText(*command.text, false);
        const SendOutcome outcome = co_await job.run(std::move(item));
        // The core went away during the send, so the command ends with 1 without asking the job
        // for its status.
        if (!guard)
            co_return 1;
        output.out(itemLine(QStringLiteral("text"), outcome, job.status(outcome)));
        co_return outcome == SendOutcome::Sent ? 0 : 1;
    }

    // As files handed in by other apps: one reconnection for all of them,
    // then each in turn; a declined or refused file is counted and the next
    // one goes, anything else ends the send.
    SendJob job(SendKind::Batch, peer);
    job.onPhase = progressOf;
    // A file cut off before goes on from what the device kept of it.
    job.onResume = [&output](const QString &name, qint64 from, qint64 size) {
        output.out(QStringLiteral("Resuming %1 at %2 of %3")
                       .arg(name, TransferRecord::sizeLabelFor(from), TransferRecord::sizeLabelFor(size)));
    };
    // A value means the send ended while connecting; nothing means the way is open for the batch.
    const std::optional<SendOutcome> ended = co_await job.connect(std::nullopt);
    if (!guard)
        co_return 1;
    if (ended) {
        const QString status = job.status(*ended);
        output.err(QStringLiteral("send: %1").arg(status.isEmpty() ? sendOutcomeName(*ended) : status));
        // Each file still gets its line on standard output, so a script that reads the results
        // finds all of them.
        for (const QString &path : command.files)
            output.out(QStringLiteral("%1: not sent").arg(QFileInfo(path).fileName()));
        co_return 1;
    }
    const qsizetype n = command.files.size();
    QList<SendItem> items;
    for (const QString &path : command.files)
        items.append(SendItem::file(QFileInfo(path).fileName(), path, QFileInfo(path).size(), path));
    // Each file's line in the order given, as soon as it and the files
    // before it have ended (several may be under way at once).
    struct Lines
    {
        // One slot per file, filled by index in whatever order the files end. `printed` is the
        // index of the next line to print, and slots before it are done.
        QList<std::optional<QString>> byFile;
        qsizetype printed = 0;
        qsizetype sent = 0;
    };
    auto lines = std::make_shared<Lines>();
    lines->byFile.resize(n);
    // Called as each file ends. If the second of three files ends first, its slot is filled but
    // nothing is printed, because slot 0 is still empty. When the first file ends, both lines go
    // out and `printed` becomes 2.
    const std::function<void(const SendJob::BatchEnd &)> onEnd = [&output, &job, guard, lines,
                                                                  items](const SendJob::BatchEnd &end) {
        // A late call after the core has gone must not use the job or print anything.
        if (!guard)
            return;
        lines->byFile[end.index] = itemLine(items[end.index].name, end.outcome, job.status(end.outcome));
        if (end.outcome == SendOutcome::Sent)
            ++lines->sent;
        while (lines->printed < lines->byFile.size() && lines->byFile[lines->printed])
            output.out(*lines->byFile[lines->printed++]);
    };
    // Gives how many files were begun, counted from the front. With five files and a result of 3,
    // the files at index 3 and 4 are reported as not sent below, while the handler prints the
    // lines of the earlier ones.
    const qsizetype started = co_await job.sendBatch(items, onEnd);
    if (!guard)
        co_return 1;
    for (qsizetype i = started; i < n; ++i)
        output.out(QStringLiteral("%1: not sent").arg(items[i].name));
    // Status 0 needs every file sent; one declined file among many gives 1.
    co_return lines->sent == n ? 0 : 1;
}

// -------------------------------------------------------------------- pair

// The person of a pair command while it runs: it answers the PIN and the
// save question of the command's own pairing and hands everything else to
// the person it stands in for (the window, the headless run, or nobody).
class CommandPerson final : public Person
{
public:
    // Remembers the person attached so far before taking its place; the order matters, since after
    // attachPerson the core would name this object. The previous person is held by plain pointer
    // and must live at least as long as this one.
    CommandPerson(AppCore &core, CommandOutput &output, QString saveAs, std::optional<QString> pin)
        : m_core(&core)
        , m_output(output)
        , m_saveAs(std::move(saveAs))
        , m_pin(std::move(pin))
        , m_previous(core.hasPerson() ? &core.person() : nullptr)
    {
        core.attachPerson(this);
        s_pairing = true;
        // Nobody shows a PIN dialog: its close is finished at once, as it
        // is with nobody attached.
        if (!m_previous) {
            PairingService *pairing = &core.pairing();
            // The pairing service is both sender and context, and the lambda does not touch this
            // object. The connection is cut in the destructor, so later dialogs are not closed
            // this way.
            m_closeConnection = QObject::connect(pairing, &PairingService::pinDialogCloseWanted, pairing,
                                                 [pairing] { pairing->_finishPinDialog(); });
        }
    }
    ~CommandPerson() override
    {
        QObject::disconnect(m_closeConnection);
        s_pairing = false;
        // Hands the place back only if this object still holds it. A person attached in the
        // meantime stays, and a core already destroyed is left alone.
        if (m_core && m_core->hasPerson() && &m_core->person() == this) {
            if (m_previous)
                m_core->attachPerson(m_previous);
            else
                m_core->detachPerson(this);
        }
    }

    // The name from the save question, empty until it was asked. It does not prove that the device
    // was stored, so callers also check TrustedDeviceService::isTrusted.
    QString saved() const { return m_saved; }
    QString failure() const { return m_failure; }
    bool pinGiven() const { return m_pinGiven; }

    QCoro::Task<std::optional<QString>> askPin(QString deviceName) override
    {
        // A PIN from the command line is used without asking, each time the question comes.
        if (m_pin) {
            m_pinGiven = true;
            const std::optional<QString> pin = m_pin;
            co_return pin;
        }
        std::optional<QString> typed = co_await m_output.askPin(deviceName);
        // The end of the input and an empty line both leave this false, which runPairTo reports as
        // a cancelled pairing.
        m_pinGiven = typed && !typed->isEmpty();
        co_return typed;
    }
    // Answers at once with the choice from --as and notes the device's name, which is how the
    // command learns whom it paired with.
    QCoro::Task<QString> askHowToSave(QString deviceName, bool) override
    {
        m_saved = deviceName;
        const QString choice = m_saveAs;
        co_return choice;
    }
    // File offers that arrive while pairing is going on have nothing to do with the command, so
    // the previous person still decides on them.
    QCoro::Task<IncomingAnswer> askFileRequest(IncomingQuestion question) override
    {
        IncomingAnswer answer = co_await other().askFileRequest(std::move(question));
        co_return answer;
    }
    // Kept for the command to print, and not passed on to the previous person, who did not start
    // this pairing.
    void tellPairingFailed(const QString &message) override { m_failure = message; }
    void tellReceived(const QString &fileName, const QString &senderName, const QString &senderIp,
                      bool isTrusted) override
    {
        other().tellReceived(fileName, senderName, senderIp, isTrusted);
    }
    void tellConnectionEnded(const QString &deviceName) override { other().tellConnectionEnded(deviceName); }
    void tellConnectionTimeUpdated(const QString &deviceName, int minutes) override
    {
        other().tellConnectionTimeUpdated(deviceName, minutes);
    }
    bool hearsBackgroundOffers() const override { return m_previous ? m_previous->hearsBackgroundOffers() : true; }

private:
    // Always a usable person: m_nobody takes the calls when none was attached, so the forwarding
    // methods need no null check.
    Person &other() { return m_previous ? *m_previous : m_nobody; }

    QPointer<AppCore> m_core;
    CommandOutput &m_output;
    QString m_saveAs;
    std::optional<QString> m_pin;
    Person *m_previous;
    NobodyThere m_nobody;
    QMetaObject::Connection m_closeConnection;
    QString m_saved;
    QString m_failure;
    bool m_pinGiven = false;
};

QString savedAsWords(const QString &choice)
{
    return choice == TrustedDeviceService::typeMyDevice ? QStringLiteral("my device") : QStringLiteral("saved device");
}

// Receiving side: receive mode on, the PIN printed, the device that verifies
// it saved.
QCoro::Task<int> runPairReceive(AppCore &core, const CliCommand &command, CommandOutput &output)
{
    QPointer<AppCore> guard(&core);
    CommandPerson person(core, output, command.saveAs, std::nullopt);
    // Receive mode is left as it was found: if it was already on, the command neither starts nor
    // stops it.
    const bool wasOn = core._receiveMode;
    if (!wasOn)
        core.pairing()._setReceiveMode(true);

    // The last PIN printed. The check runs at each state change, so this keeps one PIN from being
    // printed over and over, while a new one is still shown.
    std::optional<QString> shown;
    // Tells the two ways of ending the wait apart, since `check` returns true both for success and
    // for receive mode being off.
    bool failed = false;
    // Holds locals by reference, which is sound because they live in this coroutine's frame and
    // the frame stays while waitUntil is awaited.
    const auto check = [guard, &person, &shown, &output, &failed] {
        AppCore &c = *guard;
        if (!c._receiveMode) {
            failed = true;
            return true;
        }
        // The PIN is held back until the server exists, so the user is not given one that no
        // device could verify yet.
        if (c._discoverableServer && c._pin && c._pin != shown) {
            shown = c._pin;
            // The PIN is this command's to show: the user asked for it here.
            output.out(QStringLiteral("PIN %1").arg(*c._pin));
        }
        // The save question alone is not enough: the wait ends only once the named device is in
        // the trusted store.
        return !person.saved().isEmpty() && TrustedDeviceService::isTrusted(person.saved());
    };
    const bool done = co_await waitUntil(guard, check, std::chrono::seconds(command.timeoutSeconds));
    int code = 1;
    if (done && !failed) {
        output.out(QStringLiteral("Paired with %1, %2").arg(person.saved(), savedAsWords(command.saveAs)));
        code = 0;
    } else if (failed) {
        output.err(QStringLiteral("pair: receive mode could not start (no network, or the port is taken)"));
    } else {
        output.err(QStringLiteral("pair: nobody verified the PIN within %1 s").arg(command.timeoutSeconds));
    }
    // Only a mode this command switched on is switched off. The loop looks up to 100 times, 50 ms
    // apart, so open connections hold the command for about 5 s at most.
    if (!wasOn) {
        // The save may have run inside the sender's /verify, whose reply is
        // still to be written: the server closes its connections forcibly,
        // so it goes only once they are done (bounded).
        for (int i = 0;
             i < 100 && guard && guard->_discoverableServer && guard->_discoverableServer->openConnections() > 0; ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        // Tested again after the waits, during which the core may have gone or receive mode may
        // have been switched off elsewhere.
        if (guard && guard->_receiveMode)
            guard->pairing()._setReceiveMode(false);
    }
    co_return code;
}

// A device in receive mode named `to`, or at address `to` (asked for its
// name when no sweep has seen it).
QCoro::Task<std::optional<QVariantMap>> findInReceiveMode(QPointer<AppCore> core, QString to, bool ownCore)
{
    // Compares `to` with both name and address in the current list. It uses the core without a
    // test, so it may be called only while the core is known to exist.
    const auto lookUp = [core, to]() -> std::optional<QVariantMap> {
        for (const QVariant &entry : std::as_const(core->_nearbyDevices)) {
            const QVariantMap device = entry.toMap();
            if (device.value(kName).toString() == to || device.value(kIp).toString() == to)
                return device;
        }
        return std::nullopt;
    };
    if (std::optional<QVariantMap> found = lookUp())
        co_return found;
    // An address missing from the list is asked directly, which needs no sweep. If it does not
    // answer with status 200, the search ends here.
    if (isAddress(to)) {
        const HttpClientResult reply =
            co_await HttpClient::get(to, PairingService::_pairingPort, QStringLiteral("/discover"),
                                     std::chrono::seconds(3), std::chrono::seconds(3));
        if (reply.ok() && reply.status == 200) {
            std::optional<DeviceEntry> entry =
                DiscoveryService::parseReply(reply.body, to, QString::number(PairingService::_pairingPort));
            co_return entry;
        }
        co_return std::nullopt;
    }
    // A running instance's list is taken as it stands; only a core of the command's own is worth
    // waiting for, since its first sweep may still be going on.
    if (!core || !ownCore)
        co_return std::nullopt;
    co_await firstSweep(*core);
    if (!core)
        co_return std::nullopt;
    co_return lookUp();
}

// Sending side: the window's sender pairing, the PIN from --pin or the
// terminal, the save question answered by --as.
QCoro::Task<int> runPairTo(AppCore &core, const CliCommand &command, CommandOutput &output, bool ownCore)
{
    QPointer<AppCore> guard(&core);
    const std::optional<QVariantMap> device = co_await findInReceiveMode(guard, command.to, ownCore);
    if (!guard)
        co_return 1;
    if (!device) {
        output.err(QStringLiteral("pair: no device %1 in receive mode nearby").arg(command.to));
        co_return 2;
    }
    // Tested here rather than in run, because the search above can take seconds and another
    // pairing command may have started meanwhile.
    if (s_pairing) {
        output.err(QStringLiteral("pair: another pairing command is running"));
        co_return 1;
    }
    const QString name = device->value(kName).toString();
    output.progress(QStringLiteral("Connecting to %1...").arg(name));
    CommandPerson person(core, output, command.saveAs, command.pin);
    // Set by the callback given to the pairing. Success below needs it together with a saved name
    // and a trusted record.
    bool closed = false;
    co_await core.pairing()._pairWithNearby(*device, [&closed] { closed = true; });
    // A failure told by the pairing is reported first, as it is the most exact reason; a missing
    // PIN comes next, and only then the general "was not saved".
    if (!person.failure().isEmpty()) {
        output.err(QStringLiteral("pair: %1").arg(person.failure()));
        co_return 1;
    }
    if (!person.pinGiven()) {
        output.err(QStringLiteral("pair: cancelled, no PIN"));
        co_return 1;
    }
    if (closed && !person.saved().isEmpty() && TrustedDeviceService::isTrusted(person.saved())) {
        output.out(QStringLiteral("Paired with %1, %2").arg(person.saved(), savedAsWords(command.saveAs)));
        co_return 0;
    }
    output.err(QStringLiteral("pair: %1 was not saved").arg(name));
    co_return 1;
}

} // namespace

// Turns true when the command's person is attached, so a `pair --to` that is still looking for its
// device does not count yet.
bool CommandRunner::pairing()
{
    return s_pairing;
}

// Takes the command by value because the coroutine may outlive the caller's object. The inner
// coroutines hold references to this copy, which stays in the frame while they are awaited; `core`
// and `output` remain the caller's to keep alive.
QCoro::Task<int> CommandRunner::run(AppCore &core, CliCommand command, CommandOutput &output, bool ownCore)
{
    switch (command.kind) {
    case CliCommand::Kind::Devices: co_return co_await runDevices(core, command, output, ownCore);
    case CliCommand::Kind::Send: co_return co_await runSend(core, command, output);
    case CliCommand::Kind::Pair:
        // Without --to, this side is the one that shows the PIN. The test for another pairing must
        // come before the call, since runPairReceive attaches its person straight away.
        if (command.to.isEmpty()) {
            if (s_pairing) {
                output.err(QStringLiteral("pair: another pairing command is running"));
                co_return 1;
            }
            co_return co_await runPairReceive(core, command, output);
        }
        co_return co_await runPairTo(core, command, output, ownCore);
    // Kinds that are not commands, such as Help or Window, end here with the status for bad usage.
    default: break;
    }
    output.err(QStringLiteral("not a command"));
    co_return 2;
}

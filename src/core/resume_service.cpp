/*
 * Resumes sends that were cut off, either when asked to or through retries that wait longer each
 * time. The constructor hooks into SendJob and PeerExchanges: a cut schedules a retry in
 * retryLater, whose timer runs attempt, and a failed attempt schedules the next. User resumes and
 * timed retries share attempt, which publishes what is running in m_running, m_resuming and
 * m_runningIp for the other methods. InterruptedSends holds the sends themselves, while m_retries
 * holds just the timing, so a send can outlive its retries.
 */
#include "core/resume_service.h"

#include "core/core_log.h"
#include "core/send_job.h"
#include "net/http_client.h"
#include "pairing/peer_exchanges.h"
#include "pairing/resume_wire.h"
#include "pairing/trusted_device_service.h"
#include "platform/app_clock.h"

#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace {

ResumeService *s_instance = nullptr;

// The line break keeps pairs apart that would otherwise join alike: "pc1" with "a" and "pc" with
// "1a" would both give "pc1a".
QString keyOf(const QString &device, const QString &name)
{
    return device + QLatin1Char('\n') + name;
}

} // namespace

ResumeService::ResumeService(QObject *parent)
    : QObject(parent)
{
    s_instance = this;
    // Sets a flag that the running job reads through givesWay. A resume the user asked for is not
    // background and so keeps going.
    PeerExchanges::onWaiting = [this](const QString &address) {
        if (m_running && m_background && address == m_runningIp && !m_givingWay) {
            qCInfo(lcCore).noquote() << QStringLiteral("a retry gives way to another send to %1").arg(address);
            m_givingWay = true;
        }
    };
    SendJob::onInterrupted = [this](const QString &device, const QString &name) {
        if (automaticRetries)
            retryLater(device, name);
        Q_EMIT interruptedChanged();
    };
}

ResumeService::~ResumeService()
{
    // The hooks are static and capture this, so they must go with the object; if a later instance
    // has replaced them, they are left to it.
    if (s_instance == this) {
        s_instance = nullptr;
        SendJob::onInterrupted = nullptr;
        PeerExchanges::onWaiting = nullptr;
    }
}

ResumeService *ResumeService::instance()
{
    return s_instance;
}

QList<InterruptedSend> ResumeService::interrupted()
{
    return InterruptedSends::all();
}

QCoro::Task<SendOutcome> ResumeService::resume(QString device, QString name)
{
    return attempt(std::move(device), std::move(name), false);
}

// Runs one send from its stored entry. The early returns come before the running state is set, so
// they have nothing to reset.
QCoro::Task<SendOutcome> ResumeService::attempt(QString device, QString name, bool background)
{
    const std::optional<InterruptedSend> entry = InterruptedSends::find(device, name);
    const std::optional<QString> ip = TrustedDeviceService::lastIp(device);
    if (!entry || !TrustedDeviceService::isTrusted(device) || !ip || ip->isEmpty())
        co_return SendOutcome::Unreachable;
    if (!QFileInfo(entry->path).isFile()) {
        InterruptedSends::drop(device, name);
        Q_EMIT interruptedChanged();
        co_return SendOutcome::FailedToRead;
    }
    // The service can be destroyed while the job is awaited; after that, no member may be touched.
    QPointer<ResumeService> self(this);
    m_running = true;
    m_resuming = keyOf(device, name);
    m_runningIp = *ip;
    m_background = background;
    // Cleared for each run, or a retry that gave way earlier would make this one stop too.
    m_givingWay = false;
    Q_EMIT interruptedChanged();
    const SendKind kind = entry->kind == int(SendKind::File) ? SendKind::File : SendKind::Batch;
    SendJob job(kind, SendPeer{device, device, *ip, SendJob::bgPort, true});
    // A retry of its own accord stops for the user's next send to this
    // device and tries again later from where it stopped.
    if (background)
        job.givesWay = [self] { return self && self->m_givingWay; };
    // The file as it is now: a changed one is sent whole (the device sees
    // another fingerprint or size).
    SendItem item = SendItem::file(entry->name, entry->path, QFileInfo(entry->path).size(), entry->source);
    const SendOutcome outcome = co_await job.run(std::move(item));
    if (!self)
        co_return outcome;
    m_running = false;
    m_resuming.clear();
    m_background = false;
    // No entry left means nothing to retry, so the pause count goes with it.
    if (!InterruptedSends::find(device, name))
        m_retries.remove(keyOf(device, name));
    Q_EMIT interruptedChanged();
    co_return outcome;
}

QCoro::Task<int> ResumeService::retryAll()
{
    QPointer<ResumeService> self(this);
    int arrived = 0;
    // The loop walks a returned list, so entries dropped by a resume do not disturb it.
    for (const InterruptedSend &send : interrupted()) {
        const SendOutcome outcome = co_await resume(send.device, send.name);
        if (!self)
            co_return arrived;
        if (outcome == SendOutcome::Sent)
            ++arrived;
    }
    co_return arrived;
}

bool ResumeService::isResuming(const QString &device, const QString &name) const
{
    return m_running && m_resuming == keyOf(device, name);
}

void ResumeService::giveUp(const QString &device, const QString &name)
{
    // Read before the drop, because the discard request below needs its fingerprint.
    const std::optional<InterruptedSend> entry = InterruptedSends::find(device, name);
    m_retries.remove(keyOf(device, name));
    InterruptedSends::drop(device, name);
    Q_EMIT interruptedChanged();
    // The device drops the prefix it kept (when it is not reachable now, it
    // does so at its next decline or replacement, or after 24 hours).
    const std::optional<QString> ip = TrustedDeviceService::lastIp(device);
    if (!entry || !ip || ip->isEmpty())
        return;
    QCoro::connect(HttpClient::send(ResumeWire::discardRequest(*ip, SendJob::bgPort, name, entry->fingerprint)), this,
                   [device, name](const HttpClientResult &reply) {
                       qCInfo(lcCore).noquote()
                           << QStringLiteral("gave up %1 to %2: %3")
                                  .arg(name, device, reply.ok() ? QString::number(reply.status) : reply.errorString);
                   });
}

// Schedules at most one timer per device and name; further calls return while it is pending.
void ResumeService::retryLater(const QString &device, const QString &name)
{
    Retry &retry = m_retries[keyOf(device, name)];
    if (retry.scheduled)
        return;
    const qint64 now = AppClock::nowMs();
    // A cut after an attempt that moved bytes is a new cut: the pauses and
    // the window start over.
    const std::optional<InterruptedSend> entry = InterruptedSends::find(device, name);
    // For example, a cut at 500 bytes after one at 300 resets the count, but another at 500 does
    // not.
    if (entry && entry->sentBytes > retry.sentBytes) {
        retry.attempts = 0;
        retry.sentBytes = entry->sentBytes;
    }
    if (retry.attempts == 0)
        retry.firstCutMs = now;
    // Ends the automatic retries but leaves the interrupted entry, so it can still be resumed by
    // hand.
    if (now - retry.firstCutMs > retryWindow.count()) {
        qCInfo(lcCore).noquote() << QStringLiteral("no more retries of %1 to %2").arg(name, device);
        m_retries.remove(keyOf(device, name));
        return;
    }
    // The pause doubles per attempt up to longestPause: a firstPause of 1000 ms would give 1000,
    // 2000, then 4000. Capping the shift at 20 keeps a long run of attempts from overflowing it.
    const qint64 pause = std::min<qint64>(longestPause.count(), firstPause.count() << std::min(retry.attempts, 20));
    ++retry.attempts;
    retry.scheduled = true;
    qCInfo(lcCore).noquote()
        << QStringLiteral("retrying %1 to %2 in %3 s").arg(name, device).arg(double(pause) / 1000, 0, 'f', 1);
    QTimer::singleShot(std::chrono::milliseconds(pause), this, [this, device, name] {
        Retry &due = m_retries[keyOf(device, name)];
        // Must be cleared before the checks below, since retryLater returns at once while it is
        // set.
        due.scheduled = false;
        // giveUp does not stop the timer, so the entry may be gone by now; the lookup above may
        // also have recreated the record, which is removed again.
        if (!InterruptedSends::find(device, name)) {
            m_retries.remove(keyOf(device, name));
            return;
        }
        if (m_running) {
            qCInfo(lcCore).noquote() << QStringLiteral("a retry of %1 waits for another resume").arg(name);
            retryLater(device, name);
            return;
        }
        // A retry that fails before any byte went (the device still away)
        // is not a cut: it waits again here.
        const std::optional<QString> ip = TrustedDeviceService::lastIp(device);
        if (ip && PeerExchanges::busy(*ip)) {
            qCInfo(lcCore).noquote() << QStringLiteral("a retry of %1 waits: %2 is busy").arg(name, device);
            retryLater(device, name);
            return;
        }
        QCoro::connect(attempt(device, name, true), this, [this, device, name](SendOutcome outcome) {
            // The device would have to ask: only the user resumes it now.
            if (outcome == SendOutcome::Declined) {
                m_retries.remove(keyOf(device, name));
                return;
            }
            // The cut may already have scheduled a retry through onInterrupted; this covers
            // failures that did not.
            if (outcome != SendOutcome::Sent && InterruptedSends::find(device, name)
                && !m_retries.value(keyOf(device, name)).scheduled)
                retryLater(device, name);
        });
    });
}

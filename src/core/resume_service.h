#pragma once

// Interrupted sends, for whoever shows them (the window's "Resume" and
// "Retry all", the command line): the list, resuming one, retrying all, and
// the core's own retries after an unexpected cut. A resume is a new send of
// the same file to the same device: the device answers with the verified
// prefix it kept and only the rest goes (SendJob, ResumeWire).
//
// Automatic retries: after a cut that the app's ending did not cause, the
// send is tried again after `firstPause`, then after twice as long each
// time (at most `longestPause`), until it arrives, is declined or refused,
// or `retryWindow` has passed since the cut; an attempt while the device is
// away fails at its reconnection and only waits longer. An attempt that
// moved bytes before it was cut again starts the pauses over. The entry stays for
// a manual resume until it is 24 hours old.

#include "core/send_outcome.h"
#include "transfer/interrupted_sends.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>

#include <chrono>

class ResumeService : public QObject
{
    Q_OBJECT
public:
    explicit ResumeService(QObject *parent = nullptr);
    ~ResumeService() override;

    // The service of the running core (made with it), or null.
    static ResumeService *instance();

    // Interrupted sends, oldest first.
    static QList<InterruptedSend> interrupted();
    // Offers the file of this interrupted send again to its device.
    // Unreachable when the device or the entry is not known any more;
    // FailedToRead when the file is gone.
    QCoro::Task<SendOutcome> resume(QString device, QString name);
    // Every interrupted send in turn; how many arrived.
    QCoro::Task<int> retryAll();
    // Forgets an interrupted send (the device drops its partial file when it
    // is next declined, replaced or 24 hours old).
    void giveUp(const QString &device, const QString &name);

    // The send being resumed now (by hand or by a retry), if any.
    bool isResuming(const QString &device, const QString &name) const;

    // An unexpected cut of this send: retried later, as described above.
    void retryLater(const QString &device, const QString &name);

    // Whether a cut is retried by itself. A retry holds the device's
    // exchange turn while it runs, so it gives way as soon as another send
    // to that device waits (between two reads of its payload): it stops,
    // keeps what went and is tried again later. It does not start while
    // another exchange holds the device.
    static inline bool automaticRetries = true;
    static inline std::chrono::milliseconds firstPause{5'000};
    static inline std::chrono::milliseconds longestPause{10 * 60'000};
    static inline std::chrono::milliseconds retryWindow{60 * 60'000};

Q_SIGNALS:
    // The list of interrupted sends may have changed.
    void interruptedChanged();

private:
    struct Retry
    {
        qint64 firstCutMs = 0;
        int attempts = 0;
        bool scheduled = false;
        qint64 sentBytes = 0; // what had arrived at the last cut
    };
    QHash<QString, Retry> m_retries; // device + '\n' + name
    bool m_running = false;          // a resume is under way: retries wait their turn
    QString m_resuming;              // its key
    QString m_runningIp;             // the address it goes to
    bool m_background = false;       // it is a retry of the core's own accord
    bool m_givingWay = false;        // another send waits for that address: it stops
    QCoro::Task<SendOutcome> attempt(QString device, QString name, bool background);
};

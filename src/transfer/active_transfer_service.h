#pragma once

// The transfers in flight, in both directions, kept in memory only. The
// sending and receiving pipelines open an entry when the body starts to flow,
// report the bytes moved after each chunk and close it when the transfer
// completes (kept two seconds, shown as "Done") or fails (dropped at once).

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>

class ActiveTransferRecord
{
public:
    ActiveTransferRecord(QString fileName, qint64 fileSize, bool outgoing, QString otherDevice);

    QString fileName;
    qint64 fileSize = 0; // the announced size
    bool outgoing = false;
    QString otherDevice;
    QString sourcePath;  // the file being sent ("" when receiving)
    QDateTime startTime; // AppClock time when opened
    qint64 bytesTransferred = 0;
    bool done = false;

    struct Sample
    {
        qint64 bytes;
        qint64 timeMs; // AppClock::nowMs(): no local-time conversion per piece
    };
    std::vector<Sample> _samples; // about the last two seconds, oldest first

    // `bytes` moved so far in all.
    void update(qint64 bytes);
    double progress() const;      // 0..1
    QString percentLabel() const; // "37%"
    double _speedBytesPerSec() const;
    QString speedLabel() const; // "Done", "Starting...", "2.4 MB/s", "Calculating..."
    QString etaLabel() const;   // "~6s remaining" or ""
};

class ActiveTransferService
{
public:
    static constexpr int kDoneLingerMs = 2000;

    // Called when a transfer starts (the connection page on screen installs it).
    static std::function<void()> onTransferStarted;
    // Called when a transfer fails (fail), with the entry as it was; the
    // window's desktop notices install it.
    static std::function<void(const ActiveTransferRecord &)> onTransferFailed;

    // Opens an entry and gives its key "{ms}_{s|r}_{hash}". `sourcePath`:
    // the file a send reads from, which its failed record points at.
    static QString start(const QString &fileName, const QString &otherDevice, bool outgoing, qint64 fileSize,
                         const QString &sourcePath = QString());
    // Marks the entry done and removes it two seconds later.
    static void complete(const QString &key);
    // Removes the entry at once.
    static void fail(const QString &key);
    // Removes the entry at once without telling anyone: another transfer of
    // the same file took over from it.
    static void drop(const QString &key);
    // Reports progress; an entry that is gone is skipped.
    static void update(const QString &key, qint64 bytes);
    // The entry under `key`, or null (valid until the registry changes).
    static ActiveTransferRecord *find(const QString &key);
    // Copies of the peer's entries, in the order they were opened.
    static QList<ActiveTransferRecord> getForDevice(const QString &otherDevice);
    // The app is ending: removes every entry not yet done and gives them, in
    // the order they were opened, for their failed records. Their pipelines
    // may still be told of the end later and must not record them again
    // (wasAbandoned).
    static QList<ActiveTransferRecord> abandonAll();
    // Whether `key` was taken by abandonAll.
    static bool wasAbandoned(const QString &key);

    static void resetForTest();

private:
    // Insertion order is kept by a sequence number beside the key.
    struct Entry
    {
        quint64 seq;
        ActiveTransferRecord record;
    };
    static std::map<QString, Entry> _transfers;
    static quint64 _nextSeq;
    static QStringList _abandoned;
};

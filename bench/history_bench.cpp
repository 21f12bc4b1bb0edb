// Cost of adding a history record for a peer that already holds 10,000
// records, with its coalesced save reaching the preferences store (SQLite on
// a temporary file, durable writes).
//
// Baselines in the same run: writing the same array text straight to the
// store (the floor: every save writes the peer's whole array), and encoding
// all records afresh before that write (what a save costs without the cached
// per-record JSON).
//
//   history_bench [existing records] [rounds]

#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "storage/transfer_record.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

const QString kPeer = QStringLiteral("Pixel of Ann");

TransferRecord makeRecord(int i, const QDateTime &base)
{
    TransferRecord r;
    r.fileName = QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
    r.filePath = QStringLiteral("/home/user/Pictures/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
    r.fileSize = 1000000 + i;
    r.sent = (i % 2) == 0;
    r.otherDevice = kPeer;
    r.time = base.addMSecs(qint64(i) * 1000);
    return r;
}

struct Stats
{
    double median = 0;
    double mean = 0;
    double max = 0;
};

Stats stats(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    s.max = v.back();
    return s;
}

double usSince(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1000.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int existing = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 200;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    PreferencesStore::open(dir.filePath(QStringLiteral("prefs.sqlite")));

    const QDateTime base = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::LocalTime);
    QList<TransferRecord> seed;
    seed.reserve(existing);
    for (int i = existing - 1; i >= 0; --i) // newest first, as stored
        seed.append(makeRecord(i, base));
    QByteArray seedJson("[");
    for (const TransferRecord &r : seed) {
        if (seedJson.size() > 1)
            seedJson.append(',');
        seedJson.append(r.toJson());
    }
    seedJson.append(']');
    PreferencesStore::setString(TransferHistory::keyPrefix + kPeer, QString::fromUtf8(seedJson));

    // The peer's history is not loaded: the first save merges it in.
    int writes = 0;
    QElapsedTimer saveTimer;
    std::vector<double> saveUs;
    TransferHistory::setStoreWriteHookForTest([&](const QString &) {
        ++writes;
        saveUs.push_back(usSince(saveTimer));
    });

    std::vector<double> addUs;   // add() itself
    std::vector<double> totalUs; // add() and its save in the store
    std::vector<double> firstUs;
    for (int i = 0; i < rounds + 1; ++i) {
        const TransferRecord r = makeRecord(existing + i, base);
        QElapsedTimer total;
        total.start();
        TransferHistory::add(r);
        const double added = usSince(total);
        const int before = writes;
        saveTimer.start();
        while (writes == before)
            QCoreApplication::processEvents();
        if (i == 0) {
            firstUs.push_back(usSince(total));
            saveUs.clear();
            continue;
        }
        addUs.push_back(added);
        totalUs.push_back(usSince(total));
    }
    const qsizetype held = TransferHistory::records().size();

    // A burst of adds in one turn of the event loop: one write.
    const int burst = 1000;
    writes = 0;
    QElapsedTimer burstTimer;
    burstTimer.start();
    for (int i = 0; i < burst; ++i)
        TransferHistory::add(makeRecord(existing + rounds + 1 + i, base));
    saveTimer.start();
    while (writes == 0)
        QCoreApplication::processEvents();
    const double burstTotal = usSince(burstTimer);
    const int burstWrites = writes;

    // Baselines: the bare store write of a same-sized array, and encoding every
    // record afresh before it.
    const QList<TransferRecord> all = TransferHistory::records();
    QByteArray sameSize("[");
    for (qsizetype i = 0; i < held; ++i) {
        if (i)
            sameSize.append(',');
        sameSize.append(all[i].toJson());
    }
    sameSize.append(']');
    std::vector<double> storeUs;
    std::vector<double> encodeUs;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer t;
        t.start();
        PreferencesStore::setString(QStringLiteral("bench_plain"), QString::fromUtf8(sameSize));
        storeUs.push_back(usSince(t));

        t.start();
        QByteArray fresh("[");
        for (qsizetype k = 0; k < held; ++k) {
            if (k)
                fresh.append(',');
            fresh.append(all[k].toJson());
        }
        fresh.append(']');
        PreferencesStore::setString(QStringLiteral("bench_plain"), QString::fromUtf8(fresh));
        encodeUs.push_back(usSince(t));
    }

    const Stats add = stats(addUs);
    const Stats total = stats(totalUs);
    const Stats save = stats(saveUs);
    const Stats store = stats(storeUs);
    const Stats encode = stats(encodeUs);
    std::printf("history_bench: peer with %d stored records (%.1f MB array), %d rounds\n", existing,
                double(seedJson.size()) / 1048576.0, rounds);
    std::printf("  first add (merges the stored array, then saves): %.0f us\n", firstUs.front());
    std::printf("  add() alone:            median %8.1f us  mean %8.1f us  max %8.1f us\n", add.median, add.mean,
                add.max);
    std::printf("  add() + coalesced save: median %8.1f us  mean %8.1f us  max %8.1f us\n", total.median, total.mean,
                total.max);
    std::printf("  the save alone:         median %8.1f us  mean %8.1f us\n", save.median, save.mean);
    std::printf("  baseline, store write of the same text:        median %8.1f us  (save / baseline %.2f)\n",
                store.median, save.median / store.median);
    std::printf("  baseline, encode every record + store write:   median %8.1f us  (save / baseline %.2f)\n",
                encode.median, save.median / encode.median);
    std::printf("  burst of %d adds in one turn: %d write(s), %.1f us per add in all\n", burst, burstWrites,
                burstTotal / burst);
    std::printf("  records in memory at the end: %lld\n", static_cast<long long>(TransferHistory::records().size()));
    return 0;
}

// Disk work off the UI thread: copies that never replace a file and leave
// nothing behind on failure, and syncs of open descriptors.

#include "coro_test.h"

#include "platform/background_file_writer.h"
#include "platform/blocking_file_work.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>

namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 251) & 0xff);
    return out;
}

bool write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestBlockingFileWork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copies_data()
    {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("empty") << qsizetype(0);
        QTest::newRow("one byte") << qsizetype(1);
        QTest::newRow("3 MiB and a bit") << qsizetype((3 << 20) + 13);
    }

    void copies()
    {
        QFETCH(qsizetype, size);
        QTemporaryDir dir;
        const QString source = dir.filePath("source.bin");
        const QString target = dir.filePath("copy.bin");
        QVERIFY(write(source, pattern(size)));
        bool ok = false;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { ok = co_await BlockingFileWork::copyToNew(source, target); }));
        QVERIFY(ok);
        QCOMPARE(read(target), pattern(size));
    }

    void refusesAndLeavesNothing()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath("source.bin");
        const QString existing = dir.filePath("existing.bin");
        QVERIFY(write(source, pattern(1000)));
        QVERIFY(write(existing, "keep me"));
        struct Case
        {
            QString source, target;
        };
        const Case cases[] = {
            {source, existing},                               // never replaces a file
            {dir.filePath("missing.bin"), dir.filePath("a")}, // nothing to copy
            {source, dir.filePath("no/such/folder/b")},       // nowhere to put it
        };
        for (const Case &c : cases) {
            bool ok = true;
            QVERIFY(
                wn::runCoro([&]() -> QCoro::Task<> { ok = co_await BlockingFileWork::copyToNew(c.source, c.target); }));
            QVERIFY2(!ok, qPrintable(c.target));
        }
        QCOMPARE(read(existing), QByteArray("keep me"));
        QVERIFY(!QFile::exists(dir.filePath("a")));
    }

    // A file's first bytes, read on a worker thread and handed over in
    // order; a file shorter than asked, or none, is a failure.
    void readsPrefix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("whole");
        constexpr qint64 kSize = (3 << 20) + 13;
        QTest::newRow("the whole file") << "f.bin" << kSize << true;
        QTest::newRow("a prefix off the pieces") << "f.bin" << qint64((1 << 20) + 7) << true;
        QTest::newRow("nothing") << "f.bin" << qint64(0) << true;
        QTest::newRow("more than the file holds") << "f.bin" << kSize + 1 << false;
        QTest::newRow("no such file") << "missing.bin" << qint64(10) << false;
    }

    void readsPrefix()
    {
        QFETCH(QString, name);
        QFETCH(qint64, length);
        QFETCH(bool, whole);
        QTemporaryDir dir;
        const QByteArray content = pattern((3 << 20) + 13);
        QVERIFY(write(dir.filePath("f.bin"), content));
        QByteArray seen;
        bool onCallingThread = false;
        QThread *const caller = QThread::currentThread();
        bool ok = !whole;
        // Named, not a temporary in the co_await expression (GCC 12).
        const std::function<void(QByteArrayView)> see = [&](QByteArrayView piece) {
            onCallingThread |= QThread::currentThread() == caller;
            seen.append(piece);
        };
        const QString path = dir.filePath(name);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { ok = co_await BlockingFileWork::readPrefix(path, length, see); }));
        QCOMPARE(ok, whole);
        QVERIFY(!onCallingThread);
        if (whole)
            QCOMPARE(seen, content.first(length));
    }

    void syncs()
    {
        QTemporaryDir dir;
        QFile f(dir.filePath("s.bin"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(pattern(4096)) == 4096 && f.flush());
        bool ok = false, bad = true;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            ok = co_await BlockingFileWork::sync(f.handle());
            bad = co_await BlockingFileWork::sync(-1);
        }));
        QVERIFY(ok);
        QVERIFY(!bad);
    }

    // Syncs of one folder asked for while one runs share the next one:
    // eight files published at once wait for two syncs of their folder at
    // most, and every caller gets its answer.
    void folderSyncsAskedTogetherShare()
    {
        QTemporaryDir dir;
        const QString folder = dir.path();
        const quint64 before = BlockingFileWork::folderSyncsStarted();
        int done = 0;
        const auto syncOnce = [&folder, &done]() -> QCoro::Task<> {
            co_await BlockingFileWork::syncFolder(folder);
            ++done;
        };
        for (int i = 0; i < 8; ++i)
            syncOnce();
        QTRY_COMPARE(done, 8);
        QVERIFY(BlockingFileWork::folderSyncsStarted() - before <= 2);
        // One asked for later gets a sync of its own.
        syncOnce();
        QTRY_COMPARE(done, 9);
        QVERIFY(BlockingFileWork::folderSyncsStarted() - before <= 3);
    }

    // Appends on the writer's thread land in order after the kept prefix,
    // whatever sizes they come in: whole blocks (straight to the disk where
    // the file system takes that), a tail that is not one, and a start that
    // is not aligned (then every write is an ordinary one). What lay past
    // the start is overwritten.
    void backgroundWrites_data()
    {
        QTest::addColumn<qsizetype>("kept");
        QTest::addColumn<QList<qsizetype>>("chunks");
        const qsizetype mib = qsizetype(1) << 20;
        QTest::newRow("pieces and a tail") << qsizetype(0) << QList<qsizetype>{mib, mib, mib, 12345};
        QTest::newRow("odd chunks across blocks") << qsizetype(0) << QList<qsizetype>{100, mib, 5 * mib + 7, 1, 4096};
        QTest::newRow("after a kept prefix") << 2 * mib << QList<qsizetype>{mib, 3 * mib + 10};
        QTest::newRow("unaligned start") << qsizetype(1000) << QList<qsizetype>{mib, mib, 999};
        QTest::newRow("nothing") << qsizetype(0) << QList<qsizetype>{};
    }

    void backgroundWrites()
    {
        QFETCH(qsizetype, kept);
        QFETCH(QList<qsizetype>, chunks);
        QTemporaryDir dir;
        const QString path = dir.filePath("partial.bin");
        // The prefix, then stale bytes past it that the writes replace.
        QByteArray expected = pattern(kept);
        QVERIFY(write(path, expected + QByteArray(3 << 20, 'x')));
        QFile resized(path);
        QVERIFY(resized.resize(kept));

        BackgroundFileWriter writer(path, kept);
        QVERIFY(writer.ok());
        // The inspector sees the appended bytes, in order, on its own thread.
        QByteArray seen;
        writer.setInspector([&seen](QByteArrayView bytes) { seen.append(bytes); });
        bool finished = false;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            qsizetype at = 0;
            for (const qsizetype size : chunks) {
                co_await writer.room();
                const QByteArray chunk = pattern(at + size).mid(at);
                if (!writer.append(chunk))
                    co_return;
                expected += chunk;
                at += size;
            }
            finished = co_await writer.finishAsync();
        }));
        QVERIFY(finished);
        QCOMPARE(read(path), expected);
        QCOMPARE(seen, expected.mid(kept));
    }

    // Bytes put into the writer's own room and then appended from there are
    // written once, in order with copied ones; room that was filled and
    // never appended (a piece whose tag failed) is no part of the file, and
    // room is only given where the bytes fit in the block being gathered.
    void placedBytes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("placed.bin");
        QVERIFY(write(path, QByteArray()));
        constexpr qsizetype B = BackgroundFileWriter::kBlockBytes;
        BackgroundFileWriter writer(path, 0);
        QVERIFY(writer.ok());
        QByteArray seen;
        writer.setInspector([&seen](QByteArrayView bytes) { seen.append(bytes); });
        QByteArray expected;
        const QByteArray source = pattern(4 * B);
        qsizetype at = 0;
        const auto place = [&](qsizetype size, bool keep) {
            char *room = writer.spaceFor(size);
            if (!room)
                return false;
            std::memcpy(room, source.constData() + at, size_t(size));
            if (!keep) {
                std::memset(room, 'X', size_t(size));
                return true;
            }
            expected += source.mid(at, size);
            at += size;
            return writer.append(QByteArrayView(room, size));
        };
        const auto copy = [&](qsizetype size) {
            expected += source.mid(at, size);
            const bool ok = writer.append(source.mid(at, size));
            at += size;
            return ok;
        };
        bool finished = false;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await writer.room();
            if (!place(B, true)) // a whole block where it lies
                co_return;
            co_await writer.room();
            if (!copy(1000) || !place(5000, false) || !place(7000, true) || !copy(B - 8000))
                co_return;
            co_await writer.room();
            if (writer.spaceFor(B + 1) || !place(B, true) || !place(1, false))
                co_return;
            finished = co_await writer.finishAsync();
        }));
        QVERIFY(finished);
        QCOMPARE(expected.size(), 3 * B);
        QVERIFY(read(path) == expected);
        QVERIFY(seen == expected);
        QVERIFY(!expected.contains(QByteArray(64, 'X')));
    }

    // A write that fails (here: no room on the device) stops the writer: the
    // failure is reported with the system's reason by finish(), and nothing
    // more is taken.
    void backgroundWriteFailure()
    {
        if (!QFile::exists("/dev/full"))
            QSKIP("no /dev/full here");
        BackgroundFileWriter writer(QStringLiteral("/dev/full"), 0);
        QVERIFY(writer.ok());
        const QByteArray block = pattern(BackgroundFileWriter::kBlockBytes);
        QVERIFY(writer.append(block));
        QVERIFY(!writer.finish());
        QVERIFY(!writer.ok());
        QVERIFY2(writer.errorString().contains("space", Qt::CaseInsensitive), qPrintable(writer.errorString()));
        QVERIFY(!writer.append(block));
    }
};

QTEST_GUILESS_MAIN(TestBlockingFileWork)
#include "test_blocking_file_work.moc"

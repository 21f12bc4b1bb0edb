// Disk work off the UI thread: copies that never replace a file and leave
// nothing behind on failure, and syncs of open descriptors.

#include "coro_test.h"

#include "platform/blocking_file_work.h"

#include <QFile>
#include <QTemporaryDir>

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
};

QTEST_GUILESS_MAIN(TestBlockingFileWork)
#include "test_blocking_file_work.moc"

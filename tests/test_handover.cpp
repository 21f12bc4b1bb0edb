// Files handed to the app from the desktop: the single-instance socket that
// lets a later start pass its files to the running one, and the checks every
// handed-in path goes through before it is carried.

#include "app/toast_service.h"
#include "platform/single_instance.h"
#include "ui/carried/carried_files.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <functional>
#include <thread>

class TestHandover : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void laterStartHandsOverAndRunningOneReceives();
    void staleSocketFileDoesNotBlockAStart();
    void runningInstanceThatDoesNotAnswerIsReported();
    void badMessagesAreDroppedAndServingGoesOn_data();
    void badMessagesAreDroppedAndServingGoesOn();

    void checkSortsPaths();
    void carryToastsLeftOutFilesAndKeepsListWhenNoneIsSendable();
    void carryUrlsTakesLocalFilesOnly();

private:
    QString socketPath() const { return m_dir.filePath(QStringLiteral("wispernest.sock")); }
    QTemporaryDir m_dir;
};

namespace {

// A later start runs before its event loop and blocks; here it runs on a
// worker thread so the listening side's loop can answer it.
QFuture<SingleInstance::Outcome> startLater(const QString &name, const QStringList &message)
{
    return QtConcurrent::run([name, message] {
        SingleInstance later(name);
        return later.claimOrHandOver(message, 5000);
    });
}

QByteArray frame(quint32 length, const QByteArray &body)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(length, out.data());
    return out + body;
}

QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out.append(args.at(0).toStringList().join(QLatin1Char('|')));
    return out;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Runs `work` on a thread of its own that has given up root's power to read
// past permission bits (capabilities belong to a thread on Linux), so that a
// file without read permission is as unreadable to it as to anyone. False,
// without running `work`, where that cannot be done.
bool runWithoutReadOverride(const std::function<void()> &work)
{
#ifdef Q_OS_LINUX
    bool dropped = false;
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            // access(), which tells readable files apart, uses the permitted set for root.
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
            data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
            data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
        }
        if (::syscall(SYS_capset, &header, data) != 0)
            return;
        dropped = true;
        work();
    });
    worker.join();
    return dropped;
#else
    Q_UNUSED(work);
    return false;
#endif
}

} // namespace

void TestHandover::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
}

void TestHandover::init()
{
    QLocalServer::removeServer(socketPath());
    CarriedFiles::resetForTest();
    ToastService::instance()->clear();
}

void TestHandover::laterStartHandsOverAndRunningOneReceives()
{
    SingleInstance first(socketPath());
    QSignalSpy received(&first, &SingleInstance::received);
    QCOMPARE(first.claimOrHandOver({}), SingleInstance::Outcome::Listening);
    QVERIFY(first.isListening());
#ifdef Q_OS_UNIX
    // The socket is the user's alone.
    struct stat st
    { };
    QCOMPARE(::stat(QFile::encodeName(socketPath()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0077, 0u);
#endif

    const QStringList files = {QStringLiteral("/home/ann/photo one.jpg"), QStringLiteral("/tmp/é-report.pdf")};
    QFuture<SingleInstance::Outcome> later = startLater(socketPath(), files);
    QTRY_VERIFY_WITH_TIMEOUT(later.isFinished(), 10000);
    QCOMPARE(later.result(), SingleInstance::Outcome::HandedOver);
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).toStringList(), files);

    // A start with no files still reaches it (it only raises the window).
    later = startLater(socketPath(), {});
    QTRY_VERIFY_WITH_TIMEOUT(later.isFinished(), 10000);
    QCOMPARE(later.result(), SingleInstance::Outcome::HandedOver);
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.at(1).at(0).toStringList(), QStringList());
}

void TestHandover::staleSocketFileDoesNotBlockAStart()
{
#ifndef Q_OS_UNIX
    QSKIP("socket files are a Unix matter");
#else
    // A socket file whose owner is gone, as a crashed instance leaves it.
    const QByteArray path = QFile::encodeName(socketPath());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    QVERIFY(size_t(path.size()) < sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ::close(fd);
    QVERIFY(QFile::exists(socketPath()));

    SingleInstance fresh(socketPath());
    QSignalSpy received(&fresh, &SingleInstance::received);
    QCOMPARE(fresh.claimOrHandOver({QStringLiteral("/a")}, 2000), SingleInstance::Outcome::Listening);

    QFuture<SingleInstance::Outcome> later = startLater(socketPath(), {QStringLiteral("/b")});
    QTRY_VERIFY_WITH_TIMEOUT(later.isFinished(), 10000);
    QCOMPARE(later.result(), SingleInstance::Outcome::HandedOver);
    QCOMPARE(messagesOf(received), QStringList{QStringLiteral("/b")});
#endif
}

void TestHandover::runningInstanceThatDoesNotAnswerIsReported()
{
    // Something listens (the kernel accepts the connection) but never
    // answers: the later start must neither hang nor listen in its place.
    QLocalServer silent;
    QVERIFY(silent.listen(socketPath()));
    SingleInstance later(socketPath());
    QCOMPARE(later.claimOrHandOver({QStringLiteral("/a")}, 300), SingleInstance::Outcome::NoAnswer);
    QVERIFY(!later.isListening());
    QVERIFY(silent.isListening());
}

void TestHandover::badMessagesAreDroppedAndServingGoesOn_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray list = R"(["/a","/b"])";
    QTest::newRow("oversized length") << frame(quint32(SingleInstance::kMaxMessageBytes + 1), "[]");
    QTest::newRow("huge length") << frame(0xFFFFFFFFu, QByteArray());
    QTest::newRow("not json") << frame(9, "not json!");
    QTest::newRow("json object") << frame(8, R"({"a":1})"
                                             " ");
    QTest::newRow("number in list") << frame(9, R"(["/a",42])");
    QTest::newRow("bytes after message") << frame(quint32(list.size()), list) + "xx";
    QTest::newRow("short header then close") << QByteArray("\x00\x00", 2);
    QTest::newRow("body cut short then close") << frame(100, R"(["/a")");
}

void TestHandover::badMessagesAreDroppedAndServingGoesOn()
{
    QFETCH(QByteArray, bytes);
    SingleInstance first(socketPath());
    QSignalSpy received(&first, &SingleInstance::received);
    QVERIFY(first.listen());

    QLocalSocket bad;
    QSignalSpy closed(&bad, &QLocalSocket::disconnected);
    bad.connectToServer(socketPath());
    QVERIFY(bad.waitForConnected(2000));
    bad.write(bytes);
    bad.flush();
    const bool truncated = QByteArray(QTest::currentDataTag()).endsWith("then close");
    if (truncated)
        bad.disconnectFromServer();
    QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), 3000);
    QCOMPARE(bad.readAll(), QByteArray()); // no "ok"
    QCOMPARE(received.size(), 0);

    // The next, well-formed hand-over is served.
    QFuture<SingleInstance::Outcome> later = startLater(socketPath(), {QStringLiteral("/ok")});
    QTRY_VERIFY_WITH_TIMEOUT(later.isFinished(), 10000);
    QCOMPARE(later.result(), SingleInstance::Outcome::HandedOver);
    QCOMPARE(messagesOf(received), QStringList{QStringLiteral("/ok")});
}

void TestHandover::checkSortsPaths()
{
#ifndef Q_OS_UNIX
    QSKIP("uses a named pipe and Unix permissions");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    const QString locked = dir.filePath(QStringLiteral("locked.pdf"));
    const QString folder = dir.filePath(QStringLiteral("album"));
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    const QString link = dir.filePath(QStringLiteral("photo-link.jpg"));
    writeFile(photo, "jpeg bytes");
    writeFile(empty, QByteArray());
    writeFile(locked, "pdf");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(QFile::link(photo, link));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));

    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const QStringList given{
        photo,
        QStringLiteral("photo.jpg"),            // relative: the same file again
        QStringLiteral("./album/../photo.jpg"), // another spelling of it
        link,                                   // through a link
        QUrl::fromLocalFile(empty).toString(),  // a file: URL
        dir.filePath(QStringLiteral("gone.png")),
        folder + QLatin1Char('/'),
        locked,
        fifo,
        QString(),
    };
    CarriedFiles::Checked checked;
    // Root reads past permission bits: the unreadable file shows as such to
    // root only without that power; where it cannot be given up, root sees
    // the file as sendable.
    bool root = false;
    if (::geteuid() == 0)
        root = !runWithoutReadOverride([&] { checked = CarriedFiles::check(given); });
    if (::geteuid() != 0 || root)
        checked = CarriedFiles::check(given);
    QDir::setCurrent(previous);

    QList<PickedFile> expected = {{photo, QStringLiteral("photo.jpg")}, {empty, QStringLiteral("empty.txt")}};
    QStringList problems = {QStringLiteral("Cannot send gone.png: not found"),
                            QStringLiteral("Cannot send album: is a folder")};
    if (root)
        expected.append({locked, QStringLiteral("locked.pdf")});
    else
        problems.append(QStringLiteral("Cannot send locked.pdf: cannot be read"));
    problems.append(QStringLiteral("Cannot send pipe: cannot be read"));
    QCOMPARE(checked.files, expected);
    QCOMPARE(checked.problems, problems);
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
#endif
}

void TestHandover::carryToastsLeftOutFilesAndKeepsListWhenNoneIsSendable()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a.txt"));
    const QString b = dir.filePath(QStringLiteral("b.txt"));
    writeFile(a, "a");
    writeFile(b, "b");
    ToastService *toasts = ToastService::instance();
    QSignalSpy changed(CarriedFiles::instance(), &CarriedFiles::changed);

    QCOMPARE(CarriedFiles::carry({a, dir.filePath(QStringLiteral("x.txt"))}), 1);
    QCOMPARE(CarriedFiles::instance()->paths(), QStringList{a});
    QCOMPARE(toasts->count(), 1);
    QCOMPARE(toasts->data(toasts->index(0), ToastService::MessageRole).toString(),
             QStringLiteral("Cannot send x.txt: not found"));
    QCOMPARE(changed.size(), 1);

    // Nothing sendable: the carried list stays; five problems make three
    // toasts naming files and one counting the rest.
    toasts->clear();
    QStringList missing;
    for (int i = 1; i <= 5; ++i)
        missing.append(dir.filePath(QStringLiteral("m%1.txt").arg(i)));
    QCOMPARE(CarriedFiles::carry(missing), 0);
    QCOMPARE(CarriedFiles::instance()->paths(), QStringList{a});
    QCOMPARE(toasts->count(), 4);
    QCOMPARE(toasts->data(toasts->index(3), ToastService::MessageRole).toString(),
             QStringLiteral("Cannot send 2 more files"));

    // A later hand-in replaces the list.
    QCOMPARE(CarriedFiles::carry({b, a}), 2);
    QCOMPARE(CarriedFiles::instance()->paths(), (QStringList{b, a}));
    QCOMPARE(CarriedFiles::instance()->count(), 2);
}

void TestHandover::carryUrlsTakesLocalFilesOnly()
{
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a b.txt"));
    writeFile(a, "a");
    QCOMPARE(CarriedFiles::instance()->carryUrls(
                 {QUrl::fromLocalFile(a), QUrl(QStringLiteral("https://example.org/notes.txt?x=1"))}),
             1);
    QCOMPARE(CarriedFiles::instance()->paths(), QStringList{a});
    QCOMPARE(ToastService::instance()->data(ToastService::instance()->index(0), ToastService::MessageRole).toString(),
             QStringLiteral("Cannot send notes.txt: not found"));
}

QTEST_GUILESS_MAIN(TestHandover)
#include "test_handover.moc"

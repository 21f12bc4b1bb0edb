// The commands on the single-instance socket, on a real local socket: the
// old hand-over of files still answers "ok", a command streams its lines and
// ends with its exit status, a send goes to a stand-in peer on loopback, and
// a later start that meets an older instance says so.

#include "cli/command_client.h"
#include "service_state_reset.h"
#include "cli/command_protocol.h"
#include "cli/command_server.h"
#include "core/app_core.h"
#include "core/send_job.h"
#include "pairing/demoted_device_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/secret_key_store.h"
#include "pairing/session_pair.h"
#include "pairing/transfer_acceptance_service.h"
#include "pairing/trusted_device_service.h"
#include "platform/preferences_store.h"
#include "platform/single_instance.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/active_transfer_service.h"

#include "send_stand_in.h"

#include <QDir>
#include <QFile>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

namespace {

// What a later start reads: every reply line, until the instance closes.
struct Replies
{
    QList<QJsonObject> lines;
    // Tells a start that reached nobody from one whose connection closed without a line.
    bool opened = false;

    // Only the last line counts: a reply that is empty, or that ends with a line carrying no
    // status, gives -1, which no test here expects.
    int exitCode() const { return lines.isEmpty() ? -1 : lines.last().value(CommandProtocol::Exit).toInt(-1); }
    // Picks lines by the key they carry and keeps their order. A value that is not a string still
    // counts, as an empty entry.
    QStringList of(QLatin1StringView kind) const
    {
        QStringList out;
        for (const QJsonObject &line : lines)
            if (line.contains(kind))
                out.append(line.value(kind).toString());
        return out;
    }
};

// A later start on a worker thread (it blocks, the instance's loop runs
// here): sends `command` and reads to the end.
QFuture<Replies> later(const QString &name, const QJsonObject &command)
{
    // The name and command are captured by copy, because the worker goes on after this function
    // has returned. The socket is opened, read and destroyed on that one thread.
    return QtConcurrent::run([name, command] {
        Replies replies;
        SingleInstance start(name);
        const std::unique_ptr<QLocalSocket> socket = start.openCommand(command, 5000);
        if (!socket)
            return replies;
        replies.opened = true;
        QByteArray buffer;
        // A wait can fail because the instance closed while bytes are still buffered, so those
        // keep the loop going. With nothing buffered, it ends after ten seconds of silence.
        while (socket->waitForReadyRead(10000) || socket->bytesAvailable() > 0) {
            buffer += socket->readAll();
            if (socket->state() != QLocalSocket::ConnectedState)
                break;
        }
        // Takes what arrived between the last read and the close.
        buffer += socket->readAll();
        // Split only once everything is read, so a line that came in two pieces is parsed whole.
        // The empty piece after the last newline is skipped.
        for (const QByteArray &line : buffer.split('\n'))
            if (!line.isEmpty())
                replies.lines.append(QJsonDocument::fromJson(line).object());
        return replies;
    });
}

// The frame a later start sends for a command line. Relative file names are looked up against cwd,
// so rows that send files have to give it.
QJsonObject run(const QStringList &args, const QString &cwd = QString())
{
    return {{CommandProtocol::Command, CommandProtocol::Run},
            {CommandProtocol::Args, QJsonArray::fromStringList(args)},
            {CommandProtocol::Cwd, cwd}};
}

template <typename T>
T waitFor(QFuture<T> future)
{
    // Keeps this thread's event loop turning while the worker blocks. Calling result() straight
    // away would stop the instance and server that live here, and the worker would wait for an
    // answer that cannot come.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 20000))
        qFatal("the later start did not finish");
    return future.result();
}

} // namespace

class TestCommandChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void handOverOfFilesStillAnswersOk();
    void commandsEndWithTheirStatus_data();
    void commandsEndWithTheirStatus();
    void devicesListsSavedDevicesWithOnlineState();
    void sendGivesOneLinePerFile_data();
    void sendGivesOneLinePerFile();
    void sendTextToSavedDevice();
    void quitAnswersThenEndsTheProcess();
    void laterStartMeetsNobodyOrAnOlderInstance();

private:
    // The same path in every test, so an instance must be gone before the next init() listens.
    QString socketPath() const { return m_dir.filePath(QStringLiteral("wispernest.sock")); }
    QString writeFile(const QString &name, const QByteArray &bytes);

    // Lives as long as the test object, while m_root names a new numbered folder in it for every
    // run.
    QTemporaryDir m_dir;
    QString m_root;
    int m_run = 0;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<AppCore> m_core;
    // Built from references to the core and the instance. It is declared after both, so it is also
    // destroyed before them.
    std::unique_ptr<CommandServer> m_server;
    std::unique_ptr<StandInPeer> m_peer;
};

void TestCommandChannel::initTestCase()
{
    // Points the standard paths at test locations, away from the user's own data.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
}

void TestCommandChannel::init()
{
    // Runs before every data row too, so the folders are 1, 2, 3 and so on, and no row sees the
    // files of another.
    m_root = m_dir.filePath(QString::number(++m_run));
    QDir().mkpath(m_root);
    PreferencesStore::resetForTest();
    PreferencesStore::open(m_root + "/prefs.sqlite");
    SaveLocationService::setFilesPath(m_root + "/files");
    SaveLocationService::setMediaPath(m_root + "/media");
    resetDeviceAndTransferState();

    m_peer = std::make_unique<StandInPeer>();
    SendJob::bgPort = m_peer->server.port();
    SendJob::ownNameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo"); };
    SendJob::ownAddressSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("127.0.0.1"); };

    AppCore::Options options;
    // The core neither serves nor watches the network; tests write the devices and addresses they
    // need straight into it.
    options.startServers = false;
    options.watchConnectivity = false;
    options.nameSource = []() -> QCoro::Task<QString> { co_return QStringLiteral("Oslo"); };
    options.networkSource = []() -> QCoro::Task<QVariantMap> { co_return QVariantMap{}; };
    m_core = std::make_unique<AppCore>(options);
    m_instance = std::make_unique<SingleInstance>(socketPath());
    QVERIFY(m_instance->listen());
    m_server = std::make_unique<CommandServer>(*m_core, *m_instance);
    // Starts every test without a quit hook; the quit test sets its own.
    CommandServer::onQuit = nullptr;
}

void TestCommandChannel::cleanup()
{
    // The server goes first, since it was given references to the instance and the core.
    m_server.reset();
    m_instance.reset();
    m_core.reset();
    m_peer->release.open();
    // Delivers events that were queued by now, while the peer still exists.
    QCoreApplication::sendPostedEvents();
    m_peer.reset();
    // These settings are static and outlive the objects of one test, so they must not keep
    // pointing at a peer that is gone.
    SendJob::bgPort = 4569;
    SendJob::ownNameSource = nullptr;
    SendJob::ownAddressSource = nullptr;
    CommandServer::onQuit = nullptr;
    ActiveTransferService::resetForTest();
    TransferHistory::resetForTest();
    PreferencesStore::resetForTest();
}

QString TestCommandChannel::writeFile(const QString &name, const QByteArray &bytes)
{
    const QString path = m_root + QLatin1Char('/') + name;
    QFile file(path);
    // A short write counts as a failure too. QVERIFY returns without a value and so does not fit a
    // function that returns a path; qFatal ends the run instead.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void TestCommandChannel::handOverOfFilesStillAnswersOk()
{
    // Set up before the worker starts, so the signal cannot be missed.
    QSignalSpy received(m_instance.get(), &SingleInstance::received);
    const QString name = socketPath();
    QFuture<bool> handed = QtConcurrent::run([name] {
        SingleInstance start(name);
        return start.sendToRunning({QStringLiteral("/tmp/a.jpg")}, 5000);
    });
    QVERIFY(waitFor(handed));
    QCOMPARE(received.size(), 1);
    QCOMPARE(received.first().at(0).toStringList(), QStringList{QStringLiteral("/tmp/a.jpg")});
}

void TestCommandChannel::commandsEndWithTheirStatus_data()
{
    QTest::addColumn<QJsonObject>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown device") << run({"send", "--to", "Nowhere", "--text", "hi"}) << 2
                                    << "unknown device Nowhere";
    // The folder in the frame and the relative name are joined, which gives the path in the
    // message.
    QTest::newRow("missing file") << run({"send", "--to", "Bergen", "gone.txt"}, "/nonexistent") << 2
                                  << "no such file: /nonexistent/gone.txt";
    // A mistake in the arguments also comes back over the socket, as an error line and status 2.
    QTest::newRow("bad usage") << run({"send", "--to", "Bergen"}) << 2 << "nothing to send";
    // A lone file name parses as a start of the window, which the instance does not run as a
    // command.
    QTest::newRow("the window's arguments") << run({"photo.jpg"}) << 2 << "not a command";
    // Built by hand, because run() can only make frames of the Run kind.
    QTest::newRow("a command this instance does not know")
        << QJsonObject{{CommandProtocol::Command, "reboot"}} << 2 << "unknown command reboot";
}

void TestCommandChannel::commandsEndWithTheirStatus()
{
    QFETCH(QJsonObject, command);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const Replies replies = waitFor(later(socketPath(), command));
    QVERIFY(replies.opened);
    QCOMPARE(replies.exitCode(), exitCode);
    QVERIFY2(replies.of(CommandProtocol::Err).join('\n').contains(message),
             qPrintable(replies.of(CommandProtocol::Err).join('\n')));
    // A command that is refused must not have offered the peer a file, and its session must be
    // over once the replies have ended.
    QVERIFY(m_peer->fileRequests.isEmpty());
    QCOMPARE(m_server->sessions(), 0);
}

void TestCommandChannel::devicesListsSavedDevicesWithOnlineState()
{
    m_core->_trustedDevices = {
        QVariantMap{{"name", "Bergen"}, {"label", "Bergen"}, {"type", "mydevice"}, {"lastIp", "10.0.0.9"}},
        QVariantMap{{"name", "Tromso"}, {"label", "Tromso"}, {"type", "friend"}, {"lastIp", "10.0.0.7"}},
    };
    m_core->_onlineTrusted = {{"Bergen", "10.0.0.5"}};
    m_core->_networkType = NetworkType::wifi;
    // The two differ in discoveredVia: Laptop, with 4567, is expected in the list, and Quiet, with
    // 4569, is left out.
    m_core->_nearbyDevices = {QVariantMap{{"name", "Laptop"}, {"ip", "10.0.0.8"}, {"discoveredVia", "4567"}},
                              QVariantMap{{"name", "Quiet"}, {"ip", "10.0.0.6"}, {"discoveredVia", "4569"}}};

    const Replies replies = waitFor(later(socketPath(), run({"devices", "--json"})));
    QCOMPARE(replies.exitCode(), 0);
    const QStringList out = replies.of(CommandProtocol::Out);
    // The whole JSON document is a single output line, so a script can parse it in one go.
    QCOMPARE(out.size(), 1);
    const QJsonObject all = QJsonDocument::fromJson(out.first().toUtf8()).object();
    const QJsonArray saved = all.value("saved").toArray();
    QCOMPARE(saved.size(), 2);
    QCOMPARE(saved[0].toObject().value("online").toBool(), true);
    QCOMPARE(saved[0].toObject().value("address").toString(), "10.0.0.5");
    QCOMPARE(saved[0].toObject().value("type").toString(), "mydevice");
    QCOMPARE(saved[1].toObject().value("online").toBool(), false);
    // Only devices in receive mode are nearby ones to pair with.
    const QJsonArray nearby = all.value("nearby").toArray();
    QCOMPARE(nearby.size(), 1);
    QCOMPARE(nearby[0].toObject().value("name").toString(), "Laptop");

    const Replies text = waitFor(later(socketPath(), run({"devices"})));
    QCOMPARE(text.exitCode(), 0);
    const QString lines = text.of(CommandProtocol::Out).join('\n');
    // Any amount of space may stand between the columns, so their widths can change.
    QVERIFY2(lines.contains(QRegularExpression("Bergen\\s+online\\s+10\\.0\\.0\\.5")), qPrintable(lines));
    QVERIFY2(lines.contains(QRegularExpression("Tromso\\s+offline")), qPrintable(lines));
}

void TestCommandChannel::sendGivesOneLinePerFile_data()
{
    QTest::addColumn<QList<int>>("answers"); // the peer's answer to each offer
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("all sent") << QList<int>{200, 200} << QStringList{"a.txt: sent", "b.txt: sent"} << 0;
    // The answers are used in the order of the offers: 403 makes a.txt declined, 200 lets b.txt
    // through. One file that was not sent is enough for status 1.
    QTest::newRow("one declined, the next still goes")
        << QList<int>{403, 200} << QStringList{"a.txt: declined", "b.txt: sent"} << 1;
}

void TestCommandChannel::sendGivesOneLinePerFile()
{
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, lines);
    QFETCH(int, exitCode);
    TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
    TrustedDeviceService::updateLastIp("Bergen", "127.0.0.1");
    m_peer->fileRequestAnswers = answers;
    writeFile("a.txt", "first");
    writeFile("b.txt", "second");

    // The files are named without a folder, so they are found only because m_root goes along as
    // the working folder.
    const Replies replies = waitFor(later(socketPath(), run({"send", "--to", "Bergen", "a.txt", "b.txt"}, m_root)));
    QCOMPARE(replies.of(CommandProtocol::Out), lines);
    QCOMPARE(replies.exitCode(), exitCode);
    // One reconnection for the whole send, then each file offered.
    QCOMPARE(m_peer->connectTrusted.size(), 1);
    QCOMPARE(m_peer->fileRequests.size(), 2);
    // Holds in both rows: b.txt is the last file received whether or not a.txt was declined.
    QCOMPARE(m_peer->plaintext(m_peer->receives.last()), QByteArray("second"));
    QVERIFY(!replies.of(CommandProtocol::Progress).isEmpty());
}

void TestCommandChannel::sendTextToSavedDevice()
{
    TrustedDeviceService::add("Bergen", "Bergen", "friend", "linux");
    // Online at an address of its own: the text goes there, not to its last one.
    TrustedDeviceService::updateLastIp("Bergen", "10.255.255.1");
    m_core->_onlineTrusted = {{"Bergen", "127.0.0.1"}};
    const Replies replies = waitFor(later(socketPath(), run({"send", "--to", "Bergen", "--text", "hello there"})));
    QCOMPARE(replies.of(CommandProtocol::Out), QStringList{"text: sent"});
    QCOMPARE(replies.exitCode(), 0);
    QCOMPARE(m_peer->receives.size(), 1);
    QCOMPARE(m_peer->plaintext(m_peer->receives.first()), QByteArray("hello there"));
}

void TestCommandChannel::quitAnswersThenEndsTheProcess()
{
    bool quit = false;
    // Takes the place of ending the process, which here is the test itself. The hook refers to a
    // local variable, so cleanup() has to clear it.
    CommandServer::onQuit = [&quit] { quit = true; };
    const Replies replies = waitFor(later(socketPath(), QJsonObject{{CommandProtocol::Command, "quit"}}));
    QCOMPARE(replies.exitCode(), 0);
    // The line with the status also carries the process id. Both ends run in this one process, so
    // the two ids are equal.
    QCOMPARE(replies.lines.last().value("pid").toInteger(), QCoreApplication::applicationPid());
    // The later start can have its reply before the hook has run, so this waits for it.
    QTRY_VERIFY(quit);
}

void TestCommandChannel::laterStartMeetsNobodyOrAnOlderInstance()
{
    // Nobody listens: the command runs a core of its own (the caller's part).
    const QString nowhere = m_dir.filePath(QStringLiteral("nobody.sock"));
    // The client blocks while it waits, so it runs on a worker like the other later starts.
    QFuture<std::optional<int>> none = QtConcurrent::run([nowhere] {
        SingleInstance start(nowhere);
        return CommandClient::run(start, {"devices"}, QString());
    });
    // No value means that nobody was there, which the caller can tell from any exit status.
    QCOMPARE(waitFor(none), std::nullopt);

    // An instance from before commands drops the frame unanswered.
    m_server.reset();
    const QString name = socketPath();
    QFuture<std::optional<int>> older = QtConcurrent::run([name] {
        SingleInstance start(name);
        return CommandClient::run(start, {"devices"}, QString());
    });
    // A status and not an empty result: somebody holds the socket, so the caller must not take
    // this for nobody listening.
    QCOMPARE(waitFor(older), std::optional<int>(1));
}

QTEST_GUILESS_MAIN(TestCommandChannel)
#include "test_command_channel.moc"

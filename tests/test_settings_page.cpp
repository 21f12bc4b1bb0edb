// The settings page's state: what it reads, the rename and who hears of it,
// the name and folder checks, the choice dialogs, clearing the history,
// support and sharing. Name notices go to stand-in peers on 127.0.0.x.

#include "coro_test.h"
#include "unwritable_folder.h"

#include "app/share_service.h"
#include "net/http_server.h"
#include "pairing/auto_accept_threshold_service.h"
#include "pairing/receiver_session_service.h"
#include "pairing/session_pair.h"
#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "platform/uri_opener.h"
#include "presence/device_identity.h"
#include "presence/disconnect_notifier.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/quality_services.h"
#include "ui/settings_page/settings_page_state.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// The fixed time of every test here. Records written during a rename must carry exactly this
// value.
const QDateTime kNow(QDate(2025, 3, 14), QTime(10, 0));

// Builds the map that the page's networkSource returns. An empty ip stands for having no address,
// as in the "none" rows.
QVariantMap network(const QString &type, const QString &ip)
{
    return {{QStringLiteral("type"), type}, {QStringLiteral("ip"), ip}, {QStringLiteral("subnet"), QString()}};
}

// Peers at 127.0.0.2 .. 127.0.0.4, all on one port, each recording the
// name notices it gets.
struct NoticePeers
{
    // `to` is the address of the server that received the notice, not something read from the
    // request, so it shows where the sender really went.
    struct Notice
    {
        QString to;
        QString name;
    };
    std::vector<std::unique_ptr<HttpServer>> servers;
    QList<Notice> notices;
    // Zero until the first server is bound, then the port they all share.
    quint16 port = 0;

    // The first server listens on port 0, so the system picks a free port, and the others reuse
    // that number on their own addresses. If it picks 51000, all three listen on 51000. One shared
    // number is needed because DisconnectNotifier::options holds a single port. Returns false when
    // an address cannot be bound. The handlers keep `this`, so the object must stay where it is
    // afterwards.
    bool listen()
    {
        for (const char *address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            auto server = std::make_unique<HttpServer>();
            const QString to = QString::fromLatin1(address);
            // `to` is captured by value because the loop variable is gone by the time a request
            // arrives. Every request is answered with 200, but only name updates are recorded.
            server->setFallback([this, to](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                if (r.path == QLatin1String("/nameupdate"))
                    notices.append({to, QJsonDocument::fromJson(r.body).object().value("name").toString()});
                co_return HttpResponse::text(200, QStringLiteral("ok"));
            });
            if (!server->listen(port, QHostAddress(to)))
                return false;
            port = server->port();
            servers.push_back(std::move(server));
        }
        return true;
    }
};

struct HistoryLine
{
    QString peer;
    QString text;
};

// Picks the system messages out of the whole history, in the order of records(). A rename leaves
// one for each peer it told.
QList<HistoryLine> systemLines()
{
    QList<HistoryLine> lines;
    for (const TransferRecord &r : TransferHistory::records()) {
        if (r.isSystemMessage)
            lines.append({r.otherDevice, r.fileName});
    }
    return lines;
}

} // namespace

// Each test builds its own page over the static stores, mostly after filling them, and watches the
// page's signals. Methods with a leading underscore that return a task can be awaited to their
// end; their plain counterparts only start the work, so tests using those wait for a signal or a
// state.
class TestSettingsPage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Numbers the database files and is not reset between tests, so each test and each data row
    // opens a new, empty store.
    int m_files = 0;
    QVariantMap m_network;
    QVariantMap m_online;
    int m_identityReloads = 0;

    // The callbacks read the members when they are called, not when the page is made. A test can
    // therefore change m_network later and have the next load see it. They hold `this`, so a page
    // must not outlive the test object.
    std::unique_ptr<SettingsPageState> makePage()
    {
        SettingsPageState::Options o;
        o.onIdentityChanged = [this] { ++m_identityReloads; };
        o.onlineDevices = [this] { return m_online; };
        o.networkSource = [this]() -> QCoro::Task<QVariantMap> { co_return QVariantMap(m_network); };
        return std::make_unique<SettingsPageState>(std::move(o));
    }

    // Shows the page and waits for its first read.
    static void showAndLoad(SettingsPageState &page)
    {
        // The spy is set up before shown(), so a redraw during that call is counted too.
        QSignalSpy redrawn(&page, &SettingsPageState::redrawn);
        page.shown();
        QTRY_VERIFY_WITH_TIMEOUT(redrawn.count() >= 1, 3000);
    }

    // Opens the name dialog and waits until it is asked; gives its id.
    static int openNameDialog(SettingsPageState &page)
    {
        QSignalSpy asked(&page, &SettingsPageState::nameDialogRequested);
        // The dialog must be requested before this call returns. There is no waiting here, and a
        // missing or doubled request gives -1.
        page.editDeviceName();
        if (asked.count() != 1)
            return -1;
        return asked.at(0).at(0).toInt();
    }

    // Waits until the rename, started from the dialog, has settled: the page
    // shows `name`, and the history holds `lines` system lines.
    static bool settled(SettingsPageState &page, const QString &name, qsizetype lines)
    {
        // Both conditions are needed, since the name on the page and the history lines need not
        // appear at the same moment. With `lines` at 0 only the name is really waited for.
        return QTest::qWaitFor([&] { return page._name == name && systemLines().size() == lines; }, 3000);
    }

    // A notice sent just now to `peers` arrives; notices started before it
    // have arrived too by then (or never will).
    static bool drained(NoticePeers &peers)
    {
        // Only notices from this index on are searched, so a marker left by an earlier call cannot
        // end the wait too soon.
        const qsizetype before = peers.notices.size();
        DisconnectNotifier::notifyNameChange(QStringLiteral("127.0.0.4"), QStringLiteral("marker"));
        return QTest::qWaitFor(
            [&] {
                for (qsizetype i = before; i < peers.notices.size(); ++i)
                    if (peers.notices.at(i).name == QLatin1String("marker"))
                        return true;
                return false;
            },
            3000);
    }

    // Starts an operation that asks a question, answers it with `answer`
    // and waits until the operation is over.
    static bool runAnswered(const std::function<QCoro::Task<>()> &start, const std::function<void()> &answer)
    {
        // A QCoro task runs at once up to its first suspension, so the question has been asked
        // when answer() is called. Awaiting the task afterwards means that the caller's checks see
        // the finished state. `start` and `answer` are captured by reference, which holds because
        // runCoro waits for the end.
        return wn::runCoro([&]() -> QCoro::Task<> {
            QCoro::Task<> task = start();
            answer();
            co_await std::move(task);
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Moves Qt's standard locations to test folders, so the user's own settings and files are
        // left alone.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        PreferencesStore::resetForTest();
        // The counter is raised before use, so the first test gets prefs-1.sqlite, the next
        // prefs-2.sqlite.
        PreferencesStore::open(m_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++m_files)));
        DeviceIdentity::resetForTest();
        TransferHistory::resetForTest();
        DisconnectNotifier::resetForTest();
        AppClock::setForTest(kNow);
        m_network = network(QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        m_online.clear();
        m_identityReloads = 0;
    }

    void cleanup()
    {
        SessionPair::resetForTest();
        ReceiverSessionService::resetForTest();
        TransferHistory::resetForTest();
        DisconnectNotifier::resetForTest();
        // Handlers set by a test capture its local variables by reference. They have to go before
        // another test could call them.
        UriOpener::setHandlerForTest({});
        ShareService::setHandlerForTest({});
        AppClock::resetForTest();
        DeviceIdentity::resetForTest();
        PreferencesStore::resetForTest();
    }

    // --- Reading

    void loadShowsEveryStore_data()
    {
        QTest::addColumn<QVariantMap>("net");
        QTest::addColumn<qint64>("threshold"); // -2: nothing stored
        QTest::addColumn<int>("photo");        // 0: nothing stored
        QTest::addColumn<int>("pdf");
        QTest::addColumn<QString>("networkCard");
        QTest::addColumn<QString>("thresholdLabel");
        QTest::addColumn<QString>("photoLabel");
        QTest::addColumn<QString>("pdfLabel");
        QTest::addColumn<QString>("download");

        // With nothing stored the page shows its defaults: 500MB and Original. Without an address
        // of its own the download link is the public site.
        QTest::newRow("offline, defaults")
            << network("none", "") << qint64(-2) << 0 << 0 << "No Connection · No connection"
            << "500MB"
            << "Original"
            << "Original"
            << "https://wispernest.app";
        // 262144000 is 250 × 1024 × 1024, so sizes are labelled in binary units. With an address,
        // the link points to this device on port 8080.
        QTest::newRow("wifi, stored values")
            << network("wifi", "192.168.1.20") << qint64(262144000) << 50 << 25 << "Wi-Fi · 192.168.1.20"
            << "250MB"
            << "50%"
            << "25%"
            << "http://192.168.1.20:8080/";
        // A threshold of -1 means no limit. A photo quality of 60 is not among the options and is
        // shown as Original, while the PDF value 75 is one and is kept.
        QTest::newRow("hotspot, no limit, stray quality")
            << network("iphoneHotspot", "172.20.10.3") << qint64(-1) << 60 << 75 << "iPhone Hotspot · 172.20.10.3"
            << "No limit"
            << "Original"
            << "75%"
            << "http://172.20.10.3:8080/";
        // 3221225472 is 3 × 1024 × 1024 × 1024. The label still reads 3GB although the dialog
        // offers nothing between 1GB and no limit.
        QTest::newRow("limit outside the options")
            << network("androidHotspot", "10.0.0.9") << qint64(3221225472) << 100 << 100 << "Android Hotspot · 10.0.0.9"
            << "3GB"
            << "Original"
            << "Original"
            << "http://10.0.0.9:8080/";
    }

    void loadShowsEveryStore()
    {
        QFETCH(QVariantMap, net);
        QFETCH(qint64, threshold);
        QFETCH(int, photo);
        QFETCH(int, pdf);
        QFETCH(QString, networkCard);
        m_network = net;
        DeviceIdentity::setName(QStringLiteral("Lisbon-4821"));
        SaveLocationService::setMediaPath(m_dir.filePath("media"));
        SaveLocationService::setFilesPath(m_dir.filePath("files"));
        // The markers -2 and 0 leave the key missing instead of writing a value, so those rows
        // test the real defaults.
        if (threshold != -2)
            AutoAcceptThresholdService::setThresholdBytes(threshold);
        if (photo)
            PreferencesStore::setInt(PhotoQualityService::prefKey, photo);
        if (pdf)
            PreferencesStore::setInt(PdfQualityService::prefKey, pdf);

        auto page = makePage();
        // A new page holds the defaults, 500 × 1024 × 1024 bytes and 100 for Original, even though
        // the stores may already hold other values. Only loading reads them.
        QCOMPARE(page->_thresholdBytes, qint64(524288000));
        QCOMPARE(page->_photoQuality, 100);
        QSignalSpy redrawn(page.get(), &SettingsPageState::redrawn);
        // Loads directly instead of through shown(), so the redraw counted next can only belong to
        // this one load.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_load(); }));
        QCOMPARE(redrawn.count(), 1); // every field in one redraw

        QCOMPARE(page->name(), QStringLiteral("Lisbon-4821"));
        QCOMPARE(page->networkLabel() + " · " + page->ipLabel(), networkCard);
        QCOMPARE(page->mediaPath(), m_dir.filePath("media"));
        QCOMPARE(page->filesPath(), m_dir.filePath("files"));
        QTEST(page->thresholdLabel(), "thresholdLabel");
        QTEST(page->photoQualityLabel(), "photoLabel");
        QTEST(page->pdfQualityLabel(), "pdfLabel");
        QTEST(page->downloadAddress(), "download");
    }

    // --- Renaming

    void renameTellsPeersInTouch_data()
    {
        QTest::addColumn<QString>("typed");
        // Who is in touch: "paired:{name}@{ip}", "receiver:{name}@{ip}", "online:{name}@{ip}".
        QTest::addColumn<QStringList>("touch");
        // Expected notices, "{ip}" each, in order; and peers with a line.
        QTest::addColumn<QStringList>("noticeTo");
        QTest::addColumn<QStringList>("linePeers");

        // Three spaces trim to an empty name, which asks for a generated one. Peers hear of it
        // like any other rename.
        QTest::newRow("only spaces: a generated name, told to the peer")
            << "   " << QStringList{"receiver:Anna@127.0.0.2"} << QStringList{"127.0.0.2"} << QStringList{"Anna"};
        // The typed name has spaces around it, so this also shows that "Porto Desk" is what gets
        // stored and sent. All three kinds of line and notice are expected in sorted order.
        QTest::newRow("two receiver sessions and a saved device online")
            << "  Porto Desk "
            << QStringList{"receiver:Anna@127.0.0.2", "receiver:Ben@127.0.0.3", "online:Desk@127.0.0.4"}
            << QStringList{"127.0.0.2", "127.0.0.3", "127.0.0.4"} << QStringList{"Anna", "Ben", "Desk"};
        QTest::newRow("paired peer with a receiver session: once, at the session's address")
            << "Porto" << QStringList{"paired:Pixel@127.0.0.2", "receiver:Pixel@127.0.0.3"} << QStringList{"127.0.0.3"}
            << QStringList{"Pixel"};
        QTest::newRow("saved device online under a session's name: the session's address")
            << "Porto" << QStringList{"receiver:Desk@127.0.0.3", "online:Desk@127.0.0.4", "online:Off@"}
            << QStringList{"127.0.0.3"} << QStringList{"Desk"};
        QTest::newRow("nobody in touch") << "Porto" << QStringList{} << QStringList{} << QStringList{};
    }

    void renameTellsPeersInTouch()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, touch);
        QFETCH(QStringList, noticeTo);
        QFETCH(QStringList, linePeers);
        NoticePeers peers;
        QVERIFY(peers.listen());
        // Set only after listen(), because the port is unknown until the first server is bound.
        DisconnectNotifier::options.port = peers.port;
        for (const QString &t : touch) {
            const QString kind = t.section(':', 0, 0);
            const QString name = t.section(':', 1).section('@', 0, 0);
            const QString ip = t.section('@', 1);
            if (kind == "paired")
                SessionPair::establish(ip, name, std::nullopt, false);
            else if (kind == "receiver")
                ReceiverSessionService::addTemporary(ip, name);
            else
                m_online.insert(name, ip);
        }
        DeviceIdentity::setName(QStringLiteral("Lisbon-4821"));
        auto page = makePage();
        showAndLoad(*page);

        const int id = openNameDialog(*page);
        QVERIFY(id >= 0);
        // An empty string means that the name was accepted. The rename itself goes on afterwards,
        // so its results have to be waited for.
        QCOMPARE(page->_submitDeviceName(id, typed), QString());
        const QString expected = typed.trimmed();
        // Waits for any other name than the old one, because a generated name cannot be known in
        // advance.
        QVERIFY(QTest::qWaitFor([&] { return page->_name != QLatin1String("Lisbon-4821"); }, 3000));
        const QString newName = page->_name;
        // A generated name is letters, a hyphen and four digits, like Lisbon-4821.
        if (expected.isEmpty())
            QVERIFY2(QRegularExpression("^[A-Za-z]+-\\d{4}$").match(newName).hasMatch(), qPrintable(newName));
        else
            QCOMPARE(newName, expected);
        QVERIFY(settled(*page, newName, linePeers.size()));
        QCOMPARE(PreferencesStore::getString(DeviceIdentity::prefKey).value_or(QString()), newName);
        QVERIFY(m_identityReloads >= 1); // the main page's header follows

        // Without this wait an unwanted extra notice could still be on its way when the list is
        // compared.
        QVERIFY(drained(peers));
        QStringList to;
        for (const auto &n : std::as_const(peers.notices)) {
            if (n.name != QLatin1String("marker")) {
                to.append(n.to);
                QCOMPARE(n.name, newName);
            }
        }
        // The notices go to separate servers and may arrive in any order, so the addresses are
        // sorted. The expected lists are written sorted for the same reason.
        to.sort();
        QCOMPARE(to, noticeTo);

        QStringList linesTo;
        for (const HistoryLine &line : systemLines()) {
            linesTo.append(line.peer);
            QCOMPARE(line.text, QStringLiteral("You changed your name from Lisbon-4821 to %1").arg(newName));
        }
        linesTo.sort();
        QCOMPARE(linesTo, linePeers);
        // One time for every line of the rename, written to each peer's history.
        for (const TransferRecord &r : TransferHistory::records()) {
            QCOMPARE(r.time, kNow);
            // A system line is a sent record without a file: no path, size 0 and not failed. Its
            // text sits in the field for the file name.
            QVERIFY(r.sent && r.filePath.isEmpty() && r.fileSize == 0 && !r.failed);
        }
        // History is saved with a delay. Flushing writes it now, so the keys can be looked up in
        // the store.
        TransferHistory::flushPendingSaves();
        for (const QString &peer : linePeers)
            QVERIFY(PreferencesStore::contains(TransferHistory::keyPrefix + peer));
    }

    void renameToTheSameNameDoesNothing()
    {
        NoticePeers peers;
        QVERIFY(peers.listen());
        DisconnectNotifier::options.port = peers.port;
        ReceiverSessionService::addTemporary("127.0.0.2", "Anna");
        // Two peers are in touch, one of each kind, so a rename that wrongly went ahead would show
        // up in the notices and in the history.
        m_online.insert("Desk", "127.0.0.3");
        DeviceIdentity::setName(QStringLiteral("Lisbon-4821"));
        auto page = makePage();
        showAndLoad(*page);

        const int id = openNameDialog(*page);
        // The surrounding spaces are trimmed before the comparison, so this is the current name
        // again.
        QCOMPARE(page->_submitDeviceName(id, QStringLiteral(" Lisbon-4821 ")), QString());
        // The identity callback runs even when the name stays the same. Here it is the sign that
        // the operation has finished, so the checks below do not run too early.
        QVERIFY(QTest::qWaitFor([&] { return m_identityReloads == 1; }, 3000));
        QVERIFY(drained(peers));
        QCOMPARE(peers.notices.size(), 1); // the marker alone
        QVERIFY(systemLines().isEmpty());
    }

    void badNamesAreRefusedInTheDialog_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        // One character past the limit. The 32-character name in the acceptance test is the other
        // side of it.
        QTest::newRow("33 characters") << QString(33, 'a') << "A name can be at most 32 characters long.";
        QTest::newRow("tab inside") << "Desk\tOne"
                                    << "A name cannot contain tabs, line breaks or other control characters.";
        QTest::newRow("line break") << "Desk\nOne"
                                    << "A name cannot contain tabs, line breaks or other control characters.";
        QTest::newRow("slash") << "Desk/One"
                               << "A name cannot contain / or \\.";
        QTest::newRow("backslash") << "..\\One"
                                   << "A name cannot contain / or \\.";
        // 0xD800 is the first half of a surrogate pair with no second half after it, so it is not
        // valid text and cannot be encoded as UTF-8.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x"
                                        << "A name can only contain characters other devices can show.";
        // U+202E makes the text after it display from right to left, so this name would look like
        // "Deskjpg". The escape takes exactly four hex digits, so "gpj" is plain text.
        QTest::newRow("right-to-left override")
            << QString::fromUtf8("Desk\u202Egpj") << "A name can only contain characters other devices can show.";
        // Reserved is "Device-" followed by four digits. "Device-12a" does not fit that form and
        // is accepted in the test below.
        QTest::newRow("legacy form") << "Device-1234"
                                     << "Names like Device-1234 are reserved. Choose another name.";
    }

    void badNamesAreRefusedInTheDialog()
    {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        NoticePeers peers;
        QVERIFY(peers.listen());
        DisconnectNotifier::options.port = peers.port;
        ReceiverSessionService::addTemporary("127.0.0.2", "Anna");
        DeviceIdentity::setName(QStringLiteral("Lisbon-4821"));
        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy closeAsked(page.get(), &SettingsPageState::dialogCloseRequested);

        const int id = openNameDialog(*page);
        // A refused name returns the message to show and leaves the request open, which is why the
        // same id works again further down.
        QCOMPARE(page->_submitDeviceName(id, typed), message);
        // The dialog is still open: a good name afterwards is taken.
        QVERIFY(drained(peers));
        // Only the marker arrived, so Anna was not told of the refused name.
        QCOMPARE(peers.notices.size(), 1);
        QCOMPARE(PreferencesStore::getString(DeviceIdentity::prefKey).value_or(QString()),
                 QStringLiteral("Lisbon-4821"));
        QCOMPARE(page->_name, QStringLiteral("Lisbon-4821"));
        // Unlike submitting the same name again, a refusal does not run the identity callback at
        // all.
        QCOMPARE(m_identityReloads, 0);
        QCOMPARE(page->_submitDeviceName(id, QStringLiteral("Café 🦊 Desk")), QString());
        // Exactly one line is expected, for Anna. The refused attempt before it must not have
        // added one.
        QVERIFY(settled(*page, QStringLiteral("Café 🦊 Desk"), 1));
    }

    void nameCheckAcceptsWhatPeersCanCarry_data()
    {
        QTest::addColumn<QString>("name");
        // An empty name is no problem here because it is a request for a generated one.
        QTest::newRow("empty: a generated name") << "";
        QTest::newRow("32 characters") << QString(32, 'z');
        // U+200D joins the two emoji into one picture. It is an invisible format character like
        // the refused U+202E, so the check cannot simply reject that whole class.
        QTest::newRow("inner spaces, accents, emoji with joiner") << QString::fromUtf8("Zoë's 👩\u200D💻 Desk");
        QTest::newRow("legacy look-alike") << "Device-12a";
        QTest::newRow("quotes and percent") << "\"Desk\" 100%";
    }

    void nameCheckAcceptsWhatPeersCanCarry()
    {
        QFETCH(QString, name);
        QCOMPARE(DeviceIdentity::nameProblem(name), std::nullopt);
    }

    void cancelledNameDialogChangesNothing()
    {
        DeviceIdentity::setName(QStringLiteral("Lisbon-4821"));
        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy redrawn(page.get(), &SettingsPageState::redrawn);
        // Has to exist before the operation starts, since the answer below takes the dialog's id
        // from it.
        QSignalSpy asked(page.get(), &SettingsPageState::nameDialogRequested);
        // Awaits the task version of the edit, so the operation is over here and the zero counts
        // below are final.
        QVERIFY(runAnswered([&] { return page->_editDeviceName(); },
                            [&] {
                                const int id = asked.at(0).at(0).toInt();
                                page->_dismissDialog(id);
                                page->_submitDeviceName(id, QStringLiteral("Late")); // after the close: ignored
                            }));
        QCOMPARE(m_identityReloads, 0);
        QCOMPARE(redrawn.count(), 0);
        QCOMPARE(PreferencesStore::getString(DeviceIdentity::prefKey).value_or(QString()),
                 QStringLiteral("Lisbon-4821"));
    }

    // --- Choice dialogs

    void choiceStoresTheOptionEvenWhenUnchanged_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("selectedRow"); // -1: none filled
        QTest::addColumn<int>("pickRow");
        QTest::addColumn<QString>("shown");
        // Row 2 is 500MB, the default with nothing stored. Picking it again must still write it.
        QTest::newRow("threshold: the current option again")
            << "threshold"
            << "Auto-Accept Size Limit" << QStringList{"100MB", "250MB", "500MB", "1GB", "No limit"} << 2 << 2
            << "500MB";
        QTest::newRow("threshold: no limit")
            << "threshold"
            << "Auto-Accept Size Limit" << QStringList{"100MB", "250MB", "500MB", "1GB", "No limit"} << 2 << 4
            << "No limit";
        QTest::newRow("photo quality") << "photo"
                                       << "Default Photo Quality" << QStringList{"Original", "75%", "50%", "25%"} << 0
                                       << 3 << "25%";
        QTest::newRow("pdf quality: the current option again")
            << "pdf"
            << "Default PDF Quality" << QStringList{"Original", "75%", "50%", "25%"} << 0 << 0 << "Original";
    }

    void choiceStoresTheOptionEvenWhenUnchanged()
    {
        QFETCH(QString, which);
        QFETCH(QStringList, labels);
        QFETCH(int, selectedRow);
        QFETCH(int, pickRow);
        auto page = makePage();
        showAndLoad(*page);
        // Watch the store: the chosen value is written even when unchanged.
        PreferencesStore::remove(which == "threshold" ? AutoAcceptThresholdService::prefKey
                                 : which == "photo"   ? PhotoQualityService::prefKey
                                                      : PdfQualityService::prefKey);

        QSignalSpy asked(page.get(), &SettingsPageState::choiceDialogRequested);
        QSignalSpy redrawn(page.get(), &SettingsPageState::redrawn);
        if (which == "threshold")
            page->changeAutoAcceptThreshold();
        else if (which == "photo")
            page->changeDefaultPhotoQuality();
        else
            page->changeDefaultPdfQuality();
        QCOMPARE(asked.count(), 1);
        QTEST(asked.at(0).at(1).toString(), "title");
        // The request carries the id, the title and the rows, in that order. Each row is a map
        // with label, value and selected.
        const QVariantList rows = asked.at(0).at(2).toList();
        QStringList shownLabels;
        // Stays at -1 when no row is marked as selected.
        int filled = -1;
        for (int i = 0; i < rows.size(); ++i) {
            shownLabels.append(rows.at(i).toMap().value("label").toString());
            if (rows.at(i).toMap().value("selected").toBool())
                filled = i;
        }
        QCOMPARE(shownLabels, labels);
        QCOMPARE(filled, selectedRow);

        // The answer is the row's value, not its index. It travels as a double, which holds whole
        // numbers of this size exactly, so the byte counts arrive unchanged.
        page->_answerChoice(asked.at(0).at(0).toInt(), rows.at(pickRow).toMap().value("value").toDouble());
        QTRY_COMPARE_WITH_TIMEOUT(redrawn.count(), 1, 3000);
        const QString key = which == "threshold" ? AutoAcceptThresholdService::prefKey
                            : which == "photo"   ? PhotoQualityService::prefKey
                                                 : PdfQualityService::prefKey;
        // The key was removed before the dialog opened, so a value here can only come from this
        // choice.
        QCOMPARE(PreferencesStore::getInt(key),
                 std::optional<qint64>(rows.at(pickRow).toMap().value("value").toLongLong()));
        const QString shownNow = which == "threshold" ? page->thresholdLabel()
                                 : which == "photo"   ? page->photoQualityLabel()
                                                      : page->pdfQualityLabel();
        QTEST(shownNow, "shown");
    }

    void choiceDismissedOrOffListStoresNothing()
    {
        AutoAcceptThresholdService::setThresholdBytes(3221225472); // outside the options
        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy asked(page.get(), &SettingsPageState::choiceDialogRequested);
        // The first of two questions recorded by the same spy: index 0 is the threshold dialog,
        // index 1 the photo quality dialog below.
        QVERIFY(runAnswered([&] { return page->_changeAutoAcceptThreshold(); },
                            [&] { page->_dismissDialog(asked.at(0).at(0).toInt()); }));
        for (const QVariant &row : asked.at(0).at(2).toList())
            QVERIFY(!row.toMap().value("selected").toBool()); // no row filled
        QVERIFY(runAnswered([&] { return page->_changeDefaultPhotoQuality(); },
                            [&] { page->_answerChoice(asked.at(1).at(0).toInt(), 60); })); // not an option
        // The unusual limit survives a dismissed dialog; it is not replaced by the nearest option
        // or by the default.
        QCOMPARE(AutoAcceptThresholdService::getThresholdBytes(), qint64(3221225472));
        QVERIFY(!PreferencesStore::contains(PhotoQualityService::prefKey));
    }

    // --- Save folders

    void folderChoice_data()
    {
        QTest::addColumn<QString>("kind");   // "media" / "files"
        QTest::addColumn<QString>("chosen"); // relative to the test folder; "url:" prefix for a file: URL
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("messageStart");

        QTest::newRow("existing folder, as a URL") << "media"
                                                   << "url:Pictures2" << true << "";
        QTest::newRow("missing folder is created") << "files"
                                                   << "new/deeper" << true << "";
        // An empty messageStart matches any message, so this row only asks that the refusal names
        // the path.
        QTest::newRow("a file") << "media"
                                << "plain.txt" << false << "";
        // A folder cannot be created below a plain file, so creation fails here on every platform.
        QTest::newRow("cannot be created (under a file)") << "files"
                                                          << "plain.txt/sub" << false << "The folder ";
        QTest::newRow("not writable") << "media"
                                      << "locked" << false << "Wispernest cannot save files in ";
    }

    void folderChoice()
    {
        QFETCH(QString, kind);
        QFETCH(QString, chosen);
        QFETCH(bool, stored);
        QFETCH(QString, messageStart);
        // A fresh root for each row, so that folders made by one row cannot help another.
        QTemporaryDir root;
        QDir(root.path()).mkpath("Pictures2");
        // Declared after root and therefore destroyed before it, also when the test returns early.
        // The temporary folder is then removed only after the lock object is gone.
        std::optional<UnwritableFolder> locked;
        if (chosen == "locked") {
            locked.emplace(root.filePath("locked"));
            // Where no unwritable folder can be set up, the row is skipped with the reason instead
            // of failing.
            if (!locked->error().isEmpty())
                QSKIP(qPrintable(locked->error()));
        }
        // An empty file that serves two rows: chosen itself, and as the parent under which no
        // folder can be made.
        QFile file(root.filePath("plain.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        SaveLocationService::setMediaPath(m_dir.filePath("before-media"));
        SaveLocationService::setFilesPath(m_dir.filePath("before-files"));

        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy asked(page.get(), &SettingsPageState::folderPickerRequested);
        QSignalSpy refused(page.get(), &SettingsPageState::folderErrorRequested);
        QSignalSpy redrawn(page.get(), &SettingsPageState::redrawn);
        const bool asUrl = chosen.startsWith("url:");
        // Drops the four characters "url:", so "url:Pictures2" becomes the path of Pictures2 under
        // root. This local path is what must be stored, even when the answer is given as a URL.
        const QString path = root.filePath(asUrl ? chosen.mid(4) : chosen);
        QVERIFY(runAnswered([&] { return kind == "media" ? page->_changeMediaPath() : page->_changeFilesPath(); },
                            [&] {
                                QCOMPARE(asked.count(), 1);
                                QCOMPARE(asked.at(0).at(1).toString(), kind);
                                // While the picker is open the page reports the id of its request.
                                // Once it is answered this goes back to -1.
                                QCOMPARE(page->openFolderPickerRequest(), asked.at(0).at(0).toInt());
                                page->_answerFolderPicker(asked.at(0).at(0).toInt(),
                                                          asUrl ? QUrl::fromLocalFile(path).toString() : path);
                            }));
        QCOMPARE(page->openFolderPickerRequest(), -1);

        const QString mediaNow = SaveLocationService::getMediaPath();
        const QString filesNow = SaveLocationService::getFilesPath();
        // Ends the lock before the folder's contents are listed below. The saved paths have
        // already been read above.
        locked.reset();
        if (stored) {
            QCOMPARE(redrawn.count(), 1);
            QCOMPARE(kind == "media" ? mediaNow : filesNow, path);
            QCOMPARE(kind == "media" ? page->mediaPath() : page->filesPath(), path);
            // For "new/deeper" this shows that the folder was created, missing parent included.
            QVERIFY(QFileInfo(path).isDir());
            // The write probe leaves nothing behind.
            QCOMPARE(QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(refused.count(), 0);
        } else {
            QCOMPARE(refused.count(), 1);
            const QString message = refused.at(0).at(0).toString();
            // The message shows the path with the platform's own separators, so the expected path
            // is converted as well.
            QVERIFY2(message.startsWith(messageStart) && message.contains(QDir::toNativeSeparators(path)),
                     qPrintable(message));
            QCOMPARE(mediaNow, m_dir.filePath("before-media"));
            QCOMPARE(filesNow, m_dir.filePath("before-files"));
            QCOMPARE(redrawn.count(), 0);
            // A failed attempt must not leave a half-made folder behind.
            QVERIFY(!QFileInfo::exists(root.filePath("plain.txt/sub")));
            // The write test must leave nothing in the refused folder either. In rows without a
            // "locked" folder the listing is empty anyway.
            QCOMPARE(QDir(root.filePath("locked")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
    }

    void cancelledFolderPickerKeepsBothPaths()
    {
        SaveLocationService::setMediaPath(m_dir.filePath("before-media"));
        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy asked(page.get(), &SettingsPageState::folderPickerRequested);
        QSignalSpy redrawn(page.get(), &SettingsPageState::redrawn);
        QVERIFY(runAnswered([&] { return page->_changeMediaPath(); },
                            [&] { page->_dismissDialog(asked.at(0).at(0).toInt()); }));
        QCOMPARE(SaveLocationService::getMediaPath(), m_dir.filePath("before-media"));
        // This test never stored a files path, so a key here would mean that cancelling had
        // written one.
        QVERIFY(!PreferencesStore::contains(SaveLocationService::filesPathKey));
        QCOMPARE(redrawn.count(), 0);
    }

    void closingThePageDropsOpenQuestions()
    {
        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy asked(page.get(), &SettingsPageState::folderPickerRequested);
        QVERIFY(runAnswered([&] { return page->_changeMediaPath(); },
                            [&] {
                                // Closing the page must also end the waiting operation, or the
                                // task awaited by runAnswered would never finish. The answer sent
                                // after it finds no open question and is ignored.
                                page->close();
                                page->_answerFolderPicker(asked.at(0).at(0).toInt(), m_dir.filePath("late"));
                            }));
        QCOMPARE(m_identityReloads, 1); // the main page reloads as the page closes
        QVERIFY(!PreferencesStore::contains(SaveLocationService::mediaPathKey));
    }

    // --- History

    void clearHistoryDeletesSavedFilesOfEveryPeer()
    {
        // Two peers' histories stored by an earlier run (none loaded in this
        // one), a third peer's unreadable, sorted between them.
        QTemporaryDir saves;
        // Two folders the page saves into and one it does not know, to tell received files from
        // the user's own.
        const QString media = saves.filePath("media");
        const QString files = saves.filePath("files");
        const QString elsewhere = saves.filePath("elsewhere");
        for (const QString &d : {media, files, elsewhere})
            QVERIFY(QDir().mkpath(d));
        SaveLocationService::setMediaPath(media);
        SaveLocationService::setFilesPath(files);
        // Returns true only when the one byte was written, so a file missing later was really
        // there before.
        const auto touch = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
        };
        const QString photo = media + "/beach.jpg";
        const QString doc = files + "/notes.pdf";
        const QString own = elsewhere + "/mine.docx"; // a user's own file that was sent
        for (const QString &p : {photo, doc, own})
            QVERIFY(touch(p));
        // Builds the stored form of a history: a JSON array, here with a single record. Writing it
        // straight to the store leaves TransferHistory unaware of these peers until it reads them.
        const auto stored = [](const QString &peer, const QString &fileName, const QString &path, bool sent) {
            TransferRecord r;
            r.fileName = fileName;
            r.filePath = path;
            r.fileSize = 1;
            r.sent = sent;
            r.otherDevice = peer;
            r.time = kNow;
            return QString::fromUtf8("[" + r.toJson() + "]");
        };
        PreferencesStore::setString(TransferHistory::keyPrefix + "Anna", stored("Anna", "beach.jpg", photo, false));
        // Sorts after Anna and before Cleo. If clearing stopped at this unreadable entry, Cleo's
        // file and key would remain and the checks below would fail.
        PreferencesStore::setString(TransferHistory::keyPrefix + "Bart", "not json");
        PreferencesStore::setString(TransferHistory::keyPrefix + "Cleo", stored("Cleo", "notes.pdf", doc, false));
        // The only record marked as sent, with its file outside both save folders. Its history
        // goes, but the file must stay.
        PreferencesStore::setString(TransferHistory::keyPrefix + "Dora", stored("Dora", "mine.docx", own, true));
        // A key that is not history, to show that clearing does not empty the whole store.
        PreferencesStore::setString(QStringLiteral("device_name"), QStringLiteral("Lisbon-4821"));

        auto page = makePage();
        showAndLoad(*page);
        QSignalSpy cleared(page.get(), &SettingsPageState::historyCleared);
        // Only starts the work; historyCleared marks its end, and nothing can be checked before
        // that.
        page->clearHistory();
        QTRY_COMPARE_WITH_TIMEOUT(cleared.count(), 1, 3000);

        QVERIFY(!QFile::exists(photo));
        QVERIFY(!QFile::exists(doc));
        QVERIFY(QFile::exists(own));
        QVERIFY(TransferHistory::records().isEmpty());
        // Covers all four peers, so Bart's unreadable entry has to be gone as well.
        for (const QString &key : PreferencesStore::keys())
            QVERIFY2(!key.startsWith(TransferHistory::keyPrefix), qPrintable(key));
        QVERIFY(PreferencesStore::contains(QStringLiteral("device_name")));
    }

    // --- Support and sharing

    void supportMailAndShareText()
    {
        QList<QUrl> opened;
        // Takes the place of opening the link and reports success, so no mail program starts
        // during the test.
        UriOpener::setHandlerForTest([&](const QUrl &url) {
            opened.append(url);
            return true;
        });
        QStringList shared;
        ShareService::setHandlerForTest([&](ShareService::Kind kind, const QString &text) {
            QCOMPARE(kind, ShareService::Kind::Text);
            shared.append(text);
        });
        m_network = network("wifi", "192.168.1.20");
        auto page = makePage();
        showAndLoad(*page);

        page->_openSupportEmail();
        QCOMPARE(opened.size(), 1);
        // Compared in fully encoded form, since the default form of toString may show %20 as a
        // plain space.
        QCOMPARE(opened.at(0).toString(QUrl::FullyEncoded),
                 QStringLiteral("mailto:support@wispernest.app?subject=Wispernest%20Support"));

        page->_shareApp();
        // Changing the network is not enough. The page keeps the address from its last load, so it
        // has to load again before the second share.
        m_network = network("none", "");
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await page->_load(); }));
        page->_shareApp();
        const QString prefix = QStringLiteral("I use Wispernest to transfer files privately between my devices — no "
                                              "cloud, no ads, no account needed. Check it out: ");
        // The first text carries this device's address, the second the public site, because by
        // then there is no address to offer.
        QCOMPARE(shared, (QStringList{prefix + "http://192.168.1.20:8080/", prefix + "https://wispernest.app"}));
    }
};

// Unlike the guiless main, this one creates a GUI application when the GUI modules are linked in.
QTEST_MAIN(TestSettingsPage)
#include "test_settings_page.moc"

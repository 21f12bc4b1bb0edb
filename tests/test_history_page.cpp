// The history page's state and the viewers: the lists it builds, its labels,
// loading, deleting and clearing through the real history store, the swipe
// hint's flag, what a tap opens, the text viewer's reading, and the share
// service's routes.

#include "app/share_service.h"
#include "app/toast_service.h"
#include "platform/app_clock.h"
#include "platform/desktop_opener.h"
#include "platform/preferences_store.h"
#include "storage/save_location_service.h"
#include "storage/sensitive_delete_service.h"
#include "storage/transfer_history.h"
#include "ui/history_page/history_page_state.h"
#include "ui/viewers/photo_viewer_state.h"
#include "ui/viewers/text_viewer_state.h"
#include "ui/viewers/viewer_requests.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every record is 2048 bytes, which the subtitle tests read back as "2.0KB". Path, content URI and
// the failed, sensitive and system flags keep their defaults, so a test that needs them sets them
// on the returned copy.
TransferRecord record(const QString &peer, const QString &name, const QDateTime &time, bool sent = false)
{
    TransferRecord r;
    r.fileName = name;
    r.fileSize = 2048;
    r.sent = sent;
    r.otherDevice = peer;
    r.time = time;
    return r;
}

// Local time in May 2024, so day, hour and minute alone decide the order of records: at(3, 8) is
// newer than at(2, 10).
QDateTime at(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2024, 5, day), QTime(hour, minute));
}

// What a row of the model shows, in one line: "header:Desk:2 transfers",
// "file:notes.txt", "system:…"; a "*" marks the row carrying the hint.
QStringList describe(const QList<HistoryRow> &rows)
{
    QStringList out;
    for (const HistoryRow &r : rows) {
        QString s;
        switch (r.kind) {
        case HistoryRow::Kind::Header:
            s = QStringLiteral("header:%1:%2").arg(r.groupName, HistoryListModel::countLabel(r.groupCount));
            break;
        case HistoryRow::Kind::Notice: s = QStringLiteral("system:") + r.record.fileName; break;
        case HistoryRow::Kind::Tile: s = QStringLiteral("file:") + r.record.fileName; break;
        }
        // The mark is appended whatever the row's kind, so a header or notice wrongly flagged as
        // first tile would also show up in the comparison.
        out.append(r.firstTile ? s + QLatin1Char('*') : s);
    }
    return out;
}

// Reads through the model's roles, as a view does, rather than through its rows. Headers become
// "#Desk"; tiles and notices both appear by their file name, so this helper does not tell those
// two apart.
QStringList modelNames(HistoryListModel *model)
{
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex idx = model->index(i);
        const QString kind = idx.data(HistoryListModel::KindRole).toString();
        out.append(kind == QLatin1String("header")
                       ? QStringLiteral("#") + idx.data(HistoryListModel::GroupNameRole).toString()
                       : idx.data(HistoryListModel::FileNameRole).toString());
    }
    return out;
}

// Collects the lines of one logging category while it lives.
class LogCapture
{
public:
    // The message handler is global to the process and s_self holds a single instance, so only one
    // capture may live at a time. Construct it before the code whose log lines are wanted; earlier
    // messages are not recovered.
    explicit LogCapture(QByteArray category)
        : m_category(std::move(category))
    {
        s_self = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        // The previous handler goes back in before s_self is cleared, so messages logged after
        // this scope take their usual route again.
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // The category is compared by content, not by pointer, and a message without a category is
        // skipped here.
        if (s_self && context.category && s_self->m_category == context.category)
            s_self->lines.append(message);
        // Every message is passed on, matching or not, so the test's normal output and the test
        // library's own message handling still work during a capture.
        if (s_self && s_self->m_previous)
            s_self->m_previous(type, context, message);
    }
    static inline LogCapture *s_self = nullptr;
    QByteArray m_category;
    QtMessageHandler m_previous = nullptr;
};

// A text viewer's state after its load completed.
struct LoadedText
{
    bool hasContent = false;
    QString content;
    QString note;
    QStringList log;
};

// Runs one viewer from construction to the end of its load and copies out what it shows. The
// capture is created before the state and the spy before shown(), so neither early log lines nor
// an early redraw are missed.
LoadedText loadText(const TransferRecord &r)
{
    LoadedText out;
    LogCapture capture("wispernest.viewer");
    TextViewerState state(r);
    QSignalSpy redrawn(&state, &TextViewerState::redrawn);
    state.shown();
    // A load that ends inside shown() has already sent its signal; waiting then would sit out the
    // full ten seconds. Only a load still running is waited for.
    if (state.loading())
        redrawn.wait(10000);
    out.hasContent = state.hasContent();
    out.content = state.content();
    out.note = state.truncatedNote();
    out.log = capture.lines;
    return out;
}

} // namespace

// Each test runs against the real history, preferences and toast services, which are process-wide,
// so init() resets them before every test and every data row. The folders under the temporary
// directory are shared by all tests, and files left there stay visible to later ones.
class TestHistoryPage : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Counts up for every test and data row, giving each its own database file: prefs-1.sqlite,
    // prefs-2.sqlite and so on.
    int prefsFile = 0;
    QString filesDir;
    QString mediaDir;
    // Filled by the handler that initTestCase() installs for the whole run, so tests see what
    // would have been opened without starting a desktop program.
    QList<std::pair<DesktopOpener::Kind, QString>> opened;
    // Filled only in tests that install a share handler themselves; in the others the share
    // service takes its real route.
    QList<std::pair<ShareService::Kind, QString>> shared;

    // Creates the folder if needed and replaces an existing file of that name. Any failure gives
    // an empty path, and the caller's later checks on the path or the file then fail. The file is
    // closed, and so flushed, when the function returns.
    QString writeFile(const QString &folder, const QString &name, const QByteArray &bytes)
    {
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // A shown page whose histories have loaded.
    std::unique_ptr<HistoryPageState> openPage()
    {
        // The QVERIFY macros return from a void function and cannot be used here, so a load that
        // takes more than five seconds is reported as null. Callers must check the pointer before
        // using the page.
        auto page = std::make_unique<HistoryPageState>();
        page->shown();
        if (!QTest::qWaitFor([&] { return !page->loading(); }, 5000))
            return nullptr;
        return page;
    }

    // Counts exact matches of the whole message, so other toasts shown at the same time do not
    // disturb the result.
    int toastCount(const QString &message)
    {
        ToastService *toasts = ToastService::instance();
        int n = 0;
        for (int i = 0; i < toasts->rowCount(); ++i)
            if (toasts->index(i).data(ToastService::MessageRole).toString() == message)
                ++n;
        return n;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Test mode moves Qt's standard locations to separate test folders, so the run does not
        // touch the user's own data. It has to be on before any service asks for a path.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        filesDir = dir.filePath(QStringLiteral("Downloads"));
        mediaDir = dir.filePath(QStringLiteral("Pictures"));
        // The handler captures this test object and stays installed across tests, which is why
        // cleanupTestCase() has to take it out again.
        DesktopOpener::setHandlerForTest([this](DesktopOpener::Kind kind, const QString &path) {
            opened.append({kind, path});
            return true;
        });
    }

    void init()
    {
        PreferencesStore::resetForTest();
        // The store is reset first and then opened on a new file, so no history or hint flag from
        // the previous test survives into this one.
        PreferencesStore::open(dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++prefsFile)));
        SaveLocationService::setFilesPath(filesDir);
        SaveLocationService::setMediaPath(mediaDir);
        TransferHistory::resetForTest();
        SensitiveDeleteService::resetForTest();
        AppClock::resetForTest();
        ToastService::instance()->clear();
        // With no delay the hint tests can tell within milliseconds whether a hint was asked for.
        HistoryPageState::hintDelayMs = 0;
        opened.clear();
        shared.clear();
    }

    // Runs even when a test stopped early at a failed check. The share handlers capture this
    // object and would swallow the real share route in later tests, and a bus switched off or a
    // clock set by one test would change the next.
    void cleanup()
    {
        ShareService::setHandlerForTest({});
        ShareService::setFileManagerBusForTest(true);
        AppClock::resetForTest();
    }

    void cleanupTestCase() { DesktopOpener::setHandlerForTest({}); }

    // Groups come in the order their peers were first met (most recent
    // first), records keep the store's order inside, and the hint mark sits
    // on the first tile of either list.
    void buildsFlatAndGroupedLists()
    {
        // A notice carries its text in the file name field; only the isSystemMessage flag set
        // below tells it from a transfer.
        TransferRecord notice =
            record(QStringLiteral("Desk"), QStringLiteral("Lab changed their name to Desk"), at(1, 9));
        notice.isSystemMessage = true;
        const QList<TransferRecord> records{
            record(QStringLiteral("Desk"), QStringLiteral("a.pdf"), at(3, 12)),
            record(QStringLiteral("Phone"), QStringLiteral("b.jpg"), at(3, 11)),
            record(QStringLiteral("Desk"), QStringLiteral("c.zip"), at(3, 10)),
            record(QStringLiteral("Tab"), QStringLiteral("d.txt"), at(2, 10)),
            notice,
        };
        QCOMPARE(describe(HistoryPageState::_buildFlatList(records)),
                 (QStringList{"file:a.pdf*", "file:b.jpg", "file:c.zip", "file:d.txt",
                              "system:Lab changed their name to Desk"}));
        // Desk is met first, then Phone, then Tab, which gives the group order. Desk's count is 3
        // because the notice is counted with a.pdf and c.zip. The mark sits on a.pdf, row 1 here
        // and row 0 in the flat list, and is not repeated in the later groups.
        QCOMPARE(describe(HistoryPageState::_buildDeviceGrouped(records)),
                 (QStringList{"header:Desk:3 transfers", "file:a.pdf*", "file:c.zip",
                              "system:Lab changed their name to Desk", "header:Phone:1 transfer", "file:b.jpg",
                              "header:Tab:1 transfer", "file:d.txt"}));
        // No records means no rows at all, not even a header.
        QVERIFY(HistoryPageState::_buildFlatList({}).isEmpty());
        QVERIFY(HistoryPageState::_buildDeviceGrouped({}).isEmpty());
        QCOMPARE(HistoryListModel::countLabel(2), QStringLiteral("2 transfers"));
    }

    void tileTexts()
    {
        // Both sent and failed are set, and failed decides the wording: "Not sent to" instead of
        // "Sent to". The size uses units of 1024, so 1536 bytes read as 1.5KB.
        TransferRecord failed = record(QStringLiteral("Desk"), QStringLiteral("x.bin"), at(1, 1), true);
        failed.failed = true;
        failed.fileSize = 1536;
        QCOMPARE(HistoryListModel::subtitle(failed), QStringLiteral("Not sent to Desk · 1.5KB"));
        QCOMPARE(HistoryListModel::subtitle(record(QStringLiteral("Desk"), QStringLiteral("x"), at(1, 1), true)),
                 QStringLiteral("Sent to Desk · 2.0KB"));
        QCOMPARE(HistoryListModel::subtitle(record(QStringLiteral("Desk"), QStringLiteral("x"), at(1, 1), false)),
                 QStringLiteral("Received from Desk · 2.0KB"));
    }

    // The label goes by calendar day, not by elapsed hours. Today shows the time alone, the day
    // before shows "Yesterday" and the time, and anything older shows day/month and the time.
    void dateTimeLabel_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("label");
        QTest::newRow("today") << at(10, 12, 30) << at(10, 0, 5) << "00:05";
        QTest::newRow("23 h ago, yesterday by the calendar") << at(10, 8) << at(9, 9, 7) << "Yesterday 09:07";
        QTest::newRow("just before midnight, yesterday") << at(10, 0, 1) << at(9, 23, 59) << "Yesterday 23:59";
        // Only 24 h 32 min lie between the two times, yet two midnights were crossed, so this is a
        // date and not "Yesterday". The day comes before the month: 8/5 is 8 May.
        QTest::newRow("two minutes before midnight of the day before yesterday")
            << at(10, 0, 30) << at(8, 23, 58) << "8/5 23:58";
        QTest::newRow("no leading zeros in day and month")
            << QDateTime(QDate(2024, 3, 20), QTime(10, 0)) << QDateTime(QDate(2024, 3, 5), QTime(9, 7)) << "5/3 09:07";
        // Yesterday is found across a change of month and year as well; comparing day numbers
        // within one month would miss it.
        QTest::newRow("last year") << QDateTime(QDate(2025, 1, 1), QTime(10, 0))
                                   << QDateTime(QDate(2024, 12, 31), QTime(18, 0)) << "Yesterday 18:00";
    }
    void dateTimeLabel()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, time);
        QFETCH(QString, label);
        // The label takes "now" from AppClock, so the clock must be set before the call. cleanup()
        // puts it back after each row.
        AppClock::setForTest(now);
        QCOMPARE(HistoryPageState::_dateTimeLabel(time), label);
    }

    // Thirty characters is the longest name left whole. At 31 the first 13 and the last 14 are
    // kept around three dots, 13 + 3 + 14 = 30, so the extension stays readable.
    void truncateMiddle()
    {
        const QString thirty = QStringLiteral("abcdefghijklmnopqrstuvwxyz.txt");
        QCOMPARE(thirty.size(), 30);
        QCOMPARE(HistoryPageState::_truncateMiddle(thirty), thirty);
        const QString thirtyOne = QStringLiteral("Xabcdefghijklmnopqrstuvwxyz.txt");
        const QString cut = HistoryPageState::_truncateMiddle(thirtyOne);
        QCOMPARE(cut, QStringLiteral("Xabcdefghijkl...qrstuvwxyz.txt"));
        QCOMPARE(cut.size(), 30);
    }

    // The page loads every stored history, redraws on a new record (a row
    // inserted at the top, not a reset), and its deletion removes the tile
    // and the saved file; a user's own source file is never deleted.
    void loadsRedrawsAndDeletes()
    {
        // The two files differ in both ways that matter here: report.pdf was received and lies in
        // the save folder, mine.doc was sent and lies outside it.
        const QString saved = writeFile(filesDir, QStringLiteral("report.pdf"), "pdf");
        const QString source = writeFile(dir.filePath(QStringLiteral("elsewhere")), QStringLiteral("mine.doc"), "doc");
        TransferRecord received = record(QStringLiteral("Desk"), QStringLiteral("report.pdf"), at(2, 10));
        received.filePath = saved;
        TransferRecord sentFromSource = record(QStringLiteral("Phone"), QStringLiteral("mine.doc"), at(2, 9), true);
        sentFromSource.filePath = source;
        TransferHistory::add(sentFromSource);
        TransferHistory::add(received);
        // Saves are queued, so they must be written out before the reset drops the records held in
        // memory; in the other order the page would have nothing to load.
        TransferHistory::flushPendingSaves();
        TransferHistory::resetForTest(); // only the store knows them now

        std::unique_ptr<HistoryPageState> page = openPage();
        QVERIFY(page);
        QCOMPARE(page->recordCount(), 2);
        QCOMPARE(modelNames(page->entries()), (QStringList{"report.pdf", "mine.doc"}));

        // The spies are attached after loading, so they count only what the new record causes.
        QSignalSpy inserted(page->entries(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(page->entries(), &QAbstractItemModel::modelReset);
        TransferHistory::add(record(QStringLiteral("Tab"), QStringLiteral("new.txt"), at(3, 8)));
        QCOMPARE(modelNames(page->entries()), (QStringList{"new.txt", "report.pdf", "mine.doc"}));
        QCOMPARE(inserted.size(), 1);
        // The arguments of rowsInserted are parent, first and last, so index 1 is the first
        // inserted row. A reset would make a view drop its scroll position and rebuild its
        // delegates.
        QCOMPARE(inserted.first().at(1).toInt(), 0);
        QCOMPARE(reset.size(), 0);

        page->setByDevice(true);
        QCOMPARE(modelNames(page->entries()),
                 (QStringList{"#Tab", "new.txt", "#Desk", "report.pdf", "#Phone", "mine.doc"}));

        // Looks the key up by name at the moment of use, since rows move with each change and with
        // the grouping. Only tiles count; an unknown name gives an empty key.
        const auto keyOf = [&](const QString &name) {
            for (int i = 0; i < page->entries()->rowCount(); ++i)
                if (page->entries()->rowAt(i)->record.fileName == name
                    && page->entries()->rowAt(i)->kind == HistoryRow::Kind::Tile)
                    return page->entries()->rowAt(i)->key();
            return QString();
        };
        page->deleteRecord(keyOf(QStringLiteral("report.pdf")));
        // Deleting ends later, so the list is polled. Desk's header goes together with its last
        // record.
        QTRY_COMPARE_WITH_TIMEOUT(modelNames(page->entries()), (QStringList{"#Tab", "new.txt", "#Phone", "mine.doc"}),
                                  3000);
        // Checked without further waiting: the saved file has to be gone by the time its tile is.
        QVERIFY(!QFile::exists(saved));
        page->deleteRecord(keyOf(QStringLiteral("mine.doc")));
        QTRY_COMPARE_WITH_TIMEOUT(page->recordCount(), 1, 3000);
        QVERIFY(QFile::exists(source));

        // Gone from the store too: a fresh page does not bring them back.
        page.reset();
        // The same flush and reset as above, so the new page reads the store and not what is left
        // in memory.
        TransferHistory::flushPendingSaves();
        TransferHistory::resetForTest();
        page = openPage();
        QVERIFY(page);
        QCOMPARE(modelNames(page->entries()), QStringList{"new.txt"});
    }

    // An entry recorded before received names were cleaned may hold a
    // right-to-left override: the list draws it without, so
    // "invoice\u202Efdp.exe" cannot show as "invoiceexe.pdf". A notice's
    // own text is left as it is.
    void olderNamesAreDrawnWithoutHiddenCharacters()
    {
        TransferHistory::add(record(QStringLiteral("Desk"), QStringLiteral("invoice\u202Efdp.exe"), at(2, 10)));
        std::unique_ptr<HistoryPageState> page = openPage();
        QVERIFY(page);
        // Both the full name and the shortened one must be cleaned, as either may be drawn. The
        // cleaned name has 14 characters, well under the limit of 30, so the two are equal here.
        QCOMPARE(modelNames(page->entries()), QStringList{QStringLiteral("invoicefdp.exe")});
        QCOMPARE(page->entries()->index(0).data(HistoryListModel::TruncatedNameRole).toString(),
                 QStringLiteral("invoicefdp.exe"));
    }

    void clearAllEmptiesThePage()
    {
        // This file lies in the media folder, the other place where received files are saved, so
        // clearing is shown to reach there too.
        const QString saved = writeFile(mediaDir, QStringLiteral("photo.jpg"), "jpg");
        TransferRecord r = record(QStringLiteral("Desk"), QStringLiteral("photo.jpg"), at(2, 10));
        r.filePath = saved;
        TransferHistory::add(r);
        std::unique_ptr<HistoryPageState> page = openPage();
        QVERIFY(page);
        QCOMPARE(page->recordCount(), 1);
        page->clearAll();
        QTRY_COMPARE_WITH_TIMEOUT(page->recordCount(), 0, 3000);
        QCOMPARE(page->entries()->rowCount(), 0);
        QVERIFY(!QFile::exists(saved));
        // The peer's key itself is removed from the store, not left behind with an empty list.
        QVERIFY(!PreferencesStore::contains(TransferHistory::keyPrefix + QStringLiteral("Desk")));
    }

    // A closed page no longer redraws, and leaves another page's hook alone.
    void closeClearsOnlyItsOwnHook()
    {
        std::unique_ptr<HistoryPageState> first = openPage();
        QVERIFY(first);
        bool otherCalled = false;
        // Takes the place of the hook that the first page set when it was shown. That page must
        // notice on closing that the hook is no longer its own.
        TransferHistory::onNewRecord = [&] { otherCalled = true; };
        first->close();
        QVERIFY(TransferHistory::onNewRecord);
        // Removed before the second page opens and before this function ends, because the lambda
        // refers to a local variable.
        TransferHistory::onNewRecord = nullptr;

        std::unique_ptr<HistoryPageState> second = openPage();
        QVERIFY(second);
        second->close();
        QVERIFY(!TransferHistory::onNewRecord);
        TransferHistory::add(record(QStringLiteral("Desk"), QStringLiteral("late.txt"), at(2, 10)));
        // The list was empty when the page closed; a hook still in place would have added late.txt
        // to it.
        QCOMPARE(second->entries()->rowCount(), 0);
        QVERIFY(!otherCalled);
    }

    // One peer's unreadable stored history hides no other peer's records.
    void corruptPeerHistoryKeepsTheOthers()
    {
        // Writes a peer's history straight into the preferences as a JSON array, bypassing
        // TransferHistory, so the page can only learn of it by loading. A comma goes before every
        // record but the first.
        const auto store = [](const QString &peer, const QList<TransferRecord> &records) {
            QByteArray array = "[";
            for (qsizetype i = 0; i < records.size(); ++i)
                array += (i ? "," : "") + records[i].toJson();
            array += "]";
            PreferencesStore::setString(TransferHistory::keyPrefix + peer, QString::fromUtf8(array));
        };
        store(QStringLiteral("Alpha"), {record(QStringLiteral("Alpha"), QStringLiteral("a.txt"), at(2, 10))});
        // The array breaks off in the middle of its first record, so it cannot be parsed.
        PreferencesStore::setString(TransferHistory::keyPrefix + QStringLiteral("Beta"),
                                    QStringLiteral("[{\"fileName\":"));
        store(QStringLiteral("Gamma"), {record(QStringLiteral("Gamma"), QStringLiteral("g.txt"), at(3, 10))});

        std::unique_ptr<HistoryPageState> page = openPage();
        QVERIFY(page);
        // Records of different peers are merged by time: Gamma's from 3 May comes before Alpha's
        // from 2 May, although Alpha was stored first.
        QCOMPARE(modelNames(page->entries()), (QStringList{"g.txt", "a.txt"}));
    }

    // The hint's flag is stored on the first visit, also with an empty
    // history, and no later visit plays it.
    void swipeHintOnce()
    {
        {
            // The page is built by hand instead of through openPage(), so that the spy is
            // listening before shown() can ask for the hint.
            auto page = std::make_unique<HistoryPageState>();
            QSignalSpy hint(page.get(), &HistoryPageState::hintRequested);
            page->shown();
            QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 3000);
            QTRY_VERIFY_WITH_TIMEOUT(PreferencesStore::getBool(HistoryPageState::swipeHintKey).value_or(false), 3000);
            // Gives a hint that is already queued the chance to arrive; without this the check for
            // none could pass too early.
            QTest::qWait(20);
            QCOMPARE(hint.size(), 0); // no tile to animate
        }
        // Without the flag the next visit counts as the first one again, this time with a tile to
        // animate.
        PreferencesStore::remove(HistoryPageState::swipeHintKey);
        TransferHistory::add(record(QStringLiteral("Desk"), QStringLiteral("a.txt"), at(2, 10)));
        {
            auto page = std::make_unique<HistoryPageState>();
            QSignalSpy hint(page.get(), &HistoryPageState::hintRequested);
            page->shown();
            QVERIFY(hint.wait(3000));
            QCOMPARE(hint.size(), 1);
        }
        {
            auto page = std::make_unique<HistoryPageState>();
            QSignalSpy hint(page.get(), &HistoryPageState::hintRequested);
            page->shown();
            QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), 3000);
            // The flag stored by the visit before is still there, so the full 100 ms must pass
            // without a signal.
            QVERIFY(!hint.wait(100));
        }
    }

    void tapRouting_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("fileThere");
        QTest::addColumn<QString>("contentUri");
        QTest::addColumn<QString>("outcome");
        // A text opens its viewer even when the file is missing; the viewer itself deals with
        // that. The prefix is matched by case, so "Text_1.txt" below is an ordinary file for the
        // system's program.
        QTest::newRow("text") << "text_1714572202123.txt" << false << ""
                              << "text viewer";
        QTest::newRow("text-like with other case") << "Text_1.txt" << true << ""
                                                   << "system app";
        // The extension, unlike the text prefix, is matched without regard to case.
        QTest::newRow("photo present") << "holiday.JPG" << true << ""
                                       << "photo viewer";
        QTest::newRow("photo gone") << "holiday.jpg" << false << ""
                                    << "toast";
        QTest::newRow("photo in media store only") << "holiday.png" << false << "content://media/1"
                                                   << "photo viewer";
        QTest::newRow("pdf gone") << "report.pdf" << false << ""
                                  << "toast";
        QTest::newRow("pdf present") << "report.pdf" << true << ""
                                     << "system app";
        QTest::newRow("other present") << "archive.zip" << true << ""
                                       << "system app";
        QTest::newRow("other gone") << "archive.zip" << false << ""
                                    << "toast";
    }
    void tapRouting()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, fileThere);
        QFETCH(QString, contentUri);
        QFETCH(QString, outcome);

        TransferRecord r = record(QStringLiteral("Desk"), fileName, at(2, 10));
        // A missing file still gets a plausible path in the save folder, so the tap must look at
        // the disk and not just at whether a path is set.
        r.filePath = fileThere ? writeFile(filesDir, fileName, "bytes") : filesDir + QLatin1Char('/') + fileName;
        if (!contentUri.isEmpty())
            r.contentUri = contentUri;
        QSignalSpy texts(ViewerRequests::instance(), &ViewerRequests::textViewerRequested);
        QSignalSpy photos(ViewerRequests::instance(), &ViewerRequests::photoViewerRequested);

        _handleHistoryTap(r);

        // All reactions are collected before comparing, so a tap that does two things, such as
        // opening a viewer and showing a toast, fails as well.
        QStringList outcomes;
        if (!texts.isEmpty())
            outcomes << QStringLiteral("text viewer");
        if (!photos.isEmpty())
            outcomes << QStringLiteral("photo viewer");
        if (toastCount(QStringLiteral("File no longer available")) > 0)
            outcomes << QStringLiteral("toast");
        if (!opened.isEmpty()) {
            QCOMPARE(opened.first().first, DesktopOpener::Kind::File);
            QCOMPARE(opened.first().second, r.filePath);
            outcomes << QStringLiteral("system app");
        }
        QCOMPARE(outcomes, QStringList{outcome});
        // Each request carries a newly made viewer state, and only the spies are listening here,
        // so the test has to delete it.
        for (const QList<QVariant> &args : texts + photos)
            delete args.first().value<QObject *>();
        // The folder is shared between rows and names repeat: the archive.zip written for "other
        // present" would otherwise still be there for "other gone".
        if (fileThere)
            QFile::remove(r.filePath);
    }

    // Taps on the page: only tiles open, and not a failed send or a deleted
    // sensitive text.
    void pageTapsOnlyOpenOpenableTiles()
    {
        const QString path = writeFile(filesDir, QStringLiteral("a.zip"), "zip");
        TransferRecord ok = record(QStringLiteral("Desk"), QStringLiteral("a.zip"), at(2, 12));
        ok.filePath = path;
        // Points at the same existing file as the good record, so only the failed flag can be what
        // keeps it from opening.
        TransferRecord failed = record(QStringLiteral("Desk"), QStringLiteral("a.zip"), at(2, 11), true);
        failed.filePath = path;
        failed.failed = true;
        TransferRecord gone = record(QStringLiteral("Desk"), QStringLiteral("text_1.txt"), at(2, 10));
        gone.isSensitive = gone.sensitiveDeleted = true;
        TransferHistory::add(gone);
        TransferHistory::add(failed);
        TransferHistory::add(ok);
        std::unique_ptr<HistoryPageState> page = openPage();
        QVERIFY(page);
        page->setByDevice(true); // row 0 is the group header
        QSignalSpy texts(ViewerRequests::instance(), &ViewerRequests::textViewerRequested);
        // Grouped and newest first, the rows are 0 the header, 1 the good record, 2 the failed
        // send and 3 the deleted text. Every one is tapped, and only row 1 may open something.
        for (int row = 0; row < page->entries()->rowCount(); ++row)
            page->tapRow(row);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().second, path);
        QCOMPARE(texts.size(), 0);
        QCOMPARE(page->entries()->index(2).data(HistoryListModel::TappableRole).toBool(), false);
        QCOMPARE(page->entries()->index(3).data(HistoryListModel::ShowFolderRole).toBool(), false);
    }

    void textViewerLoads_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("hasContent");
        QTest::addColumn<QString>("logLine");
        // The text has 12 characters, but ü and ß take two bytes each in UTF-8, which makes 14.
        // The record claims 13, so the logged size is that of the file and not the record's.
        QTest::newRow("file") << "file" << true << "file size=14 bytes";
        QTest::newRow("missing file") << "missing" << false << "load error: ";
        QTest::newRow("no path") << "nopath" << false << "path=\"\" contentUri=\"null\" fileSize=13";
        // In Latin-1 the ü is a single byte that is not valid UTF-8, so loading reports an error
        // rather than showing a damaged text.
        QTest::newRow("not UTF-8") << "latin1" << false << "load error: ";
        QTest::newRow("sensitive in memory") << "sensitive" << true << "sensitive: content in memory=true";
        QTest::newRow("sensitive deleted") << "sensitive-gone" << false << "sensitive: content in memory=false";
        QTest::newRow("media store") << "uri" << false << "read 0 bytes via contentUri";
    }
    void textViewerLoads()
    {
        QFETCH(QString, kind);
        QFETCH(bool, hasContent);
        QFETCH(QString, logLine);

        const QString text = QStringLiteral("Grüße, Welt!");
        TransferRecord r = record(QStringLiteral("Desk"), QStringLiteral("text_1714572202123.txt"), at(2, 10));
        r.fileSize = 13;
        if (kind == QLatin1String("file"))
            r.filePath = writeFile(filesDir, r.fileName, text.toUtf8());
        else if (kind == QLatin1String("missing"))
            r.filePath = filesDir + QStringLiteral("/gone.txt");
        else if (kind == QLatin1String("latin1"))
            r.filePath = writeFile(filesDir, r.fileName, text.toLatin1());
        else if (kind.startsWith(QLatin1String("sensitive"))) {
            // Both sensitive kinds get the flag, but only the exact "sensitive" stores a content,
            // under the record's time in milliseconds. The other one stands for a text already
            // deleted. Neither has a file.
            r.isSensitive = true;
            if (kind == QLatin1String("sensitive"))
                SensitiveDeleteService::storeContent(r.timeMs(), text);
        } else if (kind == QLatin1String("uri"))
            r.contentUri = QStringLiteral("content://media/7");

        const LoadedText loaded = loadText(r);
        QCOMPARE(loaded.hasContent, hasContent);
        if (hasContent)
            QCOMPARE(loaded.content, text);
        QVERIFY2(
            std::any_of(loaded.log.begin(), loaded.log.end(), [&](const QString &l) { return l.startsWith(logLine); }),
            qPrintable(loaded.log.join(QLatin1Char('\n'))));
        // For a text that is not sensitive the line with its path comes first, before any result
        // or error.
        if (!r.isSensitive)
            QVERIFY(loaded.log.first().startsWith(QStringLiteral("path=\"")));
        if (!r.filePath.isEmpty())
            QFile::remove(r.filePath);
    }

    // A file far longer than a text view should hold shows its start (cut
    // on a character boundary) and says so.
    void textViewerBoundsHugeFiles()
    {
        const qint64 limit = TextViewerState::kMaxShownBytes;
        QByteArray bytes(limit - 1, 'a');
        // The é starts at the last byte allowed and ends one past the limit. Cutting at the limit
        // would leave half a character, so the shown text ends before it, at limit - 1.
        bytes += "é"; // two bytes across the limit
        bytes += QByteArray(3 * limit, 'b');
        TransferRecord r = record(QStringLiteral("Desk"), QStringLiteral("text_2.txt"), at(2, 10));
        r.filePath = writeFile(filesDir, r.fileName, bytes);
        const LoadedText loaded = loadText(r);
        QVERIFY(loaded.hasContent);
        QCOMPARE(loaded.content.size(), limit - 1);
        // The file holds 4 * limit + 1 bytes, with a limit of 512 KB just over 2 MB. The total
        // comes from the file, since the record still says 2048 bytes.
        QVERIFY(loaded.note.startsWith(QStringLiteral("Showing the first 512.0KB of 2.0MB")));
        QFile::remove(r.filePath);
    }

    void textViewerCopiesAndShares()
    {
        const QString text = QStringLiteral("meet at 7");
        TransferRecord r = record(QStringLiteral("Desk"), QStringLiteral("text_3.txt"), at(2, 10), true);
        r.isSensitive = true;
        // The content is kept in memory under the record's time, so this viewer needs no file.
        SensitiveDeleteService::storeContent(r.timeMs(), text);
        TextViewerState state(r);
        QCOMPARE(state.header(), QStringLiteral("Sent to Desk"));
        state.shown();
        QTRY_VERIFY_WITH_TIMEOUT(!state.loading(), 3000);

        state._copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QVERIFY(state.copied());
        // The copied mark goes away by itself after kCopiedMs; twice that time leaves room for a
        // slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(!state.copied(), 2 * TextViewerState::kCopiedMs);

        ShareService::setHandlerForTest([this](ShareService::Kind kind, const QString &what) {
            shared.append({kind, what});
        });
        state._share();
        QCOMPARE(shared.size(), 1);
        QCOMPARE(shared.first().first, ShareService::Kind::Text);
        QCOMPARE(shared.first().second, text);

        // Without content neither copies nor shares.
        TransferRecord gone = r;
        // Another time means another key, so no stored content is found for this otherwise equal
        // record.
        gone.time = at(2, 11);
        TextViewerState empty(gone);
        empty.shown();
        QTRY_VERIFY_WITH_TIMEOUT(!empty.loading(), 3000);
        QGuiApplication::clipboard()->clear();
        empty._copy();
        empty._share();
        QVERIFY(!empty.copied());
        QCOMPARE(shared.size(), 1);
    }

    void shareService()
    {
        // No share handler is installed here, so this is the real route for text: the clipboard,
        // with a toast to say so.
        ShareService::shareText(QStringLiteral("hello there"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("hello there"));
        QCOMPARE(toastCount(QStringLiteral("Copied to clipboard")), 1);

        // Without the file manager's bus service: the file's folder opens.
        ShareService::setFileManagerBusForTest(false);
        const QString path = writeFile(mediaDir, QStringLiteral("p.jpg"), "jpg");
        ShareService::shareFile(path);
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first, DesktopOpener::Kind::Folder);
        // Compared as QDir, so a different spelling of the same folder, such as a trailing slash,
        // does not matter.
        QCOMPARE(QDir(opened.first().second), QDir(mediaDir));
    }

    void photoViewerSources()
    {
        // These bytes are no real image. The state only hands out the address of the file, and
        // decoding is not part of it.
        const QString path = writeFile(mediaDir, QStringLiteral("p.png"), "png");
        TransferRecord r = record(QStringLiteral("Desk"), QStringLiteral("p.png"), at(2, 10));
        r.filePath = path;
        PhotoViewerState fromFile(r);
        fromFile.shown();
        // Checked without waiting: for a file on disk the source is ready when shown() returns.
        QCOMPARE(fromFile.source(), QUrl::fromLocalFile(path));
        QVERIFY(!fromFile.loading());

        ShareService::setHandlerForTest([this](ShareService::Kind kind, const QString &what) {
            shared.append({kind, what});
        });
        fromFile.share();
        QCOMPARE(shared, (QList<std::pair<ShareService::Kind, QString>>{{ShareService::Kind::File, path}}));
        fromFile.openInGallery();
        // Opening the gallery ends later than the call, so the handler's record is polled. What
        // opens is the folder that holds the photo.
        QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 2000);
        QCOMPARE(opened.first().first, DesktopOpener::Kind::Folder);
        QCOMPARE(QDir(opened.first().second), QDir(mediaDir));

        // A media-store item whose bytes do not come: nothing to show.
        TransferRecord stored = r;
        // With no path left, only the content URI remains; loading then ends at once with an empty
        // source, and sharing falls back to the URI.
        stored.filePath.clear();
        stored.contentUri = QStringLiteral("content://media/9");
        PhotoViewerState fromUri(stored);
        QVERIFY(fromUri.source().isEmpty());
        fromUri.shown();
        QVERIFY(!fromUri.loading());
        QVERIFY(fromUri.source().isEmpty());
        QCOMPARE(fromUri.sharePath(), QStringLiteral("content://media/9"));
    }
};

// Supplies the application object and event loop that the clipboard, the signal waits and the
// queued work need. The .moc include after it is required because the Q_OBJECT class is defined in
// a source file.
QTEST_MAIN(TestHistoryPage)
#include "test_history_page.moc"

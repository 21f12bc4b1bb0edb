/*
 * Checks where received and kept files are saved, how they are named, written and cleaned up after
 * an interrupted run, and how they are opened, by working on real folders under one temporary
 * directory. Before a test function or data row runs, init() opens a new preferences file, picks
 * new folder paths and sets the clock to a fixed instant. Afterwards cleanup() resets the
 * process-wide state that tests change: preferences, clock, opener overrides and toasts. A slot
 * ending in _data supplies the rows for the slot of the same name without that ending.
 */
#include "coro_test.h"

#include "app/toast_service.h"
#include "platform/app_clock.h"
#include "platform/desktop_opener.h"
#include "platform/free_space.h"
#include "platform/preferences_store.h"
#include "storage/media_save_service.h"
#include "storage/save_location_service.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Creates missing parent folders, so callers can name deep paths directly. A failed QVERIFY here
// returns from this helper alone: the failure is recorded, but the calling test runs on. The file
// is closed when f goes out of scope, so the bytes are there for whoever reads it next.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Gives a marker text instead of an empty array when the file cannot be opened, so that a missing
// file cannot pass for an empty one in a comparison.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// Every entry of the folder, hidden ones included.
QStringList entries(const QString &folder)
{
    // A folder that does not exist also gives an empty list. Sorting by name matters to callers: a
    // temporary file begins with a dot and so comes before names that begin with a letter.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Sets just the two fields the tested functions are given here; the rest of the record keeps its
// defaults.
TransferRecord named(const QString &fileName, const QString &path = QString())
{
    TransferRecord r;
    r.fileName = fileName;
    r.filePath = path;
    return r;
}

QStringList toastMessages()
{
    ToastService *s = ToastService::instance();
    QStringList out;
    for (int i = 0; i < s->rowCount(); ++i)
        out << s->data(s->index(i), ToastService::MessageRole).toString();
    return out;
}

} // namespace

class TestSaveLocations : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Goes up by one for each test function or data row and becomes part of its paths
    // (prefs-1.sqlite, run1/files and so on), so runs sharing _dir do not see each other's files.
    int _n = 0;
    // Paths only: init() creates neither folder, so a test can also see what happens when the save
    // folder is missing.
    QString _files;
    QString _media;

private Q_SLOTS:
    void initTestCase()
    {
        // If this fails, Qt Test skips the test functions, which would have nowhere to write.
        QVERIFY(_dir.isValid());
        // The desktop's folders follow the home folder: keep them in the test's.
        qputenv("HOME", _dir.filePath(QStringLiteral("home")).toUtf8());
        // Test mode moves Qt's config, data and cache locations but not the download and picture
        // folders, so the changed HOME is still needed.
        QStandardPaths::setTestModeEnabled(true);
    }

    void init()
    {
        PreferencesStore::open(_dir.filePath(QStringLiteral("prefs-%1.sqlite").arg(++_n)));
        _files = _dir.filePath(QStringLiteral("run%1/files").arg(_n));
        _media = _dir.filePath(QStringLiteral("run%1/media").arg(_n));
        // Time stamps in file names come from this clock, so uniqueTargetPath_data() must use the
        // same local date and time.
        AppClock::setForTest(QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime));
    }

    void cleanup()
    {
        PreferencesStore::resetForTest();
        AppClock::resetForTest();
        // Handlers set by the tests capture local variables by reference. One left installed would
        // refer to variables that are gone once its test has returned.
        DesktopOpener::setHandlerForTest({});
        DesktopOpener::setProgramForTest(QString());
        ToastService::instance()->clear();
    }

    // ---- folders -----------------------------------------------------------

    void defaultsFollowTheDesktopAndAreNeverStored()
    {
#ifdef Q_OS_WIN
        qputenv("USERPROFILE", "C:\\Users\\user");
        QCOMPARE(SaveLocationService::getFilesPath(), QStringLiteral("C:\\Users\\user\\Downloads"));
        QCOMPARE(SaveLocationService::getMediaPath(), QStringLiteral("C:\\Users\\user\\Pictures"));
        // Without a usable USERPROFILE both paths fall back to Qt's download folder, the media
        // path too, not to the picture folder.
        qputenv("USERPROFILE", "");
        QCOMPARE(SaveLocationService::getFilesPath(),
                 QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        QCOMPARE(SaveLocationService::getMediaPath(),
                 QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
#else
        const QString home = _dir.filePath(QStringLiteral("home"));
        QCOMPARE(SaveLocationService::getFilesPath(), home + QStringLiteral("/Downloads"));
        QCOMPARE(SaveLocationService::getMediaPath(), home + QStringLiteral("/Pictures"));
#endif
        // Reading a default must not write it to the preferences. A stored default would no longer
        // follow a change of the home folder.
        QVERIFY(!PreferencesStore::contains(SaveLocationService::filesPathKey));
        QVERIFY(!PreferencesStore::contains(SaveLocationService::mediaPathKey));

        // An empty setting is no folder: the default stands.
        const QString defaultFiles = SaveLocationService::getFilesPath();
        SaveLocationService::setFilesPath(QString());
        QCOMPARE(SaveLocationService::getFilesPath(), defaultFiles);

        SaveLocationService::setFilesPath(_files);
        SaveLocationService::setMediaPath(_media);
        QCOMPARE(SaveLocationService::getFilesPath(), _files);
        // The upper-case extension shows that the choice between the two folders ignores case.
        QCOMPARE(SaveLocationService::getPathForFile(QStringLiteral("photo.JPG")), _media);
        QCOMPARE(SaveLocationService::getPathForFile(QStringLiteral("notes.docx")), _files);
    }

    void fileTypes_data()
    {
        // The five flags are independent: clip.mov is both media and video, while archive.tar.gz
        // is none of them. A new row needs all five, in column order.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("media");
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("photo");
        QTest::addColumn<bool>("pdf");
        QTest::addColumn<bool>("text");
        QTest::newRow("photo, upper case") << "photo.JPG" << true << false << true << false << false;
        QTest::newRow("heic") << "IMG_1.heic" << true << false << true << false << false;
        QTest::newRow("only the last extension counts")
            << "archive.tar.gz" << false << false << false << false << false;
        QTest::newRow("mkv is video, not media") << "movie.MKV" << false << true << false << false << false;
        QTest::newRow("mov is both") << "clip.mov" << true << true << false << false << false;
        QTest::newRow("3gp") << "clip.3gp" << false << true << false << false << false;
        // Without a dot the whole name stands in for the extension, so a file called just "png"
        // counts as a photo.
        QTest::newRow("no dot: compared whole") << "png" << true << false << true << false << false;
        QTest::newRow("pdf, any case") << "Report.PDF" << false << false << false << true << false;
        // A text record is recognised by both its "text_" start and its ".txt" end, and unlike the
        // extension checks this one respects case, as the next two rows show.
        QTest::newRow("text record") << "text_1714572202123.txt" << false << false << false << false << true;
        QTest::newRow("text prefix is case-sensitive") << "Text_1.txt" << false << false << false << false << false;
        QTest::newRow("text suffix is case-sensitive") << "text_1.TXT" << false << false << false << false << false;
    }

    void fileTypes()
    {
        QFETCH(QString, name);
        QFETCH(bool, media);
        QFETCH(bool, video);
        QFETCH(bool, photo);
        QFETCH(bool, pdf);
        QFETCH(bool, text);
        QCOMPARE(SaveLocationService::isMedia(name), media);
        QCOMPARE(MediaSaveService::isVideo(name), video);
        QCOMPARE(_isPhotoRecord(named(name)), photo);
        QCOMPARE(_isPdfRecord(named(name)), pdf);
        QCOMPARE(_isTextRecord(named(name)), text);
    }

    // ---- names -------------------------------------------------------------

    void cleanReceivedName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << "notes.docx"
                               << "notes.docx";
        QTest::newRow("parent folder") << "../x.jpg"
                                       << "x.jpg";
        QTest::newRow("absolute path") << "/etc/passwd"
                                       << "passwd";
        QTest::newRow("backslash") << "a\\b.jpg"
                                   << "b.jpg";
        // The last separator is the backslash before d.txt, so everything up to it goes, whatever
        // mixture of separators and dots it holds.
        QTest::newRow("mixed separators") << "..\\..//c\\d.txt"
                                          << "d.txt";
        QTest::newRow("control characters") << QStringLiteral("a\nb\x01\x1f\x7f.txt") << "ab.txt";
        QTest::newRow("C1 control characters") << QStringLiteral("a\u0080b\u0085\u009f.txt") << "ab.txt";
        QTest::newRow("empty") << ""
                               << "received_file";
        // "." and ".." have no separator to cut at, but they name folders, so they are replaced as
        // if they were empty.
        QTest::newRow("dot") << "."
                             << "received_file";
        QTest::newRow("dot dot") << ".."
                                 << "received_file";
        // Nothing follows the last separator, so the remaining name is empty and the fallback
        // applies. The folder part is not used instead.
        QTest::newRow("ends in a separator") << "folder/"
                                             << "received_file";
        QTest::newRow("only control characters") << QStringLiteral("\r\n") << "received_file";
        QTest::newRow("dot name kept") << ".env"
                                       << ".env";
        // Format characters draw nothing but reorder or hide what follows:
        // "invoice\u202Efdp.exe" would show as "invoiceexe.pdf".
        QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.exe") << "invoicefdp.exe";
        QTest::newRow("isolates and marks")
            << QStringLiteral("\u2066a\u2067b\u2068c\u2069\u200E\u200F\u061C.txt") << "abc.txt";
        QTest::newRow("invisible joiners, BOM, soft hyphen")
            << QStringLiteral("\uFEFFre\u200Bport\u00AD\u2060.pdf") << "report.pdf";
        // These characters take two UTF-16 units each, so a check of single QChar values would
        // miss them; the name has to be examined by code point.
        QTest::newRow("tag characters beyond the BMP")
            << (QStringLiteral("a") + QString::fromUcs4(U"\U000E0041\U000E007F") + QStringLiteral(".txt")) << "a.txt";
        // U+200B sits between the two halves of U+E0041 (0xDB40 and 0xDC41). Dropping it brings
        // the halves together into a tag character that was not in the input, and that one must go
        // as well.
        QTest::newRow("surrogates that a dropped character pairs")
            << (QStringLiteral("a") + QChar(0xDB40) + QChar(0x200B) + QChar(0xDC41) + QStringLiteral(".txt"))
            << "a.txt";
        QTest::newRow("line and paragraph separators") << QStringLiteral("a\u2028b\u2029.txt") << "ab.txt";
        QTest::newRow("only format characters") << QStringLiteral("\u202E\u200B") << "received_file";
        // Only the invisible direction controls are dropped. Letters that are themselves written
        // right to left stay, as do the surrogate pairs of the emoji in the next row.
        QTest::newRow("right-to-left letters kept")
            << QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD.txt") << QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD.txt");
        QTest::newRow("emoji beyond the BMP kept")
            << QString::fromUcs4(U"\U0001F600.png") << QString::fromUcs4(U"\U0001F600.png");
    }

    void cleanReceivedName()
    {
        QFETCH(QString, name);
        QFETCH(QString, clean);
        QCOMPARE(SaveLocationService::cleanReceivedName(name), clean);
    }

    void longNamesAreCutKeepingTheExtension()
    {
        // The input is 305 bytes. Of the 200 allowed, ".jpeg" takes 5, which leaves 195 letters.
        const QString longAscii = QString(300, QLatin1Char('a')) + QStringLiteral(".jpeg");
        const QString a = SaveLocationService::cleanReceivedName(longAscii);
        QCOMPARE(a.toUtf8().size(), 200);
        QVERIFY(a.endsWith(QLatin1String("a.jpeg")));

        // Three-byte characters are never cut in half.
        const QString longWide = QString(150, QChar(0x20AC)) + QStringLiteral(".pdf");
        // The limit counts UTF-8 bytes, not characters. The input is 150 * 3 + 4 = 454 bytes;
        // ".pdf" leaves 196, into which 65 whole characters (195 bytes) fit, so the result has 199
        // bytes.
        const QString w = SaveLocationService::cleanReceivedName(longWide);
        QVERIFY(w.toUtf8().size() <= 200);
        QVERIFY(w.toUtf8().size() > 195);
        QVERIFY(w.endsWith(QStringLiteral("\u20AC.pdf")));
        // A character cut in half would come back from this round trip as a replacement character
        // and the strings would differ.
        QCOMPARE(QString::fromUtf8(w.toUtf8()), w);

        // An extension too long to keep is cut with the rest.
        const QString longExtension = QStringLiteral("x.") + QString(300, QLatin1Char('b'));
        QCOMPARE(SaveLocationService::cleanReceivedName(longExtension).toUtf8().size(), 200);
    }

    void uniqueTargetPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        // Qt Test calls this slot before init() has set the clock, so the stamp is worked out from
        // the same date and time instead of being read from AppClock. In a UTC time zone it is
        // 1714557600000, and a taken report.pdf becomes report_1714557600000.pdf.
        const QString ms =
            QString::number(QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime).toMSecsSinceEpoch());
        QTest::newRow("free") << "report.pdf" << QStringList() << "report.pdf";
        QTest::newRow("taken") << "report.pdf" << QStringList{"report.pdf"} << "report_" + ms + ".pdf";
        QTest::newRow("last dot starts the extension")
            << "archive.tar.gz" << QStringList{"archive.tar.gz"} << "archive.tar_" + ms + ".gz";
        // A dot in first place does not start an extension, so the stamp goes after the whole name
        // and not in front of ".env".
        QTest::newRow("leading dot starts none") << ".env" << QStringList{".env"} << ".env_" + ms;
        QTest::newRow("no extension") << "README" << QStringList{"README"} << "README_" + ms;
        // With the stamped name taken as well, a counter is added that starts at 2. Here _2 is
        // also taken, which leads to _3.
        QTest::newRow("stamped name taken too")
            << "report.pdf" << QStringList{"report.pdf", "report_" + ms + ".pdf", "report_" + ms + "_2.pdf"}
            << "report_" + ms + "_3.pdf";
        // The trailing slash tells the test to create a folder. Any entry of that name blocks it,
        // not just a file.
        QTest::newRow("taken by a folder") << "photos" << QStringList{"photos/"} << "photos_" + ms;
    }

    void uniqueTargetPath()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        for (const QString &e : existing) {
            if (e.endsWith(QLatin1Char('/')))
                QDir().mkpath(_files + QLatin1Char('/') + e);
            else
                writeFile(_files + QLatin1Char('/') + e, "old");
        }
        // In the "free" row nothing has created _files, so a path is also expected for a folder
        // that does not exist yet.
        QCOMPARE(SaveLocationService::uniqueTargetPath(_files, name), _files + QLatin1Char('/') + expected);
    }

    // ---- writing -------------------------------------------------------------

    void sinkPublishesWholeUnderAFreeNameAndLeavesNoTemporary()
    {
        SaveLocationService::setMediaPath(_media + QStringLiteral("/deep/er")); // missing, with parents
        const QString folder = _media + QStringLiteral("/deep/er");
        // Constructing the sink already creates the folder and opens the temporary file in it. The
        // .jpg extension selects the media folder.
        ReceivedFileSink sink(QStringLiteral("../x.jpg"));
        QVERIFY2(sink.ok(), qPrintable(sink.errorString()));
        QCOMPARE(sink.cleanedName(), QStringLiteral("x.jpg"));
        // The temporary name is a dot, the cleaned name, ".wnpart-" and a suffix. The leading dot
        // hides it on Unix, and removeStaleTemporaryFiles() recognises leftovers by this pattern,
        // so the two must change together.
        QVERIFY(QFileInfo(sink.temporaryPath()).fileName().startsWith(QLatin1String(".x.jpg.wnpart-")));
        QCOMPARE(QFileInfo(sink.temporaryPath()).absolutePath(), folder);
        QVERIFY(sink.write("part one, "));
        QVERIFY(sink.write("part two"));
        // 10 bytes from the first write and 8 from the second.
        QCOMPARE(sink.written(), qint64(18));
        // Nothing shows under the final name before the commit.
        QCOMPARE(entries(folder), QStringList({QFileInfo(sink.temporaryPath()).fileName()}));

        // A file of that name appears meanwhile: it is kept as it is.
        writeFile(folder + QStringLiteral("/x.jpg"), "earlier");
        // x.jpg was free when the sink was created and is taken now, so the final name has to be
        // chosen at commit time; a name fixed earlier would hit the other file.
        const std::optional<QString> path = sink.commit();
        QVERIFY(path);
        QVERIFY(*path != folder + QStringLiteral("/x.jpg"));
        QCOMPARE(readFile(*path), QByteArray("part one, part two"));
        QCOMPARE(readFile(folder + QStringLiteral("/x.jpg")), QByteArray("earlier"));
        // The earlier file and the new one: the temporary entry is gone.
        QCOMPARE(entries(folder).size(), 2);
        // A sink is good for one commit; afterwards it no longer reports ok.
        QVERIFY(!sink.ok());
    }

    void sinkNotCommittedLeavesNothing_data()
    {
        QTest::addColumn<bool>("explicitDiscard");
        QTest::newRow("discard") << true;
        QTest::newRow("destroyed") << false;
    }

    void sinkNotCommittedLeavesNothing()
    {
        QFETCH(bool, explicitDiscard);
        SaveLocationService::setFilesPath(_files);
        {
            // The inner block ends the sink's life before the folder is checked, so the
            // "destroyed" row relies on the destructor alone to remove the temporary file.
            ReceivedFileSink sink(QStringLiteral("big.bin"));
            QVERIFY(sink.ok());
            QVERIFY(sink.write(QByteArray(100000, 'x')));
            QVERIFY(QFile::exists(sink.temporaryPath()));
            if (explicitDiscard) {
                sink.discard();
                // Once discarded, the sink gives no path, so a late commit cannot bring the file
                // back.
                QVERIFY(!sink.commit());
            }
        }
        QCOMPARE(entries(_files), QStringList());
    }

    // A receive cut short by a kill leaves its temporary file; the next start
    // removes such files from every folder the app saves into or saved into
    // before, and nothing that merely looks similar.
    void staleTemporariesGoFromEveryFolderUsed()
    {
        const QString oldFiles = _dir.filePath(QStringLiteral("run%1/old-files").arg(_n));
        const QString elsewhere = _dir.filePath(QStringLiteral("run%1/elsewhere").arg(_n));
        SaveLocationService::setFilesPath(oldFiles);
        SaveLocationService::setFilesPath(_files); // oldFiles is now a folder used before
        SaveLocationService::setMediaPath(_media);

        // The names a sink gives are the ones removed.
        QString liveName;
        {
            // The sink is destroyed without a commit, which removes its file. Its name is kept and
            // used below to plant a leftover that has a real sink's name.
            ReceivedFileSink sink(QStringLiteral("clip.mp4"));
            QVERIFY(sink.ok());
            liveName = QFileInfo(sink.temporaryPath()).fileName();
        }
        QVERIFY(ReceivedFileSink::isTemporaryName(liveName));

        writeFile(_media + QLatin1Char('/') + liveName, "half a clip");
        writeFile(oldFiles + QStringLiteral("/.big.bin.wnpart-9f3a0c"), "half");
        // The temporary name for ".env": the added dot in front of the name's own dot gives two.
        writeFile(_files + QStringLiteral("/..env.wnpart-1"), "half");
        // Apart from two ordinary names, each of these breaks the pattern in one place: no leading
        // dot, an empty suffix, a suffix of other letters than 9f3a0c-style hex digits, or more
        // text after the suffix.
        const QStringList kept = {
            QStringLiteral("notes.txt"),         QStringLiteral(".hidden"),
            QStringLiteral("a.bin.wnpart-12"),   QStringLiteral(".a.bin.wnpart-"),
            QStringLiteral(".a.bin.wnpart-xyz"), QStringLiteral(".a.bin.wnpart-12.txt"),
        };
        for (const QString &name : kept)
            writeFile(_files + QLatin1Char('/') + name, "mine");
        // The name of this folder and of the link below fits the pattern exactly, but neither is a
        // regular file, so both must stay, and so must the link's target.
        QVERIFY(QDir().mkpath(_files + QStringLiteral("/.folder.wnpart-12")));
        QVERIFY(QFile::link(_files + QStringLiteral("/notes.txt"), _files + QStringLiteral("/.link.wnpart-12")));
        writeFile(elsewhere + QStringLiteral("/.big.bin.wnpart-77"), "not a save folder");

        // One leftover each from the media folder, the current files folder and the earlier one.
        // The folder "elsewhere" was never set as a save folder, so its matching file does not
        // count.
        QCOMPARE(MediaSaveService::removeStaleTemporaryFiles(), 3);
        QCOMPARE(entries(_media), QStringList());
        QCOMPARE(entries(oldFiles), QStringList());
        QStringList expected = kept;
        expected << QStringLiteral(".folder.wnpart-12") << QStringLiteral(".link.wnpart-12");
        // entries() returns names in sorted order, so the expected list must be sorted too.
        expected.sort();
        QCOMPARE(entries(_files), expected);
        QCOMPARE(readFile(_files + QStringLiteral("/notes.txt")), QByteArray("mine"));
        QCOMPARE(entries(elsewhere), QStringList({QStringLiteral(".big.bin.wnpart-77")}));
        // A second start finds nothing more.
        QCOMPARE(MediaSaveService::removeStaleTemporaryFiles(), 0);
    }

    // A copy shows under its final name only once whole: while it is being
    // written (when a kill would leave it as it is) only a temporary file
    // exists, which the next start removes.
    void keptCopiesShowOnlyWhole()
    {
        SaveLocationService::setFilesPath(_files);
        writeFile(_files + QStringLiteral("/stream.csv"), "earlier");
#ifdef Q_OS_UNIX
        // A source that delivers its bytes only when the test says so.
        const QString source = _dir.filePath(QStringLiteral("run%1/source.fifo").arg(_n));
        // Opening a FIFO for reading blocks until a writer opens it, and the reverse. The copy
        // must therefore start as soon as keepCopyOf() is called and do its reading away from this
        // thread, or the test would hang here.
        QVERIFY(::mkfifo(QFile::encodeName(source).constData(), 0600) == 0);
        QCoro::Task<std::optional<QString>> copying =
            MediaSaveService::keepCopyOf(source, QStringLiteral("stream.csv"));
        QFile writer(source);
        QVERIFY(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        // More than a pipe normally holds (64 KiB on Linux), so the write below cannot finish
        // until the copy has taken in a good part of it.
        const QByteArray half(200000, 'h');
        QCOMPARE(writer.write(half), half.size());
        // Two entries means the earlier stream.csv and one more; the temporary file sorts first
        // because of its dot.
        const auto temporary = [&] {
            const QStringList e = entries(_files);
            return e.size() == 2 && ReceivedFileSink::isTemporaryName(e.first());
        };
        QTRY_VERIFY_WITH_TIMEOUT(temporary(), 5000);
        QCOMPARE(readFile(_files + QStringLiteral("/stream.csv")), QByteArray("earlier"));
        QCOMPARE(writer.write(half), half.size());
        // Closing the only writer gives the reader its end of file. Without it the copy would wait
        // for more data and the co_await below would not finish.
        writer.close();
        std::optional<QString> copy;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { copy = co_await copying; }));
        QVERIFY(copy);
        QCOMPARE(QFileInfo(*copy).absolutePath(), _files);
        QCOMPARE(readFile(*copy), half + half);
        QCOMPARE(readFile(_files + QStringLiteral("/stream.csv")), QByteArray("earlier"));
        QCOMPARE(entries(_files).size(), 2);
#endif
        // A source that cannot be read: no copy and nothing left behind.
        const QStringList before = entries(_files);
        // Starts with a value, so the check below passes only if the awaited call really returned
        // an empty result.
        std::optional<QString> none = QStringLiteral("unset");
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            none = co_await MediaSaveService::keepCopyOf(_dir.filePath(QStringLiteral("missing.csv")),
                                                         QStringLiteral("missing.csv"));
        }));
        QVERIFY(!none);
        QCOMPARE(entries(_files), before);
    }

    void sinkReportsAFolderItCannotCreate()
    {
        // A regular file stands where a parent folder would be needed, so creating the folder
        // fails whatever the user's rights are.
        writeFile(_dir.filePath(QStringLiteral("run%1/blocker").arg(_n)), "a file, not a folder");
        SaveLocationService::setFilesPath(_dir.filePath(QStringLiteral("run%1/blocker/sub").arg(_n)));
        ReceivedFileSink sink(QStringLiteral("a.txt"));
        // The constructor reports failure through ok() and errorString(). Later calls on such a
        // sink simply fail, so callers may go on to write or commit without a crash.
        QVERIFY(!sink.ok());
        QVERIFY(!sink.errorString().isEmpty());
        QVERIFY(!sink.write("x"));
        QVERIFY(!sink.commit());
    }

    void savesNeverReplaceAnExistingFile()
    {
        SaveLocationService::setFilesPath(_files);
        SaveLocationService::setMediaPath(_media);
        writeFile(_media + QStringLiteral("/b.jpg"), "earlier");

        // The name is cleaned to b.jpg before the search for a free one, so it meets the existing
        // b.jpg and must get another name.
        const SaveResult photo = MediaSaveService::saveReceivedFile("new photo", QStringLiteral("a\\b.jpg"));
        QVERIFY(!photo.contentUri);
        QVERIFY(photo.path);
        QCOMPARE(QFileInfo(*photo.path).absolutePath(), _media);
        QVERIFY(*photo.path != _media + QStringLiteral("/b.jpg"));
        QCOMPARE(readFile(*photo.path), QByteArray("new photo"));
        QCOMPARE(readFile(_media + QStringLiteral("/b.jpg")), QByteArray("earlier"));

        // Empty content is still saved as a real file of zero bytes, under the fallback name. That
        // name has no extension, so it goes to the files folder.
        const SaveResult empty = MediaSaveService::saveReceivedFile(QByteArray(), QStringLiteral(".."));
        QCOMPARE(empty.path, std::optional<QString>(_files + QStringLiteral("/received_file")));
        QCOMPARE(readFile(*empty.path), QByteArray());

        // The expected message must be announced before the call that logs it, and the test fails
        // if it does not arrive. The path is escaped because it may contain characters with a
        // meaning in regular expressions.
        QTest::ignoreMessage(
            QtDebugMsg,
            QRegularExpression(
                QStringLiteral("^saved to path=%1 uri=null$").arg(QRegularExpression::escape(_files + "/text_5.txt"))));
        const SaveResult text = MediaSaveService::saveTextToDownloads("hello", QStringLiteral("text_5.txt"));
        QCOMPARE(text.path, std::optional<QString>(_files + QStringLiteral("/text_5.txt")));
        QCOMPARE(readFile(*text.path), QByteArray("hello"));
    }

    void failedSaveGivesNoPathAndLogs()
    {
        writeFile(_dir.filePath(QStringLiteral("run%1/blocker").arg(_n)), "a file, not a folder");
        SaveLocationService::setFilesPath(_dir.filePath(QStringLiteral("run%1/blocker").arg(_n)));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^_saveToDownloads error: .+"));
        QVERIFY(!MediaSaveService::saveReceivedFile("x", QStringLiteral("a.txt")).path);
        // Saving text logs twice on failure, first the error and then the summary with both
        // results null; saveReceivedFile() above logs just the error.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^_saveToDownloads error: .+"));
        QTest::ignoreMessage(QtDebugMsg, "saved to path=null uri=null");
        QVERIFY(!MediaSaveService::saveTextToDownloads("x", QStringLiteral("text_1.txt")).path);
    }

    void noMediaStoreOnTheDesktop()
    {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^readBytesFromUri error: "));
        QVERIFY(!MediaSaveService::readBytesFromUri(QStringLiteral("content://media/1")));
        // On the desktop the conversion hands back both bytes and name as they were. The name must
        // keep its HEIC extension, since the content has not changed.
        const QByteArray heic("not really heic");
        const auto [bytes, name] = _maybeConvertHeic(heic, QStringLiteral("IMG.HEIC"));
        QCOMPARE(bytes, heic);
        QCOMPARE(name, QStringLiteral("IMG.HEIC"));
    }

    // ---- opening ----------------------------------------------------------

    void openFolderShowsTheParentFolder()
    {
        QList<QPair<DesktopOpener::Kind, QString>> calls;
        // The handler takes the place of the real opener, so no file manager starts during the
        // test.
        DesktopOpener::setHandlerForTest([&](DesktopOpener::Kind kind, const QString &path) {
            calls.append({kind, path});
            return true;
        });
        // This file is never created: the folder is worked out from the path alone and passed on
        // with the platform's separators.
        const QString photo = _media + QStringLiteral("/a.jpg");
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await openFolder(photo); }));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().first, DesktopOpener::Kind::Folder);
        QCOMPARE(calls.first().second, QDir::toNativeSeparators(_media));
    }

#ifndef Q_OS_WIN
    void openFolderRunsTheOpenerAndWaitsForIt()
    {
        // A stand-in for the file manager opener that records its arguments:
        // only a caller that waits for it finds them written.
        const QString script = _dir.filePath(QStringLiteral("opener.sh"));
        const QString out = _dir.filePath(QStringLiteral("opener.out"));
        // The script writes a "|" after each argument. A path split at its blanks would give
        // "/some|folder/with|blanks|" instead of one argument with a single bar at the end.
        writeFile(script, QStringLiteral("#!/bin/sh\nprintf '%s|' \"$@\" > '%1'\n").arg(out).toUtf8());
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        DesktopOpener::setProgramForTest(script);
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await DesktopOpener::openFolder(QStringLiteral("/some folder/with blanks"));
            // CO_COMPARE is used because QCOMPARE leaves the function with a plain return, which a
            // coroutine does not allow.
            CO_COMPARE(readFile(out), QByteArray("/some folder/with blanks|"));
        }));

        // A program that cannot be started is no error for the caller.
        DesktopOpener::setProgramForTest(_dir.filePath(QStringLiteral("no-such-program")));
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> { co_await DesktopOpener::openFolder(QStringLiteral("/tmp")); }));
    }
#endif

    void openWithSystemAppNeedsTheFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("opened");
        QTest::newRow("existing file") << "exists.pdf" << true;
        QTest::newRow("deleted file") << "gone.pdf" << false;
        QTest::newRow("no path") << "" << false;
    }

    void openWithSystemAppNeedsTheFile()
    {
        QFETCH(QString, path);
        QFETCH(bool, opened);
        // The "no path" row must pass an empty path; joining it to the folder would give the path
        // of the folder itself.
        const QString full = path.isEmpty() ? QString() : _files + QLatin1Char('/') + path;
        // Written for all rows, so in the "deleted file" row the folder exists and just the file
        // is missing.
        writeFile(_files + QStringLiteral("/exists.pdf"), "%PDF");
        QStringList files;
        DesktopOpener::setHandlerForTest([&](DesktopOpener::Kind kind, const QString &p) {
            if (kind == DesktopOpener::Kind::File)
                files << p;
            return true;
        });
        _openWithSystemApp(named(QStringLiteral("doc.pdf"), full));
        QCOMPARE(files, opened ? QStringList{full} : QStringList());
        // Either the file is opened or one toast is shown, never both. This relies on cleanup()
        // having cleared the toasts of the row before.
        QCOMPARE(toastMessages(), opened ? QStringList() : QStringList{QStringLiteral("File no longer available")});
    }

    // The free space where a file would go: a save folder not made yet
    // counts as its nearest existing parent (it is made with the first
    // file); nothing known gives -1, which never declines a file.
    void freeSpaceOfFolders()
    {
        const qint64 here = FreeSpace::at(_dir.path());
        QVERIFY(here > 0);
        const qint64 notYet = FreeSpace::at(_dir.path() + "/Wispernest/not/made");
        // The two values are read one after the other while other programs may use the disk, so a
        // difference below 64 MiB is accepted.
        QVERIFY2(qAbs(notYet - here) < (64 << 20), qPrintable(QString::number(notYet - here)));
        QCOMPARE(FreeSpace::at(QString()), -1);
    }
};

// Supplies main() with an application object, which the waiting and coroutine checks need for
// their event loop. The generated meta-object code is included below because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_MAIN(TestSaveLocations)
#include "test_save_locations.moc"

// Making photos and PDFs smaller before a send: what the re-encoder does with
// every kind of input (upright output, white instead of transparency,
// nothing for what cannot be decoded), the temporary files a batch makes and
// leaves behind on failure, PDF rebuilding and its failures, and the stored
// default levels with their labels and size estimates.

#include "coro_test.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "transfer/media_preparation.h"
#include "transfer/quality_services.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

// The same instant twice, as a date for the test clock and as milliseconds for the file names the
// tests expect; change both together or the name checks fail.
const QDateTime kT0 = QDateTime::fromMSecsSinceEpoch(1714572202123);
const qint64 kMs = 1714572202123;

// A file that cannot be opened reads as empty, so the missing and folder rows hand empty bytes to
// the in-memory encoder instead of stopping the test.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write aborts the run like a failed open, so no test goes on with a truncated input.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A photo-like picture: a gradient with grain, so JPEG sizes are realistic.
QImage noisyPicture(int width, int height, quint32 seed = 7)
{
    QImage image(width, height, QImage::Format_RGB32);
    // The seed is fixed, so a picture has the same bytes on each run and the size comparisons do
    // not vary.
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Gives -24 to 23. One value is shared by all three channels, so the grain changes
            // brightness rather than hue.
            const int grain = int(random.bounded(48)) - 24;
            // Clamping matters at the edges: at x = 0 a grain of -24 would give a negative red,
            // which qRgb would wrap to 232.
            line[x] = qRgb(std::clamp(x * 255 / width + grain, 0, 255), std::clamp(y * 255 / height + grain, 0, 255),
                           std::clamp(128 + grain, 0, 255));
        }
    }
    return image;
}

QByteArray jpegBytes(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(image))
        qFatal("cannot encode JPEG");
    return bytes;
}

// An APP1 Exif segment holding only the orientation tag (big-endian TIFF).
QByteArray exifOrientation(quint16 orientation)
{
    // The length is passed because the literal holds zero bytes, where a plain C string would end.
    // The final 8 is the offset of the tag directory, which starts right after this 8-byte header.
    QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2);                         // one entry
    tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8); // Orientation, SHORT, count 1
    // The value field is four bytes wide and a SHORT fills its first two, high byte first:
    // orientation 6 is 00 06, then two bytes of padding.
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray(2, '\0');
    tiff += QByteArray(4, '\0'); // no next IFD
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker. Here 6 + 26 bytes of
    // payload give 34, written as 00 22.
    const int length = payload.size() + 2;
    return QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xff) + payload;
}

// Stored 80x40, left half red and right half blue, tagged "rotate 90°
// clockwise to show": upright it is 40x80, red on top.
QByteArray rotatedJpeg()
{
    // Turned clockwise, the left edge becomes the top: the red columns 0 to 39 end up as rows 0 to
    // 39 and the blue ones as rows 40 to 79.
    QImage stored(80, 40, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    QPainter painter(&stored);
    painter.fillRect(0, 0, 40, 40, Qt::red);
    painter.end();
    const QByteArray plain = jpegBytes(stored, 95);
    // The first two bytes are the start-of-image marker, which has to stay first; the Exif segment
    // goes directly behind it.
    return plain.left(2) + exifOrientation(6) + plain.mid(2);
}

// A PNG whose left half is fully transparent.
QByteArray halfTransparentPng()
{
    QImage image(64, 48, QImage::Format_ARGB32);
    // Transparent pixels have zero in their colour channels too, so an encoder that merely dropped
    // the alpha would give black and fail the white probe.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(32, 0, 32, 48, QColor(0, 128, 0));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Compares channel by channel and ignores alpha. The tolerance absorbs JPEG loss and is still far
// too small to confuse red, blue, white and black.
bool near(QColor actual, QColor expected, int tolerance = 48)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
           && std::abs(actual.green() - expected.green()) <= tolerance
           && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// A PDF of A4 pages, each with a grainy picture over the page, a red block in
// its top-left corner and a line of text; `pictureWidth` sets how rich it is.
void writeA4Pdf(const QString &path, int pages, int pictureWidth)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // Without margins the writer's width and height span the whole sheet, so the picture reaches
    // the page edges.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(150);
    QPainter painter(&writer);
    for (int page = 0; page < pages; ++page) {
        // The painter starts on a first page of its own; calling newPage for page 0 as well would
        // leave a blank sheet in front.
        if (page > 0)
            writer.newPage();
        const QRect full(0, 0, writer.width(), writer.height());
        // Each page gets its own seed and so its own grain. The height follows the A4 ratio: a
        // width of 1240 gives 1753.
        painter.drawImage(full, noisyPicture(pictureWidth, pictureWidth * 297 / 210, quint32(page + 1)));
        painter.fillRect(QRect(0, 0, full.width() / 4, full.height() / 8), Qt::red);
        painter.setPen(Qt::black);
        painter.drawText(full.adjusted(40, 400, -40, 0), QStringLiteral("Page %1 of the report").arg(page + 1));
    }
    // Ending the painter completes the PDF, which callers measure and load straight afterwards.
    painter.end();
}

// Runs a coroutine that may throw; gives the message, or nothing.
template <typename Body>
std::optional<QString> thrownBy(Body body)
{
    std::optional<QString> message;
    // The exception is caught inside the coroutine, so runCoro sees a normal finish and its false
    // result is left to mean that the body did not end in time.
    const bool finished = wn::runCoro(
        [&]() -> QCoro::Task<> {
            try {
                co_await body();
            } catch (const std::exception &e) {
                message = QString::fromUtf8(e.what());
            }
        },
        60000);
    // A hang gets a text of its own; returning nothing would look like a body that ended without
    // throwing.
    if (!finished)
        return QStringLiteral("<hung>");
    return message;
}

// The kinds of input makeInput can put on disk. The last four stand for photos that cannot be
// decoded.
enum class Input {
    Jpeg,
    RotatedJpeg,
    Png,
    BrokenJpeg,
    Missing,
    Empty,
    Folder
};

} // namespace

// Lets Qt Test carry the enum in a data column. It has to be at global scope, after the enum and
// before the first addColumn<Input>.
Q_DECLARE_METATYPE(Input)

class TestMediaPreparation : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_sources; // inputs
    QString m_temp;    // the temporary folder of the code under test
    QByteArray m_oldTmp;
    // Numbers the folders: init runs before each data row, so no row sees files or preferences of
    // another.
    int m_run = 0;

    // Hidden entries and folders count too, so a leftover of either kind is noticed; sorting by
    // name makes the list comparable.
    QStringList tempEntries() const
    {
        return QDir(m_temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    // Takes a base name without extension and returns the full path. Everything but the PNG is
    // named .jpg, so the undecodable inputs look like photos by name.
    QString makeInput(Input kind, const QString &base)
    {
        const QString path = m_sources + "/" + base;
        switch (kind) {
        case Input::Jpeg: writeBytes(path + ".jpg", jpegBytes(noisyPicture(800, 600), 95)); return path + ".jpg";
        case Input::RotatedJpeg: writeBytes(path + ".jpg", rotatedJpeg()); return path + ".jpg";
        case Input::Png: writeBytes(path + ".png", halfTransparentPng()); return path + ".png";
        case Input::BrokenJpeg:
            // The bytes begin like a real JPEG and then turn to filler, so a check of the
            // signature alone would accept them.
            writeBytes(path + ".jpg", QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(500, 'x'));
            return path + ".jpg";
        case Input::Missing: return path + ".jpg";
        case Input::Empty: writeBytes(path + ".jpg", {}); return path + ".jpg";
        case Input::Folder: QDir().mkpath(path + ".jpg"); return path + ".jpg";
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_root.isValid());
        // Null when the variable was not set, which cleanup uses to choose between unsetting and
        // restoring it.
        m_oldTmp = qgetenv("TMPDIR");
    }

    void init()
    {
        ++m_run;
        const QString run = m_root.filePath(QString::number(m_run));
        m_sources = run + "/sources";
        m_temp = run + "/tmp";
        QDir().mkpath(m_sources);
        QDir().mkpath(m_temp);
        // The code under test takes its temporary folder from the platform.
        qputenv("TMPDIR", QFile::encodeName(m_temp));
        // Confirms that Qt picked up the new variable before anything is written. Qt resolves
        // symbolic links in this path, hence the canonical form.
        QCOMPARE(QDir::tempPath(), QDir(m_temp).canonicalPath());
        // Expected names are built from the path as Qt reports it, since the two spellings differ
        // when the root lies behind a link.
        m_temp = QDir::tempPath();
        // With the clock standing still, the time stamp inside temporary file names is known in
        // advance.
        AppClock::setForTest(kT0);
        PreferencesStore::resetForTest();
        PreferencesStore::open(run + "/prefs.sqlite");
    }

    // Qt Test calls this after a failed test as well, so a TMPDIR changed halfway through a test
    // does not reach the next one.
    void cleanup()
    {
        if (m_oldTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
        AppClock::resetForTest();
        PreferencesStore::resetForTest();
    }

    // ---------------------------------------------------------------------
    // Photos

    void reencodesWhatDecodes_data()
    {
        QTest::addColumn<Input>("input");
        QTest::addColumn<QSize>("size");   // of the re-encoded picture; empty: nothing made
        QTest::addColumn<QPoint>("probe"); // a pixel of the output and its colour
        QTest::addColumn<QColor>("colour");

        // A probe at -1 means no colour check, as the grain makes single pixels of this picture
        // unpredictable.
        QTest::newRow("jpeg") << Input::Jpeg << QSize(800, 600) << QPoint(-1, -1) << QColor();
        QTest::newRow("exif orientation 6: turned upright")
            << Input::RotatedJpeg << QSize(40, 80) << QPoint(20, 10) << QColor(Qt::red);
        QTest::newRow("png: transparency becomes white")
            << Input::Png << QSize(64, 48) << QPoint(8, 24) << QColor(Qt::white);
        // A default QSize is invalid, and that is what marks this row and the three below as
        // expecting no output.
        QTest::newRow("broken jpeg") << Input::BrokenJpeg << QSize() << QPoint() << QColor();
        QTest::newRow("missing file") << Input::Missing << QSize() << QPoint() << QColor();
        QTest::newRow("zero bytes") << Input::Empty << QSize() << QPoint() << QColor();
        QTest::newRow("folder") << Input::Folder << QSize() << QPoint() << QColor();
    }

    void reencodesWhatDecodes()
    {
        QFETCH(Input, input);
        QFETCH(QSize, size);
        QFETCH(QPoint, probe);
        QFETCH(QColor, colour);
        const QString path = makeInput(input, QStringLiteral("item"));
        const QByteArray original = readAll(path);

        std::optional<QByteArray> fromFile, fromBytes;
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            fromFile = co_await MediaPreparation::compressImageFile(path, 50);
            fromBytes = co_await MediaPreparation::compressImageBytes(original, 50);
        }));
        // QCOMPARE leaves the test on failure, so below the early return both results are known to
        // hold a value and can be dereferenced.
        QCOMPARE(fromFile.has_value(), size.isValid());
        QCOMPARE(fromBytes.has_value(), size.isValid());

        MediaPreparation::PreparedItems prepared;
        const QStringList items{path};
        QVERIFY(
            wn::runCoro([&]() -> QCoro::Task<> { prepared = co_await MediaPreparation::preparePhotos(items, 50); }));

        if (!size.isValid()) {
            // Sent as it is, and nothing was made.
            QCOMPARE(prepared.files, QStringList{path});
            QVERIFY(prepared.temporary.isEmpty());
            QVERIFY(tempEntries().isEmpty());
            return;
        }
        // The name is made of level, clock and position in the list, here
        // ws2_q50_1714572202123_0.jpg.
        const QString made = m_temp + QStringLiteral("/ws2_q50_%1_0.jpg").arg(kMs);
        QCOMPARE(prepared.files, QStringList{made});
        QCOMPARE(prepared.temporary, QStringList{made});
        // The batch has to write exactly the bytes the single-file call returned for the same
        // photo and level.
        QCOMPARE(readAll(made), *fromFile);
        for (const QByteArray &bytes : {*fromFile, *fromBytes}) {
            QImage decoded;
            // The format is forced, so the PNG row passes only if its output really is a JPEG.
            QVERIFY(decoded.loadFromData(bytes, "JPEG"));
            // Qt does not apply an orientation tag by default when decoding, so 40x80 means the
            // pixels themselves were turned and not just tagged.
            QCOMPARE(decoded.size(), size);
            if (probe.x() >= 0)
                QVERIFY2(near(decoded.pixelColor(probe), colour), qPrintable(decoded.pixelColor(probe).name()));
        }
        if (input == Input::RotatedJpeg)
            QVERIFY(near(QImage::fromData(*fromFile).pixelColor(20, 70), Qt::blue));
        // Checked for this input only: it is large, grainy and stored at quality 95, while the
        // small flat-coloured pictures promise no saving.
        if (input == Input::Jpeg)
            QVERIFY(fromFile->size() < original.size());
    }

    void levelHundredMakesNothing()
    {
        // The clip is never created, which shows that level 100 hands the list back without
        // needing the files to exist.
        const QStringList items{makeInput(Input::Jpeg, "a"), m_sources + "/clip.mp4"};
        MediaPreparation::PreparedItems prepared;
        QVERIFY(
            wn::runCoro([&]() -> QCoro::Task<> { prepared = co_await MediaPreparation::preparePhotos(items, 100); }));
        QCOMPARE(prepared.files, items);
        QVERIFY(prepared.temporary.isEmpty());
        QVERIFY(tempEntries().isEmpty());
    }

    void photosAndAVideoKeepTheirOrder()
    {
        // The upper-case extension checks that a video is recognised regardless of case; it must
        // pass through untouched.
        const QString video = m_sources + "/clip.MOV";
        writeBytes(video, QByteArray(4096, 'v'));
        const QStringList items{makeInput(Input::Jpeg, "a"), video, makeInput(Input::Png, "b"),
                                makeInput(Input::RotatedJpeg, "c")};
        MediaPreparation::PreparedItems prepared;
        QVERIFY(
            wn::runCoro([&]() -> QCoro::Task<> { prepared = co_await MediaPreparation::preparePhotos(items, 50); }));
        // The index is the position in the whole list, not a count of photos: with the video at 1,
        // the names use 0, 2 and 3.
        const auto made = [this](int index) {
            return m_temp + QStringLiteral("/ws2_q50_%1_%2.jpg").arg(kMs).arg(index);
        };
        QCOMPARE(prepared.files, (QStringList{made(0), video, made(2), made(3)}));
        QCOMPARE(prepared.temporary, (QStringList{made(0), made(2), made(3)}));
        QCOMPARE(readAll(video), QByteArray(4096, 'v'));
        QCOMPARE(tempEntries().size(), 3);

        // The caller owns the temporary files and deletes them with this call; passing only the
        // temporary list keeps the user's video out of it.
        MediaPreparation::removeTemporary(prepared.temporary);
        QVERIFY(tempEntries().isEmpty());
    }

    void unwritableTemporaryFolderLeavesNothing_data()
    {
        QTest::addColumn<bool>("folderIsAFile"); // else only the second photo's name is taken by a folder
        QTest::newRow("temporary folder unusable") << true;
        QTest::newRow("fails after the first photo") << false;
    }

    void unwritableTemporaryFolderLeavesNothing()
    {
        QFETCH(bool, folderIsAFile);
        const QStringList items{makeInput(Input::Jpeg, "a"), makeInput(Input::Jpeg, "b"), makeInput(Input::Jpeg, "c")};
        QString blocker;
        if (folderIsAFile) {
            // Runs as root in CI, so permissions would not stop a write.
            const QString file = m_sources + "/not-a-folder";
            writeBytes(file, "x");
            // m_temp still names the run's own folder, so the final check looks there and must
            // find it empty.
            qputenv("TMPDIR", QFile::encodeName(file));
        } else {
            // A folder already holds the name meant for index 1, so photo 0 is written before
            // photo 1 fails, and the batch has to remove photo 0 again.
            blocker = m_temp + QStringLiteral("/ws2_q25_%1_1.jpg").arg(kMs);
            QVERIFY(QDir().mkpath(blocker));
        }

        const std::optional<QString> error =
            thrownBy([&]() -> QCoro::Task<> { co_await MediaPreparation::preparePhotos(items, 25); });
        QVERIFY(error);
        QVERIFY2(error->contains("Could not write"), qPrintable(*error));
        // Only what was there before.
        QCOMPARE(tempEntries(), folderIsAFile ? QStringList{} : QStringList{QFileInfo(blocker).fileName()});
    }

    // ---------------------------------------------------------------------
    // PDFs

    void rebuildsPdfPageByPage()
    {
        const QString source = m_sources + "/report.pdf";
        // At 150 dpi an A4 page is about 1240 dots wide, so the source holds roughly one picture
        // pixel per dot and has detail for the levels to reduce.
        writeA4Pdf(source, 2, 1240);
        const qint64 sourceSize = QFileInfo(source).size();

        QMap<int, qint64> sizes;
        for (int level : {75, 25}) {
            QString rebuilt;
            QVERIFY(wn::runCoro(
                [&]() -> QCoro::Task<> { rebuilt = co_await MediaPreparation::compressPdf(source, level); }, 60000));
            QCOMPARE(rebuilt, m_temp + QStringLiteral("/ws2_pdf_q%1_%2.pdf").arg(level).arg(kMs));
            sizes[level] = QFileInfo(rebuilt).size();

            QPdfDocument document;
            QCOMPARE(document.load(rebuilt), QPdfDocument::Error::None);
            QCOMPARE(document.pageCount(), 2);
            for (int page = 0; page < 2; ++page) {
                // A4 (595.28 x 841.89 pt) at 150 dpi is 1240 x 1754 pixels,
                // which is 595.2 x 841.92 pt again.
                const QSizeF points = document.pagePointSize(page);
                // The tolerance is tight enough to tell 595.2 from the source's 595.28, a
                // difference of 0.08, so a page that kept its old width would fail.
                QVERIFY2(std::abs(points.width() - 595.2) < 0.05 && std::abs(points.height() - 841.92) < 0.05,
                         qPrintable(QStringLiteral("%1 x %2").arg(points.width()).arg(points.height())));
            }
            // The picture fills the page the right way up.
            const QImage shown = document.render(1, QSize(310, 438));
            // The red block covers a quarter of the width and an eighth of the height, about 77 x
            // 54 pixels here, so (20, 20) lies well inside it.
            QVERIFY(near(shown.pixelColor(20, 20), Qt::red));
            // Near the bottom right the gradient has green at around 244, far from pure red; a
            // page turned upside down would show the red block here.
            QVERIFY(!near(shown.pixelColor(290, 420), Qt::red));
        }
        QVERIFY2(sizes[75] < sourceSize, qPrintable(QStringLiteral("%1 vs %2").arg(sizes[75]).arg(sourceSize)));
        // The level is the quality on the page.
        QVERIFY2(sizes[25] < sizes[75] * 3 / 4, qPrintable(QStringLiteral("%1 vs %2").arg(sizes[25]).arg(sizes[75])));
    }

    void pdfFailures_data()
    {
        QTest::addColumn<QString>("fixture"); // a file under tests/fixtures, or how to make one
        QTest::addColumn<QString>("message");

        QTest::newRow("password") << "password_protected.pdf"
                                  << "The PDF is protected by a password.";
        QTest::newRow("broken") << "<broken>"
                                << "The PDF could not be read.";
        QTest::newRow("missing") << "<missing>"
                                 << "The PDF could not be opened.";
    }

    void pdfFailures()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, message);
        QString path = m_sources + "/doc.pdf";
        if (fixture == "<broken>")
            writeBytes(path, "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\ngarbage\n");
        else if (fixture != "<missing>")
            path = QStringLiteral(WN_FIXTURES_DIR "/") + fixture;

        const std::optional<QString> error =
            thrownBy([&]() -> QCoro::Task<> { co_await MediaPreparation::compressPdf(path, 50); });
        // Comparing optionals covers each wrong outcome at once: no exception is an empty value
        // and a hang is its own text, and neither equals the message.
        QCOMPARE(error, std::optional<QString>(message));
        QVERIFY(tempEntries().isEmpty());
        // Counting pages reports the same three files as 0 instead of throwing.
        QCOMPARE(MediaPreparation::pdfPageCount(path), 0);
    }

    void pageCount()
    {
        const QString source = m_sources + "/three.pdf";
        // A picture 40 pixels wide keeps the file quick to make, as only the number of pages
        // matters.
        writeA4Pdf(source, 3, 40);
        QCOMPARE(MediaPreparation::pdfPageCount(source), 3);
    }

    // ---------------------------------------------------------------------
    // Stored defaults, labels, estimates

    void storedDefaults_data()
    {
        QTest::addColumn<qint64>("stored"); // -1: nothing stored
        QTest::addColumn<int>("reads");
        QTest::newRow("absent") << qint64(-1) << 100;
        QTest::newRow("75") << qint64(75) << 75;
        QTest::newRow("25") << qint64(25) << 25;
        QTest::newRow("60 is no level") << qint64(60) << 100;
        QTest::newRow("0") << qint64(0) << 100;
        // This is 4294967371, which cut to 32 bits would become 75. Reading 100 shows that the
        // stored number is checked before it is narrowed.
        QTest::newRow("75 beyond 32 bits") << (qint64(1) << 32) + 75 << 100;
    }

    void storedDefaults()
    {
        QFETCH(qint64, stored);
        QFETCH(int, reads);
        if (stored >= 0) {
            PreferencesStore::setInt(PhotoQualityService::prefKey, stored);
            PreferencesStore::setInt(PdfQualityService::prefKey, stored);
        }
        // QCOMPARE contains a plain return, which a coroutine may not have, so the checks inside
        // use the coroutine form.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            CO_COMPARE(co_await PhotoQualityService::getDefault(), reads);
            CO_COMPARE(co_await PdfQualityService::getDefault(), reads);
        }));
    }

    void defaultsAreKeptApart()
    {
        // Both levels are written before either is read; with a shared key the photo level would
        // come back as 25.
        QVERIFY(wn::runCoro([&]() -> QCoro::Task<> {
            co_await PhotoQualityService::setDefault(50);
            co_await PdfQualityService::setDefault(25);
            CO_COMPARE(co_await PhotoQualityService::getDefault(), 50);
            CO_COMPARE(co_await PdfQualityService::getDefault(), 25);
        }));
        // The keys are spelled out instead of using prefKey, so renaming one, which would lose
        // levels already stored, fails here.
        QCOMPARE(PreferencesStore::getInt("default_photo_quality"), std::optional<qint64>(50));
        QCOMPARE(PreferencesStore::getInt("default_pdf_quality"), std::optional<qint64>(25));
    }

    void labels()
    {
        QCOMPARE(PdfQualityService::labelFor(100), QStringLiteral("Original"));
        QCOMPARE(PdfQualityService::labelFor(75), QStringLiteral("75%"));
        QCOMPARE(PdfQualityService::labelFor(25), QStringLiteral("25%"));
    }

    void estimatedSize_data()
    {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("label");
        // A megabyte is 1048576 bytes here: 5000000 / 1048576 is 4.77, shown as 4.8.
        QTest::newRow("5 MB original") << qint64(5'000'000) << 100 << "4.8 MB";
        QTest::newRow("5 MB at 75") << qint64(5'000'000) << 75 << "3.3 MB";
        // The estimate is not the plain percentage: half of 4.77 would show as 2.4, not 2.1.
        QTest::newRow("5 MB at 50") << qint64(5'000'000) << 50 << "2.1 MB";
        QTest::newRow("5 MB at 25") << qint64(5'000'000) << 25 << "1.0 MB";
        QTest::newRow("nothing") << qint64(0) << 50 << "";
        // The decimal is dropped for larger results; the size that counts is the estimate after
        // the level, not the total.
        QTest::newRow("whole from 10 MB") << qint64(30'000'000) << 50 << "13 MB";
        // 10480000 bytes are 9.99 MB. Choosing the format from the unrounded value would print
        // "10.0 MB", so this row pins the border.
        QTest::newRow("just under 10 rounds up whole") << qint64(10'480'000) << 100 << "10 MB";
        QTest::newRow("unknown level counts whole") << qint64(5'000'000) << 60 << "4.8 MB";
    }

    void estimatedSize()
    {
        QFETCH(qint64, total);
        QFETCH(int, level);
        QFETCH(QString, label);
        QCOMPARE(estimatedSizeLabel(total, level), label);
    }
};

QTEST_MAIN(TestMediaPreparation)
#include "test_media_preparation.moc"

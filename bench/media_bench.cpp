// Preparing photos and PDFs for a send.
//
// (a) Twenty 12-megapixel JPEGs (grainy, some tagged to be turned upright)
//     re-encoded at 50 through preparePhotos, next to a plain synchronous
//     QImage load + save loop over the same files in the same run, with the
//     UI thread's longest stall while preparePhotos runs (a 5 ms timer on the
//     UI thread records the largest gap between its ticks).
// (b) A 50-page PDF (text and a picture per page) rebuilt at 50: time and the
//     process's peak resident memory during the rebuild.
//
//   media_bench [photos] [pdf pages]

#include "transfer/media_preparation.h"

#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Pixels depend only on the size and the seed, so equal seeds give equal pictures in every run.
// The noise in each pixel matters because smooth areas alone would shrink to almost nothing as
// JPEG.
QImage grainyPhoto(int width, int height, quint32 seed)
{
    // RGB32 keeps four bytes per pixel, which the cast of each scan line to QRgb below relies on.
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // The gradient runs down the picture from 90 to just under 210. With a height of 3000, row
        // 1500 gives 90 + 180000 / 3000 = 150.
        const int sky = 90 + 120 * y / height;
        for (int x = 0; x < width; ++x) {
            const quint32 r = random.generate();
            // The low four bits give 0 to 15, shifted to -8 to 7. Blue uses bits 8 to 11 of the
            // same number, so its noise differs from that of red and green.
            const int grain = int(r & 15) - 8;
            // A checkerboard of 97 by 131 pixel tiles: x = 97, y = 0 adds up to 1 and is shaded, x
            // = 97, y = 131 adds up to 2 and is not. The shade is taken from red and added to
            // blue.
            const int shade = ((x / 97 + y / 131) & 1) ? 20 : 0;
            line[x] = qRgb(std::clamp(sky - shade + grain, 0, 255), std::clamp(140 + x * 60 / width + grain, 0, 255),
                           std::clamp(200 - sky / 3 + shade + int((r >> 8) & 15) - 8, 0, 255));
        }
    }
    return image;
}

// Builds a whole JPEG segment of marker, length and payload, ready to be spliced into an encoded
// file. The byte counts are passed explicitly because the data holds zero bytes, at which a plain
// C string would end.
QByteArray exifOrientation6()
{
    QByteArray tiff(
        "MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00", 26);
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
    // high byte first as 0 and 34.
    const int length = payload.size() + 2;
    return QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xff) + payload;
}

// Takes the field name without its colon and returns kilobytes, or -1 when the file or the field
// can't be read. The printouts divide by 1024 in integers, so a -1 shows there as 0 MB.
qint64 rssKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon makes the whole field name match. A line "VmRSS:   20480 kB" then leaves "20480
    // kB", of which the first word is the result.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Resets the kernel's peak-RSS mark so the next reading covers what follows.
void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // If this can't be opened the old peak stays, and a later VmHWM reading still includes earlier
    // stages.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Sums just the files listed, not a directory's contents; a file that doesn't exist counts as 0.
qint64 folderBytes(const QStringList &files)
{
    qint64 total = 0;
    for (const QString &file : files)
        total += QFileInfo(file).size();
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // atoi gives 0 for text that isn't a number, so the floor of 1 also keeps the per-photo and
    // per-page divisions below from dividing by zero.
    const int photos = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int pdfPages = argc > 2 ? std::max(1, atoi(argv[2])) : 50;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // preparePhotos writes into the platform's temporary folder.
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    // The folder has to exist before TMPDIR names it, and both steps come before the first call
    // into MediaPreparation. As it lies inside dir, whatever is left there goes when dir is
    // destroyed.
    QDir().mkpath(temp);
    qputenv("TMPDIR", QFile::encodeName(temp));

    // ---- (a) photos
    std::printf("generating %d photos of 4000x3000...\n", photos);
    QStringList sources;
    for (int i = 0; i < photos; ++i) {
        QByteArray jpeg;
        {
            // The inner scope ends the writer and the buffer before the byte array they write to
            // is rebuilt below.
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            QImageWriter writer(&buffer, "jpeg");
            writer.setQuality(92);
            writer.write(grainyPhoto(4000, 3000, quint32(i + 1)));
        }
        // Photos 0, 3, 6 and so on are tagged, 7 of the default 20. The segment goes in right
        // after the two-byte start marker that opens a JPEG.
        if (i % 3 == 0) // turned by the camera: "rotate 90° clockwise to show"
            jpeg = jpeg.left(2) + exifOrientation6() + jpeg.mid(2);
        const QString path = dir.filePath(QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0')));
        // Closed at the end of each pass, so the sizes summed after the loop are complete.
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(jpeg);
        sources << path;
    }
    const qint64 sourceBytes = folderBytes(sources);
    std::printf("sources: %.1f MB in all, %.1f MB each\n", sourceBytes / 1048576.0, sourceBytes / 1048576.0 / photos);

    // Baseline: the same work, synchronous, on this thread.
    const QString baselineDir = dir.filePath(QStringLiteral("baseline"));
    QDir().mkpath(baselineDir);
    QElapsedTimer clock;
    clock.start();
    QStringList baselineOut;
    for (int i = 0; i < photos; ++i) {
        QImage image;
        image.load(sources[i]);
        const QString out = baselineDir + QStringLiteral("/%1.jpg").arg(i);
        image.save(out, "JPEG", 50);
        baselineOut << out;
    }
    const qint64 baselineMs = clock.elapsed();

    // The same, turning tagged photos upright as preparePhotos does.
    clock.restart();
    for (int i = 0; i < photos; ++i) {
        QImageReader reader(sources[i]);
        reader.setAutoTransform(true);
        const QImage image = reader.read();
        image.save(baselineDir + QStringLiteral("/%1.jpg").arg(i), "JPEG", 50);
    }
    const qint64 uprightMs = clock.elapsed();

    // preparePhotos with the UI thread's heartbeat.
    qint64 longestGap = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(5);
    // Each tick takes the time since the previous one and starts the next gap. An idle thread
    // gives about 5 ms; one blocked for 40 ms delays the tick and records at least that.
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
    // Done after both synchronous loops, so their decoded images don't count towards the peak
    // reported for preparePhotos.
    resetPeakRss();
    const qint64 rssBefore = rssKb("VmRSS");
    clock.restart();
    // Must be running before the first tick, which calls restart on it.
    sinceTick.start();
    ticker.start();
    // waitFor spins an event loop on this thread until the task ends, which is what lets the
    // ticker fire meanwhile.
    const MediaPreparation::PreparedItems prepared = QCoro::waitFor(MediaPreparation::preparePhotos(sources, 50));
    ticker.stop();
    // A stall that lasts until the task ends has no tick after it, so the final gap is added by
    // hand.
    longestGap = std::max(longestGap, sinceTick.elapsed());
    const qint64 prepareMs = clock.elapsed();
    const qint64 photoPeakKb = rssKb("VmHWM");

    std::printf("\n(a) %d photos at 50\n", photos);
    std::printf("  preparePhotos        %7lld ms  (%.0f ms/photo)  out %.1f MB\n", (long long)prepareMs,
                double(prepareMs) / photos, folderBytes(prepared.temporary) / 1048576.0);
    std::printf("  sync load+save loop  %7lld ms  (%.0f ms/photo)  out %.1f MB\n", (long long)baselineMs,
                double(baselineMs) / photos, folderBytes(baselineOut) / 1048576.0);
    std::printf("  same, turned upright %7lld ms  (%.0f ms/photo)\n", (long long)uprightMs, double(uprightMs) / photos);
    std::printf("  ratio                %7.2f x the plain loop, %.2f x the upright loop\n",
                double(prepareMs) / std::max<qint64>(1, baselineMs),
                double(prepareMs) / std::max<qint64>(1, uprightMs));
    std::printf("  longest UI stall     %7lld ms (5 ms timer)\n", (long long)longestGap);
    std::printf("  RSS %lld MB before, peak %lld MB during\n", (long long)rssBefore / 1024,
                (long long)photoPeakKb / 1024);
    MediaPreparation::removeTemporary(prepared.temporary);

    // ---- (b) PDF
    const QString pdf = dir.filePath(QStringLiteral("report.pdf"));
    {
        // On leaving this scope the painter is destroyed before the writer, which completes the
        // file before its size is read.
        QPdfWriter writer(pdf);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(150);
        QPainter painter(&writer);
        QFont font = painter.font();
        font.setPointSize(11);
        painter.setFont(font);
        for (int page = 0; page < pdfPages; ++page) {
            // The writer starts out on its first page, so a call for page 0 would leave a blank
            // page in front.
            if (page > 0)
                writer.newPage();
            painter.drawImage(QRect(0, 0, writer.width(), writer.height() / 2),
                              grainyPhoto(1200, 800, quint32(1000 + page)));
            for (int line = 0; line < 40; ++line)
                painter.drawText(QPoint(20, writer.height() / 2 + 40 + line * 28),
                                 QStringLiteral("Page %1, line %2: the figures of the quarter, as agreed.")
                                     .arg(page + 1)
                                     .arg(line + 1));
        }
    }
    const qint64 pdfBytes = QFileInfo(pdf).size();

    // A second reset keeps the photo stage's peak out of the PDF figures.
    resetPeakRss();
    const qint64 pdfRssBefore = rssKb("VmRSS");
    longestGap = 0;
    clock.restart();
    // The timer has been running since the photo stage; without a restart the first tick would
    // report the time spent building the PDF as a stall.
    sinceTick.restart();
    ticker.start();
    const QString rebuilt = QCoro::waitFor(MediaPreparation::compressPdf(pdf, 50));
    ticker.stop();
    longestGap = std::max(longestGap, sinceTick.elapsed());
    const qint64 pdfMs = clock.elapsed();
    const qint64 pdfPeakKb = rssKb("VmHWM");
    // Opened only after time and peak are read, so loading the result for its page count adds to
    // neither.
    QPdfDocument check;
    check.load(rebuilt);

    std::printf("\n(b) %d-page PDF at 50\n", pdfPages);
    std::printf("  compressPdf          %7lld ms  (%.0f ms/page)\n", (long long)pdfMs, double(pdfMs) / pdfPages);
    std::printf("  size                 %.1f MB -> %.1f MB, %d pages\n", pdfBytes / 1048576.0,
                QFileInfo(rebuilt).size() / 1048576.0, check.pageCount());
    std::printf("  longest UI stall     %7lld ms\n", (long long)longestGap);
    // The growth is peak less starting size: 512000 kB against 204800 kB prints +300 MB.
    std::printf("  RSS %lld MB before, peak %lld MB during (+%lld MB)\n", (long long)pdfRssBefore / 1024,
                (long long)pdfPeakKb / 1024, (long long)(pdfPeakKb - pdfRssBefore) / 1024);
    QFile::remove(rebuilt);
    return 0;
}

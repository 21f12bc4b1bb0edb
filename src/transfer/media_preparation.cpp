#include "transfer/media_preparation.h"

#include "platform/app_clock.h"
#include "platform/temporary_files.h"
#include "storage/media_save_service.h"
#include "transfer/transfer_log.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPdfDocument>
#include <QSaveFile>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <map>
#include <stdexcept>

namespace MediaPreparation {

namespace {

// Pages are rasterised at this resolution; the rebuilt page keeps the
// source's size in points (pixels * 72 / dpi).
constexpr double kPdfDpi = 150.0;
// A page bigger than this many pixels at 150 dpi (posters, plans) is
// rendered at a lower resolution instead of asking for gigabytes.
constexpr qint64 kMaxPagePixels = 40'000'000;

int jpegQuality(int level)
{
    return std::clamp(level, 1, 100);
}

// JPEG has no alpha: transparent parts become white rather than black.
QImage flattened(QImage image)
{
    if (!image.hasAlphaChannel())
        return image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_Grayscale8
                   ? image
                   : image.convertToFormat(QImage::Format_RGB32);
    QImage out(image.size(), QImage::Format_RGB32);
    out.setDevicePixelRatio(image.devicePixelRatio());
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.drawImage(0, 0, image);
    painter.end();
    return out;
}

std::optional<QByteArray> encodeJpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(jpegQuality(quality));
    if (!writer.write(flattened(image)))
        return std::nullopt;
    return bytes;
}

// Decodes what the reader holds, turned upright by the orientation the
// original records (the re-encoded file carries no such tag). Animations are
// left alone: a JPEG would keep only their first frame.
std::optional<QByteArray> compressFromReader(QImageReader &reader, int quality)
{
    reader.setAutoTransform(true);
    if (reader.supportsAnimation() && reader.imageCount() > 1)
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return encodeJpeg(image, quality);
}

std::optional<QByteArray> compressFileNow(const QString &path, int quality)
{
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QImageReader reader(path);
    return compressFromReader(reader, quality);
}

std::optional<QByteArray> compressBytesNow(const QByteArray &bytes, int quality)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return compressFromReader(reader, quality);
}

bool writeWhole(const QString &target, const QByteArray &bytes, QString *error)
{
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

// One photo on the worker: decoded, re-encoded and written, so its pixels
// and bytes are gone before the next one starts.
struct PhotoOutcome
{
    enum Kind {
        Written,
        Unreadable,
        WriteFailed
    } kind = Unreadable;
    QString error;
};

PhotoOutcome reencodePhotoNow(const QString &source, const QString &target, int quality)
{
    const std::optional<QByteArray> bytes = compressFileNow(source, quality);
    if (!bytes)
        return {PhotoOutcome::Unreadable, {}};
    QString error;
    if (!writeWhole(target, *bytes, &error))
        return {PhotoOutcome::WriteFailed, error};
    return {PhotoOutcome::Written, {}};
}

// A PDF made of one JPEG image per page, written as it goes: each page's
// objects reach the file before the next page is rendered, so only one
// page's pixels and bytes exist at a time. The image bytes are embedded as
// they are (DCTDecode), so the chosen quality is the quality on the page.
class JpegPdfWriter
{
public:
    explicit JpegPdfWriter(QIODevice *out)
        : m_out(out)
    {
        write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    }

    // One page of `widthPt` x `heightPt` points filled by the JPEG image.
    void addPage(const QByteArray &jpeg, QSize pixels, double widthPt, double heightPt, bool gray)
    {
        const int pageObject = m_nextObject++;
        const int contentObject = m_nextObject++;
        const int imageObject = m_nextObject++;
        m_pages << pageObject;
        const QByteArray w = number(widthPt);
        const QByteArray h = number(heightPt);

        beginObject(pageObject);
        write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + ' ' + h + "] /Resources << /XObject << /Im0 "
              + QByteArray::number(imageObject) + " 0 R >> >> /Contents " + QByteArray::number(contentObject)
              + " 0 R >>\nendobj\n");

        const QByteArray content = "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q";
        beginObject(contentObject);
        write("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n");

        beginObject(imageObject);
        write("<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(pixels.width()) + " /Height "
              + QByteArray::number(pixels.height()) + (gray ? " /ColorSpace /DeviceGray" : " /ColorSpace /DeviceRGB")
              + " /BitsPerComponent 8 /Filter /DCTDecode /Length " + QByteArray::number(jpeg.size()) + " >>\nstream\n");
        write(jpeg);
        write("\nendstream\nendobj\n");
    }

    // Catalog, page tree, cross-reference table and trailer.
    bool finish()
    {
        beginObject(1);
        write("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
        QByteArray kids;
        for (int page : std::as_const(m_pages))
            kids += QByteArray::number(page) + " 0 R ";
        beginObject(2);
        write("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(m_pages.size()) + " >>\nendobj\n");

        const qint64 xref = m_position;
        const int size = m_nextObject;
        write("xref\n0 " + QByteArray::number(size) + "\n0000000000 65535 f \n");
        for (int object = 1; object < size; ++object)
            write(QByteArray::number(m_offsets.at(object)).rightJustified(10, '0') + " 00000 n \n");
        write("trailer\n<< /Size " + QByteArray::number(size) + " /Root 1 0 R >>\nstartxref\n"
              + QByteArray::number(xref) + "\n%%EOF\n");
        return m_ok;
    }

    bool ok() const { return m_ok; }

private:
    static QByteArray number(double value)
    {
        QByteArray text = QByteArray::number(value, 'f', 2);
        while (text.endsWith('0'))
            text.chop(1);
        if (text.endsWith('.'))
            text.chop(1);
        return text;
    }

    void beginObject(int object)
    {
        m_offsets[object] = m_position;
        write(QByteArray::number(object) + " 0 obj\n");
    }

    void write(const QByteArray &bytes)
    {
        if (!m_ok)
            return;
        if (m_out->write(bytes) != bytes.size())
            m_ok = false;
        m_position += bytes.size();
    }

    QIODevice *m_out;
    qint64 m_position = 0;
    int m_nextObject = 3; // 1 and 2: catalog and page tree, written last
    QList<int> m_pages;
    std::map<int, qint64> m_offsets;
    bool m_ok = true;
};

QString loadError(QPdfDocument::Error error)
{
    switch (error) {
    case QPdfDocument::Error::IncorrectPassword:
    case QPdfDocument::Error::UnsupportedSecurityScheme: return QStringLiteral("The PDF is protected by a password.");
    case QPdfDocument::Error::FileNotFound: return QStringLiteral("The PDF could not be opened.");
    default: return QStringLiteral("The PDF could not be read.");
    }
}

// The whole rebuild, on the worker. An empty text means success; the
// target then holds the new document. Nothing is left at the target on
// failure (QSaveFile only replaces it on commit).
QString rebuildPdfNow(const QString &source, const QString &target, int quality)
{
    QPdfDocument document;
    const QPdfDocument::Error error = document.load(source);
    if (error != QPdfDocument::Error::None)
        return loadError(error);
    const int pages = document.pageCount();
    if (pages <= 0)
        return QStringLiteral("The PDF has no pages.");

    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return QStringLiteral("The compressed PDF could not be written: %1").arg(out.errorString());
    JpegPdfWriter writer(&out);
    for (int page = 0; page < pages; ++page) {
        const QSizeF points = document.pagePointSize(page);
        if (!(points.width() > 0 && points.height() > 0))
            return QStringLiteral("Page %1 of the PDF could not be read.").arg(page + 1);
        double dpi = kPdfDpi;
        const double pixelsAt150 = points.width() * points.height() * (kPdfDpi / 72.0) * (kPdfDpi / 72.0);
        if (pixelsAt150 > double(kMaxPagePixels))
            dpi = kPdfDpi * std::sqrt(double(kMaxPagePixels) / pixelsAt150);
        const QSize pixels(std::max(1, qRound(points.width() * dpi / 72.0)),
                           std::max(1, qRound(points.height() * dpi / 72.0)));
        std::optional<QByteArray> jpeg;
        bool gray = false;
        {
            const QImage rendered = document.render(page, pixels);
            if (rendered.isNull() || rendered.size() != pixels)
                return QStringLiteral("Page %1 of the PDF could not be rendered.").arg(page + 1);
            const QImage flat = flattened(rendered);
            gray = flat.format() == QImage::Format_Grayscale8;
            jpeg = encodeJpeg(flat, quality);
        }
        if (!jpeg)
            return QStringLiteral("Page %1 of the PDF could not be compressed.").arg(page + 1);
        writer.addPage(*jpeg, pixels, pixels.width() * 72.0 / dpi, pixels.height() * 72.0 / dpi, gray);
        if (!writer.ok())
            return QStringLiteral("The compressed PDF could not be written: %1").arg(out.errorString());
    }
    if (!writer.finish() || !out.commit())
        return QStringLiteral("The compressed PDF could not be written: %1").arg(out.errorString());
    return {};
}

// The platform's temporary folder. Qt gives "" when it does not exist;
// names are never put at the file system's root instead.
QString temporaryFolder()
{
    const QString folder = QDir::tempPath();
    if (folder.isEmpty())
        throw std::runtime_error("There is no temporary folder.");
    return folder;
}

} // namespace

double sizeFactor(int level)
{
    switch (level) {
    case 75: return 0.7;
    case 50: return 0.45;
    case 25: return 0.2;
    default: return 1.0;
    }
}

QCoro::Task<std::optional<QByteArray>> compressImageFile(QString path, int quality)
{
    auto future = QtConcurrent::run(compressFileNow, path, quality);
    co_return co_await future;
}

QCoro::Task<std::optional<QByteArray>> compressImageBytes(QByteArray bytes, int quality)
{
    auto future = QtConcurrent::run(compressBytesNow, bytes, quality);
    co_return co_await future;
}

// The threads that re-encode photos: one per core, apart from the shared
// pool, so a batch of photos never delays the disk work of a transfer.
static QThreadPool *photoWorkers()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        return p;
    }();
    return pool;
}

QCoro::Task<PreparedItems> preparePhotos(QStringList paths, int level)
{
    PreparedItems prepared;
    if (level >= 100) {
        prepared.files = paths;
        co_return prepared;
    }
    const QString folder = temporaryFolder();
    const qint64 ms = AppClock::nowMs();
    // Every photo is handed to the photo workers at once (one per core);
    // the results are taken in the order of the files.
    struct Job
    {
        QString path;
        QString target; // empty: sent as it is (a video)
        QFuture<PhotoOutcome> outcome;
    };
    QList<Job> jobs;
    jobs.reserve(paths.size());
    for (qsizetype index = 0; index < paths.size(); ++index) {
        Job job{paths.at(index), {}, {}};
        if (!MediaSaveService::isVideo(QFileInfo(job.path).fileName())) {
            job.target = folder + QStringLiteral("/ws2_q%1_%2_%3.jpg").arg(level).arg(ms).arg(index);
            TemporaryFiles::track(job.target);
            job.outcome = QtConcurrent::run(photoWorkers(), reencodePhotoNow, job.path, job.target, level);
        }
        jobs.append(job);
    }

    QString writeError;
    for (Job &job : jobs) {
        if (job.target.isEmpty()) {
            prepared.files << job.path;
            continue;
        }
        const PhotoOutcome outcome = co_await job.outcome;
        switch (outcome.kind) {
        case PhotoOutcome::Written:
            prepared.files << job.target;
            prepared.temporary << job.target;
            break;
        case PhotoOutcome::Unreadable:
            TemporaryFiles::forget(job.target);
            prepared.files << job.path;
            break;
        case PhotoOutcome::WriteFailed:
            TemporaryFiles::forget(job.target);
            qCDebug(lcTransfer).noquote() << "Cannot write" << job.target << ":" << outcome.error;
            if (writeError.isEmpty())
                writeError = outcome.error;
            break;
        }
    }
    if (!writeError.isEmpty()) {
        // Every worker has finished: nothing can appear after the clean-up.
        removeTemporary(prepared.temporary);
        throw std::runtime_error(
            QStringLiteral("Could not write the prepared photo: %1").arg(writeError).toStdString());
    }
    co_return prepared;
}

QCoro::Task<QString> compressPdf(QString path, int level)
{
    const QString target = temporaryFolder() + QStringLiteral("/ws2_pdf_q%1_%2.pdf").arg(level).arg(AppClock::nowMs());
    TemporaryFiles::track(target);
    auto future = QtConcurrent::run(rebuildPdfNow, path, target, level);
    const QString error = co_await future;
    if (!error.isEmpty()) {
        TemporaryFiles::forget(target);
        qCDebug(lcTransfer).noquote() << "Rebuilding" << path << "failed:" << error;
        throw std::runtime_error(error.toStdString());
    }
    co_return target;
}

int pdfPageCount(const QString &path)
{
    QPdfDocument document;
    if (document.load(path) != QPdfDocument::Error::None)
        return 0;
    return std::max(0, document.pageCount());
}

void removeTemporary(const QStringList &paths)
{
    for (const QString &path : paths)
        TemporaryFiles::remove(path);
}

} // namespace MediaPreparation

#pragma once

// Making photos and PDFs smaller before they are sent. Every CPU-heavy step
// (decoding, re-encoding, rendering PDF pages) runs on a worker thread and is
// awaited, so the window keeps drawing while a batch is prepared.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace MediaPreparation {

// The four quality levels, in the order they are offered.
inline constexpr int kLevels[] = {100, 75, 50, 25};

// Size factor of a level for the preview's estimate (1.0 for a level not
// among the four).
double sizeFactor(int level);

// Re-encodes an image file (or image bytes) as JPEG at `quality`, with the
// orientation the original records applied first, so the result stays
// upright. Nothing when the input cannot be read or decoded.
QCoro::Task<std::optional<QByteArray>> compressImageFile(QString path, int quality);
QCoro::Task<std::optional<QByteArray>> compressImageBytes(QByteArray bytes, int quality);

// The media sheet's preparation: every item that is not a video is
// re-encoded at `level` into "{temp}/ws2_q{level}_{ms}_{index}.jpg" (level
// 100 touches nothing; an item the compressor cannot read goes unchanged).
struct PreparedItems
{
    QStringList files;     // what to send, in the given order
    QStringList temporary; // files made here, to delete after the send
};
// Throws std::runtime_error when a temporary file cannot be written; the
// temporary files already made are removed before it throws.
QCoro::Task<PreparedItems> preparePhotos(QStringList paths, int level);

// Rebuilds a PDF from its pages rendered at 150 dpi and recompressed at
// `level`, into "{temp}/ws2_pdf_q{level}_{ms}.pdf"; returns its path.
// Throws std::runtime_error (with a message for the user) on any failure,
// leaving no temporary file behind.
QCoro::Task<QString> compressPdf(QString path, int level);

// The number of pages of a PDF; 0 when it cannot be read (a password, a
// broken or missing file). Reads only the document's structure.
int pdfPageCount(const QString &path);

// Removes the files, ignoring errors.
void removeTemporary(const QStringList &paths);

} // namespace MediaPreparation

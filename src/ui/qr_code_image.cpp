/*
 * Builds a QR code's module grid from text and paints it into an image, optionally packed as a PNG
 * data URL. Each step calls the one before: dataUrl renders, and render encodes. Text too long for
 * a code surfaces as a matrix of size 0, which render turns into a plain white square.
 */
#include "qr_code_image.h"

#include <QBuffer>
#include <QPainter>

#if __has_include(<qrcodegen/qrcodegen.hpp>)
#include <qrcodegen/qrcodegen.hpp>
#else
#include <qrcodegen.hpp>
#endif

#include <cmath>

QrCodeImage::Matrix QrCodeImage::encode(const QString &text)
{
    Matrix m;
    const QByteArray utf8 = text.toUtf8();
    try {
        // Picks the segment mode from the text; the -1 below lets the library choose the mask.
        const std::vector<qrcodegen::QrSegment> segments = qrcodegen::QrSegment::makeSegments(utf8.constData());
        // boostEcl = false: encodeText() would quietly raise the level.
        const qrcodegen::QrCode code =
            qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::LOW, qrcodegen::QrCode::MIN_VERSION,
                                              qrcodegen::QrCode::MAX_VERSION, -1, false);
        m.version = code.getVersion();
        m.size = code.getSize();
        m.dark.resize(std::size_t(m.size) * m.size);
        for (int y = 0; y < m.size; ++y)
            for (int x = 0; x < m.size; ++x)
                m.dark[std::size_t(y) * m.size + x] = code.getModule(x, y);
    } catch (const qrcodegen::data_too_long &) {
        return {};
    }
    return m;
}

QImage QrCodeImage::render(const QString &text, int side, int margin)
{
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(Qt::white);
    const Matrix m = encode(text);
    if (m.size == 0)
        return img;

    const double cell = double(side - 2 * margin) / m.size;
    // With side 256, margin 16 and 25 modules, cell is 8.96: edge(0) is 16, edge(1) 25, edge(25)
    // 240. Module 12 spans 124 to 131, 8 pixels where module 0 has 9. QRect's corners are
    // inclusive, hence the -1 below.
    const auto edge = [&](int i) { return margin + int(std::lround(i * cell)); };
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int y = 0; y < m.size; ++y) {
        for (int x = 0; x < m.size; ++x) {
            if (m.at(x, y))
                p.fillRect(QRect(QPoint(edge(x), edge(y)), QPoint(edge(x + 1) - 1, edge(y + 1) - 1)), Qt::black);
        }
    }
    return img;
}

QString QrCodeImage::dataUrl(const QString &text, int side, int margin)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    render(text, side, margin).save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

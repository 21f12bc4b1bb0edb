#pragma once

// QR codes as the receive-mode dialog shows them: error-correction level L
// (never raised), the smallest version that holds the text, black square
// modules on white inside a quiet margin.

#include <QImage>
#include <QString>

#include <vector>

class QrCodeImage
{
public:
    struct Matrix
    {
        int version = 0;
        int size = 0;           // modules per side
        std::vector<bool> dark; // row-major, size * size
        bool at(int x, int y) const { return dark[std::size_t(y) * size + x]; }
    };

    // Encodes `text` as UTF-8. Level L is kept even where a higher level
    // would fit the same version. An empty matrix when the text is too long.
    static Matrix encode(const QString &text);

    // `side` pixels square: white, `margin` pixels of quiet zone on every
    // side, modules in between. Module edges are rounded to whole pixels so
    // no grey seams appear between neighbouring modules.
    static QImage render(const QString &text, int side, int margin);

    // The rendered image as a "data:image/png;base64," URL for an Image.
    static QString dataUrl(const QString &text, int side, int margin);
};

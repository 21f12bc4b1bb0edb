#pragma once

// The default quality levels for photos and PDFs, kept in the preferences
// store and edited on the settings page, and the texts shown with a level.

#include <QCoro/QCoroTask>
#include <QString>

class PhotoQualityService
{
public:
    static inline const QString prefKey = QStringLiteral("default_photo_quality");

    // The stored level; 100 when absent or not one of 100, 75, 50, 25.
    static int current();
    static QCoro::Task<int> getDefault();
    static QCoro::Task<> setDefault(int level);
};

class PdfQualityService
{
public:
    static inline const QString prefKey = QStringLiteral("default_pdf_quality");

    static int current();
    static QCoro::Task<int> getDefault();
    static QCoro::Task<> setDefault(int level);

    // "Original" for 100, otherwise "{level}%". Used for photos and PDFs.
    static QString labelFor(int level);
};

// Whether `level` is one of 100, 75, 50, 25.
bool isQualityLevel(int level);

// The photo preview's estimate of `totalBytes` sent at `level`: "" for 0
// bytes, else "{n} MB" (whole from 10 MB up, one decimal below).
QString estimatedSizeLabel(qint64 totalBytes, int level);

#pragma once

// The photo quality preview: the media sheet's photos, full screen, with the
// photo on screen re-encoded at the selected level so the user sees what the
// peer will get, and an estimated total size for every level. "Done" hands
// the selected level back to the sheet.
//
// The re-encoding runs on a worker thread. Each run is stamped: only the
// result for the photo and level still on screen is shown, so a slow run for
// a level the user has already left never replaces the newer one.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

class PhotoQualityPreviewState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList photos READ photos CONSTANT)
    Q_PROPERTY(int count READ count CONSTANT)
    Q_PROPERTY(int initialIndex READ initialIndex CONSTANT)
    Q_PROPERTY(int quality READ quality NOTIFY changed)
    Q_PROPERTY(int photoIndex READ photoIndex NOTIFY changed)
    // "{photo number} / {count}"
    Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
    // The re-encoded photo on screen as a data URL, or "" (the file is shown).
    Q_PROPERTY(QString previewSource READ previewSource NOTIFY changed)
    Q_PROPERTY(bool compressing READ compressing NOTIFY changed)
    Q_PROPERTY(double totalBytes READ totalBytesValue NOTIFY changed)
    // [{"level", "label", "size"}] for 100, 75, 50, 25.
    Q_PROPERTY(QVariantList levels READ levels NOTIFY changed)

public:
    PhotoQualityPreviewState(QStringList photos, int quality, int initialIndex, QObject *parent = nullptr);

    // --- Lifecycle (the view)
    // On screen: sizes the photos and, below "Original", starts compressing
    // the first one.
    Q_INVOKABLE void shown();
    // The page left (Done or any other way); the state is deleted later.
    Q_INVOKABLE void dismissed();
    bool isShown() const { return m_shown && !m_dismissed; }

    // --- Operations
    void _computeTotalBytes();
    // Re-encodes the photo on screen at the selected level.
    QCoro::Task<> _compressCurrentPhoto();
    // "{size} MB" of the photos' total at `level`'s size factor; "" while the
    // total is 0.
    Q_INVOKABLE QString _estimatedSize(int level) const;
    Q_INVOKABLE static QString levelLabel(int level);
    // A tap on a level pill (ignored while compressing).
    Q_INVOKABLE void _selectQuality(int level);
    // Swiped to photo `index`.
    Q_INVOKABLE void setPhotoIndex(int index);

    // --- Property readers
    QStringList photos() const { return m_photos; }
    int count() const { return int(m_photos.size()); }
    int initialIndex() const { return m_initialIndex; }
    int quality() const { return _quality; }
    int photoIndex() const { return _photoIndex; }
    QString counterText() const;
    QString previewSource() const;
    QByteArray previewBytes() const { return m_previewBytes; }
    bool compressing() const { return m_compressing; }
    qint64 totalBytes() const { return m_totalBytes; }
    double totalBytesValue() const { return double(m_totalBytes); }
    QVariantList levels() const;

    int _quality = 100;
    int _photoIndex = 0;

Q_SIGNALS:
    void changed();

private:
    void dropPreview();

    QStringList m_photos;
    int m_initialIndex = 0;
    QByteArray m_previewBytes;
    bool m_compressing = false;
    qint64 m_totalBytes = 0;
    bool m_shown = false;
    bool m_dismissed = false;
    // Stamps compression runs; a result whose stamp is not the latest is stale.
    quint64 m_run = 0;
};

#pragma once

// The media send sheet: photos and videos handed in from outside (carried
// files, files dropped on a conversation), reviewed before they go to one
// peer. It holds the items still to send, the photo quality level, their
// total size with the large-video warning, and the send step: photos below
// "Original" are re-encoded on a worker thread into temporary files, the
// sheet closes, the conversation sends the prepared list, and the temporary
// files are deleted whatever the outcome.
//
// The view creates one state per sheet (ConnectionPageState::newMediaSendSheet),
// calls shown() once it is on screen and dismissed() when it closes; every
// asynchronous step holds the state by QPointer.

#include "ui/connection_page/photo_quality_preview_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class MediaSendSheetState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    // {"path", "name", "isVideo", "available"} per item, in the sheet's order.
    Q_PROPERTY(QVariantList items READ items NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(int quality READ quality NOTIFY changed)
    Q_PROPERTY(double totalBytes READ totalBytesValue NOTIFY changed)
    Q_PROPERTY(bool preparing READ preparing NOTIFY changed)
    Q_PROPERTY(bool largeVideo READ largeVideo NOTIFY changed)
    Q_PROPERTY(bool hasPhotos READ hasPhotos NOTIFY changed)
    Q_PROPERTY(QString sizeLabel READ sizeLabel NOTIFY changed)
    // Why the last Send did not go ahead ("" when it did or was not pressed).
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QStringList photoPaths READ photoPaths NOTIFY changed)

public:
    // A video larger than this raises the warning (500 MiB).
    static constexpr qint64 kLargeVideoBytes = 524'288'000;

    // Sends the prepared list ({"path", "name", "recordPath"} maps) to the
    // peer; the conversation's _sendSharedFiles.
    using SendAction = std::function<QCoro::Task<>(QVariantList files)>;

    MediaSendSheetState(QVariantList files, QString title, SendAction send, QObject *parent = nullptr);

    // --- Lifecycle (the view)
    // On screen: loads the level and the sizes.
    Q_INVOKABLE void shown();
    // The sheet closed (any way); the state is deleted later. A send already
    // under way carries on without it.
    Q_INVOKABLE void dismissed();
    bool isShown() const { return m_shown && !m_dismissed; }

    // --- Operations
    // Starts at the stored default photo level, then sizes the items.
    QCoro::Task<> _loadDefaults();
    // Adds up the readable items' sizes and sets the large-video flag.
    void _computeTotalBytes();
    static bool _itemIsVideo(const QString &path);
    bool _hasPhotos() const;
    // "{p} photo(s), {v} video(s) · ~{size} total", or "" with nothing to size.
    QString _sizeLabel() const;
    // The close button of item `index`: removes it and sizes the rest;
    // removing the last one closes the sheet.
    Q_INVOKABLE void removeItem(int index);
    // The position of item `index` among the photos (for the preview), or -1
    // for a video.
    Q_INVOKABLE int photoIndexOf(int index) const;
    // The state of the quality preview opened at photo `initialIndex`
    // (owned by the caller's view: it is deleted when the preview closes).
    Q_INVOKABLE PhotoQualityPreviewState *_openQualityPreview(int initialIndex);
    // The level the preview returned.
    Q_INVOKABLE void setQuality(int level);
    // Send: starts _onSendTapped without waiting.
    Q_INVOKABLE void send();
    QCoro::Task<> _onSendTapped();

    // --- Property readers
    QString title() const { return m_title; }
    QVariantList items() const;
    int count() const { return int(m_items.size()); }
    QString heading() const;
    int quality() const { return m_quality; }
    qint64 totalBytes() const { return m_totalBytes; }
    double totalBytesValue() const { return double(m_totalBytes); }
    bool preparing() const { return m_preparing; }
    bool largeVideo() const { return m_largeVideo; }
    bool hasPhotos() const { return _hasPhotos(); }
    QString sizeLabel() const { return _sizeLabel(); }
    QString error() const { return m_error; }
    QStringList photoPaths() const;

    // Sizes as the sheets write them: whole MB from 10 up, else one decimal.
    static QString megabytes(qint64 bytes);

Q_SIGNALS:
    void changed();
    // The view closes the sheet (the last item removed, or the send begins).
    void closeRequested();

private:
    struct Item
    {
        QString path;
        QString name;
        bool isVideo = false;
    };
    // The items that cannot be sent as they stand (gone, a folder, no read
    // permission), by name.
    QStringList unreadableNames() const;

    QList<Item> m_items;
    QString m_title;
    SendAction m_send;
    int m_quality = 100;
    qint64 m_totalBytes = 0;
    bool m_preparing = false;
    bool m_largeVideo = false;
    bool m_shown = false;
    bool m_dismissed = false;
    // Set by the user (the preview) before the stored default arrived.
    bool m_qualityChosen = false;
    QString m_error;
};

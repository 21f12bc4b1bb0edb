#pragma once

// The photo viewer page's state: where the picture of one history record
// comes from. A record with a media-store address has its bytes read when
// the page is first shown (kept in a private temporary file that the view
// loads); any other shows the file at its path. The view decodes the picture
// itself, asynchronously, and shows the broken-picture icon when there is no
// source or the picture cannot be decoded.

#include "storage/save_location_service.h"
#include "storage/transfer_record.h"

#include <QObject>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

class PhotoViewerState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString fileName READ fileName CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY redrawn)
    // Empty when there is nothing to show.
    Q_PROPERTY(QUrl source READ source NOTIFY redrawn)

public:
    explicit PhotoViewerState(TransferRecord record, QObject *parent = nullptr);
    ~PhotoViewerState() override;

    const TransferRecord &record() const { return _record; }
    QString fileName() const { return SaveLocationService::withoutHiddenCharacters(_record.fileName); }
    bool loading() const { return _loading; }
    QUrl source() const { return _source; }
    // The path handed to the share service and the file manager: the file,
    // or the media-store address when there is no file path.
    QString sharePath() const;

    // The page is on screen: reads media-store bytes when there are any to
    // read (once).
    Q_INVOKABLE void shown();
    // The page has gone; the state deletes itself.
    Q_INVOKABLE void close();
    // "Share": the file to the share service.
    Q_INVOKABLE void share();
    // "Open in Gallery": the file's folder in the file manager.
    Q_INVOKABLE void openInGallery();

Q_SIGNALS:
    void redrawn();

private:
    TransferRecord _record;
    bool _loading = false;
    bool _mounted = true;
    bool _started = false;
    QUrl _source;
    std::unique_ptr<QTemporaryDir> _bytesDir;
};

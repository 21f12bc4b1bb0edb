#pragma once

// Opening the text and photo viewers. A tap on a history tile or on a file
// bubble goes through _handleHistoryTap: texts open the text viewer sheet,
// photos the photo viewer page, anything else the system's app. The viewers
// are QML; the root view (Main.qml) answers ViewerRequests' signals, which
// QML reads as `viewers`, by opening the sheet or pushing the page with the
// state it is given.

#include "storage/transfer_record.h"

#include <QObject>

class PhotoViewerState;
class TextViewerState;

class ViewerRequests : public QObject
{
    Q_OBJECT

public:
    // The process-wide object the root view listens to. Viewer states are
    // its children until their view closes them.
    static ViewerRequests *instance();

    explicit ViewerRequests(QObject *parent = nullptr);

    // Makes the state of a viewer for `record` and asks the view to open it.
    TextViewerState *openTextViewer(const TransferRecord &record);
    PhotoViewerState *openPhotoViewer(const TransferRecord &record);

Q_SIGNALS:
    // `state` is a TextViewerState / PhotoViewerState; the view calls its
    // close() when it goes.
    void textViewerRequested(QObject *state);
    void photoViewerRequested(QObject *state);
};

// The action of a tap on a file bubble or a history tile, first rule that
// matches: a text ("text_*.txt") opens the text viewer, which reports a
// missing file itself; a photo opens the photo viewer when it has a
// media-store address or its file exists, else the toast "File no longer
// available"; a PDF that is gone shows that toast too; everything else goes
// to the system's app (which shows the toast when the file is gone). File
// existence is tested at the moment of the tap.
void _handleHistoryTap(const TransferRecord &record);

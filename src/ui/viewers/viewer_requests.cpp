/*
 * Turns a tap on a history record into a viewer, the system's app or a toast. _handleHistoryTap()
 * chooses by the kind of record; for texts and photos the shared ViewerRequests object creates the
 * state and hands it to the view by signal. That object is the parent of the states, so one that
 * is not closed lives as long as it does.
 */
#include "viewer_requests.h"

#include "app/toast_service.h"
#include "storage/media_save_service.h"
#include "ui/viewers/photo_viewer_state.h"
#include "ui/viewers/text_viewer_state.h"

#include <QCoreApplication>
#include <QFileInfo>

ViewerRequests *ViewerRequests::instance()
{
    // Created on the first call, so the application object must exist by then. As its parent, the
    // application deletes it, and the pointer must not be used afterwards.
    static ViewerRequests *requests = new ViewerRequests(QCoreApplication::instance());
    return requests;
}

ViewerRequests::ViewerRequests(QObject *parent)
    : QObject(parent)
{
}

TextViewerState *ViewerRequests::openTextViewer(const TransferRecord &record)
{
    auto *state = new TextViewerState(record, this);
    Q_EMIT textViewerRequested(state);
    return state;
}

PhotoViewerState *ViewerRequests::openPhotoViewer(const TransferRecord &record)
{
    auto *state = new PhotoViewerState(record, this);
    Q_EMIT photoViewerRequested(state);
    return state;
}

void _handleHistoryTap(const TransferRecord &record)
{
    const auto fileThere = [](const QString &path) { return !path.isEmpty() && QFileInfo::exists(path); };
    // An empty address counts as none, the same rule PhotoViewerState applies.
    const bool hasUri = record.contentUri && !record.contentUri->isEmpty();

    if (_isTextRecord(record)) {
        ViewerRequests::instance()->openTextViewer(record);
    } else if (_isPhotoRecord(record)) {
        if (hasUri || fileThere(record.filePath))
            ViewerRequests::instance()->openPhotoViewer(record);
        else
            ToastService::show(QStringLiteral("File no longer available"));
    } else if (_isPdfRecord(record)) {
        if (!fileThere(record.filePath) && !hasUri)
            ToastService::show(QStringLiteral("File no longer available"));
        else
            _openWithSystemApp(record);
    } else {
        _openWithSystemApp(record);
    }
}

#pragma once

// The text viewer sheet's state: the text of one history record, read when
// the sheet is first shown. A sensitive text comes from memory (it is never
// on disk); any other from its file, read on a worker thread and at most
// kMaxShownBytes of it, so a huge file neither freezes the window nor
// swamps the text view. Text that is not valid UTF-8, a missing file or a
// sensitive text already deleted leave no content ("Could not read file.").

#include "storage/transfer_record.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class QQuickTextDocument;
class QTimer;

class TextViewerState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString header READ header CONSTANT)
    Q_PROPERTY(bool isSensitive READ isSensitive CONSTANT)
    Q_PROPERTY(bool loading READ loading NOTIFY redrawn)
    Q_PROPERTY(bool hasContent READ hasContent NOTIFY redrawn)
    Q_PROPERTY(QString content READ content NOTIFY redrawn)
    Q_PROPERTY(bool copied READ copied NOTIFY redrawn)
    // Set when only the start of a long file is shown: says how much.
    Q_PROPERTY(QString truncatedNote READ truncatedNote NOTIFY redrawn)

public:
    static constexpr qint64 kMaxShownBytes = 512 * 1024;
    static constexpr int kCopiedMs = 2000;

    explicit TextViewerState(TransferRecord record, QObject *parent = nullptr);
    ~TextViewerState() override;

    const TransferRecord &record() const { return _record; }
    // "Sent to {peer}" / "Received from {peer}".
    QString header() const;
    bool isSensitive() const { return _record.isSensitive; }
    bool loading() const { return _loading; }
    bool hasContent() const { return _content.has_value(); }
    QString content() const { return _content.value_or(QString()); }
    bool copied() const { return _copied; }
    QString truncatedNote() const { return _truncatedNote; }
    bool mounted() const { return _mounted; }

    // The sheet is on screen: loads the text (once).
    Q_INVOKABLE void shown();
    // The sheet has gone: nothing redraws it any more; the state deletes
    // itself.
    Q_INVOKABLE void close();
    // Puts the text on the clipboard; "Copied!" for two seconds.
    Q_INVOKABLE void _copy();
    // Hands the text to the share service.
    Q_INVOKABLE void _share();
    // Spaces the lines of the view's document 1.5 apart (a text view has
    // no line height of its own).
    Q_INVOKABLE void applyLineHeight(QQuickTextDocument *document) const;

    // Reads the content; completes when `loading` is false.
    QCoro::Task<> _load();

Q_SIGNALS:
    void redrawn();

private:
    TransferRecord _record;
    std::optional<QString> _content;
    bool _loading = true;
    bool _copied = false;
    bool _mounted = true;
    bool _started = false;
    QString _truncatedNote;
    QTimer *_copiedTimer = nullptr;
};

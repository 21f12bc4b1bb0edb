/*
 * Loads one record's text, decodes it strictly and offers it to the view, with redrawn as the sign
 * to read the properties again. shown() starts _load() once; sensitive text comes from memory,
 * media-store bytes are read on the calling thread, and files go to a worker through
 * readFileStart(). Both byte routes end in decodeUtf8(). The result is gathered in locals and
 * stored in the members together, after a check that the state is still there and mounted. _copy()
 * and _share() do nothing while there is no content.
 */
#include "text_viewer_state.h"

#include "app/share_service.h"
#include "storage/media_save_service.h"
#include "storage/sensitive_delete_service.h"
#include "ui/viewers/viewer_log.h"

#include <QClipboard>
#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QStringDecoder>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

void logLine(const QString &message)
{
    qCDebug(lcViewer).noquote() << message;
}

struct Decoded
{
    std::optional<QString> text;
    QString error;
};

// Strict UTF-8: a malformed sequence is an error, not a replacement
// character. `cut` means the bytes are the start of a longer file, so an
// incomplete sequence at their very end is dropped rather than refused.
Decoded decodeUtf8(QByteArray bytes, bool cut)
{
    if (cut) {
        // Back up over at most three continuation bytes to the last lead
        // byte and drop it if its sequence is incomplete.
        qsizetype i = bytes.size() - 1;
        int back = 0;
        while (i >= 0 && back < 3 && (uchar(bytes[i]) & 0xC0) == 0x80) {
            --i;
            ++back;
        }
        // i is -1 for empty input, or when the bytes are nothing but one to three continuation
        // bytes; the decoder then judges them as they are.
        if (i >= 0) {
            const uchar lead = uchar(bytes[i]);
            // The lead byte gives the length of its sequence. If the bytes end in E2 82, i rests
            // on E2, need is 3 and only 2 bytes remain, so both go; if they end in E2 82 AC, all 3
            // are there and nothing is dropped.
            const int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (bytes.size() - i < need)
                bytes.truncate(i);
        }
    }
    // Stateless makes an incomplete sequence at the end an error instead of holding it for a next
    // call, which is why a cut text is trimmed first.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoding happens in this conversion to QString, so hasError() must be asked after it.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {std::nullopt, QStringLiteral("FormatException: invalid UTF-8 data")};
    return {std::move(text), {}};
}

struct FileRead
{
    std::optional<QString> text;
    QString error;
    bool cut = false;
};

FileRead readFileStart(const QString &path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {std::nullopt, QStringLiteral("Cannot open file, path = '%1' (%2)").arg(path, file.errorString()),
                false};
    // The extra byte tells a longer file from one that just fits: with a limit of 524288, reading
    // 524289 bytes means cut, reading 524288 does not.
    const QByteArray bytes = file.read(limit + 1);
    // No bytes alone does not prove a failure, as an empty file gives none either; error() settles
    // it. An empty file ends up as empty text, which still counts as content.
    if (bytes.isNull() && file.error() != QFileDevice::NoError)
        return {std::nullopt, QStringLiteral("Cannot read file, path = '%1' (%2)").arg(path, file.errorString()),
                false};
    const bool cut = bytes.size() > limit;
    Decoded decoded = decodeUtf8(cut ? bytes.left(limit) : bytes, cut);
    return {std::move(decoded.text), decoded.error, cut};
}

} // namespace

TextViewerState::TextViewerState(TransferRecord record, QObject *parent)
    : QObject(parent)
    , _record(std::move(record))
{
}

TextViewerState::~TextViewerState() = default;

QString TextViewerState::header() const
{
    return (_record.sent ? QStringLiteral("Sent to ") : QStringLiteral("Received from ")) + _record.otherDevice;
}

void TextViewerState::shown()
{
    if (_started)
        return;
    _started = true;
    _load();
}

void TextViewerState::close()
{
    if (!_mounted)
        return;
    _mounted = false;
    deleteLater();
}

QCoro::Task<> TextViewerState::_load()
{
    // The state can be deleted while the coroutine is suspended, and this pointer then turns null.
    QPointer<TextViewerState> self(this);
    // A copy in the coroutine's own frame, so the code after the wait does not depend on the
    // member.
    const TransferRecord record = _record;
    std::optional<QString> content;
    QString note;

    if (record.isSensitive) {
        content = SensitiveDeleteService::getContent(record.timeMs());
        logLine(QStringLiteral("sensitive: content in memory=%1")
                    .arg(content ? QStringLiteral("true") : QStringLiteral("false")));
    } else {
        logLine(QStringLiteral("path=\"%1\" contentUri=\"%2\" fileSize=%3")
                    .arg(record.filePath, record.contentUri.value_or(QStringLiteral("null")))
                    .arg(record.fileSize));
        // A media-store address wins over a file path: when reading or decoding its bytes fails,
        // the path is not tried and the content stays unset.
        if (record.contentUri && !record.contentUri->isEmpty()) {
            const std::optional<QByteArray> bytes = MediaSaveService::readBytesFromUri(*record.contentUri);
            const qsizetype n = bytes ? bytes->size() : 0;
            logLine(QStringLiteral("read %1 bytes via contentUri").arg(n));
            if (n > 0) {
                // The address is read whole and cut only here, so n is the full size that the note
                // reports.
                const bool cut = n > kMaxShownBytes;
                Decoded decoded = decodeUtf8(cut ? bytes->left(kMaxShownBytes) : *bytes, cut);
                if (decoded.text) {
                    content = std::move(decoded.text);
                    if (cut)
                        note = QStringLiteral("Showing the first %1 of %2.")
                                   .arg(TransferRecord::sizeLabelFor(kMaxShownBytes), TransferRecord::sizeLabelFor(n));
                } else {
                    logLine(QStringLiteral("load error: %1").arg(decoded.error));
                }
            }
        } else if (!record.filePath.isEmpty()) {
            const QFileInfo info(record.filePath);
            if (!info.exists() || !info.isFile()) {
                logLine(QStringLiteral("load error: Cannot open file, path = '%1' (No such file or directory)")
                            .arg(record.filePath));
            } else {
                const qint64 size = info.size();
                logLine(QStringLiteral("file size=%1 bytes").arg(size));
                // Off the UI thread: a slow disk or a long file must not
                // stall the window.
                const QString path = record.filePath;
                // The worker captures the path by value and not the state, so it can finish after
                // the state is gone.
                QFuture<FileRead> reading = QtConcurrent::run([path] { return readFileStart(path, kMaxShownBytes); });
                FileRead read = co_await reading;
                if (!self)
                    co_return;
                if (read.text) {
                    content = std::move(read.text);
                    if (read.cut)
                        note =
                            QStringLiteral("Showing the first %1 of %2.")
                                .arg(TransferRecord::sizeLabelFor(kMaxShownBytes), TransferRecord::sizeLabelFor(size));
                } else {
                    logLine(QStringLiteral("load error: %1").arg(read.error));
                }
            }
        }
    }

    // Two cases: the state was deleted during the wait, or close() has run and the deletion is
    // still pending. No member may be touched in the first.
    if (!self || !self->_mounted)
        co_return;
    _content = std::move(content);
    _truncatedNote = note;
    _loading = false;
    Q_EMIT redrawn();
}

void TextViewerState::_copy()
{
    if (!_content)
        return;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(*_content);
    _copied = true;
    Q_EMIT redrawn();
    // One timer serves all copies and belongs to the state. Restarting it cancels the earlier
    // timeout, which would otherwise clear the label of a newer copy too soon.
    if (!_copiedTimer) {
        _copiedTimer = new QTimer(this);
        _copiedTimer->setSingleShot(true);
        connect(_copiedTimer, &QTimer::timeout, this, [this] {
            if (!_mounted)
                return;
            _copied = false;
            Q_EMIT redrawn();
        });
    }
    // A second copy within the two seconds shows "Copied!" for two more.
    _copiedTimer->start(kCopiedMs);
}

void TextViewerState::_share()
{
    if (_content)
        ShareService::shareText(*_content);
}

void TextViewerState::applyLineHeight(QQuickTextDocument *document) const
{
    if (!document || !document->textDocument())
        return;
    QTextDocument *doc = document->textDocument();
    // Changing the format tells the view its text changed, which calls here
    // again: stop once the spacing is in place.
    const QTextBlockFormat first = doc->firstBlock().blockFormat();
    // The first and last blocks stand for the whole document, as the merge below covers every
    // block at once.
    const QTextBlockFormat last = doc->lastBlock().blockFormat();
    if (first.lineHeightType() == QTextBlockFormat::ProportionalHeight && first.lineHeight() == 150
        && last.lineHeightType() == QTextBlockFormat::ProportionalHeight && last.lineHeight() == 150)
        return;
    QTextCursor cursor(doc);
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
    // Merging changes just the line height, 150 percent, and keeps the other block settings.
    cursor.mergeBlockFormat(format);
}

#pragma once

// The conversation with one peer: its history as bubbles, its transfers in
// flight with live progress, a status line, and the sending operations behind
// the page's buttons (file, text, shared files).
//
// The opener (the main page hub) creates one state per page with a fixed
// description; the view calls shown() once it is on screen and close() when
// it leaves. "Mounted" = shown and not closed: every asynchronous step holds
// the state by QPointer and returns when it is gone or no longer mounted.
// "Redraw" = change fields, then redraw(): every property shares `redrawn`.

#include "core/send_job.h"
#include "pairing/wire_protocol.h"
#include "ui/connection_page/connection_entries_model.h"
#include "ui/connection_page/interrupted_sends_model.h"
#include "ui/connection_page/media_send_sheet_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The page's fixed description, given by whoever opens it.
struct ConnectionPage
{
    QString deviceName;                           // the key of the page
    std::optional<QString> label;                 // saved label, shown instead of the name
    std::optional<QString> ip;                    // none when the peer cannot be reached now
    bool isTrusted = false;                       // a saved device
    quint16 port = WireProtocol::ReceiveModePort; // 4569 for saved devices, 4567 for a receive-mode session
    QVariantList carriedFiles;                    // files handed in by other apps ({"path", "name"})

    // Device names whose page is open.
    static QSet<QString> _openDevices;
};

class ConnectionPageState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString deviceName READ deviceName CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString ip READ ipText NOTIFY redrawn)
    Q_PROPERTY(bool isTrusted READ isTrusted CONSTANT)
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY redrawn)
    Q_PROPERTY(QString selectedFileName READ selectedFileName NOTIFY redrawn)
    Q_PROPERTY(QString selectedFilePath READ selectedFilePath NOTIFY redrawn)
    Q_PROPERTY(qint64 selectedFileSize READ selectedFileSize NOTIFY redrawn)
    Q_PROPERTY(bool isSending READ isSending NOTIFY redrawn)
    Q_PROPERTY(QString status READ status NOTIFY redrawn)
    Q_PROPERTY(bool sessionEnded READ sessionEnded NOTIFY redrawn)
    Q_PROPERTY(int pdfQuality READ pdfQuality NOTIFY redrawn)
    // _entries as a list model (see ConnectionEntriesModel for the roles).
    Q_PROPERTY(ConnectionEntriesModel *entries READ entries CONSTANT)
    // Sends to this device that a cut left unfinished, and the rest of a
    // batch that stopped: "Resume", "Discard" and "Retry all".
    Q_PROPERTY(InterruptedSendsModel *interrupted READ interrupted CONSTANT)

public:
    static constexpr int kSessionCheckMs = 3000;
    static constexpr int kProgressTickMs = 100;

    explicit ConnectionPageState(ConnectionPage page, QObject *parent = nullptr);
    ~ConnectionPageState() override;

    const ConnectionPage &page() const { return m_page; }
    bool mounted() const { return m_shown && !m_closed; }
    void redraw()
    {
        m_stepLinePending = false;
        Q_EMIT redrawn();
    }

    // --- Lifecycle
    // First shown: joins _openDevices, loads the history, installs the hooks,
    // starts the session check (peers that are not saved) and offers carried
    // files.
    Q_INVOKABLE void shown();
    // Leaving: leaves _openDevices, clears its own hooks, stops its timers.
    // Emits `closed` once; the state is deleted later.
    Q_INVOKABLE void close();

    // --- Fields
    QList<ConnectionEntry> _entries;
    std::optional<QString> _selectedFileName;
    std::optional<QString> _selectedFilePath;
    qint64 _selectedFileSize = 0;
    bool _isSending = false;
    bool _sessionEnded = false;
    QString _status;
    int _pdfQuality = 100;
    QPointer<QTimer> _sessionTimer;
    // A saved device's page opened offline: watches for the device's return.
    static constexpr int kPeerReturnCheckMs = 1000;
    QPointer<QTimer> _peerReturnTimer;
    // Takes the address of a saved device that came back online; a file
    // chosen while it was away ("Device offline — queued") is sent then.
    void _checkPeerReturned();
    QPointer<QTimer> _progressTimer;
    // Changes that come in bursts (a thousand small files: their records and
    // the batch's step lines) reach the view at most every kRecordBatchMs, on
    // one beat: the first at once, later ones together at the next tick, not
    // one list rebuild, scroll and redraw each.
    static constexpr int kRecordBatchMs = 100;
    QTimer m_burstTimer;
    bool m_recordsPending = false;
    bool m_stepLinePending = false;
    void _burstChanged();
    void _flushBurst();

    // A batch's step line ("Sending (12/1000)..."): the status changes at
    // once and reaches the view on the burst beat (the last line always
    // shows), not twice per file.
    void _showStepLine(const QString &line);

    QString _title() const { return m_page.label.value_or(m_page.deviceName); }
    bool _isOnline() const { return m_page.ip.has_value() && !_sessionEnded; }

    // --- History and progress
    QCoro::Task<> _initHistory();
    void _reloadHistory();
    void _onNewRecord();
    void _showNewRecords();
    void _onTransferStarted();
    void _startProgressTimer();
    void _onProgressTick();
    // "Done", or speed · percent · time left.
    static QString _progressLabel(const class ActiveTransferRecord &record);

    // --- Sending (connection_page_send.cpp)
    Q_INVOKABLE void doSend(); // starts _doSend without waiting
    QCoro::Task<> _doSend();
    QCoro::Task<> _connectTrustedAndSend(QString ip);
    QCoro::Task<> _sendFileViaPort(QString ip, quint16 port);
    QCoro::Task<> _sendSharedFiles(QVariantList files);
    Q_INVOKABLE void sendTextContent(const QString &text, bool sensitive); // starts _sendTextContent
    QCoro::Task<> _sendTextContent(QString text, bool sensitive);
    void _checkSession();
    // Rebuilds the PDF at `level` into the temporary folder (150 dpi pages,
    // recompressed); the new file's path. Throws std::runtime_error with a
    // message for the user when it cannot, leaving no file behind.
    static QCoro::Task<QString> _compressPdf(QString path, int level);
    // Copies a sent file into its save folder (under "{base}_{ms}{ext}" when
    // the name is taken; never over an existing file); the copy's path or
    // nothing. Copies in pieces, letting the window redraw in between.
    static QCoro::Task<std::optional<QString>> _saveSentFileCopyFromPath(QString path, QString name);
    // The name a path is sent under: the part after the last separator of
    // this platform ("/" and "\" on Windows, "/" elsewhere).
    static QString fileNameFromPath(const QString &path);

    // --- The bottom bar and the list (called by the view)
    // The platform file picker gave `url`: reads name and size and asks the
    // view to open the file send sheet (fileSendSheetRequested).
    Q_INVOKABLE void _onFilePicked(const QUrl &url);
    // The file send sheet's send action: chooses the file and runs _doSend.
    Q_INVOKABLE void sendPickedFile(const QString &path, int quality);
    // Tap on a file bubble: opens the file (or its viewer); nothing for a
    // failed or content-deleted record.
    Q_INVOKABLE void tapEntry(int row);
    // "Delete" in the long-press dialog: removes the record (and the file
    // this app saved for it), then rebuilds the list.
    Q_INVOKABLE void deleteEntry(int row);
    // Sizes in the send sheets: "3.2 MB", "12 MB".
    Q_INVOKABLE static QString megabytesLabel(qint64 bytes);
    // The file send sheet's PDF levels: their labels ("Original", "75%"),
    // the stored default it starts at, and the page count of a PDF (0 when
    // it cannot be read).
    Q_INVOKABLE static QString qualityLabel(int level);
    Q_INVOKABLE static int defaultPdfQuality();
    Q_INVOKABLE static int pdfPageCount(const QString &path);

    // --- The media send sheet (carried and dropped files)
    // Offers `files` ({"path", "name"} maps) in the media send sheet, when
    // the page is shown and the peer reachable (carriedFilesSheetRequested).
    Q_INVOKABLE void _showCarriedFilesSheet(const QVariantList &files);
    // Files dropped on the page: each one that is not a readable file (gone,
    // a folder, no permission) is named in a toast and left out; the rest
    // go to the media send sheet.
    Q_INVOKABLE void dropFiles(const QList<QUrl> &urls);
    // The state of a media send sheet for `files`, sending through
    // _sendSharedFiles (the view opens the sheet over it). Owned by this page.
    Q_INVOKABLE MediaSendSheetState *newMediaSendSheet(const QVariantList &files);

    // The settings of every send, held by SendJob, under the names the hub,
    // the test host and tests know them by.
    // Test hooks: where this device's name and address come from for a send.
    static inline std::function<QCoro::Task<QString>()> &nameSourceForTest = SendJob::ownNameSource;
    static inline std::function<QCoro::Task<QString>()> &ipSourceForTest = SendJob::ownAddressSource;

    // Restarts this device's background server when it is down, so that a
    // saved peer can reach us back. The hub installs it (this folder does not
    // know the hub); unset, nothing is checked.
    static inline std::function<QCoro::Task<>()> &ensureBgServerRunning = SendJob::ensureBgServerRunning;
    // Where a saved device is online now, by name (none while it is not).
    // The hub installs it; a page opened offline asks it every
    // kPeerReturnCheckMs and takes the address once the device is back.
    static std::function<std::optional<QString>(const QString &deviceName)> onlineAddressOf;
    // A payload whose bytes stop moving this long while it is sent fails.
    static inline std::chrono::milliseconds &_transferStallLimit = SendJob::stallLimit;
    // How long the peer's answer may take once all `bodyBytes` have left: a
    // receiver may read the whole body before it decrypts and saves it, so
    // the stall limit plus one second for every 50 MiB begun.
    static std::chrono::milliseconds _replyWaitLimit(qint64 bodyBytes);
    // The saved peers' background port; loopback tests use an ephemeral one.
    static inline quint16 &_bgPortForTest = SendJob::bgPort;

    // --- Property readers
    QString deviceName() const { return m_page.deviceName; }
    QString title() const { return _title(); }
    QString ipText() const { return m_page.ip.value_or(QString()); }
    bool isTrusted() const { return m_page.isTrusted; }
    int port() const { return m_page.port; }
    bool isOnline() const { return _isOnline(); }
    QString selectedFileName() const { return _selectedFileName.value_or(QString()); }
    QString selectedFilePath() const { return _selectedFilePath.value_or(QString()); }
    qint64 selectedFileSize() const { return _selectedFileSize; }
    bool isSending() const { return _isSending; }
    QString status() const { return _status; }
    bool sessionEnded() const { return _sessionEnded; }
    int pdfQuality() const { return _pdfQuality; }
    ConnectionEntriesModel *entries() const { return m_model; }
    InterruptedSendsModel *interrupted() const { return m_interrupted; }

Q_SIGNALS:
    void redrawn();
    // The view scrolls the list to its end (200 ms, ease-out) after the next frame.
    void scrollToBottomRequested();
    // The view opens the file send sheet.
    void fileSendSheetRequested(const QString &path, const QString &name, qint64 size, const QStringList &mediaPaths,
                                const QString &title, bool isPdf);
    // The view opens the media send sheet for carried files.
    void carriedFilesSheetRequested(const QVariantList &files);
    // The pipeline closes the page (result "trust_broken"): the view pops it.
    void closeRequested(const QString &result);
    // The page left the screen (once).
    void closed();

private:
    void _installHooks();
    void _clearHooks();
    // The history part of the list and the in-flight part, per the rules of
    // _reloadHistory.
    QList<ConnectionEntry> _activeEntries() const;
    QCoro::Task<> _deleteEntry(TransferRecord record);

    ConnectionPage m_page;
    ConnectionEntriesModel *m_model = nullptr;
    InterruptedSendsModel *m_interrupted = nullptr;
    // Keeps the items of a batch that stopped for "Retry all" (none: the
    // batch went through).
    void _keepUnsent(QVariantList files);
    bool m_shown = false;
    bool m_closed = false;
    // The hook callbacks this page installed, to clear only its own.
    std::shared_ptr<int> m_hookToken;
    // History entries and their file names as of the last _reloadHistory.
    QList<ConnectionEntry> m_historyEntries;
    QSet<QString> m_historyNames;
    // What the file picker gave, for the file send sheet's send action.
    QString m_pickedPath;
    QString m_pickedName;
    qint64 m_pickedSize = 0;
};

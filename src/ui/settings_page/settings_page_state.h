#pragma once

// The settings page's state: this device's name and network, the two save
// folders, the auto-accept size limit, the default photo and PDF qualities,
// clearing the history, keeping the app running with its window closed,
// starting at login, support and sharing.
//
// Every value shown is read from the store that owns it (_load, one redraw);
// every change is written through that store and then everything is read
// again. The page does not watch the stores.
//
// Questions to the user (the name dialog, the choice dialogs, the folder
// picker) are one DialogRequest each: the state emits a request signal, the
// view opens the dialog and answers through the matching invokable with the
// request's id. The opener (the main page) gives the state its callbacks; the
// view calls shown() once it is on screen and close() when it leaves.
// "Mounted" = shown and not closed.

#include "ui/dialog_request.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>

class SettingsPageState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY redrawn)
    Q_PROPERTY(QString ipLabel READ ipLabel NOTIFY redrawn)
    Q_PROPERTY(QString networkLabel READ networkLabel NOTIFY redrawn)
    Q_PROPERTY(QString mediaPath READ mediaPath NOTIFY redrawn)
    Q_PROPERTY(QString filesPath READ filesPath NOTIFY redrawn)
    Q_PROPERTY(double thresholdBytes READ thresholdBytes NOTIFY redrawn)
    Q_PROPERTY(int photoQuality READ photoQuality NOTIFY redrawn)
    Q_PROPERTY(int pdfQuality READ pdfQuality NOTIFY redrawn)
    Q_PROPERTY(QString thresholdLabel READ thresholdLabel NOTIFY redrawn)
    Q_PROPERTY(QString photoQualityLabel READ photoQualityLabel NOTIFY redrawn)
    Q_PROPERTY(QString pdfQualityLabel READ pdfQualityLabel NOTIFY redrawn)
    // Where a friend's browser finds this device's download page (the
    // version server on 8080), or the product's address while offline.
    Q_PROPERTY(QString downloadAddress READ downloadAddress NOTIFY redrawn)
    Q_PROPERTY(QString supportName READ supportName CONSTANT)
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
    Q_PROPERTY(int maxNameLength READ maxNameLength CONSTANT)
    // "Keep running when the window is closed": the stored choice, and
    // whether it can apply (only with a tray to come back from).
    Q_PROPERTY(bool keepRunning READ keepRunning NOTIFY redrawn)
    Q_PROPERTY(bool keepRunningAvailable READ keepRunningAvailable NOTIFY redrawn)
    // "Start at login": whether the autostart entry exists (read at every
    // redraw, so a file removed by hand shows as off).
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY redrawn)

public:
    // What the opener hands the page.
    struct Options
    {
        // Makes the main page reload this device's name and address (its
        // _loadIdentity); run after a rename and when the page closes.
        std::function<void()> onIdentityChanged;
        // The main page's saved devices online now: name -> IPv4 address.
        std::function<QVariantMap()> onlineDevices;
        // This device's network; empty means NetworkDetector::detect.
        std::function<QCoro::Task<QVariantMap>()> networkSource;
    };

    static inline const QString kSupportName = QStringLiteral("Wispernest Support");
    static inline const QString kSupportEmail = QStringLiteral("support@wispernest.app");
    static inline const QString kProductAddress = QStringLiteral("https://wispernest.app");
    static inline const QString kShareText = QStringLiteral(
        "I use Wispernest to transfer files privately between my devices \u2014 no cloud, no ads, no account "
        "needed. Check it out: ");
    static constexpr quint16 kDownloadPort = 8080;
    // The choices of the three choice dialogs, in their order.
    static const QList<qint64> &thresholdOptions();
    static const QList<int> &qualityOptions();

    explicit SettingsPageState(Options options, QObject *parent = nullptr);
    ~SettingsPageState() override;

    // The settings page on screen, or null.
    static inline SettingsPageState *_instance = nullptr;

    bool mounted() const { return m_shown && !m_closed; }
    void redraw() { Q_EMIT redrawn(); }

    // --- Lifecycle
    // First shown: reads everything.
    Q_INVOKABLE void shown();
    // Leaving: the main page reloads its identity; open questions are
    // dropped. Emits `closed` once.
    Q_INVOKABLE void close();

    // --- Fields
    QString _name;
    QString _ipLabel;
    QString _networkLabel;
    QString _mediaPath;
    QString _filesPath;
    qint64 _thresholdBytes = 524288000;
    int _photoQuality = 100;
    int _pdfQuality = 100;
    QString _ip; // the address behind _ipLabel, "" when offline

    // Reads every value, one store after the other, then redraws once.
    QCoro::Task<> _load();
    // The "Refresh" button.
    Q_INVOKABLE void refresh();

    // --- Device name
    // "Edit": asks the name dialog (nameDialogRequested) and renames with
    // its answer.
    QCoro::Task<> _editDeviceName();
    Q_INVOKABLE void editDeviceName();
    // The dialog's "Save" (or Enter) with the field's text: trims it and
    // gives the problem with it as a message, leaving the dialog open; or
    // answers the dialog and gives "".
    Q_INVOKABLE QString _submitDeviceName(int requestId, const QString &text);
    // "Cancel", or the dialog closed any other way: no answer.
    Q_INVOKABLE void _dismissDialog(int requestId);
    // Renames from `oldName` to `answer` (already trimmed and checked):
    // stores it (empty: a generated name), reloads the main page's header
    // and this page, and when the name changed tells the peers in touch.
    QCoro::Task<> _applyDeviceName(QString oldName, QString answer);

    // --- Save folders
    // "Change": the folder picker (folderPickerRequested); a chosen folder
    // that can hold files is stored, any other is refused with a message
    // (folderErrorRequested); a cancelled picker changes nothing.
    QCoro::Task<> _changeMediaPath();
    QCoro::Task<> _changeFilesPath();
    Q_INVOKABLE void changeMediaPath();
    Q_INVOKABLE void changeFilesPath();
    // The picker's folder, as a local path or a file: URL.
    Q_INVOKABLE void _answerFolderPicker(int requestId, const QString &folder);
    // The open picker's request id, or -1 (test host).
    int openFolderPickerRequest() const;
    // Why `path` cannot be a save folder, as a message; nothing when it can.
    // A missing folder is created (with its parents) when possible; a
    // folder counts as writable when a probe file can be created in it.
    static std::optional<QString> folderProblem(const QString &path);

    // --- Choice dialogs
    // Each asks its dialog (choiceDialogRequested) and stores the option
    // chosen, also when it is the current one, then reloads.
    QCoro::Task<> _changeAutoAcceptThreshold();
    QCoro::Task<> _changeDefaultPhotoQuality();
    QCoro::Task<> _changeDefaultPdfQuality();
    Q_INVOKABLE void changeAutoAcceptThreshold();
    Q_INVOKABLE void changeDefaultPhotoQuality();
    Q_INVOKABLE void changeDefaultPdfQuality();
    // A row was tapped: its option's value.
    Q_INVOKABLE void _answerChoice(int requestId, double value);

    // --- History, support, sharing
    // "Clear All" in the clear-history dialog: every peer's stored history
    // into memory, then cleared with the files this app saved.
    QCoro::Task<> _clearHistory();
    Q_INVOKABLE void clearHistory();
    // "mailto:{support address}?subject=Wispernest%20Support".
    Q_INVOKABLE void _openSupportEmail();
    // The share text with this device's download address, to the share
    // service.
    Q_INVOKABLE void _shareApp();
    QString shareText() const;

    // --- Background and login
    // The switches: store the choice (write or remove the autostart entry),
    // then redraw with what holds now.
    Q_INVOKABLE void setKeepRunning(bool on);
    Q_INVOKABLE void setStartAtLogin(bool on);

    // --- Property readers
    QString name() const { return _name; }
    QString ipLabel() const { return _ipLabel; }
    QString networkLabel() const { return _networkLabel; }
    QString mediaPath() const { return _mediaPath; }
    QString filesPath() const { return _filesPath; }
    double thresholdBytes() const { return double(_thresholdBytes); }
    int photoQuality() const { return _photoQuality; }
    int pdfQuality() const { return _pdfQuality; }
    QString thresholdLabel() const;
    QString photoQualityLabel() const;
    QString pdfQualityLabel() const;
    QString downloadAddress() const;
    QString supportName() const { return kSupportName; }
    QString supportEmail() const { return kSupportEmail; }
    int maxNameLength() const;
    bool keepRunning() const;
    bool keepRunningAvailable() const;
    bool startAtLogin() const;

Q_SIGNALS:
    void redrawn();
    void closed();
    // The name dialog, filled with `currentName`.
    void nameDialogRequested(int requestId, const QString &currentName);
    // The folder picker; `kind` is "media" or "files".
    void folderPickerRequested(int requestId, const QString &kind);
    // An open question was answered or dropped from here (test host, page
    // closed): its dialog closes.
    void dialogCloseRequested(int requestId);
    // A chosen folder cannot be used.
    void folderErrorRequested(const QString &message);
    // A choice dialog: `options` as {"value", "label", "selected"} rows.
    void choiceDialogRequested(int requestId, const QString &title, const QVariantList &options);
    // The history was cleared (views, tests).
    void historyCleared();

private:
    // Emits through `ask` a new request and waits for its answer; nothing
    // when dismissed or when the page went away meanwhile.
    QCoro::Task<std::optional<QString>> _ask(std::function<void(int)> ask);
    QCoro::Task<> _changePath(bool media);
    QCoro::Task<> _choose(QString title, QVariantList rows, std::function<QCoro::Task<>(qint64)> store);
    void answer(int requestId, std::optional<QString> value);

    Options m_options;
    bool m_shown = false;
    bool m_closed = false;
    int m_nextRequest = 0;
    QHash<int, QPointer<DialogRequest>> m_requests;
    int m_folderPickerRequest = -1;
};

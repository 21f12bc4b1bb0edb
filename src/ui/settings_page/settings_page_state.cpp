/*
 * Loads settings from their stores into plain fields, and runs the dialog-driven changes as
 * coroutines that ask, check the answer, write the store and load again. _ask parks such a
 * coroutine on a DialogRequest kept in m_requests; answer takes the request out and wakes it. The
 * page can close or be deleted during any co_await, so the coroutines hold a QPointer to it and
 * test that before using its members again. m_closed is never reset, so a closed page stays
 * closed.
 */
#include "ui/settings_page/settings_page_state.h"

#include "app/share_service.h"
#include "pairing/auto_accept_threshold_service.h"
#include "platform/autostart_entry.h"
#include "platform/preferences_store.h"
#include "platform/uri_opener.h"
#include "presence/device_identity.h"
#include "presence/network_detector.h"
#include "storage/save_location_service.h"
#include "storage/transfer_history.h"
#include "transfer/quality_services.h"
#include "ui/main_page/main_page_state.h"
#include "ui/window_life.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

const QList<qint64> &SettingsPageState::thresholdOptions()
{
    // Byte counts: 104857600 is 100 * 1024 * 1024, and 1073741824 is 1024 * 1024 * 1024. _choose
    // accepts only values from this list, so a new limit has to be added here to be selectable.
    static const QList<qint64> options = {104857600, 262144000, 524288000, 1073741824,
                                          AutoAcceptThresholdService::noLimit};
    return options;
}

const QList<int> &SettingsPageState::qualityOptions()
{
    static const QList<int> options = {100, 75, 50, 25};
    return options;
}

// Fills in the two callbacks that are called without a test later. onIdentityChanged may stay
// empty, so each use of it checks first.
SettingsPageState::SettingsPageState(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.networkSource)
        m_options.networkSource = [] { return NetworkDetector::detect(); };
    if (!m_options.onlineDevices)
        m_options.onlineDevices = [] { return QVariantMap(); };
}

SettingsPageState::~SettingsPageState()
{
    // Another page may have taken over _instance since; only this page's own pointer is cleared.
    if (_instance == this)
        _instance = nullptr;
}

// --- Lifecycle

void SettingsPageState::shown()
{
    if (m_shown || m_closed)
        return;
    m_shown = true;
    _instance = this;
    _load();
}

void SettingsPageState::close()
{
    if (m_closed)
        return;
    // Set before any request is answered: a coroutine woken below finds the page closed, and _ask
    // gives it no value to store.
    m_closed = true;
    if (_instance == this)
        _instance = nullptr;
    // Questions still open go unanswered; their coroutines see the page gone.
    const auto open = m_requests;
    // Emptied before the loop, which walks a copy, because setAnswer can run code that comes back
    // into this object and changes m_requests.
    m_requests.clear();
    m_folderPickerRequest = -1;
    for (const QPointer<DialogRequest> &request : open) {
        if (request)
            request->setAnswer(std::nullopt);
    }
    if (m_options.onIdentityChanged)
        m_options.onIdentityChanged();
    Q_EMIT closed();
}

// --- Reading

QCoro::Task<> SettingsPageState::_load()
{
    QPointer<SettingsPageState> self(this);
    // Copied into the coroutine, so the function outlives the page while its task is still
    // awaited.
    auto networkSource = m_options.networkSource;
    const QString name = co_await DeviceIdentity::getName();
    const QVariantMap network = co_await networkSource();
    const QString mediaPath = SaveLocationService::getMediaPath();
    const QString filesPath = SaveLocationService::getFilesPath();
    const qint64 threshold = AutoAcceptThresholdService::getThresholdBytes();
    const int photoQuality = co_await PhotoQualityService::getDefault();
    const int pdfQuality = co_await PdfQualityService::getDefault();
    // Everything is gathered in locals first and assigned only after the last co_await. The fields
    // therefore change together, and a page that closed meanwhile is left untouched.
    if (!self || self->m_closed)
        co_return;
    const QString ip = network.value(QStringLiteral("ip")).toString();
    self->_name = name;
    self->_ip = ip;
    self->_ipLabel = ip.isEmpty() ? QStringLiteral("No connection") : ip;
    self->_networkLabel = networkTypeLabel(networkTypeFromName(network.value(QStringLiteral("type")).toString()));
    self->_mediaPath = mediaPath;
    self->_filesPath = filesPath;
    self->_thresholdBytes = threshold;
    self->_photoQuality = photoQuality;
    self->_pdfQuality = pdfQuality;
    self->redraw();
}

void SettingsPageState::refresh()
{
    // The task is not awaited: it runs on by itself and redraws when done. Overlapping loads each
    // write a full set of values, and the last to finish wins.
    _load();
}

// --- Questions

QCoro::Task<std::optional<QString>> SettingsPageState::_ask(std::function<void(int)> ask)
{
    if (m_closed)
        co_return std::nullopt;
    QPointer<SettingsPageState> self(this);
    const int id = ++m_nextRequest;
    auto *request = new DialogRequest(id, this);
    QPointer<DialogRequest> guard(request);
    // Registered before ask() emits, since a view may answer during the signal and answer() must
    // find the id.
    m_requests.insert(id, request);
    ask(id);
    // An answer given during ask() has already emitted its signal; waiting for it now would never
    // end.
    if (!request->isAnswered())
        co_await qCoro(request, &DialogRequest::answered);
    // The request is a child of the page and is deleted with it, so a null guard means neither may
    // be touched.
    if (!guard)
        co_return std::nullopt;
    const std::optional<QString> result = guard->answer();
    // Deferred, because this coroutine may be running from inside the request's own answered
    // signal.
    guard->deleteLater();
    if (!self || self->m_closed)
        co_return std::nullopt;
    co_return result;
}

void SettingsPageState::answer(int requestId, std::optional<QString> value)
{
    // Taking the request out makes the first answer count: a second one for the same id finds null
    // and does nothing.
    const QPointer<DialogRequest> request = m_requests.take(requestId);
    if (requestId == m_folderPickerRequest)
        m_folderPickerRequest = -1;
    if (request)
        request->setAnswer(std::move(value));
}

void SettingsPageState::_dismissDialog(int requestId)
{
    answer(requestId, std::nullopt);
}

// --- Device name

QCoro::Task<> SettingsPageState::_editDeviceName()
{
    QPointer<SettingsPageState> self(this);
    const QString shown = _name;
    // Named locals, not temporaries, in co_await expressions (GCC 12 may
    // destroy such temporaries twice).
    const std::function<void(int)> ask = [this, shown](int id) { Q_EMIT nameDialogRequested(id, shown); };
    const std::optional<QString> text = co_await _ask(ask);
    // Only a missing value means cancelled. An empty string is an answer and goes on to
    // _applyDeviceName.
    if (!text || !self)
        co_return;
    // The old name is the one the dialog showed; read it only when the page
    // had not loaded yet.
    QString oldName = shown;
    if (oldName.isEmpty())
        oldName = co_await DeviceIdentity::getName();
    if (!self)
        co_return;
    const QString answer = *text;
    co_await self->_applyDeviceName(oldName, answer);
}

void SettingsPageState::editDeviceName()
{
    _editDeviceName();
}

QString SettingsPageState::_submitDeviceName(int requestId, const QString &text)
{
    const QString trimmed = text.trimmed();
    // On a problem the request is not answered, so the coroutine keeps waiting and the user can
    // correct the text under the same id.
    if (const std::optional<QString> problem = DeviceIdentity::nameProblem(trimmed))
        return *problem;
    answer(requestId, trimmed);
    return QString();
}

QCoro::Task<> SettingsPageState::_applyDeviceName(QString oldName, QString answer)
{
    QPointer<SettingsPageState> self(this);
    // The dialog refuses such names already; a caller that skipped it stores
    // nothing either.
    if (DeviceIdentity::nameProblem(answer))
        co_return;
    // Both callbacks are copied before the first co_await, so the rename is completed and peers
    // are told even if the page is deleted meanwhile.
    const std::function<void()> identityChanged = m_options.onIdentityChanged;
    const std::function<QVariantMap()> onlineDevices = m_options.onlineDevices;
    co_await DeviceIdentity::setName(answer);
    if (identityChanged)
        identityChanged();
    if (self)
        co_await self->_load();
    // Read back from the store instead of using `answer`, because the stored name can differ from
    // the text typed, as with an empty answer. An unchanged name is not announced.
    const QString newName = co_await DeviceIdentity::getName();
    if (newName == oldName)
        co_return;
    PresenceService::_tellPeersOfRename(oldName, newName, onlineDevices());
}

// --- Save folders

std::optional<QString> SettingsPageState::folderProblem(const QString &path)
{
    if (path.trimmed().isEmpty())
        return QStringLiteral("No folder was chosen.");
    const QFileInfo info(path);
    const QString shown = QDir::toNativeSeparators(path);
    // Must come before mkpath, which would create a relative path under the process's current
    // directory.
    if (!info.isAbsolute())
        return QStringLiteral("Choose a complete folder path, not %1.").arg(shown);
    if (info.exists() && !info.isDir())
        return QStringLiteral("%1 is a file, not a folder. Choose a folder.").arg(shown);
    if (!info.exists() && !QDir().mkpath(path))
        return QStringLiteral("The folder %1 does not exist and cannot be created. Choose another folder.").arg(shown);
    // Permission bits do not tell the whole story (ACLs, read-only mounts):
    // try to write.
    const QString probe = QDir(path).filePath(
        QStringLiteral(".wispernest-write-test-%1").arg(QRandomGenerator::global()->generate64(), 0, 16));
    QFile file(probe);
    // NewOnly fails if the name exists, so the probe never overwrites a user's file; the random
    // 64-bit suffix makes such a clash very unlikely.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return QStringLiteral("Wispernest cannot save files in %1. Choose another folder.").arg(shown);
    file.close();
    file.remove();
    return std::nullopt;
}

QCoro::Task<> SettingsPageState::_changePath(bool media)
{
    QPointer<SettingsPageState> self(this);
    const QString kind = media ? QStringLiteral("media") : QStringLiteral("files");
    const std::function<void(int)> ask = [this, kind](int id) {
        // Recorded before the signal: if the picker answers at once, answer() resets the id to -1,
        // and setting it afterwards would leave a stale one.
        m_folderPickerRequest = id;
        Q_EMIT folderPickerRequested(id, kind);
    };
    const std::optional<QString> chosen = co_await _ask(ask);
    if (!chosen || !self)
        co_return;
    QString path = *chosen;
    if (path.startsWith(QLatin1String("file:")))
        path = QUrl(path).toLocalFile();
    if (!path.isEmpty())
        path = QDir::cleanPath(path);
    // A cancelled picker has returned above in silence, while an empty folder string gets here and
    // is reported as a problem.
    if (const std::optional<QString> problem = folderProblem(path)) {
        Q_EMIT self->folderErrorRequested(*problem);
        co_return;
    }
    if (media)
        SaveLocationService::setMediaPath(path);
    else
        SaveLocationService::setFilesPath(path);
    co_await self->_load();
}

QCoro::Task<> SettingsPageState::_changeMediaPath()
{
    return _changePath(true);
}

QCoro::Task<> SettingsPageState::_changeFilesPath()
{
    return _changePath(false);
}

void SettingsPageState::changeMediaPath()
{
    _changeMediaPath();
}

void SettingsPageState::changeFilesPath()
{
    _changeFilesPath();
}

void SettingsPageState::_answerFolderPicker(int requestId, const QString &folder)
{
    answer(requestId, folder);
}

int SettingsPageState::openFolderPickerRequest() const
{
    return m_folderPickerRequest;
}

// --- Choice dialogs

QCoro::Task<> SettingsPageState::_choose(QString title, QVariantList rows, std::function<QCoro::Task<>(qint64)> store)
{
    QPointer<SettingsPageState> self(this);
    const std::function<void(int)> ask = [this, title, rows](int id) { Q_EMIT choiceDialogRequested(id, title, rows); };
    const std::optional<QString> chosen = co_await _ask(ask);
    if (!chosen || !self)
        co_return;
    bool ok = false;
    const qint64 value = chosen->toLongLong(&ok);
    // Only an offered option is stored.
    bool offered = false;
    for (const QVariant &row : std::as_const(rows))
        offered = offered || row.toMap().value(QStringLiteral("value")).toLongLong() == value;
    // Text that is not a number converts to 0, which could equal an offered value, so `ok` is
    // checked as well.
    if (!ok || !offered)
        co_return;
    co_await store(value);
    if (self)
        co_await self->_load();
}

namespace {

QVariantMap choiceRow(qint64 value, const QString &label, bool selected)
{
    // Sent as a double, the number type of QML's JavaScript. Whole numbers up to 2^53 stay exact,
    // so 1073741824 comes back unchanged through _answerChoice.
    return {{QStringLiteral("value"), double(value)},
            {QStringLiteral("label"), label},
            {QStringLiteral("selected"), selected}};
}

} // namespace

QCoro::Task<> SettingsPageState::_changeAutoAcceptThreshold()
{
    QVariantList rows;
    // A row is marked selected only on an exact match; a stored limit outside the options leaves
    // no row marked.
    for (const qint64 v : thresholdOptions())
        rows.append(choiceRow(v, AutoAcceptThresholdService::labelFor(v), v == _thresholdBytes));
    const QString title = QStringLiteral("Auto-Accept Size Limit");
    // The setter is synchronous; the lambda is a coroutine only to fit the type _choose awaits. It
    // captures nothing, so it depends on no page state.
    const std::function<QCoro::Task<>(qint64)> store = [](qint64 v) -> QCoro::Task<> {
        AutoAcceptThresholdService::setThresholdBytes(v);
        co_return;
    };
    co_await _choose(title, rows, store);
}

QCoro::Task<> SettingsPageState::_changeDefaultPhotoQuality()
{
    QVariantList rows;
    for (const int v : qualityOptions())
        rows.append(choiceRow(v, PdfQualityService::labelFor(v), v == _photoQuality));
    const QString title = QStringLiteral("Default Photo Quality");
    const std::function<QCoro::Task<>(qint64)> store = [](qint64 v) -> QCoro::Task<> {
        co_await PhotoQualityService::setDefault(int(v));
    };
    co_await _choose(title, rows, store);
}

QCoro::Task<> SettingsPageState::_changeDefaultPdfQuality()
{
    QVariantList rows;
    for (const int v : qualityOptions())
        rows.append(choiceRow(v, PdfQualityService::labelFor(v), v == _pdfQuality));
    const QString title = QStringLiteral("Default PDF Quality");
    const std::function<QCoro::Task<>(qint64)> store = [](qint64 v) -> QCoro::Task<> {
        co_await PdfQualityService::setDefault(int(v));
    };
    co_await _choose(title, rows, store);
}

void SettingsPageState::changeAutoAcceptThreshold()
{
    _changeAutoAcceptThreshold();
}

void SettingsPageState::changeDefaultPhotoQuality()
{
    _changeDefaultPhotoQuality();
}

void SettingsPageState::changeDefaultPdfQuality()
{
    _changeDefaultPdfQuality();
}

void SettingsPageState::_answerChoice(int requestId, double value)
{
    // The cast to qint64 matters: QString::number on the double 104857600 gives "1.04858e+08",
    // which _choose could not parse as an integer.
    answer(requestId, QString::number(qint64(value)));
}

// --- History, support, sharing

QCoro::Task<> SettingsPageState::_clearHistory()
{
    QPointer<SettingsPageState> self(this);
    co_await TransferHistory::loadAll();
    // loadAll stops at the first unreadable history; the peers after it are
    // read one by one, so their saved files go too.
    const QStringList keys = PreferencesStore::keys();
    for (const QString &key : keys) {
        if (key.startsWith(TransferHistory::keyPrefix)) {
            const QString peer = key.mid(TransferHistory::keyPrefix.size());
            co_await TransferHistory::loadForDevice(peer);
        }
    }
    // Runs after the loads, since the saved files to delete are known from the records in memory.
    // It also runs if the page has gone; only the signal is skipped then.
    co_await TransferHistory::clear();
    if (self)
        Q_EMIT self->historyCleared();
}

void SettingsPageState::clearHistory()
{
    _clearHistory();
}

void SettingsPageState::_openSupportEmail()
{
    // arg() replaces the lowest-numbered marker, here %1. "%20" also looks like a marker, so a
    // second arg() call would overwrite the encoded space.
    UriOpener::open(QUrl(QStringLiteral("mailto:%1?subject=Wispernest%20Support").arg(kSupportEmail)));
}

QString SettingsPageState::downloadAddress() const
{
    // Tests _ip and not _ipLabel, which holds the text "No connection" while offline.
    return _ip.isEmpty() ? kProductAddress : QStringLiteral("http://%1:%2/").arg(_ip).arg(kDownloadPort);
}

QString SettingsPageState::shareText() const
{
    return kShareText + downloadAddress();
}

void SettingsPageState::_shareApp()
{
    ShareService::shareText(shareText());
}

// --- Labels

QString SettingsPageState::thresholdLabel() const
{
    return AutoAcceptThresholdService::labelFor(_thresholdBytes);
}

QString SettingsPageState::photoQualityLabel() const
{
    return PdfQualityService::labelFor(_photoQuality);
}

QString SettingsPageState::pdfQualityLabel() const
{
    return PdfQualityService::labelFor(_pdfQuality);
}

int SettingsPageState::maxNameLength() const
{
    return DeviceIdentity::kMaxNameLength;
}

void SettingsPageState::setKeepRunning(bool on)
{
    WindowLife::setKeepRunning(on);
    // Nothing is cached here: keepRunning() asks WindowLife again when the view rereads its
    // properties, so the switch shows what was really stored.
    redraw();
}

void SettingsPageState::setStartAtLogin(bool on)
{
    // A failure is logged; the switch shows whether the entry is there.
    AutostartEntry::setEnabled(on);
    redraw();
}

bool SettingsPageState::keepRunning() const
{
    return WindowLife::keepRunning();
}

bool SettingsPageState::keepRunningAvailable() const
{
    return WindowLife::trayAvailable();
}

bool SettingsPageState::startAtLogin() const
{
    return AutostartEntry::isEnabled();
}

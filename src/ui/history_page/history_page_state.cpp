/*
 * Loads the stored transfers of every peer, lays them out as rows for the list model, and sends
 * deletions and clearing to the store. shown() starts a single load, and until it ends redraw()
 * hands the model an empty list. Later changes meet in redraw(), which rereads all records and
 * leaves it to the model to find what differs. The coroutines can outlive the page, so each checks
 * a QPointer and _mounted after its last wait, before it touches a member.
 */
#include "history_page_state.h"

#include "platform/app_clock.h"
#include "platform/preferences_store.h"
#include "storage/transfer_history.h"
#include "ui/viewers/viewer_requests.h"

#include <QCoro/QCoroTimer>
#include <QHash>
#include <QPointer>
#include <QSet>

#include <chrono>
#include <functional>

namespace {

// The page's change hook: calls the page while it exists and knows whose it
// is, so a closing page clears only its own.
struct HistoryHook
{
    QPointer<HistoryPageState> page;
    // Compared by address; its number is not read. The hook holds a share, so while it is
    // installed no other page's token can have the same address.
    std::shared_ptr<int> token;

    void operator()() const
    {
        if (page)
            page->_onNewRecord();
    }
};

// target() gives null for an empty hook or another kind of callable. If page B opened after page
// A, A's close finds B's token and leaves the hook in place.
void clearIfOwn(std::function<void()> &hook, const std::shared_ptr<int> &token)
{
    if (const HistoryHook *installed = hook.target<HistoryHook>(); installed && installed->token == token)
        hook = nullptr;
}

HistoryRow rowFor(const TransferRecord &record)
{
    HistoryRow row;
    row.kind = record.isSystemMessage ? HistoryRow::Kind::Notice : HistoryRow::Kind::Tile;
    row.record = record;
    return row;
}

} // namespace

HistoryPageState::HistoryPageState(QObject *parent)
    : QObject(parent)
    , m_model(new HistoryListModel(this))
    , m_hookToken(std::make_shared<int>(0))
{
}

HistoryPageState::~HistoryPageState()
{
    close();
}

void HistoryPageState::shown()
{
    // close() does not clear this flag, so a second call does nothing even after the page has
    // gone.
    if (_started)
        return;
    _started = true;
    _mounted = true;
    // Installed before the load; calls that arrive meanwhile are dropped by _onNewRecord, and the
    // redraw at the end of the load covers them.
    TransferHistory::onNewRecord = HistoryHook{this, m_hookToken};
    _load();
}

void HistoryPageState::close()
{
    _mounted = false;
    clearIfOwn(TransferHistory::onNewRecord, m_hookToken);
}

QCoro::Task<> HistoryPageState::_load()
{
    QPointer<HistoryPageState> self(this);
    if (loadGateForTest) {
        // The copy keeps the gate's captures alive while its coroutine is suspended, even if the
        // test replaces the original.
        const std::function<QCoro::Task<>()> gate = loadGateForTest;
        co_await gate();
    }
    co_await TransferHistory::loadAll();
    // A peer's unreadable history ends loadAll early (and is moved aside by
    // the store); the peers after it still load one by one, so one bad
    // entry never hides the others.
    QSet<QString> loaded;
    for (const TransferRecord &r : TransferHistory::records())
        loaded.insert(r.otherDevice);
    for (const QString &key : PreferencesStore::keys()) {
        if (!key.startsWith(TransferHistory::keyPrefix))
            continue;
        const QString peer = key.mid(TransferHistory::keyPrefix.size());
        if (!loaded.contains(peer))
            co_await TransferHistory::loadForDevice(peer);
    }
    // Up to here only statics and locals were used, so one check after the last wait is enough.
    if (!self || !self->_mounted)
        co_return;
    _loading = false;
    redraw();
    _maybeShowHint();
}

QCoro::Task<> HistoryPageState::_maybeShowHint()
{
    if (PreferencesStore::getBool(swipeHintKey).value_or(false))
        co_return;
    // Stored before the hint runs, also with an empty list: at most once.
    PreferencesStore::setBool(swipeHintKey, true);
    QPointer<HistoryPageState> self(this);
    co_await QCoro::sleepFor(std::chrono::milliseconds(hintDelayMs));
    if (!self || !self->_mounted)
        co_return;
    // Looked up after the delay, since the rows may have changed by then; with none marked, no
    // hint plays although the setting is already stored.
    for (int i = 0; i < m_model->count(); ++i) {
        if (m_model->rowAt(i)->firstTile) {
            Q_EMIT hintRequested();
            break;
        }
    }
}

void HistoryPageState::setByDevice(bool byDevice)
{
    if (_byDevice == byDevice)
        return;
    _byDevice = byDevice;
    redraw();
}

void HistoryPageState::redraw()
{
    if (!_mounted)
        return;
    const QList<TransferRecord> records = TransferHistory::records();
    _recordCount = int(records.size());
    // While loading, the page shows the spinner: nothing to lay out yet.
    m_model->setRows(_loading    ? QList<HistoryRow>{}
                     : _byDevice ? _buildDeviceGrouped(records)
                                 : _buildFlatList(records));
    Q_EMIT redrawn();
}

void HistoryPageState::_onNewRecord()
{
    if (_mounted && !_loading)
        redraw();
}

void HistoryPageState::tapRow(int row)
{
    const HistoryRow *entry = m_model->rowAt(row);
    if (!entry || entry->kind != HistoryRow::Kind::Tile)
        return;
    if (entry->record.failed || entry->record.sensitiveDeleted)
        return;
    _handleHistoryTap(entry->record);
}

void HistoryPageState::deleteRecord(const QString &key)
{
    const int row = m_model->rowOfKey(key);
    if (row < 0 || !_mounted)
        return;
    const HistoryRow *entry = m_model->rowAt(row);
    if (entry->kind != HistoryRow::Kind::Tile)
        return;
    _delete(entry->record);
}

// Takes the record by value: the caller's row lives in the model, and a redraw during the wait
// could replace it.
QCoro::Task<> HistoryPageState::_delete(TransferRecord record)
{
    QPointer<HistoryPageState> self(this);
    co_await TransferHistory::remove(record);
    if (self && self->_mounted)
        self->redraw();
}

void HistoryPageState::clearAll()
{
    if (_mounted)
        _clear();
}

QCoro::Task<> HistoryPageState::_clear()
{
    QPointer<HistoryPageState> self(this);
    co_await TransferHistory::clear();
    if (self && self->_mounted)
        self->redraw();
}

// Compares calendar days, not elapsed hours: just after midnight on 5 March, 23:50 on the 4th
// already reads "Yesterday 23:50". An earlier or a future day takes the day/month form, without a
// year.
QString HistoryPageState::_dateTimeLabel(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    const QString hm = local.toString(QStringLiteral("HH:mm"));
    const QDate today = AppClock::now().toLocalTime().date();
    const QDate day = local.date();
    if (day == today)
        return hm;
    if (day == today.addDays(-1))
        return QStringLiteral("Yesterday ") + hm;
    return QStringLiteral("%1/%2 %3").arg(day.day()).arg(day.month()).arg(hm);
}

QString HistoryPageState::_truncateMiddle(const QString &name)
{
    if (name.size() <= 30)
        return name;
    // A 31-character name becomes 13 + 3 + 14 = 30; the kept end still shows a short extension
    // such as ".pdf".
    return name.left(13) + QStringLiteral("...") + name.right(14);
}

QList<HistoryRow> HistoryPageState::_buildFlatList(const QList<TransferRecord> &records)
{
    QList<HistoryRow> rows;
    rows.reserve(records.size());
    for (const TransferRecord &r : records)
        rows.append(rowFor(r));
    if (!rows.isEmpty())
        rows.first().firstTile = true;
    return rows;
}

QList<HistoryRow> HistoryPageState::_buildDeviceGrouped(const QList<TransferRecord> &records)
{
    // Groups in the order their peers are first met (the most recent
    // transfer first); records keep the store's order inside a group.
    QList<QString> order;
    // QHash has no fixed order, so `order` carries the sequence of the groups. The pointers lead
    // into `records`, which must stay unchanged until the rows are copied out.
    QHash<QString, QList<const TransferRecord *>> groups;
    for (const TransferRecord &r : records) {
        auto it = groups.find(r.otherDevice);
        if (it == groups.end()) {
            order.append(r.otherDevice);
            it = groups.insert(r.otherDevice, {});
        }
        it->append(&r);
    }
    QList<HistoryRow> rows;
    rows.reserve(records.size() + order.size());
    for (const QString &peer : order) {
        const QList<const TransferRecord *> &members = groups[peer];
        HistoryRow header;
        header.kind = HistoryRow::Kind::Header;
        header.groupName = peer;
        header.groupCount = int(members.size());
        rows.append(header);
        for (const TransferRecord *r : members)
            rows.append(rowFor(*r));
    }
    // Row 0 is a header, so the first record sits at 1; a single record already gives two rows.
    if (rows.size() > 1)
        rows[1].firstTile = true;
    return rows;
}

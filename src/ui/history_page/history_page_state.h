#pragma once

// The history page's state (QML type HistoryPageState, owned by its page):
// every record of every peer, newest first, as one list ("By Date") or
// grouped by peer ("By Device"); taps open the viewers, deletions and
// "Clear All" go to TransferHistory. The page loads all histories each time
// it opens and redraws on every TransferHistory change while it is shown.

#include "storage/transfer_record.h"
#include "ui/history_page/history_list_model.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

class HistoryPageState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool loading READ loading NOTIFY redrawn)
    Q_PROPERTY(bool byDevice READ byDevice WRITE setByDevice NOTIFY redrawn)
    Q_PROPERTY(int recordCount READ recordCount NOTIFY redrawn)
    Q_PROPERTY(HistoryListModel *entries READ entries CONSTANT)

public:
    static inline const QString swipeHintKey = QStringLiteral("swipe_hint_shown");
    // How long after loading the swipe hint starts (tests shorten it).
    static inline int hintDelayMs = 1000;
    // Test control: awaited before the histories load, so a test can see
    // the page while it loads.
    static inline std::function<QCoro::Task<>()> loadGateForTest;

    explicit HistoryPageState(QObject *parent = nullptr);
    ~HistoryPageState() override;

    bool loading() const { return _loading; }
    bool byDevice() const { return _byDevice; }
    void setByDevice(bool byDevice);
    int recordCount() const { return _recordCount; }
    HistoryListModel *entries() const { return m_model; }
    bool mounted() const { return _mounted; }

    // The page is on screen: installs the change hook and loads every
    // history (once).
    Q_INVOKABLE void shown();
    // The page has gone: clears the hook if it is still this page's.
    Q_INVOKABLE void close();
    // A tap on the tile in `row`: opens it, unless it is a notice, a failed
    // send or a deleted sensitive text.
    Q_INVOKABLE void tapRow(int row);
    // "Delete" in the delete dialog of the tile whose record has `key`.
    Q_INVOKABLE void deleteRecord(const QString &key);
    // "Clear All" in the clear dialog.
    Q_INVOKABLE void clearAll();
    Q_INVOKABLE QString truncateMiddle(const QString &name) const { return _truncateMiddle(name); }

    // Completes when the histories are loaded and the list is drawn.
    QCoro::Task<> _load();
    QCoro::Task<> _maybeShowHint();
    QCoro::Task<> _delete(TransferRecord record);
    QCoro::Task<> _clear();
    void _onNewRecord();
    void redraw();

    // "14:03" today, "Yesterday 14:03", else "5/3 09:07" (day/month), by the
    // calendar of AppClock's local date.
    static QString _dateTimeLabel(const QDateTime &time);
    // At most 30 characters: 13, "...", 14.
    static QString _truncateMiddle(const QString &name);
    static QList<HistoryRow> _buildFlatList(const QList<TransferRecord> &records);
    static QList<HistoryRow> _buildDeviceGrouped(const QList<TransferRecord> &records);

Q_SIGNALS:
    void redrawn();
    // The first tile should play the swipe hint.
    void hintRequested();

private:
    HistoryListModel *m_model;
    std::shared_ptr<int> m_hookToken;
    bool _byDevice = false;
    bool _loading = true;
    bool _mounted = false;
    bool _started = false;
    int _recordCount = 0;
};

#pragma once

// The sends to one device that a cut left interrupted, for the conversation
// page: each with the bytes that already went, "Resume" and "Discard", and
// "Retry all" for the lot. The core (ResumeService) owns the list and does
// the resuming; this model reads it again whenever it changes.

#include "transfer/interrupted_sends.h"

#include <QAbstractListModel>
#include <QPointer>

#include <functional>

class ResumeService;

class InterruptedSendsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // A resume of this device's sends runs now: the buttons wait.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Items of the last batch that did not go and are not resumable (a
    // plain peer, a send cut before its first piece, the rest of the batch).
    Q_PROPERTY(int others READ others NOTIFY countChanged)

public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        SizeRole,
        SentBytesRole,
        // "812 MB of 4.0 GB sent", or "Resuming..." while it runs.
        DetailRole,
        ResumingRole,
    };
    Q_ENUM(Role)

    // The interrupted sends to `device` (its saved name), from `service`
    // (null: the running core's, if any).
    explicit InterruptedSendsModel(QString device, ResumeService *service = nullptr, QObject *parent = nullptr);

    int count() const { return int(m_sends.size()); }
    bool busy() const { return m_busy; }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Offers the file of row `row` again; the device answers with what it
    // kept and only the rest goes.
    Q_INVOKABLE void resume(int row);
    // Forgets row `row`: no more retries, the device drops its partial file.
    Q_INVOKABLE void discard(int row);
    // Every row in turn, then the others (setOthers).
    Q_INVOKABLE void retryAll();

    // Sizes as the list shows them: "812 MB", "4.0 GB", "12 KB".
    static QString bytesLabel(qint64 bytes);

    // Items the page wants retried with the interrupted ones (a batch's
    // unsent rest); "Retry all" hands them to `retryOthers`.
    void setOthers(int count, std::function<void()> retryOthers);
    int others() const { return m_others; }

Q_SIGNALS:
    void countChanged();
    void busyChanged();

private:
    void reload();
    void setBusy(bool busy);

    QString m_device;
    QPointer<ResumeService> m_service;
    QList<InterruptedSend> m_sends;
    bool m_busy = false;
    int m_others = 0;
    std::function<void()> m_retryOthers;
};

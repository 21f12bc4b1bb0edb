#pragma once

// A wait that ends once: by finish(), or by its time limit (code -1).
// Awaiting it never resumes twice, however often finish() is called.

#include <QObject>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <chrono>

class CommandWait : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void finish(int code)
    {
        if (m_done)
            return;
        m_done = true;
        m_code = code;
        Q_EMIT finished();
    }
    bool done() const { return m_done; }

    QCoro::Task<int> wait(std::chrono::milliseconds limit)
    {
        if (!m_done) {
            QTimer::singleShot(limit, this, [this] { finish(-1); });
            co_await qCoro(this, &CommandWait::finished);
        }
        const int code = m_code;
        co_return code;
    }

Q_SIGNALS:
    void finished();

private:
    bool m_done = false;
    int m_code = 0;
};

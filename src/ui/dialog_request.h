#pragma once

// One question put to the user through a dialog view, answered at most once.
// The asking coroutine owns it and waits for `answered`; the view's answer
// reaches it through the page, by the request's id. One object per question
// keeps two open dialogs apart, and the one-time signal keeps the waiting
// safe: a waiter on a signal that fires again before the waiter resumes
// would be resumed twice.

#include <QObject>
#include <QString>

#include <optional>

class DialogRequest : public QObject
{
    Q_OBJECT
public:
    explicit DialogRequest(int id, QObject *parent = nullptr)
        : QObject(parent)
        , m_id(id)
    {
    }

    int id() const { return m_id; }
    bool isAnswered() const { return m_answered; }
    // The answer; nothing for a dismissed dialog.
    std::optional<QString> answer() const { return m_answer; }

    // The first answer wins; later ones are ignored.
    void setAnswer(std::optional<QString> answer)
    {
        if (m_answered)
            return;
        m_answered = true;
        m_answer = std::move(answer);
        Q_EMIT answered();
    }

Q_SIGNALS:
    void answered();

private:
    int m_id;
    bool m_answered = false;
    std::optional<QString> m_answer;
};

#pragma once

// Helpers shared by the fuzz targets: an invariant check that stops the run
// (libFuzzer keeps the input; the replay test fails) and a reader that takes
// parameters from the front of an input and leaves the rest as data.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond);                          \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size)
        : m_data(reinterpret_cast<const char *>(data))
        , m_size(size)
    {
    }

    bool atEnd() const { return m_pos >= m_size; }
    size_t left() const { return m_size - m_pos; }

    // The next byte, 0 once the input is used up.
    uint8_t byte() { return atEnd() ? 0 : uint8_t(m_data[m_pos++]); }
    quint16 word() { return quint16(byte() | (byte() << 8)); }

    // Up to `n` bytes.
    QByteArray take(size_t n)
    {
        const size_t count = std::min(n, left());
        QByteArray out(m_data + m_pos, qsizetype(count));
        m_pos += count;
        return out;
    }
    // The bytes up to (not including) the next `separator`, which is skipped;
    // the rest of the input when there is none.
    QByteArray until(char separator)
    {
        size_t end = m_pos;
        while (end < m_size && m_data[end] != separator)
            ++end;
        QByteArray out(m_data + m_pos, qsizetype(end - m_pos));
        m_pos = end < m_size ? end + 1 : end;
        return out;
    }
    QByteArray rest() { return take(left()); }

private:
    const char *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Any UTF-16 text, unpaired surrogates included: the bytes taken as code
// units. Text a peer cannot send, but a store or another part of the app may
// hold.
inline QString utf16Text(const QByteArray &bytes)
{
    return QString(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2);
}

// What a QString becomes after a trip through UTF-8 (unpaired surrogates are
// replaced): the best any text-based wire form can give back.
inline QString throughUtf8(const QString &text)
{
    return QString::fromUtf8(text.toUtf8());
}

/*
 * Streams a file, from a given offset up to its declared size, as an encrypted request body.
 * Building the request opens the file and creates the nonce, which goes into the request before
 * any body byte is read; each later call for body data then advances one shared reader.
 */
#include "core/pieced_body.h"

#include "pairing/piece_crypto.h"
#include "pairing/wire_messages.h"

#include <QFile>

#include <memory>
#include <stdexcept>

namespace {

// Plaintext read per step: a quarter of a piece, so memory stays flat.
constexpr qint64 kReadBytes = 256 * 1024;

class PiecedBody
{
public:
    PiecedBody(const PiecedBodyRequest &what)
        : m_file(what.path)
        , m_remaining(what.size - what.from)
        , m_givesWay(what.givesWay)
    {
        if (!m_file.open(QIODevice::ReadOnly) || !m_file.seek(what.from))
            throw std::runtime_error(
                QStringLiteral("Cannot read %1: %2").arg(what.path, m_file.errorString()).toStdString());
        // The division gives the first piece's index, so `from` must lie on a piece boundary: two
        // whole pieces in gives 2, but a remainder would be dropped here and not by the seek.
        m_encryptor =
            std::make_unique<PieceCrypto::Encryptor>(what.key, what.size, what.from / PieceCrypto::PieceBytes);
    }

    QByteArray nonce() const { return m_encryptor->nonce(); }

    QByteArray next()
    {
        if (m_done)
            return {};
        if (m_givesWay && m_givesWay())
            throw std::runtime_error("gave way to another send");
        QByteArray out;
        if (m_remaining > 0) {
            const QByteArray plain = m_file.read(std::min(kReadBytes, m_remaining));
            if (plain.isEmpty())
                throw std::runtime_error(
                    QStringLiteral("The file ended %1 bytes early").arg(m_remaining).toStdString());
            m_remaining -= plain.size();
            // Sized for the most update may write, then cut to the count it returns.
            out.resize(m_encryptor->maxOutput(plain.size()));
            out.resize(m_encryptor->update(plain, out.data()));
        }
        // With `from` equal to `size` the first call lands here without reading.
        if (m_remaining == 0) {
            m_done = true;
            out += m_encryptor->finish();
        }
        return out;
    }

private:
    QFile m_file;
    std::unique_ptr<PieceCrypto::Encryptor> m_encryptor;
    qint64 m_remaining = 0;
    std::function<bool()> m_givesWay;
    bool m_done = false;
};

// By value, so the coroutine frame keeps the reader alive even if the request goes.
QCoro::Task<QByteArray> nextOf(std::shared_ptr<PiecedBody> body)
{
    co_return body->next();
}

} // namespace

HttpClientRequest piecedReceiveRequest(const PiecedBodyRequest &what)
{
    auto body = std::make_shared<PiecedBody>(what);
    HttpClientRequest request =
        WireMessages::receiveRequest(what.ip, what.port, what.fileName, what.ownIp, false, body->nonce());
    request.contentLength = PieceCrypto::bodySize(what.size, what.from / PieceCrypto::PieceBytes);
    request.bodySource = [body] { return nextOf(body); };
    request.stallTimeout = what.stallLimit;
    request.replyStallTimeout = what.replyLimit;
    return request;
}

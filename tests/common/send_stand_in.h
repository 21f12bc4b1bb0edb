#pragma once

// A receiving device on loopback for sending tests: answers /connect-trusted,
// /filerequest and /receive as configured and records what arrived.

#include "net/http_server.h"
#include "pairing/file_crypto.h"
#include "transfer/active_transfer_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <chrono>
#include <optional>

using namespace std::chrono_literals;

// Held open by a test and released at its end.
class Gate : public QObject
{
    Q_OBJECT
public:
    QCoro::Task<> wait()
    {
        if (!m_open)
            co_await qCoro(this, &Gate::opened);
    }
    void open()
    {
        m_open = true;
        Q_EMIT opened();
    }
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// The receiving device: answers /connect-trusted, /filerequest and /receive
// as configured and records what arrived.
struct StandInPeer
{
    HttpServer server;
    int connectTrustedStatus = 200;
    QString connectTrustedBody; // for a status other than 200
    bool replyWithKey = true;
    int fileRequestStatus = 200;
    QList<int> fileRequestAnswers; // taken in order before fileRequestStatus
    int receiveStatus = 200;
    bool stopReading = false; // /receive takes the head and then nothing
    // /receive reads the whole body, then works this long (decrypting and
    // saving, as a receiver that reads everything first does) before it answers.
    std::chrono::milliseconds answerDelay{0};

    std::optional<QByteArray> key;              // the key this peer holds for us
    QString sender = QStringLiteral("Pixel 7"); // our name for it, whose progress /receive looks at
    QList<QJsonObject> connectTrusted;
    QList<QJsonObject> fileRequests;
    struct Payload
    {
        HttpHeaderList headers;
        QByteArray body;
        qint64 progressSeenMidway = -1; // what the sender had reported by then
    };
    QList<Payload> receives;
    Gate release;

    StandInPeer()
    {
        server.route(
            "POST", QStringLiteral("/connect-trusted"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                const QJsonObject body = QJsonDocument::fromJson(r.body).object();
                connectTrusted.append(body);
                if (connectTrustedStatus != 200)
                    co_return HttpResponse::text(connectTrustedStatus, connectTrustedBody);
                if (!replyWithKey) {
                    key.reset();
                    co_return HttpResponse::jsonBytes(200, R"({"status":"connected","effectiveTrustType":"friend"})");
                }
                const X25519KeyPair own = FileCrypto::generateKeyPair();
                key = FileCrypto::deriveSharedKey(own,
                                                  QByteArray::fromBase64(body.value("pubKey").toString().toLatin1()));
                co_return HttpResponse::jsonBytes(200,
                                                  R"({"status":"connected","effectiveTrustType":"friend","pubKey":")"
                                                      + own.publicKey.toBase64() + R"("})");
            });
        server.route("POST", QStringLiteral("/filerequest"), [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
            fileRequests.append(QJsonDocument::fromJson(r.body).object());
            const int status = fileRequestAnswers.isEmpty() ? fileRequestStatus : fileRequestAnswers.takeFirst();
            co_return status == 200 ? HttpResponse::text(200, QStringLiteral("accepted"))
                                    : HttpResponse::text(status, QStringLiteral("Declined"));
        });
        server.route(
            "POST", QStringLiteral("/receive"),
            [this](const HttpRequest &r) -> QCoro::Task<HttpResponse> {
                receives.append({r.headers, {}, -1});
                const qsizetype at = receives.size() - 1;
                if (stopReading) {
                    co_await release.wait();
                    co_return HttpResponse::text(200, QStringLiteral("ok"));
                }
                const qint64 expected = r.stream->contentLength();
                QByteArray body;
                while (!r.stream->atEnd()) {
                    const std::optional<QByteArray> piece = co_await r.stream->read(5000ms);
                    if (!piece)
                        co_return HttpResponse::text(400, QStringLiteral("cut"));
                    body += *piece;
                    if (receives[at].progressSeenMidway < 0 && body.size() >= expected / 2) {
                        const QList<ActiveTransferRecord> active = ActiveTransferService::getForDevice(sender);
                        receives[at].progressSeenMidway = active.isEmpty() ? 0 : active.first().bytesTransferred;
                    }
                }
                receives[at].body = body;
                if (answerDelay.count() > 0)
                    co_await QCoro::sleepFor(answerDelay);
                co_return receiveStatus == 200 ? HttpResponse::text(200, QStringLiteral("ok"))
                                               : HttpResponse::text(receiveStatus, QStringLiteral("Declined"));
            },
            HttpBodyMode::Stream);
        if (!server.listen(0, QHostAddress::LocalHost))
            qFatal("stand-in peer cannot listen");
    }

    // The plaintext of a /receive body, decrypted with the one-shot
    // decryption when it came with a nonce.
    QByteArray plaintext(const Payload &payload) const
    {
        const QByteArray nonce = httpHeaderValue(payload.headers, "x-nonce");
        if (nonce.isEmpty())
            return payload.body;
        return FileCrypto::decrypt(payload.body, QByteArray::fromBase64(nonce), key.value_or(QByteArray()));
    }
};

#pragma once

// The content fingerprint of a file offered in pieces: SHA-256 over all its
// bytes. The sender computes it before the offer; the receiver hashes what it
// writes (and, when it resumes, the prefix it kept first) and publishes the
// file only when the two agree, so a resumed file is byte for byte the one
// offered, whatever happened to the prefix in between.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class ContentFingerprint
{
public:
    ContentFingerprint();
    ~ContentFingerprint();
    ContentFingerprint(const ContentFingerprint &) = delete;
    ContentFingerprint &operator=(const ContentFingerprint &) = delete;

    void update(QByteArrayView bytes);
    // The digest (32 bytes); the object is spent afterwards.
    QByteArray finish();

    // The first `length` bytes of the file at `path` fed into `into`, read
    // and hashed on a worker thread; false when the file holds fewer or
    // cannot be read. `into` must not be used until this completes.
    static QCoro::Task<bool> feedFile(QString path, qint64 length, std::shared_ptr<ContentFingerprint> into);
    // The fingerprint of the first `length` bytes of a file (its whole
    // content when that is its size).
    static QCoro::Task<std::optional<QByteArray>> ofFile(QString path, qint64 length);

private:
    struct Ctx;
    std::unique_ptr<Ctx> _ctx;
};

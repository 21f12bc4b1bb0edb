/*
 * Keeps one default quality level each for photos and PDFs in the preferences store, and makes the
 * texts shown with a level. Writing stores the number as given; reading goes through storedLevel,
 * which turns a missing or unknown value into 100. The coroutine methods await nothing, so their
 * work is done within the call itself.
 */
#include "transfer/quality_services.h"

#include "platform/preferences_store.h"
#include "transfer/media_preparation.h"

#include <cmath>

namespace {

int storedLevel(const QString &key)
{
    const std::optional<qint64> stored = PreferencesStore::getInt(key);
    // Comparing the narrowed int with the 64-bit original rejects values that look valid only
    // after narrowing: 4294967346 becomes 50 as an int, differs from what was stored, and so
    // yields 100.
    return stored && isQualityLevel(int(*stored)) && *stored == int(*stored) ? int(*stored) : 100;
}

} // namespace

bool isQualityLevel(int level)
{
    for (int known : MediaPreparation::kLevels)
        if (level == known)
            return true;
    return false;
}

int PhotoQualityService::current()
{
    return storedLevel(prefKey);
}

QCoro::Task<int> PhotoQualityService::getDefault()
{
    co_return current();
}

QCoro::Task<> PhotoQualityService::setDefault(int level)
{
    PreferencesStore::setInt(prefKey, level);
    co_return;
}

int PdfQualityService::current()
{
    return storedLevel(prefKey);
}

QCoro::Task<int> PdfQualityService::getDefault()
{
    co_return current();
}

QCoro::Task<> PdfQualityService::setDefault(int level)
{
    PreferencesStore::setInt(prefKey, level);
    co_return;
}

QString PdfQualityService::labelFor(int level)
{
    return level == 100 ? QStringLiteral("Original") : QStringLiteral("%1%").arg(level);
}

QString estimatedSizeLabel(qint64 totalBytes, int level)
{
    if (totalBytes <= 0)
        return {};
    const double estimate = std::round(double(totalBytes) * MediaPreparation::sizeFactor(level));
    const double mib = estimate / 1048576.0;
    // 9.96 MB would read "10.0 MB" with a decimal: from there on it is whole.
    if (mib >= 9.95)
        return QString::number(std::llround(mib)) + QStringLiteral(" MB");
    return QString::number(mib, 'f', 1) + QStringLiteral(" MB");
}

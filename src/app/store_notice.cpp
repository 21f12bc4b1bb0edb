/*
 * Turns the preferences store's state into text and a flag for the main window. Nothing is cached:
 * each read asks the store again, and its status reports merely tell bindings to do so.
 */
#include "store_notice.h"

#include "platform/preferences_store.h"

#include <QDir>

StoreNotice::StoreNotice()
{
    // Queued: the store may open itself (and report) while a binding reads
    // a property here.
    PreferencesStore::setStatusListener(
        [this] { QMetaObject::invokeMethod(this, &StoreNotice::changed, Qt::QueuedConnection); });
}

StoreNotice *StoreNotice::instance()
{
    // Never deleted, so the pointer held by the store's listener stays valid.
    static StoreNotice *notice = new StoreNotice;
    return notice;
}

bool StoreNotice::shown() const
{
    return !PreferencesStore::isDurable();
}

QString StoreNotice::title() const
{
    return QStringLiteral("Changes are not being saved");
}

QString StoreNotice::path() const
{
    return QDir::toNativeSeparators(PreferencesStore::path());
}

QString StoreNotice::reason() const
{
    return PreferencesStore::failure();
}

QString StoreNotice::message() const
{
    return shown() ? messageFor(path(), reason()) : QString();
}

QString StoreNotice::messageFor(const QString &path, const QString &reason)
{
    // Both values go in with one call, so a path that itself contains %2 is not filled in with the
    // reason.
    return QStringLiteral("Wispernest cannot save to %1: %2. Settings, saved devices and history "
                          "changed now will be lost when the app closes.")
        .arg(path, reason);
}

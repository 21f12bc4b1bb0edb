/*
 * Keeps the colours on screen and moves them when the brightness changes. System signals and
 * palette events both end in setDark, which records the colours shown as the starting point and
 * runs the animation from 0 to 1. Each tick blends from that start towards the palette of m_dark,
 * so m_dark already names the target while m_current is still on its way. The environment is read
 * again at each query, and a forced value also keeps the system from being followed at all.
 */
#include "theme_controller.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

namespace {

// Case and surrounding blanks do not matter, so " Dark " forces dark. An unset or unknown value
// means following the system.
ThemeController::Follow followFromEnvironment()
{
    const QByteArray forced = qgetenv("WN_THEME").trimmed().toLower();
    if (forced == "dark")
        return ThemeController::Follow::ForcedDark;
    if (forced == "light")
        return ThemeController::Follow::ForcedLight;
    return ThemeController::Follow::System;
}

// The order of the list is the order of preference. The match ignores case, and the name is
// returned as spelled in the list.
QString firstInstalled(const QStringList &families, const QString &fallback)
{
    const QStringList installed = QFontDatabase::families();
    for (const QString &f : families) {
        if (installed.contains(f, Qt::CaseInsensitive))
            return f;
    }
    return fallback;
}

} // namespace

ThemeController::ThemeController(QObject *parent)
    : ThemeController(systemPrefersDark(), parent)
{
    if (followFromEnvironment() == Follow::System)
        followSystem();
}

ThemeController::ThemeController(bool dark, QObject *parent)
    : QObject(parent)
    , m_dark(dark)
    , m_current(OceanTheme::forBrightness(dark))
{
    m_blend.setStartValue(0.0);
    m_blend.setEndValue(1.0);
    m_blend.setDuration(kBlendMs);
    connect(&m_blend, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_current = m_from.lerp(&OceanTheme::forBrightness(m_dark), v.toDouble());
        Q_EMIT colorsChanged();
    });
    connect(&m_blend, &QVariantAnimation::finished, this, [this] {
        // Land exactly on the target instance, whatever the last tick was.
        m_current = OceanTheme::forBrightness(m_dark);
        Q_EMIT colorsChanged();
        Q_EMIT blendFinished();
    });
}

bool ThemeController::isBlending() const
{
    return m_blend.state() == QAbstractAnimation::Running;
}

void ThemeController::setDark(bool dark, bool animate)
{
    // A repeated request is dropped when at rest. During a blend it goes through: an animated one
    // starts a fresh 200 ms from the present colours, and an unanimated one jumps to the end.
    if (dark == m_dark && !isBlending())
        return;
    const bool changed = dark != m_dark;
    // Stopped before m_from is taken, so no tick of the old blend mixes with the new start.
    // Stopping midway does not emit finished, so blendFinished comes only from a blend that runs
    // to its end.
    m_blend.stop();
    m_from = m_current;
    m_dark = dark;
    // Emitted before the colours move: a listener sees the new isDark with the old colours.
    if (changed)
        Q_EMIT darkChanged();
    if (animate) {
        m_blend.start();
    } else {
        m_current = OceanTheme::forBrightness(m_dark);
        Q_EMIT colorsChanged();
    }
}

bool ThemeController::systemPrefersDark()
{
    switch (followFromEnvironment()) {
    case Follow::ForcedDark: return true;
    case Follow::ForcedLight: return false;
    case Follow::System: break;
    }
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
    if (scheme != Qt::ColorScheme::Unknown)
        return scheme == Qt::ColorScheme::Dark;
#endif
    if (!qGuiApp)
        return false;
    // Lightness runs from 0 to 255, so 128 splits it in half. A window colour of 0xFF0F1722 has
    // lightness (34 + 15) / 2, about 24, and counts as dark.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void ThemeController::followSystem()
{
    if (!qGuiApp)
        return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this,
            [this] { setDark(systemPrefersDark()); });
#endif
    qGuiApp->installEventFilter(this);
}

bool ThemeController::eventFilter(QObject *watched, QEvent *event)
{
    // A filter on the application object sees the events of other objects too, so the watched
    // object is checked. The event is then passed on, not swallowed.
    if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange)
        setDark(systemPrefersDark());
    return QObject::eventFilter(watched, event);
}

QString ThemeController::uiFontFamily() const
{
#ifdef Q_OS_WIN
    return firstInstalled({QStringLiteral("Inter"), QStringLiteral("Segoe UI")}, QStringLiteral("Segoe UI"));
#else
    return firstInstalled({QStringLiteral("Inter")}, QGuiApplication::font().family());
#endif
}

QString ThemeController::emojiFontFamily() const
{
#ifdef Q_OS_WIN
    return firstInstalled({QStringLiteral("Noto Color Emoji"), QStringLiteral("Segoe UI Emoji")},
                          QStringLiteral("Segoe UI Emoji"));
#else
    return firstInstalled({QStringLiteral("Noto Color Emoji")}, QGuiApplication::font().family());
#endif
}

// Compiled here rather than with the library's other meta-objects, so that
// programs without a display that use the library never pull this one in.
#include "moc_theme_controller.cpp"

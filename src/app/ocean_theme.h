#pragma once

// The app's named colours. Two constant instances, light and dark; every view
// takes its colours from them by name (through ThemeController in QML), and a
// change of the system's brightness blends one into the other.

#include <QColor>
#include <QList>
#include <QMetaType>
#include <QStringList>

class OceanTheme
{
    Q_GADGET
    Q_PROPERTY(QColor background MEMBER background)
    Q_PROPERTY(QColor surface MEMBER surface)
    Q_PROPERTY(QColor surfaceMuted MEMBER surfaceMuted)
    Q_PROPERTY(QColor headerBackground MEMBER headerBackground)
    Q_PROPERTY(QColor headerForeground MEMBER headerForeground)
    Q_PROPERTY(QColor textPrimary MEMBER textPrimary)
    Q_PROPERTY(QColor textSecondary MEMBER textSecondary)
    Q_PROPERTY(QColor border MEMBER border)
    Q_PROPERTY(QColor accent MEMBER accent)
    Q_PROPERTY(QColor accentSoft MEMBER accentSoft)
    Q_PROPERTY(QColor accentBorder MEMBER accentBorder)
    Q_PROPERTY(QColor success MEMBER success)
    Q_PROPERTY(QColor successSoft MEMBER successSoft)
    Q_PROPERTY(QColor buttonBackground MEMBER buttonBackground)
    Q_PROPERTY(QColor buttonForeground MEMBER buttonForeground)
    Q_PROPERTY(QColor navigationBar MEMBER navigationBar)
    Q_PROPERTY(QColor inactive MEMBER inactive)
    Q_PROPERTY(QColor textFaint MEMBER textFaint)
    Q_PROPERTY(QColor shadow MEMBER shadow)
    Q_PROPERTY(QColor splash MEMBER splash)

public:
    QColor background;
    QColor surface;
    QColor surfaceMuted;
    QColor headerBackground;
    QColor headerForeground;
    QColor textPrimary;
    QColor textSecondary;
    QColor border;
    QColor accent;
    QColor accentSoft;
    QColor accentBorder;
    QColor success;
    QColor successSoft;
    QColor buttonBackground;
    QColor buttonForeground;
    QColor navigationBar;
    QColor inactive;
    QColor textFaint;
    QColor shadow;
    QColor splash;

    static const OceanTheme &light();
    static const OceanTheme &dark();
    static const OceanTheme &forBrightness(bool isDark) { return isDark ? dark() : light(); }

    // With no `other`, this instance unchanged; otherwise every colour
    // interpolated channel by channel (A, R, G, B linear) towards `other`'s
    // at fraction `t`.
    OceanTheme lerp(const OceanTheme *other, double t) const;

    // The colours in declaration order, and their names (for tests and
    // diagnostics that walk every colour).
    QList<QColor> colors() const;
    static QStringList colorNames();

    bool operator==(const OceanTheme &other) const { return colors() == other.colors(); }
    bool operator!=(const OceanTheme &other) const { return !(*this == other); }

    // One channel-wise linear interpolation of two ARGB colours, rounded.
    static QColor lerpColor(const QColor &a, const QColor &b, double t);
};

Q_DECLARE_METATYPE(OceanTheme)

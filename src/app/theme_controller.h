#pragma once

// The live colours QML draws with: the OceanTheme instance of the system's
// brightness, blended over 200 ms into the other instance when the system
// switches between light and dark. QML reads every colour by its name
// (`Ocean.accent`, `Ocean.surface`, ...).
//
// The system's brightness comes from the colour scheme where the toolkit
// reports one, otherwise from the lightness of the application palette's
// window colour. WN_THEME=light|dark pins it (screenshots, tests).

#include "ocean_theme.h"

#include <QObject>
#include <QVariantAnimation>

class ThemeController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool dark READ isDark NOTIFY darkChanged)
    Q_PROPERTY(QColor background READ background NOTIFY colorsChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY colorsChanged)
    Q_PROPERTY(QColor surfaceMuted READ surfaceMuted NOTIFY colorsChanged)
    Q_PROPERTY(QColor headerBackground READ headerBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor headerForeground READ headerForeground NOTIFY colorsChanged)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY colorsChanged)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY colorsChanged)
    Q_PROPERTY(QColor border READ border NOTIFY colorsChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY colorsChanged)
    Q_PROPERTY(QColor accentSoft READ accentSoft NOTIFY colorsChanged)
    Q_PROPERTY(QColor accentBorder READ accentBorder NOTIFY colorsChanged)
    Q_PROPERTY(QColor success READ success NOTIFY colorsChanged)
    Q_PROPERTY(QColor successSoft READ successSoft NOTIFY colorsChanged)
    Q_PROPERTY(QColor buttonBackground READ buttonBackground NOTIFY colorsChanged)
    Q_PROPERTY(QColor buttonForeground READ buttonForeground NOTIFY colorsChanged)
    Q_PROPERTY(QColor navigationBar READ navigationBar NOTIFY colorsChanged)
    Q_PROPERTY(QColor inactive READ inactive NOTIFY colorsChanged)
    Q_PROPERTY(QColor textFaint READ textFaint NOTIFY colorsChanged)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY colorsChanged)
    Q_PROPERTY(QColor splash READ splash NOTIFY colorsChanged)
    Q_PROPERTY(QString uiFontFamily READ uiFontFamily CONSTANT)
    Q_PROPERTY(QString emojiFontFamily READ emojiFontFamily CONSTANT)

public:
    static constexpr int kBlendMs = 200;

    enum class Follow {
        System,
        ForcedLight,
        ForcedDark
    };

    // Starts at the system's brightness (or WN_THEME) without a blend and,
    // unless forced, follows the system from then on.
    explicit ThemeController(QObject *parent = nullptr);
    // Starts at the given brightness and follows nothing (tests).
    ThemeController(bool dark, QObject *parent);

    bool isDark() const { return m_dark; }
    // The blended colours now on screen.
    const OceanTheme &current() const { return m_current; }
    bool isBlending() const;

    // Switches to the instance of `dark`, blending over kBlendMs when
    // `animate`; a switch during a blend starts from the colours on screen.
    void setDark(bool dark, bool animate = true);

    // What the system asks for now: WN_THEME when set, else the toolkit's
    // colour scheme or palette lightness.
    static bool systemPrefersDark();

    QString uiFontFamily() const;
    QString emojiFontFamily() const;

    QColor background() const { return m_current.background; }
    QColor surface() const { return m_current.surface; }
    QColor surfaceMuted() const { return m_current.surfaceMuted; }
    QColor headerBackground() const { return m_current.headerBackground; }
    QColor headerForeground() const { return m_current.headerForeground; }
    QColor textPrimary() const { return m_current.textPrimary; }
    QColor textSecondary() const { return m_current.textSecondary; }
    QColor border() const { return m_current.border; }
    QColor accent() const { return m_current.accent; }
    QColor accentSoft() const { return m_current.accentSoft; }
    QColor accentBorder() const { return m_current.accentBorder; }
    QColor success() const { return m_current.success; }
    QColor successSoft() const { return m_current.successSoft; }
    QColor buttonBackground() const { return m_current.buttonBackground; }
    QColor buttonForeground() const { return m_current.buttonForeground; }
    QColor navigationBar() const { return m_current.navigationBar; }
    QColor inactive() const { return m_current.inactive; }
    QColor textFaint() const { return m_current.textFaint; }
    QColor shadow() const { return m_current.shadow; }
    QColor splash() const { return m_current.splash; }

Q_SIGNALS:
    void darkChanged();
    void colorsChanged();
    void blendFinished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void followSystem();

    bool m_dark = false;
    OceanTheme m_current;
    OceanTheme m_from;
    QVariantAnimation m_blend;
};

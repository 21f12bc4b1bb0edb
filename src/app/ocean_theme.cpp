/*
 * Holds the light and dark palettes and blends one into the other. Each palette is built once, on
 * the first call that asks for it, and handed out by reference. One table of member pointers
 * drives both blending and the colour list, and the equality test in the header compares those
 * lists, so a colour missing from the table would drop out of all three. The names come from the
 * property declarations instead, so table and properties must keep the same order for a name and a
 * colour to match by index.
 */
#include "ocean_theme.h"

#include <QMetaProperty>
#include <cmath>

namespace {

// Members in declaration order, so lerp and the walkers stay in step with the
// header without repeating every name.
constexpr QColor OceanTheme::*kMembers[] = {
    &OceanTheme::background,       &OceanTheme::surface,          &OceanTheme::surfaceMuted,
    &OceanTheme::headerBackground, &OceanTheme::headerForeground, &OceanTheme::textPrimary,
    &OceanTheme::textSecondary,    &OceanTheme::border,           &OceanTheme::accent,
    &OceanTheme::accentSoft,       &OceanTheme::accentBorder,     &OceanTheme::success,
    &OceanTheme::successSoft,      &OceanTheme::buttonBackground, &OceanTheme::buttonForeground,
    &OceanTheme::navigationBar,    &OceanTheme::inactive,         &OceanTheme::textFaint,
    &OceanTheme::shadow,           &OceanTheme::splash,
};

// The alpha in the top byte is kept, which QColor's constructor from a QRgb would ignore. So
// 0x4034D399 gets alpha 64 of 255, about a quarter opaque, instead of a solid green.
QColor argb(quint32 v)
{
    return QColor::fromRgba(v);
}

OceanTheme makeLight()
{
    OceanTheme t;
    t.background = argb(0xFFF4F8FB);
    t.surface = argb(0xFFFFFFFF);
    t.surfaceMuted = argb(0xFFECF2F8);
    t.headerBackground = argb(0xFF0B3D66);
    t.headerForeground = argb(0xFFFFFFFF);
    t.textPrimary = argb(0xFF0F2030);
    t.textSecondary = argb(0xFF6B7A8B);
    t.border = argb(0xFFDCE5EE);
    t.accent = argb(0xFF1976D2);
    t.accentSoft = argb(0xFFE3F0FB);
    t.accentBorder = argb(0xFFD1E4F5);
    t.success = argb(0xFF34D399);
    t.successSoft = argb(0x4034D399);
    t.buttonBackground = argb(0xFF1976D2);
    t.buttonForeground = argb(0xFFFFFFFF);
    t.navigationBar = argb(0xFF0F1E2E);
    t.inactive = argb(0xFFECF2F8);
    t.textFaint = argb(0xFFB0BCC9);
    t.shadow = argb(0x800F2030);
    t.splash = argb(0x1A1976D2);
    return t;
}

OceanTheme makeDark()
{
    OceanTheme t;
    t.background = argb(0xFF0F1722);
    t.surface = argb(0xFF152030);
    t.surfaceMuted = argb(0xFF152030);
    t.headerBackground = argb(0xFF0B3D66);
    t.headerForeground = argb(0xFFFFFFFF);
    t.textPrimary = argb(0xFFE6EEF7);
    t.textSecondary = argb(0xFF8FA0B5);
    t.border = argb(0xFF1F2D40);
    t.accent = argb(0xFF1976D2);
    t.accentSoft = argb(0x2E1976D2);
    t.accentBorder = argb(0x591976D2);
    t.success = argb(0xFF34D399);
    t.successSoft = argb(0x4D34D399);
    t.buttonBackground = argb(0xFF1976D2);
    t.buttonForeground = argb(0xFFFFFFFF);
    t.navigationBar = argb(0xFF000000);
    t.inactive = argb(0xFF101A28);
    t.textFaint = argb(0xFF5A6B80);
    t.shadow = argb(0xA6000000);
    t.splash = argb(0x2E1976D2);
    return t;
}

} // namespace

const OceanTheme &OceanTheme::light()
{
    static const OceanTheme instance = makeLight();
    return instance;
}

const OceanTheme &OceanTheme::dark()
{
    static const OceanTheme instance = makeDark();
    return instance;
}

QColor OceanTheme::lerpColor(const QColor &a, const QColor &b, double t)
{
    const QRgb x = a.rgba();
    const QRgb y = b.rgba();
    auto channel = [t](int from, int to) {
        // Rounded, not cut off: a red going from 244 to 15 at t = 0.5 gives 129.5, so 130. A
        // fraction outside 0 to 1 overshoots the end colours, and the clamp keeps the result a
        // valid byte.
        const int v = int(std::lround(from + (to - from) * t));
        return std::clamp(v, 0, 255);
    };
    return QColor::fromRgba(qRgba(channel(qRed(x), qRed(y)), channel(qGreen(x), qGreen(y)), channel(qBlue(x), qBlue(y)),
                                  channel(qAlpha(x), qAlpha(y))));
}

OceanTheme OceanTheme::lerp(const OceanTheme *other, double t) const
{
    if (!other)
        return *this;
    OceanTheme out;
    // A default QColor is invalid, so a member left out of kMembers would come out of here as no
    // colour at all.
    for (auto member : kMembers)
        out.*member = lerpColor(this->*member, other->*member, t);
    return out;
}

QList<QColor> OceanTheme::colors() const
{
    QList<QColor> out;
    out.reserve(std::size(kMembers));
    for (auto member : kMembers)
        out.append(this->*member);
    return out;
}

QStringList OceanTheme::colorNames()
{
    QStringList out;
    const QMetaObject &mo = staticMetaObject;
    // Starting at the offset leaves out properties inherited from a base, so index 0 is this
    // type's own first property.
    for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i)
        out.append(QString::fromLatin1(mo.property(i).name()));
    return out;
}

// Compiled here rather than with the library's other meta-objects, so that
// programs without a display that use the library never pull this one in.
#include "moc_ocean_theme.cpp"

/*
 * Checks how OceanTheme mixes colours and how ThemeController moves from one theme to the other
 * over time. The first tests are plain calculations on light() and dark(). The others need the
 * event loop: setDark() starts a blend, colorsChanged reports steps on the way, current() gives
 * the colours of the moment, and blendFinished marks the end. The palette test also changes state
 * of the whole process, the application palette and WN_THEME.
 */
#include "app/ocean_theme.h"
#include "app/theme_controller.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>

class TestOceanTheme : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lerpColorChannels_data();
    void lerpColorChannels();
    void lerpWithoutOtherIsIdentity();
    void lerpEndpointsAndMidpointOfWholeTheme();
    void instancesCarryTheirColours();
    void blendEndsAtTargetWithNoColourLeftBehind();
    void switchDuringBlendStartsFromScreenColours();
    void followsApplicationPalette();
};

// Colours are written as 0xAARRGGBB. A channel is from + (to - from) * t, rounded: alpha 0x00 to
// 0xFF at 0.25 is 63.75, so 0x40, and red 0xEC to 0x15 at 0.25 is 182.25, so 0xB6.
void TestOceanTheme::lerpColorChannels_data()
{
    QTest::addColumn<quint32>("from");
    QTest::addColumn<quint32>("to");
    QTest::addColumn<double>("t");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("start") << 0xFF000000u << 0xFFFFFFFFu << 0.0 << 0xFF000000u;
    QTest::newRow("end") << 0xFF000000u << 0xFFFFFFFFu << 1.0 << 0xFFFFFFFFu;
    // 255 * 0.5 is 127.5, which must round up to 128 (0x80) and not be cut to 0x7F.
    QTest::newRow("middle rounds") << 0xFF000000u << 0xFFFFFFFFu << 0.5 << 0xFF808080u;
    // Alpha is a channel like the others, not premultiplied.
    QTest::newRow("alpha alone") << 0x00FF0000u << 0xFFFF0000u << 0.25 << 0x40FF0000u;
    // Each channel on its own line, also downwards.
    QTest::newRow("mixed directions") << 0x80102030u << 0x40302010u << 0.5 << 0x60202020u;
    // surfaceMuted light -> dark at a quarter.
    QTest::newRow("theme colour") << 0xFFECF2F8u << 0xFF152030u << 0.25 << 0xFFB6BEC6u;
}

void TestOceanTheme::lerpColorChannels()
{
    QFETCH(quint32, from);
    QFETCH(quint32, to);
    QFETCH(double, t);
    QFETCH(quint32, expected);
    const QColor got = OceanTheme::lerpColor(QColor::fromRgba(from), QColor::fromRgba(to), t);
    // Compared as hex text so that a failure shows the single channels.
    QCOMPARE(QString::number(got.rgba(), 16), QString::number(expected, 16));
}

// With no theme to mix with, t has no effect and the theme comes back unchanged.
void TestOceanTheme::lerpWithoutOtherIsIdentity()
{
    QCOMPARE(OceanTheme::light().lerp(nullptr, 0.7), OceanTheme::light());
}

void TestOceanTheme::lerpEndpointsAndMidpointOfWholeTheme()
{
    const OceanTheme &l = OceanTheme::light();
    const OceanTheme &d = OceanTheme::dark();
    // Both ends must be exact, with no rounding left over, since themes are compared for equality.
    QCOMPARE(l.lerp(&d, 0.0), l);
    QCOMPARE(l.lerp(&d, 1.0), d);
    const QList<QColor> mid = l.lerp(&d, 0.5).colors();
    const QList<QColor> a = l.colors();
    const QList<QColor> b = d.colors();
    QCOMPARE(mid.size(), 20);
    // Checks the colours one by one: a colour that lerp() forgot would stay at a[i], and one mixed
    // with the wrong partner would miss its own midpoint.
    for (int i = 0; i < mid.size(); ++i)
        QCOMPARE(mid[i], OceanTheme::lerpColor(a[i], b[i], 0.5));
}

void TestOceanTheme::instancesCarryTheirColours()
{
    // A few anchors per instance, read by name as QML reads them.
    struct Case
    {
        const OceanTheme *theme;
        const char *name;
        // Alpha is part of the value: dark accentSoft is 0x2E1976D2, so a colour that lost its
        // transparency fails.
        quint32 argb;
    };
    const Case cases[] = {
        {&OceanTheme::light(), "background", 0xFFF4F8FB},  {&OceanTheme::dark(), "background", 0xFF0F1722},
        {&OceanTheme::light(), "accentSoft", 0xFFE3F0FB},  {&OceanTheme::dark(), "accentSoft", 0x2E1976D2},
        {&OceanTheme::light(), "shadow", 0x800F2030},      {&OceanTheme::dark(), "shadow", 0xA6000000},
        {&OceanTheme::light(), "successSoft", 0x4034D399}, {&OceanTheme::dark(), "textFaint", 0xFF5A6B80},
        {&OceanTheme::light(), "splash", 0x1A1976D2},      {&OceanTheme::dark(), "navigationBar", 0xFF000000},
    };
    const QStringList names = OceanTheme::colorNames();
    QCOMPARE(names.size(), 20);
    for (const Case &c : cases) {
        // colorNames() and colors() run in parallel, so the index of a name is also the index of
        // its colour. Both lists must keep the same order.
        const int i = names.indexOf(QLatin1String(c.name));
        // An unknown name gives -1, which must be caught before it is used as an index below.
        QVERIFY2(i >= 0, c.name);
        QCOMPARE(QString::number(c.theme->colors().at(i).rgba(), 16), QString::number(c.argb, 16));
    }
}

void TestOceanTheme::blendEndsAtTargetWithNoColourLeftBehind()
{
    ThemeController theme(false, nullptr);
    // Connected before the switch so that the end of the blend cannot be missed.
    QSignalSpy finished(&theme, &ThemeController::blendFinished);
    QList<OceanTheme> seen;
    connect(&theme, &ThemeController::colorsChanged, this, [&] { seen.append(theme.current()); });

    theme.setDark(true);
    // isDark() tells the target and changes at once, while current() is still on its way there.
    QVERIFY(theme.isDark());
    QVERIFY(theme.isBlending());
    QVERIFY(finished.wait(2000));
    QCOMPARE(theme.current(), OceanTheme::dark());

    // On the way, colours were strictly between the two instances.
    const auto between = [](const OceanTheme &t) { return t != OceanTheme::light() && t != OceanTheme::dark(); };
    QVERIFY(std::any_of(seen.begin(), seen.end(), between));

    // Every colour that differs between the instances moved off its old value.
    const QList<QColor> now = theme.current().colors();
    const QList<QColor> old = OceanTheme::light().colors();
    const QList<QColor> target = OceanTheme::dark().colors();
    for (int i = 0; i < now.size(); ++i) {
        // A colour that is the same in both themes rightly stays where it is, so it is left out.
        if (old[i] != target[i])
            QVERIFY2(now[i] != old[i], qPrintable(OceanTheme::colorNames()[i]));
    }
}

void TestOceanTheme::switchDuringBlendStartsFromScreenColours()
{
    ThemeController theme(false, nullptr);
    QSignalSpy changed(&theme, &ThemeController::colorsChanged);
    theme.setDark(true);
    // Wait for a colour strictly between the two.
    QTRY_VERIFY_WITH_TIMEOUT(theme.current() != OceanTheme::light() && theme.current() != OceanTheme::dark(), 2000);
    // A copy, because current() moves on. No events are processed between here and the comparison,
    // so a difference there could only come from setDark() itself.
    const OceanTheme halfway = theme.current();
    QSignalSpy finished(&theme, &ThemeController::blendFinished);
    theme.setDark(false);
    // No jump back to light or on to dark at the switch itself.
    QCOMPARE(theme.current(), halfway);
    QVERIFY(finished.wait(2000));
    QCOMPARE(theme.current(), OceanTheme::light());
}

void TestOceanTheme::followsApplicationPalette()
{
    // Whatever pins the brightness around the test run, this one follows the palette.
    const QByteArray pinned = qgetenv("WN_THEME");
    qunsetenv("WN_THEME");
    // Runs on each way out, also when a failed check returns early. A null value means WN_THEME
    // was not set, and then it stays unset.
    const auto restore = qScopeGuard([&] {
        if (!pinned.isNull())
            qputenv("WN_THEME", pinned);
    });
    QGuiApplication::setPalette(QPalette(QColor(0xF0, 0xF0, 0xF0)));
    // Created only after the variable is removed and the light palette is set, because its
    // brightness is checked right after construction.
    ThemeController theme;
    QVERIFY(!theme.isDark());
    QCOMPARE(theme.current(), OceanTheme::light());

    QSignalSpy finished(&theme, &ThemeController::blendFinished);
    QGuiApplication::setPalette(QPalette(QColor(0x20, 0x20, 0x20)));
    // Polls, since the palette change may take a turn of the event loop to arrive.
    QTRY_VERIFY_WITH_TIMEOUT(theme.isDark(), 2000);
    QVERIFY(finished.wait(2000));
    QCOMPARE(theme.current(), OceanTheme::dark());

    // Back to light, so that following the palette is shown in both directions.
    QGuiApplication::setPalette(QPalette(QColor(0xF0, 0xF0, 0xF0)));
    QTRY_VERIFY_WITH_TIMEOUT(!theme.isDark(), 2000);
}

// Palettes belong to QGuiApplication, so the variant without a GUI would not do here.
QTEST_MAIN(TestOceanTheme)
#include "test_ocean_theme.moc"

// The app reads in English (United States) on a German machine: started
// under LC_ALL=de_DE.UTF-8, after the app's locale step every label writes a
// decimal point and US dates, in C++, in QML and in the C library below.

#include "test_main_page_state_fixture.h"

#include "platform/app_clock.h"
#include "storage/transfer_record.h"
#include "ui/connection_page/connection_page_state.h"
#include "ui/history_page/history_page_state.h"

#include <QDir>
#include <QFileInfo>
#include <QJSEngine>
#include <QLocale>
#include <QQmlExpression>
#include <QTemporaryDir>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Whether the C library took a German locale from the environment (it needs
// compiled locale data; main() builds it where the system has none).
bool cLibraryWasGerman = false;

QString printfDecimal(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return QString::fromLatin1(buf);
}

} // namespace

class TestAppLocale : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The machine is German, as far as Qt can tell.
        QCOMPARE(QLocale::system().language(), QLocale::German);
        QCOMPARE(QLocale().decimalPoint(), QStringLiteral(","));
        if (cLibraryWasGerman)
            QCOMPARE(printfDecimal(1.5), QStringLiteral("1,5"));
        else
            qInfo("no German locale data for the C library here: its part is not checked");
        wnApplyLocale();
    }

    void qtAndCLibraryFormatInEnglishUS()
    {
        const QLocale locale;
        QCOMPARE(locale.name(), QStringLiteral("en_US"));
        QCOMPARE(locale.toString(1.5, 'f', 1), QStringLiteral("1.5"));
        QCOMPARE(locale.toString(1234567), QStringLiteral("1,234,567"));
        QCOMPARE(locale.toString(QDate(2024, 5, 3), QLocale::ShortFormat), QStringLiteral("5/3/24"));
        QCOMPARE(printfDecimal(1.5), QStringLiteral("1.5"));
        QCOMPARE(std::strtod("2.5", nullptr), 2.5);
    }

    void labelsReadInEnglishUS()
    {
        AppClock::setForTest(QDateTime(QDate(2024, 5, 5), QTime(10, 0), Qt::LocalTime));
        TransferRecord record;
        record.fileSize = 1536;
        record.time = QDateTime(QDate(2024, 5, 3), QTime(9, 7), Qt::LocalTime);
        QCOMPARE(record.sizeLabel(), QStringLiteral("1.5KB"));
        QCOMPARE(TransferRecord::sizeLabelFor(5 * 1048576 + 104858), QStringLiteral("5.1MB"));
        QCOMPARE(record.timeLabel(), QStringLiteral("09:07"));
        QCOMPARE(ConnectionPageState::megabytesLabel(1572864), QStringLiteral("1.5 MB"));
        QCOMPARE(HistoryPageState::_dateTimeLabel(record.time), QStringLiteral("3/5 09:07"));
        QCOMPARE(HistoryPageState::_dateTimeLabel(QDateTime(QDate(2024, 5, 4), QTime(23, 30), Qt::LocalTime)),
                 QStringLiteral("Yesterday 23:30"));
        QCOMPARE(TransferRecord::formatTime(record.time), QStringLiteral("2024-05-03T09:07:00.000"));
        AppClock::resetForTest();
    }

    // The root view formats with the same locale: Qt.locale(), the window's
    // own (which the controls use) and numbers shown through them.
    void qmlFormatsInEnglishUS()
    {
        FakeIdentity::set(QStringLiteral("Oslo-4821"), QStringLiteral("wifi"), QStringLiteral("192.168.1.20"));
        ShellHarness shell(false);
        QQuickWindow *window = shell.window();
        QVERIFY(window);
        QCOMPARE(window->property("locale").value<QLocale>().name(), QStringLiteral("en_US"));
        const auto evaluate = [&](const QString &code) {
            QQmlExpression expression(shell.engine.rootContext(), window, code);
            return expression.evaluate().toString();
        };
        QCOMPARE(evaluate(QStringLiteral("Qt.locale().name")), QStringLiteral("en_US"));
        QCOMPARE(evaluate(QStringLiteral("Number(1.5).toLocaleString(Qt.locale(), 'f', 1)")), QStringLiteral("1.5"));
        // The locale's short date form (Locale.ShortFormat is 1).
        QCOMPARE(evaluate(QStringLiteral("Qt.formatDate(new Date(2024, 4, 3), Qt.locale().dateFormat(1))")),
                 QStringLiteral("5/3/24"));
    }
};

int main(int argc, char **argv)
{
    // A German machine. Qt reads the locale from these variables; the C
    // library needs compiled data, built into a private folder when the
    // system has no German locale (the locales package brings the sources).
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    qputenv("LANGUAGE", "de_DE");
    QTemporaryDir locales;
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && locales.isValid()
        && QFileInfo::exists(QStringLiteral("/usr/share/i18n/locales/de_DE"))) {
        const QByteArray command =
            "localedef -i de_DE -f UTF-8 '" + QFile::encodeName(locales.path()) + "/de_DE.UTF-8' >/dev/null 2>&1";
        (void)std::system(command.constData());
        qputenv("LOCPATH", QFile::encodeName(locales.path()));
    }
    std::setlocale(LC_ALL, "C");

    QGuiApplication app(argc, argv); // takes the C library's locale from the environment
    cLibraryWasGerman = std::localeconv()->decimal_point == std::string_view(",");
    TestAppLocale test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_app_locale.moc"

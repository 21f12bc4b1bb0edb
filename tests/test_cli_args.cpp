// The command line of the front doors without a window: which door a start
// asks for, its arguments, and the mistakes that end it with status 2.

#include "cli/command_line.h"

#include <QTest>

// Lets a test column hold the enum, so that addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(CliCommand::Kind)

class TestCliArgs : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void usageListsEveryDoor();
};

// Each row must fill all nine columns in the order they are added here, because the values are
// streamed by position.
void TestCliArgs::parse_data()
{
    using K = CliCommand::Kind;
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<K>("kind");
    QTest::addColumn<QString>("error"); // a part of the message, for Usage
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("text"); // "<none>" for no text
    QTest::addColumn<QString>("pin");  // "<none>" for no PIN
    QTest::addColumn<QString>("saveAs");
    QTest::addColumn<bool>("json");

    // An empty string could not tell a missing text or PIN from one given as empty, so a missing
    // one gets a marker of its own.
    const QString none = QStringLiteral("<none>");
    // Streams only the first two columns and hands the row back; the caller has to stream the
    // other seven, from error to json.
    const auto row = [&](const char *name, QStringList args, K kind) -> QTestData & {
        return QTest::newRow(name) << args << kind;
    };
    // A command with no options of its own: no text, no PIN, no JSON, and "friend" as the save
    // choice even where none was given.
    const auto plain = [&](const char *name, QStringList args, K kind) {
        row(name, args, kind) << QString() << QString() << QStringList() << none << none << "friend" << false;
    };
    // For Usage, parse() stops after the message, so the values after error only fill the row.
    const auto mistake = [&](const char *name, QStringList args, const char *error) {
        row(name, args, K::Usage) << error << QString() << QStringList() << none << none << "friend" << false;
    };

    // The window's own arguments are not ours.
    plain("no arguments", {}, K::Window);
    // Words that name no command belong to the window, and their kind is all that is told here.
    plain("files for the window", {"photo.jpg", "b.pdf"}, K::Window);
    plain("a window option", {"--hidden"}, K::Window);
    plain("help", {"--help"}, K::Help);
    plain("version", {"-v"}, K::Version);
    plain("headless", {"--headless"}, K::Headless);
    plain("quit", {"--quit"}, K::Quit);
    plain("devices", {"devices"}, K::Devices);
    row("devices as JSON", {"devices", "--json"}, K::Devices)
        << QString() << QString() << QStringList() << none << none << "friend" << true;
    mistake("headless with more", {"--headless", "x"}, "takes no arguments");
    mistake("quit with more", {"--quit", "now"}, "takes no arguments");
    mistake("devices with an unknown flag", {"devices", "--all"}, "unknown argument --all");

    // send: files are made absolute against the start's folder.
    row("send files", {"send", "--to", "Bergen", "a.txt", "/abs/b.txt"}, K::Send)
        << QString() << "Bergen" << QStringList{"/work/here/a.txt", "/abs/b.txt"} << none << none << "friend" << false;
    row("send a text to an address", {"send", "--to", "10.77.7.12", "--text", "hi there"}, K::Send)
        << QString() << "10.77.7.12" << QStringList() << "hi there" << none << "friend" << false;
    // After "--" nothing is read as an option, so "--odd" becomes the file /work/here/--odd.
    row("a file that looks like an option, after --", {"send", "--to", "B", "--", "--odd"}, K::Send)
        << QString() << "B" << QStringList{"/work/here/--odd"} << none << none << "friend" << false;
    mistake("send without --to", {"send", "a.txt"}, "--to");
    // A single space counts as empty, so a blank name is refused like a missing one.
    mistake("send with an empty --to", {"send", "--to", " ", "a.txt"}, "--to");
    mistake("send nothing", {"send", "--to", "B"}, "nothing to send");
    mistake("send a text and files", {"send", "--to", "B", "--text", "x", "f"}, "not both");
    // A text that is given but empty is a mistake of its own, apart from having nothing to send.
    mistake("send an empty text", {"send", "--to", "B", "--text", ""}, "text is empty");
    mistake("an option without its value", {"send", "--to"}, "--to needs a value");
    // Each command takes only its own options: --pin is known to pair, yet unknown to send.
    mistake("a pairing option on send", {"send", "--to", "B", "--pin", "1234", "f"}, "unknown option --pin");

    // pair, both sides.
    plain("pair in receive mode", {"pair"}, K::Pair);
    // The command line says "my-device" while the parsed value is "mydevice". The time limit is
    // accepted here, but its value is not compared.
    row("pair as my device", {"pair", "--as", "my-device", "--timeout", "30"}, K::Pair)
        << QString() << QString() << QStringList() << none << none << "mydevice" << false;
    // The PIN stays text, so the leading zero of 0421 is kept. "saved" turns into "friend", the
    // same value as with no --as at all.
    row("pair with a device and its PIN", {"pair", "--to", "Bergen", "--pin", "0421", "--as", "saved"}, K::Pair)
        << QString() << "Bergen" << QStringList() << none << "0421"
        << "friend" << false;
    mistake("an unknown save choice", {"pair", "--as", "best"}, "saved or my-device");
    mistake("a PIN without a device", {"pair", "--pin", "1234"}, "goes with --to");
    mistake("a PIN that is not four digits", {"pair", "--to", "B", "--pin", "12a4"}, "four digits");
    // Zero is refused rather than read as no limit.
    mistake("a time limit of nothing", {"pair", "--timeout", "0"}, "number of seconds");
    mistake("pair with a stray argument", {"pair", "extra"}, "unexpected argument extra");
}

void TestCliArgs::parse()
{
    QFETCH(QStringList, args);
    QFETCH(CliCommand::Kind, kind);
    QFETCH(QString, error);
    QFETCH(QString, to);
    QFETCH(QStringList, files);
    QFETCH(QString, text);
    QFETCH(QString, pin);
    QFETCH(QString, saveAs);
    QFETCH(bool, json);

    const CliCommand c = parseCommandLine(args, QStringLiteral("/work/here"));
    QCOMPARE(c.kind, kind);
    // Only a part of the message is compared, so its wording may change around that part. The
    // other fields are not looked at after a mistake.
    if (kind == CliCommand::Kind::Usage) {
        QVERIFY2(c.error.contains(error), qPrintable(c.error));
        return;
    }
    QVERIFY(c.error.isEmpty());
    QCOMPARE(c.to, to);
    QCOMPARE(c.files, files);
    // A missing value turns into the same marker the rows use, so an empty text would not pass for
    // a missing one.
    QCOMPARE(c.text.value_or(QStringLiteral("<none>")), text);
    QCOMPARE(c.pin.value_or(QStringLiteral("<none>")), pin);
    QCOMPARE(c.saveAs, saveAs);
    QCOMPARE(c.json, json);
}

void TestCliArgs::usageListsEveryDoor()
{
    const QString usage = cliUsage();
    // Looks for each part anywhere in the text; order and layout are free. A failure names the
    // part that is missing.
    for (const char *part : {"--headless", "--quit", "devices [--json]", "send --to", "--text", "pair [--as",
                             "pair --to", "--pin", "--help"})
        QVERIFY2(usage.contains(QLatin1String(part)), part);
}

QTEST_GUILESS_MAIN(TestCliArgs)
#include "test_cli_args.moc"

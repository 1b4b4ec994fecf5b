// The command line: what the option table makes of arguments, what it
// refuses and which options cannot go together, and the help it writes.
#include "host/cli/option_table.h"
#include "host/cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::Options;

// Builds the argument vector a process would get, with a program name in front. The strings are
// literals behind a const_cast, so the parser must not write into them. An empty result means the
// arguments were accepted.
QString parse(const std::vector<const char *> &args, Options *options)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("brenlow-host"));
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    return host::parseOptions(int(argv.size()), argv.data(), options);
}

// The settings whose defaults depend on other options, as parsing leaves them.
struct SettingsCase
{
    std::vector<const char *> args;
    int cycles;
    int dataBits;
    char parity;
    int baud;
    int intervalMs; // -1: not given
};

TEST(OptionsTest, DefaultsFollowTheOtherOptions)
{
    // With --forward the line defaults change from 7 bits even to 8 bits without parity, each only
    // where the option for it is not given. The row with --data-bits before --forward and the one
    // with --parity after it show that the order does not matter. Cycles are 0 with --watch unless
    // --cycles sets them, otherwise 1.
    const SettingsCase cases[] = {
        {{"--var", "D:0:1"}, 1, 7, 'E', 9600, -1},
        {{"--var", "D:0:1", "--watch"}, 0, 7, 'E', 9600, -1},
        {{"--var", "D:0:1", "--watch", "--cycles", "3"}, 3, 7, 'E', 9600, -1},
        {{"--var", "D:0:1", "--cycles=1"}, 1, 7, 'E', 9600, -1},
        {{"--var", "D:0:1", "--forward"}, 1, 8, 'N', 9600, -1},
        {{"--data-bits", "7", "--var", "D:0:1", "--forward"}, 1, 7, 'N', 9600, -1},
        {{"--var", "D:0:1", "--forward", "--parity", "odd"}, 1, 8, 'O', 9600, -1},
        {{"--var", "D:0:1", "--parity=n", "--data-bits", "8"}, 1, 8, 'N', 9600, -1},
        {{"--var", "D:0:1", "--baud=2000000"}, 1, 7, 'E', 2000000, -1},
        {{"--var", "D:0:1", "--watch", "--interval", "500"}, 0, 7, 'E', 9600, 500},
    };
    for (const SettingsCase &c : cases) {
        Options o;
        const QString error = parse(c.args, &o);
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args[0]);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_EQ(o.cycles, c.cycles);
        EXPECT_EQ(o.line.dataBits, c.dataBits);
        EXPECT_EQ(o.line.parity, c.parity);
        EXPECT_EQ(o.line.baud, c.baud);
        EXPECT_EQ(o.intervalMs.value_or(-1), c.intervalMs);
        // The interval stays unset until given and this call fills in the default, so a given
        // interval can still be told from the default one.
        EXPECT_EQ(o.watchIntervalMs(), c.intervalMs < 0 ? host::DefaultIntervalMs : c.intervalMs);
    }
}

TEST(OptionsTest, EachOptionReachesItsSetting)
{
    Options o;
    // Gives each setting a value checked below, so an option stored in the wrong place shows up as
    // a mismatch. The log name ends in upper case and is still taken as NDJSON.
    const QString error = parse({"--lib",         "/l.so",
                                 "--port",        "/dev/ttyS3",
                                 "--station",     "7",
                                 "--retries",     "0",
                                 "--max-units",   "127",
                                 "--stop-bits",   "2",
                                 "--timeout-ms",  "250",
                                 "--settle-ms",   "0",
                                 "--reconnect-s", "3",
                                 "--var",         "D:100:2/float",
                                 "--write",       "M:5=1,0",
                                 "--read-once",   "CV32:200:4",
                                 "--watch",       "--log",
                                 "run.NDJSON",    "--json",
                                 "--trace",       "--trace-file",
                                 "t.txt",         "--stats",
                                 "--log-events",  "events.csv"},
                                &o);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(o.libraryPath.toStdString(), "/l.so");
    EXPECT_EQ(o.portPath.toStdString(), "/dev/ttyS3");
    EXPECT_EQ(o.station, 7);
    EXPECT_EQ(o.retries, 0);
    EXPECT_EQ(o.maxUnits, 127);
    EXPECT_EQ(o.line.stopBits, 2);
    EXPECT_EQ(o.line.timeoutMs, 250);
    EXPECT_EQ(o.line.settleMs, 0);
    EXPECT_EQ(o.reconnectS, 3);
    // Stops the test when nothing was stored, because the next check indexes the first element.
    ASSERT_EQ(o.vars.size(), 1u);
    EXPECT_EQ(o.vars[0].format, host::ValueFormat::Float);
    ASSERT_EQ(o.writes.size(), 1u);
    EXPECT_EQ(o.writes[0].values, (std::vector<uint32_t>{1, 0}));
    ASSERT_EQ(o.onceReads.size(), 1u);
    EXPECT_EQ(o.onceReads[0].count, 4);
    EXPECT_TRUE(o.watch && o.trace && o.stats);
    EXPECT_EQ(o.output, host::OutputFormat::Json);
    EXPECT_EQ(o.logFormat, host::RecordFormat::Ndjson);
    EXPECT_EQ(o.traceFile.toStdString(), "t.txt");
    EXPECT_EQ(o.eventsLogPath.toStdString(), "events.csv");
}

// These flags suffice alone, although an empty command line is otherwise refused for having
// nothing to do.
TEST(OptionsTest, HelpAndVersionNeedNothingElse)
{
    for (const char *flag : {"-h", "--help", "--version"}) {
        Options o;
        EXPECT_TRUE(parse({flag}, &o).isEmpty()) << flag;
        EXPECT_TRUE(o.help || o.version) << flag;
    }
}

struct RefusalCase
{
    std::vector<const char *> args;
    const char *message;
};

TEST(OptionsTest, MistakesAreRefusedByName)
{
    // Options with two names count as one, so -p with --port is a repeat and is reported under the
    // long name. A value may start with a dash: in --cycles -1 the -1 is taken as the value and
    // then fails the range. The last two rows give the same pair in both orders and expect the
    // same message.
    const RefusalCase cases[] = {
        {{"--var", "D:0:1", "--json=yes"}, "--json takes no value"},
        {{"--var"}, "--var needs a value (see --help)"},
        {{"stray"}, "unexpected argument 'stray' (see --help)"},
        {{"-x"}, "unknown option '-x' (see --help)"},
        {{"x"}, "unexpected argument 'x' (see --help)"},
        {{"--var", "D:0:1", "--cycles=0"}, "--cycles: '0' is not a number from 1 to 1000000"},
        {{"--var", "D:0:1", "-p", "a", "--port", "b"}, "--port is given twice: give it once"},
        {{"--frobnicate"}, "unknown option '--frobnicate' (see --help)"},
        {{"--var", "D:0:1", "--baud", "12345"},
         "--baud: '12345' is not a supported rate (rates: 50, 75, 110, 134, 150, 200, 300, 600,"},
        {{"--var", "D:0:1", "--cycles", "-1"}, "--cycles: '-1' is not a number from 1 to 1000000"},
        {{"--var", "D:0:1", "--interval", "1"},
         "--interval: '1' is not a number of milliseconds from 10 to 3600000"},
        {{"--var", "D:0:1", "--poll-ms", "-5"},
         "--poll-ms: '-5' is not a number of milliseconds from 0 to"},
        {{"--var", "D:0:1", "--reconnect-s", "1.5"},
         "--reconnect-s: '1.5' is not a number of seconds from 0 to 86400"},
        {{"--var", "D:0:1", "--parity", "mark"}, "--parity: 'mark' is not none, even or odd"},
        {{"--var", "D:0:1", "--port="}, "--port: give a path"},
        {{"--var", "D:0:1", "--log", "x.txt"}, "--log: 'x.txt' names no known log format"},
        {{"--var", "Q:0:1"}, "--var: unknown area 'Q'"},
        {{}, "nothing to do: give --var, --write or --read-once"},
        {{"--decode", "c.txt", "--var", "D:0:1"}, "--decode reads a capture back"},
        {{"--decode", "c.txt", "--port", "/dev/ttyS0"}, "--decode reads a capture back"},
        {{"--decode", "c.txt", "--poll-ms", "10"}, "or with --json (not --poll-ms)"},
        {{"--decode", "c.txt", "--json", "--cycles=3"}, "or with --json (not --cycles)"},
        {{"--var", "D:0:1", "--port", "/dev/ttyS0", "--sim-arg", "x"},
         "--sim-arg applies only to the simulator"},
        {{"--var", "D:0:1", "--watch", "--json", "--csv"}, "--json and --csv both name the output"},
        {{"--var", "D:0:1", "--watch", "--csv", "--json"}, "--json and --csv both name the output"},
    };
    for (const RefusalCase &c : cases) {
        Options o;
        const std::string error = parse(c.args, &o).toStdString();
        // Looks for a part of the message, so the table may stop short of long texts such as the
        // list of rates.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Usage errors go out in JSON with --json wherever it stands, also after
// the argument refused; nothing else is read past that argument.
TEST(OptionsTest, OutputFormatIsReadPastAUsageError)
{
    // When both formats stand on the line, --json wins in either order. A refused --json=yes does
    // not count, and --csv after a refused argument is not looked for, so both leave the table
    // format.
    const struct
    {
        std::vector<const char *> args;
        host::OutputFormat output;
    } cases[] = {
        {{"--json", "--var", "Q:1:1"}, host::OutputFormat::Json},
        {{"--var", "D:100:2:3", "--json"}, host::OutputFormat::Json},
        {{"--frobnicate", "--cycles", "2", "--json"}, host::OutputFormat::Json},
        {{"--var", "D:0:1", "--csv", "--json"}, host::OutputFormat::Json},
        {{"--var", "D:0:1", "--json", "--csv"}, host::OutputFormat::Json},
        {{"--var", "D:0:1", "--json=yes"}, host::OutputFormat::Table},
        {{"--frobnicate", "--csv"}, host::OutputFormat::Table},
        {{"--var", "D:0:1", "--csv"}, host::OutputFormat::Csv},
    };
    for (const auto &c : cases) {
        Options o;
        // The result is not looked at: the format has to be right whether or not the line is
        // refused.
        parse(c.args, &o);
        EXPECT_EQ(o.output, c.output) << c.args.back();
    }
    // Of what follows a refused argument only the output format counts: --help and --watch here
    // must stay unset.
    Options o;
    EXPECT_FALSE(parse({"--frobnicate", "--help", "--watch"}, &o).isEmpty());
    EXPECT_FALSE(o.help || o.watch);
}

struct ConflictCase
{
    std::vector<const char *> args;
    bool stdoutTerminal;
    bool stderrTerminal;
    const char *message; // empty: none
};

TEST(OptionsTest, OptionsThatCannotGoTogether)
{
    // The --trace rows show that the clash needs both streams on a terminal: sending either one
    // elsewhere removes it. The last row puts --watch with three options that were refused without
    // it.
    const ConflictCase cases[] = {
        {{"--csv"}, false, false, "--csv is the record format of --watch"},
        {{"--log", "x.csv"}, false, false, "--log keeps the records of --watch"},
        {{"--log-events", "e.csv"}, false, false, "--log-events keeps the events of --watch"},
        {{"--interval", "100"}, false, false, "--interval paces --watch"},
        {{"--watch", "--trace"}, true, true, "--trace on the terminal would break up"},
        {{"--watch", "--trace"}, true, false, ""},
        {{"--watch", "--trace"}, false, true, ""},
        {{"--watch", "--csv", "--log", "x.csv", "--interval", "100"}, true, true, ""},
    };
    for (const ConflictCase &c : cases) {
        // Without something to do the parse would refuse the line before the conflict check is
        // reached, so each row is appended to a plain --var.
        std::vector<const char *> args = {"--var", "D:0:1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Options o;
        // These combinations parse without error; it is the separate call below, which also needs
        // to know what the streams are, that refuses them.
        ASSERT_TRUE(parse(args, &o).isEmpty());
        const std::string error =
            host::conflict(o, c.stdoutTerminal, c.stderrTerminal).toStdString();
        if (*c.message == '\0')
            EXPECT_EQ(error, "") << c.args[0];
        else
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(OptionsTest, RecordsOffATerminalTakeTheOutputFormat)
{
    // --stats names no format, so that row shows what records fall back to: plain.
    for (const auto &c : {std::make_pair("--json", host::RecordFormat::Ndjson),
                          std::make_pair("--csv", host::RecordFormat::Csv),
                          std::make_pair("--stats", host::RecordFormat::Plain)}) {
        Options o;
        ASSERT_TRUE(parse({"--var", "D:0:1", "--watch", c.first}, &o).isEmpty());
        EXPECT_EQ(host::pipeFormat(o), c.second) << c.first;
    }
}

TEST(OptionsTest, HelpListsEveryOptionOfTheTableWithItsDefault)
{
    const QString help = host::usageText();
    // A leftover %1 would mean a placeholder in the help was not filled in.
    EXPECT_FALSE(help.contains(QLatin1String("%1")));
    for (const host::OptionEntry &entry : host::optionTable()) {
        QString names;
        for (const QString &name : entry.names) {
            names += (names.isEmpty() ? QString() : QString::fromLatin1(", ")) + name;
            // Compares addresses, so the table must be one lasting object that both calls refer
            // to, and each alias must lead to the entry that lists it. A name used by two entries
            // would fail for one of them.
            EXPECT_EQ(host::findOption(name), &entry);
        }
        // Rebuilds the start of the option's help line from the table: two blanks, the names
        // joined by a comma, then the value name if there is one. The leading line break makes
        // sure it is found at the start of a line and not in running text.
        const QString lead = QLatin1String("\n  ") + names
            + (entry.valueName.isEmpty() ? QString() : QLatin1Char(' ') + entry.valueName);
        EXPECT_TRUE(help.contains(lead)) << lead.toStdString();
        if (!entry.defaultValue.isEmpty()) {
            EXPECT_TRUE(help.contains(QLatin1String("default ") + entry.defaultValue)
                        || help.contains(QLatin1String("default: ") + entry.defaultValue))
                << lead.toStdString();
        }
    }
}

TEST(OptionsTest, HelpColumnsLineUp)
{
    // An option's help starts at column 20, or on the next line there when
    // its names are too long; continuation lines start there too.
    const QStringList lines = host::usageText().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1String("  -")))
            continue;
        // Skips the two blanks of the indent and finds the gap after the names. With fewer than 19
        // characters before it, two blanks still fit ahead of column 20: a gap at 18 takes columns
        // 18 and 19.
        const int gap = line.indexOf(QLatin1String("  "), 2);
        if (gap >= 0 && gap < 19) {
            EXPECT_FALSE(line.at(20).isSpace()) << line.toStdString();
        }
    }
    // Names too long for the column are handled in two ways: --read-once goes on in the same line
    // after two blanks, while --var moves its help to the next line, behind 20 blanks.
    EXPECT_TRUE(host::usageText().contains(QLatin1String(
        "  --read-once AREA:ADDRESS:COUNT[/FORMAT]  one-shot read, COUNT as for --var\n")));
    EXPECT_TRUE(
        host::usageText().contains(QLatin1String("  --var AREA:ADDRESS:COUNT[/FORMAT]\n            "
                                                 "        screen variable read cyclically;")));
}

} // namespace

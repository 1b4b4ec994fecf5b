/*
 * Reads the command line in stages and builds the --help text. readOptions applies the arguments
 * through the option table and then settles the defaults that depend on other options;
 * parseOptions runs it and refuses sets of options that ask for nothing or contradict each other.
 * conflict stands apart because its answer also depends on whether stdout and stderr are
 * terminals, and it expects Options already parsed. The checks answer with the first usage error
 * they meet, or with an empty string.
 */
#include "host/cli/options.h"

#include "host/cli/option_table.h"
#include "host/model/statuses.h"
#include "host/platform/platform_names.h"
#include "host/run/exit_status.h"

namespace host {

namespace {

// With --decode every option but --json would go unused: the first such
// one, or empty. The arguments were read once already, so each is known.
QString unusedWithDecode(int argc, char **argv)
{
    ArgumentReader reader(argc, argv);
    QString name;
    QString value;
    while (reader.next(&name)) {
        // An option's value is read only to step over it, so that the FILE of --decode is not
        // looked up as an option. The result of findOption is used without a null test, which
        // holds only because readOptions has accepted the same argv.
        if (!findOption(name)->valueName.isEmpty())
            reader.value(&value);
        if (name != QLatin1String("--decode") && name != QLatin1String("--json"))
            return name;
    }
    return QString();
}

} // namespace

QString unreadableVar(const Options &o)
{
    for (const VarSpec &var : o.vars) {
        const AreaSpec &area = *var.location.area;
        // One request must hold a whole unit: with 2 words per unit, --max-units 1 is refused and
        // 2 passes. The area pointer is followed untested, so each var must have been parsed
        // without error.
        if (area.wordsPerUnit > o.maxUnits)
            return QString::fromLatin1("--var %1:%2: at --max-units %3 no read request holds "
                                       "one %1 unit of %4 words; give --max-units %4 or more")
                .arg(QLatin1String(area.name), var.location.address)
                .arg(o.maxUnits)
                .arg(area.wordsPerUnit);
    }
    return QString();
}

QString readOptions(int argc, char **argv, Options *options)
{
    Options &o = *options;
    ParseState state{options, std::nullopt, std::nullopt, std::nullopt};
    const QString error = readArguments(argc, argv, optionTable(), state);
    if (!error.isEmpty())
        return error;
    // Forwarding frames are binary: eight data bits, no parity unless asked.
    o.line.dataBits = state.dataBits.value_or(o.forward ? ForwardDataBits : o.line.dataBits);
    // A value given by the user wins, and --forward is looked at only after the last argument, so
    // --parity even --forward and --forward --parity even give the same line.
    o.line.parity = state.parity.value_or(o.forward ? ForwardParity : o.line.parity);
    // 0 stands for a run without end. It cannot be typed, since --cycles starts at 1: --watch
    // --cycles 5 gives 5, and --watch alone gives 0.
    o.cycles = state.cycles.value_or(o.watch ? 0 : DefaultCycles);
    return QString();
}

QString parseOptions(int argc, char **argv, Options *options)
{
    Options &o = *options;
    const QString error = readOptions(argc, argv, options);
    // --help, --version and --list-ports return before the checks below, so they need no request
    // beside them, but a usage error anywhere in argv still comes first.
    if (!error.isEmpty() || o.help || o.version || o.listPorts)
        return error;
    if (!o.decodePath.isEmpty()) {
        const QString unused = unusedWithDecode(argc, argv);
        if (!unused.isEmpty())
            return QString::fromLatin1("--decode reads a capture back and talks to no "
                                       "controller: give it alone, or with --json (not %1)")
                .arg(unused);
        return QString();
    }
    if (o.vars.empty() && o.writes.empty() && o.onceReads.empty())
        return QString::fromLatin1("nothing to do: give --var, --write or --read-once "
                                   "(see --help)");
    if (!o.portPath.isEmpty() && !o.simArgs.isEmpty())
        return QString::fromLatin1("--sim-arg applies only to the simulator started "
                                   "without --port");
    return unreadableVar(o);
}

QString conflict(const Options &o, bool stdoutIsTerminal, bool stderrIsTerminal)
{
    if (!o.watch) {
        if (o.output == OutputFormat::Csv)
            return QString::fromLatin1("--csv is the record format of --watch; a single run "
                                       "reports as a table or with --json");
        if (!o.logPath.isEmpty())
            return QString::fromLatin1("--log keeps the records of --watch: give --watch");
        if (!o.eventsLogPath.isEmpty())
            return QString::fromLatin1("--log-events keeps the events of --watch: give --watch");
        if (o.intervalMs)
            return QString::fromLatin1("--interval paces --watch: give --watch");
        if (!o.commandsPath.isEmpty())
            return QString::fromLatin1("--commands feeds a running --watch: give --watch");
        if (o.pollMs)
            return QString::fromLatin1("--poll-ms paces the read cycles of --watch: give "
                                       "--watch");
    }
    // All four must hold: with either stream sent elsewhere, the trace and the live table no
    // longer share a screen.
    if (o.watch && o.trace && stdoutIsTerminal && stderrIsTerminal)
        return QString::fromLatin1("--trace on the terminal would break up the live table of "
                                   "--watch: send stderr elsewhere (2>trace.txt)");
    return QString();
}

RecordFormat pipeFormat(const Options &o)
{
    // Json becomes one object per record, and Table, which is also the setting when no format was
    // asked for, falls to Plain. There is no default label, which lets a compiler warn when
    // OutputFormat gains a value.
    switch (o.output) {
    case OutputFormat::Json:
        return RecordFormat::Ndjson;
    case OutputFormat::Csv:
        return RecordFormat::Csv;
    case OutputFormat::Table:
        break;
    }
    return RecordFormat::Plain;
}

QString usageText()
{
    // The parts are joined with a line break, and the texts written here end in one themselves,
    // which leaves a blank line between sections.
    QStringList parts;
    parts << QString::fromLatin1(
        "Usage: brenlow-host [options]\n"
        "Stand-in HMI runtime: loads libbrenlow at run time, hands it a screen's variables,\n"
        "runs the communication loop over a serial port and reads and writes values.\n");
    parts << groupHelp(optionTable(), OptionGroup::Screen,
                       "Screen and requests (repeatable; area names in either case; addresses in "
                       "the\n"
                       "area's own text: octal for X/Y, from 8000 for SM/SD, from 200 for "
                       "CV32):\n");
    parts << QString::fromLatin1(
        "Formats (after the count; default u16 for words, u32 for CV32; bits show 0/1):\n"
        "  u16 s16 hex       each word unsigned, signed, or as 0x1234\n"
        "  u32 s32 float     two words per value, low word first (as CV32 is kept):\n"
        "                    unsigned, signed, IEEE-754 single; the count must be even\n"
        "  u32-hi s32-hi float-hi  the same with the high word first\n"
        "  CV32 takes u32, s32 or hex; bit areas take none\n");
    parts << groupHelp(optionTable(), OptionGroup::Run, "Run:\n");
    parts << groupHelp(optionTable(), OptionGroup::Driver, "Driver settings:\n");
    parts << groupHelp(optionTable(), OptionGroup::Line, "Serial line:\n");
    parts << groupHelp(optionTable(), OptionGroup::Simulator, BRENLOW_HOST_SIM_HEADING);
    // The heading is empty, so only the blank line from the join sets these rows apart.
    parts << groupHelp(optionTable(), OptionGroup::Program, "");
    parts << statusCodesHelp();
    parts << QString::fromLatin1(
        "Large writes and one-shot reads are handed to the driver in batches as its\n"
        "request lists drain, so none is dropped for want of room.\n");
    parts << exitStatusHelp();
    // The macros are joined to their neighbours as adjacent string literals, so each must expand
    // to a literal.
    parts << QString::fromLatin1(
        "Examples:\n" BRENLOW_HOST_FIRST_EXAMPLE "  brenlow-host --port " BRENLOW_HOST_PORT_EXAMPLE
        " --baud 19200 --var D:100:4/float --watch\n"
        "      a live table of two floats, redrawn every second\n"
        "  brenlow-host --port " BRENLOW_HOST_PORT_EXAMPLE
        " --var D:0:8 --watch --interval 500 --log d.csv\n"
        "      the live table, and a CSV row every half second appended to d.csv\n"
        "  brenlow-host --port " BRENLOW_HOST_PORT_EXAMPLE
        " --var D:0:8 --watch --json | head -n 5\n"
        "      five NDJSON records for a script\n"
        "  brenlow-host --port " BRENLOW_HOST_PORT_EXAMPLE
        " --write D:200/s16=-5 --write CV32:200=70000\n"
        "      write -5 to D 200 and 70000 to the counter CV32 200, then exit\n");
    return parts.join(QLatin1String("\n"));
}

} // namespace host

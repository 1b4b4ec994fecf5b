/*
 * Builds the host's table of options once and hands it out for parsing, lookup and --help. Each
 * row carries a callback that writes a value through ParseState, mostly straight into Options, and
 * answers with an empty string or a usage error. --cycles, --data-bits and --parity go into the
 * optional fields of ParseState instead, since their defaults depend on --watch or --forward and
 * can be settled only when all arguments are read. The defaults shown in the help come from
 * constants and from a default-built Options while the table is built.
 */
#include "host/cli/option_table.h"

#include "host/cli/screen_file.h"
#include "host/platform/platform_names.h"

namespace host {

namespace {

using Apply = OptionEntry::Apply;

struct ParityName
{
    char parity;
    const char *name;
    const char *letter;
};

// One table serves both directions: parityName writes the default into the help, and parseParity
// accepts the word or its letter. The names must stay in lower case, because the typed text is
// lowered before it is compared.
const ParityName ParityNames[] = {{'N', "none", "n"}, {'E', "even", "e"}, {'O', "odd", "o"}};

QString parityName(char parity)
{
    for (const ParityName &p : ParityNames) {
        if (p.parity == parity)
            return QLatin1String(p.name);
    }
    // A character missing from ParityNames gives an empty text. As a row's default that would
    // count as none and the help would show a bare %1, so a default parity needs an entry in the
    // table.
    return QString();
}

// Case does not matter: "Even" and "E" both store 'E'. On a refusal *parity is left as it was, and
// the message quotes the text as typed, not its lowered copy.
QString parseParity(const QString &text, char *parity)
{
    const QString lower = text.toLower();
    for (const ParityName &p : ParityNames) {
        if (lower == QLatin1String(p.name) || lower == QLatin1String(p.letter)) {
            *parity = p.parity;
            return QString();
        }
    }
    return QString::fromLatin1("--parity: '%1' is not none, even or odd").arg(text);
}

// The log's format from its extension.
QString parseLog(const QString &path, Options *o)
{
    // Only the comparison uses the lowered copy: Run.CSV is taken as CSV, while the path is stored
    // in its own case, which matters on file systems that tell cases apart.
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".csv")))
        o->logFormat = RecordFormat::Csv;
    else if (lower.endsWith(QLatin1String(".ndjson")) || lower.endsWith(QLatin1String(".jsonl")))
        o->logFormat = RecordFormat::Ndjson;
    else
        return QString::fromLatin1("--log: '%1' names no known log format: end it in .csv, "
                                   ".ndjson or .jsonl")
            .arg(path);
    // Reached only with a known extension, so a refused --log changes neither path nor format, and
    // a stored path comes with the format it was matched to.
    o->logPath = path;
    return QString();
}

QString parseBaud(const QString &value, int *baud)
{
    qint64 v = 0;
    // The range is tested first: past it v lies from 1 to 4000000, so the cast below loses nothing
    // whatever rates isSupportedBaud accepts. Both failures give the same message with the list of
    // rates, and *baud keeps its value.
    if (!parseNumber(value, 1, 4000000, &v) || !isSupportedBaud(v))
        return QString::fromLatin1("--baud: '%1' is not a supported rate (rates: %2)")
            .arg(value, supportedBaudList());
    *baud = int(v);
    return QString();
}

// The text in lines of at most `width` characters.
QString wrapped(const QString &text, int width)
{
    // Words are packed greedily and the separating space is counted: at width 12, "9600, 19200,
    // 38400" gives "9600, 19200," (5 + 1 + 6 = 12) and then "38400", as 12 + 1 + 5 is too long.
    QStringList lines;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        // The test for an empty line keeps a word longer than width from pushing a blank line out
        // before it; such a word stands whole on a line of its own, over the width.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines << line;
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QString::fromLatin1(" ")) + word;
    }
    return (lines << line).join(QLatin1String("\n"));
}

// --json or --csv. The two together are refused; with --json that refusal,
// as every usage error, goes out as JSON.
Apply output(OutputFormat format)
{
    return [format](const QString &, const QString &, ParseState &s) {
        // The same flag twice is no clash, as output already equals format. After --csv, --json
        // clashes but still switches output to Json; after --json, --csv clashes and leaves Json
        // in place. When --json follows some other usage error, readPastError makes this call and
        // drops the text it returns, so the first error is the one reported.
        const bool clash = s.options->output != OutputFormat::Table && s.options->output != format;
        if (!clash || format == OutputFormat::Json)
            s.options->output = format;
        return clash ? QString::fromLatin1("--json and --csv both name the output format: give one")
                     : QString();
    };
}

QString onOff(bool on)
{
    return QLatin1String(on ? "on" : "off");
}

// The rows are filled in the order of OptionRow's fields, and a row that ends after its callback
// has no marks. Without Repeatable, an option that takes a value is refused the second time, while
// a flag may be repeated, since setting it again changes nothing. Order counts within a group,
// because --help prints its rows as they stand here.
std::vector<OptionEntry> buildTable()
{
    const Options d;
    const QString none;
    // A row with a default needs %1 in its help and a row without one must not use it, as
    // optionHelp fills %1 only when defaultValue is not empty. Pieces joined into a help text here
    // are in place before that happens, so they must bring no %1 of their own. The limits given to
    // number must fit an int, because the value is narrowed to one; the largest here is 3600000.
    return {
        {OptionGroup::Screen,
         {QLatin1String("--var")},
         QLatin1String("AREA:ADDRESS:COUNT[/FORMAT]"),
         none,
         QLatin1String("screen variable read cyclically; COUNT in bits, words, or\n"
                       "for CV32 16-bit words (two per counter)"),
         [](const QString &name, const QString &value, ParseState &s) {
             // The item is added first and filled in place, so a refused argument leaves an
             // unfinished one at the end of vars. The lists are fit for use only when reading
             // ended without an error.
             s.options->vars.push_back(VarSpec());
             return parseVar(name, value, &s.options->vars.back());
         },
         Repeatable},
        {OptionGroup::Screen,
         {QLatin1String("--write")},
         QLatin1String("AREA:ADDRESS[/FORMAT]=V1,..."),
         none,
         QLatin1String("device write, values read in the format: bits 0/1, words\n"
                       "0-65535, CV32 32-bit counters (default u16, u32 for CV32)"),
         [](const QString &name, const QString &value, ParseState &s) {
             s.options->writes.push_back(WriteSpec());
             // requestsGiven is asked once the new item is in its list, here and for --read-once
             // alike. Both kinds take their order from this one source, so the call has to stay at
             // the same point in both rows.
             s.options->writes.back().order = requestsGiven(*s.options);
             return parseWrite(name, value, &s.options->writes.back());
         },
         Repeatable},
        {OptionGroup::Screen,
         {QLatin1String("--read-once")},
         QLatin1String("AREA:ADDRESS:COUNT[/FORMAT]"),
         none,
         QLatin1String("one-shot read, COUNT as for --var"),
         [](const QString &name, const QString &value, ParseState &s) {
             s.options->onceReads.push_back(VarSpec());
             // Parsed as a --var is, yet kept in onceReads, since vars holds what is read
             // cyclically. The order is set before parseVar works on the same item, so parseVar
             // must leave that field alone.
             s.options->onceReads.back().order = requestsGiven(*s.options);
             return parseVar(name, value, &s.options->onceReads.back());
         },
         Repeatable},
        {OptionGroup::Screen,
         {QLatin1String("--screen")},
         QLatin1String("FILE"),
         none,
         QLatin1String("the items of a screen file, one a line: var ARG [NAME],\n"
                       "write ARG [NAME], read-once ARG [NAME] (ARG as the option\n"
                       "takes it, NAME a label for the table, JSON, CSV and logs,\n"
                       "one item's of its kind); # starts a comment; combines with\n"
                       "the options above"),
         [](const QString &, const QString &value, ParseState &s) {
             return loadScreen(value, s.options);
         }},

        {OptionGroup::Run,
         {QLatin1String("--cycles")},
         QLatin1String("N"),
         QString::number(DefaultCycles),
         QLatin1String("full read cycles before the end (default %1); with --watch,\n"
                       "stop once N cycles are read and shown (default: no end)"),
         number(1, 1000000, [](ParseState &s) { return &s.cycles; })},
        {OptionGroup::Run,
         {QLatin1String("--watch")},
         none,
         none,
         QLatin1String("run until interrupted: a live table on a terminal, else one\n"
                       "record per interval on stdout (plain lines, --csv, --json)"),
         flag([](ParseState &s) { return &s.options->watch; })},
        {OptionGroup::Run,
         {QLatin1String("-i"), QLatin1String("--interval")},
         QLatin1String("MS"),
         QString::number(DefaultIntervalMs),
         QLatin1String("--watch: one redraw or record per MS ms at most (default %1)"),
         number(10, 3600000, Unit::Milliseconds,
                [](ParseState &s) { return &s.options->intervalMs; })},
        {OptionGroup::Run,
         {QLatin1String("--poll-ms")},
         QLatin1String("MS"),
         none,
         QLatin1String("--watch: start a read cycle at most once per MS ms, 0 for\n"
                       "as fast as the line allows (default: the --interval); writes\n"
                       "and one-shot reads go out at once whatever the rate"),
         number(0, 3600000, Unit::Milliseconds, [](ParseState &s) { return &s.options->pollMs; }),
         LineOption},
        {OptionGroup::Run,
         {QLatin1String("--commands")},
         QLatin1String("FILE"),
         none,
         QLatin1String("--watch: while watching, read lines of write ARG [NAME] and\n"
                       "read-once ARG [NAME] (as a screen file has them) from FILE,\n"
                       "- for standard input; each goes out at once, its outcome in\n"
                       "the live table and the records; a bad line is named and skipped"),
         textInto([](ParseState &s) { return &s.options->commandsPath; })},
        {OptionGroup::Run,
         {QLatin1String("--log")},
         QLatin1String("FILE"),
         none,
         QLatin1String("--watch: append the records to FILE as well: .csv (header\n"
                       "once, when the file is new), .ndjson or .jsonl"),
         [](const QString &, const QString &value, ParseState &s) {
             // Only the ending of the path is judged here. Whether --watch was given is tested
             // later, by conflict, as it may still follow on the command line.
             return parseLog(value, s.options);
         }},
        {OptionGroup::Run,
         {QLatin1String("--log-events")},
         QLatin1String("FILE"),
         none,
         QLatin1String("--watch: append a CSV row to FILE for each write and one-shot\n"
                       "read as it settles: time, item, values, status, text"),
         textInto([](ParseState &s) { return &s.options->eventsLogPath; })},
        {OptionGroup::Run,
         {QLatin1String("--json")},
         none,
         none,
         QLatin1String("print the result as one JSON object (with --watch off a\n"
                       "terminal: one NDJSON object per interval); errors as\n"
                       "{\"error\": ...}"),
         output(OutputFormat::Json),
         ReadPastErrors},
        {OptionGroup::Run,
         {QLatin1String("--csv")},
         none,
         none,
         QLatin1String("--watch off a terminal: CSV, \"time\" and one column per value"),
         output(OutputFormat::Csv)},
        {OptionGroup::Run,
         {QLatin1String("--trace")},
         none,
         none,
         QLatin1String("every frame and reply on stderr, in hex and decoded"),
         flag([](ParseState &s) { return &s.options->trace; }),
         LineOption},
        {OptionGroup::Run,
         {QLatin1String("--trace-file")},
         QLatin1String("FILE"),
         none,
         QLatin1String("the same into FILE, with the time of day"),
         textInto([](ParseState &s) { return &s.options->traceFile; }),
         LineOption},
        {OptionGroup::Run,
         {QLatin1String("--decode")},
         QLatin1String("FILE"),
         none,
         QLatin1String("read a capture back and decode it, talking to no controller:\n"
                       "a --trace-file, or the output of socat -x -v between the\n"
                       "host's port (given first: '>' goes to the controller) and\n"
                       "the controller's; with --json one object a frame: time,\n"
                       "direction, bytes, the decoded fields, a reply's outcome"),
         textInto([](ParseState &s) { return &s.options->decodePath; })},
        {OptionGroup::Run,
         {QLatin1String("--stats")},
         none,
         none,
         QLatin1String("print exchanges per second, characters moved, link use"),
         flag([](ParseState &s) { return &s.options->stats; })},

        {OptionGroup::Driver,
         {QLatin1String("--station")},
         QLatin1String("N"),
         QString::number(d.station),
         QLatin1String("station number (default %1)"),
         number(0, 255, [](ParseState &s) { return &s.options->station; }),
         LineOption},
        {OptionGroup::Driver,
         {QLatin1String("--retries")},
         QLatin1String("N"),
         QString::number(d.retries),
         QLatin1String("failed replies tolerated per request (default %1)"),
         number(0, 100, [](ParseState &s) { return &s.options->retries; }),
         LineOption},
        {OptionGroup::Driver,
         {QLatin1String("--max-units")},
         QLatin1String("N"),
         QString::number(d.maxUnits),
         QLatin1String("words or bit bytes per request, 1-127 (default %1)"),
         number(1, 127, [](ParseState &s) { return &s.options->maxUnits; }),
         LineOption},
        {OptionGroup::Driver,
         {QLatin1String("--forward")},
         none,
         onOff(d.forward),
         QLatin1String("binary forwarding frames (default %1)"),
         flag([](ParseState &s) { return &s.options->forward; }),
         LineOption},
        {OptionGroup::Driver,
         {QLatin1String("--lib")},
         QLatin1String("PATH"),
         none,
         QLatin1String(BRENLOW_HOST_LIBRARY_HELP),
         textInto([](ParseState &s) { return &s.options->libraryPath; }),
         LineOption},

        {OptionGroup::Line,
         {QLatin1String("-p"), QLatin1String("--port")},
         QLatin1String(BRENLOW_HOST_PORT_VALUE),
         none,
         QLatin1String(BRENLOW_HOST_PORT_HELP),
         [](const QString &, const QString &value, ParseState &s) {
             // Reached by --port= or by an empty argument. An empty portPath means that no port
             // was given, which parseOptions relies on when it tests --sim-arg, so storing one
             // would pass a mistyped port off as a wish for the simulator.
             if (value.isEmpty())
                 return QString::fromLatin1("--port: give a path (without --port the simulator "
                                            "is started)");
             s.options->portPath = value;
             return QString();
         },
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("-b"), QLatin1String("--baud")},
         QLatin1String("N"),
         QString::number(d.line.baud),
         QLatin1String("default %1; one of\n")
             + wrapped(supportedBaudList(), HelpWidth - HelpColumn),
         [](const QString &, const QString &value, ParseState &s) {
             return parseBaud(value, &s.options->line.baud);
         },
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--data-bits")},
         QLatin1String("N"),
         QString::number(d.line.dataBits),
         QLatin1String("5-8, default %1 (") + QString::number(ForwardDataBits)
             + QLatin1String(" with --forward)"),
         number(5, 8, [](ParseState &s) { return &s.dataBits; }),
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--parity")},
         QLatin1String("P"),
         parityName(d.line.parity),
         QLatin1String("none, even or odd; default %1 (") + parityName(ForwardParity)
             + QLatin1String(" with --forward)"),
         [](const QString &, const QString &value, ParseState &s) {
             // The parity goes through a local because the field is optional: it must stay without
             // a value unless a valid parity was given, so that readOptions can choose the default
             // by --forward. The 'N' is only a start value and is not stored on a refusal.
             char parity = 'N';
             const QString error = parseParity(value, &parity);
             if (error.isEmpty())
                 s.parity = parity;
             return error;
         },
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--stop-bits")},
         QLatin1String("N"),
         QString::number(d.line.stopBits),
         QLatin1String("1 or 2, default %1"),
         number(1, 2, [](ParseState &s) { return &s.options->line.stopBits; }),
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--timeout-ms")},
         QLatin1String("N"),
         QString::number(d.line.timeoutMs),
         QLatin1String("reply timeout, default %1"),
         number(1, 600000, Unit::Milliseconds,
                [](ParseState &s) { return &s.options->line.timeoutMs; }),
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--settle-ms")},
         QLatin1String("N"),
         none,
         QLatin1String("after a missing, short or over-long reply, send nothing until\n"
                       "the line has been quiet this long, discarding what comes; the\n"
                       "same before the next frame when a reply to a frame sent more\n"
                       "than once may answer an earlier sending, for at least as long\n"
                       "as that reply may have been late (default: the reply timeout\n"
                       "with the wire time; the host lengthens it to the delay of the\n"
                       "late replies it sees). As long as\n"
                       "the controller answers within timeout plus settle time, no\n"
                       "reply is ever taken for another frame. A settle ends, the\n"
                       "line counted noisy, when the line is not quiet within the\n"
                       "settle time plus a reply timeout per sending (at most\n"
                       "--reconnect-s more); bytes that make no reply are discarded\n"
                       "but lengthen nothing"),
         number(0, 600000, Unit::Milliseconds,
                [](ParseState &s) { return &s.options->line.settleMs; }),
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--late-watch-ms")},
         QLatin1String("N"),
         none,
         QLatin1String("the late window: after a reply timeout with no resend to\n"
                       "follow, and before exiting after one, the line must be quiet\n"
                       "this long before the next frame; a late reply seen raises the\n"
                       "reply timeout above its delay and ends the run with a hint\n"
                       "naming it. While the controller is not answering, a reply\n"
                       "counts only after the line stayed quiet this long after it\n"
                       "(default: 5000, or three reply timeouts when longer, at most\n"
                       "--reconnect-s; 0: no watch)"),
         number(0, 600000, Unit::Milliseconds,
                [](ParseState &s) { return &s.options->line.lateWatchMs; }),
         LineOption},
        {OptionGroup::Line,
         {QLatin1String("--reconnect-s")},
         QLatin1String("N"),
         QString::number(d.reconnectS),
         QLatin1String("without --watch, give up when a lost port has not returned\n"
                       "within N seconds (default %1)"),
         number(0, 86400, Unit::Seconds, [](ParseState &s) { return &s.options->reconnectS; }),
         LineOption},

        {OptionGroup::Simulator,
         {QLatin1String("--sim")},
         QLatin1String("PATH"),
         none,
         QLatin1String("simulator program (default: brenlow-sim beside the program)"),
         textInto([](ParseState &s) { return &s.options->simPath; })},
        {OptionGroup::Simulator,
         {QLatin1String("--sim-arg")},
         QLatin1String("ARG"),
         none,
         QLatin1String("pass ARG to the simulator, e.g. --sim-arg=--preload=D:100=7"),
         [](const QString &, const QString &value, ParseState &s) {
             // Each --sim-arg adds one argument, unsplit and in the order given. It may start with
             // dashes, since ArgumentReader::value takes the next argument without looking at it:
             // --sim-arg --preload=D:100=7 works as well as the form with an equals sign.
             s.options->simArgs.append(value);
             return QString();
         },
         Repeatable},

        {OptionGroup::Program,
         {QLatin1String("--list-ports")},
         none,
         none,
         QLatin1String("the serial ports of this machine, one a line"),
         flag([](ParseState &s) { return &s.options->listPorts; })},
        {OptionGroup::Program,
         {QLatin1String("-V"), QLatin1String("--version")},
         none,
         none,
         QLatin1String("the host's version and the driver library it loads"),
         flag([](ParseState &s) { return &s.options->version; })},
        {OptionGroup::Program,
         {QLatin1String("-h"), QLatin1String("--help")},
         none,
         none,
         QLatin1String("this text"),
         flag([](ParseState &s) { return &s.options->help; })},
    };
}

} // namespace

const std::vector<OptionEntry> &optionTable()
{
    // Built on the first call and unchanged after it, so pointers to its rows stay valid.
    // readArgument needs that: it knows a repeated option by the address of its row, which also
    // makes -p and --port count as the same option.
    static const std::vector<OptionEntry> table = buildTable();
    return table;
}

const OptionEntry *findOption(const QString &name)
{
    return findRow(optionTable(), name);
}

} // namespace host

#include "host/cli/options.h"

#include "host/platform/platform_names.h"
#include "host/cli/screen_file.h"
#include "host/model/statuses.h"

namespace host {

namespace {

// Reads the arguments one by one; an option's value is the next argument or
// follows "=" in the same one.
class ArgumentReader
{
public:
    ArgumentReader(int argc, char **argv) : argc_(argc), argv_(argv) {}

    bool next(QString *name)
    {
        if (pos_ >= argc_)
            return false;
        const QString arg = QString::fromLocal8Bit(argv_[pos_++]);
        const int eq = arg.startsWith(QLatin1String("--")) ? arg.indexOf(QLatin1Char('=')) : -1;
        if (eq > 0) {
            *name = arg.left(eq);
            inlineValue_ = arg.mid(eq + 1);
            hasInline_ = true;
        } else {
            *name = arg;
            hasInline_ = false;
        }
        return true;
    }

    bool value(QString *out)
    {
        if (hasInline_) {
            *out = inlineValue_;
            hasInline_ = false;
            return true;
        }
        if (pos_ >= argc_)
            return false;
        *out = QString::fromLocal8Bit(argv_[pos_++]);
        return true;
    }

    bool hasInlineValue() const { return hasInline_; }

private:
    int argc_;
    char **argv_;
    int pos_ = 1;
    QString inlineValue_;
    bool hasInline_ = false;
};

QString badNumber(const QString &option, const QString &text, qint64 minimum, qint64 maximum)
{
    return QString::fromLatin1("%1: '%2' is not a number from %3 to %4")
        .arg(option, text, QString::number(minimum), QString::number(maximum));
}

QString numberOption(const QString &option, const QString &text, qint64 minimum, qint64 maximum,
                     int *out)
{
    qint64 v = 0;
    if (!parseNumber(text, minimum, maximum, &v))
        return badNumber(option, text, minimum, maximum);
    *out = int(v);
    return QString();
}

// "TEXT/FORMAT": the text before the slash, and the format it names for the
// area (its default when none is given).
QString splitFormat(const QString &text, QString *rest, QString *format)
{
    const int slash = text.indexOf(QLatin1Char('/'));
    *rest = slash < 0 ? text : text.left(slash);
    *format = slash < 0 ? QString() : text.mid(slash + 1);
    return slash >= 0 && format->isEmpty() ? QString::fromLatin1("no format after '/'") : QString();
}

QString applyFormat(const AreaSpec &area, const QString &name, ValueFormat *format)
{
    *format = defaultFormat(area);
    return name.isEmpty() ? QString() : parseFormat(area, name, format);
}

QString fieldCount(const QString &text, int fields, const char *shape)
{
    return QString::fromLatin1("'%1' has %2 field%3 separated by ':'; give %4")
        .arg(text)
        .arg(fields)
        .arg(QLatin1String(fields == 1 ? "" : "s"), QLatin1String(shape));
}

} // namespace

// AREA:ADDRESS:COUNT[/FORMAT], the whole variable inside the area.
QString parseVar(const QString &option, const QString &text, VarSpec *var)
{
    const char *shape = "AREA:ADDRESS:COUNT[/FORMAT]";
    QString place;
    QString format;
    QString error = splitFormat(text, &place, &format);
    const QStringList fields = place.split(QLatin1Char(':'));
    if (error.isEmpty() && fields.size() != 3)
        error = fieldCount(place, fields.size(), shape);
    if (error.isEmpty())
        error = parseLocation(fields.at(0) + QLatin1Char(':') + fields.at(1), &var->location);
    const AreaSpec *area = var->location.area;
    if (error.isEmpty())
        error = parseCount(*area, fields.at(2), &var->count);
    if (error.isEmpty())
        error = applyFormat(*area, format, &var->format);
    if (error.isEmpty())
        error = checkWholeValues(*area, var->format, unitsOfCount(*area, var->count));
    if (error.isEmpty())
        error =
            checkFits(var->location, unitsOfCount(*area, var->count), countText(*area, var->count));
    return error.isEmpty() ? error : option + QLatin1String(": ") + error;
}

// AREA:ADDRESS[/FORMAT]=V1,V2,...
QString parseWrite(const QString &option, const QString &text, WriteSpec *write)
{
    const char *shape = "AREA:ADDRESS[/FORMAT]=V1,V2,...";
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return QString::fromLatin1("%1: '%2' is not %3").arg(option, text, QLatin1String(shape));
    QString place;
    QString format;
    QString error = splitFormat(text.left(eq), &place, &format);
    const QStringList fields = place.split(QLatin1Char(':'));
    if (error.isEmpty() && fields.size() != 2)
        error = fieldCount(place, fields.size(), shape);
    if (error.isEmpty())
        error = parseLocation(place, &write->location);
    const AreaSpec *area = write->location.area;
    if (error.isEmpty())
        error = applyFormat(*area, format, &write->format);
    if (error.isEmpty())
        error = parseFormattedValues(*area, write->format, text.mid(eq + 1), &write->values);
    if (error.isEmpty()) {
        const qint64 units = qint64(write->values.size());
        const int perValue = unitsPerValue(*area, write->format);
        error = checkFits(
            write->location, units,
            QString::fromLatin1(units / perValue == 1 ? "%1 value" : "%1 values")
                    .arg(units / perValue)
                + (perValue > 1 ? QString::fromLatin1(" (%1 words)").arg(units) : QString()));
    }
    if (error.isEmpty() && !takesDeviceWrite(*area))
        error = QString::fromLatin1("area %1 holds the controller's inputs and takes no device "
                                    "write")
                    .arg(QLatin1String(area->name));
    return error.isEmpty() ? error : option + QLatin1String(": ") + error;
}

namespace {

QString parseParity(const QString &text, char *parity)
{
    const QString p = text.toLower();
    if (p == QLatin1String("none") || p == QLatin1String("n"))
        *parity = 'N';
    else if (p == QLatin1String("even") || p == QLatin1String("e"))
        *parity = 'E';
    else if (p == QLatin1String("odd") || p == QLatin1String("o"))
        *parity = 'O';
    else
        return QString::fromLatin1("--parity: '%1' is not none, even or odd").arg(text);
    return QString();
}

const char *const flagOptions[] = {"--forward", "--watch", "--json", "--csv",    "--trace",
                                   "--stats",   "--help",  "-h",     "--version"};

const char *const valueOptions[] = {
    "--lib",      "--port",      "--sim",        "--sim-arg",    "--baud",      "--data-bits",
    "--parity",   "--stop-bits", "--timeout-ms", "--station",    "--retries",   "--max-units",
    "--cycles",   "--var",       "--read-once",  "--write",      "--settle-ms", "--reconnect-s",
    "--interval", "--log",       "--screen",     "--trace-file", "--decode"};

template <size_t N>
bool isOneOf(const QString &name, const char *const (&names)[N])
{
    for (const char *known : names) {
        if (name == QLatin1String(known))
            return true;
    }
    return false;
}

bool isFlag(const QString &name)
{
    return isOneOf(name, flagOptions);
}

void setFlag(const QString &name, Options *o)
{
    if (name == QLatin1String("--forward"))
        o->forward = true;
    else if (name == QLatin1String("--watch"))
        o->watch = true;
    else if (name == QLatin1String("--json"))
        o->json = true;
    else if (name == QLatin1String("--trace"))
        o->trace = true;
    else if (name == QLatin1String("--csv"))
        o->csv = true;
    else if (name == QLatin1String("--stats"))
        o->stats = true;
    else if (name == QLatin1String("--version"))
        o->version = true;
    else
        o->help = true;
}

// The log's format from its extension.
QString parseLog(const QString &path, Options *o)
{
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".csv")))
        o->logFormat = RecordFormat::Csv;
    else if (lower.endsWith(QLatin1String(".ndjson")) || lower.endsWith(QLatin1String(".jsonl")))
        o->logFormat = RecordFormat::Ndjson;
    else
        return QString::fromLatin1("--log: '%1' names no known log format: end it in .csv, "
                                   ".ndjson or .jsonl")
            .arg(path);
    o->logPath = path;
    return QString();
}

// Which framing settings the user gave, so --forward changes only the others.
struct FramingGiven
{
    bool dataBits = false;
    bool parity = false;
};

QString valueOption(const QString &name, const QString &value, Options *o, FramingGiven *given)
{
    qint64 v = 0;
    if (name == QLatin1String("--lib"))
        o->libraryPath = value;
    else if (name == QLatin1String("--port")) {
        if (value.isEmpty())
            return QString::fromLatin1("--port: give a path (without --port the simulator is "
                                       "started)");
        o->portPath = value;
        o->portGiven = true;
    } else if (name == QLatin1String("--sim"))
        o->simPath = value;
    else if (name == QLatin1String("--sim-arg"))
        o->simArgs.append(value);
    else if (name == QLatin1String("--baud")) {
        if (!parseNumber(value, 1, 4000000, &v) || !isSupportedBaud(v))
            return QString::fromLatin1("--baud: '%1' is not a supported rate (rates: %2)")
                .arg(value, supportedBaudList());
        o->line.baud = int(v);
    } else if (name == QLatin1String("--data-bits")) {
        given->dataBits = true;
        return numberOption(name, value, 5, 8, &o->line.dataBits);
    } else if (name == QLatin1String("--parity")) {
        given->parity = true;
        return parseParity(value, &o->line.parity);
    } else if (name == QLatin1String("--stop-bits")) {
        return numberOption(name, value, 1, 2, &o->line.stopBits);
    } else if (name == QLatin1String("--timeout-ms")) {
        return numberOption(name, value, 1, 600000, &o->line.timeoutMs);
    } else if (name == QLatin1String("--settle-ms")) {
        return numberOption(name, value, 0, 600000, &o->line.settleMs);
    } else if (name == QLatin1String("--reconnect-s")) {
        return numberOption(name, value, 0, 86400, &o->reconnectS);
    } else if (name == QLatin1String("--station")) {
        return numberOption(name, value, 0, 255, &o->station);
    } else if (name == QLatin1String("--retries")) {
        return numberOption(name, value, 0, 100, &o->retries);
    } else if (name == QLatin1String("--max-units")) {
        return numberOption(name, value, 1, 127, &o->maxUnits);
    } else if (name == QLatin1String("--cycles")) {
        o->cyclesGiven = true;
        return numberOption(name, value, 0, 1000000, &o->cycles);
    } else if (name == QLatin1String("--interval")) {
        o->intervalGiven = true;
        return numberOption(name, value, 10, 3600000, &o->intervalMs);
    } else if (name == QLatin1String("--log")) {
        return parseLog(value, o);
    } else if (name == QLatin1String("--var")) {
        o->vars.push_back(VarSpec());
        return parseVar(name, value, &o->vars.back());
    } else if (name == QLatin1String("--read-once")) {
        o->onceReads.push_back(VarSpec());
        return parseVar(name, value, &o->onceReads.back());
    } else if (name == QLatin1String("--write")) {
        o->writes.push_back(WriteSpec());
        return parseWrite(name, value, &o->writes.back());
    } else if (name == QLatin1String("--screen")) {
        return loadScreen(value, o);
    } else if (name == QLatin1String("--trace-file")) {
        o->traceFile = value;
    } else if (name == QLatin1String("--decode")) {
        o->decodePath = value;
    }
    return QString();
}

} // namespace

QString readOptions(int argc, char **argv, Options *options)
{
    Options &o = *options;
    FramingGiven given;
    ArgumentReader reader(argc, argv);
    QString name;
    while (reader.next(&name)) {
        if (isFlag(name)) {
            if (reader.hasInlineValue())
                return QString::fromLatin1("%1 takes no value").arg(name);
            setFlag(name, &o);
            continue;
        }
        if (!name.startsWith(QLatin1String("--")))
            return QString::fromLatin1("unexpected argument '%1' (see --help)").arg(name);
        if (!isOneOf(name, valueOptions))
            return QString::fromLatin1("unknown option '%1' (see --help)").arg(name);
        QString value;
        if (!reader.value(&value))
            return QString::fromLatin1("%1 needs a value (see --help)").arg(name);
        const QString error = valueOption(name, value, &o, &given);
        if (!error.isEmpty())
            return error;
    }
    // Forwarding frames are binary: eight data bits, no parity unless asked.
    if (o.forward) {
        if (!given.dataBits)
            o.line.dataBits = 8;
        if (!given.parity)
            o.line.parity = 'N';
    }
    return QString();
}

QString parseOptions(int argc, char **argv, Options *options)
{
    Options &o = *options;
    const QString error = readOptions(argc, argv, options);
    if (!error.isEmpty() || o.help || o.version)
        return error;
    if (!o.decodePath.isEmpty()) {
        if (!o.vars.empty() || !o.writes.empty() || !o.onceReads.empty() || o.portGiven || o.trace
            || !o.traceFile.isEmpty() || o.watch || o.json || o.csv || o.stats)
            return QString::fromLatin1("--decode reads a capture back and talks to no "
                                       "controller: give it alone");
        return QString();
    }
    if (o.vars.empty() && o.writes.empty() && o.onceReads.empty())
        return QString::fromLatin1("nothing to do: give --var, --write or --read-once "
                                   "(see --help)");
    if (!o.portPath.isEmpty() && !o.simArgs.isEmpty())
        return QString::fromLatin1("--sim-arg applies only to the simulator started "
                                   "without --port");
    if (o.watch && !o.cyclesGiven)
        o.cycles = 0;
    return QString();
}

QString conflict(const Options &o, bool stdoutIsTerminal, bool stderrIsTerminal)
{
    if (o.json && o.csv)
        return QString::fromLatin1("--json and --csv both name the output format: give one");
    if (!o.watch) {
        if (o.csv)
            return QString::fromLatin1("--csv is the record format of --watch; a single run "
                                       "reports as a table or with --json");
        if (!o.logPath.isEmpty())
            return QString::fromLatin1("--log keeps the records of --watch: give --watch");
        if (o.intervalGiven)
            return QString::fromLatin1("--interval paces --watch: give --watch");
    }
    if (o.watch && o.trace && stdoutIsTerminal && stderrIsTerminal)
        return QString::fromLatin1("--trace on the terminal would break up the live table of "
                                   "--watch: send stderr elsewhere (2>trace.txt)");
    return QString();
}

RecordFormat pipeFormat(const Options &o)
{
    if (o.json)
        return RecordFormat::Ndjson;
    return o.csv ? RecordFormat::Csv : RecordFormat::Plain;
}

namespace {

// The text in lines of at most `width` characters, each indented by `indent`.
QString wrapped(const QString &text, int indent, int width)
{
    QString out;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '))) {
        if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
            out += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QString::fromLatin1(" ")) + word;
    }
    return out + QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
}

} // namespace

QString usageText()
{
    return QString::fromLatin1(
               "Usage: brenlow-host [options]\n"
               "Stand-in HMI runtime: loads libbrenlow at run time, hands it a screen's "
               "variables,\n"
               "runs the communication loop over a serial port and reads and writes values.\n"
               "\n"
               "Screen and requests (repeatable; area names in either case; addresses in the\n"
               "area's own text: octal for X/Y, from 8000 for SM/SD, from 200 for CV32):\n"
               "  --var AREA:ADDRESS:COUNT[/FORMAT]\n"
               "                    screen variable read cyclically; COUNT in bits, words, or\n"
               "                    for CV32 16-bit words (two per counter)\n"
               "  --write AREA:ADDRESS[/FORMAT]=V1,...\n"
               "                    device write, values read in the format: bits 0/1, words\n"
               "                    0-65535, CV32 32-bit counters (default u16, u32 for CV32)\n"
               "  --read-once AREA:ADDRESS:COUNT[/FORMAT]  one-shot read, COUNT as for --var\n"
               "  --screen FILE     the items of a screen file, one a line: var ARG [NAME],\n"
               "                    write ARG, read-once ARG (ARG as the option takes it,\n"
               "                    NAME a label for the table, JSON, CSV and logs); # starts a\n"
               "                    comment; combines with the options above\n"
               "\n"
               "Formats (after the count; default u16 for words, u32 for CV32; bits show 0/1):\n"
               "  u16 s16 hex       each word unsigned, signed, or as 0x1234\n"
               "  u32 s32 float     two words per value, low word first (as CV32 is kept):\n"
               "                    unsigned, signed, IEEE-754 single; the count must be even\n"
               "  CV32 takes u32, s32 or hex; bit areas take none\n"
               "\n"
               "Run:\n"
               "  --cycles N        full read cycles before the end (default 1); with --watch,\n"
               "                    stop after N redraws or records (default: no end)\n"
               "  --watch           run until interrupted: a live table on a terminal, else one\n"
               "                    record per interval on stdout (plain lines, --csv, --json)\n"
               "  --interval MS     --watch: one redraw or record per MS ms at most (default "
               "1000)\n"
               "  --log FILE        --watch: append the records to FILE as well: .csv (header\n"
               "                    once, when the file is new), .ndjson or .jsonl\n"
               "  --json            print the result as one JSON object (with --watch off a\n"
               "                    terminal: one NDJSON object per interval); errors as\n"
               "                    {\"error\": ...}\n"
               "  --csv             --watch off a terminal: CSV, \"time\" and one column per "
               "value\n"
               "  --trace           every frame and reply on stderr, in hex and decoded\n"
               "  --trace-file FILE the same into FILE, with the time of day\n"
               "  --decode FILE     read a capture back and decode it, talking to no controller:\n"
               "                    a --trace-file, or the output of socat -x -v between the\n"
               "                    host's port (given first: '>' goes to the controller) and\n"
               "                    the controller's\n"
               "  --stats           print exchanges per second, characters moved, link use\n"
               "\n"
               "Driver settings:\n"
               "  --station N       station number (default 0)\n"
               "  --retries N       failed replies tolerated per request (default 2)\n"
               "  --max-units N     words or bit bytes per request, 1-127 (default 32)\n"
               "  --forward         binary forwarding frames (default off)\n"
               "  --lib PATH        driver library (default: " BRENLOW_HOST_LIBRARY_NAME
               " beside the program)\n"
               "\n"
               "Serial line:\n" BRENLOW_HOST_PORT_HELP "  --baud N          default 9600; one of\n")
        + wrapped(supportedBaudList(), 20, 80)
        + QString::fromLatin1(
               "  --data-bits N     5-8, default 7 (8 with --forward)\n"
               "  --parity P        none, even or odd; default even (none with --forward)\n"
               "  --stop-bits N     1 or 2, default 1\n"
               "  --timeout-ms N    reply timeout, default 1000\n"
               "  --settle-ms N     after a missing, short or over-long reply, send nothing until\n"
               "                    the line has been quiet this long, discarding what comes; the\n"
               "                    same before the next frame when a reply to a frame sent more\n"
               "                    than once may answer an earlier sending, for at least as long\n"
               "                    as that reply may have been late (default: the reply timeout\n"
               "                    with the wire time; the host lengthens it to the delay of the\n"
               "                    late answers it sees). As long as\n"
               "                    the controller answers within timeout plus settle time, no\n"
               "                    reply is ever taken for another frame\n"
               "  --reconnect-s N   without --watch, give up when a lost port has not returned\n"
               "                    within N seconds (default 10)\n"
               "\n" BRENLOW_HOST_SIM_HEADING
               "  --sim PATH        simulator program (default: brenlow-sim beside the program)\n"
               "  --sim-arg ARG     pass ARG to the simulator, e.g. --sim-arg=--preload=D:100=7\n"
               "\n"
               "  --version         the host's version and the driver library it loads\n"
               "  -h, --help        this text\n"
               "\n")
        + statusCodesHelp()
        + QString::fromLatin1(
               "\n"
               "Large writes and one-shot reads are handed to the driver in batches as its\n"
               "request lists drain, so none is dropped for want of room.\n"
               "\n"
               "Exit status: 0 all requests accepted; 1 a request failed or was dropped, the\n"
               "port did not return in time, or (with --watch) the port was lost; 2 usage error\n"
               "or a request the driver refused. A watch ended by Ctrl-C, SIGTERM or a closed\n"
               "pipe follows the same rule.\n"
               "\n"
               "Examples:\n" BRENLOW_HOST_FIRST_EXAMPLE
               "  brenlow-host --port " BRENLOW_HOST_PORT_EXAMPLE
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
}

} // namespace host

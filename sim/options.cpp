/*
 * Turns the command line into an Options struct, driven by one table that serves both parsing and
 * --help. parseOptions takes the arguments in order; for each, parseArgument splits off a value,
 * finds the table entry and runs its apply function, which checks the value and stores it through
 * ParseState. Once the arguments are in, checkOptions judges their combinations and fills in
 * settings that depend on others, so it does not matter there which option came first. Errors
 * travel as strings, empty meaning success, and the first one ends the parsing.
 */
#include "sim/options.h"

#include "sim/area_map.h"
#include "sim/serial_link.h"

#include <cctype>
#include <cstdio>
#include <functional>

namespace sim {

namespace {

// What parsing has seen so far: the options, whether --help or --version
// came, and which settings of --port were given, so that --forward changes
// only the others and --pty can refuse them.
struct ParseState
{
    // The caller's struct, not owned. Values are written into it as they are parsed, so after an
    // error it may be partly filled.
    Options *options;
    bool help = false;
    bool version = false;
    std::string firstPortSetting; // the first on the command line
    // Kept apart from the value itself, because a given value may equal the default: --data-bits 7
    // with --forward has to stay 7.
    bool dataBitsGiven = false;
    bool parityGiven = false;
};

// Empty when the value was taken, else what is wrong with it.
using Apply = std::function<std::string(const std::string &name, const std::string &value,
                                        ParseState &state)>;

// The order here has no effect on --help, which follows Groups. A new group needs a row there too,
// or usage() never prints its options.
enum class Group { Line, Protocol, Faults, Pacing, Cues, Other };

struct OptionEntry
{
    // Options of one group are printed in their table order, even if other groups' entries stand
    // between them.
    Group group;
    std::vector<std::string> names; // as typed: "-h", "--help"
    // Also steers the parsing: when it is not empty, parseArgument demands a value and may consume
    // the next argument for it.
    std::string valueName;          // empty: a flag, which takes no value
    std::string help;               // the lines of its help column
    // Called once per appearance on the command line, so a repeated option either overwrites its
    // field or, for the preload lists, adds to it.
    Apply apply;
    bool portSetting = false; // a setting of --port, refused with --pty
};

// Where --help lists a group: its heading, and a note after its options.
struct GroupText
{
    Group group;
    const char *heading;
    const char *note;
};

const GroupText Groups[] = {
    {Group::Line, "Line:\n",
     "  A frame left unfinished for 100 ms, or when the other side closes, is discarded;\n"
     "  bytes that start no frame are ignored. Both are reported on stderr.\n"},
    {Group::Protocol, "Protocol and memory:\n", ""},
    {Group::Faults, "Fault injection (replies are counted together, ACK and NAK included):\n", ""},
    {Group::Pacing, "Line pacing:\n", ""},
    {Group::Cues, "Cues and stamps:\n", ""},
    {Group::Other, "Other:\n", ""},
};

const char Synopsis[] =
    "Usage: brenlow-sim (--pty [--link PATH] | --port PATH [--baud N] [--data-bits N]\n"
    "                   [--parity P] [--stop-bits N]) [options]\n"
    "A controller that answers the driver's frames.\n"
    "\n";

const char Examples[] =
    "\n"
    "Examples:\n"
    "  brenlow-sim --pty --link /tmp/ttyPLC --preload D:100=4660,43981,M:13=1\n"
    "      D 100 = 4660, D 101 = 43981 and M 13 on, on a pseudo-terminal linked\n"
    "      at /tmp/ttyPLC (brenlow-host --port /tmp/ttyPLC --var D:100:2)\n"
    "  brenlow-sim --port /dev/ttyUSB0 --baud 19200 --forward --dump memory.json\n"
    "      forwarding frames on a serial device at 19200 8N1, memory kept in memory.json\n"
    "  brenlow-sim --pty --line-baud 9600 --drop-every 5 --verbose\n"
    "      replies at the pace of a 9600 baud line, every 5th left out, frames logged\n";

// The column where an option's help begins.
const size_t HelpColumn = 24;

// Accepts plain decimal digits only, so a sign, a space or a hex prefix is refused. *value is
// written on success alone.
bool parseNumber(const std::string &text, unsigned long long largest, unsigned long long *value)
{
    // Ten characters are enough for 4294967295 and cannot overflow v. Leading zeros count towards
    // the ten, so an eleven-character 00000000005 is refused.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > largest)
        return false;
    *value = v;
    return true;
}

// The bound for options with no tighter limit of their own. It has ten digits, as many as
// parseNumber lets through.
const unsigned Largest = 0xFFFFFFFFu;

// A whole number from smallest to largest into field(state).
template <typename Number, typename Field>
Apply number(Number smallest, Number largest, Field field)
{
    // Captures by value, since the bounds and field must outlive this call: the table keeps the
    // returned function. For --data-bits with bounds 5 and 8, the text 9 fails in parseNumber and
    // 4 fails the comparison with smallest; both give the same message.
    return [=](const std::string &name, const std::string &value, ParseState &state) {
        unsigned long long v = 0;
        if (!parseNumber(value, static_cast<unsigned long long>(largest), &v)
            || v < static_cast<unsigned long long>(smallest))
            return name + ": '" + value + "' is not a number from " + std::to_string(smallest)
                + " to " + std::to_string(largest);
        *field(state) = static_cast<Number>(v);
        return std::string();
    };
}

// A path, not empty, into field(state).
template <typename Field>
Apply path(Field field)
{
    // Only emptiness is checked, as --dump= would give. Whether the path can be opened or created
    // shows later, when it is used.
    return [=](const std::string &name, const std::string &value, ParseState &state) {
        if (value.empty())
            return name + ": the path is empty";
        *field(state) = value;
        return std::string();
    };
}

template <typename Field>
Apply flag(Field field)
{
    // Name and value are unused: parseArgument has already refused a value typed after a flag.
    // Giving a flag twice changes nothing.
    return [=](const std::string &, const std::string &, ParseState &state) {
        *field(state) = true;
        return std::string();
    };
}

// Units and values as --preload takes them, appended to field(state).
template <typename Field>
Apply preloads(Field field)
{
    // The parser's error speaks of the item alone, so the option's name is put in front; --preload
    // and --ramp share this code.
    return [=](const std::string &name, const std::string &value, ParseState &state) {
        std::string error;
        if (!parsePreloads(value, field(state), &error))
            return name + ": " + error;
        return std::string();
    };
}

std::string applyBaud(const std::string &, const std::string &value, ParseState &state)
{
    unsigned long long baud = 0;
    // Parsing against Largest makes the cast to unsigned lossless. A well-formed number can still
    // be no usable rate, which speedOf reports as B0.
    if (!parseNumber(value, Largest, &baud) || speedOf(unsigned(baud)) == B0)
        return "--baud: '" + value + "' is not a supported rate (" + supportedBauds() + ")";
    state.options->baud = unsigned(baud);
    return std::string();
}

std::string applyParity(const std::string &, const std::string &value, ParseState &state)
{
    // A lower-case copy makes the match ignore case, so E, e and Even all select even parity,
    // while the error still quotes the value as typed. The cast to unsigned char is needed because
    // tolower is undefined for other negative values than EOF.
    std::string p;
    for (char c : value)
        p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char &parity = state.options->portFormat.parity;
    if (p == "none" || p == "n")
        parity = 'N';
    else if (p == "even" || p == "e")
        parity = 'E';
    else if (p == "odd" || p == "o")
        parity = 'O';
    else
        return "--parity: '" + value + "' is not none, even or odd";
    // Reached only with a valid value; from here on --forward leaves the parity alone.
    state.parityGiven = true;
    return std::string();
}

std::string applyLineFormat(const std::string &, const std::string &value, ParseState &state)
{
    // Fills lineFormat, which times the paced replies, and not portFormat, with which a real
    // device is opened. That is why it does not count as a --port setting and may be used with
    // --pty.
    if (!parseLineFormat(value, &state.options->lineFormat))
        return "--line-format: '" + value
            + "' is not data bits 5-8, parity N, E or O, stop bits 1 or 2 (e.g. 7E1)";
    return std::string();
}

const std::vector<OptionEntry> &optionTable()
{
    // Built on the first call and kept for the rest of the run, so the entry pointers that
    // findOption returns stay valid.
    static const std::vector<OptionEntry> table = {
        {Group::Line,
         {"--pty"},
         "",
         "create a pseudo-terminal; its path is the first line of stdout",
         flag([](ParseState &s) { return &s.options->pty; })},
        {Group::Line,
         {"--link"},
         "PATH",
         "with --pty: also a symlink to it at PATH, removed on exit",
         path([](ParseState &s) { return &s.options->link; })},
        {Group::Line,
         {"--port"},
         "PATH",
         "open an existing serial device (or a pty) in raw mode, for\n"
         "this program alone (refused while another program has it)",
         path([](ParseState &s) { return &s.options->port; })},
        {Group::Line,
         {"--baud"},
         "N",
         "with --port: 1200, 2400, 4800, 9600, 19200, 38400, 57600,\n"
         "115200, 230400, 460800 or 921600 (default 9600)",
         applyBaud,
         true},
        {Group::Line,
         {"--data-bits"},
         "N",
         "with --port: 5-8 (default 7, 8 with --forward)",
         [](const std::string &name, const std::string &value, ParseState &state) {
             // Plain number() cannot record that the option was given, hence this wrapper. Setting
             // the mark before the check does no harm, because a bad value ends the parsing.
             state.dataBitsGiven = true;
             // Builds the checking function and calls it at once with the same arguments, so range
             // and message match the other numeric options.
             return number(5, 8, [](ParseState &s) { return &s.options->portFormat.dataBits; })(
                 name, value, state);
         },
         true},
        {Group::Line,
         {"--parity"},
         "P",
         "with --port: none, even or odd (default even, none with\n"
         "--forward)",
         applyParity,
         true},
        {Group::Line,
         {"--stop-bits"},
         "N",
         "with --port: 1 or 2 (default 1)\n"
         "A pseudo-terminal has no speed or character format: these\n"
         "four are refused with --pty (--line-baud paces replies there)",
         number(1, 2, [](ParseState &s) { return &s.options->portFormat.stopBits; }),
         true},
        {Group::Line,
         {"--exit-on-hangup"},
         "",
         "exit once the other side of the line has closed\n"
         "(default: keep serving until SIGINT/SIGTERM)",
         flag([](ParseState &s) { return &s.options->exitOnHangup; })},
        {Group::Protocol,
         {"--forward"},
         "",
         "expect binary forwarding frames (default: ASCII frames)",
         flag([](ParseState &s) { return &s.options->forward; })},
        {Group::Protocol,
         {"--preload"},
         "AREA:ADDRESS=V[,V...][,AREA:ADDRESS=V...]",
         "preset units, address in the area's own text (octal X/Y,\n"
         "SM/SD from 8000, CV32 from 200), decimal values (bits 0/1,\n"
         "words 0-65535, CV32 counters 32 bits); a bare V sets the unit\n"
         "after the one before it; repeatable (default: all memory 0)",
         preloads([](ParseState &s) { return &s.options->preloads; })},
        {Group::Protocol,
         {"--dump"},
         "FILE",
         "keep FILE holding the non-zero memory as JSON, rewritten\n"
         "after every write or force (default: none)",
         path([](ParseState &s) { return &s.options->dump; })},
        {Group::Protocol,
         {"--ramp"},
         "AREA:ADDRESS=STEP[,...]",
         "add STEP (modulo 65536: 65535 is -1) to the word every\n"
         "--ramp-ms, a value that drifts by itself; word areas only,\n"
         "not CV32; repeatable (default: none)",
         preloads([](ParseState &s) { return &s.options->ramps; })},
        {Group::Protocol,
         {"--ramp-ms"},
         "N",
         "the ramp's period, 1 or more (default 100)",
         number(1u, Largest, [](ParseState &s) { return &s.options->rampMs; })},
        {Group::Faults,
         {"--drop-every"},
         "N",
         "leave every Nth reply unsent (default 0: never)",
         number(0u, Largest, [](ParseState &s) { return &s.options->faults.dropEvery; })},
        {Group::Faults,
         {"--corrupt-every"},
         "N",
         "spoil the checksum of every Nth reply; an ACK or NAK byte is\n"
         "sent complemented (default 0: never)",
         number(0u, Largest, [](ParseState &s) { return &s.options->faults.corruptEvery; })},
        {Group::Faults,
         {"--delay-ms"},
         "N",
         "wait N ms before each reply (default 0)",
         number(0u, Largest, [](ParseState &s) { return &s.options->faults.delayMs; })},
        {Group::Faults,
         {"--noise-ms"},
         "N",
         "send a stray byte (0x7F, part of no frame) every N ms,\n"
         "between replies (default 0: never)",
         number(0u, Largest, [](ParseState &s) { return &s.options->noiseMs; })},
        {Group::Faults,
         {"--noise-for-ms"},
         "N",
         "with --noise-ms: stop the noise N ms after the start\n"
         "(default 0: never)",
         number(0u, Largest, [](ParseState &s) { return &s.options->noiseForMs; })},
        {Group::Faults,
         {"--freeze-for-ms"},
         "N",
         "freeze for N ms: read nothing from the line, then answer\n"
         "every frame that came meanwhile at once, as a controller\n"
         "that was stopped and resumes (default 0: never)",
         number(0u, Largest, [](ParseState &s) { return &s.options->freezeForMs; })},
        {Group::Faults,
         {"--freeze-after-ms"},
         "N",
         "with --freeze-for-ms: begin the freeze N ms after the start\n"
         "(default 0)",
         number(0u, Largest, [](ParseState &s) { return &s.options->freezeAfterMs; })},
        {Group::Pacing,
         {"--line-baud"},
         "N",
         "answer like a line of N baud: wait for each request's wire\n"
         "time, send the reply a character at a time (default 0: off)",
         number(0u, Largest, [](ParseState &s) { return &s.options->lineBaud; })},
        {Group::Pacing,
         {"--line-format"},
         "F",
         "character format for --line-baud: 7E1 or 8N1, or any\n"
         "[5-8][NEO][12] (default 7E1)",
         applyLineFormat},
        {Group::Cues,
         {"--control"},
         "PATH",
         "make a FIFO at PATH (refused if PATH exists; removed on exit)\n"
         "and take lines from it, each AREA:ADDRESS=V[,V...] as\n"
         "--preload takes them: the units set between replies; a bad\n"
         "line is said on stderr and changes nothing (default: none)",
         path([](ParseState &s) { return &s.options->control; })},
        {Group::Cues,
         {"--stamps"},
         "FILE",
         "write a line at each reply's end, 'reply MONO REAL', and at\n"
         "each --control change, 'set MONO REAL ITEMS': CLOCK_MONOTONIC\n"
         "and CLOCK_REALTIME in seconds with 9 decimals (default: none)",
         path([](ParseState &s) { return &s.options->stamps; })},
        {Group::Other,
         {"--verbose"},
         "",
         "log received and sent frames to stderr",
         flag([](ParseState &s) { return &s.options->verbose; })},
        {Group::Other, {"-h", "--help"}, "", "show this text", flag([](ParseState &s) {
             // Stored in ParseState rather than in Options: it only tells parseOptions to stop and
             // print.
             return &s.help;
         })},
        {Group::Other, {"--version"}, "", "show the version", flag([](ParseState &s) {
             return &s.version;
         })},
    };
    return table;
}

const OptionEntry *findOption(const std::string &name)
{
    for (const OptionEntry &entry : optionTable()) {
        for (const std::string &known : entry.names) {
            // The whole name has to match, so an abbreviation such as --verb is unknown. The
            // caller must already have cut off any =value part.
            if (name == known)
                return &entry;
        }
    }
    return nullptr;
}

// An option's lines in --help: its names and value, then its help at the
// column, on the next line when the names reach it.
std::string optionHelp(const OptionEntry &entry)
{
    // Two leading spaces count towards the width: for --link PATH, left is 13 characters long and
    // gets 11 spaces of padding to reach column 24.
    std::string left = "  ";
    for (size_t i = 0; i < entry.names.size(); ++i)
        left += (i ? ", " : "") + entry.names[i];
    if (!entry.valueName.empty())
        left += " " + entry.valueName;
    const std::string indent(HelpColumn, ' ');
    // Asks for at least two spaces between names and help. The long value name of --preload leaves
    // no such room, so its help starts on a new line.
    std::string out = left.size() + 2 <= HelpColumn
        ? left + std::string(HelpColumn - left.size(), ' ')
        : left + "\n" + indent;
    // Each line break in the help text is followed by the indent, so the table's strings carry no
    // alignment of their own.
    for (char c : entry.help)
        out += c == '\n' ? "\n" + indent : std::string(1, c);
    return out + "\n";
}

// What is wrong with the options as a whole, or an empty string; the
// settings that depend on others filled in.
std::string checkOptions(const ParseState &state)
{
    // The state is const but the struct it points to is not, which lets the defaults for --forward
    // be stored below.
    Options *o = state.options;
    if (o->pty && !o->port.empty())
        return "--pty and --port exclude each other";
    if (!o->pty && o->port.empty())
        return "give one of --pty and --port (see --help)";
    if (!o->link.empty() && !o->pty)
        return "--link needs --pty";
    for (const Preload &item : o->ramps) {
        // A ramp step goes through the controller's word() and setWord(), so only areas with
        // two-byte units qualify. This is checked here because the --preload parser that --ramp
        // shares also takes bits and counters.
        const AreaInfo &area = *areaInfo(item.areaType);
        if (area.unitBytes != 2)
            return "--ramp: " + std::string(area.name) + " holds no words: ramp D, SD, TV or CV";
    }
    // Names the first such option as the user typed it, so --pty --baud 9600 --parity odd
    // complains about --baud.
    if (o->pty && !state.firstPortSetting.empty())
        return state.firstPortSetting
            + " applies only to --port: a pseudo-terminal moves bytes with no speed or"
              " character format (--line-baud and --line-format pace the replies instead)";
    // Forwarding frames are binary: eight data bits, no parity unless asked.
    if (o->forward) {
        // Works on the marks, not the values: --forward alone gives 8 data bits and N, while
        // --forward --parity even gives 8 data bits and E. Stop bits are left as they are.
        if (!state.dataBitsGiven)
            o->portFormat.dataBits = 8;
        if (!state.parityGiven)
            o->portFormat.parity = 'N';
    }
    return std::string();
}

// One argument (and the value after it when it takes one, *i moved past
// it); empty on success, else the usage error.
std::string parseArgument(int argc, char **argv, int *i, ParseState &state)
{
    std::string name = argv[*i];
    std::string value;
    bool inlineValue = false;
    const size_t equals = name.find('=');
    // Splits at the first equals sign only, so --preload=D:100=4660 gives the value D:100=4660.
    // Single-dash names are not split: -h=x is looked up whole and is unknown.
    if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        // The value has to be copied out before resize cuts it off the name.
        value = name.substr(equals + 1);
        name.resize(equals);
        inlineValue = true;
    }
    const OptionEntry *entry = findOption(name);
    // A lone dash counts as an unexpected argument, not as an option, because of the length test.
    if (!entry)
        return name.size() > 1 && name[0] == '-'
            ? "unknown option '" + name + "' (see --help)"
            : "unexpected argument '" + name + "' (see --help)";
    // Tests inlineValue and not the value's text, so --pty= is refused as well.
    if (entry->valueName.empty() && inlineValue)
        return name + " takes no value";
    // An empty inline value still counts as given: --dump= reaches the path check and fails there,
    // instead of swallowing the next argument.
    if (!entry->valueName.empty() && !inlineValue) {
        if (*i + 1 >= argc)
            return name + " needs a value (see --help)";
        // Moves the caller's index too, so the loop in parseOptions does not read the value again
        // as an option. The next argument is taken as it stands, even if it begins with dashes.
        value = argv[++*i];
    }
    // Only noted here and judged in checkOptions, since --pty may still follow.
    if (entry->portSetting && state.firstPortSetting.empty())
        state.firstPortSetting = name;
    return entry->apply(name, value, state);
}

} // namespace

std::string usage()
{
    std::string out = Synopsis;
    for (const GroupText &group : Groups) {
        out += group.heading;
        // Goes through the whole table once per group, so an option may stand anywhere in it and
        // still appear under its own heading.
        for (const OptionEntry &entry : optionTable()) {
            if (entry.group == group.group)
                out += optionHelp(entry);
        }
        out += group.note;
    }
    return out + Examples;
}

// Returns 0 to go on, 1 when help or version was printed and 2 after an error; main turns 1 into
// exit status 0.
int parseOptions(int argc, char **argv, Options *options)
{
    ParseState state;
    state.options = options;
    std::string error;
    // Stops at the first error, --help or --version. Thus --help followed by an unknown option
    // still prints the help, while the unknown option first is an error. parseArgument may advance
    // i as well.
    for (int i = 1; i < argc && error.empty() && !state.help && !state.version; ++i)
        error = parseArgument(argc, argv, &i, state);
    if (error.empty() && state.help) {
        // Printed before checkOptions runs, so --help works without --pty or --port.
        std::fputs(usage().c_str(), stdout);
        return 1;
    }
    if (error.empty() && state.version) {
        // The macro must expand to a string literal, as it is joined with its neighbours at
        // compile time.
        std::fputs("brenlow-sim " BRENLOW_SIM_VERSION "\n", stdout);
        return 1;
    }
    // Runs only after every argument was accepted, so it never judges a half-parsed set.
    if (error.empty())
        error = checkOptions(state);
    if (error.empty())
        return 0;
    // Every usage error, from a single argument or from the combination, is printed here and
    // nowhere else.
    std::fprintf(stderr, "brenlow-sim: %s\n", error.c_str());
    return 2;
}

} // namespace sim

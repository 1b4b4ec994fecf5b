// brenlow-sim: a controller on the far end of a serial line or pseudo-terminal.
#include "sim/area_map.h"
#include "sim/control_fifo.h"
#include "sim/controller.h"
#include "sim/dump.h"
#include "sim/frame_silence.h"
#include "sim/pacing.h"
#include "sim/preload.h"
#include "sim/serial_link.h"
#include "sim/stamps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Options
{
    bool pty = false;
    std::string link;
    std::string port;
    unsigned baud = 9600;
    sim::LineFormat portFormat; // the character format of --port
    bool forward = false;
    std::vector<sim::Preload> preloads;
    std::string dump;
    sim::Faults faults;
    unsigned lineBaud = 0;
    sim::LineFormat lineFormat;
    bool exitOnHangup = false;
    bool verbose = false;
    unsigned noiseMs = 0;            // a stray byte this often, 0: none
    unsigned noiseForMs = 0;         // the noise stops this long after the start, 0: never
    unsigned freezeAfterMs = 0;      // a freeze begins this long after the start
    unsigned freezeForMs = 0;        // and lasts this long, 0: no freeze
    std::vector<sim::Preload> ramps; // words that change by their value every rampMs
    unsigned rampMs = 100;
    std::string control; // a FIFO of unit changes
    std::string stamps;  // a file of replies' ends and changes
};

const char Usage[] =
    "Usage: brenlow-sim (--pty [--link PATH] | --port PATH [--baud N] [--data-bits N]\n"
    "                   [--parity P] [--stop-bits N]) [options]\n"
    "A controller that answers the driver's frames.\n"
    "\n"
    "Line:\n"
    "  --pty                 create a pseudo-terminal; its path is the first line of stdout\n"
    "  --link PATH           with --pty: also a symlink to it at PATH, removed on exit\n"
    "  --port PATH           open an existing serial device (or a pty) in raw mode, for\n"
    "                        this program alone (refused while another program has it)\n"
    "  --baud N              with --port: 1200, 2400, 4800, 9600, 19200, 38400, 57600,\n"
    "                        115200, 230400, 460800 or 921600 (default 9600)\n"
    "  --data-bits N         with --port: 5-8 (default 7, 8 with --forward)\n"
    "  --parity P            with --port: none, even or odd (default even, none with\n"
    "                        --forward)\n"
    "  --stop-bits N         with --port: 1 or 2 (default 1)\n"
    "                        A pseudo-terminal has no speed or character format: these\n"
    "                        four are refused with --pty (--line-baud paces replies there)\n"
    "  --exit-on-hangup      exit once the other side of the line has closed\n"
    "                        (default: keep serving until SIGINT/SIGTERM)\n"
    "  A frame left unfinished for 100 ms, or when the other side closes, is discarded;\n"
    "  bytes that start no frame are ignored. Both are reported on stderr.\n"
    "Protocol and memory:\n"
    "  --forward             expect binary forwarding frames (default: ASCII frames)\n"
    "  --preload AREA:ADDRESS=V[,V...][,AREA:ADDRESS=V...]\n"
    "                        preset units, address in the area's own text (octal X/Y,\n"
    "                        SM/SD from 8000, CV32 from 200), decimal values (bits 0/1,\n"
    "                        words 0-65535, CV32 counters 32 bits); a bare V sets the unit\n"
    "                        after the one before it; repeatable (default: all memory 0)\n"
    "  --dump FILE           keep FILE holding the non-zero memory as JSON, rewritten\n"
    "                        after every write or force (default: none)\n"
    "  --ramp AREA:ADDRESS=STEP[,...]\n"
    "                        add STEP (modulo 65536: 65535 is -1) to the word every\n"
    "                        --ramp-ms, a value that drifts by itself; word areas only,\n"
    "                        not CV32; repeatable (default: none)\n"
    "  --ramp-ms N           the ramp's period, 1 or more (default 100)\n"
    "Fault injection (replies are counted together, ACK and NAK included):\n"
    "  --drop-every N        leave every Nth reply unsent (default 0: never)\n"
    "  --corrupt-every N     spoil the checksum of every Nth reply; an ACK or NAK byte is\n"
    "                        sent complemented (default 0: never)\n"
    "  --delay-ms N          wait N ms before each reply (default 0)\n"
    "  --noise-ms N          send a stray byte (0x7F, part of no frame) every N ms,\n"
    "                        between replies (default 0: never)\n"
    "  --noise-for-ms N      with --noise-ms: stop the noise N ms after the start\n"
    "                        (default 0: never)\n"
    "  --freeze-for-ms N     freeze for N ms: read nothing from the line, then answer\n"
    "                        every frame that came meanwhile at once, as a controller\n"
    "                        that was stopped and resumes (default 0: never)\n"
    "  --freeze-after-ms N   with --freeze-for-ms: begin the freeze N ms after the start\n"
    "                        (default 0)\n"
    "Line pacing:\n"
    "  --line-baud N         answer like a line of N baud: wait for each request's wire\n"
    "                        time, send the reply a character at a time (default 0: off)\n"
    "  --line-format F       character format for --line-baud: 7E1 or 8N1, or any\n"
    "                        [5-8][NEO][12] (default 7E1)\n"
    "Cues and stamps:\n"
    "  --control PATH        make a FIFO at PATH (refused if PATH exists; removed on exit)\n"
    "                        and take lines from it, each AREA:ADDRESS=V[,V...] as\n"
    "                        --preload takes them: the units set between replies; a bad\n"
    "                        line is said on stderr and changes nothing (default: none)\n"
    "  --stamps FILE         write a line at each reply's end, 'reply MONO REAL', and at\n"
    "                        each --control change, 'set MONO REAL ITEMS': CLOCK_MONOTONIC\n"
    "                        and CLOCK_REALTIME in seconds with 9 decimals (default: none)\n"
    "Other:\n"
    "  --verbose             log received and sent frames to stderr\n"
    "  -h, --help            show this text\n"
    "  --version             show the version\n"
    "\n"
    "Examples:\n"
    "  brenlow-sim --pty --link /tmp/ttyPLC --preload D:100=4660,43981,M:13=1\n"
    "      D 100 = 4660, D 101 = 43981 and M 13 on, on a pseudo-terminal linked\n"
    "      at /tmp/ttyPLC (brenlow-host --port /tmp/ttyPLC --var D:100:2)\n"
    "  brenlow-sim --port /dev/ttyUSB0 --baud 19200 --forward --dump memory.json\n"
    "      forwarding frames on a serial device at 19200 8N1, memory kept in memory.json\n"
    "  brenlow-sim --pty --line-baud 9600 --drop-every 5 --verbose\n"
    "      replies at the pace of a 9600 baud line, every 5th left out, frames logged\n";

volatile sig_atomic_t stopRequested = 0;
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    stopRequested = 1;
    const char byte = 0;
    const ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
}

bool parseNumber(const std::string &text, unsigned long long largest, unsigned long long *value)
{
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

// An empty string when the value is a number from smallest to largest, else what is wrong.
std::string numberOption(const std::string &name, const std::string &text, unsigned smallest,
                         unsigned largest, unsigned *target)
{
    unsigned long long v = 0;
    if (!parseNumber(text, largest, &v) || v < smallest)
        return name + ": '" + text + "' is not a number from " + std::to_string(smallest) + " to "
            + std::to_string(largest);
    *target = static_cast<unsigned>(v);
    return std::string();
}

std::string numberOption(const std::string &name, const std::string &text, int smallest,
                         int largest, int *target)
{
    unsigned v = 0;
    const std::string error = numberOption(name, text, unsigned(smallest), unsigned(largest), &v);
    if (error.empty())
        *target = int(v);
    return error;
}

std::string parseParity(const std::string &text, char *parity)
{
    std::string p;
    for (char c : text)
        p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p == "none" || p == "n")
        *parity = 'N';
    else if (p == "even" || p == "e")
        *parity = 'E';
    else if (p == "odd" || p == "o")
        *parity = 'O';
    else
        return "--parity: '" + text + "' is not none, even or odd";
    return std::string();
}

const char *const FlagOptions[] = {"--pty",  "--forward", "--exit-on-hangup", "--verbose",
                                   "--help", "-h",        "--version"};
const char *const PortOptions[] = {"--baud", "--data-bits", "--parity", "--stop-bits"};

template <size_t N>
bool isOneOf(const std::string &name, const char *const (&names)[N])
{
    for (const char *known : names) {
        if (name == known)
            return true;
    }
    return false;
}

void setFlag(const std::string &name, Options *options)
{
    if (name == "--pty")
        options->pty = true;
    else if (name == "--forward")
        options->forward = true;
    else if (name == "--exit-on-hangup")
        options->exitOnHangup = true;
    else if (name == "--verbose")
        options->verbose = true;
}

// Which settings of --port were given, so --forward changes only the others and --pty
// can refuse them.
struct PortGiven
{
    std::string first; // the first of them on the command line
    bool dataBits = false;
    bool parity = false;
};

std::string pathOption(const std::string &name, const std::string &value, std::string *target)
{
    if (value.empty())
        return name + ": the path is empty";
    *target = value;
    return std::string();
}

// An empty string when the option was taken, else what is wrong with it.
std::string valueOption(const std::string &name, const std::string &value, Options *o,
                        PortGiven *given)
{
    const unsigned Largest = 0xFFFFFFFFu;
    if (isOneOf(name, PortOptions) && given->first.empty())
        given->first = name;
    if (name == "--link")
        return pathOption(name, value, &o->link);
    if (name == "--port")
        return pathOption(name, value, &o->port);
    if (name == "--dump")
        return pathOption(name, value, &o->dump);
    if (name == "--control")
        return pathOption(name, value, &o->control);
    if (name == "--stamps")
        return pathOption(name, value, &o->stamps);
    if (name == "--baud") {
        unsigned long long baud = 0;
        if (!parseNumber(value, Largest, &baud) || sim::speedOf(unsigned(baud)) == B0)
            return "--baud: '" + value + "' is not a supported rate (" + sim::supportedBauds()
                + ")";
        o->baud = unsigned(baud);
        return std::string();
    }
    if (name == "--data-bits") {
        given->dataBits = true;
        return numberOption(name, value, 5, 8, &o->portFormat.dataBits);
    }
    if (name == "--parity") {
        given->parity = true;
        return parseParity(value, &o->portFormat.parity);
    }
    if (name == "--stop-bits")
        return numberOption(name, value, 1, 2, &o->portFormat.stopBits);
    if (name == "--drop-every")
        return numberOption(name, value, 0u, Largest, &o->faults.dropEvery);
    if (name == "--corrupt-every")
        return numberOption(name, value, 0u, Largest, &o->faults.corruptEvery);
    if (name == "--delay-ms")
        return numberOption(name, value, 0u, Largest, &o->faults.delayMs);
    if (name == "--noise-ms")
        return numberOption(name, value, 0u, Largest, &o->noiseMs);
    if (name == "--noise-for-ms")
        return numberOption(name, value, 0u, Largest, &o->noiseForMs);
    if (name == "--freeze-after-ms")
        return numberOption(name, value, 0u, Largest, &o->freezeAfterMs);
    if (name == "--freeze-for-ms")
        return numberOption(name, value, 0u, Largest, &o->freezeForMs);
    if (name == "--ramp-ms")
        return numberOption(name, value, 1u, Largest, &o->rampMs);
    if (name == "--line-baud")
        return numberOption(name, value, 0u, Largest, &o->lineBaud);
    if (name == "--line-format") {
        if (!sim::parseLineFormat(value, &o->lineFormat))
            return "--line-format: '" + value
                + "' is not data bits 5-8, parity N, E or O, stop bits 1 or 2 (e.g. 7E1)";
        return std::string();
    }
    std::string error;
    if (name == "--preload" && !sim::parsePreloads(value, &o->preloads, &error))
        return "--preload: " + error;
    if (name == "--ramp" && !sim::parsePreloads(value, &o->ramps, &error))
        return "--ramp: " + error;
    return std::string();
}

// What is wrong with the options as a whole, or an empty string.
std::string checkOptions(const PortGiven &given, Options *o)
{
    if (o->pty && !o->port.empty())
        return "--pty and --port exclude each other";
    if (!o->pty && o->port.empty())
        return "give one of --pty and --port (see --help)";
    if (!o->link.empty() && !o->pty)
        return "--link needs --pty";
    for (const sim::Preload &item : o->ramps) {
        const sim::AreaInfo &area = *sim::areaInfo(item.areaType);
        if (area.unitBytes != 2)
            return "--ramp: " + std::string(area.name) + " holds no words: ramp D, SD, TV or CV";
    }
    if (o->pty && !given.first.empty())
        return given.first
            + " applies only to --port: a pseudo-terminal moves bytes with no speed or"
              " character format (--line-baud and --line-format pace the replies instead)";
    // Forwarding frames are binary: eight data bits, no parity unless asked.
    if (o->forward) {
        if (!given.dataBits)
            o->portFormat.dataBits = 8;
        if (!given.parity)
            o->portFormat.parity = 'N';
    }
    return std::string();
}

const char *const ValueOptions[] = {
    "--link",          "--port",          "--baud",         "--data-bits",
    "--parity",        "--stop-bits",     "--preload",      "--dump",
    "--drop-every",    "--corrupt-every", "--delay-ms",     "--line-baud",
    "--line-format",   "--noise-ms",      "--noise-for-ms", "--freeze-after-ms",
    "--freeze-for-ms", "--ramp",          "--ramp-ms",      "--control",
    "--stamps"};

// 0 when the options are complete, 2 (after a message) for a usage error, 1 for --help
// and --version.
int parseOptions(int argc, char **argv, Options *options)
{
    PortGiven given;
    std::string error;
    for (int i = 1; i < argc && error.empty(); ++i) {
        std::string name = argv[i];
        std::string value;
        bool inlineValue = false;
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            inlineValue = true;
        }
        if (isOneOf(name, FlagOptions)) {
            if (inlineValue) {
                error = name + " takes no value";
            } else if (name == "--help" || name == "-h") {
                std::fputs(Usage, stdout);
                return 1;
            } else if (name == "--version") {
                std::fputs("brenlow-sim " BRENLOW_SIM_VERSION "\n", stdout);
                return 1;
            }
            setFlag(name, options);
        } else if (!isOneOf(name, ValueOptions)) {
            error = name.size() > 1 && name[0] == '-'
                ? "unknown option '" + name + "' (see --help)"
                : "unexpected argument '" + name + "' (see --help)";
        } else if (!inlineValue && i + 1 >= argc) {
            error = name + " needs a value (see --help)";
        } else {
            error = valueOption(name, inlineValue ? value : argv[++i], options, &given);
        }
    }
    if (error.empty())
        error = checkOptions(given, options);
    if (error.empty())
        return 0;
    std::fprintf(stderr, "brenlow-sim: %s\n", error.c_str());
    return 2;
}

// Sleeps until the deadline; false when a stop signal came first.
bool sleepUntil(sim::Clock::time_point deadline)
{
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds.count());
    ts.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    // steady_clock is CLOCK_MONOTONIC
    while (!stopRequested) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (rc == 0)
            return true;
        if (rc != EINTR)
            return false;
    }
    return false;
}

void logBytes(const char *direction, const sim::Bytes &bytes)
{
    std::string line = std::string("brenlow-sim: ") + direction;
    char hex[4];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        line += hex;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

bool writeAll(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

class Server
{
public:
    Server(const Options &options, const sim::SerialLink &link, sim::Stamps &stamps)
        : options_(options), fd_(link.fd()), stamps_(stamps)
    {
        if (options.lineBaud != 0)
            pacer_ = sim::LinePacer(options.lineBaud, options.lineFormat);
        sim::Faults faults = options.faults;
        faults.delayMs = 0; // the delay comes after the line's own timing, below
        controller_.setFaults(faults);
        controller_.setForwarding(options.forward);
        for (const sim::Preload &item : options.preloads)
            sim::applyPreload(controller_, item);
    }

    bool writeDump()
    {
        std::string error;
        if (options_.dump.empty()
            || sim::writeFileAtomically(options_.dump, sim::memoryJson(controller_), &error))
            return true;
        std::fprintf(stderr, "brenlow-sim: --dump: %s\n", error.c_str());
        return false;
    }

    // Feeds the bytes one by one so each completed frame is answered at its own time.
    bool handle(const uint8_t *data, size_t size, sim::Clock::time_point arrived)
    {
        for (size_t i = 0; i < size; ++i) {
            if (request_.empty())
                firstByte_ = arrived;
            request_.push_back(data[i]);
            const unsigned before = controller_.framesHandled();
            const sim::Bytes reply = controller_.receive(sim::Bytes(1, data[i]));
            const sim::Bytes ignored = controller_.takeIgnored();
            ignored_.insert(ignored_.end(), ignored.begin(), ignored.end());
            if (controller_.framesHandled() != before) {
                reportIgnored();
                if (!answer(reply))
                    return false;
            }
            // What the controller still holds is the frame being collected: request_
            // ends with those bytes (each byte fed is held, answered or ignored).
            request_.erase(request_.begin(), request_.end() - long(controller_.pendingBytes()));
        }
        reportIgnored();
        return true;
    }

    bool inFrame() const { return controller_.pendingBytes() != 0; }

    // One step of every ramped word.
    void ramp(const std::vector<sim::Preload> &ramps)
    {
        for (const sim::Preload &item : ramps)
            controller_.setWord(
                item.areaType, int(item.index),
                uint16_t(controller_.word(item.areaType, int(item.index)) + item.value));
    }

    // A --control line: its units set and stamped, or why not on stderr.
    void control(const std::string &line)
    {
        std::vector<sim::Preload> items;
        std::string error;
        if (!sim::parsePreloads(line, &items, &error)) {
            std::fprintf(stderr, "brenlow-sim: --control: %s\n", error.c_str());
            return;
        }
        for (const sim::Preload &item : items)
            sim::applyPreload(controller_, item);
        stamps_.note("set", line);
    }

    void discardInput(const char *why)
    {
        request_.clear();
        const sim::Bytes discarded = controller_.discardPending();
        if (discarded.empty())
            return;
        const std::string what = "discarded " + std::to_string(discarded.size())
            + " byte(s) of an unfinished frame " + why + ":";
        logBytes(what.c_str(), discarded);
    }

private:
    void reportIgnored()
    {
        if (ignored_.empty())
            return;
        const std::string what =
            "ignored " + std::to_string(ignored_.size()) + " byte(s) that start no frame:";
        logBytes(what.c_str(), ignored_);
        ignored_.clear();
    }

    bool answer(const sim::Bytes &reply)
    {
        if (options_.verbose)
            logBytes("rx", request_);
        // The dump is current as soon as a write has been done, before any reply to it.
        if (controller_.writesHandled() != writesDumped_) {
            writesDumped_ = controller_.writesHandled();
            writeDump();
        }
        // The reply begins on the line once the request has arrived whole (and
        // after any injected delay); the schedule runs from that moment, not
        // from when this thread woke up.
        sim::Clock::time_point start =
            pacer_.enabled() ? pacer_.arrivalOf(firstByte_, request_.size()) : sim::Clock::now();
        start += std::chrono::milliseconds(options_.faults.delayMs);
        if ((pacer_.enabled() || options_.faults.delayMs != 0) && !sleepUntil(start))
            return false;
        if (reply.empty()) {
            if (options_.verbose)
                std::fputs("brenlow-sim: tx (reply dropped)\n", stderr);
            return true;
        }
        if (options_.verbose)
            logBytes("tx", reply);
        if (!pacer_.enabled()) {
            if (!writeAll(fd_, reply.data(), reply.size()))
                return hungUp();
            stamps_.note("reply");
            return true;
        }
        for (size_t i = 0; i < reply.size(); ++i) {
            // A character is handed over when a line would have delivered it:
            // one character time after it began.
            if (!sleepUntil(pacer_.sendTimeOf(start, i + 1)))
                return false;
            if (!writeAll(fd_, &reply[i], 1))
                return hungUp();
        }
        stamps_.note("reply");
        return true;
    }

    // A reply the other side will never read is no error of the simulator's.
    bool hungUp() const
    {
        if (options_.verbose)
            std::fprintf(stderr, "brenlow-sim: write: %s\n", std::strerror(errno));
        return true;
    }

    const Options &options_;
    const int fd_;
    sim::Stamps &stamps_;
    sim::Controller controller_;
    sim::LinePacer pacer_;
    sim::Bytes request_; // the bytes of the frame being collected
    sim::Clock::time_point firstByte_;
    sim::Bytes ignored_; // not yet reported
    unsigned writesDumped_ = 0;
};

// Stray bytes on the line at a steady pace, for a while or for ever: what a noisy line
// brings that no frame explains.
class Noise
{
public:
    explicit Noise(const Options &options)
        : periodMs_(options.noiseMs),
          next_(sim::Clock::now() + std::chrono::milliseconds(options.noiseMs)),
          end_(options.noiseForMs == 0
                   ? sim::Clock::time_point::max()
                   : sim::Clock::now() + std::chrono::milliseconds(options.noiseForMs))
    {}

    bool on(sim::Clock::time_point now) const { return periodMs_ != 0 && now < end_; }

    // Milliseconds until the next byte is due, -1 when none will be.
    int waitMs(sim::Clock::time_point now) const
    {
        if (!on(now))
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now);
        return left.count() > 0 ? int(left.count()) + 1 : 0;
    }

    // Sends the byte due by now, if one is; false when the line failed.
    // Times missed (the line not open yet, a slow pass) are dropped, never
    // sent as a burst.
    bool send(int fd, sim::Clock::time_point now)
    {
        const uint8_t stray = 0x7F;
        if (!on(now) || next_ > now)
            return true;
        next_ = now + std::chrono::milliseconds(periodMs_);
        return writeAll(fd, &stray, 1);
    }

private:
    unsigned periodMs_;
    sim::Clock::time_point next_;
    sim::Clock::time_point end_;
};

// Words that drift by themselves: a step every period, none missed while a
// slow pass held the loop (each comes when its time is seen).
class Ramp
{
public:
    explicit Ramp(const Options &options)
        : on_(!options.ramps.empty()),
          periodMs_(options.rampMs),
          next_(sim::Clock::now() + std::chrono::milliseconds(options.rampMs))
    {}

    // Milliseconds until the next step is due, -1 when none will be.
    int waitMs(sim::Clock::time_point now) const
    {
        if (!on_)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now);
        return left.count() > 0 ? int(left.count()) + 1 : 0;
    }

    // The steps due by now.
    int take(sim::Clock::time_point now)
    {
        int steps = 0;
        for (; on_ && next_ <= now; ++steps)
            next_ += std::chrono::milliseconds(periodMs_);
        return steps;
    }

private:
    bool on_;
    unsigned periodMs_;
    sim::Clock::time_point next_;
};

// A while in which the simulator reads nothing: the frames sent meanwhile
// wait in the line's buffer and are answered together once it ends.
class Freeze
{
public:
    explicit Freeze(const Options &options)
        : start_(sim::Clock::now() + std::chrono::milliseconds(options.freezeAfterMs)),
          end_(start_ + std::chrono::milliseconds(options.freezeForMs))
    {}

    // Sleeps out the freeze if it is under way; false on a stop signal.
    bool holdOff() const
    {
        const sim::Clock::time_point now = sim::Clock::now();
        if (now < start_ || now >= end_)
            return true;
        pollfd stop = {stopPipe[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now);
        poll(&stop, 1, int(left.count()) + 1);
        return stop.revents == 0;
    }

private:
    sim::Clock::time_point start_;
    sim::Clock::time_point end_;
};

// How long poll may wait: for ever, or until an unfinished frame runs out of time or the
// next stray byte is due, or a short while for a pty whose other side is not open yet.
// The sooner of two waits, -1 being none.
int soonerMs(int a, int b)
{
    return a < 0 || b < 0 ? std::max(a, b) : std::min(a, b);
}

int pollTimeoutMs(bool connected, const Server &server, const sim::FrameSilence &silence,
                  const Noise &noise, const Ramp &ramp)
{
    if (!connected)
        return 5;
    const sim::Clock::time_point now = sim::Clock::now();
    const int frameMs = server.inFrame() ? silence.waitMs(now) : -1;
    return soonerMs(soonerMs(frameMs, noise.waitMs(now)), ramp.waitMs(now));
}

// The lines that came on the FIFO, each handed to the controller.
void takeControl(sim::ControlFifo &fifo, Server &server)
{
    bool dropped = false;
    for (const std::string &line : fifo.take(&dropped))
        server.control(line);
    if (dropped)
        std::fprintf(stderr, "brenlow-sim: --control: a line longer than %zu bytes, dropped\n",
                     sim::ControlFifo::MaxLine);
}

// Serves until a stop signal, or the other side's hangup with --exit-on-hangup.
int serve(const Options &options, const sim::SerialLink &link, Server &server,
          sim::ControlFifo &control)
{
    // A pty reports a hangup also before its other side has been opened: it counts once
    // the line has been seen open.
    bool connected = !link.isPty();
    sim::FrameSilence silence;
    Noise noise(options);
    Ramp ramp(options);
    const Freeze freeze(options);
    uint8_t buffer[4096];
    while (!stopRequested) {
        if (connected && !noise.send(link.fd(), sim::Clock::now()))
            connected = false;
        for (int steps = ramp.take(sim::Clock::now()); steps > 0; --steps)
            server.ramp(options.ramps);
        // Without a FIFO its descriptor is -1, which poll passes over.
        pollfd fds[3] = {
            {link.fd(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}, {control.fd(), POLLIN, 0}};
        const int ready = poll(fds, 3, pollTimeoutMs(connected, server, silence, noise, ramp));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("brenlow-sim: poll");
            return 1;
        }
        if (fds[1].revents != 0 || !freeze.holdOff())
            break;
        if (fds[2].revents & POLLIN)
            takeControl(control, server);
        bool hangup = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(link.fd(), buffer, sizeof buffer);
            if (n > 0) {
                connected = true;
                if (!server.handle(buffer, size_t(n), sim::Clock::now()))
                    break;
                // Silence counts from here: bytes that came while a reply was being
                // paced or delayed were waiting, not late.
                silence.heard(sim::Clock::now());
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            hangup = true;
        }
        if (!hangup) {
            connected = true; // the wait ran out with the line open
            if (server.inFrame() && silence.runOut(sim::Clock::now()))
                server.discardInput(
                    ("after " + std::to_string(sim::FrameSilence::Limit.count()) + " ms of silence")
                        .c_str());
            continue;
        }
        server.discardInput("on hang-up");
        if (connected && options.exitOnHangup)
            break;
        if (connected && options.verbose)
            std::fputs("brenlow-sim: other side closed\n", stderr);
        // Wait for the line to open again; the hangup would wake poll at once.
        connected = false;
        if (!sleepUntil(sim::Clock::now() + std::chrono::milliseconds(5)))
            break;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const int parsed = parseOptions(argc, argv, &options);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;

    // Pacing sleeps to absolute deadlines; the default 50 us timer slack
    // would make every character late.
    prctl(PR_SET_TIMERSLACK, 1UL);

    if (pipe(stopPipe) != 0) {
        std::perror("brenlow-sim: pipe");
        return 1;
    }
    fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    sim::SerialLink link;
    std::string error;
    const bool opened = options.pty
        ? link.openPty(options.link, &error)
        : link.openPort(options.port, options.baud, options.portFormat, &error);
    if (!opened) {
        std::fprintf(stderr, "brenlow-sim: %s\n", error.c_str());
        return 1;
    }
    if (options.verbose && !options.pty)
        std::fprintf(stderr, "brenlow-sim: %s at %u %d%c%d\n", options.port.c_str(), options.baud,
                     options.portFormat.dataBits, options.portFormat.parity,
                     options.portFormat.stopBits);
    sim::Stamps stamps;
    sim::ControlFifo control;
    if ((!options.stamps.empty() && !stamps.open(options.stamps, &error))
        || (!options.control.empty() && !control.open(options.control, &error))) {
        std::fprintf(stderr, "brenlow-sim: %s\n", error.c_str());
        return 1;
    }
    // The dump exists once the path is out.
    Server server(options, link, stamps);
    if (!server.writeDump())
        return 1;
    if (options.pty) {
        std::printf("%s\n", link.path().c_str());
        std::fflush(stdout);
    }
    return serve(options, link, server, control);
}

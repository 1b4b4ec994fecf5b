// brenlow-sim: a controller on the far end of a serial line or pseudo-terminal.
#include "sim/controller.h"
#include "sim/dump.h"
#include "sim/pacing.h"
#include "sim/preload.h"
#include "sim/pty_link.h"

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
    bool forward = false;
    std::vector<sim::Preload> preloads;
    std::string dump;
    sim::Faults faults;
    unsigned lineBaud = 0;
    sim::LineFormat lineFormat;
    bool exitOnHangup = false;
    bool verbose = false;
};

const char Usage[] =
    "Usage: brenlow-sim (--pty [--link PATH] | --port PATH [--baud N]) [options]\n"
    "A controller that answers the driver's frames.\n"
    "\n"
    "Line:\n"
    "  --pty                 create a pseudo-terminal; its path is the first line of stdout\n"
    "  --link PATH           with --pty: also a symlink to it at PATH, removed on exit\n"
    "  --port PATH           open an existing serial device or pty in raw mode\n"
    "  --baud N              baud rate of --port (default 9600)\n"
    "  --exit-on-hangup      exit once the other side of the line has closed\n"
    "                        (default: keep serving until SIGINT/SIGTERM)\n"
    "Protocol and memory:\n"
    "  --forward             expect binary forwarding frames (default: ASCII frames)\n"
    "  --preload AREA:ADDRESS=V[,...]\n"
    "                        preset units, address in the area's own text (octal X/Y,\n"
    "                        SM/SD from 8000, CV32 from 200), decimal value; repeatable\n"
    "                        (default: all memory 0)\n"
    "  --dump FILE           keep FILE holding the non-zero memory as JSON, rewritten\n"
    "                        after every write or force (default: none)\n"
    "Fault injection (replies are counted together, ACK and NAK included):\n"
    "  --drop-every N        leave every Nth reply unsent (default 0: never)\n"
    "  --corrupt-every N     spoil the checksum of every Nth reply; an ACK or NAK byte is\n"
    "                        sent complemented (default 0: never)\n"
    "  --delay-ms N          wait N ms before each reply (default 0)\n"
    "Line pacing:\n"
    "  --line-baud N         answer like a line of N baud: wait for each request's wire\n"
    "                        time, send the reply a character at a time (default 0: off)\n"
    "  --line-format F       character format for --line-baud: 7E1 or 8N1, or any\n"
    "                        [5-8][NEO][12] (default 7E1)\n"
    "Other:\n"
    "  --verbose             log received and sent frames to stderr\n"
    "  --help                show this text\n";

volatile sig_atomic_t stopRequested = 0;
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    stopRequested = 1;
    const char byte = 0;
    const ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
}

bool parseNumber(const char *text, unsigned *value)
{
    if (!*text)
        return false;
    unsigned long long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || v > 0xFFFFFFFFull / 10)
            return false;
        v = v * 10 + unsigned(*p - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// 0 when the options are complete, 2 (after a message) for a usage error, 1 for --help.
int parseOptions(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool inlineValue = false;
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            inlineValue = true;
        }
        auto takeValue = [&]() {
            if (inlineValue)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        auto number = [&](unsigned *target) {
            return takeValue() && parseNumber(value.c_str(), target);
        };
        bool ok = true;
        std::string error;
        if (name == "--help") {
            std::fputs(Usage, stdout);
            return 1;
        } else if (name == "--pty" && !inlineValue) {
            options->pty = true;
        } else if (name == "--forward" && !inlineValue) {
            options->forward = true;
        } else if (name == "--exit-on-hangup" && !inlineValue) {
            options->exitOnHangup = true;
        } else if (name == "--verbose" && !inlineValue) {
            options->verbose = true;
        } else if (name == "--link") {
            ok = takeValue() && !value.empty();
            options->link = value;
        } else if (name == "--port") {
            ok = takeValue() && !value.empty();
            options->port = value;
        } else if (name == "--dump") {
            ok = takeValue() && !value.empty();
            options->dump = value;
        } else if (name == "--baud") {
            ok = number(&options->baud);
        } else if (name == "--drop-every") {
            ok = number(&options->faults.dropEvery);
        } else if (name == "--corrupt-every") {
            ok = number(&options->faults.corruptEvery);
        } else if (name == "--delay-ms") {
            ok = number(&options->faults.delayMs);
        } else if (name == "--line-baud") {
            ok = number(&options->lineBaud);
        } else if (name == "--line-format") {
            ok = takeValue() && sim::parseLineFormat(value, &options->lineFormat);
        } else if (name == "--preload") {
            ok = takeValue() && sim::parsePreloads(value, &options->preloads, &error);
        } else {
            std::fprintf(stderr, "brenlow-sim: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "brenlow-sim: bad value for %s%s%s\n", name.c_str(),
                         error.empty() ? "" : ": ", error.c_str());
            return 2;
        }
    }
    if (options->pty == !options->port.empty()) {
        std::fputs("brenlow-sim: give one of --pty and --port (see --help)\n", stderr);
        return 2;
    }
    if (!options->link.empty() && !options->pty) {
        std::fputs("brenlow-sim: --link needs --pty\n", stderr);
        return 2;
    }
    return 0;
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
    Server(const Options &options, const sim::SerialLink &link) : options_(options), fd_(link.fd())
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
        std::fprintf(stderr, "brenlow-sim: %s\n", error.c_str());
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
            if (controller_.framesHandled() == before)
                continue;
            if (!answer(reply))
                return false;
            request_.clear();
        }
        return true;
    }

private:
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
        if (!pacer_.enabled())
            return writeAll(fd_, reply.data(), reply.size()) || hungUp();
        for (size_t i = 0; i < reply.size(); ++i) {
            // A character is handed over when a line would have delivered it:
            // one character time after it began.
            if (!sleepUntil(pacer_.sendTimeOf(start, i + 1)))
                return false;
            if (!writeAll(fd_, &reply[i], 1))
                return hungUp();
        }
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
    sim::Controller controller_;
    sim::LinePacer pacer_;
    sim::Bytes request_; // bytes since the last completed frame
    sim::Clock::time_point firstByte_;
    unsigned writesDumped_ = 0;
};

// Serves until a stop signal, or the other side's hangup with --exit-on-hangup.
int serve(const Options &options, const sim::SerialLink &link, Server &server)
{
    // A pty reports a hangup also before its other side has been opened: it counts once
    // the line has been seen open.
    bool connected = !link.isPty();
    uint8_t buffer[4096];
    while (!stopRequested) {
        pollfd fds[2] = {{link.fd(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, connected ? -1 : 5);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("brenlow-sim: poll");
            return 1;
        }
        if (fds[1].revents != 0)
            break;
        bool hangup = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
        if (fds[0].revents & POLLIN) {
            const ssize_t n = read(link.fd(), buffer, sizeof buffer);
            if (n > 0) {
                connected = true;
                if (!server.handle(buffer, size_t(n), sim::Clock::now()))
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            hangup = true;
        }
        if (!hangup) {
            connected = true; // the wait ran out with the line open
            continue;
        }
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
    const bool opened = options.pty ? link.openPty(options.link, &error)
                                    : link.openPort(options.port, options.baud, &error);
    if (!opened) {
        std::fprintf(stderr, "brenlow-sim: %s\n", error.c_str());
        return 1;
    }
    // The dump exists once the path is out.
    Server server(options, link);
    if (!server.writeDump())
        return 1;
    if (options.pty) {
        std::printf("%s\n", link.path().c_str());
        std::fflush(stdout);
    }
    return serve(options, link, server);
}

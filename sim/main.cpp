// brenlow-sim: a controller on the far end of a serial line or pseudo-terminal.
#include "sim/area_map.h"
#include "sim/control_fifo.h"
#include "sim/controller.h"
#include "sim/dump.h"
#include "sim/frame_silence.h"
#include "sim/options.h"
#include "sim/pacing.h"
#include "sim/preload.h"
#include "sim/serial_link.h"
#include "sim/stamps.h"

#include <algorithm>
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

using sim::Options;

volatile sig_atomic_t stopRequested = 0;
int stopPipe[2] = {-1, -1};

void onStopSignal(int)
{
    stopRequested = 1;
    const char byte = 0;
    const ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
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
    const int parsed = sim::parseOptions(argc, argv, &options);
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

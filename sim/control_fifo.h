// --control PATH: a FIFO the simulator makes at PATH (removed on exit) and
// reads lines from, each AREA:ADDRESS=V[,V...] as --preload takes them: the
// controller's units changed on cue, between replies.
#ifndef BRENLOW_SIM_CONTROL_FIFO_H
#define BRENLOW_SIM_CONTROL_FIFO_H

#include <string>
#include <vector>

namespace sim {

class ControlFifo
{
public:
    // A line longer than this is dropped whole.
    static const size_t MaxLine = 4096;

    ControlFifo() = default;
    ControlFifo(const ControlFifo &) = delete;
    ControlFifo &operator=(const ControlFifo &) = delete;
    ~ControlFifo(); // closes and removes the FIFO

    // Makes the FIFO (refused when PATH exists) and opens it; false with *error.
    bool open(const std::string &path, std::string *error);
    // What poll waits on; -1 without a FIFO.
    int fd() const { return read_; }
    // The whole lines that have come, without their line ends; a line too
    // long is said on *dropped.
    std::vector<std::string> take(bool *dropped);

private:
    int read_ = -1;
    int write_ = -1; // held open: a writer closing is no end of the FIFO
    std::string path_;
    std::string partial_;
    bool overlong_ = false;
};

} // namespace sim

#endif

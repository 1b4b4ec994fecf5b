// The command line of brenlow-sim: each option once in a table, its names,
// value, help and what it does with its value, which parsing and --help
// both read.
#ifndef BRENLOW_SIM_OPTIONS_H
#define BRENLOW_SIM_OPTIONS_H

#include "sim/controller.h"
#include "sim/pacing.h"
#include "sim/preload.h"

#include <string>
#include <vector>

namespace sim {

struct Options
{
    bool pty = false;
    std::string link;
    std::string port;
    unsigned baud = 9600;
    LineFormat portFormat; // the character format of --port
    bool forward = false;
    std::vector<Preload> preloads;
    std::string dump;
    Faults faults;
    unsigned lineBaud = 0;
    LineFormat lineFormat;
    bool exitOnHangup = false;
    bool verbose = false;
    unsigned noiseMs = 0;       // a stray byte this often, 0: none
    unsigned noiseForMs = 0;    // the noise stops this long after the start, 0: never
    unsigned freezeAfterMs = 0; // a freeze begins this long after the start
    unsigned freezeForMs = 0;   // and lasts this long, 0: no freeze
    std::vector<Preload> ramps; // words that change by their value every rampMs
    unsigned rampMs = 100;
    std::string control; // a FIFO of unit changes
    std::string stamps;  // a file of replies' ends and changes
};

// 0 when the options are complete, 2 (after a message) for a usage error, 1
// after --help or --version.
int parseOptions(int argc, char **argv, Options *options);

// The --help text.
std::string usage();

} // namespace sim

#endif

// Wire time of a serial line, so a pseudo-terminal can answer as slowly as a real line.
#ifndef BRENLOW_SIM_PACING_H
#define BRENLOW_SIM_PACING_H

#include <chrono>
#include <cstddef>
#include <string>

namespace sim {

using Clock = std::chrono::steady_clock;

struct LineFormat
{
    int dataBits = 7;
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1;
};

// "7E1", "8N1", ...: data bits 5-8, parity N/E/O, stop bits 1 or 2.
bool parseLineFormat(const std::string &text, LineFormat *format);

// One start bit, the data bits, the parity bit if any, the stop bits.
int bitsPerCharacter(const LineFormat &format);

class LinePacer
{
public:
    LinePacer() = default; // no pacing: every deadline is already due
    LinePacer(unsigned baud, const LineFormat &format);

    bool enabled() const { return characterTime_.count() != 0; }
    Clock::duration characterTime() const { return characterTime_; }
    // When the last of `characters` has arrived, the first having begun at `first`.
    Clock::time_point arrivalOf(Clock::time_point first, size_t characters) const;
    // When character `i` of a reply that begins at `start` may be written.
    Clock::time_point sendTimeOf(Clock::time_point start, size_t i) const;

private:
    Clock::duration characterTime_{0};
};

} // namespace sim

#endif

/*
 * Turns a line format and a baud rate into the time one character takes on the wire, then places
 * characters by adding whole multiples of that time to a starting point, so errors do not build up
 * from one character to the next.
 */
#include "sim/pacing.h"

namespace sim {

bool parseLineFormat(const std::string &text, LineFormat *format)
{
    if (text.size() != 3 || text[0] < '5' || text[0] > '8'
        || (text[1] != 'N' && text[1] != 'E' && text[1] != 'O')
        || (text[2] != '1' && text[2] != '2'))
        return false;
    format->dataBits = text[0] - '0';
    format->parity = text[1];
    format->stopBits = text[2] - '0';
    return true;
}

int bitsPerCharacter(const LineFormat &format)
{
    const int startBits = 1;
    const int parityBits = format.parity == 'N' ? 0 : 1;
    return startBits + format.dataBits + parityBits + format.stopBits;
}

LinePacer::LinePacer(unsigned baud, const LineFormat &format)
{
    // characterTime_ stays zero, which enabled() reports as no pacing, and the division below
    // never sees a zero divisor.
    if (baud == 0)
        return;
    // Adding baud - 1 rounds up, so the paced line is never faster than the real one: 7E1 at 9600
    // baud has 10 bits, and 10000000000 / 9600 becomes 1041667 ns.
    const std::chrono::nanoseconds perCharacter((1000000000LL * bitsPerCharacter(format) + baud - 1)
                                                / baud);
    characterTime_ = std::chrono::duration_cast<Clock::duration>(perCharacter);
}

Clock::time_point LinePacer::arrivalOf(Clock::time_point first, size_t characters) const
{
    return first + characterTime_ * static_cast<long long>(characters);
}

Clock::time_point LinePacer::sendTimeOf(Clock::time_point start, size_t i) const
{
    return start + characterTime_ * static_cast<long long>(i);
}

} // namespace sim

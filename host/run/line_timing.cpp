/*
 * Computes the line's waiting times in milliseconds from its settings, without state. Sums that
 * could outgrow an int are done in 64 bits and cut to the permitted range by bounded() at the end.
 */
#include "host/run/line_timing.h"

#include <algorithm>

namespace host {

namespace {

int bounded(qint64 ms)
{
    return int(std::max<qint64>(0, std::min<qint64>(ms, LongestLineMs)));
}

} // namespace

int wireMs(const LineSettings &line, int frameBytes, int replyBytes)
{
    const qint64 characters = qint64(frameBytes) + (replyBytes > 0 ? replyBytes : 0);
    // Adding baud - 1 rounds the division up: 10 characters of 10 bits at 9600 baud take 10.4 ms
    // and give 11.
    return bounded((characters * line.bitsPerCharacter() * 1000 + line.baud - 1) / line.baud);
}

int replyTimeoutMs(const LineSettings &line, int wireTimeMs)
{
    return bounded(qint64(line.timeoutMs) + wireTimeMs);
}

int quietMs(const LineSettings &line, int replyTimeoutMs, int floorMs)
{
    // A negative settleMs means not set; 0 is a real setting, leaving only the floor.
    return std::max(line.settleMs >= 0 ? line.settleMs : replyTimeoutMs, floorMs);
}

int lateWatchMs(const LineSettings &line, int replyTimeoutMs, int reconnectS)
{
    // With a reply timeout of 1000 and no setting, 3000 is raised to 5000; a reconnectS of 3 then
    // cuts it to 3000.
    const qint64 asked = line.lateWatchMs >= 0
        ? line.lateWatchMs
        : std::max<qint64>(LeastLateWatchMs, 3 * qint64(replyTimeoutMs));
    return bounded(std::min<qint64>(asked, 1000 * qint64(reconnectS)));
}

int settleLimitMs(int replyTimeoutMs, int quietMs, int leastMs, int retries, int reconnectS)
{
    const qint64 sendings = qint64(retries) + 1;
    // With 2 retries, a reply timeout of 1000 and a reconnectS of 2, the 3000 for three sendings
    // is cut to 2000.
    const qint64 beyond = std::min(sendings * replyTimeoutMs, 1000 * qint64(reconnectS));
    return bounded(std::max(quietMs, leastMs) + beyond);
}

} // namespace host

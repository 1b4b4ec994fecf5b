// The host's record of what it asked the driver for and what became of it:
// which screen variables each cyclic read refreshed, and every write and
// one-shot read by its tags, settled from DataCom's completions and the
// callback, with the driver's purge applied after a failure.
#ifndef BRENLOW_HOST_BOOKKEEPING_H
#define BRENLOW_HOST_BOOKKEEPING_H

#include "host/options.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace host {

using Clock = std::chrono::steady_clock;

inline bool isAcceptedStatus(int status)
{
    return status == 1 || status == 100;
}
inline bool isFailureStatus(int status)
{
    return status != 0 && !isAcceptedStatus(status);
}

// A failure outlasts an acceptance, which outlasts nothing yet; the first
// failure stays.
int worseStatus(int current, int next);

// The fields of lastDone after a completion.
struct Completion
{
    int tagId = 0;
    int tagSub = 0;
    int isWrite = 0;
    int areaType = 0;
    int start = 0;
    int count = 0;
    int status = 0;
};

// One request as the driver queues it, in the driver's units.
struct RequestSlot
{
    int start = 0;
    int count = 0;
    bool settled = false;
};

struct ScreenVarState
{
    VarSpec asked;
    std::vector<Clock::time_point> refreshed; // per unit; default: never
    std::vector<int> lastStatus;              // per unit; 0: never
    int failures = 0;
    std::vector<uint32_t> values;
};

struct WriteState
{
    WriteSpec asked;
    int tagId = 0;
    int tagSub = 0;
    std::vector<RequestSlot> requests;
    int status = 0;       // worst outcome among its requests
    bool dropped = false; // some request was purged before it went out
};

struct OnceReadState
{
    VarSpec asked;
    int tagId = 0;
    int tagSub = 0;
    std::vector<RequestSlot> chunks;
    int status = 0; // worst outcome among its chunks
    int result = 0; // the callback's: 1 done, 2 failed; 0 none came
    bool dropped = false;
    bool done = false;
    std::vector<uint32_t> values;
};

struct Counters
{
    qint64 frames = 0;   // sent, resends included
    qint64 retries = 0;  // resends
    qint64 failures = 0; // requests failed or dropped
    qint64 cyclicCompletions = 0;
    int cyclicRequests = 0; // what ReCreatReadVarList made
    qint64 unexpected = 0;  // completions or callbacks matching nothing queued
};

class Bookkeeping
{
public:
    explicit Bookkeeping(int maxUnits) : maxUnits_(maxUnits) {}

    void addVar(const VarSpec &asked);
    void setCyclicRequests(int requests) { counters.cyclicRequests = requests; }

    // Records a write or one-shot read with the requests the driver makes of
    // it; the caller has queued it under these tags.
    void addWrite(const WriteSpec &asked, int tagId, int tagSub);
    void addOnceRead(const VarSpec &asked, int tagId, int tagSub);

    // One request completed (status not 0). A failure drops all queued writes
    // and one-shot reads, as the driver purges them when all requests carry
    // the default station.
    void complete(const Completion &c, Clock::time_point now);
    // The callback of a one-shot read; returns it, or null when none matches.
    OnceReadState *notify(int tagId, int tagSub, int result);

    qint64 fullCycles() const;
    // Every write and one-shot read settled and the cycles done.
    bool finished(int cycles) const;

    std::vector<ScreenVarState> vars;
    std::vector<WriteState> writes;
    std::vector<OnceReadState> onceReads;
    Counters counters;

private:
    void refresh(const Completion &c, Clock::time_point now);
    void settleWrite(const Completion &c);
    void settleOnceRead(const Completion &c);
    void purge();

    int maxUnits_;
};

bool isSettled(const WriteState &write);

} // namespace host

#endif

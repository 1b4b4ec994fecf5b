// The states the request ledger keeps of what the host asked for: a screen
// variable as its reads left it, a write and a one-shot read with their
// requests as the driver queues them.
#ifndef BRENLOW_HOST_REQUEST_STATES_H
#define BRENLOW_HOST_REQUEST_STATES_H

#include "host/cli/options.h"
#include "host/model/statuses.h"
#include "host/platform/steady_clock.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace host {

// One request as the driver queues it, in the driver's units.
struct RequestSlot
{
    int start = 0;
    int count = 0;
    bool queued = false; // handed to the driver
    bool settled = false;
    int status = StatusPending; // its completion; StatusPending when it never went out
};

struct ScreenVarState
{
    VarSpec asked;
    std::vector<Clock::time_point> lastGood; // per unit: when its values were copied from a read
    std::vector<int> lastStatus;             // per unit; StatusPending: never
    std::vector<int> writesOpen;             // per unit: writes booked, not settled
    std::vector<bool> unreadWrite;           // per unit: a write settled well, not read since
    std::vector<bool> failedWrite; // per unit: a write failed or went unsent, not read since
    int failures = 0;
    std::vector<uint32_t> values; // per unit, as the last good read of it left the image
};

// Never read well: no value to show.
bool neverRead(const ScreenVarState &var);
// A write to some unit failed or went unsent, and the unit was not read since.
bool writeUnconfirmed(const ScreenVarState &var);
// Some unit's last read failed, or a write to it failed since: the values
// shown may not be what the controller holds.
bool isStale(const ScreenVarState &var);
// A write to some unit is booked or done but not read back yet: the values
// shown are the last read's.
bool isPending(const ScreenVarState &var);

struct WriteState
{
    WriteSpec asked;
    int tagId = 0;
    int tagSub = 0;
    std::vector<RequestSlot> requests;
    int status = StatusPending;  // worst outcome among its requests
    bool dropped = false;        // some request was purged before it went out
    QString refused;             // why the driver refused a batch of it
    Clock::time_point settledAt; // once every request is settled
};

// A batch of a one-shot read's chunks, queued as a read of its own under
// tags of its own: the callback comes once per part.
struct OncePart
{
    int tagId = 0;
    int tagSub = 0;
    size_t firstChunk = 0;
    size_t endChunk = 0;
    bool done = false;
};

struct OnceReadState
{
    VarSpec asked;
    std::vector<RequestSlot> chunks;
    std::vector<OncePart> parts;
    int status = StatusPending; // worst outcome among its chunks
    OnceResult result = OnceResult::Pending;
    bool dropped = false;
    bool done = false;
    std::vector<uint32_t> values;
    QString refused;
    Clock::time_point settledAt; // once done
};

} // namespace host

#endif

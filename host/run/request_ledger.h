// The host's record of what it asked the driver for and what became of it:
// which screen variables each cyclic read refreshed, and every write and
// one-shot read by its tags, settled from DataCom's completions and the
// callback, with the driver's purge applied after a failure.
#ifndef BRENLOW_HOST_REQUEST_LEDGER_H
#define BRENLOW_HOST_REQUEST_LEDGER_H

#include "host/cli/options.h"
#include "host/model/statuses.h"
#include "host/platform/steady_clock.h"
#include "host/run/request_states.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace host {

// What tells one queued request from another: its tags and the range it
// covers, in the driver's units.
struct RequestKey
{
    int tagId = 0;
    int tagSub = 0;
    int areaType = 0;
    int start = 0;
    int count = 0;
};
bool sameRequest(const RequestKey &a, const RequestKey &b);

// The fields of lastDone after a completion.
struct Completion : RequestKey
{
    int isWrite = 0;
    int status = StatusPending;
};

// The completion the driver's lastDone record tells.
Completion completionOf(const VarRecord &done);
// Whether it completes a request of the cyclic read list.
bool isCyclic(const Completion &c);

// The driver's merging insertions stop at this many entries per list.
const int DriverListLimit = 1024;

// The register image's values of a variable as the driver holds them at the
// call, one per unit; empty when the driver refuses the address.
typedef std::function<std::vector<uint32_t>(const VarSpec &)> ImageReader;

// One entry of the driver's writeList as the host's queueing leaves it: the
// keys, and the write request it is. The host never queues a request whose
// keys an entry still has, so the driver never merges two.
struct QueuedWrite : RequestKey
{
    size_t write = 0;
    size_t request = 0;
};

struct Counters
{
    qint64 frames = 0;   // sent, resends included
    qint64 retries = 0;  // resends
    qint64 failures = 0; // requests failed or dropped
    qint64 accepted = 0; // completions the controller accepted
    qint64 cyclicCompletions = 0;
    int cyclicRequests = 0; // what ReCreatReadVarList made
    qint64 unexpected = 0;  // completions or callbacks matching nothing queued
};

class RequestLedger
{
public:
    explicit RequestLedger(int maxUnits) : maxUnits_(maxUnits) {}

    void addVar(const VarSpec &asked);
    void setCyclicRequests(int requests) { counters.cyclicRequests = requests; }

    // Records a write or one-shot read with the requests the driver makes of
    // it, none queued yet; false when the driver can make none.
    bool addWrite(const WriteSpec &asked, int tagId, int tagSub);
    bool addOnceRead(const VarSpec &asked);

    // Room left on the driver's writeList and onceList, as the host's own
    // queueing has filled them.
    int writeRoom() const;
    int onceRoom() const;
    // The host's copy of writeList, head first.
    const std::vector<QueuedWrite> &queuedWrites() const { return writeList_; }
    // Writes booked and not settled: those the host core holds.
    int writesWaiting() const;
    // An entry of writeList has the keys of this request of the write: the
    // driver would merge it, so it must wait.
    bool keysQueued(size_t write, size_t request) const;
    // The caller queued this write request at the tail of writeList.
    void queueWriteRequest(size_t write, size_t request);
    // The driver refused the write's requests from `first` on: not sent.
    void refuseWrite(size_t write, size_t first, const QString &why);
    // The caller queued chunks [firstChunk, endChunk) of a one-shot read
    // under the part's tags.
    void queueOncePart(size_t read, const OncePart &part);

    // One request completed (status not StatusPending). The values a good
    // read brought are copied from the image for exactly the units it
    // covered. A failure drops all queued writes and one-shot reads, as the
    // driver purges them when all requests carry the default station, and
    // those the host still holds back. True when what a screen variable
    // shows may have changed: its values, a status or a write's mark, a
    // value read before freshAfter read again, or anything but a good
    // cyclic read.
    bool complete(const Completion &c, Clock::time_point now, const ImageReader &image);
    // Removes a settled write from the record, as a program that runs for
    // good does once it has told its outcome.
    void forgetWrite(size_t write);
    // The callback of one part of a one-shot read (result a BrenlowOnceResult);
    // returns the read (done once every part's callback came), or null when
    // none matches.
    OnceReadState *notify(int tagId, int tagSub, int result);

    qint64 fullCycles() const;
    // Writes or one-shot reads on the driver's lists, not yet settled.
    bool requestsQueued() const { return !writeList_.empty() || onceQueued_ > 0; }
    // Every write and one-shot read settled and the cycles done.
    bool finished(int cycles) const;

    std::vector<ScreenVarState> vars;
    // Values read before it are stale: when the controller answered again.
    Clock::time_point freshAfter;
    std::vector<WriteState> writes;
    std::vector<OnceReadState> onceReads;
    Counters counters;
    // Called with a screen variable and the units [first, end) of it that a
    // read, or a write's booking or settling, has just changed.
    std::function<void(size_t var, int first, int end)> varChanged;

private:
    // Whether what some variable shows may have changed, as complete().
    bool refresh(const Completion &c, Clock::time_point now, const ImageReader &image);
    void settleWrite(const Completion &c);
    // The request's outcome (StatusPending: never sent); the write's units
    // are released once all its requests are settled.
    void settleRequest(size_t write, size_t request, int status);
    void release(const WriteState &write);
    void settleOnceRead(const Completion &c, const ImageReader &image);
    void purge();
    void tellChanged(size_t var, qint64 first, qint64 end) const;
    // Calls touched(v, first, end) for each screen variable v of the area
    // with units [first, end) of its own in [areaFirst, areaEnd), the area's
    // units; looks at those variables alone.
    template <typename Touched>
    void forVarsIn(const AreaSpec *area, qint64 areaFirst, qint64 areaEnd, Touched touched);

    // The screen variables of one area by their first unit, sorted at the
    // first look after a variable was added, and the most units one has.
    struct AreaVars
    {
        const AreaSpec *area = nullptr;
        std::vector<std::pair<qint64, size_t>> byFirst;
        qint64 longest = 0;
        bool sorted = true;
    };
    std::vector<AreaVars> areaVars_;

    int maxUnits_;
    std::vector<QueuedWrite> writeList_;
    int onceQueued_ = 0; // chunks queued and not settled
};

bool isSettled(const WriteState &write);
// Settled, and every request of it acknowledged.
bool isWritten(const WriteState &write);

} // namespace host

#endif

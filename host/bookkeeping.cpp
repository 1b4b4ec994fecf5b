#include "host/bookkeeping.h"

#include <algorithm>

namespace host {

namespace {

// Cyclic requests carry these tags; the host's own start at 12.
const int cyclicTagId = 0;
const int cyclicTagSub = -1;

// The units [first, last) of an area that a completed request covers: bit
// reads count bytes from a bit index, "CV32" starts at a counter and counts
// words.
struct UnitRange
{
    qint64 first;
    qint64 last;
};

UnitRange readRange(const AreaSpec &area, int start, int count)
{
    if (area.bitArea)
        return UnitRange{start, start + 8 * qint64(count)};
    return UnitRange{start, start + qint64(count) / area.wordsPerUnit};
}

// A write to a bit area forces one bit per request: its count is in bits.
UnitRange requestRange(const AreaSpec &area, int start, int count, bool write)
{
    if (write && area.bitArea)
        return UnitRange{start, start + qint64(count)};
    return readRange(area, start, count);
}

std::vector<RequestSlot> requestSlots(qint64 base, qint64 total, qint64 perRequest, qint64 stride,
                                      int countScale)
{
    std::vector<RequestSlot> out;
    if (perRequest < 1)
        return out;
    for (qint64 done = 0, k = 0; done < total; done += perRequest, ++k) {
        RequestSlot slot;
        slot.start = int(base + k * stride);
        slot.count = int(std::min(perRequest, total - done) * countScale);
        out.push_back(slot);
    }
    return out;
}

// SetRegisterData's device path: one request per bit; requests of M words;
// "CV32" in whole counters, M / 2 per request.
std::vector<RequestSlot> writeRequests(const WriteSpec &asked, int maxUnits)
{
    const AreaSpec &area = *asked.location.area;
    const qint64 units = qint64(asked.values.size());
    const int index = asked.location.index;
    if (area.bitArea)
        return requestSlots(index, units, 1, 1, 1);
    const qint64 perRequest = maxUnits / area.wordsPerUnit;
    return requestSlots(index, units, perRequest, perRequest, area.wordsPerUnit);
}

// AddListOnceReadVar's converting path: bit reads in whole bytes from the byte
// that holds the first bit, M bytes per chunk; words and "CV32" counters as
// for writes.
std::vector<RequestSlot> onceChunks(const VarSpec &asked, int maxUnits)
{
    const AreaSpec &area = *asked.location.area;
    const int index = asked.location.index;
    if (area.bitArea) {
        const qint64 bytes = (index % 8 + qint64(asked.count) + 7) / 8;
        return requestSlots(index - index % 8, bytes, maxUnits, 8 * qint64(maxUnits), 1);
    }
    const qint64 perRequest = maxUnits / area.wordsPerUnit;
    return requestSlots(index, unitsOfCount(area, asked.count), perRequest, perRequest,
                        area.wordsPerUnit);
}

// Settles the slot the completion names; failing an exact match, every slot
// inside the completed range.
bool settleSlot(std::vector<RequestSlot> &list, const AreaSpec &area, const Completion &c)
{
    const bool write = c.isWrite != 0;
    for (RequestSlot &slot : list) {
        if (!slot.settled && slot.start == c.start && slot.count == c.count) {
            slot.settled = true;
            return true;
        }
    }
    bool any = false;
    const UnitRange done = requestRange(area, c.start, c.count, write);
    for (RequestSlot &slot : list) {
        const UnitRange r = requestRange(area, slot.start, slot.count, write);
        if (!slot.settled && r.first >= done.first && r.last <= done.last) {
            slot.settled = true;
            any = true;
        }
    }
    return any;
}

int dropUnsettled(std::vector<RequestSlot> &list)
{
    int dropped = 0;
    for (RequestSlot &slot : list) {
        if (!slot.settled) {
            slot.settled = true;
            ++dropped;
        }
    }
    return dropped;
}

} // namespace

int worseStatus(int current, int next)
{
    if (isFailureStatus(current))
        return current;
    if (isFailureStatus(next) || current == 0)
        return next;
    return current;
}

bool isSettled(const WriteState &write)
{
    for (const RequestSlot &slot : write.requests) {
        if (!slot.settled)
            return false;
    }
    return true;
}

void Bookkeeping::addVar(const VarSpec &asked)
{
    ScreenVarState var;
    var.asked = asked;
    const int units = unitsOfCount(*asked.location.area, asked.count);
    var.refreshed.assign(size_t(units), Clock::time_point());
    var.lastStatus.assign(size_t(units), 0);
    vars.push_back(var);
}

void Bookkeeping::addWrite(const WriteSpec &asked, int tagId, int tagSub)
{
    WriteState write;
    write.asked = asked;
    write.tagId = tagId;
    write.tagSub = tagSub;
    write.requests = writeRequests(asked, maxUnits_);
    writes.push_back(write);
}

void Bookkeeping::addOnceRead(const VarSpec &asked, int tagId, int tagSub)
{
    OnceReadState read;
    read.asked = asked;
    read.tagId = tagId;
    read.tagSub = tagSub;
    read.chunks = onceChunks(asked, maxUnits_);
    onceReads.push_back(read);
}

void Bookkeeping::complete(const Completion &c, Clock::time_point now)
{
    if (c.isWrite == 0 && c.tagId == cyclicTagId && c.tagSub == cyclicTagSub)
        refresh(c, now);
    else if (c.isWrite != 0)
        settleWrite(c);
    else
        settleOnceRead(c);
    if (isFailureStatus(c.status)) {
        ++counters.failures;
        purge();
    }
}

void Bookkeeping::refresh(const Completion &c, Clock::time_point now)
{
    ++counters.cyclicCompletions;
    const AreaSpec *area = areaByType(c.areaType);
    if (!area)
        return;
    const UnitRange done = readRange(*area, c.start, c.count);
    for (ScreenVarState &var : vars) {
        if (var.asked.location.area != area)
            continue;
        const qint64 first = std::max<qint64>(done.first, var.asked.location.index);
        const qint64 last =
            std::min<qint64>(done.last, qint64(var.asked.location.index) + var.refreshed.size());
        if (first >= last)
            continue;
        for (qint64 u = first; u < last; ++u) {
            const size_t i = size_t(u - var.asked.location.index);
            var.refreshed[i] = now;
            var.lastStatus[i] = c.status;
        }
        if (isFailureStatus(c.status))
            ++var.failures;
    }
}

void Bookkeeping::settleWrite(const Completion &c)
{
    for (size_t w = 0; w < writes.size(); ++w) {
        WriteState &write = writes[w];
        if (write.tagId != c.tagId || write.tagSub != c.tagSub)
            continue;
        if (!settleSlot(write.requests, *write.asked.location.area, c))
            break;
        write.status = worseStatus(write.status, c.status);
        // A write that is still waiting takes a newer one's values and tags
        // when both name the same request, so that one's completion is
        // the older write's as well.
        for (size_t older = 0; older < w; ++older) {
            WriteState &o = writes[older];
            if (o.asked.location.area != write.asked.location.area)
                continue;
            for (RequestSlot &slot : o.requests) {
                if (!slot.settled && slot.start == c.start && slot.count == c.count) {
                    slot.settled = true;
                    o.status = worseStatus(o.status, c.status);
                }
            }
        }
        return;
    }
    ++counters.unexpected;
}

void Bookkeeping::settleOnceRead(const Completion &c)
{
    for (OnceReadState &read : onceReads) {
        if (read.tagId != c.tagId || read.tagSub != c.tagSub)
            continue;
        if (!settleSlot(read.chunks, *read.asked.location.area, c))
            break;
        read.status = worseStatus(read.status, c.status);
        return;
    }
    ++counters.unexpected;
}

OnceReadState *Bookkeeping::notify(int tagId, int tagSub, int result)
{
    for (OnceReadState &read : onceReads) {
        if (read.tagId == tagId && read.tagSub == tagSub && !read.done) {
            read.result = result;
            read.done = true;
            return &read;
        }
    }
    ++counters.unexpected;
    return nullptr;
}

void Bookkeeping::purge()
{
    for (WriteState &write : writes) {
        const int dropped = dropUnsettled(write.requests);
        if (dropped > 0) {
            write.dropped = true;
            counters.failures += dropped;
        }
    }
    for (OnceReadState &read : onceReads) {
        if (read.done)
            continue;
        // Its callback comes only with its last chunk, which cannot come now.
        counters.failures += std::max(1, dropUnsettled(read.chunks));
        read.dropped = true;
        read.done = true;
    }
}

qint64 Bookkeeping::fullCycles() const
{
    if (counters.cyclicRequests <= 0)
        return 0;
    return counters.cyclicCompletions / counters.cyclicRequests;
}

bool Bookkeeping::finished(int cycles) const
{
    for (const WriteState &write : writes) {
        if (!isSettled(write))
            return false;
    }
    for (const OnceReadState &read : onceReads) {
        if (!read.done)
            return false;
    }
    return counters.cyclicRequests <= 0 || fullCycles() >= cycles;
}

} // namespace host

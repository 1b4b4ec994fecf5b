#include "host/run/request_ledger.h"

#include <algorithm>

namespace host {

namespace {

// Cyclic requests carry these tags; the host's own start at 12.
const int CyclicTagId = 0;
const int CyclicTagSub = -1;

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

std::vector<RequestSlot> requestPlan(qint64 base, qint64 total, qint64 perRequest, qint64 stride,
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
        return requestPlan(index, units, 1, 1, 1);
    const qint64 perRequest = maxUnits / area.wordsPerUnit;
    return requestPlan(index, units, perRequest, perRequest, area.wordsPerUnit);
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
        return requestPlan(index - index % 8, bytes, maxUnits, 8 * qint64(maxUnits), 1);
    }
    const qint64 perRequest = maxUnits / area.wordsPerUnit;
    return requestPlan(index, unitsOfCount(area, asked.count), perRequest, perRequest,
                       area.wordsPerUnit);
}

// Two write requests of one area that touch a common unit.
bool overlaps(const AreaSpec &area, const QueuedWrite &a, const QueuedWrite &b)
{
    if (a.areaType != b.areaType)
        return false;
    const UnitRange ra = requestRange(area, a.start, a.count, true);
    const UnitRange rb = requestRange(area, b.start, b.count, true);
    return ra.first < rb.last && rb.first < ra.last;
}

// The last entry from index 1 on with the request's keys (all requests
// carry the one station), when no entry behind it overlaps the request;
// else -1: the request goes to the tail.
int mergeTarget(const std::vector<QueuedWrite> &list, const AreaSpec &area,
                const QueuedWrite &request)
{
    int match = -1;
    for (int i = int(list.size()) - 1; i >= 1 && match < 0; --i) {
        const QueuedWrite &e = list[size_t(i)];
        if (e.areaType == request.areaType && e.start == request.start && e.count == request.count)
            match = i;
    }
    if (match < 0)
        return -1;
    for (size_t j = size_t(match) + 1; j < list.size(); ++j) {
        if (overlaps(area, list[j], request))
            return -1;
    }
    return match;
}

// Settles the queued chunk the completion names; failing an exact match,
// every queued chunk inside the completed range. Returns how many.
int settleChunks(std::vector<RequestSlot> &list, const AreaSpec &area, const Completion &c)
{
    for (RequestSlot &slot : list) {
        if (slot.queued && !slot.settled && slot.start == c.start && slot.count == c.count) {
            slot.settled = true;
            return 1;
        }
    }
    int settled = 0;
    const UnitRange done = readRange(area, c.start, c.count);
    for (RequestSlot &slot : list) {
        const UnitRange r = readRange(area, slot.start, slot.count);
        if (slot.queued && !slot.settled && r.first >= done.first && r.last <= done.last) {
            slot.settled = true;
            ++settled;
        }
    }
    return settled;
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

bool sameRequest(const RequestKey &a, const RequestKey &b)
{
    return a.tagId == b.tagId && a.tagSub == b.tagSub && a.areaType == b.areaType
        && a.start == b.start && a.count == b.count;
}

Completion completionOf(const VarRecord &done)
{
    Completion c;
    c.tagId = done.tagId;
    c.tagSub = done.tagSub;
    c.isWrite = done.isWrite;
    c.areaType = done.areaType;
    c.start = done.start;
    c.count = done.count;
    c.status = done.status;
    return c;
}

bool isSettled(const WriteState &write)
{
    for (const RequestSlot &slot : write.requests) {
        if (!slot.settled)
            return false;
    }
    return true;
}

bool neverRead(const ScreenVarState &var)
{
    for (const Clock::time_point &t : var.lastGood) {
        if (t == Clock::time_point())
            return true;
    }
    return false;
}

bool isStale(const ScreenVarState &var)
{
    for (int status : var.lastStatus) {
        if (isFailureStatus(status))
            return true;
    }
    return false;
}

void RequestLedger::addVar(const VarSpec &asked)
{
    ScreenVarState var;
    var.asked = asked;
    const int units = unitsOfCount(*asked.location.area, asked.count);
    var.lastGood.assign(size_t(units), Clock::time_point());
    var.lastStatus.assign(size_t(units), StatusPending);
    vars.push_back(var);
}

bool RequestLedger::addWrite(const WriteSpec &asked, int tagId, int tagSub)
{
    WriteState write;
    write.asked = asked;
    write.tagId = tagId;
    write.tagSub = tagSub;
    write.requests = writeRequests(asked, maxUnits_);
    if (write.requests.empty())
        return false;
    writes.push_back(write);
    return true;
}

bool RequestLedger::addOnceRead(const VarSpec &asked)
{
    OnceReadState read;
    read.asked = asked;
    read.chunks = onceChunks(asked, maxUnits_);
    if (read.chunks.empty())
        return false;
    onceReads.push_back(read);
    return true;
}

int RequestLedger::writeRoom() const
{
    return DriverListLimit - int(writeList_.size());
}

int RequestLedger::onceRoom() const
{
    return DriverListLimit - onceQueued_;
}

void RequestLedger::queueWriteRequest(size_t w, size_t r)
{
    WriteState &write = writes[w];
    RequestSlot &slot = write.requests[r];
    const AreaSpec &area = *write.asked.location.area;
    slot.queued = true;
    QueuedWrite request;
    request.areaType = area.areaType;
    request.start = slot.start;
    request.count = slot.count;
    request.tagId = write.tagId;
    request.tagSub = write.tagSub;
    request.carried.push_back(std::make_pair(w, r));
    // The driver's rule: an entry with the same keys takes the newer values
    // in its place only when nothing behind it overlaps them, so the newest
    // value of every unit goes out last.
    const int target = writeList_.size() < 2 ? -1 : mergeTarget(writeList_, area, request);
    if (target >= 0) {
        QueuedWrite &entry = writeList_[size_t(target)];
        entry.tagId = request.tagId;
        entry.tagSub = request.tagSub;
        entry.carried.push_back(request.carried.front());
        return;
    }
    if (writeList_.size() < size_t(DriverListLimit)) {
        writeList_.push_back(request);
        return;
    }
    // The caller keeps within the room; a full list drops the request.
    slot.settled = true;
    write.dropped = true;
    ++counters.failures;
}

void RequestLedger::queueOncePart(size_t r, const OncePart &part)
{
    OnceReadState &read = onceReads[r];
    for (size_t k = part.firstChunk; k < part.endChunk; ++k)
        read.chunks[k].queued = true;
    onceQueued_ += int(part.endChunk - part.firstChunk);
    read.parts.push_back(part);
}

void RequestLedger::complete(const Completion &c, Clock::time_point now)
{
    if (c.isWrite == 0 && c.tagId == CyclicTagId && c.tagSub == CyclicTagSub)
        refresh(c, now);
    else if (c.isWrite != 0)
        settleWrite(c);
    else
        settleOnceRead(c);
    if (isAcceptedStatus(c.status))
        ++counters.accepted;
    if (isFailureStatus(c.status)) {
        ++counters.failures;
        purge();
    }
}

void RequestLedger::refresh(const Completion &c, Clock::time_point now)
{
    ++counters.cyclicCompletions;
    const AreaSpec *area = areaByType(c.areaType);
    if (!area)
        return;
    const UnitRange done = readRange(*area, c.start, c.count);
    const bool good = isAcceptedStatus(c.status);
    for (ScreenVarState &var : vars) {
        if (var.asked.location.area != area)
            continue;
        const qint64 first = std::max<qint64>(done.first, var.asked.location.index);
        const qint64 last =
            std::min<qint64>(done.last, qint64(var.asked.location.index) + var.lastGood.size());
        if (first >= last)
            continue;
        for (qint64 u = first; u < last; ++u) {
            const size_t i = size_t(u - var.asked.location.index);
            if (good)
                var.lastGood[i] = now;
            var.lastStatus[i] = c.status;
        }
        if (!good)
            ++var.failures;
    }
}

void RequestLedger::settleWrite(const Completion &c)
{
    // The completed entry carries every write request merged into it.
    for (size_t i = 0; i < writeList_.size(); ++i) {
        const QueuedWrite &e = writeList_[i];
        if (!sameRequest(e, c))
            continue;
        for (const std::pair<size_t, size_t> &carried : e.carried) {
            WriteState &write = writes[carried.first];
            write.requests[carried.second].settled = true;
            write.status = worseStatus(write.status, c.status);
        }
        writeList_.erase(writeList_.begin() + std::ptrdiff_t(i));
        return;
    }
    ++counters.unexpected;
}

void RequestLedger::forgetWrite(size_t w)
{
    writes.erase(writes.begin() + std::ptrdiff_t(w));
    // No queued entry carries a settled write; those after it move up.
    for (QueuedWrite &entry : writeList_) {
        for (std::pair<size_t, size_t> &carried : entry.carried) {
            if (carried.first > w)
                --carried.first;
        }
    }
}

void RequestLedger::settleOnceRead(const Completion &c)
{
    for (OnceReadState &read : onceReads) {
        bool ours = false;
        for (const OncePart &part : read.parts)
            ours = ours || (part.tagId == c.tagId && part.tagSub == c.tagSub);
        if (!ours)
            continue;
        const int settled = settleChunks(read.chunks, *read.asked.location.area, c);
        if (settled == 0)
            break;
        onceQueued_ -= settled;
        read.status = worseStatus(read.status, c.status);
        return;
    }
    ++counters.unexpected;
}

OnceReadState *RequestLedger::notify(int tagId, int tagSub, int result)
{
    for (OnceReadState &read : onceReads) {
        for (OncePart &part : read.parts) {
            if (part.tagId != tagId || part.tagSub != tagSub || part.done || read.done)
                continue;
            part.done = true;
            if (result != OnceReadDone)
                read.result = OnceResult::Failed;
            bool all = read.parts.back().endChunk == read.chunks.size();
            for (const OncePart &p : read.parts)
                all = all && p.done;
            if (all) {
                read.done = true;
                if (read.result == OnceResult::Pending)
                    read.result = OnceResult::Done;
            }
            return &read;
        }
    }
    ++counters.unexpected;
    return nullptr;
}

void RequestLedger::purge()
{
    // The driver drops every queued request of the station; what the host
    // still holds back goes with them.
    writeList_.clear();
    onceQueued_ = 0;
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

qint64 RequestLedger::fullCycles() const
{
    if (counters.cyclicRequests <= 0)
        return 0;
    return counters.cyclicCompletions / counters.cyclicRequests;
}

bool RequestLedger::finished(int cycles) const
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

/*
 * Keeps, in memory, the state of the host's requests to the driver, from booking to outcome.
 * Booking a write or one-shot read splits it into request slots; queueing marks slots and mirrors
 * the driver's lists, and each completion then settles the slots it matches. Slots settle one by
 * one, and a write's units are released to the screen variables once its last slot is settled. A
 * one-shot read instead stays open until the callbacks of its parts have come. A failed completion
 * is recorded first and then drops everything still open. Writes and variables refer to each other
 * by vector index, so the order of those vectors matters.
 */
#include "host/run/request_ledger.h"

#include <algorithm>

namespace host {

namespace {

// Cyclic requests carry these tags; the host's own start at 12.
const int CyclicTagId = 0;
// A completion counts as cyclic only with both tags equal to these and isWrite 0, so a write with
// the same tags still goes to settleWrite.
const int CyclicTagSub = -1;

// The units [first, end) of an area that a completed request covers: bit
// reads count bytes from a bit index, "CV32" starts at a counter and counts
// words.
struct UnitRange
{
    // Held in 64 bits so that start plus count cannot overflow int near the top of an area.
    qint64 first;
    qint64 end;
};

// Turns a request's driver count into area units. A bit read at 8 with count 2 covers [8, 24);
// with two words per unit, start 5 and count 6 cover [5, 8).
UnitRange readRange(const AreaSpec &area, int start, int count)
{
    if (area.bitArea)
        return UnitRange{start, start + 8 * qint64(count)};
    return UnitRange{start, start + qint64(count) / area.wordsPerUnit};
}

// Cuts total units into requests of at most perRequest, the last one taking the remainder. Base
// 10, total 10, perRequest and stride 4 and countScale 2 give start/count 10/8, 14/8 and 18/4. The
// stride is separate because a start may be counted in other units than the count.
std::vector<RequestSlot> requestPlan(qint64 base, qint64 total, qint64 perRequest, qint64 stride,
                                     int countScale)
{
    std::vector<RequestSlot> out;
    // Happens when maxUnits is below one unit's words, for example 1 / 2 = 0. The loop would then
    // never advance; the empty plan makes the booking return false instead.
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
    // Rounds down so that no unit is split between requests: 5 words at 2 per counter allow 2
    // counters, sent as count 4.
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
        // The bits ahead of the first one in its byte count too, rounded up to whole bytes. Index
        // 13 with count 10 gives (5 + 10 + 7) / 8 = 2 bytes from bit 8, covering bits 8 to 23. The
        // stride is eight times the chunk size because starts are bit indexes while counts are
        // bytes.
        const qint64 bytes = (index % 8 + qint64(asked.count) + 7) / 8;
        return requestPlan(index - index % 8, bytes, maxUnits, 8 * qint64(maxUnits), 1);
    }
    const qint64 perRequest = maxUnits / area.wordsPerUnit;
    return requestPlan(index, unitsOfCount(area, asked.count), perRequest, perRequest,
                       area.wordsPerUnit);
}

// The units of a variable among [range) of the area, as indexes into it;
// first >= last when it has none there.
UnitRange unitsOfVar(const VarSpec &var, const AreaSpec *area, UnitRange range)
{
    // A variable at 10 with 4 units against the range [12, 20) gives [2, 4). Against [20, 30) it
    // gives [10, 4), which callers must treat as empty.
    const qint64 index = var.location.index;
    if (var.location.area != area)
        return UnitRange{0, 0};
    const qint64 units = unitsOfCount(*area, var.count);
    return UnitRange{std::max<qint64>(range.first, index) - index,
                     std::min<qint64>(range.end, index + units) - index};
}

// The units a write sets, one per value.
UnitRange writtenUnits(const WriteSpec &asked)
{
    return UnitRange{asked.location.index, asked.location.index + qint64(asked.values.size())};
}

// Copies the image's values of `units` of the variable into `values`.
// Whether some value changed.
bool copyUnits(const VarSpec &var, UnitRange units, const ImageReader &image,
               std::vector<uint32_t> *values)
{
    // Empty when the driver refuses the address; the size checks below then copy nothing and the
    // result is false.
    const std::vector<uint32_t> held = image(var);
    bool changed = false;
    for (qint64 u = units.first; u < units.end; ++u) {
        if (size_t(u) < held.size() && size_t(u) < values->size()) {
            // Compared before the copy below overwrites the old value.
            changed = changed || (*values)[size_t(u)] != held[size_t(u)];
            (*values)[size_t(u)] = held[size_t(u)];
        }
    }
    return changed;
}

// The queued chunk the completion names; failing an exact match, every
// queued chunk inside the completed range. Their indexes.
std::vector<size_t> completedChunks(const std::vector<RequestSlot> &list, const AreaSpec &area,
                                    const Completion &c)
{
    // The exact match is tried over the whole list first, so that a chunk named precisely is
    // settled alone. Otherwise one completion may settle several: with one word per unit, a
    // completion of 0/8 settles queued chunks 0/4 and 4/4. A chunk only partly inside the range
    // stays open.
    std::vector<size_t> chunks;
    for (size_t k = 0; k < list.size(); ++k) {
        const RequestSlot &slot = list[k];
        if (slot.queued && !slot.settled && slot.start == c.start && slot.count == c.count)
            return std::vector<size_t>(1, k);
    }
    const UnitRange done = readRange(area, c.start, c.count);
    for (size_t k = 0; k < list.size(); ++k) {
        const RequestSlot &slot = list[k];
        const UnitRange r = readRange(area, slot.start, slot.count);
        if (slot.queued && !slot.settled && r.first >= done.first && r.end <= done.end)
            chunks.push_back(k);
    }
    return chunks;
}

// Settles chunks whether or not they were queued and leaves their status as it was. The count
// returned feeds the failure counter.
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

// isWrite and status are no part of the key, so callers must already know which kind of request
// they are matching.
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

// An empty request list would count as settled; addWrite refuses such writes, so none is booked.
bool isSettled(const WriteState &write)
{
    for (const RequestSlot &slot : write.requests) {
        if (!slot.settled)
            return false;
    }
    return true;
}

// False also while a request is still open, so it tells success only, not whether the outcome is
// known.
bool isWritten(const WriteState &write)
{
    if (write.dropped || !write.refused.isEmpty())
        return false;
    for (const RequestSlot &slot : write.requests) {
        if (!slot.settled || !isAcceptedStatus(slot.status))
            return false;
    }
    return true;
}

// The per-unit vectors must keep the same length, since refresh and release index them all with
// one unit number.
void RequestLedger::addVar(const VarSpec &asked)
{
    ScreenVarState var;
    var.asked = asked;
    const size_t units = size_t(unitsOfCount(*asked.location.area, asked.count));
    var.lastGood.assign(units, Clock::time_point());
    var.lastStatus.assign(units, StatusPending);
    var.writesOpen.assign(units, 0);
    var.unreadWrite.assign(units, false);
    var.failedWrite.assign(units, false);
    var.values.assign(units, 0);
    vars.push_back(var);
    // Areas are matched by pointer, not by content, here and in forVarsIn. The variables'
    // location.area must therefore be the same object areaByType returns, or refresh would not
    // find them.
    auto own = std::find_if(areaVars_.begin(), areaVars_.end(),
                            [&asked](const AreaVars &a) { return a.area == asked.location.area; });
    if (own == areaVars_.end()) {
        areaVars_.push_back(AreaVars());
        own = areaVars_.end() - 1;
        own->area = asked.location.area;
    }
    // Stores the position in vars, so erasing or reordering vars would make this index point at
    // the wrong variables.
    own->byFirst.push_back(std::make_pair(qint64(asked.location.index), vars.size() - 1));
    own->longest = std::max<qint64>(own->longest, qint64(units));
    own->sorted = false;
}

// Finds the overlapping variables by binary search on their first unit. For the range [100, 110)
// and a longest variable of 8 units it starts at 92, as one at 91 ends by 99. The callback must
// not add variables, because that would change the vectors being walked.
template <typename Touched>
void RequestLedger::forVarsIn(const AreaSpec *area, qint64 areaFirst, qint64 areaEnd,
                              Touched touched)
{
    const auto own = std::find_if(areaVars_.begin(), areaVars_.end(),
                                  [area](const AreaVars &a) { return a.area == area; });
    if (own == areaVars_.end())
        return;
    if (!own->sorted) {
        std::sort(own->byFirst.begin(), own->byFirst.end());
        own->sorted = true;
    }
    // A variable that starts more than the longest before the range ends
    // before it.
    const std::pair<qint64, size_t> from(areaFirst - own->longest, 0);
    for (auto it = std::lower_bound(own->byFirst.begin(), own->byFirst.end(), from);
         it != own->byFirst.end() && it->first < areaEnd; ++it) {
        const UnitRange units =
            unitsOfVar(vars[it->second].asked, area, UnitRange{areaFirst, areaEnd});
        // The search window is set by the longest variable, so a shorter one inside it may still
        // end before the range begins.
        if (units.first < units.end)
            touched(it->second, units.first, units.end);
    }
}

// Books the write without queueing it; on false nothing has been recorded. The new write's index
// is the last in writes.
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
    // Its units are pending from now on, until a read after it settled.
    const UnitRange written = writtenUnits(asked);
    forVarsIn(asked.location.area, written.first, written.end,
              [this](size_t v, qint64 first, qint64 end) {
                  // A count rather than a flag, because several open writes may cover the same
                  // unit; release takes one off for each write.
                  for (qint64 u = first; u < end; ++u)
                      ++vars[v].writesOpen[size_t(u)];
                  tellChanged(v, first, end);
              });
    return true;
}

bool RequestLedger::addOnceRead(const VarSpec &asked)
{
    OnceReadState read;
    read.asked = asked;
    read.chunks = onceChunks(asked, maxUnits_);
    if (read.chunks.empty())
        return false;
    read.values.assign(size_t(unitsOfCount(*asked.location.area, asked.count)), 0);
    onceReads.push_back(read);
    return true;
}

int RequestLedger::writeRoom() const
{
    return DriverListLimit - int(writeList_.size());
}

int RequestLedger::onceRoom() const
{
    // Counts chunks, not reads or parts: a part of three chunks takes three places.
    return DriverListLimit - onceQueued_;
}

int RequestLedger::writesWaiting() const
{
    int waiting = 0;
    for (const WriteState &write : writes)
        waiting += isSettled(write) ? 0 : 1;
    // A write with some requests settled still counts as one until its last is.
    return waiting;
}

bool RequestLedger::keysQueued(size_t w, size_t r) const
{
    const WriteState &write = writes[w];
    const RequestSlot &slot = write.requests[r];
    for (const QueuedWrite &e : writeList_) {
        // Tags are left out of the comparison: two writes of the same range under different tags
        // would still collide.
        if (e.areaType == write.asked.location.area->areaType && e.start == slot.start
            && e.count == slot.count)
            return true;
    }
    return false;
}

void RequestLedger::queueWriteRequest(size_t w, size_t r)
{
    WriteState &write = writes[w];
    RequestSlot &slot = write.requests[r];
    slot.queued = true;
    if (writeList_.size() >= size_t(DriverListLimit)) {
        // The caller keeps within the room; a full list drops the request.
        write.dropped = true;
        ++counters.failures;
        // Comes after dropped is set: settling the last request calls release, whose isWritten
        // test reads that flag.
        settleRequest(w, r, StatusPending);
        return;
    }
    QueuedWrite request;
    request.areaType = write.asked.location.area->areaType;
    request.start = slot.start;
    request.count = slot.count;
    request.tagId = write.tagId;
    request.tagSub = write.tagSub;
    // These indexes lead settleWrite back to the slot without a search; forgetWrite shifts them
    // when an earlier write is removed.
    request.write = w;
    request.request = r;
    writeList_.push_back(request);
}

// Requests before `first` keep running and settle through their own completions, and only then is
// the write released. Those from `first` on must not be in writeList_ yet, since no entry is
// removed here.
void RequestLedger::refuseWrite(size_t w, size_t first, const QString &why)
{
    WriteState &write = writes[w];
    write.refused = why;
    write.dropped = true;
    for (size_t k = first; k < write.requests.size(); ++k)
        settleRequest(w, k, StatusPending);
}

void RequestLedger::queueOncePart(size_t r, const OncePart &part)
{
    OnceReadState &read = onceReads[r];
    for (size_t k = part.firstChunk; k < part.endChunk; ++k)
        read.chunks[k].queued = true;
    // Must match the number of slots just marked, because settleOnceRead subtracts one for each
    // chunk it settles.
    onceQueued_ += int(part.endChunk - part.firstChunk);
    read.parts.push_back(part);
}

bool isCyclic(const Completion &c)
{
    return c.isWrite == 0 && c.tagId == CyclicTagId && c.tagSub == CyclicTagSub;
}

// Routes the completion by kind, and settles it before a failure purges the rest. In that order
// the failing request keeps its real status, while the others are dropped as never sent. Only a
// good cyclic read can return false.
bool RequestLedger::complete(const Completion &c, Clock::time_point now, const ImageReader &image)
{
    bool shown = true;
    if (isCyclic(c))
        shown = refresh(c, now, image);
    else if (c.isWrite != 0)
        settleWrite(c);
    else
        settleOnceRead(c, image);
    if (isAcceptedStatus(c.status))
        ++counters.accepted;
    if (isFailureStatus(c.status)) {
        ++counters.failures;
        purge();
        shown = true;
    }
    return shown;
}

bool RequestLedger::refresh(const Completion &c, Clock::time_point now, const ImageReader &image)
{
    // Counted before the status is looked at, so failed cyclic reads also advance fullCycles.
    ++counters.cyclicCompletions;
    const AreaSpec *area = areaByType(c.areaType);
    if (!area)
        return false;
    const UnitRange done = readRange(*area, c.start, c.count);
    const bool good = isAcceptedStatus(c.status);
    bool shown = false;
    forVarsIn(area, done.first, done.end, [&](size_t v, qint64 first, qint64 end) {
        ScreenVarState &var = vars[v];
        // The reply's values are in the image now and nothing else is yet.
        if (good && copyUnits(var.asked, UnitRange{first, end}, image, &var.values))
            shown = true;
        for (qint64 u = first; u < end; ++u) {
            const size_t i = size_t(u);
            // Must run before the assignments below, as it compares the new outcome with the old
            // marks. A value equal to the old one still counts as a change if it was stale, since
            // its mark goes away.
            shown = shown || var.lastStatus[i] != c.status || var.failedWrite[i]
                || (good && (var.unreadWrite[i] || var.lastGood[i] < freshAfter));
            // A failed read leaves lastGood and unreadWrite alone, so the value keeps its age and
            // a write stays unconfirmed.
            if (good) {
                var.lastGood[i] = now;
                var.unreadWrite[i] = false;
            }
            var.lastStatus[i] = c.status;
            var.failedWrite[i] = false;
        }
        // One failure per variable touched, however many of its units the request covered.
        if (!good)
            ++var.failures;
        tellChanged(v, first, end);
    });
    return shown;
}

void RequestLedger::settleWrite(const Completion &c)
{
    for (size_t i = 0; i < writeList_.size(); ++i) {
        // Copied, not referenced: the erase below would leave a reference on the next entry or
        // past the end, and its indexes are needed afterwards.
        const QueuedWrite e = writeList_[i];
        if (!sameRequest(e, c))
            continue;
        writeList_.erase(writeList_.begin() + std::ptrdiff_t(i));
        settleRequest(e.write, e.request, c.status);
        return;
    }
    // Reached, for example, by a write completion arriving after a purge has emptied the list.
    ++counters.unexpected;
}

// Call once per request. Settling a request again in a write that is already settled would release
// its units a second time and take away another write's count in writesOpen.
void RequestLedger::settleRequest(size_t w, size_t r, int status)
{
    WriteState &write = writes[w];
    RequestSlot &slot = write.requests[r];
    slot.settled = true;
    slot.status = status;
    // StatusPending means never sent, so it must not be merged into the status the controller
    // gave.
    if (status != StatusPending)
        write.status = worseStatus(write.status, status);
    if (isSettled(write)) {
        write.settledAt = Clock::now();
        release(write);
    }
}

void RequestLedger::release(const WriteState &write)
{
    // Written: pending until read back. Else the controller may hold
    // anything there: stale until read.
    const bool written = isWritten(write);
    const UnitRange units = writtenUnits(write.asked);
    forVarsIn(write.asked.location.area, units.first, units.end,
              [&](size_t v, qint64 first, qint64 end) {
                  ScreenVarState &var = vars[v];
                  for (qint64 u = first; u < end; ++u) {
                      const size_t i = size_t(u);
                      // Held at zero because a variable added after the write was booked never had
                      // this write counted.
                      var.writesOpen[i] = std::max(0, var.writesOpen[i] - 1);
                      if (written)
                          var.unreadWrite[i] = true;
                      else
                          var.failedWrite[i] = true;
                  }
                  tellChanged(v, first, end);
              });
}

void RequestLedger::tellChanged(size_t var, qint64 first, qint64 end) const
{
    // An unset std::function throws when called, so the hook stays optional through this test.
    if (first < end && varChanged)
        varChanged(var, int(first), int(end));
}

// The write must be settled. Indexes above w that a caller keeps become one too high: after
// forgetting write 1, write 3 is write 2.
void RequestLedger::forgetWrite(size_t w)
{
    writes.erase(writes.begin() + std::ptrdiff_t(w));
    // No queued entry is of a settled write; those after it move up.
    for (QueuedWrite &entry : writeList_) {
        if (entry.write > w)
            --entry.write;
    }
}

void RequestLedger::settleOnceRead(const Completion &c, const ImageReader &image)
{
    for (OnceReadState &read : onceReads) {
        bool ours = false;
        // A read may be queued in several parts with their own tags, and a completion may carry
        // the tags of any of them.
        for (const OncePart &part : read.parts)
            ours = ours || (part.tagId == c.tagId && part.tagSub == c.tagSub);
        if (!ours)
            continue;
        const AreaSpec &area = *read.asked.location.area;
        const std::vector<size_t> chunks = completedChunks(read.chunks, area, c);
        // Tags that match but name no open chunk count as unexpected; later reads are not tried.
        if (chunks.empty())
            break;
        for (size_t k : chunks) {
            RequestSlot &slot = read.chunks[k];
            slot.settled = true;
            slot.status = c.status;
            // Each chunk's values as its reply left them, before any other
            // frame is built.
            if (isAcceptedStatus(c.status))
                copyUnits(read.asked,
                          unitsOfVar(read.asked, &area, readRange(area, slot.start, slot.count)),
                          image, &read.values);
        }
        // completedChunks returns only queued, unsettled chunks, so none is subtracted twice. The
        // read is not done yet; that waits for notify.
        onceQueued_ -= int(chunks.size());
        read.status = worseStatus(read.status, c.status);
        return;
    }
    ++counters.unexpected;
}

// The pointer returned leads into onceReads, so it must not be kept across a booking, which may
// move the vector's elements.
OnceReadState *RequestLedger::notify(int tagId, int tagSub, int result)
{
    for (OnceReadState &read : onceReads) {
        for (OncePart &part : read.parts) {
            if (part.tagId != tagId || part.tagSub != tagSub || part.done || read.done)
                continue;
            part.done = true;
            // One failed part decides the whole read; later good parts do not set it back, as only
            // Pending becomes Done.
            if (result != OnceReadDone)
                read.result = OnceResult::Failed;
            // Parts may be handed over gradually. With 5 chunks and only [0, 3) queued, that
            // part's callback leaves the read open, because chunks 3 and 4 are still to come.
            bool all = read.parts.back().endChunk == read.chunks.size();
            for (const OncePart &p : read.parts)
                all = all && p.done;
            if (all) {
                read.done = true;
                read.settledAt = Clock::now();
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
    for (size_t w = 0; w < writes.size(); ++w) {
        WriteState &write = writes[w];
        for (size_t r = 0; r < write.requests.size(); ++r) {
            // Skips the request whose failure led here, already settled with its status, and any
            // that completed earlier.
            if (write.requests[r].settled)
                continue;
            write.dropped = true;
            ++counters.failures;
            settleRequest(w, r, StatusPending);
        }
    }
    // A read whose chunks are all settled but whose callback is outstanding still counts as one
    // failure. Marking it done makes notify pass it over, so a late callback counts as unexpected.
    for (OnceReadState &read : onceReads) {
        if (read.done)
            continue;
        // Its callback comes only with its last chunk, which cannot come now.
        counters.failures += std::max(1, dropUnsettled(read.chunks));
        read.dropped = true;
        read.done = true;
        read.settledAt = Clock::now();
    }
}

qint64 RequestLedger::fullCycles() const
{
    if (counters.cyclicRequests <= 0)
        return 0;
    // Rounds down: 8 completions of 3 requests are 2 full cycles.
    return counters.cyclicCompletions / counters.cyclicRequests;
}

bool RequestLedger::finished(int cycles) const
{
    for (const WriteState &write : writes) {
        if (!isSettled(write))
            return false;
    }
    for (const OnceReadState &read : onceReads) {
        // Tests done rather than settled chunks, so it also waits for the callbacks.
        if (!read.done)
            return false;
    }
    return counters.cyclicRequests <= 0 || fullCycles() >= cycles;
}

} // namespace host

#include "sched/request_lists.h"

#include "driver/areas.h"
#include "driver/locking.h"
#include "driver/shared_access.h"

#include <algorithm>
#include <climits>

namespace brenlow {

namespace {

bool sameWriteKeys(const VarRecord &a, const VarRecord &b)
{
    return a.station == b.station && a.areaType == b.areaType && a.start == b.start
        && a.count == b.count;
}

// The units a write request touches, as a half-open range of `start` units:
// bits, words, or counters of "CV32" (whose count is in words; an odd count
// still reaches into its last counter).
struct UnitRange
{
    qint64 first;
    qint64 end;
};

UnitRange unitsWritten(const VarRecord &r)
{
    const qint64 count = r.areaType == AreaCV32 ? (qint64(r.count) + 1) / 2 : r.count;
    return UnitRange{r.start, r.start + count};
}

// Same station and area, and unit ranges that share at least one unit.
bool writesOverlap(const VarRecord &a, const VarRecord &b)
{
    if (a.station != b.station || a.areaType != b.areaType)
        return false;
    const UnitRange ra = unitsWritten(a);
    const UnitRange rb = unitsWritten(b);
    return ra.first < rb.end && rb.first < ra.end && ra.first < ra.end && rb.first < rb.end;
}

bool sameOnceKeys(const VarRecord &a, const VarRecord &b)
{
    return a.tagId == b.tagId && a.tagSub == b.tagSub && a.station == b.station
        && a.areaType == b.areaType && a.start == b.start && a.count == b.count;
}

// How a one-shot read is cut: `chunks` requests from unit `base` on, `stride`
// units of `start` apart, each of `perChunk` count units but the last, which
// holds what is left of `units`.
struct ChunkPlan
{
    qint64 base;
    qint64 units;
    qint64 perChunk;
    qint64 stride;
};

qint64 chunkCount(const ChunkPlan &plan)
{
    return plan.units > 0 ? (plan.units + plan.perChunk - 1) / plan.perChunk : 0;
}

// Bit area: the bytes from the one holding bit `index` to the one holding
// bit index + count - 1, but none past the end of the area.
ChunkPlan bitPlan(int areaType, int index, int count, int maxUnits)
{
    const qint64 base = index - index % 8;
    const qint64 wanted = (qint64(index % 8) + count + 7) / 8;
    const qint64 left = (qint64(areaCapacity(areaType)) + 7) / 8 - base / 8;
    const qint64 perChunk = unitsPerFrame(areaType, maxUnits);
    return ChunkPlan{base, std::min(wanted, left), perChunk, 8 * perChunk};
}

// "CV32": whole counters only, so that no counter is split between two
// requests; start counts counters, count words.
ChunkPlan counterPlan(int index, int count, int maxUnits)
{
    const qint64 counters = std::min<qint64>(count / 2, areaCapacity(AreaCV32) - qint64(index));
    const qint64 perChunk = unitsPerFrame(AreaCV32, maxUnits) / 2;
    return ChunkPlan{index, 2 * counters, 2 * perChunk, perChunk};
}

// Any other area: `count` units from `base`. A known word area stops at its
// end; an unknown one where start would leave the range of an int.
ChunkPlan wordPlan(int areaType, qint64 base, int count, int maxUnits)
{
    const qint64 left =
        isKnownArea(areaType) ? areaCapacity(areaType) - base : qint64(INT_MAX) - base + 1;
    const qint64 perChunk = unitsPerFrame(areaType, maxUnits);
    return ChunkPlan{base, std::min<qint64>(count, left), perChunk, perChunk};
}

// Smallest frame limit the area can be cut with: one counter of "CV32" takes
// two words.
int minimumUnits(int areaType)
{
    return areaType == AreaCV32 ? 2 : 1;
}

// Queues one chunk unless an entry with the same six keys is queued already.
void queueOnce(QList<VarRecord *> &onceList, const VarRecord &var)
{
    for (const VarRecord *entry : onceList) {
        if (sameOnceKeys(*entry, var))
            return;
    }
    if (onceList.size() < RequestListLimit)
        onceList.append(new VarRecord(var));
}

int appendLocked(QList<VarRecord *> &list, QMutex &listMutex, const VarRecord &var)
{
    MutexLocker lock(listMutex);
    list.append(new VarRecord(var));
    return list.size();
}

} // namespace

RequestLists::~RequestLists()
{
    clearList(cyclicList);
    clearList(writeList);
    clearList(onceList);
}

void clearList(QList<VarRecord *> &list)
{
    qDeleteAll(list);
    list.clear();
}

int appendCyclic(QList<VarRecord *> &cyclicList, const VarRecord &var)
{
    cyclicList.append(new VarRecord(var));
    return cyclicList.size();
}

int addListReadVar(QList<VarRecord *> &cyclicList, QMutex &listMutex, const VarRecord &var)
{
    return appendLocked(cyclicList, listMutex, var);
}

int addListWriteVar(QList<VarRecord *> &writeList, QMutex &listMutex, const VarRecord &var,
                    int appendMode)
{
    MutexLocker lock(listMutex);
    if (appendMode == 1 || writeList.size() < 2) {
        writeList.append(new VarRecord(var));
        return writeList.size();
    }
    // The head is in flight or next to go; it is never merged into. The last
    // entry that matches is replaced in place only when nothing behind it
    // writes any of the same units: otherwise the older overlapping write
    // would reach the controller after this one.
    for (int i = writeList.size() - 1; i >= 1; --i) {
        VarRecord &entry = *writeList[i];
        if (sameWriteKeys(entry, var)) {
            // Moved in from a copy: the replaced values are released by
            // inline reference counting, which ThreadSanitizer sees even when
            // another screen thread queued them (the copy assignment inside
            // the Qt library hides the count).
            entry = VarRecord(var);
            return writeList.size();
        }
        if (writesOverlap(entry, var))
            break;
    }
    if (writeList.size() < RequestListLimit)
        writeList.append(new VarRecord(var));
    return writeList.size();
}

int addListOnceReadVar(QList<VarRecord *> &onceList, QMutex &listMutex, const ComInfo &com,
                       VarRecord &var, int appendMode)
{
    if (appendMode == 1)
        return appendLocked(onceList, listMutex, var);

    const int areaType = var.areaType;
    const int index = convertAddress(areaType, var.address);
    const int maxUnits = comRead(com.maxUnitsPerFrame);
    // Refused with the caller's record untouched: an invalid address, a frame
    // limit too small for one unit, a read that starts past the area's end.
    if (index < 0 || maxUnits < minimumUnits(areaType)
        || (isKnownArea(areaType) && index >= areaCapacity(areaType)))
        return 0;

    var.extA = 0;
    var.extB = 0;
    if (comRead(com.perVarStation) == 0)
        var.station = comRead(com.defaultStation);

    // A negative count queues nothing.
    const int count = var.count;
    ChunkPlan plan{0, 0, 1, 1};
    if (count >= 0) {
        if (isBitArea(areaType)) {
            plan = bitPlan(areaType, index, count, maxUnits);
            var.start = int(plan.base);
            var.count = int(plan.units);
        } else if (areaType == AreaCV32) {
            plan = counterPlan(index, count, maxUnits);
            var.start = index;
        } else if (isWordArea(areaType)) {
            plan = wordPlan(areaType, index, count, maxUnits);
            var.start = index;
        } else {
            plan = wordPlan(areaType, var.start, count, maxUnits);
        }
    }

    const qint64 chunks = chunkCount(plan);
    MutexLocker lock(listMutex);
    for (qint64 k = 0; k < chunks; ++k) {
        // The list cannot shrink while listMutex is held, so once it is full
        // every chunk left would be dropped: go straight to the last one, which
        // the caller's record ends with. A huge count stays a short call.
        if (onceList.size() >= RequestListLimit)
            k = chunks - 1;
        const bool last = k == chunks - 1;
        var.start = int(plan.base + k * plan.stride);
        var.count = int(last ? plan.units - k * plan.perChunk : plan.perChunk);
        queueOnce(onceList, var);
    }
    return onceList.size();
}

} // namespace brenlow

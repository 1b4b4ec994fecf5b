#include "sched/read_list_compiler.h"

#include "driver/areas.h"
#include "driver/locking.h"
#include "driver/shared_access.h"
#include "sched/request_lists.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace brenlow {

namespace {

// Bits a piece from bit `start` may hold: `chunk`, but never so many that
// the bytes from the one holding `start` exceed what one frame reads.
qint64 bitsInOneFrame(qint64 start, qint64 chunk)
{
    const qint64 offset = ((start % 8) + 8) % 8;
    return std::min(chunk, 8 * qint64(MaxBitBytesPerFrame) - offset);
}

// Cuts a variable at the end of its area: the count (in VarRecord units) that
// lies inside it, or -1 when the variable starts at or beyond the end.
int countInsideArea(int areaType, int start, int count)
{
    const qint64 left = areaCapacity(areaType) - qint64(start);
    if (left <= 0)
        return -1;
    return int(std::min<qint64>(count, left * wordsPerUnit(areaType)));
}

// Steps after the emptying of cyclicList, for a non-empty host list; returns
// the last append's result, or 0.
int rebuild(CyclicContext &context, const QList<HostVarItem *> &items)
{
    const int maxUnits = comRead(context.com.maxUnitsPerFrame);
    VarRecord templ;
    templ.tagId = 0;
    templ.tagSub = -1;
    templ.isWrite = 0;
    templ.forwardFlag = comRead(context.com.forwardMode);
    templ.nodeId = comRead(context.com.localNode);
    context.cyclePos = 0;
    comWrite(context.com.cycleDone, 0);
    // Without a frame limit nothing can be cut: the new list stays empty.
    if (maxUnits < 1)
        return 0;

    RequestList work[AreaTypeCount];
    for (const HostVarItem *item : items) {
        if (!item)
            continue;
        const int areaType = item->areaType;
        const int index = convertAddress(areaType, item->address);
        if (index < 0 || !isKnownArea(areaType) || item->count < 0)
            continue;
        const int count = countInsideArea(areaType, index, item->count);
        if (count < 0)
            continue;
        templ.station = comRead(context.com.defaultStation);
        templ.areaName = item->areaName;
        templ.address = item->address;
        templ.start = index;
        templ.count = count;
        templ.areaType = areaType;
        const int units = unitsPerFrame(areaType, maxUnits);
        const int chunk = isBitArea(areaType) ? 8 * units : units;
        splitIntoChunks(count, chunk, templ, work[areaType]);
    }

    // Area by area in AreaType order, bit areas first: no request spans two.
    int result = 0;
    for (int areaType = 0; areaType < AreaTypeCount; ++areaType) {
        QList<VarRecord *> sorted = work[areaType].entries();
        sortByStart(sorted);
        result = mergeArea(areaType, sorted, maxUnits, context.requests.lists.cyclicList, result);
        // Freed in the order made, the order they lie in memory.
        work[areaType].clear();
    }
    return result;
}

// The first bit after `bytes` bytes from the aligned bit `start`.
qint64 bitEnd(qint64 start, qint64 bytes)
{
    return start + 8 * bytes;
}

qint64 bytesForBits(qint64 bits)
{
    return (bits + 7) / 8;
}

// Rounds a bit index down to the first bit of its byte.
qint64 alignDown(qint64 bit)
{
    const qint64 r = bit % 8;
    return r < 0 ? bit - r - 8 : bit - r;
}

int mergeBitArea(const QList<VarRecord *> &work, int maxBits, RequestList &cyclicList, int result)
{
    qint64 curStart = 0;
    qint64 curBytes = 0;
    bool open = false;
    for (const VarRecord *e : work) {
        const qint64 s = e->start;
        const qint64 c = e->count;
        if (open) {
            const qint64 curEnd = bitEnd(curStart, curBytes);
            if (s < curEnd && s + c <= curEnd)
                continue;
            const qint64 span = s + c - curStart;
            if (span <= maxBits) {
                curBytes = bytesForBits(span);
                cyclicList.last()->count = int(curBytes);
                continue;
            }
        }
        VarRecord request = *e;
        curStart = alignDown(s);
        curBytes = bytesForBits(s - curStart + c);
        request.start = int(curStart);
        request.count = int(curBytes);
        result = cyclicList.append(request);
        open = true;
    }
    return result;
}

// Word areas, in units of `start` (counters for "CV32"); maxUnits is in the
// same units, and a request's count is wordsPerUnit words per unit.
int mergeWordArea(const QList<VarRecord *> &work, int wordsPerUnit, int maxUnits,
                  RequestList &cyclicList, int result)
{
    qint64 curStart = 0;
    qint64 curCount = 0;
    bool open = false;
    for (const VarRecord *e : work) {
        const qint64 s = e->start;
        const qint64 c = e->count / wordsPerUnit;
        if (open) {
            const qint64 curEnd = curStart + curCount;
            if (s < curEnd && s + c <= curEnd)
                continue;
            const qint64 span = s + c - curStart;
            if (span <= maxUnits) {
                curCount = span;
                cyclicList.last()->count = int(span * wordsPerUnit);
                continue;
            }
        }
        curStart = s;
        curCount = c;
        result = cyclicList.append(*e);
        open = true;
    }
    return result;
}

} // namespace

int reCreatReadVarList(CyclicContext &context, const QList<HostVarItem *> &items)
{
    MutexLocker lock(context.requests.listMutex);
    context.requests.lists.cyclicList.clear();
    ++context.rebuildCount;
    // An empty host list leaves the cycle bookkeeping as it is.
    return items.isEmpty() ? 0 : rebuild(context, items);
}

void splitIntoChunks(int total, int chunk, VarRecord &templ, RequestList &work)
{
    // total and chunk are in VarRecord count units; "CV32" is cut at whole
    // counters, start moving on by counters, count staying in words.
    const int perUnit = wordsPerUnit(templ.areaType);
    const qint64 units = total / perUnit;
    const qint64 chunkUnits = chunk / perUnit;
    if (chunkUnits < 1 || units < 1)
        return;
    const qint64 first = templ.start;
    const bool bits = isBitArea(templ.areaType);
    qint64 done = 0;
    while (done < units) {
        const qint64 start = first + done;
        const qint64 size =
            std::min(bits ? bitsInOneFrame(start, chunkUnits) : chunkUnits, units - done);
        templ.start = int(start);
        templ.count = int(size * perUnit);
        work.append(templ);
        done += size;
    }
}

void sortByStart(QList<VarRecord *> &work)
{
    // Stable, so equal starts keep host order and piece order. Each start is
    // kept beside its record so that the comparisons do not chase pointers.
    typedef std::pair<int, VarRecord *> Keyed;
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(work.size()));
    for (VarRecord *r : work)
        keyed.push_back(Keyed(r->start, r));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed &a, const Keyed &b) { return a.first < b.first; });
    for (int i = 0; i < work.size(); ++i)
        work[i] = keyed[size_t(i)].second;
}

int mergeArea(int areaType, const QList<VarRecord *> &work, int maxUnitsPerFrame,
              RequestList &cyclicList, int result)
{
    const int units = unitsPerFrame(areaType, maxUnitsPerFrame);
    if (isBitArea(areaType))
        return mergeBitArea(work, 8 * units, cyclicList, result);
    const int perUnit = wordsPerUnit(areaType);
    return mergeWordArea(work, perUnit, units / perUnit, cyclicList, result);
}

} // namespace brenlow

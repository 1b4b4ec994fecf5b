#include "sched/read_list_compiler.h"

#include "driver/areas.h"
#include "driver/locking.h"
#include "driver/shared_access.h"
#include "sched/request_lists.h"

#include <algorithm>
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

// Keeps the pieces of one area that merging can use: a piece no longer than
// an earlier one at the same start lies inside the request that the earlier
// one left open, and merging passes over it. `longest` holds, by start, the
// longest count kept so far.
void keepLongest(const std::vector<Piece> &split, std::vector<qint32> &longest, int capacity,
                 std::vector<Piece> &kept)
{
    if (longest.empty())
        longest.assign(size_t(capacity), 0);
    for (const Piece &p : split) {
        if (p.count > longest[size_t(p.start)]) {
            longest[size_t(p.start)] = p.count;
            kept.push_back(p);
        }
    }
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

    std::vector<ListedItem> listed;
    listed.reserve(size_t(items.size()));
    std::vector<Piece> pieces[AreaTypeCount];
    std::vector<qint32> longest[AreaTypeCount];
    std::vector<Piece> split;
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
        const qint32 number = qint32(listed.size());
        listed.push_back(ListedItem{item, comRead(context.com.defaultStation)});
        const int units = unitsPerFrame(areaType, maxUnits);
        const int chunk = isBitArea(areaType) ? 8 * units : units;
        split.clear();
        splitIntoChunks(areaType, index, count, chunk, number, split);
        keepLongest(split, longest[areaType], areaCapacity(areaType), pieces[areaType]);
    }

    // Area by area in AreaType order, bit areas first: no request spans two.
    int result = 0;
    for (int areaType = 0; areaType < AreaTypeCount; ++areaType) {
        if (pieces[areaType].empty())
            continue;
        const std::vector<Piece> sorted = sortByStart(pieces[areaType], areaCapacity(areaType));
        result = mergeArea(areaType, sorted, listed, templ, maxUnits,
                           context.requests.lists.cyclicList, result);
    }
    return result;
}

// Appends a request of `count` units from `start`, opened by a piece of `listed`.
int openRequest(VarRecord &templ, const ListedItem &listed, int areaType, qint64 start,
                qint64 count, RequestList &cyclicList)
{
    templ.station = listed.station;
    templ.areaName = listed.item->areaName;
    templ.address = listed.item->address;
    templ.areaType = areaType;
    templ.start = int(start);
    templ.count = int(count);
    return cyclicList.append(templ);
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

int mergeBitArea(int areaType, const std::vector<Piece> &sorted,
                 const std::vector<ListedItem> &items, VarRecord &templ, int maxBits,
                 RequestList &cyclicList, int result)
{
    qint64 curStart = 0;
    qint64 curBytes = 0;
    bool open = false;
    for (const Piece &e : sorted) {
        const qint64 s = e.start;
        const qint64 c = e.count;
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
        curStart = alignDown(s);
        curBytes = bytesForBits(s - curStart + c);
        result =
            openRequest(templ, items[size_t(e.item)], areaType, curStart, curBytes, cyclicList);
        open = true;
    }
    return result;
}

// Word areas, in units of `start` (counters for "CV32"); maxUnits is in the
// same units, and a request's count is wordsPerUnit words per unit.
int mergeWordArea(int areaType, const std::vector<Piece> &sorted,
                  const std::vector<ListedItem> &items, VarRecord &templ, int wordsPerUnit,
                  int maxUnits, RequestList &cyclicList, int result)
{
    qint64 curStart = 0;
    qint64 curCount = 0;
    bool open = false;
    for (const Piece &e : sorted) {
        const qint64 s = e.start;
        const qint64 c = e.count / wordsPerUnit;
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
        result = openRequest(templ, items[size_t(e.item)], areaType, s, e.count, cyclicList);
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

void splitIntoChunks(int areaType, int start, int total, int chunk, qint32 item,
                     std::vector<Piece> &pieces)
{
    // total and chunk are in VarRecord count units; "CV32" is cut at whole
    // counters, start moving on by counters, count staying in words.
    const int perUnit = wordsPerUnit(areaType);
    const qint64 units = total / perUnit;
    const qint64 chunkUnits = chunk / perUnit;
    if (chunkUnits < 1 || units < 1)
        return;
    const bool bits = isBitArea(areaType);
    qint64 done = 0;
    while (done < units) {
        const qint64 first = start + done;
        const qint64 size =
            std::min(bits ? bitsInOneFrame(first, chunkUnits) : chunkUnits, units - done);
        pieces.push_back(Piece{qint32(first), qint32(size * perUnit), item});
        done += size;
    }
}

std::vector<Piece> sortByStart(const std::vector<Piece> &pieces, int bound)
{
    // A counting sort: stable, so equal starts keep host order and piece order.
    std::vector<size_t> next(size_t(bound) + 1, 0);
    for (const Piece &p : pieces)
        ++next[size_t(p.start) + 1];
    for (size_t i = 1; i < next.size(); ++i)
        next[i] += next[i - 1];
    std::vector<Piece> sorted(pieces.size());
    for (const Piece &p : pieces)
        sorted[next[size_t(p.start)]++] = p;
    return sorted;
}

int mergeArea(int areaType, const std::vector<Piece> &sorted, const std::vector<ListedItem> &items,
              VarRecord &templ, int maxUnitsPerFrame, RequestList &cyclicList, int result)
{
    const int units = unitsPerFrame(areaType, maxUnitsPerFrame);
    if (isBitArea(areaType))
        return mergeBitArea(areaType, sorted, items, templ, 8 * units, cyclicList, result);
    const int perUnit = wordsPerUnit(areaType);
    return mergeWordArea(areaType, sorted, items, templ, perUnit, units / perUnit, cyclicList,
                         result);
}

} // namespace brenlow

#include "sched/request_lists.h"

#include "driver/areas.h"
#include "driver/locking.h"
#include "driver/shared_access.h"

#include <QtCore/QSet>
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
UnitRange unitsWritten(const VarRecord &r)
{
    // Divided only where a unit holds more than one word: the write scan
    // runs this for every entry, and a 64-bit division is a runtime call on
    // the 32-bit build.
    const int perUnit = wordsPerUnit(r.areaType);
    const qint64 count = perUnit == 1 ? qint64(r.count) : (qint64(r.count) + perUnit - 1) / perUnit;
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

// How a one-shot read is cut: requests from unit `base` on, `stride` units
// of `start` apart, each of `perChunk` count units but the last, which holds
// what is left of `units`.
struct ChunkPlan
{
    qint64 base;
    qint64 units;
    qint64 perChunk;
    qint64 stride;
};

// The chunks queued: all of them, but none whose start would not fit in an
// int (only the caller's own start of an unknown area comes near).
qint64 chunkCount(const ChunkPlan &plan)
{
    if (plan.units <= 0)
        return 0;
    const qint64 all = (plan.units + plan.perChunk - 1) / plan.perChunk;
    const qint64 fitting = (qint64(INT_MAX) - plan.base) / plan.stride + 1;
    return std::min(all, fitting);
}

// Count of chunk k: perChunk, or what is left of units for the last one.
int chunkUnits(const ChunkPlan &plan, qint64 k)
{
    return int(std::min(plan.perChunk, plan.units - k * plan.perChunk));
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
ChunkPlan counterPlan(int areaType, int index, int count, int maxUnits)
{
    const int perUnit = wordsPerUnit(areaType);
    const qint64 counters =
        std::min<qint64>(count / perUnit, areaCapacity(areaType) - qint64(index));
    const qint64 perChunk = unitsPerFrame(areaType, maxUnits) / perUnit;
    return ChunkPlan{index, perUnit * counters, perUnit * perChunk, perChunk};
}

// Any other area: `count` units from `base`. A known word area stops at its
// end; an unknown one has no end.
ChunkPlan wordPlan(int areaType, qint64 base, int count, int maxUnits)
{
    const qint64 units =
        isKnownArea(areaType) ? std::min<qint64>(count, areaCapacity(areaType) - base) : count;
    const qint64 perChunk = unitsPerFrame(areaType, maxUnits);
    return ChunkPlan{base, units, perChunk, perChunk};
}

// Queues one chunk unless an entry with the same six keys is queued already;
// false when the chunk is dropped because the list is full.
bool queueOnce(RequestList &onceList, const VarRecord &var)
{
    for (const VarRecord *entry : onceList) {
        if (sameOnceKeys(*entry, var))
            return true;
    }
    if (onceList.size() >= RequestListLimit)
        return false;
    onceList.append(var);
    return true;
}

bool sameTag(const OnceTag &mark, int tagId, int tagSub)
{
    return mark.tagId == tagId && mark.tagSub == tagSub;
}

quint64 tagKey(int tagId, int tagSub)
{
    return quint64(quint32(tagId)) << 32 | quint32(tagSub);
}

void markOnceLost(QList<OnceTag> &onceLost, int tagId, int tagSub)
{
    for (const OnceTag &mark : onceLost) {
        if (sameTag(mark, tagId, tagSub))
            return;
    }
    onceLost.append(OnceTag{tagId, tagSub});
}

int appendLocked(RequestList &list, QMutex &listMutex, const VarRecord &var)
{
    MutexLocker lock(listMutex);
    return list.append(var);
}

} // namespace

int RequestList::append(const VarRecord &var)
{
    VarRecord *entry = new VarRecord(var);
    entries_.append(entry);
    countTag(*entry);
    return entries_.size();
}

void RequestList::removeFirst()
{
    VarRecord *head = entries_.takeFirst();
    uncountTag(*head);
    delete head;
}

void RequestList::rotateFirst()
{
    entries_.append(entries_.takeFirst());
}

void RequestList::removeStation(int station)
{
    // One pass: the entries kept move up in order, the others are freed.
    int kept = 0;
    for (int i = 0; i < entries_.size(); ++i) {
        VarRecord *entry = entries_.at(i);
        if (entry->station == station) {
            uncountTag(*entry);
            delete entry;
        } else {
            entries_[kept++] = entry;
        }
    }
    entries_.erase(entries_.begin() + kept, entries_.end());
}

void RequestList::clear()
{
    qDeleteAll(entries_);
    entries_.clear();
    tagCounts_.clear();
}

bool RequestList::holdsTag(int tagId, int tagSub) const
{
    return tagCount(tagId, tagSub) > 0;
}

bool RequestList::headTagQueuedBehind() const
{
    const VarRecord *head = entries_.first();
    return tagCount(head->tagId, head->tagSub) > 1;
}

void RequestList::countTag(const VarRecord &entry)
{
    if (countsTags_)
        ++tagCounts_[tagKey(entry.tagId, entry.tagSub)];
}

void RequestList::uncountTag(const VarRecord &entry)
{
    if (!countsTags_)
        return;
    const QHash<quint64, int>::iterator it = tagCounts_.find(tagKey(entry.tagId, entry.tagSub));
    if (it != tagCounts_.end() && --it.value() == 0)
        tagCounts_.erase(it);
}

int RequestList::tagCount(int tagId, int tagSub) const
{
    Q_ASSERT(countsTags_);
    return tagCounts_.value(tagKey(tagId, tagSub));
}

int addListReadVar(ListContext &context, const VarRecord &var)
{
    return appendLocked(context.lists.cyclicList, context.listMutex, var);
}

int addListWriteVar(ListContext &context, const VarRecord &var, int appendMode)
{
    RequestList &writeList = context.lists.writeList;
    MutexLocker lock(context.listMutex);
    if (appendMode == AppendModePlain || writeList.size() < 2)
        return writeList.append(var);
    // The head is in flight or next to go; it is never merged into. The last
    // entry that matches is replaced in place only when nothing behind it
    // writes any of the same units: otherwise the older overlapping write
    // would reach the controller after this one.
    for (int i = writeList.size() - 1; i >= 1; --i) {
        VarRecord &entry = *writeList.at(i);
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
        writeList.append(var);
    return writeList.size();
}

bool takeOnceLost(QList<OnceTag> &onceLost, int tagId, int tagSub)
{
    for (int i = 0; i < onceLost.size(); ++i) {
        if (sameTag(onceLost.at(i), tagId, tagSub)) {
            onceLost.removeAt(i);
            return true;
        }
    }
    return false;
}

void pruneOnceLost(QList<OnceTag> &onceLost, const RequestList &onceList)
{
    if (onceLost.isEmpty())
        return;
    QSet<quint64> held;
    for (const VarRecord *entry : onceList)
        held.insert(tagKey(entry->tagId, entry->tagSub));
    for (int i = onceLost.size() - 1; i >= 0; --i) {
        if (!held.contains(tagKey(onceLost.at(i).tagId, onceLost.at(i).tagSub)))
            onceLost.removeAt(i);
    }
}

int addListOnceReadVar(ListContext &context, const ComInfo &com, VarRecord &var, int appendMode)
{
    RequestList &onceList = context.lists.onceList;
    if (appendMode == AppendModePlain)
        return appendLocked(onceList, context.listMutex, var);

    const int areaType = var.areaType;
    const int index = convertAddress(areaType, var.address);
    const int maxUnits = comRead(com.maxUnitsPerFrame);
    // Refused with the caller's record untouched: an invalid address, a frame
    // limit too small for one unit, a read that starts past the area's end.
    // One counter of "CV32" takes two words of the frame limit.
    if (index < 0 || maxUnits < wordsPerUnit(areaType)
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
        } else if (unitBits(areaType) == 32) {
            plan = counterPlan(areaType, index, count, maxUnits);
            var.start = index;
        } else if (isWordArea(areaType)) {
            plan = wordPlan(areaType, index, count, maxUnits);
            var.start = index;
        } else {
            plan = wordPlan(areaType, var.start, count, maxUnits);
        }
    }

    const qint64 chunks = chunkCount(plan);
    MutexLocker lock(context.listMutex);
    bool lost = false;
    for (qint64 k = 0; k < chunks; ++k) {
        // The list cannot shrink while listMutex is held, so once it is full
        // and a chunk was dropped, every chunk left is dropped or queued
        // already: go straight to the last one, which the caller's record
        // ends with. A huge count stays a short call. (Before the first drop
        // each chunk left matches an entry of its own, so that walk is short.)
        if (lost && onceList.size() >= RequestListLimit)
            k = chunks - 1;
        var.start = int(plan.base + k * plan.stride);
        var.count = chunkUnits(plan, k);
        if (!queueOnce(onceList, var))
            lost = true;
    }
    // The read completes with what was queued; its callback then tells the
    // host it failed. A read with nothing queued shows only in the size.
    if (lost && onceList.holdsTag(var.tagId, var.tagSub))
        markOnceLost(context.lists.onceLost, var.tagId, var.tagSub);
    return onceList.size();
}

} // namespace brenlow

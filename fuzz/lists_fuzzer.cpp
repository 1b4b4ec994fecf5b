// The list operations and ReCreatReadVarList with arbitrary records and host
// items, between rounds of ComCommunication and DataCom.
//
// Input: maxUnitsPerFrame, defaultStation and a flags byte (perVarStation,
// forwardMode, retryLimit), then operations, each an opcode byte and its
// operands: add to one of the lists, rebuild the cyclic list, run a round
// with a well-formed or an arbitrary reply, change the settings, or fill a
// list by plain appends so that merging insertions meet the size limit.
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/local_driver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

using namespace brenlow;

namespace {

// Keeps the work of one input small: the compiler's exchange sort is
// quadratic and the converting path tries every chunk of a read.
const int MaxFuzzCount = 600;

int boundedCount(FuzzInput &in)
{
    return std::max(-MaxFuzzCount, std::min(MaxFuzzCount, in.number()));
}

VarRecord readRecord(FuzzInput &in)
{
    VarRecord r;
    r.tagId = in.number();
    r.tagSub = in.number();
    r.isWrite = in.byte() & 1;
    r.nodeId = in.byte() & 1;
    r.areaName = in.areaName();
    r.address = in.text();
    r.areaType = in.number();
    r.start = in.number();
    r.station = in.number();
    r.count = boundedCount(in);
    r.data = in.bytes();
    return r;
}

bool equalRecords(const VarRecord &a, const VarRecord &b)
{
    return firstDifference(a, b).empty();
}

// The keys by which a one-shot read is queued only once.
typedef std::array<qint32, 6> OnceKeys;

OnceKeys keysOf(const VarRecord &r)
{
    return OnceKeys{{r.tagId, r.tagSub, r.station, r.areaType, r.start, r.count}};
}

typedef std::pair<qint64, qint64> Span;

// What a read request reads: bits of a bit area, counters of "CV32" (its
// count is in words), units of any other area.
Span spanOf(const VarRecord &r)
{
    const qint64 units = isBitArea(r.areaType) ? 8 * qint64(r.count)
        : r.areaType == AreaCV32               ? r.count / 2
                                               : r.count;
    return Span(r.start, r.start + units);
}

// The part of a host variable inside its area, in the units of spanOf.
Span wantedOf(int areaType, int index, int count)
{
    const qint64 units = areaType == AreaCV32 ? count / 2 : count;
    return Span(index, std::min<qint64>(qint64(index) + units, areaCapacity(areaType)));
}

// Whether the union of the spans covers [first, end).
bool covers(std::vector<Span> spans, qint64 first, qint64 end)
{
    std::sort(spans.begin(), spans.end());
    qint64 reached = first;
    for (const Span &s : spans) {
        if (s.first > reached)
            break;
        reached = std::max(reached, s.second);
    }
    return reached >= end;
}

// Two writes to one station and area that share a unit: a bit, a word, or
// a "CV32" counter (count in words; an odd count reaches into the last one).
bool writesSameUnits(const VarRecord &a, const VarRecord &b)
{
    if (a.station != b.station || a.areaType != b.areaType)
        return false;
    const qint64 na = a.areaType == AreaCV32 ? (qint64(a.count) + 1) / 2 : a.count;
    const qint64 nb = b.areaType == AreaCV32 ? (qint64(b.count) + 1) / 2 : b.count;
    return na > 0 && nb > 0 && a.start < b.start + nb && b.start < a.start + na;
}

bool isMarked(const QList<OnceTag> &marks, int tagId, int tagSub)
{
    for (const OnceTag &m : marks) {
        if (m.tagId == tagId && m.tagSub == tagSub)
            return true;
    }
    return false;
}

// Every mark of a lost chunk names a distinct tag that onceList still holds.
void checkMarks(const RequestLists &lists)
{
    std::set<std::pair<int, int>> held, marked;
    for (const VarRecord *r : lists.onceList)
        held.insert(std::make_pair(r->tagId, r->tagSub));
    for (const OnceTag &m : lists.onceLost) {
        FUZZ_CHECK(marked.insert(std::make_pair(m.tagId, m.tagSub)).second);
        FUZZ_CHECK(held.count(std::make_pair(m.tagId, m.tagSub)) == 1);
    }
}

void checkUnchangedPrefix(const RequestList &list, const QList<VarRecord *> &before)
{
    FUZZ_CHECK(list.size() >= before.size());
    for (int i = 0; i < before.size(); ++i)
        FUZZ_CHECK(list.at(i) == before.at(i));
}

void addRead(LocalDriver &drv, FuzzInput &in)
{
    const VarRecord var = readRecord(in);
    const RequestList &list = drv.state.lists.cyclicList;
    const QList<VarRecord *> before = list.entries();
    FUZZ_CHECK(drv.addListReadVar(var) == list.size());
    FUZZ_CHECK(list.size() == before.size() + 1 && equalRecords(*list.last(), var));
    checkUnchangedPrefix(list, before);
}

void addWrite(LocalDriver &drv, FuzzInput &in)
{
    const VarRecord var = readRecord(in);
    const int appendMode = in.byte() % 3;
    const RequestList &list = drv.state.lists.writeList;
    const QList<VarRecord *> before = list.entries();
    // The last entry from index 1 with the same keys is replaced in place,
    // unless an entry behind it writes one of the same units.
    int match = -1;
    for (int i = 1; i < before.size(); ++i) {
        const VarRecord &e = *before.at(i);
        if (e.station == var.station && e.areaType == var.areaType && e.start == var.start
            && e.count == var.count)
            match = i;
    }
    bool overlapBehind = false;
    for (int i = std::max(match + 1, 1); i < before.size(); ++i)
        overlapBehind = overlapBehind || writesSameUnits(*before.at(i), var);
    const bool inPlace = appendMode != 1 && before.size() >= 2 && match >= 0 && !overlapBehind;
    std::vector<VarRecord> kept;
    for (const VarRecord *e : before)
        kept.push_back(*e);
    FUZZ_CHECK(drv.addListWriteVar(var, appendMode) == list.size());
    checkUnchangedPrefix(list, before);
    for (int i = 0; i < before.size(); ++i)
        FUZZ_CHECK(equalRecords(*list.at(i), i == match && inPlace ? var : kept[size_t(i)]));
    if (inPlace)
        FUZZ_CHECK(list.size() == before.size());
    else if (appendMode == 1 || before.size() < 2 || before.size() < RequestListLimit)
        FUZZ_CHECK(list.size() == before.size() + 1 && equalRecords(*list.last(), var));
    else
        FUZZ_CHECK(list.size() == before.size());
}

void addOnce(LocalDriver &drv, FuzzInput &in)
{
    VarRecord var = readRecord(in);
    const int appendMode = in.byte() % 3;
    const VarRecord given = var;
    const ComInfo &com = drv.com;
    const RequestList &list = drv.state.lists.onceList;
    const QList<VarRecord *> before = list.entries();
    const int result = drv.addListOnceReadVar(var, appendMode);
    if (appendMode == 1) {
        FUZZ_CHECK(result == list.size() && list.size() == before.size() + 1);
        FUZZ_CHECK(equalRecords(*list.last(), given) && equalRecords(var, given));
        checkUnchangedPrefix(list, before);
        return;
    }
    const int index = convertAddress(given.areaType, given.address);
    if (index < 0) {
        FUZZ_CHECK(result == 0 && list.entries() == before && equalRecords(var, given));
        return;
    }
    // Refused, with the caller's record untouched: a frame limit below one
    // unit of the area, or a read that starts past the end of its area.
    const int m = com.maxUnitsPerFrame;
    if (m < (given.areaType == AreaCV32 ? 2 : 1)
        || (isKnownArea(given.areaType) && index >= areaCapacity(given.areaType))) {
        FUZZ_CHECK(result == 0 && list.entries() == before && equalRecords(var, given));
        return;
    }
    FUZZ_CHECK(result == list.size());
    FUZZ_CHECK(list.size() <= std::max(before.size(), RequestListLimit));
    checkUnchangedPrefix(list, before);
    const int station = com.perVarStation ? given.station : com.defaultStation;
    FUZZ_CHECK(var.extA == 0 && var.extB == 0 && var.station == station);
    std::vector<Span> spans;
    std::set<OnceKeys> queued;
    for (int i = 0; i < list.size(); ++i) {
        const VarRecord &e = *list.at(i);
        const bool mine = e.tagId == given.tagId && e.tagSub == given.tagSub && e.station == station
            && e.areaType == given.areaType;
        const bool fresh = queued.insert(keysOf(e)).second;
        if (i >= before.size()) {
            // A new chunk equals no entry before it in all six keys.
            FUZZ_CHECK(fresh && mine && e.extA == 0 && e.extB == 0);
            FUZZ_CHECK(e.count >= 1 && e.count <= m);
            if (isBitArea(e.areaType))
                FUZZ_CHECK(e.start % 8 == 0);
            if (e.areaType == AreaCV32)
                FUZZ_CHECK(e.count % 2 == 0);
        }
        if (mine)
            spans.push_back(spanOf(e));
    }
    // Unless the list filled up, the queued chunks read every unit asked for
    // that lies inside the area; when it did and some are missing, the read
    // is marked as having lost a chunk, if any of it is queued.
    if (isKnownArea(given.areaType) && given.count > 0) {
        const Span wanted = wantedOf(given.areaType, index, given.count);
        const bool covered = covers(spans, wanted.first, wanted.second);
        FUZZ_CHECK(covered || list.size() >= RequestListLimit);
        if (!covered && !spans.empty())
            FUZZ_CHECK(isMarked(drv.state.lists.onceLost, given.tagId, given.tagSub));
    }
}

void rebuild(LocalDriver &drv, FuzzInput &in)
{
    const int n = in.byte() % 13;
    std::vector<HostVarItem> items;
    items.resize(size_t(n));
    QList<HostVarItem *> list;
    for (HostVarItem &item : items) {
        // A type byte of 0xFF puts a null pointer in the host's list instead.
        const quint8 type = in.byte();
        item.hostReserved0 = 0;
        item.areaType = type % 16;
        item.address = in.text();
        item.areaName = in.areaName();
        // Bit 4 of the type byte makes a long variable, up to more than one
        // frame of bits.
        item.count = (type & 0x10 ? 8 : 1) * boundedCount(in);
        list.append(type == 0xFF ? nullptr : &item);
    }
    Brenlow &s = drv.state;
    const ComInfo &com = drv.com;
    const int result = drv.reCreatReadVarList(list);
    const RequestList &cyclic = s.lists.cyclicList;
    FUZZ_CHECK(result == cyclic.size());
    if (n == 0)
        return;
    FUZZ_CHECK(s.cyclePos == 0 && com.cycleDone == 0);
    const int m = com.maxUnitsPerFrame;
    if (m < 1)
        FUZZ_CHECK(cyclic.isEmpty());
    for (int i = 0; i < cyclic.size(); ++i) {
        const VarRecord &r = *cyclic.at(i);
        FUZZ_CHECK(isKnownArea(r.areaType));
        FUZZ_CHECK(r.tagId == 0 && r.tagSub == -1 && r.isWrite == 0 && r.status == 0);
        FUZZ_CHECK(r.forwardFlag == com.forwardMode && r.nodeId == com.localNode);
        FUZZ_CHECK(r.station == com.defaultStation && r.extA == 0 && r.extB == 0);
        FUZZ_CHECK(r.data.isEmpty() && r.count >= 1);
        // Every request fits one frame: 255 bit bytes, 127 words.
        if (isBitArea(r.areaType))
            FUZZ_CHECK(r.start % 8 == 0 && r.count <= std::min(m + 1, 255));
        else
            FUZZ_CHECK(r.count <= std::min(m, 127));
        if (i > 0) {
            const VarRecord &p = *cyclic.at(i - 1);
            FUZZ_CHECK(p.areaType < r.areaType || (p.areaType == r.areaType && p.start <= r.start));
        }
    }
    // Every variable is read, as far as it lies inside its area, by the
    // requests of its area; a "CV32" counter needs a frame limit of two words.
    for (int i = 0; i < n; ++i) {
        if (!list.at(i))
            continue;
        const HostVarItem &item = items[size_t(i)];
        const int index = convertAddress(item.areaType, item.address);
        if (m < (item.areaType == AreaCV32 ? 2 : 1) || index < 0 || !isKnownArea(item.areaType)
            || item.count <= 0)
            continue;
        std::vector<Span> spans;
        for (const VarRecord *r : cyclic) {
            if (r->areaType == item.areaType)
                spans.push_back(spanOf(*r));
        }
        const Span wanted = wantedOf(item.areaType, index, item.count);
        FUZZ_CHECK(covers(spans, wanted.first, wanted.second));
    }
}

void round(LocalDriver &drv, FuzzInput &in, bool wellFormed)
{
    Brenlow &s = drv.state;
    const FrameRecord *frame = drv.comCommunication();
    FUZZ_CHECK(s.pendingFrames.size() <= 1);
    FUZZ_CHECK(s.writeBurst <= BurstLimit + 1 && s.onceBurst <= BurstLimit + 1);
    QByteArray reply = in.longBytes();
    if (wellFormed && frame && frame->replyLength == 1)
        reply = QByteArray(1, char(0x06));
    else if (wellFormed && frame && frame->dataChars >= 0 && frame->dataChars <= 4 * 255)
        reply = dataReply(reply.leftJustified(frame->dataChars, '0', true));
    const ExactBytes bytes(reply);
    const int tagId = frame ? frame->var.tagId : 0;
    const bool forwarded = frame && frame->var.nodeId != drv.com.localNode;
    const VarRecord sent = frame ? frame->var : VarRecord();
    const VarRecord *done = drv.dataCom(&bytes.bytes(), reply.size());
    FUZZ_CHECK(done == &s.lastDone);
    FUZZ_CHECK(frame ? isStatusOf(done->status, forwarded, tagId) : done->status == StatusOk);
    if (done->status != StatusRetry)
        FUZZ_CHECK(done->data.isEmpty());
    // A completion names the request that was on the wire, even when the
    // cyclic list was rebuilt while its frame was in flight.
    const bool partial = isAccepted(done->status) && drv.com.framesDone < drv.com.framesPerRequest;
    if (frame && done->status != StatusRetry && !partial)
        FUZZ_CHECK(sameRequest(*done, sent));
    FUZZ_CHECK(drv.com.retryCount >= 0 && drv.com.retryCount <= drv.com.retryLimit);
}

void fill(LocalDriver &drv, FuzzInput &in)
{
    const bool once = in.byte() & 1;
    const int n = in.byte() * 5;
    VarRecord var = readRecord(in);
    for (int i = 0; i < n; ++i) {
        if (once)
            drv.addListOnceReadVar(var, 1);
        else
            drv.addListWriteVar(var, 1);
    }
}

void readSettings(ComInfo &com, FuzzInput &in)
{
    com.maxUnitsPerFrame = in.number();
    com.defaultStation = in.number();
    const quint8 flags = in.byte();
    com.perVarStation = flags & 1;
    com.forwardMode = flags >> 1 & 1;
    com.retryLimit = flags >> 2 & 3;
    com.retryCount = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    ComInfo settings = {};
    readSettings(settings, in);
    LocalDriver drv(settings);
    for (int op = 0; op < 48 && !in.empty(); ++op) {
        switch (in.byte() % 8) {
        case 0:
            addRead(drv, in);
            break;
        case 1:
            addWrite(drv, in);
            break;
        case 2:
            addOnce(drv, in);
            break;
        case 3:
            rebuild(drv, in);
            break;
        case 4:
            round(drv, in, true);
            break;
        case 5:
            round(drv, in, false);
            break;
        case 6:
            readSettings(drv.com, in);
            break;
        default:
            fill(drv, in);
            break;
        }
        checkMarks(drv.state.lists);
    }
    return 0;
}

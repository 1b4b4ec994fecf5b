// Insertion into the three request lists: plain appends, merged writes, and
// one-shot reads converted, cut into frame-sized chunks and kept unique.
#include "sched/request_lists.h"

#include "driver/areas.h"
#include "driver/locking.h"
#include "tests/support/local_driver.h"
#include "tests/support/record_fields.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using namespace brenlow;

namespace {

// The tests compare whole lists of these pairs, so a wrong cut, a missing chunk and a changed
// order all show up in one comparison.
typedef std::vector<std::pair<int, int>> Chunks; // (start, count) of each entry

// The data is two bytes per unit, each holding tagId, so a record's payload also tells which write
// it came from: count 2 and tagId 8 give four bytes of value 8. isWrite is 1 even for the records
// the tests put into the cyclic list.
VarRecord record(int station, int areaType, int start, int count, int tagId = 0)
{
    VarRecord r;
    r.tagId = tagId;
    r.tagSub = 7;
    r.isWrite = 1;
    r.areaName = QString::fromLatin1(areaName(areaType));
    r.address = QString::number(start);
    r.station = station;
    r.areaType = areaType;
    r.start = start;
    r.count = count;
    r.data = QByteArray(2 * count, char(tagId));
    return r;
}

// A from of 1 leaves out an entry queued beforehand, and RequestListLimit - 2 shows just the last
// two entries of a full list.
Chunks chunksOf(const RequestList &list, int from = 0)
{
    Chunks out;
    for (int i = from; i < list.size(); ++i)
        out.push_back(std::make_pair(list.at(i)->start, list.at(i)->count));
    return out;
}

class RequestLists : public ::testing::Test
{
protected:
    RequestLists()
    {
        // Zeroing the settings leaves perVarStation at 0, so a converted one-shot read takes
        // station 9 from defaultStation in place of its own. A test that wants the record's
        // station kept has to set perVarStation itself.
        std::memset(&com, 0, sizeof com);
        com.maxUnitsPerFrame = 16;
        com.defaultStation = 9;
    }

    // Mode 0 may merge into a waiting entry and respects the list limit; mode 1 appends
    // unconditionally. The result is the list size after the call, so it is the same number for a
    // merged write and for a dropped one.
    int write(const VarRecord &r, int appendMode = 0)
    {
        return addListWriteVar(context, r, appendMode);
    }

    // The record is taken by non-const reference because the converting mode rewrites it: start,
    // count, station, extA and extB can differ after the call. Tests that repeat a read therefore
    // build a fresh record instead of passing the old one again.
    int once(VarRecord &r, int appendMode = 0)
    {
        return addListOnceReadVar(context, com, r, appendMode);
    }

    // A one-shot read as the host passes it: address text, count, station.
    static VarRecord hostRead(int areaType, const char *address, int count, int tagId = 1)
    {
        VarRecord r;
        r.tagId = tagId;
        r.tagSub = 2;
        r.areaName = QString::fromLatin1(areaName(areaType));
        r.address = text(address);
        r.areaType = areaType;
        // A start of -77 cannot come from converting the address, so finding it afterwards proves
        // that the start was left alone. Station 4 against the default 9, and the nonzero extA and
        // extB, reveal the other rewrites in the same way.
        r.start = -77;
        r.station = 4;
        r.count = count;
        r.extA = 5;
        r.extB = 6;
        return r;
    }

    // Mode 1 gets past merging and the limit. The starts run upwards from 1000, clear of the small
    // starts the tests add later, and the entry at index 1 has start 1001, which the limit tests
    // use as a known match.
    void fillWrites(int n)
    {
        for (int i = 0; i < n; ++i)
            write(record(1, AreaD, 1000 + i, 1), 1);
    }

    // The qualification is needed because the fixture has the same name, and inside the class the
    // plain name would mean the fixture itself.
    brenlow::RequestLists lists;
    QMutex listMutex;
    // Members are initialised in the order of declaration, so context has to stay below the list
    // set and the mutex it is built from.
    ListContext context{lists, listMutex};
    ComInfo com;
};

// Area type 42, start -5 and count -1 are stored without a range check, and an identical second
// record becomes a second entry. The caller's record is changed before the entries are inspected,
// which would expose an entry that depended on it.
TEST_F(RequestLists, ReadVarAppendsACopyAsGiven)
{
    VarRecord r = record(3, 42, -5, -1, 8);
    EXPECT_EQ(addListReadVar(context, r), 1);
    EXPECT_EQ(addListReadVar(context, r), 2) << "no duplicate check";
    r.count = 99;
    r.data[0] = 'z';
    ASSERT_EQ(lists.cyclicList.size(), 2);
    const VarRecord &entry = *lists.cyclicList.at(0);
    EXPECT_NE(&entry, lists.cyclicList.at(1));
    EXPECT_EQ(entry.areaType, 42);
    EXPECT_EQ(entry.start, -5);
    EXPECT_EQ(entry.count, -1);
    EXPECT_EQ(entry.tagId, 8);
    EXPECT_EQ(entry.station, 3);
}

TEST_F(RequestLists, ReadVarEntryKeepsItsOwnValues)
{
    VarRecord r = record(3, AreaD, 10, 2, 8);
    addListReadVar(context, r);
    r.start = 11;
    // Writing through the index makes r.data detach from any buffer it shares with the entry, so
    // the entry must still hold its four bytes of value 8.
    r.data[0] = 'z';
    r.areaName = text("SD");
    const VarRecord &entry = *lists.cyclicList.first();
    EXPECT_EQ(entry.start, 10);
    EXPECT_EQ(entry.data, QByteArray(4, char(8)));
    EXPECT_EQ(entry.areaName, text("D"));
}

TEST_F(RequestLists, AppendCyclicNeedsNoLock)
{
    // The compiler calls it with listMutex held; a locking append would hang.
    MutexLocker held(listMutex);
    // QMutex is not recursive by default, so locking it again in this thread would never return.
    // The append goes straight to the list, and equal records count as two.
    EXPECT_EQ(lists.cyclicList.append(record(1, AreaM, 0, 1)), 1);
    EXPECT_EQ(lists.cyclicList.append(record(1, AreaM, 0, 1)), 2);
}

// The entry at index 0 may already be in flight, so it is not a merge target even when all keys
// match. Overwriting it could lose the newer value, hence the second entry.
TEST_F(RequestLists, WriteEqualToTheLoneHeadIsAppended)
{
    EXPECT_EQ(write(record(1, AreaD, 5, 1, 1)), 1);
    EXPECT_EQ(write(record(1, AreaD, 5, 1, 2)), 2);
    EXPECT_EQ(lists.writeList.at(0)->tagId, 1);
    EXPECT_EQ(lists.writeList.at(1)->tagId, 2);
}

// The target stands at index 1, between a head and a write of unit 9 that does not overlap units 6
// and 7, so the merge may happen in place. Everything except station, area type, start and count
// is given a new value, to show that the merge replaces the whole record and not just its data.
TEST_F(RequestLists, WriteMergesIntoTheWaitingEntryInPlace)
{
    write(record(1, AreaD, 5, 1, 1));
    write(record(1, AreaD, 6, 2, 2));
    write(record(1, AreaD, 9, 1, 3));
    VarRecord newer = record(1, AreaD, 6, 2, 4);
    newer.tagSub = 11;
    newer.isWrite = 5;
    newer.forwardFlag = 6;
    newer.nodeId = 7;
    newer.status = 8;
    newer.areaName = text("DM");
    newer.address = text("6x");
    newer.extA = 9;
    newer.extB = 10;
    newer.data = QByteArray("\x01\x02\x03\x04", 4);
    EXPECT_EQ(write(newer), 3);
    const VarRecord &merged = *lists.writeList.at(1);
    EXPECT_EQ(merged.tagId, 4);
    EXPECT_EQ(merged.tagSub, 11);
    EXPECT_EQ(merged.isWrite, 5);
    EXPECT_EQ(merged.forwardFlag, 6);
    EXPECT_EQ(merged.nodeId, 7);
    EXPECT_EQ(merged.status, 8);
    EXPECT_EQ(merged.areaName, text("DM"));
    EXPECT_EQ(merged.address, text("6x"));
    EXPECT_EQ(merged.extA, 9);
    EXPECT_EQ(merged.extB, 10);
    EXPECT_EQ(merged.data, newer.data);
    // The checks above name the field that went wrong; this one compares the records as a whole.
    EXPECT_EQ(firstDifference(merged, newer), "");
    EXPECT_EQ(lists.writeList.at(0)->tagId, 1) << "head untouched";
    EXPECT_EQ(lists.writeList.at(2)->tagId, 3) << "order kept";
}

// Every insertion copies the record whole, the merging write too.
// A merging write overwrote the waiting write with Qt's out-of-line copy
// assignment. When another screen thread had queued the waiting write and
// dropped its own copy, the release of that write's strings read as a race
// with it (the tsan preset fails it; two screens writing the same words).
TEST_F(RequestLists, MergingWriteReleasesWhatAnotherScreenQueued)
{
    // This entry takes the head position, so the write queued by the other thread lands at index
    // 1, where merging is allowed.
    EXPECT_EQ(write(record(0, AreaD, 0, 2)), 1);
    std::atomic<int> queued(0);
    std::thread screen([&] {
        // The temporary record dies at the end of this statement, before the flag is set, so the
        // thread has dropped its own copy by the time the main thread merges.
        EXPECT_EQ(write(record(0, AreaD, 10, 2, 1)), 2);
        queued.store(1, std::memory_order_relaxed);
    });
    // The flag is relaxed on purpose: it passes on the timing but creates no ordering between the
    // threads. An acquire and release pair would order the threads by itself and could hide the
    // race from the thread sanitizer.
    while (queued.load(std::memory_order_relaxed) == 0)
        std::this_thread::yield();

    EXPECT_EQ(write(record(0, AreaD, 10, 2, 2)), 2);
    EXPECT_EQ(lists.writeList.at(1)->tagId, 2);
    EXPECT_EQ(lists.writeList.at(1)->data, QByteArray(4, char(2)));
    // Joining synchronises the threads, so it has to come after the merge; done earlier it would
    // hide the race this test provokes.
    screen.join();
}

TEST_F(RequestLists, InsertionsCopyEveryField)
{
    const VarRecord r = distinctRecord();
    addListReadVar(context, r);
    EXPECT_EQ(firstDifference(*lists.cyclicList.last(), r), "") << "AddListReadVar";
    write(r, 1);
    EXPECT_EQ(firstDifference(*lists.writeList.last(), r), "") << "AddListWriteVar, append";
    VarRecord once = r;
    // The local record hides the helper of the same name, so the call needs this->. Mode 1 skips
    // the conversion, which is why both the entry and the caller's record must still equal r.
    this->once(once, 1);
    EXPECT_EQ(firstDifference(*lists.onceList.last(), r), "") << "AddListOnceReadVar, append";
    EXPECT_EQ(firstDifference(once, r), "") << "the caller's record untouched";

    write(distinctRecord(1), 1);
    write(distinctRecord(2), 1);
    VarRecord newer = distinctRecord(3);
    const VarRecord &waiting = *lists.writeList.last();
    // Copying the four merge keys from the last entry makes newer match it while its other fields
    // still come from a different record. The size staying at 3 confirms a merge and not an
    // append.
    newer.station = waiting.station;
    newer.areaType = waiting.areaType;
    newer.start = waiting.start;
    newer.count = waiting.count;
    EXPECT_EQ(write(newer), 3);
    EXPECT_EQ(firstDifference(*lists.writeList.last(), newer), "") << "AddListWriteVar, merged";
}

TEST_F(RequestLists, WriteMergesIntoTheLastMatchOnly)
{
    write(record(1, AreaD, 5, 1, 1));
    write(record(1, AreaD, 6, 1, 2));
    // Mode 1 is the way to get two equal entries behind the head. The next write then has two
    // candidates, index 1 and index 2, and must take the later one; replacing the earlier would
    // leave tag 3 to be sent last.
    write(record(1, AreaD, 6, 1, 3), 1);
    EXPECT_EQ(write(record(1, AreaD, 6, 1, 4)), 3);
    EXPECT_EQ(lists.writeList.at(1)->tagId, 2);
    EXPECT_EQ(lists.writeList.at(2)->tagId, 4);
}

// Writes queued one after the other (the first is the head, in flight), then
// the list as (start, tagId) of every entry.
struct WriteOrderCase
{
    const char *name;
    std::vector<VarRecord> writes;
    std::vector<std::pair<int, int>> queued;
};

// The start shows where an entry stands and the tag shows whose values it carries, which together
// tell a merge in place from an append.
std::vector<std::pair<int, int>> startsAndTags(const RequestList &list)
{
    std::vector<std::pair<int, int>> out;
    for (const VarRecord *r : list)
        out.push_back(std::make_pair(r->start, r->tagId));
    return out;
}

// A merge in place is allowed only if nothing behind the matching entry overlaps it. Take tag 2 on
// words 0 and 1, then tag 3 on word 1: putting tag 4 into tag 2's place would send it before tag
// 3, and word 1 would end with the older value. So tag 4 is appended. Overlap needs the same
// station and area. For AreaCV32 the start counts counters and the count counts words, so start 0
// with count 4 covers counters 0 and 1: an entry at counter 2 is clear of it, while half of
// counter 1 is not.
TEST_F(RequestLists, NewestWriteOfEveryUnitGoesLast)
{
    const WriteOrderCase cases[] = {
        {"overlap behind: appended",
         {record(1, AreaD, 500, 1, 1), record(1, AreaD, 0, 2, 2), record(1, AreaD, 1, 1, 3),
          record(1, AreaD, 0, 2, 4)},
         {{500, 1}, {0, 2}, {1, 3}, {0, 4}}},
        {"last match with nothing behind: in place",
         {record(1, AreaD, 500, 1, 1), record(1, AreaD, 0, 2, 2), record(1, AreaD, 1, 1, 3),
          record(1, AreaD, 0, 2, 4), record(1, AreaD, 0, 2, 5)},
         {{500, 1}, {0, 2}, {1, 3}, {0, 5}}},
        {"neighbour behind: in place",
         {record(1, AreaD, 500, 1, 1), record(1, AreaD, 0, 2, 2), record(1, AreaD, 2, 1, 3),
          record(1, AreaD, 0, 2, 4)},
         {{500, 1}, {0, 4}, {2, 3}}},
        {"other station behind: in place",
         {record(1, AreaD, 500, 1, 1), record(1, AreaD, 0, 2, 2), record(2, AreaD, 1, 1, 3),
          record(1, AreaD, 0, 2, 4)},
         {{500, 1}, {0, 4}, {1, 3}}},
        {"other area behind: in place",
         {record(1, AreaD, 500, 1, 1), record(1, AreaD, 0, 2, 2), record(1, AreaTV, 1, 1, 3),
          record(1, AreaD, 0, 2, 4)},
         {{500, 1}, {0, 4}, {1, 3}}},
        {"bits overlap behind: appended",
         {record(1, AreaM, 500, 1, 1), record(1, AreaM, 0, 8, 2), record(1, AreaM, 7, 1, 3),
          record(1, AreaM, 0, 8, 4)},
         {{500, 1}, {0, 2}, {7, 3}, {0, 4}}},
        {"counter overlap behind: appended",
         {record(1, AreaCV32, 50, 2, 1), record(1, AreaCV32, 0, 4, 2), record(1, AreaCV32, 1, 2, 3),
          record(1, AreaCV32, 0, 4, 4)},
         {{50, 1}, {0, 2}, {1, 3}, {0, 4}}},
        {"counter beyond, within the words: in place",
         {record(1, AreaCV32, 50, 2, 1), record(1, AreaCV32, 0, 4, 2), record(1, AreaCV32, 2, 2, 3),
          record(1, AreaCV32, 0, 4, 4)},
         {{50, 1}, {0, 4}, {2, 3}}},
        {"half a counter behind: appended",
         {record(1, AreaCV32, 50, 2, 1), record(1, AreaCV32, 0, 4, 2), record(1, AreaCV32, 1, 1, 3),
          record(1, AreaCV32, 0, 4, 4)},
         {{50, 1}, {0, 2}, {1, 3}, {0, 4}}},
    };
    for (const WriteOrderCase &c : cases) {
        // All cases share one fixture, so leftovers would shift the head and offer false matches.
        lists.writeList.clear();
        for (const VarRecord &r : c.writes)
            write(r);
        EXPECT_EQ(startsAndTags(lists.writeList), c.queued) << c.name;
    }
}

// The last write matches tag 2, but tag 3 behind it overlaps word 1, so it would have to be
// appended and there is no room. Merging in place just because the list is full would break the
// sending order, so the write is dropped and the older entries stay as they are.
TEST_F(RequestLists, WriteThatMustGoLastIsDroppedByAFullList)
{
    fillWrites(RequestListLimit - 2);
    write(record(1, AreaD, 0, 2, 2));
    write(record(1, AreaD, 1, 1, 3));
    EXPECT_EQ(write(record(1, AreaD, 0, 2, 4)), RequestListLimit);
    EXPECT_EQ(lists.writeList.at(RequestListLimit - 2)->tagId, 2) << "not merged in place";
    EXPECT_EQ(lists.writeList.last()->tagId, 3);
}

// The match at index 0 does not count, so the write is appended behind an unrelated entry rather
// than replacing the head.
TEST_F(RequestLists, WriteMatchingOnlyTheHeadGoesToTheTail)
{
    write(record(1, AreaD, 5, 1, 1));
    write(record(1, AreaD, 6, 1, 2));
    EXPECT_EQ(write(record(1, AreaD, 5, 1, 3)), 3);
    EXPECT_EQ(lists.writeList.at(0)->tagId, 1);
    EXPECT_EQ(lists.writeList.at(2)->tagId, 3);
}

TEST_F(RequestLists, WriteKeysAreStationAreaStartCount)
{
    // Each record differs from the waiting write (station 1, AreaD, start 6, count 1) in exactly
    // one key. The last one even overlaps it, yet a different count is enough to prevent the
    // merge.
    const VarRecord differing[] = {
        record(2, AreaD, 6, 1),
        record(1, AreaTV, 6, 1),
        record(1, AreaD, 7, 1),
        record(1, AreaD, 6, 2),
    };
    for (const VarRecord &r : differing) {
        lists.writeList.clear();
        write(record(1, AreaD, 5, 1));
        write(record(1, AreaD, 6, 1));
        // A size of 3 means appended; a merge would have left 2.
        EXPECT_EQ(write(r), 3) << r.station << " " << r.areaType << " " << r.start << " "
                               << r.count;
    }
}

TEST_F(RequestLists, AppendModeOneAppendsAlwaysWithoutLimit)
{
    fillWrites(RequestListLimit);
    EXPECT_EQ(write(record(1, AreaD, 1001, 1), 1), RequestListLimit + 1);
    EXPECT_EQ(lists.writeList.at(1)->start, 1001) << "equal entry left alone";
    // The address is not a number, so a queued entry shows that mode 1 does not parse it. The same
    // record can be queued over and over because this mode neither changes it nor looks for
    // duplicates.
    VarRecord r = hostRead(AreaD, "invalid", 3);
    for (int i = 0; i < RequestListLimit; ++i)
        once(r, 1);
    EXPECT_EQ(once(r, 1), RequestListLimit + 1);
    const VarRecord &entry = *lists.onceList.last();
    EXPECT_EQ(entry.start, -77) << "not converted";
    EXPECT_EQ(entry.station, 4);
    EXPECT_EQ(entry.extA, 5);
}

// The limit stops appends, not merges. From limit - 1 entries, start 5 takes the last place and
// start 6 is dropped, while start 1001 still finds its match at index 1 and replaces it. All three
// calls return the limit, so the entries themselves have to be checked.
TEST_F(RequestLists, MergingWritesStopAtTheLimit)
{
    fillWrites(RequestListLimit - 1);
    EXPECT_EQ(write(record(1, AreaD, 5, 1)), RequestListLimit);
    EXPECT_EQ(write(record(1, AreaD, 6, 1)), RequestListLimit);
    EXPECT_EQ(lists.writeList.last()->start, 5) << "the second one was dropped";
    EXPECT_EQ(write(record(1, AreaD, 1001, 1, 9)), RequestListLimit);
    EXPECT_EQ(lists.writeList.at(1)->tagId, 9) << "merging still works on a full list";
}

struct ConvertCase
{
    int areaType;
    const char *address;
    int count;
    // Counted in bytes for bit areas and in words otherwise. A larger setting does not give larger
    // chunks without end: the rows with 1000 and 200 are cut at 255 bytes and 127 words.
    int maxUnits;
    bool refused; // result 0, record untouched
    // Entries expected behind the unrelated one. An empty list with refused false means that the
    // read was accepted but had nothing to queue, so the result is 1, the size of the list, and
    // not 0.
    Chunks queued;
    int lastStart; // the caller's record afterwards
    int lastCount;
};

class RequestListsConvert : public RequestLists, public ::testing::WithParamInterface<ConvertCase>
{};

TEST_P(RequestListsConvert, CutsIntoChunks)
{
    const ConvertCase &c = GetParam();
    // Set before the unrelated entry is queued, which works even for the rows with 0 or -3 because
    // mode 1 does not cut anything.
    com.maxUnitsPerFrame = c.maxUnits;
    // An unrelated entry tells "nothing queued" apart from a refusal.
    VarRecord other = hostRead(AreaD, "0", 1, 99);
    once(other, 1);
    VarRecord r = hostRead(c.areaType, c.address, c.count);
    const VarRecord before = r;
    // Tag 1 differs from the unrelated entry's 99, so the duplicate check cannot swallow a chunk.
    const int result = once(r);
    if (c.refused) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(r.start, before.start);
        EXPECT_EQ(r.count, before.count);
        EXPECT_EQ(r.station, before.station);
        EXPECT_EQ(r.extA, 5);
        EXPECT_EQ(lists.onceList.size(), 1);
        return;
    }
    EXPECT_EQ(result, lists.onceList.size());
    EXPECT_EQ(chunksOf(lists.onceList, 1), c.queued);
    EXPECT_EQ(r.start, c.lastStart);
    EXPECT_EQ(r.count, c.lastCount);
    // These fields are rewritten even when nothing was queued. A count of -2 leaves start at -77,
    // yet extA and extB are cleared and the station is replaced.
    EXPECT_EQ(r.extA, 0);
    EXPECT_EQ(r.extB, 0);
    EXPECT_EQ(r.station, 9);
    for (int i = 1; i < lists.onceList.size(); ++i) {
        const VarRecord &e = *lists.onceList.at(i);
        EXPECT_EQ(e.tagId, 1);
        EXPECT_EQ(e.tagSub, 2);
        EXPECT_EQ(e.station, 9);
        EXPECT_EQ(e.areaType, c.areaType);
        // Each chunk keeps the original address text, so only start and count tell the chunks of
        // one read apart.
        EXPECT_EQ(e.address, text(c.address));
        EXPECT_EQ(e.extA, 0);
        EXPECT_EQ(e.extB, 0);
    }
}

// Bit reads round outwards to bytes: M 13 with count 20 covers bits 13 to 32, that is bytes 1 to
// 4, so with two bytes per chunk the starts are 8 and 24. X addresses are octal, so "17" is bit
// 15. Reads are cut at the area's end: D 7990 with count 20 keeps 10 words, up to 7999. For
// AreaCV32 address 200 becomes start 0, an odd word count is rounded down, and so is the chunk
// size: with 3 words per frame, 4 words from "201" become two chunks of 2.
const ConvertCase convertCases[] = {
    // Bit areas: whole bytes from the byte holding the first bit.
    {AreaM, "13", 20, 2, false, {{8, 2}, {24, 2}}, 24, 2},
    {AreaM, "13", 20, 3, false, {{8, 3}, {32, 1}}, 32, 1},
    {AreaX, "17", 4, 8, false, {{8, 2}}, 8, 2},
    {AreaM, "16", 0, 4, false, {}, 16, 0},
    {AreaM, "13", 0, 4, false, {{8, 1}}, 8, 1},
    {AreaM, "0", 8000, 1000, false, {{0, 255}, {2040, 255}, {4080, 255}, {6120, 235}}, 6120, 235},
    {AreaX, "400", 20, 8, false, {{256, 1}}, 256, 1},
    {AreaX, "410", 1, 8, true, {}, 0, 0},
    // Word areas.
    {AreaD, "100", 10, 4, false, {{100, 4}, {104, 4}, {108, 2}}, 108, 2},
    {AreaD, "100", 0, 4, false, {}, 100, 0},
    {AreaD, "0", 300, 200, false, {{0, 127}, {127, 127}, {254, 46}}, 254, 46},
    {AreaD, "7990", 20, 8, false, {{7990, 8}, {7998, 2}}, 7998, 2},
    {AreaD, "8000", 1, 8, true, {}, 0, 0},
    {AreaSD, "7999", 1, 4, true, {}, 0, 0},
    {AreaSD, "8000", 5, 4, false, {{0, 4}, {4, 1}}, 4, 1},
    {AreaD, "100", 4, 0, true, {}, 0, 0},
    {AreaD, "100", 4, -3, true, {}, 0, 0},
    {AreaD, "100", -2, 4, false, {}, -77, -2},
    {AreaM, "13", -20, 4, false, {}, -77, -20},
    // "CV32": start in counters, count in words, no counter split.
    {AreaCV32, "200", 10, 4, false, {{0, 4}, {2, 4}, {4, 2}}, 4, 2},
    {AreaCV32, "200", 5, 4, false, {{0, 4}}, 0, 4},
    {AreaCV32, "201", 4, 3, false, {{1, 2}, {2, 2}}, 2, 2},
    {AreaCV32, "200", 1, 4, false, {}, 0, 1},
    {AreaCV32, "250", 20, 8, false, {{50, 8}, {54, 4}}, 54, 4},
    {AreaCV32, "256", 2, 8, true, {}, 0, 0},
    {AreaCV32, "200", 4, 1, true, {}, 0, 0},
    // Outside the twelve: the caller's start and count, chunked like words.
    {12, "25", 10, 4, false, {{-77, 4}, {-73, 4}, {-69, 2}}, -69, 2},
    {-3, "-1", 10, 4, true, {}, 0, 0},
};

// Each row runs as a test with its own fixture, so settings and lists do not carry over from one
// row to the next.
INSTANTIATE_TEST_SUITE_P(RequestLists, RequestListsConvert, ::testing::ValuesIn(convertCases));

// Outside the twelve the caller's start is used as given: only the chunks
// whose start would not fit in an int are left out, and every chunk queued
// keeps its full count. The caller's record ends with the last one queued.
TEST_F(RequestLists, UnknownAreaLeavesOutChunksWhoseStartWouldOverflow)
{
    struct Case
    {
        int start;
        int count;
        int maxUnits;
        Chunks queued;
    };
    // In the first case ten units with four per chunk would start at INT_MAX - 2, INT_MAX + 2 and
    // INT_MAX + 6; only the first start fits, and it keeps its count of 4 although its units run
    // past INT_MAX. In the last case all three starts fit, and the final chunk is just the
    // remaining unit.
    const Case cases[] = {
        {INT_MAX - 2, 10, 4, {{INT_MAX - 2, 4}}},
        {INT_MAX, 2, 2, {{INT_MAX, 2}}},
        {INT_MAX - 5, 7, 2, {{INT_MAX - 5, 2}, {INT_MAX - 3, 2}, {INT_MAX - 1, 2}}},
        {INT_MAX - 4, 7, 2, {{INT_MAX - 4, 2}, {INT_MAX - 2, 2}, {INT_MAX, 2}}},
        {INT_MAX - 4, 5, 2, {{INT_MAX - 4, 2}, {INT_MAX - 2, 2}, {INT_MAX, 1}}},
    };
    for (const Case &c : cases) {
        // Several cases contain the same chunk, such as INT_MAX - 2 with count 2, which the
        // duplicate check would skip if the list were not emptied.
        lists.onceList.clear();
        com.maxUnitsPerFrame = c.maxUnits;
        VarRecord r = hostRead(12, "0", c.count);
        r.start = c.start;
        EXPECT_EQ(once(r), int(c.queued.size())) << c.start;
        EXPECT_EQ(chunksOf(lists.onceList), c.queued) << c.start;
        EXPECT_EQ(std::make_pair(r.start, r.count), c.queued.back()) << c.start;
    }
}

// A one-shot read of an area outside 0 to 11 is cut into chunks of M units
// with no area end to stop at. With M 1 and a count near 2^31 the converting
// path went on trying two thousand million chunks after the list was full,
// each a scan of 1024 entries, for most of an hour with listMutex held, so
// the communication loop stood still.
TEST_F(RequestLists, HugeOneShotReadOfAnUnknownAreaReturnsAtOnce)
{
    // One unit per chunk gives the largest possible number of chunks: starts 0 to INT_MAX - 1. The
    // list takes the first RequestListLimit of them, while the caller's record must still end on
    // the very last.
    com.maxUnitsPerFrame = 1;
    VarRecord r = hostRead(12, "0", INT_MAX);
    r.start = 0;

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(once(r), RequestListLimit);
    // The bound is generous, so a slow machine passes, while a walk over every chunk with a scan
    // of the full list would not.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // The caller's record ends with the last chunk, as when every chunk is tried.
    EXPECT_EQ(r.start, INT_MAX - 1);
    EXPECT_EQ(r.count, 1);
    const VarRecord &last = *lists.onceList.last();
    EXPECT_EQ(last.start, RequestListLimit - 1);
    EXPECT_EQ(last.count, 1);
}

// A one-shot read of an area outside 0 to 11 whose start lies at the top of
// the int range lost count units where no start overflows: with M 2, start
// INT_MAX and count 2, its one frame read 2 bytes in place of 4.
TEST(RequestListsOnceFrame, ReadAtTheTopOfTheRangeKeepsItsCount)
{
    ComInfo settings = {};
    settings.maxUnitsPerFrame = 2;
    LocalDriver drv(settings);
    VarRecord var;
    var.tagSub = 1;
    var.areaName = QString::fromLatin1("D");
    // For area type 12 the start is taken from the record, so this address text has no influence
    // on the INT_MAX expected in the frame.
    var.address = QString::fromLatin1("0");
    var.areaType = 12;
    var.start = INT_MAX;
    var.count = 2;
    EXPECT_EQ(drv.addListOnceReadVar(var, 0), 1);
    const FrameRecord *frame = drv.comCommunication();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->var.start, INT_MAX);
    EXPECT_EQ(frame->var.count, 2);
    // Two words are four bytes, so the length reads "04", and the expected data is eight
    // characters, two for each byte.
    EXPECT_EQ(frame->bytes.mid(6, 2), QByteArray("04")) << "bytes to read";
    EXPECT_EQ(frame->dataChars, 8);
}

TEST_F(RequestLists, OnceReadKeepsItsStationWhenAskedTo)
{
    com.perVarStation = 1;
    VarRecord r = hostRead(AreaD, "10", 2);
    once(r);
    EXPECT_EQ(r.station, 4);
    EXPECT_EQ(lists.onceList.first()->station, 4);
    com.perVarStation = 0;
    VarRecord s = hostRead(AreaD, "10", 2);
    // Station 9 makes this read differ from the waiting one with station 4, so it is queued as a
    // second entry and is the last in the list.
    once(s);
    EXPECT_EQ(s.station, 9);
    EXPECT_EQ(lists.onceList.last()->station, 9);
}

// The keys are tagId, tagSub, station, area type, start and count. Unlike a write, a one-shot read
// equal to the head counts as already queued. Each later read changes one key other than start and
// must add an entry.
TEST_F(RequestLists, OnceReadIsNotQueuedTwice)
{
    VarRecord r = hostRead(AreaD, "10", 2, 3);
    EXPECT_EQ(once(r), 1);
    VarRecord again = hostRead(AreaD, "10", 2, 3);
    EXPECT_EQ(once(again), 1) << "equal to the head in all six keys";
    VarRecord otherTag = hostRead(AreaD, "10", 2, 4);
    EXPECT_EQ(once(otherTag), 2);
    VarRecord otherSub = hostRead(AreaD, "10", 2, 3);
    otherSub.tagSub = 5;
    EXPECT_EQ(once(otherSub), 3);
    // With this set the record keeps station 4 while the waiting reads were given 9, so the
    // station is the one key that differs.
    com.perVarStation = 1;
    VarRecord otherStation = hostRead(AreaD, "10", 2, 3);
    EXPECT_EQ(once(otherStation), 4);
    com.perVarStation = 0;
    VarRecord otherArea = hostRead(AreaTV, "10", 2, 3);
    EXPECT_EQ(once(otherArea), 5);
    VarRecord otherCount = hostRead(AreaD, "10", 3, 3);
    EXPECT_EQ(once(otherCount), 6);
}

// The duplicate check works per chunk, not per read. Twelve words from 100 become chunks at 100,
// 104 and 108; the one at 104 is already waiting and keeps its earlier place, so two are added
// behind it.
TEST_F(RequestLists, OnceReadQueuesOnlyTheChunksNotWaiting)
{
    com.maxUnitsPerFrame = 4;
    VarRecord first = hostRead(AreaD, "104", 4);
    once(first);
    VarRecord whole = hostRead(AreaD, "100", 12);
    EXPECT_EQ(once(whole), 3);
    EXPECT_EQ(chunksOf(lists.onceList), (Chunks{{104, 4}, {100, 4}, {108, 4}}));
}

TEST_F(RequestLists, OnceReadChunksMeetingAFullListAreDropped)
{
    com.maxUnitsPerFrame = 4;
    for (int i = 0; i < RequestListLimit - 2; ++i) {
        // A different tagId for each filler keeps the duplicate check from discarding them, so the
        // list really reaches limit - 2.
        VarRecord r = hostRead(AreaD, "0", 1, 1000 + i);
        once(r);
    }
    // Sixteen words make chunks at 100, 104, 108 and 112, of which two find room.
    VarRecord r = hostRead(AreaD, "100", 16);
    EXPECT_EQ(once(r), RequestListLimit);
    EXPECT_EQ(chunksOf(lists.onceList, RequestListLimit - 2), (Chunks{{100, 4}, {104, 4}}));
    EXPECT_EQ(r.start, 112) << "the record still walks every chunk";
}

// Plain pairs can be compared and printed by the test framework without operators for OnceTag.
std::vector<std::pair<int, int>> marksOf(const QList<OnceTag> &marks)
{
    std::vector<std::pair<int, int>> out;
    for (const OnceTag &m : marks)
        out.push_back(std::make_pair(m.tagId, m.tagSub));
    return out;
}

// A mark means that part of a read is queued and part was dropped, so its data would arrive
// incomplete. With 8 words queued earlier, chunks 100 and 104 are waiting and 108 and 112 are
// lost: marked. If all four chunks are waiting nothing is lost, and if none fits nothing of the
// read is queued, so neither case leaves a mark.
TEST_F(RequestLists, OnceReadThatLostAChunkIsMarked)
{
    com.maxUnitsPerFrame = 4;
    struct Case
    {
        const char *what;
        int earlierWords; // the same read queued before the list filled, or 0
        int othersBefore; // entries of other tags then
        bool marked;
    };
    const Case cases[] = {
        {"two of four chunks fit", 0, RequestListLimit - 2, true},
        {"no chunk fits: only the size tells", 0, RequestListLimit, false},
        {"every chunk is queued already", 16, RequestListLimit - 4, false},
        {"half queued already, the rest dropped", 8, RequestListLimit - 2, true},
    };
    for (const Case &c : cases) {
        lists.onceList.clear();
        // The marks are kept apart from the entries, so a mark left by one case would be counted
        // in the next.
        lists.onceLost.clear();
        if (c.earlierWords > 0) {
            VarRecord earlier = hostRead(AreaD, "100", c.earlierWords);
            once(earlier);
        }
        for (int i = 0; i < c.othersBefore; ++i) {
            VarRecord r = hostRead(AreaD, "0", 1, 1000 + i);
            once(r);
        }
        VarRecord r = hostRead(AreaD, "100", 16);
        EXPECT_EQ(once(r), RequestListLimit) << c.what;
        const std::vector<std::pair<int, int>> expected = c.marked
            ? std::vector<std::pair<int, int>>{{1, 2}}
            : std::vector<std::pair<int, int>>();
        EXPECT_EQ(marksOf(lists.onceLost), expected) << c.what;
    }
    // The last case leaves the list full and tag 1/2 marked. This read loses the same two chunks
    // again and must not add a second mark.
    VarRecord again = hostRead(AreaD, "100", 16);
    once(again);
    EXPECT_EQ(lists.onceLost.size(), 1) << "one mark per tag";
}

TEST_F(RequestLists, DestroyingTheListsReleasesTheirEntries)
{
    const QByteArray data(8, 'v');
    {
        brenlow::RequestLists owned;
        VarRecord r = record(1, AreaD, 0, 4);
        r.data = data;
        owned.cyclicList.append(r);
        owned.writeList.append(r);
        owned.onceList.append(r);
        // The byte array is implicitly shared, so the local data, r and the entries refer to one
        // buffer. isDetached turns true once a single owner is left, which lets the test observe
        // the deletion of entries without counting destructor calls.
        EXPECT_FALSE(data.isDetached());
    }
    EXPECT_TRUE(data.isDetached()) << "no entry still shares the data";
}

TEST_F(RequestLists, ClearListDeletesAndEmpties)
{
    const QByteArray data(8, 'v');
    VarRecord r = record(1, AreaD, 0, 4);
    r.data = data;
    write(r, 1);
    write(r, 1);
    // Drops the caller's share of the buffer, so after the clear any remaining owner besides data
    // would have to be an entry that was not deleted.
    r = VarRecord();
    lists.writeList.clear();
    EXPECT_TRUE(lists.writeList.isEmpty());
    EXPECT_TRUE(data.isDetached());
}

} // namespace

namespace {

// Only the fields that the tag counts and the purge depend on are set.
VarRecord tagged(int tagId, int tagSub, int station)
{
    VarRecord r;
    r.tagId = tagId;
    r.tagSub = tagSub;
    r.station = station;
    return r;
}

// The tag counts of onceList follow every way entries leave it.
TEST(RequestListTags, CountsFollowEveryRemoval)
{
    RequestList list(RequestList::WithTagCounts);
    list.append(tagged(1, 1, 1));
    list.append(tagged(1, 1, 2));
    list.append(tagged(2, 1, 1));
    list.append(tagged(1, 2, 2));
    // The head is tag 1/1 and the second entry has the same tag, although its station differs: the
    // station plays no part in the tag counts.
    EXPECT_TRUE(list.headTagQueuedBehind());
    EXPECT_TRUE(list.holdsTag(2, 1));
    EXPECT_FALSE(list.holdsTag(2, 2));

    // Removes the first and third entries. That takes away the head itself, one of the two entries
    // of tag 1/1 and the only one of 2/1, so the counts have to drop by one and to zero in a
    // single purge.
    list.removeStation(1);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0)->station, 2);
    EXPECT_EQ(list.at(1)->tagSub, 2);
    EXPECT_FALSE(list.holdsTag(2, 1));
    EXPECT_FALSE(list.headTagQueuedBehind()) << "the other entry of tag 1/1 was purged";

    list.removeFirst();
    EXPECT_FALSE(list.holdsTag(1, 1));
    EXPECT_TRUE(list.holdsTag(1, 2));
    list.append(tagged(1, 2, 3));
    EXPECT_TRUE(list.headTagQueuedBehind());

    list.clear();
    EXPECT_FALSE(list.holdsTag(1, 2));
    // The tag was counted before the clear. A count left over from then would make this single
    // entry look as if another of its tag were queued behind it.
    list.append(tagged(1, 2, 3));
    EXPECT_FALSE(list.headTagQueuedBehind());
}

// A purge keeps the other station's entries in order, wherever they stand.
TEST(RequestListTags, PurgeKeepsTheOrderOfTheRest)
{
    RequestList list(RequestList::WithTagCounts);
    // Station 1 stands at both ends and twice in a row in the middle, so the purge has to cope
    // with removals at the head, at the tail and side by side. Station 2 holds positions 1, 2 and
    // 5, which are also the tags expected.
    const int stations[] = {1, 2, 2, 1, 1, 2, 1};
    for (int i = 0; i < 7; ++i)
        list.append(tagged(i, 0, stations[i]));
    list.removeStation(1);
    std::vector<int> tags;
    for (const VarRecord *r : list)
        tags.push_back(r->tagId);
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 5}));
    // Purging the last station present empties the list, and the counts must end at zero with it.
    list.removeStation(2);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(list.holdsTag(1, 0));
}

} // namespace

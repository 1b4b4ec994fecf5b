// The read-list compiler as the host sees it: the result of a rebuild and the
// requests it leaves on cyclicList.
#include "driver/areas.h"
#include "driver/locking.h"
#include "sched/read_list_compiler.h"
#include "sched/request_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

using namespace brenlow;

namespace {

struct Item
{
    int areaType;
    const char *address;
    int count;
    const char *areaName; // null: the area's own name
};

// A request as it stands on cyclicList.
struct Request
{
    int areaType;
    int start;
    // Bit areas count bytes here while start is a bit number: M 20 alone gives start 16, count 1.
    // Word areas use words for both; CV32 has its start in counters and its count in words, two
    // for each counter.
    int count;
    QString address;
    QString areaName;

    bool operator==(const Request &o) const
    {
        return areaType == o.areaType && start == o.start && count == o.count
            && address == o.address && areaName == o.areaName;
    }
};

std::ostream &operator<<(std::ostream &os, const Request &r)
{
    return os << r.areaName.toStdString() << '(' << r.areaType << ") start " << r.start << " count "
              << r.count << " from \"" << r.address.toStdString() << '"';
}

// Expected request, named by the address text of the variable that opened it.
Request req(int areaType, int start, int count, const char *address, const char *name = nullptr)
{
    return Request{areaType, start, count, QString::fromLatin1(address),
                   QString::fromLatin1(name ? name : areaName(areaType))};
}

class ReadListCompilerTest : public ::testing::Test
{
protected:
    ReadListCompilerTest()
    {
        com.maxUnitsPerFrame = 4;
        com.defaultStation = 3;
        com.forwardMode = 0;
        com.localNode = 0;
    }

    // The fixture owns the HostVarItems, which rebuild() reads through raw pointers. qDeleteAll
    // deletes the objects but leaves their pointers in items, so a test that goes on afterwards
    // also has to clear the list.
    ~ReadListCompilerTest() override
    {
        cyclicList.clear();
        qDeleteAll(items);
    }

    void add(const Item &item)
    {
        HostVarItem *h = new HostVarItem();
        h->hostReserved0 = 0xEE;
        h->areaType = quint8(item.areaType);
        h->address = QString::fromLatin1(item.address);
        h->areaName = QString::fromLatin1(item.areaName ? item.areaName : areaName(item.areaType));
        h->count = item.count;
        items.append(h);
    }

    void add(const std::vector<Item> &list)
    {
        for (const Item &item : list)
            add(item);
    }

    // The context refers to cyclePos and com, so a test sees there what the rebuild has reset.
    // Returns the number of requests made.
    int rebuild()
    {
        CyclicContext target{ListContext{lists, listMutex}, com, cyclePos, rebuildCount};
        return reCreatReadVarList(target, items);
    }

    std::vector<Request> requests() const
    {
        std::vector<Request> out;
        for (const VarRecord *r : cyclicList)
            out.push_back(Request{r->areaType, r->start, r->count, r->address, r->areaName});
        return out;
    }

    void putOldRequests(int n)
    {
        VarRecord old;
        old.areaName = QString::fromLatin1("D");
        old.address = QString::fromLatin1("old");
        old.areaType = AreaD;
        for (int i = 0; i < n; ++i)
            cyclicList.append(old);
    }

    ComInfo com{};
    brenlow::RequestLists lists;
    RequestList &cyclicList = lists.cyclicList;
    QMutex listMutex;
    qint32 cyclePos = 0;
    quint32 rebuildCount = 0;
    QList<HostVarItem *> items;
};

struct MergeCase
{
    const char *what;
    int maxUnits;
    std::vector<Item> items;
    // In the order made: areas by AreaType and, within an area, by start, whatever the order in
    // items.
    std::vector<Request> expected;
};

void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.what;
}

class ReadListCompilerMerge : public ReadListCompilerTest,
                              public ::testing::WithParamInterface<MergeCase>
{};

// A CV32 request holds half as many counters as the limit has words: with limit 8, counters 10, 12
// and 13 share one request of eight words from 10, and 14 opens the next, since it would make ten.
TEST_P(ReadListCompilerMerge, MakesTheExpectedRequests)
{
    const MergeCase &c = GetParam();
    com.maxUnitsPerFrame = c.maxUnits;
    add(c.items);
    const int result = rebuild();
    EXPECT_EQ(requests(), c.expected);
    EXPECT_EQ(result, int(c.expected.size())) << "the result counts the requests made";
}

// Sorted by start: P 100-101, S 101, Q 102, R 105, T 110-115. With limit 2, S lies inside P, Q
// would make three words and opens its own request, so does R, and T is cut into three. With limit
// 4, Q stretches P to three words, but R would need six. With limit 8, R fits in 100 to 105, the
// unwanted words 103 and 104 included, while T would need sixteen.
const std::vector<Item> wordExample = {
    {AreaD, "100", 2, nullptr}, // P
    {AreaD, "102", 1, nullptr}, // Q
    {AreaD, "105", 1, nullptr}, // R
    {AreaD, "101", 1, nullptr}, // S
    {AreaD, "110", 6, nullptr}, // T
};

// Bit requests start on a byte boundary. With limit 2, M 3 opens at bit 0 and M 10 stretches it to
// two bytes, which already hold M 12; M 20 lies in a third byte and opens at 16. M 13 with 100
// bits and limit 4 is cut every 32 bits, at 13, 45, 77 and 109. Bits 13 to 44 touch five bytes
// from bit 8 on, so a request may be one byte longer than the limit, but not longer than 255. Bits
// 109 to 112 touch two bytes from 104.
INSTANTIATE_TEST_SUITE_P(
    ReadListCompiler, ReadListCompilerMerge,
    ::testing::Values(
        MergeCase{"bit area, M 2: stretch across a gap, inside, two opens",
                  2,
                  {{AreaM, "3", 1, nullptr},
                   {AreaM, "10", 2, nullptr},
                   {AreaM, "20", 1, nullptr},
                   {AreaM, "40", 3, nullptr},
                   {AreaM, "12", 1, nullptr}},
                  {req(AreaM, 0, 2, "3"), req(AreaM, 16, 1, "20"), req(AreaM, 40, 1, "40")}},
        MergeCase{"word area, M 2: only neighbours within two words merge",
                  2,
                  wordExample,
                  {req(AreaD, 100, 2, "100"), req(AreaD, 102, 1, "102"), req(AreaD, 105, 1, "105"),
                   req(AreaD, 110, 2, "110"), req(AreaD, 112, 2, "110"),
                   req(AreaD, 114, 2, "110")}},
        MergeCase{"word area, M 4: T is cut in two",
                  4,
                  wordExample,
                  {req(AreaD, 100, 3, "100"), req(AreaD, 105, 1, "105"), req(AreaD, 110, 4, "110"),
                   req(AreaD, 114, 2, "110")}},
        MergeCase{"word area, M 8: the gap to R is bridged",
                  8,
                  wordExample,
                  {req(AreaD, 100, 6, "100"), req(AreaD, 110, 6, "110")}},
        MergeCase{"long bit variable off a byte boundary: overlapping M+1 byte requests",
                  4,
                  {{AreaM, "13", 100, nullptr}},
                  {req(AreaM, 8, 5, "13"), req(AreaM, 40, 5, "13"), req(AreaM, 72, 5, "13"),
                   req(AreaM, 104, 2, "13")}},
        MergeCase{"areas in AreaType order, never merged with each other",
                  8,
                  {{AreaCV32, "200", 2, nullptr},
                   {AreaCV, "0", 1, nullptr},
                   {AreaTV, "0", 1, nullptr},
                   {AreaSD, "8000", 1, nullptr},
                   {AreaD, "0", 1, nullptr},
                   {AreaC, "0", 1, nullptr},
                   {AreaT, "0", 1, nullptr},
                   {AreaS, "0", 1, nullptr},
                   {AreaSM, "8001", 1, nullptr},
                   {AreaM, "7", 1, nullptr},
                   {AreaY, "10", 1, nullptr},
                   {AreaX, "7", 1, nullptr}},
                  {req(AreaX, 0, 1, "7"), req(AreaY, 8, 1, "10"), req(AreaM, 0, 1, "7"),
                   req(AreaSM, 0, 1, "8001"), req(AreaS, 0, 1, "0"), req(AreaT, 0, 1, "0"),
                   req(AreaC, 0, 1, "0"), req(AreaD, 0, 1, "0"), req(AreaSD, 0, 1, "8000"),
                   req(AreaTV, 0, 1, "0"), req(AreaCV, 0, 1, "0"), req(AreaCV32, 0, 2, "200")}},
        MergeCase{"equal starts: the first in host order opens and names the request",
                  4,
                  {{AreaD, "50", 1, "D"}, {AreaD, "050", 2, "D2"}},
                  {req(AreaD, 50, 2, "50", "D")}},
        MergeCase{"equal starts, other host order",
                  4,
                  {{AreaD, "050", 2, "D2"}, {AreaD, "50", 1, "D"}},
                  {req(AreaD, 50, 2, "050", "D2")}},
        MergeCase{
            "invalid, empty and out-of-area items are skipped; a tail is cut",
            8,
            {{AreaSD, "100", 1, nullptr},
             {AreaCV32, "150", 2, nullptr},
             {AreaD, "-5", 1, nullptr},
             {12, "5", 1, "D"},
             {255, "5", 1, "D"},
             {AreaD, "10", -3, nullptr},
             {AreaD, "20", 0, nullptr},
             {AreaM, "8000", 1, nullptr},
             {AreaCV32, "256", 2, nullptr},
             {AreaD, "7998", 5, nullptr},
             {AreaC, "316", 100, nullptr},
             {AreaCV32, "254", 100, nullptr}},
            {req(AreaC, 312, 1, "316"), req(AreaD, 7998, 2, "7998"), req(AreaCV32, 54, 4, "254")}},
        MergeCase{"M beyond one frame: 127 words, 255 bit bytes",
                  1000,
                  {{AreaD, "0", 300, nullptr}, {AreaM, "0", 8000, nullptr}},
                  {req(AreaM, 0, 255, "0"), req(AreaM, 2040, 255, "0"), req(AreaM, 4080, 255, "0"),
                   req(AreaM, 6120, 235, "0"), req(AreaD, 0, 127, "0"), req(AreaD, 127, 127, "0"),
                   req(AreaD, 254, 46, "0")}},
        MergeCase{"bit variable off a byte boundary with M beyond one frame: 255 bytes at most",
                  1000,
                  {{AreaM, "13", 4000, nullptr}},
                  {req(AreaM, 8, 255, "13"), req(AreaM, 2048, 246, "13")}},
        MergeCase{"M 255: the last bit of a variable from bit 1 goes in a request of its own",
                  255,
                  {{AreaM, "1", 2040, nullptr}, {AreaM, "2041", 3, nullptr}},
                  {req(AreaM, 0, 255, "1"), req(AreaM, 2040, 1, "1")}},
        MergeCase{"CV32 neighbours merge by counters, two words each",
                  4,
                  {{AreaCV32, "200", 2, nullptr},
                   {AreaCV32, "201", 2, nullptr},
                   {AreaCV32, "203", 2, nullptr}},
                  {req(AreaCV32, 0, 4, "200"), req(AreaCV32, 3, 2, "203")}},
        MergeCase{"CV32 gap bridged up to M/2 counters",
                  8,
                  {{AreaCV32, "213", 2, nullptr},
                   {AreaCV32, "210", 2, nullptr},
                   {AreaCV32, "214", 2, nullptr},
                   {AreaCV32, "212", 2, nullptr}},
                  {req(AreaCV32, 10, 8, "210"), req(AreaCV32, 14, 2, "214")}},
        MergeCase{"long CV32 cut at M/2 counters, odd word count drops its half counter",
                  4,
                  {{AreaCV32, "210", 11, nullptr},
                   {AreaCV32, "230", 3, nullptr},
                   {AreaCV32, "240", 1, nullptr}},
                  {req(AreaCV32, 10, 4, "210"), req(AreaCV32, 12, 4, "210"),
                   req(AreaCV32, 14, 2, "210"), req(AreaCV32, 30, 2, "230")}},
        MergeCase{"odd M cuts CV32 at whole counters",
                  5,
                  {{AreaCV32, "200", 6, nullptr}},
                  {req(AreaCV32, 0, 4, "200"), req(AreaCV32, 2, 2, "200")}},
        MergeCase{"M 1 reads no CV32 counter but still the other areas",
                  1,
                  {{AreaCV32, "200", 2, nullptr}, {AreaD, "5", 2, nullptr}},
                  {req(AreaD, 5, 1, "5"), req(AreaD, 6, 1, "5")}}));

TEST_F(ReadListCompilerTest, RequestsComeFromTheTemplate)
{
    com.forwardMode = 1;
    com.localNode = 17;
    com.defaultStation = 6;
    com.perVarStation = 1;
    // The M variable is cut into four requests and CV32 adds one, so pieces after a cut and two
    // kinds of area are checked against the same values.
    add({{AreaM, "13", 100, nullptr}, {AreaCV32, "200", 2, nullptr}});
    ASSERT_EQ(rebuild(), 5);
    for (const VarRecord *r : cyclicList) {
        EXPECT_EQ(r->tagId, 0);
        EXPECT_EQ(r->tagSub, -1);
        EXPECT_EQ(r->isWrite, 0);
        EXPECT_EQ(r->forwardFlag, 1);
        EXPECT_EQ(r->nodeId, 17);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->station, 6) << "always defaultStation, whatever perVarStation says";
        EXPECT_EQ(r->extA, 0);
        EXPECT_EQ(r->extB, 0);
        EXPECT_TRUE(r->data.isEmpty());
    }
}

// An empty host list is treated differently from a list with nothing usable in it: the old
// requests go, but cyclePos and cycleDone stay as they are. The non-zero values set beforehand
// would show a reset.
TEST_F(ReadListCompilerTest, EmptyHostListEmptiesTheListAndKeepsTheCycle)
{
    putOldRequests(3);
    cyclePos = 2;
    com.cycleDone = 1;
    EXPECT_EQ(rebuild(), 0);
    EXPECT_TRUE(cyclicList.isEmpty());
    EXPECT_EQ(cyclePos, 2);
    EXPECT_EQ(com.cycleDone, 1);
}

TEST_F(ReadListCompilerTest, NothingValidStillStartsANewCycle)
{
    // With limit 4 every item is unusable: an SD address below 8000, an unknown area and a count
    // of 0. With 0 and -1 the items are good, but no request can hold a unit. All three limits
    // must empty the list and reset the cycle.
    const int limits[] = {4, 0, -1};
    for (int limit : limits) {
        putOldRequests(2);
        cyclePos = 2;
        com.cycleDone = 1;
        com.maxUnitsPerFrame = limit;
        qDeleteAll(items);
        items.clear();
        if (limit > 0)
            add({{AreaSD, "7999", 1, nullptr}, {13, "5", 1, "D"}, {AreaD, "0", 0, nullptr}});
        else
            add({{AreaD, "0", 2, nullptr}, {AreaM, "0", 8, nullptr}});
        EXPECT_EQ(rebuild(), 0) << "limit " << limit;
        EXPECT_TRUE(cyclicList.isEmpty()) << "limit " << limit;
        EXPECT_EQ(cyclePos, 0) << "limit " << limit;
        EXPECT_EQ(com.cycleDone, 0) << "limit " << limit;
    }
}

TEST_F(ReadListCompilerTest, ARebuildReplacesThePreviousList)
{
    add({{AreaD, "0", 1, nullptr}, {AreaD, "500", 1, nullptr}});
    ASSERT_EQ(rebuild(), 2);
    qDeleteAll(items);
    items.clear();
    add({{AreaM, "9", 1, nullptr}});
    EXPECT_EQ(rebuild(), 1);
    EXPECT_EQ(requests(), std::vector<Request>{req(AreaM, 8, 1, "9")});
}

TEST_F(ReadListCompilerTest, TheRebuildWaitsForListMutex)
{
    add({{AreaD, "0", 3, nullptr}});
    // A count of requests is not negative, so -1 means the rebuild has not finished; atomic
    // because two threads use it.
    std::atomic<int> result(-1);
    MutexLocker held(listMutex);
    std::thread rebuilder([&] { result = rebuild(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A slow start of the thread cannot make this fail, as the result is then still -1. An EXPECT,
    // so that the thread is joined even after a failure.
    EXPECT_EQ(result.load(), -1) << "rebuilt while the list was locked";
    held.unlock();
    rebuilder.join();
    // Completing at all shows the appends did not lock the mutex again.
    EXPECT_EQ(result.load(), 1);
}

// The exchange sort that sortByStart must match entry for entry.
void exchangeSort(QList<VarRecord *> &work)
{
    for (int p = 1; p < work.size(); ++p) {
        for (int j = work.size() - 1; j >= p; --j) {
            // Strictly less, so entries with equal starts are never swapped and keep their order:
            // the first in host order stays first and opens the request.
            if (work.at(j)->start < work.at(j - 1)->start)
                std::swap(work[j], work[j - 1]);
        }
    }
}

TEST(ReadListCompilerSort, SameOrderAsTheExchangeSort)
{
    // A fixed seed: std::mt19937 gives the same numbers on every platform, so a failure can be
    // repeated.
    std::mt19937 random(7);
    const int sizes[] = {0, 1, 2, 3, 50, 300};
    for (int size : sizes) {
        std::vector<VarRecord> records(size);
        QList<VarRecord *> sorted;
        QList<VarRecord *> reference;
        for (int i = 0; i < size; ++i) {
            // Only twelve different starts, so sizes 50 and 300 must contain equal ones, where a
            // sort that is not stable would show.
            records[i].start = int(random() % 12);
            records[i].tagId = i;
            sorted.append(&records[i]);
        }
        reference = sorted;
        sortByStart(sorted);
        exchangeSort(reference);
        // Compares pointers, so two records with equal starts in swapped places count as a
        // difference.
        EXPECT_EQ(sorted, reference) << "size " << size;
    }
}

// All amounts are in the area's units before any rounding to bytes: bits for M, words for D and
// CV32. A piece of M therefore counts bits, where a finished request counts bytes.
struct SplitCase
{
    int areaType;
    int start;
    int total;
    int chunk;
    std::vector<std::pair<int, int>> pieces; // start, count
};

TEST(ReadListCompilerSplit, CutsIntoChunksOfTheTemplate)
{
    // CV32 5 with ten words and chunk 4 moves its start by two counters each time: 5, 7, 9. Chunk
    // 5 does the same, an odd total of 3 leaves one counter, and chunk 1 holds none, so nothing is
    // made. From M 13, 255 bytes beginning at bit 8 end at bit 2047, so the first piece takes 2048
    // - 13 = 2035 bits and not 2040; the second has the other 1965. M 16 is on a byte boundary, so
    // full pieces of 2040 fit.
    const SplitCase cases[] = {
        {AreaD, 100, 10, 4, {{100, 4}, {104, 4}, {108, 2}}},
        {AreaD, 0, 8, 4, {{0, 4}, {4, 4}}},
        {AreaD, 0, 0, 4, {}},
        {AreaM, 13, 100, 32, {{13, 32}, {45, 32}, {77, 32}, {109, 4}}},
        {AreaM, 13, 4000, 2040, {{13, 2035}, {2048, 1965}}},
        {AreaM, 16, 4100, 2040, {{16, 2040}, {2056, 2040}, {4096, 20}}},
        {AreaCV32, 5, 10, 4, {{5, 4}, {7, 4}, {9, 2}}},
        {AreaCV32, 5, 10, 5, {{5, 4}, {7, 4}, {9, 2}}},
        {AreaCV32, 0, 3, 4, {{0, 2}}},
        {AreaCV32, 0, 8, 1, {}},
    };
    for (const SplitCase &c : cases) {
        VarRecord templ;
        templ.areaType = c.areaType;
        templ.start = c.start;
        templ.address = QString::fromLatin1("x");
        RequestList work;
        splitIntoChunks(c.total, c.chunk, templ, work);
        std::vector<std::pair<int, int>> pieces;
        for (const VarRecord *r : work) {
            pieces.push_back({r->start, r->count});
            EXPECT_EQ(r->address, templ.address);
        }
        EXPECT_EQ(pieces, c.pieces) << "area " << c.areaType << " start " << c.start << " total "
                                    << c.total << " chunk " << c.chunk;
        work.clear();
    }
}

TEST(ReadListCompilerMergeArea, AnEmptyAreaKeepsTheResult)
{
    RequestList cyclicList;
    // The last argument is the count so far; 17 has to come back as it is, where 0 or the size of
    // the list would betray a count started anew.
    EXPECT_EQ(mergeArea(AreaD, QList<VarRecord *>(), 4, cyclicList, 17), 17);
    EXPECT_TRUE(cyclicList.isEmpty());
}

} // namespace

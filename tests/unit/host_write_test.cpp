// SetRegisterData as the host sees it: the result, the requests it leaves on
// writeList and what the register image shows.
#include "driver/areas.h"
#include "driver/locking.h"
#include "image/host_write.h"
#include "sched/request_lists.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

using namespace brenlow;

namespace {

// n bytes counting up from `first`.
QByteArray run(int first, int n)
{
    // Values wrap after 255, so run(254, 146) holds the same bytes as the last 146 of run(0, 400);
    // the 127-word case depends on that to check where its second request takes its data from.
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(char(first + i));
    return b;
}

struct Queued
{
    int start;
    // Words in word areas, also in CV32 where a counter takes two, and 1 for each forced bit. In
    // CV32 start counts counters instead, beginning with 0 for host number 200.
    int count;
    QByteArray data;

    bool operator==(const Queued &o) const
    {
        return start == o.start && count == o.count && data == o.data;
    }
};

std::ostream &operator<<(std::ostream &os, const Queued &q)
{
    return os << '(' << q.start << ", " << q.count << ", " << q.data.toHex().constData() << ')';
}

class HostWriteTest : public ::testing::Test
{
protected:
    HostWriteTest()
    {
        com.maxUnitsPerFrame = 4;
        // Differs from the station 9 that write() passes by default, so a request shows which of
        // the two was used.
        com.defaultStation = 3;
        com.writeMode = 2;
    }

    ~HostWriteTest() override { writeList.clear(); }

    // Builds the context anew at each call, so a change a test makes to com, commFailed or image
    // takes effect at the next write. The result is the length of writeList afterwards in mode 2,
    // 0 for a refused write, and 1 for a write that goes to the image only.
    int write(int areaType, const char *address, int count, const QByteArray &values,
              int station = 9)
    {
        HostWriteContext target{com, *image, imageMutex, ListContext{lists, listMutex}, commFailed};
        // Tests also pass area types such as 12 and -1, for which there may be no name; "D" then
        // keeps the text valid, so that only the type is out of order.
        const char *name = areaName(areaType);
        const HostWrite w{QString::fromLatin1(name ? name : "D"),
                          areaType,
                          QString::fromLatin1(address),
                          station,
                          values,
                          count,
                          21,
                          22};
        return setRegisterData(target, w);
    }

    // index counts from the start of the area, as Queued::start does, so host numbers have to be
    // converted first: X 17 is octal and is read at 15.
    QByteArray read(int areaType, int index, int count)
    {
        QByteArray values;
        readRegisters(*image, imageMutex, areaType, index, values, count);
        return values;
    }

    std::vector<Queued> queued() const
    {
        std::vector<Queued> out;
        for (const VarRecord *r : writeList)
            out.push_back(Queued{r->start, r->count, r->data});
        return out;
    }

    // Compares the whole structure, so a value stored in the wrong area is found too. It is of use
    // only as long as the test has not filled the image with 0xFF.
    bool imageIsZero() const
    {
        const RegisterImage zero;
        return memcmp(image.get(), &zero, sizeof zero) == 0;
    }

    ComInfo com{};
    std::unique_ptr<RegisterImage> image{new RegisterImage};
    QMutex imageMutex;
    QMutex listMutex;
    brenlow::RequestLists lists;
    RequestList &writeList = lists.writeList;
    std::atomic<bool> commFailed{false};
};

struct DeviceCase
{
    const char *what;
    int maxUnits;
    int areaType;
    const char *address;
    int count;
    QByteArray values;
    std::vector<Queued> expected;
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.what;
}

class HostWriteDevice : public HostWriteTest, public ::testing::WithParamInterface<DeviceCase>
{};

// Queued as expected; the image takes the values at once only while
// communication is failing.
TEST_P(HostWriteDevice, QueuesTheExpectedRequests)
{
    const DeviceCase &c = GetParam();
    com.maxUnitsPerFrame = c.maxUnits;
    // The pass without failure comes first because it needs the image still zero; the second pass
    // fills it with 0xFF.
    for (bool failing : {false, true}) {
        writeList.clear();
        commFailed = failing;
        // Every unit expected in the image must then have been stored.
        if (failing)
            memset(static_cast<void *>(image.get()), 0xFF, sizeof(RegisterImage));
        // The result is the length of writeList, which equals the number of new requests only
        // because the list was just cleared.
        EXPECT_EQ(write(c.areaType, c.address, c.count, c.values), int(c.expected.size()));
        EXPECT_EQ(queued(), c.expected) << (failing ? "failing" : "not failing");
        if (!failing) {
            EXPECT_TRUE(imageIsZero()) << "stored before the frame was built";
            continue;
        }
        for (const Queued &q : c.expected) {
            EXPECT_EQ(read(c.areaType, q.start, q.count).toHex(), q.data.toHex())
                << "image at " << q.start;
        }
    }
}

// Ten words from D 100 with limit 4 make 4 + 4 + 2, at two bytes a word. CV32 210 is start 10;
// four words are two counters, so the next request starts at 12, not 14. A limit of 5 also gives
// four words, since a counter is not split. Limit 1000 is capped at 127 words, so 200 words become
// 127 + 73. At the end of an area the excess is dropped: CV 198 with five words keeps 198 and 199.
INSTANTIATE_TEST_SUITE_P(
    HostWrite, HostWriteDevice,
    ::testing::Values(
        DeviceCase{"D 100, ten words",
                   4,
                   AreaD,
                   "100",
                   10,
                   run(0, 20),
                   {{100, 4, run(0, 8)}, {104, 4, run(8, 8)}, {108, 2, run(16, 4)}}},
        DeviceCase{"D 100, eight words: two full requests",
                   4,
                   AreaD,
                   "100",
                   8,
                   run(0, 16),
                   {{100, 4, run(0, 8)}, {104, 4, run(8, 8)}}},
        DeviceCase{"D 0, three words from two bytes: zero padded",
                   4,
                   AreaD,
                   "0",
                   3,
                   bytes({0x11, 0x22}),
                   {{0, 3, bytes({0x11, 0x22, 0, 0, 0, 0})}}},
        DeviceCase{"M 10, three bits: one force each, in order",
                   4,
                   AreaM,
                   "10",
                   3,
                   bytes({1, 0, 1}),
                   {{10, 1, bytes({1})}, {11, 1, bytes({0})}, {12, 1, bytes({1})}}},
        DeviceCase{"CV32 200, two counters", 4, AreaCV32, "200", 4, run(1, 8), {{0, 4, run(1, 8)}}},
        DeviceCase{"bits beyond the values are sent as 0",
                   4,
                   AreaY,
                   "7",
                   3,
                   bytes({1}),
                   {{7, 1, bytes({1})}, {8, 1, bytes({0})}, {9, 1, bytes({0})}}},
        DeviceCase{
            "bit writes need no frame limit", 0, AreaS, "3", 1, bytes({1}), {{3, 1, bytes({1})}}},
        DeviceCase{"long CV32: start moves on by M/2 counters with its data",
                   4,
                   AreaCV32,
                   "210",
                   10,
                   run(1, 20),
                   {{10, 4, run(1, 8)}, {12, 4, run(9, 8)}, {14, 2, run(17, 4)}}},
        DeviceCase{"odd M cuts CV32 at whole counters",
                   5,
                   AreaCV32,
                   "200",
                   6,
                   run(1, 12),
                   {{0, 4, run(1, 8)}, {2, 2, run(9, 4)}}},
        DeviceCase{"CV32 odd count leaves out the half counter",
                   8,
                   AreaCV32,
                   "220",
                   3,
                   run(1, 6),
                   {{20, 2, run(1, 4)}}},
        DeviceCase{"M beyond one frame: 127 words",
                   1000,
                   AreaD,
                   "0",
                   200,
                   run(0, 400),
                   {{0, 127, run(0, 254)}, {127, 73, run(254, 146)}}},
        DeviceCase{"word write cut at the end of CV",
                   8,
                   AreaCV,
                   "198",
                   5,
                   run(1, 10),
                   {{198, 2, run(1, 4)}}},
        DeviceCase{"CV32 write cut at the last counter",
                   8,
                   AreaCV32,
                   "255",
                   4,
                   run(1, 8),
                   {{55, 2, run(1, 4)}}},
        DeviceCase{"bit write cut at the end of C",
                   4,
                   AreaC,
                   "318",
                   5,
                   bytes({1, 1, 1, 1, 1}),
                   {{318, 1, bytes({1})}, {319, 1, bytes({1})}}}));

struct RefusedCase
{
    const char *what;
    int maxUnits;
    int areaType;
    const char *address;
    int count;
};

TEST_F(HostWriteTest, RefusedDeviceWritesChangeNothing)
{
    // The frame limit rows use word areas, since a bit write goes through with limit 0. A CV32
    // counter takes two words, so neither a count of 1 nor a limit of 1 leaves a whole one. D 8000
    // and M 8000 lie one past the last unit; with no unit inside the area the write is refused
    // rather than shortened.
    const RefusedCase cases[] = {
        {"X cannot be written", 4, AreaX, "0", 1},
        {"unknown area", 4, 12, "0", 1},
        {"negative area", 4, -1, "0", 1},
        {"invalid address", 4, AreaSD, "100", 1},
        {"count 0, words", 4, AreaD, "0", 0},
        {"negative count, words", 4, AreaD, "0", -3},
        {"count 0, bits", 4, AreaM, "0", 0},
        {"negative count, bits", 4, AreaM, "0", -3},
        {"frame limit 0", 0, AreaD, "0", 2},
        {"negative frame limit", -1, AreaD, "0", 2},
        {"CV32 count 1 holds no counter", 4, AreaCV32, "200", 1},
        {"CV32 with M 1 fits no counter", 1, AreaCV32, "200", 2},
        {"word write at the end of D", 4, AreaD, "8000", 1},
        {"bit write at the end of M", 4, AreaM, "8000", 1},
        {"CV32 write past the last counter", 4, AreaCV32, "256", 2},
    };
    // With communication failing, an accepted write would also store, so imageIsZero tests the
    // refusal as well.
    commFailed = true;
    for (const RefusedCase &c : cases) {
        com.maxUnitsPerFrame = c.maxUnits;
        EXPECT_EQ(write(c.areaType, c.address, c.count, QByteArray(16, char(1))), 0) << c.what;
        EXPECT_TRUE(writeList.isEmpty()) << c.what;
        EXPECT_TRUE(imageIsZero()) << c.what;
    }
}

struct ImageCase
{
    const char *what;
    int areaType;
    const char *address;
    int count;
    QByteArray values;
    int readIndex;
    int readCount;
    QByteArray expected;
};

TEST_F(HostWriteTest, ImageOnlyWritesStoreAndReturnOne)
{
    // Unlike a queued write, one to the image does not pad: three words from two bytes change word
    // 0 and leave words 1 and 2 at 0xFF.
    const ImageCase cases[] = {
        {"two words", AreaD, "100", 2, bytes({1, 0, 2, 0}), 100, 2, bytes({1, 0, 2, 0})},
        {"three words from two bytes: only the first changes", AreaD, "0", 3, bytes({5, 6}), 0, 3,
         bytes({5, 6, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"X is written like any other area", AreaX, "17", 2, bytes({1, 1}), 15, 2, bytes({1, 1})},
        {"a counter", AreaCV32, "201", 2, bytes({4, 3, 2, 1}), 1, 2, bytes({4, 3, 2, 1})},
        {"units beyond the area are ignored", AreaTV, "255", 2, bytes({7, 0, 8, 0}), 254, 2,
         bytes({0xFF, 0xFF, 7, 0})},
    };
    com.writeMode = 0;
    // A limit of 0 would refuse a word write in mode 2; here it must make no difference.
    com.maxUnitsPerFrame = 0;
    for (const ImageCase &c : cases) {
        image.reset(new RegisterImage);
        // The D and TV rows expect some units to stay untouched, which shows only against a
        // background other than zero.
        for (int t : {AreaD, AreaTV}) {
            int words = 0;
            quint16 *store = wordStore(*image, t, &words);
            memset(store, 0xFF, 2 * size_t(words));
        }
        EXPECT_EQ(write(c.areaType, c.address, c.count, c.values), 1) << c.what;
        EXPECT_EQ(read(c.areaType, c.readIndex, c.readCount).toHex(), c.expected.toHex()) << c.what;
        EXPECT_TRUE(writeList.isEmpty()) << c.what;
    }
}

// An unknown area, a count of 0 and an address past the end are accepted and store nothing. An
// address that cannot be converted still gives 0: CV32 numbers start at 200, so 199 has no index.
TEST_F(HostWriteTest, ImageOnlyWritesThatStoreNothingStillReturnOne)
{
    com.writeMode = 1;
    EXPECT_EQ(write(12, "5", 1, bytes({1, 0})), 1);
    EXPECT_EQ(write(AreaD, "0", 0, bytes({1, 0})), 1);
    EXPECT_EQ(write(AreaD, "8000", 1, bytes({1, 0})), 1);
    EXPECT_TRUE(imageIsZero());
    EXPECT_EQ(write(AreaCV32, "199", 2, bytes({1, 0, 0, 0})), 0) << "invalid address";
    EXPECT_TRUE(writeList.isEmpty());
}

TEST_F(HostWriteTest, RequestsCarryTheHostsIdentifiers)
{
    com.forwardMode = 1;
    com.localNode = 12;
    for (int perVarStation : {0, 1}) {
        writeList.clear();
        com.perVarStation = perVarStation;
        // Six words with limit 4 make two requests, so the loop also checks the piece after the
        // cut.
        ASSERT_EQ(write(AreaD, "0100", 6, run(0, 12), 9), 2);
        for (const VarRecord *r : writeList) {
            EXPECT_EQ(r->tagId, 21);
            EXPECT_EQ(r->tagSub, 22);
            EXPECT_EQ(r->isWrite, 1);
            EXPECT_EQ(r->forwardFlag, 1);
            EXPECT_EQ(r->nodeId, 12);
            EXPECT_EQ(r->status, 0);
            EXPECT_EQ(r->areaName, QString::fromLatin1("D"));
            EXPECT_EQ(r->address, QString::fromLatin1("0100")) << "the host's text, unchanged";
            EXPECT_EQ(r->areaType, AreaD);
            EXPECT_EQ(r->station, perVarStation ? 9 : 3);
            EXPECT_EQ(r->extA, 0);
            EXPECT_EQ(r->extB, 0);
        }
    }
}

TEST_F(HostWriteTest, ARepeatedWriteReplacesTheWaitingOne)
{
    // The results follow the length of writeList: 1, 2, then 2 again because the third write puts
    // its data into the waiting request for D 100, and finally 3. The replaced request keeps its
    // place in the queue.
    ASSERT_EQ(write(AreaD, "0", 1, bytes({1, 0})), 1);
    ASSERT_EQ(write(AreaD, "100", 2, bytes({2, 0, 3, 0})), 2);
    EXPECT_EQ(write(AreaD, "100", 2, bytes({4, 0, 5, 0})), 2);
    EXPECT_EQ(queued(),
              (std::vector<Queued>{{0, 1, bytes({1, 0})}, {100, 2, bytes({4, 0, 5, 0})}}));
    // The head is in flight: the same write again goes behind it.
    EXPECT_EQ(write(AreaD, "0", 1, bytes({6, 0})), 3);
}

// A device write while communication is failing takes listMutex to queue and
// imageMutex to store, one after the other: while it waits for the image, the
// communication loop can still take the list.
TEST_F(HostWriteTest, NeverHoldsBothMutexes)
{
    // Without this the write would only queue and never wait for imageMutex.
    commFailed = true;
    std::atomic<int> result(-1);
    MutexLocker imageHeld(imageMutex);
    std::thread writer([&] { result = write(AreaD, "0", 8, run(1, 16)); });
    // By now the writer has queued its first request and waits for the image.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A limited wait, so that a writer holding listMutex makes the test fail instead of hang.
    const bool listFree = listMutex.tryLock(2000);
    if (listFree)
        listMutex.unlock();
    // An EXPECT, because leaving the test here would destroy a thread not yet joined, which ends
    // the program.
    EXPECT_TRUE(listFree) << "listMutex held while waiting for imageMutex";
    // Has to come before join, as the writer can finish only once it gets the image.
    imageHeld.unlock();
    writer.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(read(AreaD, 0, 8).toHex(), run(1, 16).toHex());
}

} // namespace

/*
 * Stores records into the register image and reads them back as the host's byte array, comparing
 * the result with literal bytes. The fixture owns one image and the mutex handed to each store and
 * read, so a test starts from zeros and sees only its own stores. The helpers write and read wrap
 * storeRecord and readRegisters. The last two tests leave the read path aside and inspect the raw
 * bytes of each area through storeBytes, which proves the layout and that no store leaves its
 * area.
 */
#include "driver/areas.h"
#include "image/register_image.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace brenlow;

namespace {

VarRecord store(int areaType, int start, int count, const QByteArray &data)
{
    VarRecord r;
    r.areaType = areaType;
    r.start = start;
    r.count = count;
    r.data = data;
    return r;
}

class RegisterImageTest : public ::testing::Test
{
protected:
    void write(int areaType, int start, int count, const QByteArray &data)
    {
        storeRecord(*image, mutex, store(areaType, start, count, data));
    }

    // Takes the host array by value, so readRegisters changes only this copy and the caller can
    // still compare with the array it passed in.
    QByteArray read(int areaType, int index, int count, QByteArray values = QByteArray())
    {
        readRegisters(*image, mutex, areaType, index, values, count);
        return values;
    }

    // Heap-allocated: the image is about 18 KiB.
    std::unique_ptr<RegisterImage> image{new RegisterImage};
    QMutex mutex;
};

TEST_F(RegisterImageTest, StartsAllZero)
{
    EXPECT_EQ(read(AreaD, 0, 4), QByteArray(8, '\0'));
    EXPECT_EQ(read(AreaM, 0, 3), QByteArray(3, '\0'));
    // An AreaCV32 count runs in half counters: count 2 is one counter and gives four bytes, while
    // two words of D would also give four.
    EXPECT_EQ(read(AreaCV32, 0, 2), QByteArray(4, '\0'));
}

struct RoundTrip
{
    const char *what;
    int areaType;
    int start;
    // In units of the area: words for D, single bits for M with one byte each in data, and two per
    // counter for AreaCV32.
    int count;
    QByteArray data; // stored
    int readIndex;
    int readCount;
    QByteArray expected; // read back
};

class ImageRoundTrip : public RegisterImageTest, public ::testing::WithParamInterface<RoundTrip>
{};

// Both sides are compared as hex text so that a failure prints readable digits in place of raw
// bytes.
TEST_P(ImageRoundTrip, ReadsBackInTheHostFormat)
{
    const RoundTrip &c = GetParam();
    write(c.areaType, c.start, c.count, c.data);
    EXPECT_EQ(read(c.areaType, c.readIndex, c.readCount).toHex(), c.expected.toHex()) << c.what;
}

// Positions follow from the sizes. Bit 13 read from 8 on shows up at index 13 - 8 = 5. C has 40
// bytes, so bit 319 is its last and lands at index 7 when reading from 312. CV has 200 words, so
// of three words stored at 199 only the first fits. With start -1 the first unit and its two bytes
// are skipped, and the second unit goes to word 0.
INSTANTIATE_TEST_SUITE_P(
    RegisterImage, ImageRoundTrip,
    ::testing::Values(
        RoundTrip{"word low byte first", AreaD, 100, 1, bytes({2, 1}), 100, 1, bytes({2, 1})},
        RoundTrip{"bit 13 of M", AreaM, 13, 1, bytes({1}), 8, 8, bytes({0, 0, 0, 0, 0, 1, 0, 0})},
        RoundTrip{"only 1 sets a bit", AreaY, 0, 4, bytes({1, 2, 255, 1}), 0, 4,
                  bytes({1, 0, 0, 1})},
        RoundTrip{"count 3, five bytes: third word untouched", AreaD, 0, 3, bytes({1, 0, 2, 0, 3}),
                  0, 3, bytes({1, 0, 2, 0, 0, 0})},
        RoundTrip{"counter least significant first", AreaCV32, 3, 2,
                  bytes({0x78, 0x56, 0x34, 0x12}), 3, 2, bytes({0x78, 0x56, 0x34, 0x12})},
        RoundTrip{"CV32 odd count leaves the half counter", AreaCV32, 0, 3,
                  bytes({1, 0, 0, 0, 2, 0, 0, 0}), 0, 4, bytes({1, 0, 0, 0, 0, 0, 0, 0})},
        RoundTrip{"last word of SD", AreaSD, 255, 1, bytes({0xCD, 0xAB}), 255, 1,
                  bytes({0xCD, 0xAB})},
        RoundTrip{"last bit of C", AreaC, 319, 1, bytes({1}), 312, 8,
                  bytes({0, 0, 0, 0, 0, 0, 0, 1})},
        RoundTrip{"store beyond the area is ignored", AreaCV, 199, 3, bytes({9, 0, 8, 0, 7, 0}),
                  199, 1, bytes({9, 0})},
        RoundTrip{"negative start stores only the units inside", AreaD, -1, 2, bytes({5, 0, 6, 0}),
                  0, 1, bytes({6, 0})}));

TEST_F(RegisterImageTest, StoreChangesNothingOutsideItsUnits)
{
    write(AreaD, 0, 3, bytes({0x11, 0x11, 0x22, 0x22, 0x33, 0x33}));
    write(AreaD, 1, 1, bytes({0xAA, 0xBB}));
    EXPECT_EQ(read(AreaD, 0, 3).toHex(), QByteArray("1111aabb3333"));
    // Neighbouring stores share no bytes: D's last word and SD are separate.
    write(AreaD, 7999, 1, bytes({1, 2}));
    // SD follows D directly in the image, so a store that ran past word 7999 would show up in SD's
    // word 0.
    EXPECT_EQ(read(AreaSD, 0, 1), QByteArray(2, '\0'));
}

TEST_F(RegisterImageTest, ReadGrowsTheHostArrayOnlyAsFarAsItWrites)
{
    write(AreaD, 0, 2, bytes({1, 0, 2, 0}));
    const QByteArray ten = QByteArray("abcdefghij");
    // Two words overwrite the first four bytes; the six behind them must survive, because the
    // array may be longer than the read.
    EXPECT_EQ(read(AreaD, 0, 2, ten), bytes({1, 0, 2, 0}) + QByteArray("efghij"));
    EXPECT_EQ(read(AreaCV32, 0, 1, ten), ten) << "count 1 handles no counter";
    // Count 3 holds one full counter and a half; the half is dropped, which leaves four bytes and
    // not six.
    EXPECT_EQ(read(AreaCV32, 0, 3, QByteArray()).size(), 4);
    EXPECT_EQ(read(12, 5, 4, ten), ten) << "unknown area writes nothing";
    EXPECT_EQ(read(AreaD, 0, 0, ten), ten);
    EXPECT_EQ(read(AreaD, 0, -7, ten), ten);
}

TEST_F(RegisterImageTest, ReadLeavesOtherHoldersOfTheHostArrayAlone)
{
    write(AreaD, 0, 1, bytes({7, 0}));
    QByteArray values("abcd");
    const QByteArray earlier = values; // shares the host's data
    // The write has to detach values first. Writing into the shared buffer would change earlier as
    // well.
    readRegisters(*image, mutex, AreaD, 0, values, 1);
    EXPECT_EQ(values, bytes({7, 0, 'c', 'd'}));
    EXPECT_EQ(earlier, QByteArray("abcd"));
}

TEST_F(RegisterImageTest, ReadStopsAtTheEndOfTheArea)
{
    // Whatever the count, the read stops at the area's last unit.
    EXPECT_EQ(read(AreaD, 7998, 1000000).size(), 4);
    // X holds 33 bytes, that is 264 bits, so four bits remain from 260 on, each returned as one
    // byte.
    EXPECT_EQ(read(AreaX, 260, 2147483647).size(), 4);
    EXPECT_EQ(read(AreaCV32, 55, 2147483647).size(), 4);
    EXPECT_EQ(read(AreaD, 8000, 10, QByteArray("xy")), QByteArray("xy"));
    // Index plus count does not fit an int here, so the end of the read cannot be found by simply
    // adding the two.
    EXPECT_EQ(read(AreaM, 2147483647, 2147483647, QByteArray("xy")), QByteArray("xy"));
}

// The twelve stores lie back to back in the image's order, each of the size
// its area needs, and fill the image.
TEST_F(RegisterImageTest, StoresLieBackToBackInTheImagesOrder)
{
    struct Expected
    {
        int areaType;
        size_t bytes;
    };
    const Expected order[] = {
        {AreaX, 33}, {AreaY, 33},    {AreaM, 1000}, {AreaS, 150},  {AreaSM, 40},  {AreaT, 40},
        {AreaC, 40}, {AreaD, 16000}, {AreaSD, 512}, {AreaTV, 512}, {AreaCV, 400}, {AreaCV32, 224},
    };
    // A new area without a row in the table stops the build here, so the order check cannot
    // silently miss it.
    static_assert(sizeof order / sizeof order[0] == AreaTypeCount, "one store per area");
    // Walks through the image: each store must begin exactly where the one before it ended, which
    // rules out padding between them.
    const char *next = reinterpret_cast<const char *>(image.get());
    for (const Expected &e : order) {
        const std::pair<const char *, size_t> own = storeBytes(*image, e.areaType);
        EXPECT_EQ(own.first, next) << areaName(e.areaType);
        EXPECT_EQ(own.second, e.bytes) << areaName(e.areaType);
        next = own.first + own.second;
    }
    // The sizes add up to 18984 bytes. Equality with sizeof also rules out padding after the last
    // store.
    EXPECT_EQ(next, reinterpret_cast<const char *>(image.get()) + sizeof(RegisterImage));
    EXPECT_EQ(storeBytes(*image, AreaTypeCount).first, nullptr);
    EXPECT_EQ(storeBytes(*image, -1).first, nullptr);
}

TEST_F(RegisterImageTest, HostileStoresStayInsideTheirArea)
{
    // Value 1 sets a bit in the bit areas and makes words nonzero. With count 64 a word area would
    // need 128 bytes, so the data also runs out before the count does.
    const QByteArray data(64, char(1));
    const int starts[] = {-2147483647 - 1, -64,       -1, 0, 55, 255, 7999, 8000,
                          2147483647 - 3,  2147483647};
    const int counts[] = {-2147483647 - 1, -1, 0, 1, 64, 2147483647};
    // Runs from one below the first area to one past the last. For those two storeBytes gives a
    // null pointer, so the entire image must stay unchanged.
    for (int t = -1; t <= AreaTypeCount; ++t) {
        RegisterImage fresh;
        std::unique_ptr<RegisterImage> hit(new RegisterImage);
        for (int s : starts) {
            for (int c : counts)
                storeRecord(*hit, mutex, store(t, s, c, data));
        }
        // Every byte outside area t's own store is as it was.
        const char *raw = reinterpret_cast<const char *>(hit.get());
        const std::pair<const char *, size_t> own = storeBytes(*hit, t);
        for (size_t i = 0; i < sizeof(RegisterImage); ++i) {
            const bool inside =
                own.first && raw + i >= own.first && raw + i < own.first + own.second;
            if (!inside) {
                ASSERT_EQ(raw[i], reinterpret_cast<const char *>(&fresh)[i])
                    << "area " << t << " wrote byte " << i << " of the image";
            }
        }
        // Without this check the test would also pass if storeRecord did nothing at all.
        if (own.first) {
            EXPECT_NE(QByteArray(own.first, int(own.second)), QByteArray(int(own.second), '\0'))
                << "the stores inside area " << t << " took effect";
        }
    }
}

} // namespace

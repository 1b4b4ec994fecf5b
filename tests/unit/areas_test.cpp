/*
 * Checks the driver's area helpers: turning an address text into an index within its area,
 * matching area names to area codes, and capping the units of one request. Conversion is tested
 * twice, against a table of worked cases and against QString::toInt as a reference for odd texts.
 * The area table tests go through the codes from 0 up and then step just outside them. The tests
 * share no state, so they can run in any order.
 */
#include "driver/areas.h"

#include <gtest/gtest.h>

using namespace brenlow;

namespace {

struct ConversionCase
{
    int areaType;
    const char *text;
    int index;
};

class AddressConversion : public ::testing::TestWithParam<ConversionCase>
{};

TEST_P(AddressConversion, GivesTheIndexOfItsArea)
{
    const ConversionCase &c = GetParam();
    EXPECT_EQ(convertAddress(c.areaType, QString::fromLatin1(c.text)), c.index)
        << "areaType " << c.areaType << " text '" << c.text << "'";
}

// "17" in X is octal, 1 * 8 + 7 = 15. Areas with a base subtract it: SM "8000" gives 0, SD "8255"
// gives 255, and CV32 "255" gives 255 - 200 = 55. A number below the base gives -1. Text that is
// no number counts as 0, so "abc" is index 0 in an area without a base but falls below the base of
// SM and gives -1.
INSTANTIATE_TEST_SUITE_P(
    AllAreas, AddressConversion,
    ::testing::Values(ConversionCase{AreaX, "17", 15}, // octal
                      ConversionCase{AreaY, "0", 0},
                      ConversionCase{AreaX, "8", 0}, // no octal number: reads as 0
                      ConversionCase{AreaX, "19", 0}, ConversionCase{AreaM, "100", 100},
                      ConversionCase{AreaD, "8000", 8000}, // no upper bound here
                      ConversionCase{AreaSM, "8000", 0}, ConversionCase{AreaSM, "7999", -1},
                      ConversionCase{AreaSM, "abc", -1}, ConversionCase{AreaSD, "100", -1},
                      ConversionCase{AreaSD, "8255", 255}, ConversionCase{AreaCV32, "200", 0},
                      ConversionCase{AreaCV32, "255", 55}, ConversionCase{AreaCV32, "199", -1},
                      ConversionCase{AreaCV, "199", 199}, ConversionCase{AreaTV, "-1", -1},
                      ConversionCase{12, "25", 25}, // outside 0..11: decimal, no offset
                      ConversionCase{-3, "25", 25}, ConversionCase{AreaD, "", 0},
                      ConversionCase{AreaD, "D100", 0},
                      ConversionCase{AreaD, "99999999999", 0}, // beyond 32 bits
                      ConversionCase{AreaS, "1199", 1199}, ConversionCase{AreaT, "12", 12},
                      ConversionCase{AreaC, "7", 7}));

// Texts at the edges of plain digits read as QString::toInt reads them.
TEST(AddressConversionText, ReadsAsQStringToInt)
{
    // The texts sit around the limits of a plain digit parser: blanks, signs, leading zeros, nine
    // against ten digits, and 2147483648, one more than an int holds. "\xb2" is a superscript two
    // in Latin-1, which is not a decimal digit.
    const char *texts[] = {"0",           "007",       " 12",        "12 ",        "+5",  "-3",
                           "999999999",   "123456789", "1234567890", "2147483648", "1a",  "0x10",
                           "00000000012", "7",         "8",          "\xb2",       "1.5", ""};
    // These areas have no base to subtract, so the result can be compared directly with toInt; X
    // adds the octal case.
    const int areas[] = {AreaX, AreaD, AreaM};
    for (int areaType : areas) {
        const int radix = areaType == AreaX ? 8 : 10;
        for (const char *text : texts) {
            const QString address = QString::fromLatin1(text);
            EXPECT_EQ(convertAddress(areaType, address), address.toInt(nullptr, radix))
                << "areaType " << areaType << " text '" << text << "'";
        }
    }
    // A digit of another script is no plain digit.
    const QString arabicOne(QChar(0x0661));
    EXPECT_EQ(convertAddress(AreaD, arabicOne), arabicOne.toInt());
}

TEST(AreaTable, NamesAreFoundExactly)
{
    const char *texts[] = {"",   "C",  "CV",   "CV3", "CV32", "CV320", "S",  "SD",
                           "SM", "SX", "cv32", "T",   "TV",   "V",     "D ", " D"};
    // Paired with texts by position, so both arrays must keep the same length. The near misses (a
    // shortened or lengthened name, lower case, a blank before or after) must give -1 and not the
    // closest area.
    const int expected[] = {-1,     AreaC, AreaCV, -1,    AreaCV32, -1, AreaS, AreaSD,
                            AreaSM, -1,    -1,     AreaT, AreaTV,   -1, -1,    -1};
    for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i)
        EXPECT_EQ(areaTypeOfName(QString::fromLatin1(texts[i])), expected[i]) << texts[i];
}

TEST(AreaTable, NamesAndCapacitiesFollowTheAreaCodes)
{
    const char *names[] = {"X", "Y", "M", "SM", "S", "T", "C", "D", "SD", "TV", "CV", "CV32"};
    const int capacities[] = {264, 264, 8000, 320, 1200, 320, 320, 8000, 256, 256, 200, 56};
    // The loop below indexes both arrays up to AreaTypeCount; without these checks a new area
    // would make it read past their ends.
    static_assert(sizeof names / sizeof names[0] == AreaTypeCount, "a name per area");
    static_assert(sizeof capacities / sizeof capacities[0] == AreaTypeCount, "a capacity per area");
    for (int t = 0; t < AreaTypeCount; ++t) {
        EXPECT_STREQ(areaName(t), names[t]);
        EXPECT_EQ(areaTypeOfName(QString::fromLatin1(names[t])), t);
        EXPECT_EQ(areaCapacity(t), capacities[t]);
        // Together the two checks put every code in exactly one group, split between C and D: T is
        // a bit area, TV a word area.
        EXPECT_EQ(isBitArea(t), t <= AreaC);
        EXPECT_EQ(isWordArea(t), t >= AreaD);
    }
    EXPECT_EQ(areaName(12), nullptr);
    EXPECT_EQ(areaCapacity(-1), 0);
    EXPECT_EQ(areaTypeOfName(QString::fromLatin1("d")), -1);
    EXPECT_EQ(areaTypeOfName(QString::fromLatin1("DM")), -1);
}

TEST(AreaTable, FrameLimitCapsUnitsPerRequest)
{
    // The result is the smaller of the requested limit and the area's own, 127 for D and 255 for
    // M, so 500 becomes 127 or 255. A limit of 0 stays 0 and is not raised to 1.
    EXPECT_EQ(unitsPerFrame(AreaD, 32), 32);
    EXPECT_EQ(unitsPerFrame(AreaD, 500), 127);
    EXPECT_EQ(unitsPerFrame(AreaM, 500), 255);
    EXPECT_EQ(unitsPerFrame(AreaM, 200), 200);
    EXPECT_EQ(unitsPerFrame(AreaD, 0), 0);
}

} // namespace

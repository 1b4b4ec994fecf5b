// The host's own model of the controller: its area table and address texts,
// the value formats, and what it makes of the driver's outcome codes.
#include "host/model/area_table.h"
#include "host/model/formats.h"
#include "host/model/register_values.h"
#include "host/model/statuses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string text(const QString &s)
{
    return s.toStdString();
}

struct AddressCase
{
    const char *typed;
    int areaType;
    // Counts units from the first of the area, not the address as typed: SM:8000 is index 0,
    // CV32:255 is 55, and Y:407 is 263 because that area numbers its units in octal (4*64 + 7).
    int index;
    const char *shown; // the address text the host writes for that unit
};

// Checks the conversion both ways on the same row: typed text to area and index, then index back
// to address. Lower and mixed case and leading zeros are accepted on the way in, while the way out
// gives the bare address, so D:0100 comes back as 100.
TEST(AreasTest, AddressTextsInTheAreasOwnNotation)
{
    const AddressCase cases[] = {
        {"X:17", AreaX, 15, "17"},        {"y:407", AreaY, 263, "407"},
        {"M:7999", AreaM, 7999, "7999"},  {"SM:8000", AreaSM, 0, "8000"},
        {"sm:8319", AreaSM, 319, "8319"}, {"S:1199", AreaS, 1199, "1199"},
        {"T:0", AreaT, 0, "0"},           {"C:319", AreaC, 319, "319"},
        {"D:0100", AreaD, 100, "100"},    {"SD:8255", AreaSD, 255, "8255"},
        {"TV:255", AreaTV, 255, "255"},   {"CV:199", AreaCV, 199, "199"},
        {"CV32:200", AreaCV32, 0, "200"}, {"Cv32:255", AreaCV32, 55, "255"},
    };
    for (const AddressCase &c : cases) {
        host::Location location;
        const QString error = host::parseLocation(QLatin1String(c.typed), &location);
        // Has to stop the test on failure, because the lines below go through location.area, which
        // means nothing after a refused parse.
        ASSERT_TRUE(error.isEmpty()) << c.typed << ": " << text(error);
        EXPECT_EQ(location.area->areaType, c.areaType) << c.typed;
        EXPECT_EQ(location.index, c.index) << c.typed;
        EXPECT_EQ(text(host::addressText(*location.area, c.index)), c.shown) << c.typed;
        // Compares pointers: looking up by type must yield the very table entry the parser found,
        // not an equal copy.
        EXPECT_EQ(host::areaByType(c.areaType), location.area) << c.typed;
    }
}

struct FitCase
{
    const char *place;
    int units;
    bool fits;
};

// Each limit is tried from both sides, with the largest count that fits and one more. D:7000 with
// 1000 units ends at 7999 and fits, 1001 would need 8000; X:0 takes 264 units, indexes 0 to 263.
TEST(AreasTest, ARangeMustEndInsideItsArea)
{
    const FitCase cases[] = {
        {"X:0", 264, true},      {"X:0", 265, false},    {"M:7999", 1, true},
        {"M:7999", 2, false},    {"D:7000", 1000, true}, {"D:7000", 1001, false},
        {"CV32:255", 1, true},   {"CV32:255", 2, false}, {"SD:8000", 256, true},
        {"SD:8000", 257, false},
    };
    for (const FitCase &c : cases) {
        host::Location location;
        ASSERT_TRUE(host::parseLocation(QLatin1String(c.place), &location).isEmpty());
        const QString error = host::checkFits(location, c.units, QLatin1String("n"));
        EXPECT_EQ(error.isEmpty(), c.fits) << c.place << " " << c.units << ": " << text(error);
    }
}

TEST(AreasTest, OnlyTheInputsTakeNoDeviceWrite)
{
    // Walking the enumeration this way needs the area values to be consecutive and each to have a
    // table entry, since the looked-up pointer is dereferenced without a check.
    for (int type = AreaX; type <= AreaCV32; ++type)
        EXPECT_EQ(host::takesDeviceWrite(*host::areaByType(type)), type != AreaX) << type;
}

struct FormatCase
{
    const char *area;
    const char *format;
    std::vector<uint32_t> units;
    const char *shown;   // values joined by ' '
    const char *json;    // values joined by ','
    const char *numbers; // valueNumbers joined by ' '
};

const host::AreaSpec &area(const char *name)
{
    // Dereferences the lookup at once, so callers must pass a name the table holds.
    return *host::areaByName(QLatin1String(name));
}

host::ValueFormat format(const char *areaName, const char *name)
{
    host::ValueFormat f = host::defaultFormat(area(areaName));
    // An empty name keeps the default format of the area; otherwise the parse overwrites it. A
    // failed parse is recorded against the test, which then goes on with whatever f holds.
    if (*name != '\0') {
        EXPECT_TRUE(host::parseFormat(area(areaName), QLatin1String(name), &f).isEmpty()) << name;
    }
    return f;
}

TEST(FormatsTest, UnitsShownAndTypedInEachFormat)
{
    // The 32-bit rows pin the word order: u32 joins {0x5678, 0x1234} as 0x12345678, which is
    // 305419896, with the low word first, while float-hi has the high word first, so 0xBFC0 and
    // 0x0000 make -1.5.
    const FormatCase cases[] = {
        {"M", "", {1, 0, 1}, "1 0 1", "1,0,1", "1 0 1"},
        {"D", "", {0, 65535}, "0 65535", "0,65535", "0 65535"},
        {"D", "s16", {65535, 32768, 5}, "-1 -32768 5", "-1,-32768,5", "-1 -32768 5"},
        {"D", "hex", {0x1234, 0xab}, "0x1234 0x00AB", "\"0x1234\",\"0x00AB\"", "4660 171"},
        {"D", "u32", {0x5678, 0x1234}, "305419896", "305419896", "305419896"},
        {"D", "s32", {0xFFFF, 0xFFFF}, "-1", "-1", "-1"},
        {"D", "float", {0x0000, 0x3FC0}, "1.5", "1.5", "1.5"},
        {"D", "float-hi", {0xBFC0, 0x0000, 0x3E80, 0x0000}, "-1.5 0.25", "-1.5,0.25", "-1.5 0.25"},
        {"CV32", "", {70000}, "70000", "70000", "70000"},
        {"CV32", "s32", {0xFFFFFFFB}, "-5", "-5", "-5"},
        {"CV32", "hex", {0x12345678}, "0x12345678", "\"0x12345678\"", "305419896"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(std::string(c.area) + "/" + c.format);
        const host::ValueFormat f = format(c.area, c.format);
        EXPECT_EQ(text(host::valueTexts(area(c.area), f, c.units).join(QLatin1String(" "))),
                  c.shown);
        EXPECT_EQ(text(host::valueJson(area(c.area), f, c.units).join(QLatin1String(","))), c.json);
        QStringList numbers;
        // Ten significant digits are needed for 305419896, which the default of six would turn
        // into exponent notation.
        for (double v : host::valueNumbers(area(c.area), f, c.units))
            numbers << QString::number(v, 'g', 10);
        EXPECT_EQ(text(numbers.join(QLatin1String(" "))), c.numbers);
        // What is shown reads back as the same units.
        std::vector<uint32_t> typed;
        const QString shown =
            QString::fromLatin1(c.shown).replace(QLatin1Char(' '), QLatin1Char(','));
        ASSERT_TRUE(host::parseFormattedValues(area(c.area), f, shown, &typed).isEmpty());
        EXPECT_EQ(typed, c.units);
    }
}

struct BadValueCase
{
    const char *area;
    const char *format;
    const char *values;
    const char *message;
};

TEST(FormatsTest, ValuesOutsideTheFormatAreRefused)
{
    // Several rows give the first value past a limit: 65536 for a 16-bit word, 2 for a bit,
    // 4294967296 for a 32-bit counter. In 1,,2 the gap counts as an empty value and is refused
    // rather than skipped.
    const BadValueCase cases[] = {
        {"D", "", "65536", "invalid value '65536' for area D"},
        {"D", "s16", "40000", "invalid value '40000' for area D as s16 (-32768 to 32767)"},
        {"D", "hex", "0x10000", "invalid value '0x10000' for area D as hex"},
        {"D", "float", "abc", "invalid value 'abc' for float"},
        {"M", "", "2", "invalid value '2' for area M"},
        {"CV32", "", "4294967296", "invalid value '4294967296'"},
        {"D", "", "1,,2", "invalid value ''"},
    };
    for (const BadValueCase &c : cases) {
        std::vector<uint32_t> units;
        const std::string error = text(host::parseFormattedValues(
            area(c.area), format(c.area, c.format), QLatin1String(c.values), &units));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(FormatsTest, TheHostValueFormatOfTheDriver)
{
    // One byte per bit, two per word and four per counter, low byte first.
    EXPECT_EQ(host::encodeValues(area("M"), {1, 0, 1}), QByteArray("\x01\x00\x01", 3));
    EXPECT_EQ(host::encodeValues(area("D"), {0x1234, 0xABCD}), QByteArray("\x34\x12\xCD\xAB", 4));
    EXPECT_EQ(host::encodeValues(area("CV32"), {0x12345678}), QByteArray("\x78\x56\x34\x12", 4));
    // A 32-bit counter counts double for the driver: three units of CV32 become 6, three words of
    // D stay 3.
    EXPECT_EQ(host::driverCount(area("CV32"), 3), 6);
    EXPECT_EQ(host::driverCount(area("D"), 3), 3);
}

struct StatusCase
{
    int status;
    const char *text;
    bool accepted;
    bool failure;
};

TEST(StatusesTest, EachOutcomeCodeHasItsText)
{
    // Failure codes are a base plus a tag offset of 1 to 12. With the bad reply base at 10, 11 and
    // 22 are the ends of its range, while 10 itself and 23 are unknown, yet still count as
    // failures. Only the pending row is neither accepted nor a failure.
    const StatusCase cases[] = {
        {StatusRetry, "pending", false, false},
        {StatusOk, "1 ok", true, false},
        {StatusForwardOk, "100 ok (forwarded)", true, false},
        {StatusBadReply + 1, "11 bad reply", false, true},
        {StatusBadReply + 12, "22 bad reply", false, true},
        {StatusNoReply + 1, "41 no reply", false, true},
        {StatusNoReply + 12, "52 no reply", false, true},
        {StatusBadLength + 1, "71 bad length", false, true},
        {StatusForwardBadReply + 1, "111 bad reply (forwarded)", false, true},
        {StatusForwardNoReply + 5, "145 no reply (forwarded)", false, true},
        {StatusForwardBadLength + 12, "182 bad length (forwarded)", false, true},
        // Outside every kind's tag offsets.
        {StatusBadReply, "10 unknown", false, true},
        {StatusBadReply + 13, "23 unknown", false, true},
        {2, "2 unknown", false, true},
    };
    for (const StatusCase &c : cases) {
        EXPECT_EQ(text(host::statusText(c.status)), c.text) << c.status;
        EXPECT_EQ(host::isAcceptedStatus(c.status), c.accepted) << c.status;
        EXPECT_EQ(host::isFailureStatus(c.status), c.failure) << c.status;
    }
}

TEST(StatusesTest, AFailureOutlastsAnAcceptance)
{
    struct Case
    {
        int current;
        int next;
        int kept;
    };
    // The first failure is kept: a later acceptance does not clear it and a later failure of
    // another kind does not replace it. Pending gives way to an outcome but does not displace one,
    // and a forwarded acceptance is not replaced by a plain one.
    const Case cases[] = {
        {host::StatusPending, StatusOk, StatusOk},
        {StatusOk, StatusNoReply + 1, StatusNoReply + 1},
        {StatusNoReply + 1, StatusOk, StatusNoReply + 1},
        {StatusNoReply + 1, StatusBadReply + 1, StatusNoReply + 1},
        {StatusOk, host::StatusPending, StatusOk},
        {StatusForwardOk, StatusOk, StatusForwardOk},
    };
    for (const Case &c : cases)
        EXPECT_EQ(host::worseStatus(c.current, c.next), c.kept) << c.current << " " << c.next;
}

TEST(StatusesTest, TheHelpListsTheCodesTheTextsUse)
{
    // The fragment with the line break in it also fixes where the help wraps, so rewrapping that
    // text fails here even if the codes stay right.
    const std::string help = text(host::statusCodesHelp());
    for (const char *listed :
         {"1 ok, 100 ok (forwarded)", "(1 to 12)", "11-22 bad reply", "41-52 no reply",
          "71-82 bad length", "111-122, 141-152,\n  171-182", "is 11, 41 or 71"})
        EXPECT_NE(help.find(listed), std::string::npos) << listed;
}

} // namespace

// A host screen refreshed end to end: the library loaded as a host loads it,
// its variables compiled into cyclic reads, and the host's loop carrying each
// frame to the simulated controller and its reply back, with serial frames
// and with forwarding frames.
#ifdef BRENLOW_HAVE_SIM_CORE

#include "driver/areas.h"
#include "sim/controller.h"
#include "tests/support/driver_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <tuple>
#include <vector>

using namespace brenlow;

namespace {

// One row of a test screen: what the host would ask for and where it must land. The address is
// text in the area's own notation, octal for X and Y, while index counts units from the area's
// start, so X "17" is unit 15 and CV32 "210" is counter 10.
struct ScreenVar
{
    int areaType;
    const char *address;
    // Counted in bits or words; for CV32 also in words, two to a counter. It may run past the end
    // of the area, where unitsOf() cuts it.
    int count;
    int index; // the unit it starts at; -1 when the driver must skip it
};

// Bits in every bit area, words, counters, long variables cut into several
// requests, variables that run past their area's end, duplicates, and items
// the compiler skips.
const ScreenVar mixedScreen[] = {
    {AreaX, "17", 3, 15},      {AreaY, "0", 10, 0},       {AreaY, "7", 1, 7},
    {AreaM, "13", 100, 13},    {AreaM, "13", 1, 13},      {AreaM, "5", 1, 5},
    {AreaM, "7990", 20, 7990}, {AreaSM, "8010", 4, 10},   {AreaS, "1190", 20, 1190},
    {AreaT, "0", 1, 0},        {AreaC, "300", 20, 300},   {AreaD, "100", 2, 100},
    {AreaD, "100", 2, 100},    {AreaD, "102", 1, 102},    {AreaD, "105", 1, 105},
    {AreaD, "101", 1, 101},    {AreaD, "110", 6, 110},    {AreaD, "7990", 20, 7990},
    {AreaSD, "8000", 3, 0},    {AreaTV, "255", 1, 255},   {AreaCV, "0", 20, 0},
    {AreaCV, "195", 10, 195},  {AreaCV32, "200", 2, 0},   {AreaCV32, "201", 2, 1},
    {AreaCV32, "203", 2, 3},   {AreaCV32, "210", 20, 10}, {AreaCV32, "240", 3, 40},
    {AreaCV32, "255", 2, 55},  {AreaSD, "100", 1, -1},    {AreaCV32, "150", 2, -1},
    {AreaD, "-1", 1, -1},      {12, "5", 1, -1},          {AreaM, "8000", 1, -1},
    {AreaD, "50", 0, -1},      {AreaD, "60", -4, -1},     {AreaCV32, "256", 2, -1},
};

// Controller memory values, never 0 for words and counters, so that a value
// that lands on the wrong unit of the image shows.
quint16 wordValue(int areaType, int i)
{
    // The remainder is 0 to 65534, so adding 1 gives 1 to 65535. 40503 and 65535 share just the
    // factor 3, so values repeat after 21845 units, and no two words of one area with up to 8000
    // words are alike.
    return quint16((quint32(i + 1) * 40503u + quint32(areaType) * 977u) % 65535u + 1u);
}

quint32 counterValue(int i)
{
    // The product wraps at 32 bits; setting the lowest bit makes the result odd and so never 0.
    return (quint32(i) + 1u) * 2654435761u | 1u;
}

bool bitValue(int areaType, int i)
{
    // Two bits of five are set. For area type 0 the pattern runs 1, 0, 0, 1, 0. As its period of 5
    // does not divide 8, an image shifted by one byte shows wrong bits.
    return (i * 7 + areaType * 3) % 5 < 2;
}

// Units of a variable inside its area: bits, words, or whole counters.
int unitsOf(const ScreenVar &v)
{
    // An odd CV32 count loses its last word: 11 words are 5 counters.
    const int units = v.areaType == AreaCV32 ? v.count / 2 : v.count;
    // D 7990 with count 20 has 8000 - 7990 = 10 units left, so 10 are checked. The index must not
    // be -1 here, so expectImageMatches() passes over such rows first.
    return std::min(units, areaCapacity(v.areaType) - v.index);
}

// A request as a frame carries it.
typedef std::tuple<int, int, int, int> FrameKey; // areaType, start, count, isWrite

// Joins the loaded library to a simulated controller. The parameter is true for forwarding frames
// and false for serial ones. A test calls show() to build the item list, has the library compile
// it, runs exchange() once per frame, then compares the library's images with the controller's
// memory.
class ScreenRefresh : public ::testing::TestWithParam<bool>
{
protected:
    ScreenRefresh()
    {
        com.maxUnitsPerFrame = 8;
        com.defaultStation = 1;
        com.retryLimit = 2;
        // Library and controller must be given the same frame format, since each parses what the
        // other sends.
        com.forwardMode = GetParam() ? 1 : 0;
        controller.setForwarding(GetParam());
        // Some areas overlap in memory, as S and X do, so a later area of this loop can overwrite
        // units of an earlier one. Image checks therefore take their expected values from the
        // controller and not from the value functions.
        for (int t = 0; t < AreaTypeCount; ++t) {
            for (int i = 0; i < areaCapacity(t); ++i) {
                if (isBitArea(t))
                    controller.setBit(t, i, bitValue(t, i));
                else if (t == AreaCV32)
                    controller.setCounter(i, counterValue(i));
                else
                    controller.setWord(t, i, wordValue(t, i));
            }
        }
    }

    void SetUp() override
    {
        // A fatal assertion needs a function that returns void, so the check stands here and not
        // in the constructor. When it fails, the test body is not run.
        ASSERT_TRUE(lib.loaded()) << lib.error();
        // The library is given the address of com. Later changes to maxUnitsPerFrame or writeMode
        // reach it without a second call, and cycleDone is read back from the same object.
        lib.SetComInfo(&com);
    }

    // The fixture owns the items. This body runs before the members are destroyed, so the items
    // are deleted while lib still exists.
    ~ScreenRefresh() override { qDeleteAll(items); }

    // Appends to the list without clearing it; a test that shows a second screen must empty items
    // first.
    void show(const ScreenVar *vars, int n)
    {
        for (int i = 0; i < n; ++i) {
            HostVarItem *item = new HostVarItem();
            item->areaType = quint8(vars[i].areaType);
            item->address = QString::fromLatin1(vars[i].address);
            const char *name = areaName(vars[i].areaType);
            // A type without a name, as 12 in the mixed screen, falls back to "D", so that row is
            // wrong in its type and not in its name.
            item->areaName = QString::fromLatin1(name ? name : "D");
            item->count = vars[i].count;
            items.append(item);
        }
    }

    // One turn of the host's loop: the next frame to the controller, its
    // reply back. Returns the request the frame served.
    FrameKey exchange()
    {
        FrameRecord *frame = lib.ComCommunication();
        if (!frame) {
            ADD_FAILURE() << "no frame to send";
            // The failure above does not stop the test, so a key is still returned; its -1 fields
            // match no expected request.
            return FrameKey(-1, -1, -1, -1);
        }
        // Copied before DataCom() is called, since frame points into a record the library holds
        // and the key must describe the request as it was sent.
        const FrameKey key(frame->var.areaType, frame->var.start, frame->var.count,
                           frame->var.isWrite);
        const char *wire = frame->bytes.constData();
        // frame->length decides how many bytes go out, not the size of the byte array.
        const sim::Bytes reply = controller.receive(sim::Bytes(wire, wire + frame->length));
        const QByteArray bytes(reinterpret_cast<const char *>(reply.data()), int(reply.size()));
        const VarRecord *done = lib.DataCom(&bytes, bytes.size());
        EXPECT_EQ(done->status, int(StatusOk))
            << "request " << std::get<0>(key) << '/' << std::get<1>(key) << '/' << std::get<2>(key);
        return key;
    }

    std::vector<FrameKey> exchanges(int n)
    {
        std::vector<FrameKey> keys;
        for (int i = 0; i < n; ++i)
            keys.push_back(exchange());
        return keys;
    }

    // The whole of an area's image as GetRegisterData gives it.
    QByteArray imageOf(int areaType)
    {
        // Reads start from an address text, so areas that do not begin at 0 need their own first
        // address.
        const char *first = areaType == AreaSM || areaType == AreaSD ? "8000"
            : areaType == AreaCV32                                   ? "200"
                                                                     : "0";
        // CV32 is asked for in words: 56 counters need a count of 112.
        const int count = areaCapacity(areaType) * (areaType == AreaCV32 ? 2 : 1);
        QByteArray values;
        EXPECT_EQ(lib.GetRegisterData(QString::fromLatin1(areaName(areaType)), areaType,
                                      QString::fromLatin1(first), 1, values, count),
                  1);
        return values;
    }

    // Unit i of an image in the host format, widened.
    static quint32 unitAt(const QByteArray &image, int areaType, int i)
    {
        // Read as unsigned bytes, because a plain char of 0x80 or more could widen to a negative
        // number and spoil the values put together below. Words and counters lie low byte first:
        // 34 12 is 0x1234.
        const uchar *p = reinterpret_cast<const uchar *>(image.constData());
        if (isBitArea(areaType))
            return p[i];
        if (areaType == AreaCV32)
            return quint32(p[4 * i]) | quint32(p[4 * i + 1]) << 8 | quint32(p[4 * i + 2]) << 16
                | quint32(p[4 * i + 3]) << 24;
        return quint32(p[2 * i]) | quint32(p[2 * i + 1]) << 8;
    }

    // The counterpart of unitAt(): the same area and unit taken from the controller, widened the
    // same way so that the two compare directly.
    quint32 controllerUnit(int areaType, int i) const
    {
        if (isBitArea(areaType))
            return controller.bit(areaType, i) ? 1 : 0;
        if (areaType == AreaCV32)
            return controller.counter(i);
        return controller.word(areaType, i);
    }

    // Every unit of every listed variable holds the controller's value, and
    // no unit of the image holds a value that is not its own.
    void expectImageMatches(const ScreenVar *vars, int n)
    {
        QByteArray image[AreaTypeCount];
        for (int t = 0; t < AreaTypeCount; ++t)
            image[t] = imageOf(t);
        for (int k = 0; k < n; ++k) {
            const ScreenVar &v = vars[k];
            if (v.index < 0)
                continue;
            for (int u = 0; u < unitsOf(v); ++u) {
                const int i = v.index + u;
                EXPECT_EQ(unitAt(image[v.areaType], v.areaType, i), controllerUnit(v.areaType, i))
                    << areaName(v.areaType) << ' ' << v.address << ": unit " << i;
            }
        }
        // The second pass covers units that no variable lists, such as those read along in a gap
        // between two variables. A unit never read holds 0 and passes; any other value must be the
        // controller's own.
        for (int t = 0; t < AreaTypeCount; ++t) {
            for (int i = 0; i < areaCapacity(t); ++i) {
                const quint32 got = unitAt(image[t], t, i);
                if (got != 0 && got != controllerUnit(t, i)) {
                    ADD_FAILURE() << areaName(t) << " unit " << i << " holds a foreign value";
                    // Stops at the first foreign value, as an image shifted by one unit would
                    // otherwise report thousands.
                    return;
                }
            }
        }
    }

    DriverLibrary lib;
    ComInfo com{};
    sim::Controller controller;
    QList<HostVarItem *> items;
};

TEST_P(ScreenRefresh, MixedScreenIsRefreshedInRotation)
{
    const int n = sizeof mixedScreen / sizeof mixedScreen[0];
    show(mixedScreen, n);
    // The returned number of requests is the length of one pass and sets how many exchanges the
    // test runs.
    const int requests = lib.ReCreatReadVarList(&items);
    ASSERT_GT(requests, 0);
    EXPECT_EQ(com.cycleDone, 0);

    const std::vector<FrameKey> pass = exchanges(requests);
    EXPECT_EQ(com.cycleDone, 0) << "the pass completes with its first request's second read";
    const std::vector<FrameKey> again = exchanges(requests);
    EXPECT_EQ(again, pass) << "cyclic reads are served in rotation";
    EXPECT_EQ(com.cycleDone, 1);
    for (size_t i = 0; i < pass.size(); ++i) {
        EXPECT_EQ(std::get<3>(pass[i]), 0);
        if (i > 0) {
            // Area types may repeat from one request to the next but must not go back.
            EXPECT_LE(std::get<0>(pass[i - 1]), std::get<0>(pass[i])) << "requests by area";
        }
        EXPECT_EQ(std::count(pass.begin(), pass.end(), pass[i]), 1) << "each request once a pass";
    }
    expectImageMatches(mixedScreen, n);
    // The row for D 50 has count 0. The controller's word there is never 0, so a stray read of it
    // would show.
    EXPECT_EQ(unitAt(imageOf(AreaD), AreaD, 50), 0u) << "a skipped variable is not read";
}

// A screen, its frame limit and the exact requests expected from one pass, in order.
struct RotationCase
{
    const char *what;
    int maxUnits;
    std::vector<ScreenVar> vars;
    std::vector<FrameKey> frames;
};

FrameKey read(int areaType, int start, int count)
{
    return FrameKey(areaType, start, count, 0);
}

TEST_P(ScreenRefresh, WorkedExamplesGoOutInRotation)
{
    // In bit areas start is a bit number on a byte boundary and count is in bytes; elsewhere count
    // is in words. With limit 4, D 100 to 102 go together, but 105 would make six words and goes
    // alone; with limit 8 one read of six takes both. The 100 bits from M 13 are cut into pieces
    // of 32 bits; bits 13 to 44 touch bytes 1 to 5, hence five bytes from bit 8 despite the limit
    // of 4.
    const RotationCase cases[] = {
        {"bit area, M 2",
         2,
         {{AreaM, "3", 1, 3},
          {AreaM, "10", 2, 10},
          {AreaM, "20", 1, 20},
          {AreaM, "40", 3, 40},
          {AreaM, "12", 1, 12}},
         {read(AreaM, 0, 2), read(AreaM, 16, 1), read(AreaM, 40, 1)}},
        {"word area, M 4",
         4,
         {{AreaD, "100", 2, 100},
          {AreaD, "102", 1, 102},
          {AreaD, "105", 1, 105},
          {AreaD, "101", 1, 101},
          {AreaD, "110", 6, 110}},
         {read(AreaD, 100, 3), read(AreaD, 105, 1), read(AreaD, 110, 4), read(AreaD, 114, 2)}},
        {"word area, M 8",
         8,
         {{AreaD, "100", 2, 100},
          {AreaD, "102", 1, 102},
          {AreaD, "105", 1, 105},
          {AreaD, "101", 1, 101},
          {AreaD, "110", 6, 110}},
         {read(AreaD, 100, 6), read(AreaD, 110, 6)}},
        {"long bit variable at bit 13, M 4",
         4,
         {{AreaM, "13", 100, 13}},
         {read(AreaM, 8, 5), read(AreaM, 40, 5), read(AreaM, 72, 5), read(AreaM, 104, 2)}},
        {"adjacent and long CV32 variables, M 4",
         4,
         {{AreaCV32, "200", 2, 0},
          {AreaCV32, "201", 2, 1},
          {AreaCV32, "203", 2, 3},
          {AreaCV32, "210", 11, 10}},
         {read(AreaCV32, 0, 4), read(AreaCV32, 3, 2), read(AreaCV32, 10, 4), read(AreaCV32, 12, 4),
          read(AreaCV32, 14, 2)}},
    };
    for (const RotationCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before the list is compiled, as the limit decides how the requests are cut
        // and joined.
        com.maxUnitsPerFrame = c.maxUnits;
        qDeleteAll(items);
        // qDeleteAll() leaves the dead pointers in the list; without clear() the destructor would
        // delete them again.
        items.clear();
        show(c.vars.data(), int(c.vars.size()));
        ASSERT_EQ(lib.ReCreatReadVarList(&items), int(c.frames.size()));
        EXPECT_EQ(exchanges(int(c.frames.size())), c.frames);
        // The second pass must repeat the first, which shows that the rotation returns to its
        // first request.
        EXPECT_EQ(exchanges(int(c.frames.size())), c.frames);
        expectImageMatches(c.vars.data(), int(c.vars.size()));
    }
}

TEST_P(ScreenRefresh, DeviceWritesReachTheController)
{
    const int n = sizeof mixedScreen / sizeof mixedScreen[0];
    show(mixedScreen, n);
    const int requests = lib.ReCreatReadVarList(&items);
    ASSERT_GT(requests, 0);
    exchanges(requests);

    // Both bits are set in the controller beforehand, so the writes of 0 and 2 below must really
    // clear them to pass.
    controller.setBit(AreaM, 21, true);
    controller.setBit(AreaY, 6, true);
    com.writeMode = 2;
    auto write = [this](int areaType, const char *address, int count, const QByteArray &values) {
        return lib.SetRegisterData(QString::fromLatin1(areaName(areaType)), areaType,
                                   QString::fromLatin1(address), 1, values, count, 3, 4);
    };
    QByteArray counters;
    for (int i = 0; i < 20; ++i)
        counters.append(char(0xA0 + i));
    // The results are a running total of queued writes. D 100 adds one and D 300 another; the
    // three M bits and two Y bits add one each, giving 5 and 7. Ten CV32 words are five counters,
    // cut by the limit of 8 words into two writes, giving 9. CV 198 is cut to two words and adds
    // one, giving 10. X queues nothing and gives 0.
    EXPECT_EQ(write(AreaD, "100", 2, QByteArray("\x34\x12\x78\x56", 4)), 1);
    EXPECT_EQ(write(AreaD, "300", 3, QByteArray("\xAA\xBB", 2)), 2);
    EXPECT_EQ(write(AreaM, "20", 3, QByteArray("\x01\x00\x01", 3)), 5);
    EXPECT_EQ(write(AreaY, "5", 2, QByteArray("\x01\x02", 2)), 7);
    EXPECT_EQ(write(AreaCV32, "220", 10, counters), 9);
    EXPECT_EQ(write(AreaCV, "198", 5, QByteArray(10, '\x11')), 10);
    EXPECT_EQ(write(AreaX, "0", 1, QByteArray(1, '\x01')), 0);

    // Five writes at a time between cyclic reads; after the last write a full
    // pass of reads brings the image up to date.
    const std::vector<FrameKey> sent = exchanges(10 + 2 * requests);
    EXPECT_EQ(controller.writesHandled(), 10u);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const FrameKey &k) { return std::get<3>(k) == 1; }),
              10);

    EXPECT_EQ(controller.word(AreaD, 100), 0x1234);
    EXPECT_EQ(controller.word(AreaD, 101), 0x5678);
    EXPECT_EQ(controller.word(AreaD, 300), 0xBBAA);
    // The constructor left a non-zero word here, so 0 can come only from the write.
    EXPECT_EQ(controller.word(AreaD, 301), 0) << "missing values are written as 0";
    EXPECT_EQ(controller.word(AreaD, 302), 0);
    EXPECT_EQ(controller.word(AreaD, 303), wordValue(AreaD, 303));
    EXPECT_TRUE(controller.bit(AreaM, 20));
    EXPECT_FALSE(controller.bit(AreaM, 21));
    EXPECT_TRUE(controller.bit(AreaM, 22));
    EXPECT_EQ(controller.bit(AreaM, 23), bitValue(AreaM, 23));
    EXPECT_TRUE(controller.bit(AreaY, 5));
    EXPECT_FALSE(controller.bit(AreaY, 6)) << "only the value 1 sets a bit";
    for (int k = 0; k < 5; ++k) {
        // Counter 20 takes the bytes A0 A1 A2 A3, low byte first, and becomes 0xA3A2A1A0.
        const quint32 expected = quint32(0xA0 + 4 * k) | quint32(0xA1 + 4 * k) << 8
            | quint32(0xA2 + 4 * k) << 16 | quint32(0xA3 + 4 * k) << 24;
        EXPECT_EQ(controller.counter(20 + k), expected) << "counter " << 20 + k;
    }
    // The neighbours on both sides of the written counters 20 to 24 must be untouched.
    EXPECT_EQ(controller.counter(19), counterValue(19));
    EXPECT_EQ(controller.counter(25), counterValue(25));
    EXPECT_EQ(controller.word(AreaCV, 198), 0x1111);
    EXPECT_EQ(controller.word(AreaCV, 199), 0x1111);
    for (unsigned a = 0x0A00 + 400; a < 0x0A00 + 410; ++a)
        EXPECT_EQ(controller.byteAt(a), 0) << "nothing written past the end of CV";

    expectImageMatches(mixedScreen, n);
    QByteArray values;
    // No row of the mixed screen covers D 300, so these values reach the image through the write
    // itself and not through a cyclic read.
    lib.GetRegisterData(QString::fromLatin1("D"), AreaD, QString::fromLatin1("300"), 1, values, 3);
    EXPECT_EQ(values.toHex(), QByteArray("aabb00000000")) << "written words not on the screen";
    values.clear();
    lib.GetRegisterData(QString::fromLatin1("CV32"), AreaCV32, QString::fromLatin1("220"), 1,
                        values, 10);
    EXPECT_EQ(values, counters);
}

// Runs each test of the fixture twice and names the runs after the frame format.
INSTANTIATE_TEST_SUITE_P(ScreenRefresh, ScreenRefresh, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Forwarding" : "Serial";
                         });

} // namespace

#endif // BRENLOW_HAVE_SIM_CORE

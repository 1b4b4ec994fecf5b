/*
 * Checks the serial protocol's frames: STX, a command digit, an address and, depending on the
 * command, count and data in hex digits, then ETX and a two-digit sum. A VarRecord goes through
 * buildReadFrame or buildWriteFrame, or straight into a word or bit builder, and the queued frame
 * is compared with one worked out by hand. Further tests cover refused requests, the store into
 * the memory image on a write, and extreme inputs. The counters start at 7 and 5, which a built
 * frame turns into 1 and 0 and a refused request leaves; only() needs exactly one queued frame.
 */
#include "driver/areas.h"
#include "link/frame_encoding.h"
#include "tests/support/link_fixture.h"
#include "tests/support/test_values.h"
#include "tests/support/record_fields.h"
#include "link/forward_frames.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace brenlow;

namespace {

VarRecord request(const char *name, int areaType, int start, int count,
                  const QByteArray &data = QByteArray())
{
    VarRecord r;
    r.areaName = QString::fromLatin1(name);
    r.areaType = areaType;
    r.start = start;
    r.count = count;
    r.data = data;
    return r;
}

// A well-formed request frame: STX, command, upper-case hex digits, ETX and
// the two digits of the byte sum from the command through ETX.
::testing::AssertionResult wellFormed(const QByteArray &f)
{
    // The size test comes first so that the at() calls have a byte to read. Five bytes are the
    // framing alone: STX, command, ETX and two checksum digits.
    if (f.size() < 5 || f.at(0) != Stx || f.at(f.size() - 3) != Etx)
        return ::testing::AssertionFailure() << "framing of " << hex(f);
    // Starts after STX and the command and steps over ETX; the closing checksum digits are held to
    // the same upper-case rule.
    for (int i = 2; i < f.size(); ++i) {
        const char c = f.at(i);
        if (i != f.size() - 3 && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return ::testing::AssertionFailure() << "byte " << i << " of " << hex(f);
    }
    unsigned sum = 0;
    for (int i = 1; i < f.size() - 2; ++i)
        sum += quint8(f.at(i));
    // Padding matters for small sums: the characters 80008 and ETX add up to 0x103, which is cut
    // to 3 and must read 03.
    const QByteArray digits = QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0');
    if (f.right(2) != digits)
        return ::testing::AssertionFailure() << "checksum of " << hex(f);
    return ::testing::AssertionSuccess();
}

class FrameEncodingTest : public LinkFixture
{
protected:
    FrameEncodingTest()
    {
        // Counters as another request left them, to see who overwrites them.
        com.framesPerRequest = 7;
        com.framesDone = 5;
    }

    // The scheduler's entry point for a write or a read request.
    void build(bool write, const VarRecord &request)
    {
        if (write)
            buildWriteFrame(target, request);
        else
            buildReadFrame(target, request);
    }

    // A refusal means both things: nothing queued, and the constructor's 7 and 5 untouched where a
    // built frame would have set 1 and 0.
    void expectNoFrame(const char *what) const
    {
        EXPECT_TRUE(frames.isEmpty()) << what;
        EXPECT_EQ(com.framesPerRequest, 7) << what;
        EXPECT_EQ(com.framesDone, 5) << what;
    }
};

// The fixture's only() fails the test, rather than reading past an empty
// queue, when a builder queued no frame.
TEST_F(FrameEncodingTest, OnlyFailsWhenNoFrameWasQueued)
{
    // EXPECT_NONFATAL_FAILURE runs its statement inside a static function of a local class, where
    // this is out of reach; a static pointer can still be named there.
    static FrameEncodingTest_OnlyFailsWhenNoFrameWasQueued_Test *self;
    self = this;
    // The macro wants exactly one failure, so the record that only() hands back for an empty queue
    // must also have length 0; otherwise the comparison would add a second.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(self->only().length, 0), "no frame queued");
    buildReadFrame(target, request("D", AreaD, 0, 1));
    buildReadFrame(target, request("D", AreaD, 1, 1));
    EXPECT_NONFATAL_FAILURE(self->only(), "more than one frame queued");
}

TEST(FrameEncoding, HexDigitIsUpperCase)
{
    std::string digits;
    for (int v = 0; v < 16; ++v)
        digits += hexDigit(v);
    EXPECT_EQ(digits, "0123456789ABCDEF");
}

TEST(FrameEncoding, ByteSumTakesBytesAsUnsigned)
{
    EXPECT_EQ(byteSum("", 0), 0u);
    // Unsigned this is 0xFF + 0xFF + 0x80 = 0x27E; with signed chars it would come to -130.
    EXPECT_EQ(byteSum("\xFF\xFF\x80", 3), 0x27Eu);
    const QByteArray big(70000, char(0xFF));
    // The full sum is 0xFEFF01; an 8-bit accumulator would return 0x01 and a 16-bit one 0xFF01.
    EXPECT_EQ(byteSum(big.constData(), 0xFFFF), 0xFFFFu * 0xFF) << "no 8- or 16-bit sum";
}

struct Worked
{
    const char *what;
    bool write;
    VarRecord request;
    const char *frame; // hex bytes
    int length;
    // For a read, two hex digits per requested byte plus 4 characters around them: two words are 4
    // bytes, so 12, and two bytes of M give 8. Writes and forces expect one byte back.
    int replyLength;
    int dataOffset;
    int dataChars;
};

class FrameEncodingWorked : public FrameEncodingTest, public ::testing::WithParamInterface<Worked>
{};

TEST_P(FrameEncodingWorked, BuildsTheFrameByteForByte)
{
    const Worked &c = GetParam();
    build(c.write, c.request);
    ASSERT_FALSE(frames.isEmpty()) << c.what;
    const FrameRecord &f = only();
    EXPECT_EQ(hex(f.bytes), hex(fromHex(c.frame))) << c.what;
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.bytes.size(), f.length);
    EXPECT_EQ(f.replyLength, c.replyLength);
    EXPECT_EQ(f.dataOffset, c.dataOffset);
    EXPECT_EQ(f.dataChars, c.dataChars);
    EXPECT_EQ(f.var.areaName, c.request.areaName);
    EXPECT_EQ(f.var.start, c.request.start);
    EXPECT_EQ(f.var.data, c.request.data);
    EXPECT_EQ(com.framesPerRequest, 1);
    EXPECT_EQ(com.framesDone, 0);
}

// As text the first frame is 0, 10C8, 04: D sits at 0x1000 and a word takes two bytes, so word 100
// lands at 0x1000 + 200 = 0x10C8, and two words make a byte count of 04. A force addresses single
// bits: M 100 is 0x800 + 100 = 0x864, sent low byte first as 6408, with command 7 for on and 8 for
// off.
INSTANTIATE_TEST_SUITE_P(
    FrameEncoding, FrameEncodingWorked,
    ::testing::Values(Worked{"read D 100 x2", false, request("D", AreaD, 100, 2),
                             "02 30 31 30 43 38 30 34 03 37 33", 11, 12, 1, 8},
                      Worked{"read M 0, 2 bytes", false, request("M", AreaM, 0, 2),
                             "02 30 30 31 30 30 30 32 03 35 36", 11, 8, 1, 4},
                      Worked{"read CV32 0, one counter", false, request("CV32", AreaCV32, 0, 2),
                             "02 30 30 43 30 30 30 34 03 36 41", 11, 12, 1, 8},
                      Worked{"write 0x1234 to D 100", true,
                             request("D", AreaD, 100, 1, bytes({0x34, 0x12})),
                             "02 31 31 30 43 38 30 32 33 34 31 32 03 33 43", 15, 1, 0, 0},
                      Worked{"force M 100 on", true, request("M", AreaM, 100, 1, bytes({1})),
                             "02 37 36 34 30 38 03 30 43", 9, 1, 0, 0},
                      Worked{"force Y 8 off", true, request("Y", AreaY, 8, 1, bytes({0})),
                             "02 38 30 38 30 35 03 30 38", 9, 1, 0, 0}));

// One data byte, for a write of two words; the bytes after it are not data.
const QByteArray shortData = QByteArray::fromRawData("\x12\x77\x77\x77", 1);

// Frames given as text, STX and ETX written as < and >.
struct Layout
{
    const char *what;
    bool write;
    VarRecord request;
    const char *text;
};

QByteArray frameText(const char *text)
{
    // Everything else in a frame is a digit or an upper-case letter, so < and > cannot clash with
    // its contents.
    QByteArray f(text);
    f.replace('<', Stx);
    f.replace('>', Etx);
    return f;
}

class FrameEncodingLayout : public FrameEncodingTest, public ::testing::WithParamInterface<Layout>
{};

TEST_P(FrameEncodingLayout, LaysOutAddressCountAndData)
{
    const Layout &c = GetParam();
    build(c.write, c.request);
    ASSERT_FALSE(frames.isEmpty()) << c.what;
    const FrameRecord &f = only();
    EXPECT_EQ(f.bytes, frameText(c.text)) << c.what << ": " << f.bytes.constData();
    EXPECT_EQ(f.length, f.bytes.size());
    EXPECT_TRUE(wellFormed(f.bytes)) << c.what;
}

// The name decides between words and bits, the type gives the base address, and a pair that
// disagrees falls back to base 0: D with AreaSM at 100 gives 2 * 100 = 00C8. A bit read starts at
// the byte holding the bit, so M 13 gives 0x100 + 13 / 8 = 0101. The two-digit count field makes
// 127 words (FE) and 255 bytes (FF) the largest reads. For a force, a first data byte of 1 means
// on, while 2 or no data means off.
INSTANTIATE_TEST_SUITE_P(
    FrameEncoding, FrameEncodingLayout,
    ::testing::Values(
        Layout{"name and type disagree: base 0", false, request("D", AreaSM, 100, 1),
               "<000C802>70"},
        Layout{"bit read start 13", false, request("M", AreaM, 13, 1), "<0010101>56"},
        Layout{"X at its base", false, request("X", AreaX, 16, 3), "<0008203>60"},
        Layout{"SD at its base", false, request("SD", AreaSD, 0, 1), "<00E0002>6A"},
        Layout{"TV at its base", false, request("TV", AreaTV, 3, 1), "<0080602>63"},
        Layout{"C at its base", false, request("C", AreaC, 8, 1), "<001C101>69"},
        Layout{"bit name, word type: base 0", false, request("S", AreaD, 16, 1), "<0000201>56"},
        Layout{"127 words fill the count field", false, request("D", AreaD, 0, 127), "<01000FE>7F"},
        Layout{"255 bytes fill the count field", false, request("M", AreaM, 0, 255), "<00100FF>80"},
        Layout{"empty word read", false, request("D", AreaD, 0, 0), "<0100000>54"},
        Layout{"write carries data in its order", true,
               request("D", AreaD, 0, 1, bytes({0xCD, 0xAB})), "<1100002CDAB>61"},
        Layout{"write count 0", true, request("D", AreaD, 0, 0), "<1100000>55"},
        Layout{"write CV 5", true, request("CV", AreaCV, 5, 1, bytes({1, 0})), "<10A0A020100>39"},
        Layout{"write CV32 1", true, request("CV32", AreaCV32, 1, 2, bytes({1, 2, 3, 4})),
               "<10C040401020304>F9"},
        Layout{"short data is sent as 00", true, request("D", AreaD, 0, 2, shortData),
               "<110000412000000>DC"},
        Layout{"force with empty data: off", true, request("M", AreaM, 0, 1), "<80008>03"},
        Layout{"force with first byte 2: off", true, request("M", AreaM, 0, 1, bytes({2, 1})),
               "<80008>03"},
        Layout{"force SM", true, request("SM", AreaSM, 1, 1, bytes({1})), "<7010F>11"},
        Layout{"force S", true, request("S", AreaS, 0, 1, bytes({1})), "<70000>FA"},
        Layout{"force T", true, request("T", AreaT, 0x1FF, 1, bytes({1})), "<7FF07>2D"},
        Layout{"force C", true, request("C", AreaC, 2, 1, bytes({1})), "<7020E>11"}));

// Every row of the area table against frames worked out by hand from the
// controller's memory map: a read places the memory byte base (and the unit
// width), a force the force base, a word write the memory base again. "X"
// has no force address, so its write builds no frame.
struct Placement
{
    int areaType;
    int start;
    int count;
    const char *read;
    QByteArray data;
    const char *write; // null: no frame
};

// Taking M: bit 800 is in byte 100, so the read goes to 0x100 + 100 = 0164, while the force counts
// bits, 0x800 + 800 = 0xB20, sent as 200B. For CV32 one step of start is four bytes: 0xC00 + 3 * 4
// = 0C0C.
const Placement placements[] = {
    {AreaX, 8, 1, "<0008101>5D", bytes({1}), nullptr},
    {AreaY, 16, 2, "<000A202>68", bytes({1}), "<71005>00"},
    {AreaM, 800, 1, "<0016401>5F", bytes({1}), "<7200B>0E"},
    {AreaSM, 24, 1, "<001E301>6D", bytes({1}), "<7180F>19"},
    {AreaS, 40, 1, "<0000501>59", bytes({1}), "<72800>04"},
    {AreaT, 80, 1, "<000CA01>78", bytes({1}), "<75006>05"},
    {AreaC, 160, 1, "<001D401>6D", bytes({1}), "<7A00E>20"},
    {AreaD, 10, 1, "<0101402>5B", bytes({1, 0}), "<11014020100>1D"},
    {AreaSD, 5, 1, "<00E0A02>7B", bytes({1, 0}), "<10E0A020100>3D"},
    {AreaTV, 7, 1, "<0080E02>72", bytes({1, 0}), "<1080E020100>34"},
    {AreaCV, 100, 1, "<00AC802>81", bytes({1, 0}), "<10AC8020100>43"},
    {AreaCV32, 3, 2, "<00C0C04>7D", bytes({1, 0, 0, 0}), "<10C0C0401000000>FF"},
};
// An area added without a row here stops compilation, before the loop below could index past the
// table.
static_assert(sizeof placements / sizeof placements[0] == AreaTypeCount, "one case per area");

TEST_F(FrameEncodingTest, EveryAreaIsPlacedAtItsWorkedAddresses)
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        const Placement &c = placements[t];
        ASSERT_EQ(c.areaType, t) << "cases in area code order";
        const char *name = areaName(t);
        frames.clearFrames();
        buildReadFrame(target, request(name, t, c.start, c.count));
        ASSERT_EQ(frames.size(), 1) << name << " read";
        EXPECT_EQ(only().bytes, frameText(c.read)) << name << " read";

        frames.clearFrames();
        buildWriteFrame(target, request(name, t, c.start, c.count, c.data));
        if (!c.write) {
            EXPECT_TRUE(frames.isEmpty()) << name << " write";
            continue;
        }
        ASSERT_EQ(frames.size(), 1) << name << " write";
        EXPECT_EQ(only().bytes, frameText(c.write)) << name << " write";
    }
}

TEST_F(FrameEncodingTest, ReadCountsSetTheReplyItCallsFor)
{
    // 127 words and 255 bytes are the largest reads that fit the count field, so these are also
    // the longest replies: 512 and 514 characters.
    buildReadFrame(target, request("SD", AreaSD, 0, 127));
    EXPECT_EQ(only().replyLength, 4 * 127 + 4);
    EXPECT_EQ(only().dataChars, 4 * 127);
    frames.clearFrames();
    buildReadFrame(target, request("T", AreaT, 0, 255));
    EXPECT_EQ(only().replyLength, 2 * 255 + 4);
    EXPECT_EQ(only().dataChars, 2 * 255);
}

TEST_F(FrameEncodingTest, QueuedRecordCopiesTheWholeRequest)
{
    VarRecord r = request("D", AreaD, 100, 1, bytes({1, 2}));
    r.tagId = 11;
    r.tagSub = 12;
    r.isWrite = 1;
    r.forwardFlag = 0;
    r.nodeId = 13;
    r.status = 14;
    r.address = QString::fromLatin1("100");
    r.station = 15;
    r.extA = 16;
    r.extB = 17;
    buildWriteFrame(target, r);
    const VarRecord &v = only().var;
    EXPECT_EQ(v.tagId, 11);
    EXPECT_EQ(v.tagSub, 12);
    EXPECT_EQ(v.isWrite, 1);
    EXPECT_EQ(v.nodeId, 13);
    EXPECT_EQ(v.status, 14);
    EXPECT_EQ(v.areaName, QString::fromLatin1("D"));
    EXPECT_EQ(v.address, QString::fromLatin1("100"));
    EXPECT_EQ(v.areaType, AreaD);
    EXPECT_EQ(v.start, 100);
    EXPECT_EQ(v.station, 15);
    EXPECT_EQ(v.count, 1);
    EXPECT_EQ(v.extA, 16);
    EXPECT_EQ(v.extB, 17);
    EXPECT_EQ(v.data, bytes({1, 2}));
    EXPECT_EQ(firstDifference(v, r), "");
}

// Every builder queues the request whole: a test of the frame record copy
// that notices any one field dropped from it.
TEST_F(FrameEncodingTest, EveryBuilderQueuesEveryFieldOfTheRequest)
{
    struct Builder
    {
        const char *what;
        // All eight builders share this signature, so one loop can drive the entry points, the
        // word and bit builders and the forward builders.
        void (*build)(LinkContext &, const VarRecord &);
        int areaType;
    };
    const Builder builders[] = {
        {"read words", buildReadWords, AreaD},     {"read bits", buildReadBits, AreaM},
        {"write words", buildWriteWords, AreaD},   {"force bit", buildForceBit, AreaM},
        {"read frame", buildReadFrame, AreaD},     {"write frame", buildWriteFrame, AreaD},
        {"forward read", buildForwardRead, AreaD}, {"forward write", buildForwardWrite, AreaD},
    };
    for (const Builder &b : builders) {
        frames.clearFrames();
        VarRecord r = distinctRecord();
        // These four fields get a combination the builder accepts, since a refused request would
        // queue nothing to compare; the rest keep the values from distinctRecord().
        r.areaName = name(b.areaType);
        r.areaType = b.areaType;
        r.start = 10;
        r.count = 2;
        b.build(target, r);
        ASSERT_EQ(frames.size(), 1) << b.what;
        EXPECT_EQ(firstDifference(frames.headFrame()->var, r), "") << b.what;
    }
}

struct Refused
{
    const char *what;
    bool write;
    VarRecord request;
};

class FrameEncodingRefused : public FrameEncodingTest, public ::testing::WithParamInterface<Refused>
{};

TEST_P(FrameEncodingRefused, BuildsNoFrameAndKeepsTheCounters)
{
    const Refused &c = GetParam();
    commFailed = true; // keeps the write-through store out of the way
    build(c.write, c.request);
    expectNoFrame(c.what);
}

// 128 words are 256 bytes, one more than two hex digits can express, and negative counts are
// refused for reads and writes alike. Reads reject by name, so "d", "DM" and "" fail despite a
// valid type. Writes are refused for a type outside 0 to 11, and for X, which has no force
// address.
INSTANTIATE_TEST_SUITE_P(
    FrameEncoding, FrameEncodingRefused,
    ::testing::Values(Refused{"lower-case name", false, request("d", AreaD, 0, 1)},
                      Refused{"unknown name", false, request("DM", AreaD, 0, 1)},
                      Refused{"empty name", false, request("", AreaD, 0, 1)},
                      Refused{"128 words", false, request("D", AreaD, 0, 128)},
                      Refused{"256 bit bytes", false, request("M", AreaM, 0, 256)},
                      Refused{"negative word count", false, request("CV", AreaCV, 0, -1)},
                      Refused{"negative bit count", false, request("X", AreaX, 0, -1)},
                      Refused{"write to X", true, request("X", AreaX, 0, 1, bytes({1}))},
                      Refused{"write to type -1", true, request("D", -1, 0, 1, bytes({1, 0}))},
                      Refused{"write to type 12", true, request("D", 12, 0, 1, bytes({1, 0}))},
                      Refused{"write of 128 words", true,
                              request("D", AreaD, 0, 128, QByteArray(256, 'x'))},
                      Refused{"write of negative count", true, request("D", AreaD, 0, -2)}));

TEST_F(FrameEncodingTest, WriteIsStoredIntoTheImageUnlessCommunicationFailed)
{
    buildWriteFrame(target, request("D", AreaD, 100, 1, bytes({0x34, 0x12})));
    EXPECT_EQ(imageWord(*image, AreaD, 100), 0x1234);
    // Bit 13 is bit 5 of byte 1, hence the 0x20.
    buildWriteFrame(target, request("M", AreaM, 13, 1, bytes({1})));
    EXPECT_EQ(imageByte(*image, AreaM, 1), 0x20);

    commFailed = true;
    frames.clearFrames();
    buildWriteFrame(target, request("D", AreaD, 100, 1, bytes({0xFF, 0xFF})));
    // Data starts at index 8, after STX, the command, four address digits and two count digits.
    EXPECT_EQ(only().bytes.mid(8, 4), QByteArray("FFFF")) << "the frame is built all the same";
    EXPECT_EQ(imageWord(*image, AreaD, 100), 0x1234);
}

TEST_F(FrameEncodingTest, WriteWithoutFrameIsStillStored)
{
    // Storing does not depend on the frame: X 3 becomes bit 3 of byte 0 (0x08), and 200 words, too
    // many for one frame, still reach the image up to word 199.
    buildWriteFrame(target, request("X", AreaX, 3, 1, bytes({1})));
    expectNoFrame("write to X");
    EXPECT_EQ(imageByte(*image, AreaX, 0), 0x08);
    buildWriteFrame(target, request("D", AreaD, 0, 200, QByteArray(400, char(1))));
    expectNoFrame("write of 200 words");
    EXPECT_EQ(imageWord(*image, AreaD, 199), 0x0101);
}

TEST_F(FrameEncodingTest, ReadsLeaveTheImageAlone)
{
    buildReadFrame(target, request("D", AreaD, 0, 1, bytes({9, 9})));
    EXPECT_EQ(imageWord(*image, AreaD, 0), 0);
}

// Hostile requests: every frame built is well formed and no builder reads
// beyond the request's data (the data buffers are exact heap allocations).
TEST_F(FrameEncodingTest, HostileRequestsBuildOnlyWellFormedFrames)
{
    const int starts[] = {-2147483647 - 1, -1, 0, 7, 8000, 65535, 2147483647};
    const int counts[] = {-2147483647 - 1, -1, 0, 1, 127, 128, 255, 256, 2147483647};
    const int types[] = {-2147483647 - 1, -1,       AreaX, AreaY,     AreaM,  AreaSM,
                         AreaS,           AreaT,    AreaC, AreaD,     AreaSD, AreaTV,
                         AreaCV,          AreaCV32, 12,    2147483647};
    const char *names[] = {"X", "Y", "M", "SM", "S", "T", "C", "D", "SD", "TV", "CV", "CV32", "Q"};
    const std::vector<char> buffers[] = {std::vector<char>(1, '\x01'),
                                         std::vector<char>(255, '\x80'),
                                         std::vector<char>(300, '\xFF')};
    // fromRawData() does not copy, so the buffers must outlive this list. A copy would add a
    // terminating zero and could hide a read one past the end.
    QList<QByteArray> datas;
    datas.append(QByteArray());
    for (const std::vector<char> &b : buffers)
        datas.append(QByteArray::fromRawData(b.data(), int(b.size())));
    // With this set a write is not stored into the image, so the loop exercises frame building
    // alone.
    commFailed = true;
    int built = 0;
    for (int start : starts) {
        for (int count : counts) {
            for (int type : types) {
                for (const char *name : names) {
                    for (const QByteArray &data : datas) {
                        const VarRecord r = request(name, type, start, count, data);
                        buildReadFrame(target, r);
                        buildWriteFrame(target, r);
                        // The word and bit builders are called directly as well, so that each
                        // meets all the names and types, including pairs that do not fit it.
                        buildReadWords(target, r);
                        buildReadBits(target, r);
                        buildWriteWords(target, r);
                        buildForceBit(target, r);
                        // Removing the head ends the life of f, so the checks come before that
                        // step. Draining the queue also leaves it empty for the next combination.
                        for (; !frames.isEmpty(); frames.removeHeadFrame(), ++built) {
                            const FrameRecord &f = *frames.headFrame();
                            ASSERT_TRUE(wellFormed(f.bytes));
                            ASSERT_EQ(f.length, f.bytes.size());
                            // The largest word write: 127 words give 508 data digits, and STX,
                            // command, address, count, ETX and checksum add 11.
                            ASSERT_LE(f.length, 4 * 127 + 11);
                        }
                    }
                }
            }
        }
    }
    // Fails if every request was refused, in which case the checks above would never have run.
    EXPECT_GT(built, 0);
}

} // namespace

/*
 * Checks the binary frames that buildForwardRead and buildForwardWrite queue: byte layout,
 * checksum, the reply a frame expects, and the effect on the counters and the memory image. A test
 * hands a VarRecord to a builder through the fixture's target and inspects the result with only(),
 * which needs exactly one queued frame, so tests that build several call clearFrames() in between.
 * Reads go by the area name and may queue nothing, while writes are built even for an unknown area
 * and leave the counters alone.
 */
#include "driver/areas.h"
#include "link/forward_frames.h"
#include "tests/support/link_fixture.h"
#include "tests/support/test_values.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

using namespace brenlow;

namespace {

// "16 00 02" -> "160002", the form hex() prints.
std::string hexOf(const char *spaced)
{
    return hex(fromHex(spaced));
}

// The request of the worked frames: node 2, station 1, "D" 100.
VarRecord request(int tagId, int isWrite, int count, const QByteArray &data = QByteArray())
{
    VarRecord r;
    r.tagId = tagId;
    r.isWrite = isWrite;
    r.nodeId = 2;
    r.station = 1;
    r.areaName = QString::fromLatin1("D");
    r.areaType = AreaD;
    r.start = 100;
    r.count = count;
    r.data = data;
    return r;
}

// Starts each test with counters at 3 and 2, values a read does not produce (it sets 1 and 0), so
// a builder that sets them can be told from one that leaves them.
class ForwardFramesTest : public LinkFixture
{
protected:
    ForwardFramesTest()
    {
        // Counters as the previous request left them.
        com.framesPerRequest = 3;
        com.framesDone = 2;
    }
};

// Name and type both change because they serve different ends: the type goes into the frame (00
// 02), the name picks the reply size.
VarRecord readOfM()
{
    VarRecord r = request(0, 0, 2);
    r.areaName = QString::fromLatin1("M");
    r.areaType = AreaM;
    r.start = 96;
    return r;
}

// The worked frames, with the counters each leaves: a forwarding write leaves
// them as the previous request did (3 and 2).
struct ForwardWorked
{
    const char *what;
    bool write;
    VarRecord request;
    const char *frame; // hex bytes, spaced
    int length;
    // For a read, 4 characters plus 2 per unit of a bit area or 4 per word: count 2 gives 8 for M
    // and 12 for D. A write expects a single byte.
    int replyLength;
    int dataOffset;
    int dataChars;
    int framesPerRequest;
    int framesDone;
};

class ForwardFramesWorked : public ForwardFramesTest,
                            public ::testing::WithParamInterface<ForwardWorked>
{};

TEST_P(ForwardFramesWorked, BuildsTheFrameByteForByte)
{
    const ForwardWorked &c = GetParam();
    if (c.write)
        buildForwardWrite(target, c.request);
    else
        buildForwardRead(target, c.request);
    const FrameRecord &f = only();
    EXPECT_EQ(hex(f.bytes), hexOf(c.frame)) << c.what;
    EXPECT_EQ(f.length, c.length) << c.what;
    EXPECT_EQ(f.replyLength, c.replyLength) << c.what;
    EXPECT_EQ(f.dataOffset, c.dataOffset) << c.what;
    EXPECT_EQ(f.dataChars, c.dataChars) << c.what;
    EXPECT_EQ(f.var.nodeId, 2) << c.what;
    EXPECT_EQ(f.var.data, c.request.data) << c.what;
    EXPECT_EQ(com.framesPerRequest, c.framesPerRequest) << c.what;
    EXPECT_EQ(com.framesDone, c.framesDone) << c.what;
}

// The read of D, byte by byte: length 16 (22), tag 00, write flag 00, node 02, station 01, type 00
// 07, start 00 00 00 64 (100), count 00 02, extA and extB with four bytes each, checksum. In hex,
// 16+02+01+07+64+02 = 86. A write puts its data just before the checksum, so two bytes make the
// length 24 (18 hex).
INSTANTIATE_TEST_SUITE_P(
    ForwardFrames, ForwardFramesWorked,
    ::testing::Values(
        ForwardWorked{"read of D", false, request(0, 0, 2),
                      "16 00 00 02 01 00 07 00 00 00 64 00 02 00 00 00 00 00 00 00 00 86", 22, 12,
                      1, 8, 1, 0},
        ForwardWorked{"read of M", false, readOfM(),
                      "16 00 00 02 01 00 02 00 00 00 60 00 02 00 00 00 00 00 00 00 00 7D", 22, 8, 1,
                      4, 1, 0},
        ForwardWorked{"write of D", true, request(5, 1, 1, bytes({0x34, 0x12})),
                      "18 05 01 02 01 00 07 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D3", 24,
                      1, 0, 0, 3, 2}));

TEST_F(ForwardFramesTest, FieldsAreBigEndianAndCutToTheirWidth)
{
    // Values too wide for their field show which bytes survive: tag 0x1234 gives 34, station 0x2FE
    // gives FE, type 0x7000B gives 00 0B and count 0x12345 gives 23 45.
    VarRecord r;
    r.tagId = 0x1234;
    r.isWrite = 0x101;
    r.nodeId = -1;
    r.station = 0x2FE;
    r.areaName = QString::fromLatin1("CV32");
    r.areaType = 0x7000B;
    r.start = -1;
    r.count = 0x12345;
    r.extA = 0x01020304;
    r.extB = -2;
    // Neither tagSub, forwardFlag, status nor the texts travel.
    r.tagSub = 9;
    r.forwardFlag = 9;
    r.status = 9;
    r.address = QString::fromLatin1("999");
    buildForwardRead(target, r);
    EXPECT_EQ(hex(only().bytes).substr(0, 42),
              hexOf("16 34 01 FF FE 00 0B FF FF FF FF 23 45 01 02 03 04 FF FF FF FE"));
    EXPECT_EQ(quint8(only().bytes.at(21)), 0xBC);
}

TEST_F(ForwardFramesTest, ChecksumCoversTheLengthByteAndAllData)
{
    // 300 bytes make a frame of 322, more than the length byte can hold, so byte 0 carries 322 -
    // 256 = 66 while the record's length stays 322. The cut byte is what enters the sum.
    QByteArray data;
    for (int i = 0; i < 300; ++i)
        data.append(char(i));
    buildForwardWrite(target, request(0, 1, 150, data));
    const FrameRecord &f = only();
    EXPECT_EQ(f.length, 322);
    EXPECT_EQ(f.bytes.size(), 322);
    EXPECT_EQ(quint8(f.bytes.at(0)), 322 % 256);
    EXPECT_EQ(f.bytes.mid(21, 300), data);
    unsigned sum = 0;
    for (int i = 0; i < 321; ++i)
        sum += quint8(f.bytes.at(i));
    EXPECT_EQ(quint8(f.bytes.at(321)), sum & 0xFF);
}

TEST_F(ForwardFramesTest, EmptyWriteIsTwentyTwoBytes)
{
    buildForwardWrite(target, request(0, 1, 0));
    EXPECT_EQ(only().length, 22);
    EXPECT_EQ(quint8(only().bytes.at(0)), 0x16);
}

TEST_F(ForwardFramesTest, WriteIsBuiltForEveryAreaAndAlwaysStored)
{
    commFailed = true;
    VarRecord x = request(0, 1, 1, bytes({1}));
    x.areaName = QString::fromLatin1("X");
    x.areaType = AreaX;
    x.start = 2;
    buildForwardWrite(target, x);
    EXPECT_EQ(only().length, 23) << "the serial protocol builds none for X";
    EXPECT_EQ(imageByte(*image, AreaX, 0), 0x04) << "stored although communication failed";

    frames.clearFrames();
    buildForwardWrite(target, request(0, 1, 1, bytes({0x34, 0x12})));
    EXPECT_EQ(imageWord(*image, AreaD, 100), 0x1234);

    frames.clearFrames();
    // Type 40 lies outside the area table, yet the frame is built with its usual 22 + 2 bytes.
    VarRecord unknown = request(0, 1, 1, bytes({1, 2}));
    unknown.areaName = QString::fromLatin1("Q");
    unknown.areaType = 40;
    buildForwardWrite(target, unknown);
    EXPECT_EQ(only().length, 24);
}

TEST_F(ForwardFramesTest, ReadDescribesTheReplyByAreaName)
{
    // request() leaves the type at AreaD, so the bit names too are recognised by name alone. Three
    // units give 6 data characters for a bit area and 12 for a word area, and the reply has 4
    // more.
    const char *bitNames[] = {"X", "Y", "M", "SM", "S", "T", "C"};
    const char *wordNames[] = {"D", "SD", "TV", "CV", "CV32"};
    for (const char *name : bitNames) {
        VarRecord r = request(0, 0, 3);
        r.areaName = QString::fromLatin1(name);
        buildForwardRead(target, r);
        EXPECT_EQ(only().replyLength, 10) << name;
        EXPECT_EQ(only().dataChars, 6) << name;
        frames.clearFrames();
    }
    for (const char *name : wordNames) {
        VarRecord r = request(0, 0, 3);
        r.areaName = QString::fromLatin1(name);
        r.areaType = AreaM; // the name decides, not the type
        buildForwardRead(target, r);
        EXPECT_EQ(only().replyLength, 16) << name;
        EXPECT_EQ(only().dataChars, 12) << name;
        frames.clearFrames();
    }
}

TEST_F(ForwardFramesTest, ReadOfAnUnknownNameBuildsNothing)
{
    const char *names[] = {"", "d", "DM", "CV3", "x"};
    for (const char *name : names) {
        VarRecord r = request(0, 0, 2);
        r.areaName = QString::fromLatin1(name);
        buildForwardRead(target, r);
        EXPECT_TRUE(frames.isEmpty()) << name;
    }
    EXPECT_EQ(com.framesPerRequest, 3);
    EXPECT_EQ(com.framesDone, 2);
}

TEST_F(ForwardFramesTest, ReadsDoNotTouchTheImage)
{
    buildForwardRead(target, request(0, 0, 1, bytes({7, 7})));
    EXPECT_EQ(imageWord(*image, AreaD, 100), 0);
}

TEST_F(ForwardFramesTest, HostileRequestsStayInsideTheirBuffers)
{
    const int values[] = {-2147483647 - 1, -1, 0, 1, 0xFFFF, 0x10000, 2147483647};
    const std::vector<char> raw(500, '\xA5');
    for (int v : values) {
        // 233 and 234 sit on either side of the length byte's wrap: 22 + 233 = 255 still fits, 22
        // + 234 = 256 becomes 0. The frame length follows the data size, whatever count v claims.
        for (int size : {0, 1, 233, 234, 500}) {
            VarRecord r = request(v, v, v, QByteArray::fromRawData(raw.data(), size));
            r.areaType = v;
            r.start = v;
            r.extA = v;
            r.extB = v;
            buildForwardWrite(target, r);
            ASSERT_EQ(only().length, 22 + size);
            ASSERT_EQ(quint8(only().bytes.at(0)), (22 + size) % 256);
            frames.clearFrames();
            buildForwardRead(target, r);
            ASSERT_EQ(only().length, 22);
            frames.clearFrames();
        }
    }
}

} // namespace

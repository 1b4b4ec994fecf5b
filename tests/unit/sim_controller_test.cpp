// The controller simulator against the frames and replies of the controller's protocol,
// written out byte for byte here rather than built by any code under test.
#include "sim/area_map.h"
#include "sim/controller.h"
#include "sim/dump.h"
#include "sim/frame_silence.h"
#include "sim/pacing.h"
#include "sim/preload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

using sim::Bytes;
using sim::Controller;

namespace {

// The whole reply to an accepted write or force: one byte, without STX or checksum.
const uint8_t ACK = 0x06;
// The whole reply to a complete frame that is refused.
const uint8_t NAK = 0x15;

// A frame written as text, with '[' for STX and ']' for ETX.
Bytes frame(const std::string &text)
{
    // Adds no checksum, so a test can write a wrong, cut or missing one by hand.
    Bytes bytes;
    for (char c : text)
        bytes.push_back(c == '[' ? 0x02 : c == ']' ? 0x03 : static_cast<uint8_t>(c));
    return bytes;
}

// A serial frame from its command and fields, with STX, ETX and the checksum added here.
Bytes serialFrame(const std::string &body)
{
    // The sum starts at 0x03 because ETX is counted while STX is not. For "010C804" the characters
    // add up to 0x170, with ETX 0x173, and the low byte gives the text "73".
    unsigned sum = 0x03;
    for (char c : body)
        sum += static_cast<uint8_t>(c);
    // Two digits and the terminator; the mask below keeps the number to two digits.
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02X", sum & 0xFF);
    return frame("[" + body + "]" + checksum);
}

// A data reply has the frame form: its data characters between STX and ETX.
Bytes dataReply(const std::string &chars)
{
    return serialFrame(chars);
}

Bytes hexBytes(const std::string &text)
{
    Bytes bytes;
    std::istringstream in(text);
    unsigned value;
    // Stops at the end of the text or at the first token that is not hexadecimal.
    while (in >> std::hex >> value)
        bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The reverse of frame() for printing: STX and ETX become brackets again, and other unprintable
// bytes their decimal number, so ACK shows as <6>.
std::string show(const Bytes &bytes)
{
    std::string text;
    for (uint8_t b : bytes)
        text += b == 0x02           ? std::string("[")
            : b == 0x03             ? std::string("]")
            : b >= 0x20 && b < 0x7F ? std::string(1, char(b))
                                    : "<" + std::to_string(b) + ">";
    return text;
}

// Compares the printed forms, so a failure shows readable frames. As a macro it reports the line
// of the test and lets a message be streamed after it. A braced argument with a comma needs its
// own parentheses, as in (Bytes{ACK, ACK}).
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(show(actual), show(expected))

// Command 0 reads from byte address 10C8, with a byte count of 04. D starts at byte 0x1000, so
// word 100 lies at 0x1000 + 2 x 100 = 0x10C8, and four bytes are words 100 and 101.
const Bytes ReadD100 = frame("[010C804]73");
// The same read as a forwarding frame. The first byte is the length, 0x16 = 22 bytes with the
// checksum; 07 is area D, 00 00 00 64 the start 100 and 00 02 the count. The last byte is the low
// byte of the sum of all bytes before it, 0x86.
const Bytes ForwardReadD100 =
    hexBytes("16 00 00 02 01 00 07 00 00 00 64 00 02 00 00 00 00 00 00 00 00 86");

// ---- Worked frames of the protocol, serial and forwarded ----

TEST(SimControllerFrames, ReadFramesAnswerFromMemory)
{
    struct Case
    {
        const char *what;
        // A plain function pointer suffices because the fill lambdas capture nothing.
        void (*fill)(Controller &);
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"D 100, two words",
         [](Controller &c) {
             c.setWord(sim::AreaD, 100, 0x1234);
             c.setWord(sim::AreaD, 101, 0xABCD);
         },
         ReadD100, frame("[3412CDAB]D7")},
        {"M 16, two bytes",
         [](Controller &c) {
             // Bits 16, 18, 21 and 23 are bits 0, 2, 5 and 7 of M byte 2, which makes 0xA5; bit 24
             // is bit 0 of byte 3. The reply therefore carries "A501".
             for (int b : {16, 18, 21, 23, 24})
                 c.setBit(sim::AreaM, b, true);
         },
         serialFrame("0010202"), frame("[A501]DA")},
        {"CV32 counter 0", [](Controller &c) { c.setCounter(0, 0x12345678); }, frame("[00C0004]6A"),
         frame("[78563412]A7")},
        {"nothing stored reads zeros", [](Controller &) {}, frame("[0010002]56"),
         dataReply("0000")},
        {"a read of no bytes", [](Controller &) {}, serialFrame("0100000"), frame("[]03")},
    };
    for (const Case &c : cases) {
        // A new controller for each case, so that nothing stored by one shows in the reply to the
        // next.
        Controller controller;
        c.fill(controller);
        EXPECT_BYTES(controller.receive(c.request), c.reply) << c.what;
    }
}

TEST(SimControllerFrames, WriteFrameStoresItsBytesLowFirst)
{
    Controller controller;
    // Command 1, address 10C8, byte count 02, then the data 34 12. The bytes are stored in the
    // order they arrive, which makes the word 0x1234.
    EXPECT_BYTES(controller.receive(frame("[110C8023412]3C")), Bytes{ACK});
    EXPECT_EQ(controller.word(sim::AreaD, 100), 0x1234);
    EXPECT_EQ(controller.byteAt(0x10C8), 0x34);
    EXPECT_EQ(controller.byteAt(0x10C9), 0x12);
    EXPECT_EQ(controller.writesHandled(), 1u);
    // and what was written reads back through a read frame
    EXPECT_BYTES(controller.receive(serialFrame("010C802")), dataReply("3412"));
}

// The driver's word addresses of each area (wordBase + start x unit bytes) reach the unit
// the memory accessors name.
TEST(SimControllerFrames, WriteFramesReachEachWordArea)
{
    struct Case
    {
        int area;
        int index;
        const char *body;
        uint32_t value;
    };
    // SD 3 lies at 0x0E00 + 6, TV 255 at 0x0800 + 510 = 0x09FE, CV 5 at 0x0A00 + 10 and CV32 1 at
    // 0x0C00 + 4, as a counter takes four bytes.
    const Case cases[] = {
        {sim::AreaD, 0, "1100002CDAB", 0xABCD},
        {sim::AreaSD, 3, "10E0602FF00", 0x00FF},
        {sim::AreaTV, 255, "109FE020100", 0x0001},
        {sim::AreaCV, 5, "10A0A023412", 0x1234},
        {sim::AreaCV32, 1, "10C040478563412", 0x12345678},
    };
    for (const Case &c : cases) {
        Controller controller;
        EXPECT_BYTES(controller.receive(serialFrame(c.body)), Bytes{ACK}) << c.body;
        // A counter is 32 bits wide and has its own accessor; word() would return just half of it.
        const uint32_t stored = c.area == sim::AreaCV32 ? controller.counter(c.index)
                                                        : controller.word(c.area, c.index);
        EXPECT_EQ(stored, c.value) << c.body;
    }
}

// Every force base is eight times its area's byte base: a forced bit reads back as the
// same bit of the area, through the accessors and through a bit read frame.
TEST(SimControllerFrames, ForcedBitsReadBackInTheirArea)
{
    struct Case
    {
        int area;
        unsigned forceBase;
        int bit;
    };
    const Case cases[] = {
        {sim::AreaY, 0x0500, 8},    {sim::AreaM, 0x0800, 100}, {sim::AreaSM, 0x0F00, 319},
        {sim::AreaS, 0x0000, 1199}, {sim::AreaT, 0x0600, 7},   {sim::AreaC, 0x0E00, 0},
    };
    for (const Case &c : cases) {
        Controller controller;
        const unsigned address = c.forceBase + unsigned(c.bit);
        char body[16];
        // The command 7 sets a bit and 8 clears it. The address follows with its low byte first,
        // unlike in reads and writes: M 100 is 0x0800 + 100 = 0x0864 and is sent as "76408".
        std::snprintf(body, sizeof body, "7%02X%02X", address & 0xFF, address >> 8);
        EXPECT_BYTES(controller.receive(serialFrame(body)), Bytes{ACK}) << body;
        EXPECT_TRUE(controller.bit(c.area, c.bit)) << body;
        // Flipping the lowest bit of the index gives a neighbour in the same byte, 101 for 100,
        // which must stay clear.
        EXPECT_FALSE(controller.bit(c.area, c.bit ^ 1)) << body;

        // M 100 lies in byte 0x0100 + 12 = 0x010C, and its place there is 100 % 8 = 4, so the
        // one-byte read must answer "10".
        const unsigned byteAddress = sim::areaInfo(c.area)->byteBase + unsigned(c.bit) / 8;
        char read[16];
        std::snprintf(read, sizeof read, "0%04X01", byteAddress);
        char reply[4];
        std::snprintf(reply, sizeof reply, "%02X", 1u << (c.bit % 8));
        const Bytes answer = controller.receive(serialFrame(read));
        // STX, two digits, ETX and two checksum characters. This is fatal because the next line
        // takes characters 1 and 2 of the answer.
        ASSERT_EQ(answer.size(), 6u) << read;
        EXPECT_EQ(std::string(answer.begin() + 1, answer.begin() + 3), reply) << read;

        // The same address with the other command clears the bit that was just set.
        body[0] = '8';
        EXPECT_BYTES(controller.receive(serialFrame(body)), Bytes{ACK}) << body;
        EXPECT_FALSE(controller.bit(c.area, c.bit)) << body;
    }
}

TEST(SimControllerFrames, WorkedForceFrames)
{
    Controller controller;
    EXPECT_BYTES(controller.receive(frame("[76408]0C")), Bytes{ACK});
    EXPECT_TRUE(controller.bit(sim::AreaM, 100));
    EXPECT_BYTES(controller.receive(frame("[86408]0D")), Bytes{ACK});
    EXPECT_FALSE(controller.bit(sim::AreaM, 100));

    // Y 8 and Y 9 share a byte, so clearing the one must leave the other as it was.
    controller.setBit(sim::AreaY, 8, true);
    controller.setBit(sim::AreaY, 9, true);
    EXPECT_BYTES(controller.receive(frame("[80805]08")), Bytes{ACK});
    EXPECT_FALSE(controller.bit(sim::AreaY, 8));
    EXPECT_TRUE(controller.bit(sim::AreaY, 9));
    EXPECT_EQ(controller.writesHandled(), 3u);
}

TEST(SimControllerFrames, OverlappingAreasShareTheirBytes)
{
    Controller controller;
    controller.setBit(sim::AreaS, 1024, true); // S byte 128 is X byte 0
    EXPECT_TRUE(controller.bit(sim::AreaX, 0));
    // Bit 0 of X is the lowest bit of byte 0x80, the first byte X shares with S.
    EXPECT_EQ(controller.byteAt(0x80), 0x01);
}

TEST(SimControllerFrames, BadFramesAreAnsweredWithNak)
{
    // Each request is complete, so it must be answered and not waited on. Apart from the two
    // checksum cases, the frames are built with a right checksum, which leaves the body as the one
    // thing wrong.
    const struct
    {
        const char *what;
        Bytes request;
    } cases[] = {
        {"wrong checksum", frame("[010C804]74")},
        {"lower-case checksum", frame("[00C0004]6a")},
        {"unknown command", serialFrame("5010C804")},
        {"read with a short address", serialFrame("010C04")},
        {"read with lower-case address", serialFrame("010c804")},
        {"write shorter than its byte count", serialFrame("110C80234")},
        {"write longer than its byte count", serialFrame("110C801341200")},
        {"write data not hex", serialFrame("110C801G1")},
        {"force with a long address", serialFrame("7640800")},
    };
    for (const auto &c : cases) {
        Controller controller;
        EXPECT_BYTES(controller.receive(c.request), Bytes{NAK}) << c.what;
        EXPECT_EQ(controller.writesHandled(), 0u) << c.what;
        EXPECT_EQ(controller.word(sim::AreaD, 100), 0) << c.what;
        // A refused frame still counts as handled, though not as a write.
        EXPECT_EQ(controller.framesHandled(), 1u) << c.what;
    }
}

TEST(SimControllerForwarding, WorkedFrames)
{
    Controller controller;
    controller.setForwarding(true);
    // The third byte is 01 for a write and 00 for a read. The data 34 12 follows the 21 header
    // bytes, and 0x18 = 24 is the length with data and checksum.
    const Bytes write = hexBytes("18 05 01 02 01 00 07 00 00 00 64 00 01"
                                 " 00 00 00 00 00 00 00 00 34 12 D3");
    EXPECT_BYTES(controller.receive(write), Bytes{ACK});
    EXPECT_EQ(controller.word(sim::AreaD, 100), 0x1234);
    controller.setWord(sim::AreaD, 101, 0xABCD);
    // A forwarded read gets the same reply as the serial one: hexadecimal characters between STX
    // and ETX.
    EXPECT_BYTES(controller.receive(ForwardReadD100), frame("[3412CDAB]D7"));

    controller.setBit(sim::AreaM, 96, true);
    controller.setBit(sim::AreaM, 111, true);
    // For a bit area the start is a bit number and the count is in bytes. From bit 96 two bytes
    // are read: M 96 is bit 0 of the first and M 111 bit 7 of the second, hence "0180".
    const Bytes readM96 = hexBytes("16 00 00 02 01 00 02 00 00 00 60 00 02"
                                   " 00 00 00 00 00 00 00 00 7D");
    EXPECT_BYTES(controller.receive(readM96), dataReply("0180"));
    EXPECT_EQ(controller.framesHandled(), 3u);
}

// Forwarded writes carry the host value format: a byte per bit (only 1 sets it), words
// low byte first, counters four bytes with count in words.
TEST(SimControllerForwarding, WritesStoreTheHostValueFormat)
{
    // Builds a forwarding write: length, fixed bytes, area, start in four bytes and count in two,
    // both high byte first, zeros up to 21 bytes, then the data and the checksum.
    auto writeFrame = [](int area, int start, int count, const Bytes &data) {
        Bytes f = {0,
                   0,
                   1,
                   2,
                   1,
                   0,
                   uint8_t(area),
                   uint8_t(start >> 24),
                   uint8_t(start >> 16),
                   uint8_t(start >> 8),
                   uint8_t(start),
                   uint8_t(count >> 8),
                   uint8_t(count)};
        f.resize(21, 0);
        f.insert(f.end(), data.begin(), data.end());
        // The 1 is for the checksum, not yet appended. The length must be in place before the sum
        // is taken, as it is part of it. One byte holds it, so lengths from 256 on wrap.
        f[0] = uint8_t(f.size() + 1);
        unsigned sum = 0;
        for (uint8_t b : f)
            sum += b;
        f.push_back(uint8_t(sum));
        return f;
    };
    Controller controller;
    controller.setForwarding(true);
    // X 9 must be cleared by the 0 sent for it. X 12 has no byte in the frame and must keep its
    // value.
    controller.setBit(sim::AreaX, 9, true);
    controller.setBit(sim::AreaX, 12, true);
    // X 8..12 from five bytes: 1 sets, 0 and 2 clear; count 5 with only four bytes leaves 12
    EXPECT_BYTES(controller.receive(writeFrame(sim::AreaX, 8, 5, {1, 0, 2, 1})), Bytes{ACK});
    EXPECT_TRUE(controller.bit(sim::AreaX, 8));
    EXPECT_FALSE(controller.bit(sim::AreaX, 9));
    EXPECT_FALSE(controller.bit(sim::AreaX, 10));
    EXPECT_TRUE(controller.bit(sim::AreaX, 11));
    EXPECT_TRUE(controller.bit(sim::AreaX, 12));

    EXPECT_BYTES(
        controller.receive(writeFrame(sim::AreaCV32, 2, 3, {0x78, 0x56, 0x34, 0x12, 9, 9, 9, 9})),
        Bytes{ACK});
    EXPECT_EQ(controller.counter(2), 0x12345678u);
    EXPECT_EQ(controller.counter(3), 0u); // count 3 words is one counter

    EXPECT_BYTES(controller.receive(writeFrame(sim::AreaSD, 1, 2, {0xCD, 0xAB, 0x01})), Bytes{ACK});
    EXPECT_EQ(controller.word(sim::AreaSD, 1), 0xABCD);
    EXPECT_EQ(controller.word(sim::AreaSD, 2), 0); // half a word stores nothing

    // 120 words make a 262-byte frame whose length byte says 6; its header
    // tells the whole length, and the frame behind it is still found.
    Bytes words;
    // Word k is 0x8000 + k, so D 10 holds 0x8000 and the last one, D 129 with k = 119, holds
    // 0x8077.
    for (int k = 0; k < 120; ++k) {
        words.push_back(uint8_t(k));
        words.push_back(0x80);
    }
    Bytes twoFrames = writeFrame(sim::AreaD, 10, 120, words);
    // 21 header bytes, 240 data bytes and the checksum; 262 - 256 leaves the 6 in the length byte.
    ASSERT_EQ(twoFrames.size(), 262u);
    EXPECT_EQ(twoFrames[0], 6);
    const Bytes next = writeFrame(sim::AreaD, 0, 1, {0x34, 0x12});
    twoFrames.insert(twoFrames.end(), next.begin(), next.end());
    EXPECT_BYTES(controller.receive(twoFrames), (Bytes{ACK, ACK}));
    EXPECT_EQ(controller.word(sim::AreaD, 10), 0x8000);
    EXPECT_EQ(controller.word(sim::AreaD, 129), 0x8077);
    EXPECT_EQ(controller.word(sim::AreaD, 0), 0x1234);

    // Area 12 does not exist. The frame is refused and leaves the count at the five writes before
    // it.
    EXPECT_BYTES(controller.receive(writeFrame(12, 0, 1, {1, 0})), Bytes{NAK});
    EXPECT_EQ(controller.writesHandled(), 5u);
}

TEST(SimControllerForwarding, ReadsCountTheRequestUnits)
{
    Controller controller;
    controller.setForwarding(true);
    controller.setCounter(1, 0x0A0B0C0D);
    // CV32 start 1 (byte 0x0C04), count 2 words: one counter of four bytes
    Bytes read = hexBytes("16 00 00 02 01 00 0B 00 00 00 01 00 02 00 00 00 00 00 00 00 00 00");
    // Fills in the checksum that the text above leaves as 00, so the loop stops before the last
    // byte.
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < read.size(); ++i)
        sum += read[i];
    read.back() = uint8_t(sum);
    const Bytes reply = controller.receive(read);
    // One counter is eight characters; with STX, ETX and two checksum characters that makes 12. A
    // count taken as counters would give twice the data.
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(std::string(reply.begin() + 1, reply.begin() + 9), "0D0C0B0A");
}

TEST(SimControllerForwarding, BadChecksumIsAnsweredWithNak)
{
    Controller controller;
    controller.setForwarding(true);
    Bytes bad = ForwardReadD100;
    // One bit is changed in the checksum alone, so length and fields still describe a whole frame
    // and the sum is what must refuse it.
    bad.back() ^= 0x01;
    EXPECT_BYTES(controller.receive(bad), Bytes{NAK});
}

// ---- Resynchronisation on garbage ----

struct ResyncCase
{
    const char *what;
    // Selects the frame format the controller expects, set before the first chunk.
    bool forwarding;
    std::vector<Bytes> chunks; // handed to receive() one by one
    Bytes replies;             // everything answered, in order
};

class SimControllerResync : public ::testing::TestWithParam<ResyncCase>
{};

TEST_P(SimControllerResync, AnswersOnlyWholeFrames)
{
    const ResyncCase &c = GetParam();
    Controller controller;
    controller.setForwarding(c.forwarding);
    // A value other than 0, so that a right answer cannot be mistaken for a read of empty memory.
    controller.setWord(sim::AreaD, 100, 0x1234);
    Bytes replies;
    // Replies are joined over the chunks: their order is checked, but not which chunk brought
    // them.
    for (const Bytes &chunk : c.chunks)
        replies = concat(replies, controller.receive(chunk));
    EXPECT_BYTES(replies, c.replies);
}

// A part of a frame, from the first index up to but without the second; each(ReadD100, 0, 1) is
// the STX alone.
Bytes each(const Bytes &bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// D 100 holds 0x1234 and D 101 holds 0, both low byte first.
const Bytes ReplyD100 = dataReply("34120000");

// The smallest forwarding frame has 22 bytes, so 0x15 = 21 cannot be a length and is skipped
// without a reply. In the last case 0x17 claims 23 bytes, exactly itself and the good frame behind
// it. The sum fails and gives a NAK, and the search goes on at the next byte, 0x16, where the good
// frame starts.
INSTANTIATE_TEST_SUITE_P(
    Garbage, SimControllerResync,
    ::testing::Values(ResyncCase{"bytes before STX are skipped",
                                 false,
                                 {concat(frame("xyz]06\x15"), ReadD100)},
                                 ReplyD100},
                      ResyncCase{"a frame split into single bytes",
                                 false,
                                 {each(ReadD100, 0, 1), each(ReadD100, 1, 5), each(ReadD100, 5, 9),
                                  each(ReadD100, 9, 10), each(ReadD100, 10, 11)},
                                 ReplyD100},
                      ResyncCase{"an STX restarts an unfinished frame",
                                 false,
                                 {concat(frame("[010C8"), ReadD100)},
                                 ReplyD100},
                      ResyncCase{"two frames in one chunk",
                                 false,
                                 {concat(ReadD100, frame("[76408]0C"))},
                                 concat(ReplyD100, Bytes{ACK})},
                      ResyncCase{"a frame without ETX is dropped once oversized",
                                 false,
                                 {concat(frame("[1" + std::string(Controller::MaxSerialFrame, '0')),
                                         ReadD100)},
                                 ReplyD100},
                      ResyncCase{"forwarding: short length bytes are skipped",
                                 true,
                                 {concat(hexBytes("00 15 03 01"), ForwardReadD100)},
                                 ReplyD100},
                      ResyncCase{"forwarding: a frame split across chunks",
                                 true,
                                 {each(ForwardReadD100, 0, 1), each(ForwardReadD100, 1, 21),
                                  each(ForwardReadD100, 21, 22)},
                                 ReplyD100},
                      ResyncCase{"forwarding: a mismatch resyncs one byte on",
                                 true,
                                 {concat(hexBytes("17"), ForwardReadD100)},
                                 concat(Bytes{NAK}, ReplyD100)}));

// Random bytes in random chunks; then a line of zeros, which completes or discards any
// frame the garbage began, and one good frame, which must be answered last.
TEST(SimControllerResyncLimits, RandomGarbageNeverBlocksTheNextFrame)
{
    for (bool forwarding : {false, true}) {
        // Fixed seeds give the same bytes on every run, so a failure can be repeated.
        std::mt19937 random(forwarding ? 7 : 11);
        Controller controller;
        controller.setForwarding(forwarding);
        for (int chunk = 0; chunk < 2000; ++chunk) {
            // 0 to 39 bytes, so empty chunks occur too.
            Bytes bytes(random() % 40);
            for (uint8_t &b : bytes)
                b = static_cast<uint8_t>(random());
            controller.receive(bytes);
        }
        controller.receive(Bytes(255, 0));
        const Bytes reply = controller.receive(forwarding ? ForwardReadD100 : ReadD100);
        char chars[16];
        // The garbage may by chance have held a valid write to these bytes, so the expected reply
        // is made from the memory as it now stands and not from zeros.
        std::snprintf(chars, sizeof chars, "%02X%02X%02X%02X", controller.byteAt(0x10C8),
                      controller.byteAt(0x10C9), controller.byteAt(0x10CA),
                      controller.byteAt(0x10CB));
        EXPECT_BYTES(reply, dataReply(chars)) << (forwarding ? "forwarding" : "serial");
    }
}

TEST(SimControllerResyncLimits, OversizedFrameIsNotAnswered)
{
    Controller controller;
    // With STX and ETX this frame is one byte longer than MaxSerialFrame and must be dropped
    // without an answer; the later one, shorter by a character, is exactly MaxSerialFrame long.
    std::string body(Controller::MaxSerialFrame - 1, '0');
    EXPECT_TRUE(controller.receive(frame("[" + body + "]")).empty());
    // The checksum characters of the dropped frame start nothing of their own and must not be
    // answered either.
    EXPECT_TRUE(controller.receive(frame("00")).empty());
    EXPECT_EQ(controller.framesHandled(), 0u);
    // one byte shorter still makes a frame (answered NAK: no such read)
    EXPECT_BYTES(controller.receive(frame("[" + body.substr(1) + "]00")), Bytes{NAK});
}

// ---- Bytes that start no frame, and unfinished frames given up ----

TEST(SimControllerInput, BytesThatStartNoFrameAreReportedOnce)
{
    // Stray bytes on both sides of a good frame are collected in the order they came. The expected
    // text is split after \x15 because the digits 06 behind it would otherwise be read as part of
    // the escape.
    const struct
    {
        const char *what;
        bool forwarding;
        Bytes input;
        Bytes ignored;
        Bytes replies;
    } cases[] = {
        {"serial: before STX and after a frame", false,
         concat(concat(frame("xy\x15"), ReadD100), frame("06")),
         frame("xy\x15"
               "06"),
         ReplyD100},
        {"serial: a whole frame is never ignored", false, ReadD100, Bytes(), ReplyD100},
        {"forwarding: lengths below the smallest frame", true,
         concat(hexBytes("00 15 03 01"), ForwardReadD100), hexBytes("00 15 03 01"), ReplyD100},
        {"forwarding: a frame that fails its checksum is answered, not ignored", true,
         concat(hexBytes("17"), ForwardReadD100), Bytes(), concat(Bytes{NAK}, ReplyD100)},
    };
    for (const auto &c : cases) {
        Controller controller;
        controller.setForwarding(c.forwarding);
        controller.setWord(sim::AreaD, 100, 0x1234);
        EXPECT_BYTES(controller.receive(c.input), c.replies) << c.what;
        EXPECT_BYTES(controller.takeIgnored(), c.ignored) << c.what;
        // Taking the ignored bytes also clears them, so a second call returns none.
        EXPECT_TRUE(controller.takeIgnored().empty()) << c.what;
        // Nothing is left waiting: the input was either answered or reported.
        EXPECT_EQ(controller.pendingBytes(), 0u) << c.what;
    }
}

// A fragment in the other frame format, or one cut short, spoils the next good frame
// while it is held; given up, it leaves the next frame answered as if alone.
TEST(SimControllerInput, DiscardedFragmentLeavesTheNextFrameWhole)
{
    const struct
    {
        const char *what;
        bool forwarding;
        Bytes fragment;
        Bytes good;
        // Not used in the run that discards the fragment, where the reply must be ReplyD100.
        Bytes kept; // what the good frame gets behind the fragment kept
    } cases[] = {
        // '0' (0x30) reads as a forwarding length of 48 bytes: the good frame is swallowed
        {"forwarding after an ASCII frame", true, ReadD100, ForwardReadD100, Bytes()},
        // a frame cut short takes the good frame's first bytes as its own: a NAK first
        {"forwarding frame cut short", true, each(ForwardReadD100, 0, 10), ForwardReadD100,
         concat(Bytes{NAK}, ReplyD100)},
        // an STX always starts over: the serial frames need the discard less
        {"serial frame cut after its ETX", false, frame("[010C804]"), ReadD100, ReplyD100},
        // STX (0x02) inside a forwarding frame opens an ASCII frame that never ends; the
        // next STX starts over
        {"serial after a forwarding frame", false, ForwardReadD100, ReadD100, ReplyD100},
    };
    for (const auto &c : cases) {
        // Each fragment is tried twice, kept and given up, so that the table also shows what the
        // discard changes.
        for (bool discard : {false, true}) {
            Controller controller;
            controller.setForwarding(c.forwarding);
            controller.setWord(sim::AreaD, 100, 0x1234);
            EXPECT_TRUE(controller.receive(c.fragment).empty()) << c.what;
            const size_t held = controller.pendingBytes();
            // Without held bytes both runs would be the same and the case would prove nothing.
            ASSERT_GT(held, 0u) << c.what;
            // Clears bytes of the fragment that started no frame, such as the STX of the ASCII
            // frame, whose 0x02 is too short a forwarding length. The check after the good frame
            // then sees new bytes alone.
            controller.takeIgnored();
            if (discard) {
                const Bytes discarded = controller.discardPending();
                EXPECT_EQ(discarded.size(), held) << c.what;
                // The discarded bytes are the tail of the fragment, since what came before them
                // was already skipped.
                EXPECT_BYTES(Bytes(c.fragment.end() - long(held), c.fragment.end()), discarded)
                    << c.what;
                EXPECT_EQ(controller.pendingBytes(), 0u) << c.what;
            }
            const Bytes reply = controller.receive(c.good);
            EXPECT_BYTES(reply, discard ? ReplyD100 : c.kept)
                << c.what << (discard ? " (discarded)" : " (kept)");
            if (discard) {
                // Discarded bytes are handed back by discardPending() and must not turn up a
                // second time as ignored ones.
                EXPECT_TRUE(controller.takeIgnored().empty()) << c.what;
            }
        }
    }
}

TEST(SimControllerInput, DiscardingWithNothingHeldIsHarmless)
{
    Controller controller;
    EXPECT_TRUE(controller.discardPending().empty());
    EXPECT_BYTES(controller.receive(concat(ReadD100, frame("[010C"))), dataReply("00000000"));
    // The STX and the four characters after it; the whole frame before them was answered and is no
    // longer held.
    EXPECT_EQ(controller.pendingBytes(), 5u);
    EXPECT_BYTES(controller.discardPending(), frame("[010C"));
    // the rest of the cut frame starts nothing
    EXPECT_TRUE(controller.receive(frame("804]73")).empty());
    EXPECT_BYTES(controller.takeIgnored(), frame("804]73"));
    EXPECT_EQ(controller.framesHandled(), 1u);
}

TEST(SimControllerInput, SilenceRunsOutAfterTheLimit)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // Without an argument the limit is 100 ms, as the cases below show. Times are passed in, so
    // the test need not sleep.
    sim::FrameSilence silence;
    const sim::Clock::time_point t0 = sim::Clock::now();
    silence.heard(t0);
    // The remaining time is rounded up to whole milliseconds: after 99999 us there is 1 us left,
    // given as 1 ms. A wait of 0 thus appears only together with runOut, and a caller that sleeps
    // for waitMs() does not wake too early.
    const struct
    {
        sim::Clock::duration after;
        int waitMs;
        bool runOut;
    } cases[] = {
        {milliseconds(0), 100, false},   {microseconds(500), 100, false},
        {milliseconds(1), 99, false},    {microseconds(99001), 1, false},
        {microseconds(99999), 1, false}, {milliseconds(100), 0, true},
        {milliseconds(5000), 0, true},
    };
    for (const auto &c : cases) {
        const long long us = std::chrono::duration_cast<microseconds>(c.after).count();
        EXPECT_EQ(silence.waitMs(t0 + c.after), c.waitMs) << us << " us";
        EXPECT_EQ(silence.runOut(t0 + c.after), c.runOut) << us << " us";
    }
    // a later byte starts the wait again
    silence.heard(t0 + milliseconds(150));
    EXPECT_FALSE(silence.runOut(t0 + milliseconds(200)));
    // Counted from the byte at 150 ms, 50 ms have passed at 200 ms and 50 remain.
    EXPECT_EQ(silence.waitMs(t0 + milliseconds(200)), 50);
}

// ---- Fault injection ----

TEST(SimControllerFaults, DropAndCorruptCountEveryReply)
{
    struct Case
    {
        unsigned drop;
        unsigned corrupt;
        const char *pattern;
    };
    // one character per reply: . sent intact, d dropped, c corrupted
    const Case cases[] = {
        {0, 0, "......"},
        {3, 0, "..d..d"},
        {0, 2, ".c.c.c"},
        {2, 3, ".dcd.d"},
    };
    for (const Case &c : cases) {
        Controller controller;
        sim::Faults faults;
        faults.dropEvery = c.drop;
        faults.corruptEvery = c.corrupt;
        controller.setFaults(faults);
        std::string seen;
        for (int i = 0; i < 6; ++i) {
            // Reads and writes take turns, so both kinds of reply meet the faults, and three of
            // the six frames are writes.
            const bool write = i % 2 == 1;
            const Bytes reply = controller.receive(write ? frame("[76408]0C") : ReadD100);
            const Bytes intact = write ? Bytes{ACK} : dataReply("00000000");
            if (reply.empty())
                seen += 'd';
            else if (reply == intact)
                seen += '.';
            else if (reply.size() == intact.size())
                seen += 'c';
            else
                seen += '?';
        }
        EXPECT_EQ(seen, c.pattern) << "drop " << c.drop << " corrupt " << c.corrupt;
        EXPECT_EQ(controller.framesHandled(), 6u);
        EXPECT_EQ(controller.writesHandled(), 3u); // a lost reply still did the write
    }
}

TEST(SimControllerFaults, CorruptedReplyFailsItsChecksumOnly)
{
    Controller controller;
    sim::Faults faults;
    faults.corruptEvery = 1;
    controller.setFaults(faults);
    controller.setWord(sim::AreaD, 100, 0x1234);
    // The intact checksum is 8D. The data characters arrive unchanged and just the last checksum
    // digit differs, so a host that compares the sum refuses the reply.
    EXPECT_BYTES(controller.receive(ReadD100), frame("[34120000]8E"));
    // An ACK has no checksum to spoil, so the byte itself is inverted: 0x06 becomes 0xF9. The cast
    // is needed because ~ yields an int.
    EXPECT_BYTES(controller.receive(frame("[76408]0C")), Bytes{uint8_t(~ACK)});
}

TEST(SimControllerFaults, DelayHoldsBackTheReply)
{
    Controller controller;
    sim::Faults faults;
    faults.delayMs = 40;
    controller.setFaults(faults);
    // The delay is spent inside receive(), so the time is taken around the call. Just the lower
    // limit is checked, as a busy machine may take longer.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.receive(ReadD100).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(40));
}

// ---- Memory accessors ----

TEST(SimControllerMemory, UnitsOutsideAnAreaReadZeroAndIgnoreWrites)
{
    Controller controller;
    controller.setWord(sim::AreaD, 8000, 7);  // would be byte 0x4E80
    controller.setBit(sim::AreaX, 264, true); // would be Y bit 0
    controller.setCounter(56, 1);
    controller.setWord(sim::AreaM, 0, 1); // not a word area
    controller.setBit(12, 0, true);
    // Scans the whole memory because a write past the end of one area would land in another area's
    // bytes, as the two notes above show.
    for (unsigned a = 0; a < Controller::MemorySize; ++a)
        ASSERT_EQ(controller.byteAt(a), 0) << a;
    EXPECT_FALSE(controller.bit(sim::AreaY, -1));
    // One address past the end also reads as 0.
    EXPECT_EQ(controller.byteAt(Controller::MemorySize), 0);
}

TEST(SimControllerMemory, CounterWordsAreItsHalves)
{
    Controller controller;
    controller.setCounter(55, 0xDEADBEEF);
    // Words 2 x 55 = 110 and 111 belong to counter 55, the low half first.
    EXPECT_EQ(controller.word(sim::AreaCV32, 110), 0xBEEF);
    EXPECT_EQ(controller.word(sim::AreaCV32, 111), 0xDEAD);
    EXPECT_EQ(controller.byteAt(0x0C00 + 4 * 55), 0xEF);
}

// ---- Address texts, preloads, dump ----

TEST(SimControllerAddresses, TextsRoundTrip)
{
    // X and Y texts are octal, so 17 is 15 and 407 is 4 x 64 + 7 = 263. The other texts are
    // decimal and count from the area's first address, so CV32 255 is index 55.
    const struct
    {
        int area;
        const char *text;
        unsigned index;
    } cases[] = {
        {sim::AreaX, "17", 15},     {sim::AreaY, "407", 263},   {sim::AreaSM, "8000", 0},
        {sim::AreaSD, "8255", 255}, {sim::AreaCV32, "255", 55}, {sim::AreaD, "7999", 7999},
    };
    for (const auto &c : cases) {
        // A start value that no case expects, so an index left unset would show.
        unsigned index = 999;
        EXPECT_TRUE(sim::parseAddress(c.area, c.text, &index)) << c.text;
        EXPECT_EQ(index, c.index) << c.text;
        EXPECT_EQ(sim::addressText(c.area, c.index), c.text);
    }
    // 8 is no octal digit, and octal 410 is 264, one past the last X. The other texts lie outside
    // their area, are not plain numbers or name no area.
    const struct
    {
        int area;
        const char *text;
    } bad[] = {
        {sim::AreaX, "8"},      {sim::AreaX, "410"},  {sim::AreaSM, "7999"},
        {sim::AreaCV32, "256"}, {sim::AreaD, "8000"}, {sim::AreaD, ""},
        {sim::AreaD, "-1"},     {sim::AreaD, "D100"}, {12, "0"},
    };
    for (const auto &c : bad) {
        unsigned index = 0;
        EXPECT_FALSE(sim::parseAddress(c.area, c.text, &index)) << c.area << " " << c.text;
    }
}

TEST(SimControllerPreload, ItemsSetTheirUnits)
{
    std::vector<sim::Preload> items;
    std::string error;
    ASSERT_TRUE(sim::parsePreloads("D:100=4660,X:17=1,SD:8001=65535", &items, &error)) << error;
    // A second call adds to the same list, so the items of several texts are applied in the order
    // given.
    ASSERT_TRUE(sim::parsePreloads("CV32:201=4294967295,M:13=1,M:13=0", &items, &error)) << error;
    Controller controller;
    for (const sim::Preload &item : items)
        sim::applyPreload(controller, item);
    EXPECT_EQ(controller.word(sim::AreaD, 100), 4660);
    EXPECT_TRUE(controller.bit(sim::AreaX, 15));
    EXPECT_EQ(controller.word(sim::AreaSD, 1), 65535);
    EXPECT_EQ(controller.counter(1), 4294967295u);
    EXPECT_FALSE(controller.bit(sim::AreaM, 13)); // the later item wins

    // Covers values one above the limit, an SD address below 8000, missing parts and a trailing
    // comma, which leaves an empty value at the end.
    for (const char *text : {"D:100=65536", "M:13=2", "X:8=1", "SD:100=1", "DD:1=1", "D:100",
                             "D100=1", "D:100=", "D:100=1,", "D:100=x", "CV32:200=4294967296"}) {
        std::vector<sim::Preload> rejected;
        EXPECT_FALSE(sim::parsePreloads(text, &rejected, &error)) << text;
    }
}

TEST(SimControllerPreload, BareValuesContinueAtTheNextAddress)
{
    std::vector<sim::Preload> items;
    std::string error;
    // A comma either continues the last address with a bare value or starts a new item. The text
    // gives 3 + 3 + 2 + 1 + 1 = 10 items, and each continued value has become an item of its own.
    ASSERT_TRUE(sim::parsePreloads("D:100=7,65535,300,X:6=1,0,1,CV32:254=70000,4294967295,"
                                   "SD:8255=9,M:13=1",
                                   &items, &error))
        << error;
    ASSERT_EQ(items.size(), 10u);
    Controller controller;
    for (const sim::Preload &item : items)
        sim::applyPreload(controller, item);
    EXPECT_EQ(controller.word(sim::AreaD, 100), 7);
    EXPECT_EQ(controller.word(sim::AreaD, 101), 65535);
    EXPECT_EQ(controller.word(sim::AreaD, 102), 300);
    // The D values end where the X item begins, so the next word stays 0.
    EXPECT_EQ(controller.word(sim::AreaD, 103), 0);
    // X counts in octal: 6, 7, 10
    EXPECT_TRUE(controller.bit(sim::AreaX, 6));
    EXPECT_FALSE(controller.bit(sim::AreaX, 7));
    EXPECT_TRUE(controller.bit(sim::AreaX, 8));
    // The dump uses octal texts too: bit 8 is listed as "10", and bit 7, which is 0, is left out.
    EXPECT_EQ(sim::memoryJson(controller).find("\"X\":{\"6\":1,\"10\":1}") != std::string::npos,
              true)
        << sim::memoryJson(controller);
    EXPECT_EQ(controller.counter(54), 70000u);
    EXPECT_EQ(controller.counter(55), 4294967295u);
    EXPECT_EQ(controller.word(sim::AreaSD, 255), 9);
    EXPECT_TRUE(controller.bit(sim::AreaM, 13));
}

// Each message says what is wrong and what is allowed, as the host's do.
TEST(SimControllerPreload, MessagesNameTheReasonAndTheRange)
{
    // Running past the end is reported with the first address and the number of units in the whole
    // list: D:7998 with three values would need 7998, 7999 and 8000.
    const struct
    {
        const char *text;
        const char *message;
    } cases[] = {
        {"X:8=1", "invalid address '8' for area X (addresses 0 to 407 (octal))"},
        {"SM:7999=1", "invalid address '7999' for area SM (addresses 8000 to 8319)"},
        {"CV32:256=1", "invalid address '256' for area CV32 (addresses 200 to 255)"},
        {"D:1a=1", "invalid address '1a' for area D (addresses 0 to 7999)"},
        {"DD:1=1", "unknown area 'DD' (areas: X, Y, M, SM, S, T, C, D, SD, TV, CV, CV32)"},
        {"D:100=65536", "invalid value '65536' for area D (0 to 65535)"},
        {"M:13=2", "invalid value '2' for area M (0 to 1)"},
        {"CV32:200=4294967296", "invalid value '4294967296' for area CV32 (0 to 4294967295)"},
        {"D:100=1,", "invalid value '' for area D (0 to 65535)"},
        {"D:100=1,,2", "invalid value '' for area D (0 to 65535)"},
        {"D:100=1,x", "invalid value 'x' for area D (0 to 65535)"},
        {"M:1=1,2", "invalid value '2' for area M (0 to 1)"},
        {"D100=1", "'D100=1' is not AREA:ADDRESS=VALUE"},
        {"7,8", "value '7' follows no AREA:ADDRESS=VALUE"},
        {"", "value '' follows no AREA:ADDRESS=VALUE"},
        {"D:7998=1,2,3", "D:7998 with 3 unit(s) runs past the end of area D (addresses 0 to 7999)"},
        {"X:406=1,1,1",
         "X:406 with 3 unit(s) runs past the end of area X (addresses 0 to 407 (octal))"},
        {"CV32:255=1,2",
         "CV32:255 with 2 unit(s) runs past the end of area CV32 (addresses 200 to 255)"},
    };
    for (const auto &c : cases) {
        // One item is there from the start. Texts such as "D:100=1,x" begin with a good value, so
        // a parser that stored items before it met the fault would change the size.
        std::vector<sim::Preload> items(1, sim::Preload{sim::AreaD, 1, 1});
        std::string error;
        EXPECT_FALSE(sim::parsePreloads(c.text, &items, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
        EXPECT_EQ(items.size(), 1u) << c.text << ": a refused text adds nothing";
    }
}

TEST(SimControllerDump, ListsNonZeroUnitsByAddressText)
{
    Controller controller;
    // Areas without a non-zero unit are left out, so an empty memory gives an empty object.
    EXPECT_EQ(sim::memoryJson(controller), "{}");
    controller.setWord(sim::AreaD, 100, 4660);
    controller.setWord(sim::AreaD, 101, 43981);
    controller.setBit(sim::AreaM, 13, true);
    controller.setCounter(0, 70000);
    controller.setBit(sim::AreaX, 15, true);
    controller.setWord(sim::AreaSD, 0, 1);
    // X 17 (bit 15) is also S bit 1039: overlapping areas both list the byte they share
    EXPECT_EQ(sim::memoryJson(controller),
              "{\"X\":{\"17\":1},\"M\":{\"13\":1},\"S\":{\"1039\":1},"
              "\"D\":{\"100\":4660,\"101\":43981},\"SD\":{\"8000\":1},\"CV32\":{\"200\":70000}}");
}

TEST(SimControllerDump, FileIsReplacedWhole)
{
    namespace fs = std::filesystem;
    // The random suffix keeps runs at the same time from sharing a directory.
    const fs::path directory =
        fs::temp_directory_path() / ("sim_dump_" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directory(directory));
    const std::string path = (directory / "memory.json").string();
    std::string error;
    ASSERT_TRUE(sim::writeFileAtomically(path, "{\"D\":{\"1\":2}}", &error)) << error;
    // The second text is shorter than the first, so any remainder of the old contents would show
    // in the comparison.
    ASSERT_TRUE(sim::writeFileAtomically(path, "{}", &error)) << error;
    {
        // The stream lives in a block of its own and is closed before the directory is removed.
        std::ifstream in(path);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::string contents((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        EXPECT_EQ(contents, "{}");
    }
    // The directory "none" does not exist, so no file can be created there.
    const std::string missing = (directory / "none" / "x.json").string();
    EXPECT_FALSE(sim::writeFileAtomically(missing, "{}", &error));
    // the file asked for, not the temporary beside it
    EXPECT_EQ(error, "cannot write " + missing + ": No such file or directory");
    // With an error code remove_all() does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

TEST(SimControllerPacing, CharacterTimeCountsEveryBit)
{
    // A character is a start bit, the data bits, a parity bit unless the letter is N, and the stop
    // bits: 8E2 is 1 + 8 + 1 + 2 = 12. At 9600 baud ten bits take 1041666.67 ns, expected here as
    // 1041667.
    const struct
    {
        const char *text;
        int bits;
        long long ns9600;
    } cases[] = {
        {"7E1", 10, 1041667},
        {"8N1", 10, 1041667},
        {"8E2", 12, 1250000},
        {"7N1", 9, 937500},
    };
    for (const auto &c : cases) {
        sim::LineFormat format;
        ASSERT_TRUE(sim::parseLineFormat(c.text, &format)) << c.text;
        EXPECT_EQ(sim::bitsPerCharacter(format), c.bits) << c.text;
        const sim::LinePacer pacer(9600, format);
        EXPECT_EQ(
            std::chrono::duration_cast<std::chrono::nanoseconds>(pacer.characterTime()).count(),
            c.ns9600)
            << c.text;
        const sim::Clock::time_point t0;
        // Eleven characters arrive after exactly eleven character times; the start time itself
        // does not matter, as just the difference is compared.
        EXPECT_EQ(pacer.arrivalOf(t0, 11) - t0, 11 * pacer.characterTime());
    }
    sim::LineFormat format;
    // The whole text must match, so a trailing space is refused as well.
    for (const char *text : {"", "9N1", "7X1", "7E3", "7E1 "})
        EXPECT_FALSE(sim::parseLineFormat(text, &format)) << text;
    // A pacer built without a rate is switched off.
    EXPECT_FALSE(sim::LinePacer().enabled());
}

} // namespace

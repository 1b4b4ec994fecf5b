/*
 * Checks the two steps that turn a controller's reply into register values. First validateReply
 * judges length, framing and checksum; then decodeReply converts the hex characters into units of
 * the image, led by the request head's area, start, dataOffset and dataChars. The second step does
 * not check the sum itself, so several tests hand it replies without one. readHead builds the
 * head, framed, afterStx and dataReply build the replies, and the results are read straight from
 * the image through imageByte, imageWord and imageCounter.
 */
#include "driver/areas.h"
#include "link/frame_encoding.h"
#include "link/reply_decoding.h"
#include "tests/support/test_values.h"
#include "tests/support/replies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace brenlow;

namespace {

// A reply written with "<" for STX and ">" for ETX.
QByteArray framed(const char *t)
{
    // Reads up to the first NUL, and every "<" or ">" in the text is replaced, so neither can
    // appear as data. Use afterStx for such bytes.
    QByteArray b(t);
    b.replace('<', Stx);
    b.replace('>', Etx);
    return b;
}

// Leaves the characters as they are, which the test over all 256 byte values needs: there '<' and
// '>' must arrive as data.
QByteArray afterStx(const QByteArray &chars)
{
    return QByteArray(1, Stx) + chars;
}

// start counts in units of the area, bits for M and words for D, while dataChars counts hex
// characters: 8 make two words. The default dataOffset of 1 steps over STX.
FrameRecord readHead(int areaType, int start, int dataChars, int dataOffset = 1)
{
    FrameRecord f;
    f.var.areaType = areaType;
    f.var.start = start;
    f.dataOffset = dataOffset;
    f.dataChars = dataChars;
    return f;
}

// "<12>66" of which the array holds only the first five bytes.
const char cutReply[] = "\x02"
                        "12\x03"
                        "66";

struct Validation
{
    const char *what;
    QByteArray reply;
    // Handed over separately from the array and may be smaller or larger than it, or negative.
    int length;
    ReplyKind expected;
};

class ReplyDecodingValidation : public ::testing::TestWithParam<Validation>
{};

TEST_P(ReplyDecodingValidation, JudgesFramingAndChecksum)
{
    const Validation &c = GetParam();
    EXPECT_EQ(validateReply(c.reply, c.length), c.expected) << c.what;
}

// The checksum is the low byte of the sum over the data characters and ETX, without STX, as two
// upper-case hex digits. For "12" that is 0x31 + 0x32 + 0x03 = 0x66. For "3412CDAB" the characters
// give 0x1D4 and ETX makes it 0x1D7, hence D7; D4 is the sum with ETX left out. The shortest data
// reply is six bytes: STX, two characters, ETX and two digits.
INSTANTIATE_TEST_SUITE_P(
    ReplyDecoding, ReplyDecodingValidation,
    ::testing::Values(
        Validation{"ACK", QByteArray(1, Ack), 1, ReplyAck},
        Validation{"length 1 looks at byte 0 only", QByteArray("\x06\x02", 2), 1, ReplyAck},
        Validation{"two ACKs", QByteArray(2, Ack), 2, ReplyInvalid},
        Validation{"no data characters, right sum", framed("<>03"), 4, ReplyInvalid},
        Validation{"five bytes", framed("<3>36"), 5, ReplyInvalid},
        Validation{"shortest data reply", framed("<12>66"), 6, ReplyData},
        Validation{"words 3412CDAB", framed("<3412CDAB>D7"), 12, ReplyData},
        Validation{"sum without ETX", framed("<3412CDAB>D4"), 12, ReplyInvalid},
        Validation{"lower-case checksum", framed("<3412CDAB>d7"), 12, ReplyInvalid},
        Validation{"digits swapped", framed("<3412CDAB>7D"), 12, ReplyInvalid},
        Validation{"ETX one early", framed("<3412CDAB>D7X"), 13, ReplyInvalid},
        Validation{"ETX one late", framed("<3412CDAB>7"), 11, ReplyInvalid},
        Validation{"no STX", framed(">3412CDAB>D7"), 12, ReplyInvalid},
        Validation{"judged by length, not the array", framed("<3412CDAB>D7junk"), 12, ReplyData},
        Validation{"length beyond the array", framed("<3412CDAB>D7"), 13, ReplyInvalid},
        Validation{"ACK length beyond an empty array", QByteArray(), 1, ReplyInvalid},
        Validation{"good reply cut short by the array", QByteArray::fromRawData(cutReply, 5), 6,
                   ReplyInvalid},
        Validation{"length 0", framed("<12>66"), 0, ReplyInvalid},
        Validation{"negative length", framed("<12>66"), -6, ReplyInvalid},
        Validation{"bytes summed unsigned", framed("<\xFF\xFF>01"), 6, ReplyData}));

TEST(ReplyDecoding, OnlyTheAckByteIsAOneByteReply)
{
    // Goes through all 256 values, so bytes above 0x7F, which are negative where char is signed,
    // are covered too.
    for (int b = 0; b < 256; ++b) {
        const QByteArray reply(1, char(b));
        EXPECT_EQ(validateReply(reply, 1), b == Ack ? ReplyAck : ReplyInvalid) << b;
    }
}

TEST(ReplyDecoding, HexNibbleFollowsItsTable)
{
    // The nibble is returned unmasked: up to '?' it is c - 0x30, from 'A' on c - 55, so 'G' gives
    // 16, 'a' 42 and 0xFF 200. Callers have to cut it to four bits. '@' and everything below '0'
    // give 0.
    const struct
    {
        int c;
        int nibble;
    } table[] = {
        {-1, 0},  {0x00, 0}, {0x2F, 0}, {'0', 0},  {'9', 9},  {':', 10}, {'?', 15},
        {'@', 0}, {'A', 10}, {'F', 15}, {'G', 16}, {'a', 42}, {'f', 47}, {0xFF, 200},
    };
    for (const auto &row : table)
        EXPECT_EQ(hexNibble(row.c), row.nibble) << row.c;
}

class ReplyDecodingTest : public ::testing::Test
{
protected:
    // Decodes without validating first, so a test can pair a head with a reply that does not match
    // it.
    void decode(const FrameRecord &head, const QByteArray &reply)
    {
        decodeReply(*image, head, reply);
    }

    std::unique_ptr<RegisterImage> image{new RegisterImage};
};

TEST_F(ReplyDecodingTest, WorkedReplies)
{
    const QByteArray words = framed("<3412CDAB>D7");
    ASSERT_EQ(validateReply(words, words.size()), ReplyData);
    decode(readHead(AreaD, 100, 8), words);
    // Words arrive low byte first: "34" is the low byte and "12" the high one, which makes 0x1234.
    EXPECT_EQ(imageWord(*image, AreaD, 100), 0x1234);
    EXPECT_EQ(imageWord(*image, AreaD, 101), 0xABCD);

    const QByteArray bits = framed("<A501>DA");
    ASSERT_EQ(validateReply(bits, bits.size()), ReplyData);
    // Start 16 is a bit position, so the first data byte goes to byte 16 / 8 = 2.
    decode(readHead(AreaM, 16, 4), bits);
    EXPECT_EQ(imageByte(*image, AreaM, 2), 0xA5);
    EXPECT_EQ(imageByte(*image, AreaM, 3), 0x01);

    const QByteArray counter = framed("<78563412>A7");
    ASSERT_EQ(validateReply(counter, counter.size()), ReplyData);
    decode(readHead(AreaCV32, 0, 8), counter);
    // Four bytes, least significant first: 78 56 34 12 becomes 0x12345678.
    EXPECT_EQ(imageCounter(*image, AreaCV32, 0), 0x12345678u);
}

TEST_F(ReplyDecodingTest, EveryAreaLandsInItsOwnStore)
{
    decode(readHead(AreaX, 8, 2), dataReply("81"));
    // Bit 312 is byte 39, the last of SM's 40 bytes. Several starts here sit at an area's last
    // unit, where a wrong offset would spill into its neighbour.
    decode(readHead(AreaSM, 312, 2), dataReply("7E"));
    decode(readHead(AreaC, 0, 2), dataReply("FF"));
    decode(readHead(AreaSD, 255, 4), dataReply("0100"));
    decode(readHead(AreaTV, 0, 4), dataReply("FFFF"));
    decode(readHead(AreaCV, 199, 4), dataReply("0201"));
    decode(readHead(AreaCV32, 55, 8), dataReply("01000080"));
    EXPECT_EQ(imageByte(*image, AreaX, 1), 0x81);
    EXPECT_EQ(imageByte(*image, AreaSM, 39), 0x7E);
    EXPECT_EQ(imageByte(*image, AreaC, 0), 0xFF);
    EXPECT_EQ(imageWord(*image, AreaSD, 255), 0x0001);
    EXPECT_EQ(imageWord(*image, AreaTV, 0), 0xFFFF);
    EXPECT_EQ(imageWord(*image, AreaCV, 199), 0x0102);
    EXPECT_EQ(imageCounter(*image, AreaCV32, 55), 0x80000001u);
    EXPECT_EQ(imageByte(*image, AreaY, 1), 0);
    EXPECT_EQ(imageWord(*image, AreaD, 0), 0);
}

TEST_F(ReplyDecodingTest, LowerCaseDataDecodesLikeUpperCase)
{
    // hexNibble gives 44 for 'c', which is 0x2C; only the low four bits may count, or the excess
    // would spill into the neighbouring digit.
    decode(readHead(AreaD, 0, 8), framed("<3412cdab>"));
    EXPECT_EQ(imageWord(*image, AreaD, 1), 0xABCD);
    decode(readHead(AreaCV32, 1, 8), framed("<efbeadde>"));
    EXPECT_EQ(imageCounter(*image, AreaCV32, 1), 0xDEADBEEFu);
}

TEST_F(ReplyDecodingTest, CharactersOfAPartialUnitAreIgnored)
{
    // A marker in the byte after the expected ones, which shows whether the odd character was
    // stored.
    imageByte(*image, AreaM, 2) = 0x77;
    decode(readHead(AreaM, 0, 5), framed("<A5017F>"));
    EXPECT_EQ(imageByte(*image, AreaM, 0), 0xA5);
    EXPECT_EQ(imageByte(*image, AreaM, 1), 0x01);
    EXPECT_EQ(imageByte(*image, AreaM, 2), 0x77);

    imageWord(*image, AreaD, 1) = 0x7777;
    // Seven characters hold one word of four and three left over, so word 1 keeps its marker
    // although the reply has all eight.
    decode(readHead(AreaD, 0, 7), framed("<3412CDAB>"));
    EXPECT_EQ(imageWord(*image, AreaD, 0), 0x1234);
    EXPECT_EQ(imageWord(*image, AreaD, 1), 0x7777);
}

TEST_F(ReplyDecodingTest, ShortReplyStoresOnlyTheUnitsItHolds)
{
    imageWord(*image, AreaD, 1) = 0x7777;
    // The head asks for eight characters but the reply holds seven after STX. The second word is
    // left out entirely and not stored by half.
    decode(readHead(AreaD, 0, 8), framed("<3412CDA"));
    EXPECT_EQ(imageWord(*image, AreaD, 0), 0x1234);
    EXPECT_EQ(imageWord(*image, AreaD, 1), 0x7777);
    // No ETX is needed here: once the characters of a unit are present, it is stored.
    decode(readHead(AreaD, 0, 8), framed("<3412CDAB"));
    EXPECT_EQ(imageWord(*image, AreaD, 1), 0xABCD);

    imageCounter(*image, AreaCV32, 0) = 7;
    // A counter takes eight characters, so seven store nothing and the old value stays.
    decode(readHead(AreaCV32, 0, 8), framed("<7856341"));
    EXPECT_EQ(imageCounter(*image, AreaCV32, 0), 7u);
}

TEST_F(ReplyDecodingTest, DataStartsAtTheFramesOffset)
{
    // Offset 2 skips STX and the byte behind it, so decoding begins at "3412".
    decode(readHead(AreaD, 0, 4, 2), framed("<>3412"));
    EXPECT_EQ(imageWord(*image, AreaD, 0), 0x1234);
}

TEST_F(ReplyDecodingTest, UnitsOutsideTheAreaAreSkipped)
{
    decode(readHead(AreaD, 7999, 8), dataReply("3412CDAB"));
    EXPECT_EQ(imageWord(*image, AreaD, 7999), 0x1234);
    EXPECT_EQ(imageWord(*image, AreaSD, 0), 0) << "the word after D's last is not D's";

    // Start -16 is two bytes before the area. 11 and 22 fall there and are skipped, but they still
    // use up their characters, so 33 lands in byte 0.
    decode(readHead(AreaM, -16, 8), dataReply("11223344"));
    EXPECT_EQ(imageByte(*image, AreaM, 0), 0x33) << "the bytes from position 0 on are stored";
    EXPECT_EQ(imageByte(*image, AreaM, 1), 0x44);

    decode(readHead(AreaCV32, 55, 16), dataReply("0100000002000000"));
    EXPECT_EQ(imageCounter(*image, AreaCV32, 55), 1u);
    decode(readHead(AreaCV32, 56, 8), dataReply("02000000"));
    EXPECT_EQ(imageCounter(*image, AreaCV32, 55), 1u);

    // Bit 264 is byte 33, one past X's 33 bytes and the place where Y begins.
    decode(readHead(AreaX, 264, 2), dataReply("FF"));
    EXPECT_EQ(imageByte(*image, AreaY, 0), 0) << "X ends at byte 32";
}

TEST_F(ReplyDecodingTest, UnknownAreaStoresNothing)
{
    const RegisterImage fresh;
    for (int t : {-1, 12, 1000}) {
        decode(readHead(t, 0, 8), dataReply("FFFFFFFF"));
        // Compares the entire image with an untouched one, since an unknown area has no store of
        // its own to look at.
        EXPECT_EQ(memcmp(image.get(), &fresh, sizeof fresh), 0) << t;
    }
}

// The nibble of a character by its table; bytes 128 to 255 count as c − 55.
int tableNibble(int c)
{
    // '@' lies between the two ranges and has to be singled out, as c - 55 would give 9.
    if (c < 0x30 || c == 0x40)
        return 0;
    return (c < 0x40 ? c - 0x30 : c - 55) & 0xF;
}

TEST_F(ReplyDecodingTest, EveryByteValueDecodesByTheNibbleTable)
{
    for (int c = 0; c < 256; ++c) {
        // The pattern is c, 0, c, 1, so the first byte is nibble and 0, the second nibble and 1.
        // For 'A' the text "A0A1" gives the word 0xA1A0, and the differing low digits reveal
        // swapped bytes.
        const QByteArray chars = QByteArray(1, char(c)) + "0" + QByteArray(1, char(c)) + "1";
        decode(readHead(AreaM, 0, 2), afterStx(chars.left(2)));
        ASSERT_EQ(int(imageByte(*image, AreaM, 0)), tableNibble(c) << 4) << c;

        decode(readHead(AreaD, 0, 4), afterStx(chars));
        ASSERT_EQ(int(imageWord(*image, AreaD, 0)),
                  tableNibble(c) << 12 | 0x100 | tableNibble(c) << 4)
            << c;

        // In a counter, bytes above 0x7F read as 0.
        decode(readHead(AreaCV32, 0, 8), afterStx(chars + chars));
        const quint32 n = c < 0x80 ? quint32(tableNibble(c)) : 0;
        // The same four characters are sent twice, so both halves of the counter must equal this
        // value.
        const quint32 pair = n << 12 | 0x100 | n << 4;
        ASSERT_EQ(imageCounter(*image, AreaCV32, 0), pair << 16 | pair) << c;
    }
}

// Hostile heads and replies: nothing is read beyond the reply (each reply is
// an exact heap buffer) and nothing is written outside the head's own area.
TEST(ReplyDecoding, HostileInputsStayInsideTheReplyAndTheArea)
{
    const int starts[] = {-2147483647 - 1, -9, -1, 0, 7, 255, 7999, 8000, 2147483647};
    const int offsets[] = {-2147483647 - 1, -1, 0, 1, 999, 2147483647};
    const int charCounts[] = {-2147483647 - 1, -1, 0, 1, 7, 8, 9, 4000, 2147483647};
    // Exact heap buffers let a memory checker catch a read one byte past the reply. The list of
    // replies below points into them without copying, so they must be filled first and outlive it.
    std::vector<std::vector<char>> buffers;
    for (int size : {1, 5, 13, 1000})
        buffers.push_back(std::vector<char>(size_t(size), 'F'));
    QList<QByteArray> replies;
    replies.append(QByteArray());
    for (const std::vector<char> &b : buffers)
        replies.append(QByteArray::fromRawData(b.data(), int(b.size())));

    for (int t = -1; t <= AreaTypeCount; ++t) {
        const RegisterImage fresh;
        std::unique_ptr<RegisterImage> hit(new RegisterImage);
        for (const QByteArray &reply : replies) {
            // Results are not compared here; the calls only exercise lengths just below, at and
            // beyond the end of the reply.
            for (int length :
                 {-1, 0, 1, 6, reply.size() - 1, reply.size(), reply.size() + 1, 2147483647})
                validateReply(reply, length);
            for (int start : starts) {
                for (int offset : offsets) {
                    // The hits for one area pile up in the same image, which is compared once
                    // after all combinations have run.
                    for (int chars : charCounts)
                        decodeReply(*hit, readHead(t, start, chars, offset), reply);
                }
            }
        }
        const char *raw = reinterpret_cast<const char *>(hit.get());
        const std::pair<const char *, size_t> own = storeBytes(*hit, t);
        for (size_t i = 0; i < sizeof(RegisterImage); ++i) {
            const char *at = raw + i;
            const bool inside = own.first && at >= own.first && at < own.first + own.second;
            if (!inside) {
                ASSERT_EQ(raw[i], reinterpret_cast<const char *>(&fresh)[i])
                    << "area " << t << " wrote byte " << i << " of the image";
            }
        }
        // Buffers full of 'F' decode to nonzero units, so an area still at zero would mean that
        // nothing had been stored.
        if (own.first) {
            EXPECT_NE(QByteArray(own.first, int(own.second)), QByteArray(int(own.second), '\0'))
                << "the units inside area " << t << " were stored";
        }
    }
}

} // namespace

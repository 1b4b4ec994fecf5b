// The host's frame decoder on the protocol's worked frames, written from
// the frames themselves and not from the driver's encoder.
#include "host/trace/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::FrameDecoder;

// An ASCII frame around body: STX, body, ETX, and the checksum of body and ETX.
QByteArray ascii(const std::string &body)
{
    // The body goes through c_str(), so it would end at a zero byte; the bodies here are plain
    // text. For "010C804" the characters and ETX sum to 0x173, and the frame ends in "73".
    QByteArray frame = QByteArray(1, '\x02') + QByteArray(body.c_str()) + '\x03';
    int sum = 0;
    // Starts past STX, which the checksum leaves out. Without quint8 a byte from 0x80 up would
    // count as negative where char is signed.
    for (int i = 1; i < frame.size(); ++i)
        sum += quint8(frame.at(i));
    // Padding keeps two digits when the low byte is under 0x10. Upper case matters: the decoder
    // takes "d7" for a wrong checksum where the sum is D7.
    return frame + QByteArray::number(sum & 0xFF, 16).rightJustified(2, '0').toUpper();
}

// Adds no framing or checksum, so a case can give a frame that is cut short or carries a wrong
// sum.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// As std::string the result compares by content with a const char * and prints readably when a
// case fails.
std::string text(const QString &s)
{
    return s.toStdString();
}

struct RequestCase
{
    QByteArray frame;
    const char *decoded;
};

TEST(FrameDecoderTest, RequestsNameTheirUnitsInTheAreasOwnText)
{
    // Read and write addresses go high byte first: 10C8 is D 100, two bytes a word above 0x1000.
    // Data and the addresses of force commands go low byte first: 3412 is 0x1234, or 4660, and
    // 6408 is 0x0864. X and Y are numbered in octal, so two bytes from X 10 end at X 27. A
    // forwarded frame is binary: its first byte is its whole length, 0x16 for 22 bytes, and its
    // last the sum of those before it.
    const RequestCase cases[] = {
        {hex("02 30 31 30 43 38 30 34 03 37 33"), "read D 100-101: 2 words"},
        {hex("02 30 30 31 30 30 30 32 03 35 36"), "read M 0-15: 2 bytes (16 bits)"},
        {hex("02 30 30 43 30 30 30 34 03 36 41"), "read CV32 200: 1 counter"},
        {hex("02 31 31 30 43 38 30 32 33 34 31 32 03 33 43"), "write D 100 = 4660"},
        {hex("02 37 36 34 30 38 03 30 43"), "force M 100 on"},
        {hex("02 38 30 38 30 35 03 30 38"), "force Y 10 off"},
        {ascii("10A0A02CDAB"), "write CV 5 = 43981"},
        {ascii("10C0404A0860100"), "write CV32 201 = 100000"},
        {ascii("0008102"), "read X 10-27: 2 bytes (16 bits) (or S 1032)"},
        // Memory that two areas share is named by the nearer one, the other beside it.
        {ascii("001C001"), "read C 0-7: 1 byte (8 bits) (or M 1536)"},
        {ascii("0E00002"), "read 2 bytes at byte address 0xe000 (no area)"},
        {ascii("010C8"), "bad frame: no address and byte count"},
        {ascii("010C80400"), "bad frame: a read with 2 characters after the byte count"},
        {ascii("110C80212"), "bad frame: a write of 2 bytes with 2 data characters"},
        {ascii("9"), "unknown command '9'"},
        {hex("02 30 31 30 43 38 30 34 03 37 34"),
         "read D 100-101: 2 words, checksum error (carries 74, the bytes sum to 73)"},
        {hex("02 30 31 30 43 38 30 34"), "unfinished frame: no ETX"},
        {hex("16 00 00 02 01 00 07 00 00 00 64 00 02 00 00 00 00 00 00 00 00 86"),
         "forwarded read D 100-101: 2 words (tag 0, node 2, station 1)"},
        {hex("18 05 01 02 01 00 07 00 00 00 64 00 01 00 00 00 00 00 00 00 00 34 12 D3"),
         "forwarded write D 100 = 4660 (tag 5, node 2, station 1)"},
        {hex("16 00 00 02 01 00 02 00 00 00 60 00 02 00 00 00 00 00 00 00 00 7D"),
         "forwarded read M 96-111: 2 bytes (16 bits) (tag 0, node 2, station 1)"},
        {hex("16 00 00 02 01 00 07 00 00 00 64 00 02 00 00 00 00 00 00 00 00 87"),
         "forwarded read D 100-101: 2 words (tag 0, node 2, station 1), checksum error "
         "(carries 87, the bytes sum to 86)"},
    };
    for (const RequestCase &c : cases) {
        // A decoder remembers its last request, so each case gets a new one.
        FrameDecoder decoder;
        EXPECT_EQ(text(decoder.request(c.frame)), c.decoded) << c.frame.toHex().constData();
    }
}

struct ReplyCase
{
    QByteArray request;
    QByteArray reply;
    const char *decoded;
};

TEST(FrameDecoderTest, RepliesAreReadByTheRequestBeforeThem)
{
    // Four bytes come back as 8 hex characters; with STX, ETX and two checksum digits that makes
    // the 12 wanted below.
    const QByteArray readD = ascii("010C804");
    // Address 0102 is two bytes into M, hence M 16. Bits print lowest first, so 01 reads 10000000.
    const QByteArray readM16 = ascii("0010202");
    const ReplyCase cases[] = {
        {readD, ascii("3412CDAB"), "D 100-101 = 4660 43981"},
        {readD, hex("02 33 34 31 32 43 44 41 42 03 44 37"), "D 100-101 = 4660 43981"},
        {readD, ascii("3412cdab"), "D 100-101 = 4660 43981"},
        // The sum covers ETX: D4 is the sum of the data characters alone.
        {readD,
         QByteArray("\x02"
                    "3412CDAB\x03"
                    "D4"),
         "checksum error (carries D4, the bytes sum to D7): D 100-101 = 4660 43981"},
        {readD,
         QByteArray("\x02"
                    "3412CDAB\x03"
                    "d7"),
         "checksum error (carries d7, the bytes sum to D7): D 100-101 = 4660 43981"},
        {readM16, ascii("A501"), "M 16-31 = 10100101 10000000"},
        {ascii("00C0004"), ascii("78563412"), "CV32 200 = 305419896"},
        {readD, QByteArray(), "no reply (wanted 12)"},
        {readD, QByteArray("\x15"), "NAK"},
        {readD, QByteArray("\x06"), "bad length: 1 byte, wanted 12: ACK"},
        {readD, ascii("3412"), "bad length: 8 bytes, wanted 12: D 100 = 4660"},
        {readD, ascii("3412CDAB") + "0",
         "bad length: 13 bytes, wanted 12: bad reply: "
         "3 bytes after ETX, not the 2 of the checksum"},
        {readD, QByteArray("\xff\xfe", 2),
         "bad length: 2 bytes, wanted 12: bad reply: 2 bytes "
         "that start no frame"},
        {ascii("110C8023412"), QByteArray("\x06"), "ACK"},
        {ascii("110C8023412"), ascii("00"), "bad length: 6 bytes, wanted 1: data reply of 1 bytes"},
    };
    for (const ReplyCase &c : cases) {
        FrameDecoder decoder;
        // Called for what it leaves in the decoder: the area, address and length by which the
        // reply is read. The text it returns is covered by the test above.
        decoder.request(c.request);
        EXPECT_EQ(text(decoder.reply(c.reply)), c.decoded) << c.reply.toHex().constData();
    }
}

TEST(FrameDecoderTest, AReplyBeforeAnyRequestIsSaidToBeSo)
{
    FrameDecoder decoder;
    // With no request there is no length to check against, so the empty reply below names none
    // wanted.
    EXPECT_EQ(text(decoder.reply(QByteArray("\x06"))), "ACK (to no request)");
    EXPECT_EQ(text(decoder.reply(QByteArray())), "no reply");
}

} // namespace

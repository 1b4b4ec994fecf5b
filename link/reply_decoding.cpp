#include "link/reply_decoding.h"

#include "driver/areas.h"
#include "link/frame_encoding.h"

#include <algorithm>

namespace brenlow {

namespace {

// The units i of a reply that decoding stores: those whose `width` characters
// from dataOffset + width·i lie inside the reply, and whose position base + i
// lies inside an area of `capacity` units.
UnitRange unitsToStore(const QByteArray &reply, const FrameRecord &head, int width, qint64 base,
                       int capacity)
{
    const qint64 offset = head.dataOffset;
    const qint64 held = std::min<qint64>(head.dataChars / width, (reply.size() - offset) / width);
    UnitRange units = unitsInside(base, held, capacity);
    if (offset < 0)
        units.first = std::max(units.first, (-offset + width - 1) / width);
    return units;
}

// Only the low 4 bits of a character's hexNibble count.
quint32 nibble(char c)
{
    return quint32(hexNibble(quint8(c))) & 0xF;
}

quint32 byteOf(const char *chars)
{
    return nibble(chars[0]) << 4 | nibble(chars[1]);
}

// In a counter, characters above 0x7F read as 0.
quint32 counterNibble(char c)
{
    return quint8(c) > 0x7F ? 0 : nibble(c);
}

quint32 counterByteOf(const char *chars)
{
    return counterNibble(chars[0]) << 4 | counterNibble(chars[1]);
}

void decodeBits(const QByteArray &reply, const FrameRecord &head, quint8 *store, int bytes)
{
    // Reply bytes land whole, from the byte that holds bit `start`.
    const qint64 base = head.var.start / 8;
    const UnitRange span = unitsToStore(reply, head, 2, base, bytes);
    for (qint64 i = span.first; i < span.end; ++i) {
        const char *chars = reply.constData() + (head.dataOffset + 2 * i);
        store[base + i] = quint8(byteOf(chars));
    }
}

void decodeWords(const QByteArray &reply, const FrameRecord &head, quint16 *store, int words)
{
    const qint64 base = head.var.start;
    const UnitRange span = unitsToStore(reply, head, 4, base, words);
    for (qint64 i = span.first; i < span.end; ++i) {
        const char *chars = reply.constData() + (head.dataOffset + 4 * i);
        store[base + i] = quint16(byteOf(chars) | byteOf(chars + 2) << 8);
    }
}

void decodeDwords(const QByteArray &reply, const FrameRecord &head, quint32 *store, int counters)
{
    const qint64 base = head.var.start;
    const UnitRange span = unitsToStore(reply, head, 8, base, counters);
    for (qint64 i = span.first; i < span.end; ++i) {
        const char *chars = reply.constData() + (head.dataOffset + 8 * i);
        store[base + i] = counterByteOf(chars) | counterByteOf(chars + 2) << 8
            | counterByteOf(chars + 4) << 16 | counterByteOf(chars + 6) << 24;
    }
}

} // namespace

ReplyKind validateReply(const QByteArray &reply, int length)
{
    if (length > reply.size())
        return ReplyInvalid;
    if (length == 1)
        return reply.at(0) == Ack ? ReplyAck : ReplyInvalid;
    // The shortest data reply holds two data characters.
    if (length <= 5)
        return ReplyInvalid;
    const char *bytes = reply.constData();
    if (bytes[0] != Stx || bytes[length - 3] != Etx)
        return ReplyInvalid;
    // The sum runs from the first data character through ETX; like every
    // byteSum it counts its bytes in 16 bits.
    const quint32 sum = byteSum(bytes + 1, quint16(length - 3));
    const bool sumMatches = bytes[length - 2] == hexDigit(int((sum >> 4) & 0xF))
        && bytes[length - 1] == hexDigit(int(sum & 0xF));
    return sumMatches ? ReplyData : ReplyInvalid;
}

int hexNibble(int c)
{
    if (c < '0' || c == 0x40)
        return 0;
    if (c < 0x40)
        return c - '0'; // "0" to "9", then ":" to "?" as 10 to 15
    return c - 55;      // "A" to "F" as 10 to 15
}

void decodeReply(RegisterImage &image, const FrameRecord &head, const QByteArray &reply)
{
    const int areaType = head.var.areaType;
    if (isBitArea(areaType)) {
        int bytes = 0;
        quint8 *store = bitStore(image, areaType, &bytes);
        decodeBits(reply, head, store, bytes);
    } else if (areaType == AreaCV32) {
        decodeDwords(reply, head, image.cv32, int(sizeof image.cv32 / sizeof image.cv32[0]));
    } else if (isWordArea(areaType)) {
        int words = 0;
        quint16 *store = wordStore(image, areaType, &words);
        decodeWords(reply, head, store, words);
    }
}

} // namespace brenlow

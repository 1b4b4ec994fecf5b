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
    if (head.dataOffset >= 0) {
        // The frames' own offsets: every figure stays within 32 bits.
        const int held = std::min(head.dataChars / width, (reply.size() - head.dataOffset) / width);
        return unitsInside(base, held, capacity);
    }
    // Units before the reply's first character are left out.
    const qint64 offset = head.dataOffset;
    const qint64 held = std::min<qint64>(head.dataChars / width, (reply.size() - offset) / width);
    UnitRange units = unitsInside(base, held, capacity);
    units.first = std::max(units.first, (-offset + width - 1) / width);
    return units;
}

constexpr int nibbleOf(int c)
{
    if (c < '0' || c == 0x40)
        return 0;
    if (c < 0x40)
        return c - '0'; // "0" to "9", then ":" to "?" as 10 to 15
    return c - 55;      // "A" to "F" as 10 to 15
}

// The low 4 bits of each character's nibble, and the same for counters,
// in which characters above 0x7F read as 0.
struct NibbleTables
{
    quint8 plain[256];
    quint8 counter[256];
};

constexpr NibbleTables tabulateNibbles()
{
    NibbleTables tables{};
    for (int c = 0; c < 256; ++c) {
        tables.plain[c] = quint8(nibbleOf(c) & 0xF);
        tables.counter[c] = c > 0x7F ? 0 : tables.plain[c];
    }
    return tables;
}

constexpr NibbleTables nibbles = tabulateNibbles();

quint32 byteOf(const quint8 *table, const char *chars)
{
    return quint32(table[quint8(chars[0])]) << 4 | table[quint8(chars[1])];
}

// The reply's characters of the first unit stored, and how many units are
// stored: every figure fits an int once the range is known not to be empty,
// since it lies inside the reply and the area.
struct Stretch
{
    const char *chars;
    int first;
    int units;
};

Stretch stretchToStore(const QByteArray &reply, const FrameRecord &head, int width, qint64 base,
                       int capacity)
{
    const UnitRange span = unitsToStore(reply, head, width, base, capacity);
    if (span.first >= span.end)
        return Stretch{nullptr, 0, 0};
    return Stretch{reply.constData() + (head.dataOffset + width * span.first),
                   int(base + span.first), int(span.end - span.first)};
}

void decodeBits(const QByteArray &reply, const FrameRecord &head, quint8 *store, int bytes)
{
    // Reply bytes land whole, from the byte that holds bit `start`.
    const Stretch s = stretchToStore(reply, head, 2, head.var.start / 8, bytes);
    const char *chars = s.chars;
    for (int i = 0; i < s.units; ++i, chars += 2)
        store[s.first + i] = quint8(byteOf(nibbles.plain, chars));
}

void decodeWords(const QByteArray &reply, const FrameRecord &head, quint16 *store, int words)
{
    const Stretch s = stretchToStore(reply, head, 4, head.var.start, words);
    const char *chars = s.chars;
    for (int i = 0; i < s.units; ++i, chars += 4)
        store[s.first + i] =
            quint16(byteOf(nibbles.plain, chars) | byteOf(nibbles.plain, chars + 2) << 8);
}

void decodeDwords(const QByteArray &reply, const FrameRecord &head, quint32 *store, int counters)
{
    const Stretch s = stretchToStore(reply, head, 8, head.var.start, counters);
    const quint8 *table = nibbles.counter;
    const char *chars = s.chars;
    for (int i = 0; i < s.units; ++i, chars += 8)
        store[s.first + i] = byteOf(table, chars) | byteOf(table, chars + 2) << 8
            | byteOf(table, chars + 4) << 16 | byteOf(table, chars + 6) << 24;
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
    return nibbleOf(c);
}

void decodeReply(RegisterImage &image, const FrameRecord &head, const QByteArray &reply)
{
    const int areaType = head.var.areaType;
    if (isBitArea(areaType)) {
        int bytes = 0;
        quint8 *store = bitStore(image, areaType, &bytes);
        decodeBits(reply, head, store, bytes);
    } else if (unitBits(areaType) == 32) {
        int counters = 0;
        quint32 *store = counterStore(image, areaType, &counters);
        decodeDwords(reply, head, store, counters);
    } else if (isWordArea(areaType)) {
        int words = 0;
        quint16 *store = wordStore(image, areaType, &words);
        decodeWords(reply, head, store, words);
    }
}

} // namespace brenlow

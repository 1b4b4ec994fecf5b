/*
 * Puts the frames on the line into words, reading each reply in the light of the request before
 * it. request() clears asked_ and hands the bytes to the ASCII or the forwarding reader, which
 * leaves in asked_ the units and the reply length to expect. reply() judges its bytes by that
 * state, so frames must be given in the order they passed on the line. ASCII frames carry bare
 * addresses, which the placement tables turn back into areas, while forwarding frames name an area
 * type. A checksum that does not match is reported beside the content and does not stop the
 * decoding.
 */
#include "host/trace/frame_decoder.h"

#include "driver/brenlow.h"

#include <QtCore/QStringList>

namespace host {

namespace {

// Where the controller keeps each area: the byte address of its unit 0 for
// reads and writes, and the bit address of its bit 0 for forces.
struct Placement
{
    int areaType;
    int base;
};

// Bases count bytes: 0x1004 lies 4 bytes past the base of D, which is unit 2 where a unit is one
// word. The order of the entries does not decide which area is chosen, only how the alternatives
// are listed.
const Placement ByteBases[] = {{AreaS, 0x0000},    {AreaX, 0x0080},  {AreaY, 0x00A0},
                               {AreaT, 0x00C0},    {AreaM, 0x0100},  {AreaC, 0x01C0},
                               {AreaSM, 0x01E0},   {AreaTV, 0x0800}, {AreaCV, 0x0A00},
                               {AreaCV32, 0x0C00}, {AreaSD, 0x0E00}, {AreaD, 0x1000}};

// Bases count bits, so these differ from the byte bases of the same areas. An area without an
// entry here is never named for a force.
const Placement ForceBases[] = {{AreaS, 0x0000}, {AreaY, 0x0500}, {AreaT, 0x0600},
                                {AreaM, 0x0800}, {AreaC, 0x0E00}, {AreaSM, 0x0F00}};

const int ForwardHeader = 21; // bytes before a forwarding write's data

// Bytes of memory one unit takes: a bit area is read a byte at a time.
int unitBytes(const AreaSpec &area)
{
    // With two words per unit this gives 4 bytes, with one word 2.
    return area.bitArea ? 1 : 2 * area.wordsPerUnit;
}

int areaBytes(const AreaSpec &area)
{
    // Rounds a bit area up to whole bytes: 12 bits take 2 bytes.
    return area.bitArea ? (area.capacity + 7) / 8 : area.capacity * unitBytes(area);
}

// What an address counts: the byte of a read or write, or the bit of a force.
enum class AddressKind { Byte, Bit };

// The unit of the area at offset from its base: for bytes, the bit of the
// byte's bit 0 in a bit area, else the unit the byte starts; false when the
// area holds no such unit there.
bool unitAt(const AreaSpec &area, AddressKind kind, int offset, int *unit)
{
    // The address lies below this area's base.
    if (offset < 0)
        return false;
    // A force counts single bits, so the offset is the unit itself and is held against the
    // capacity, not against the size in bytes.
    if (kind == AddressKind::Bit) {
        *unit = offset;
        return offset < area.capacity;
    }
    // The remainder turns away an address inside a unit: with 4-byte units offset 6 fails, while
    // offset 8 is unit 2. In a bit area each offset passes the remainder test, and byte 3 starts
    // at bit 24.
    if (offset >= areaBytes(area) || offset % unitBytes(area) != 0)
        return false;
    *unit = area.bitArea ? offset * 8 : offset / unitBytes(area);
    return true;
}

// The area holding the address, the one placed nearest below it first, and
// its unit in *index. Null when no area holds it. *others names the other
// areas that hold it as well.
template <size_t N>
const AreaSpec *placedArea(const Placement (&placements)[N], AddressKind kind, int address,
                           int *index, QStringList *others)
{
    const AreaSpec *best = nullptr;
    // Below every base in the tables, so that an area placed at 0 can still be chosen.
    int bestBase = -1;
    for (const Placement &p : placements) {
        // The result is used unchecked, so each type in the placement tables must be one that
        // areaByType() finds.
        const AreaSpec *area = areaByType(p.areaType);
        int unit = 0;
        if (!unitAt(*area, kind, address - p.base, &unit))
            continue;
        if (p.base > bestBase) {
            // *index still holds the unit of the area chosen so far. That area has to be listed
            // before *index is overwritten below, or it would be named with the new area's unit.
            if (best)
                *others << unitRange(*best, *index, 1);
            best = area;
            bestBase = p.base;
            *index = unit;
        } else {
            *others << unitRange(*area, unit, 1);
        }
    }
    // When no area holds the address, *index is left as the caller set it.
    return best;
}

QString alsoText(const QStringList &others)
{
    return others.isEmpty() ? QString()
                            : QString::fromLatin1(" (or %1)").arg(others.join(QLatin1String(", ")));
}

// `digits` hex digits from pos, most significant first; false if one is none.
bool hexField(const QByteArray &bytes, int pos, int digits, int *value)
{
    // Collected apart from *value, which stays untouched on failure. A position past the end
    // counts as no digit, so callers may ask beyond a short frame.
    int v = 0;
    for (int i = 0; i < digits; ++i) {
        const int d = pos + i < bytes.size() ? hexValue(bytes.at(pos + i)) : -1;
        if (d < 0)
            return false;
        v = v * 16 + d;
    }
    *value = v;
    return true;
}

// Adds the bytes in [from, to) and keeps the low 8 bits: 0x80 + 0x90 = 0x110 gives 0x10. The cast
// to quint8 keeps bytes above 0x7F from counting as negative where char is signed.
int byteSum(const QByteArray &bytes, int from, int to)
{
    int sum = 0;
    for (int i = from; i < to; ++i)
        sum += quint8(bytes.at(i));
    return sum & 0xFF;
}

// The memory bytes that hex text at [from, to) carries, two characters each.
bool hexBytes(const QByteArray &bytes, int from, int to, QByteArray *memory, QString *error)
{
    // Takes whole pairs only, so an odd last character is passed over. On failure *memory keeps
    // the bytes read so far, and the error gives the position counted from the start of the frame.
    for (int i = from; i + 1 < to; i += 2) {
        int b = 0;
        if (!hexField(bytes, i, 2, &b)) {
            *error = QString::fromLatin1("no hex digits at %1").arg(i);
            return false;
        }
        memory->append(char(b));
    }
    return true;
}

// A frame of the ASCII protocol around its body: STX, body, ETX and the two
// checksum characters. Empty when it is one, else what is wrong; *checksum
// names a checksum that does not match.
QString asciiFrame(const QByteArray &bytes, QString *checksum)
{
    if (bytes.isEmpty() || bytes.at(0) != Stx)
        return QString::fromLatin1("no frame: does not start with STX");
    const int etx = bytes.indexOf(Etx, 1);
    if (etx < 0)
        return QString::fromLatin1("unfinished frame: no ETX");
    // Exactly two characters must follow the first ETX. Callers rely on this when they take size -
    // 3 as its position.
    if (etx != bytes.size() - 3)
        return QString::fromLatin1("bad frame: %1 bytes after ETX, not the 2 of the checksum")
            .arg(bytes.size() - 1 - etx);
    // The sum leaves out STX but takes in ETX.
    const int sum = byteSum(bytes, 1, etx + 1);
    if (bytes.mid(etx + 1) != hexByte(sum).toLatin1())
        *checksum = QString::fromLatin1("checksum error (carries %1, the bytes sum to %2)")
                        .arg(printableText(bytes.mid(etx + 1)), hexByte(sum));
    // Also reached with a wrong checksum: the frame's shape is sound, so the caller goes on
    // decoding and adds the text in *checksum.
    return QString();
}

QString withChecksum(const QString &text, const QString &checksum)
{
    return checksum.isEmpty() ? text : text + QLatin1String(", ") + checksum;
}

// The units held in memory bytes, as the area shows them: bits lowest first
// in groups of 8, words and counters low byte first, in decimal.
QString unitValues(const AreaSpec &area, const QByteArray &memory)
{
    // A bit byte 0x05 shows as 10100000, and the word bytes 34 12 show as 4660, which is 0x1234.
    // Bytes at the end that do not fill a unit are left out.
    QStringList values;
    const int step = unitBytes(area);
    for (int i = 0; i + step <= memory.size(); i += step) {
        if (area.bitArea) {
            QString bits;
            for (int k = 0; k < 8; ++k)
                bits += QLatin1Char((quint8(memory.at(i)) >> k) & 1 ? '1' : '0');
            values << bits;
            continue;
        }
        quint32 v = 0;
        // Starts at the unit's last byte, the most significant, and works down to the first.
        for (int k = step - 1; k >= 0; --k)
            v = v * 256 + quint8(memory.at(i + k));
        values << QString::number(v);
    }
    return values.join(QLatin1String(" "));
}

// Units that memory bytes cover.
int unitsOf(const AreaSpec &area, int byteCount)
{
    // Two bytes of a bit area cover 16 units. In a word area a part of a unit is dropped by the
    // division.
    return area.bitArea ? byteCount * 8 : byteCount / unitBytes(area);
}

QString amount(const AreaSpec &area, int byteCount)
{
    if (area.bitArea)
        return QString::fromLatin1("%1 byte%2 (%3 bits)")
            .arg(byteCount)
            .arg(QLatin1String(byteCount == 1 ? "" : "s"))
            .arg(byteCount * 8);
    // An area with more than one word per unit is counted in counters of two words, hence the 4
    // bytes: 8 bytes are 2 counters.
    if (area.wordsPerUnit > 1)
        return QString::fromLatin1("%1 counter%2")
            .arg(byteCount / 4)
            .arg(QLatin1String(byteCount / 4 == 1 ? "" : "s"));
    return QString::fromLatin1("%1 word%2")
        .arg(byteCount / 2)
        .arg(QLatin1String(byteCount / 2 == 1 ? "" : "s"));
}

// The header fields of a forwarding frame come high byte first, unlike memory data: 01 F4 is 500.
// The caller must have checked that pos + width lies within the bytes, and a width above 4 would
// lose the high bytes.
quint32 bigEndian(const QByteArray &bytes, int pos, int width)
{
    quint32 v = 0;
    for (int i = 0; i < width; ++i)
        v = v * 256 + quint8(bytes.at(pos + i));
    return v;
}

} // namespace

QString unitRange(const AreaSpec &area, int index, int units)
{
    const QString first = QLatin1String(area.name) + QLatin1Char(' ') + addressText(area, index);
    // A count of 0 also shows the first unit alone, so a range never runs backwards.
    return units <= 1 ? first : first + QLatin1Char('-') + addressText(area, index + units - 1);
}

QString FrameDecoder::request(const QByteArray &bytes)
{
    // Cleared before anything is checked, so after a request that cannot be read the next reply is
    // not held against an older one.
    asked_ = Asked();
    if (!bytes.isEmpty() && bytes.at(0) == Stx)
        return asciiRequest(bytes);
    // The header and at least the checksum byte must be there. forwardRequest() reads fixed
    // positions without further checks and depends on this.
    if (bytes.size() >= ForwardHeader + 1)
        return forwardRequest(bytes);
    return QString::fromLatin1("no frame: neither STX nor a forwarding header");
}

QString FrameDecoder::asciiRequest(const QByteArray &bytes)
{
    QString checksum;
    const QString bad = asciiFrame(bytes, &checksum);
    if (!bad.isEmpty())
        return bad;
    // asciiFrame() has found ETX here, followed by the two checksum characters.
    const int etx = bytes.size() - 3;
    // With an empty body this is ETX itself, which ends up as an unknown command.
    const char command = bytes.at(1);
    int address = 0;
    int n = 0;
    QStringList others;
    int index = 0;
    if (command == '0' || command == '1') {
        // The command is at 1, the address at 2 to 5 and the byte count at 6 and 7, so ETX can
        // stand at 8 at the earliest.
        if (etx < 8 || !hexField(bytes, 2, 4, &address) || !hexField(bytes, 6, 2, &n))
            return withChecksum(QString::fromLatin1("bad frame: no address and byte count"),
                                checksum);
        const AreaSpec *area = placedArea(ByteBases, AddressKind::Byte, address, &index, &others);
        const QString where = area ? QString()
                                   : QString::fromLatin1(" at byte address 0x%1 (no area)")
                                         .arg(address, 4, 16, QLatin1Char('0'));
        if (command == '0') {
            if (etx != 8)
                return withChecksum(QString::fromLatin1("bad frame: a read with %1 characters "
                                                        "after the byte count")
                                        .arg(etx - 8),
                                    checksum);
            // Noted even when no area holds the address, since the length of the reply follows
            // from the byte count alone.
            asked_.known = true;
            asked_.read = true;
            asked_.area = area;
            asked_.index = index;
            asked_.byteCount = n;
            // Two characters a byte, plus STX, ETX and two checksum characters: a read of 4 bytes
            // wants 12.
            asked_.replyLength = 2 * n + 4;
            if (!area)
                return withChecksum(QString::fromLatin1("read %1 bytes%2").arg(n).arg(where),
                                    checksum);
            return withChecksum(QString::fromLatin1("read %1: %2%3")
                                    .arg(unitRange(*area, index, unitsOf(*area, n)),
                                         amount(*area, n), alsoText(others)),
                                checksum);
        }
        // Each byte to write takes two characters, so a count of 3 puts ETX at 14.
        if (etx != 8 + 2 * n)
            return withChecksum(QString::fromLatin1("bad frame: a write of %1 bytes with %2 data "
                                                    "characters")
                                    .arg(n)
                                    .arg(etx - 8),
                                checksum);
        QByteArray memory;
        QString error;
        if (!hexBytes(bytes, 8, etx, &memory, &error))
            return withChecksum(QString::fromLatin1("bad frame: ") + error, checksum);
        asked_.known = true;
        // A write is answered by a single byte. asked_.read stays false, so a data reply to it
        // would not be shown as units.
        asked_.replyLength = 1;
        if (!area)
            return withChecksum(QString::fromLatin1("write %1 bytes%2").arg(n).arg(where),
                                checksum);
        return withChecksum(QString::fromLatin1("write %1 = %2%3")
                                .arg(unitRange(*area, index, unitsOf(*area, n)),
                                     unitValues(*area, memory), alsoText(others)),
                            checksum);
    }
    if (command == '7' || command == '8') {
        int low = 0;
        int high = 0;
        if (etx != 6 || !hexField(bytes, 2, 2, &low) || !hexField(bytes, 4, 2, &high))
            return withChecksum(QString::fromLatin1("bad frame: a force without its bit address"),
                                checksum);
        // The bit address comes low byte first, unlike the address of a read or write: the
        // characters 0C08 give 0x080C, bit 12 from the base of M.
        address = high * 256 + low;
        asked_.known = true;
        asked_.replyLength = 1;
        const AreaSpec *area = placedArea(ForceBases, AddressKind::Bit, address, &index, &others);
        const char *state = command == '7' ? "on" : "off";
        if (!area)
            return withChecksum(QString::fromLatin1("force bit address 0x%1 %2 (no area)")
                                    .arg(address, 4, 16, QLatin1Char('0'))
                                    .arg(QLatin1String(state)),
                                checksum);
        return withChecksum(
            QString::fromLatin1("force %1 %2%3")
                .arg(unitRange(*area, index, 1), QLatin1String(state), alsoText(others)),
            checksum);
    }
    return withChecksum(QString::fromLatin1("unknown command '%1'").arg(QLatin1Char(command)),
                        checksum);
}

QString FrameDecoder::forwardRequest(const QByteArray &bytes)
{
    const int size = bytes.size();
    QStringList notes;
    // One byte can carry only the low 8 bits of the size, so a frame of 300 bytes has 44 here. A
    // mismatch is noted and the decoding goes on.
    if (quint8(bytes.at(0)) != (size & 0xFF))
        notes << QString::fromLatin1("length byte %1 for %2 bytes")
                     .arg(quint8(bytes.at(0)))
                     .arg(size);
    // Covers all bytes before the last, the length byte included, and is carried as one raw byte,
    // not as two characters.
    const int sum = byteSum(bytes, 0, size - 1);
    if (quint8(bytes.at(size - 1)) != sum)
        notes << QString::fromLatin1("checksum error (carries %1, the bytes sum to %2)")
                     .arg(hexByte(bytes.at(size - 1)), hexByte(sum));
    const int tag = quint8(bytes.at(1));
    const bool write = bytes.at(2) != 0;
    const int node = quint8(bytes.at(3));
    const int station = quint8(bytes.at(4));
    // Area type, start and count are taken from bytes 5 to 12. The rest of the header, bytes 13 to
    // 20, does not enter the text.
    const int areaType = int(bigEndian(bytes, 5, 2));
    const int start = int(bigEndian(bytes, 7, 4));
    const int count = int(bigEndian(bytes, 11, 2));
    const QString who =
        QString::fromLatin1(" (tag %1, node %2, station %3)").arg(tag).arg(node).arg(station);
    const AreaSpec *area = areaByType(areaType);
    asked_.known = true;
    QString text;
    if (!area) {
        text = QString::fromLatin1("forwarded %1 of area type %2 at %3, count %4")
                   .arg(QLatin1String(write ? "write" : "read"))
                   .arg(areaType)
                   .arg(start)
                   .arg(count);
        // Without an area the count is taken as words, each 2 bytes or 4 characters: a count of 3
        // wants 16.
        asked_.replyLength = write ? 1 : 4 * count + 4;
    } else if (write) {
        asked_.replyLength = 1;
        // What lies between the header and the checksum byte: a frame of 24 bytes carries 2, one
        // word.
        const QByteArray data = bytes.mid(ForwardHeader, size - 1 - ForwardHeader);
        // A bit write is told by its first data byte: 1 is on, and another value or no data is
        // off.
        const QString values = area->bitArea
            ? QString::fromLatin1(!data.isEmpty() && data.at(0) == 1 ? "on" : "off")
            : QString::fromLatin1("= ") + unitValues(*area, data);
        // The units come from the data actually carried, not from the count field.
        const int units = area->bitArea ? 1 : data.size() / unitBytes(*area);
        text = QString::fromLatin1("forwarded write %1 %2")
                   .arg(unitRange(*area, start, units), values);
    } else {
        // Counts are bytes in a bit area, words in a word area.
        const int byteCount = area->bitArea ? count : 2 * count;
        asked_.read = true;
        asked_.area = area;
        // A bit area is read by whole bytes, so the start goes down to the first bit of its byte:
        // 13 becomes 8.
        asked_.index = area->bitArea ? start / 8 * 8 : start;
        asked_.byteCount = byteCount;
        // The data comes back in an ASCII frame, as for a direct read: 2 words are 4 bytes and
        // want 12 characters.
        asked_.replyLength = 2 * byteCount + 4;
        text = QString::fromLatin1("forwarded read %1: %2")
                   .arg(unitRange(*area, asked_.index, unitsOf(*area, byteCount)),
                        amount(*area, byteCount));
    }
    text += who;
    return notes.isEmpty() ? text : text + QLatin1String(", ") + notes.join(QLatin1String(", "));
}

QString FrameDecoder::reply(const QByteArray &bytes) const
{
    const QString wanted =
        asked_.known ? QString::fromLatin1("wanted %1").arg(asked_.replyLength) : QString();
    // Empty bytes stand for a reply that did not come.
    if (bytes.isEmpty())
        return asked_.known ? QString::fromLatin1("no reply (%1)").arg(wanted)
                            : QString::fromLatin1("no reply");
    // Worked out before the length is judged, so a reply of the wrong length still shows what it
    // holds.
    QString text;
    if (bytes.size() == 1 && (bytes.at(0) == Ack || bytes.at(0) == Nak))
        text = QLatin1String(bytes.at(0) == Ack ? "ACK" : "NAK");
    else if (bytes.at(0) == Stx)
        text = dataReply(bytes);
    else
        text = QString::fromLatin1("bad reply: %1 byte%2 that start no frame")
                   .arg(bytes.size())
                   .arg(QLatin1String(bytes.size() == 1 ? "" : "s"));
    // Without a readable request there is no length to compare with.
    if (!asked_.known)
        return text + QLatin1String(" (to no request)");
    // A NAK refuses the frame, whatever its reply would have been.
    if (bytes.size() != asked_.replyLength && !(bytes.size() == 1 && bytes.at(0) == Nak))
        return QString::fromLatin1("bad length: %1 byte%2, %3: %4")
            .arg(bytes.size())
            .arg(QLatin1String(bytes.size() == 1 ? "" : "s"))
            .arg(wanted, text);
    return text;
}

QString FrameDecoder::dataReply(const QByteArray &bytes) const
{
    QString checksum;
    const QString bad = asciiFrame(bytes, &checksum);
    // Drops asciiFrame()'s own opening up to the colon and space: "unfinished frame: no ETX"
    // becomes "bad reply: no ETX". Each of its messages must therefore keep a colon followed by a
    // space.
    if (!bad.isEmpty())
        return QString::fromLatin1("bad reply: ") + bad.mid(bad.indexOf(QLatin1Char(':')) + 2);
    const int etx = bytes.size() - 3;
    QByteArray memory;
    QString error;
    QString values;
    // The data starts right after STX. The range shown follows the bytes that came, not the number
    // asked for: 34 12 CD AB for a read at D 100 gives "D 100-101 = 4660 43981".
    if (!hexBytes(bytes, 1, etx, &memory, &error))
        values = QString::fromLatin1("bad data: ") + error;
    else if (!asked_.read || !asked_.area)
        values = QString::fromLatin1("data reply of %1 bytes").arg(memory.size());
    else
        values = unitRange(*asked_.area, asked_.index, unitsOf(*asked_.area, memory.size()))
            + QLatin1String(" = ") + unitValues(*asked_.area, memory);
    // The values are shown even under a wrong checksum, but behind the warning.
    return checksum.isEmpty() ? values : checksum + QLatin1String(": ") + values;
}

} // namespace host

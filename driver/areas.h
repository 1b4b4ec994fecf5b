// The twelve device areas: every fact the driver knows about each, the frame
// limits, and the conversion of address texts into indexes.
#ifndef BRENLOW_AREAS_H
#define BRENLOW_AREAS_H

#include "driver/brenlow.h"

#include <QtCore/QString>

namespace brenlow {

const int AreaTypeCount = 12;

// Whether an area's units are bits or words ("CV32": counters of two words).
enum class AreaKind { Bits, Words };

struct AreaRow
{
    const char *name;   // as the host spells it
    int code;           // BrenlowArea
    AreaKind kind;      // bits or words
    int radix;          // of its address texts
    int textOffset;     // address text of unit 0
    int capacity;       // units of the register image: bits, words or counters
    int unitBits;       // bits of a unit in device memory and in the image: 1, 16 or 32
    bool writable;      // the serial builder and SetRegisterData write to the device
    quint32 memoryBase; // byte address of unit 0; of the byte holding bit 0 of a bit area
    quint32 forceBase;  // bit address of bit 0 of a writable bit area; 0 for the others
    int store;          // place of the area's store among the register image's stores
};

// "X" is read only: it has no force address. "CV32" counts counters of two
// words each. The image holds "S" before "SM".
constexpr AreaRow areaTable[AreaTypeCount] = {
    {"X", AreaX, AreaKind::Bits, 8, 0, 264, 1, false, 0x0080, 0, 0},
    {"Y", AreaY, AreaKind::Bits, 8, 0, 264, 1, true, 0x00A0, 0x0500, 1},
    {"M", AreaM, AreaKind::Bits, 10, 0, 8000, 1, true, 0x0100, 0x0800, 2},
    {"SM", AreaSM, AreaKind::Bits, 10, 8000, 320, 1, true, 0x01E0, 0x0F00, 4},
    {"S", AreaS, AreaKind::Bits, 10, 0, 1200, 1, true, 0x0000, 0x0000, 3},
    {"T", AreaT, AreaKind::Bits, 10, 0, 320, 1, true, 0x00C0, 0x0600, 5},
    {"C", AreaC, AreaKind::Bits, 10, 0, 320, 1, true, 0x01C0, 0x0E00, 6},
    {"D", AreaD, AreaKind::Words, 10, 0, 8000, 16, true, 0x1000, 0, 7},
    {"SD", AreaSD, AreaKind::Words, 10, 8000, 256, 16, true, 0x0E00, 0, 8},
    {"TV", AreaTV, AreaKind::Words, 10, 0, 256, 16, true, 0x0800, 0, 9},
    {"CV", AreaCV, AreaKind::Words, 10, 0, 200, 16, true, 0x0A00, 0, 10},
    {"CV32", AreaCV32, AreaKind::Words, 10, 200, 56, 32, true, 0x0C00, 0, 11},
};

constexpr bool isKnownArea(int areaType)
{
    return areaType >= 0 && areaType < AreaTypeCount;
}
constexpr bool isBitArea(int areaType)
{
    return isKnownArea(areaType) && areaTable[areaType].kind == AreaKind::Bits;
}
constexpr bool isWordArea(int areaType)
{
    return isKnownArea(areaType) && areaTable[areaType].kind == AreaKind::Words;
}
// Whether requests may write the area on the device.
constexpr bool isDeviceWritable(int areaType)
{
    return isKnownArea(areaType) && areaTable[areaType].writable;
}

// Units the register image holds for an area: bits for bit areas, words for
// "D", "SD", "TV", "CV", counters for "CV32"; 0 outside 0 to 11.
constexpr int areaCapacity(int areaType)
{
    return isKnownArea(areaType) ? areaTable[areaType].capacity : 0;
}

// Bytes of the image that hold a bit area.
constexpr int bitAreaBytes(int areaType)
{
    return (areaCapacity(areaType) + 7) / 8;
}

// Bits of one unit of an area; 0 outside 0 to 11.
constexpr int unitBits(int areaType)
{
    return isKnownArea(areaType) ? areaTable[areaType].unitBits : 0;
}

// Words per unit of VarRecord::start: 2 for "CV32", whose start counts
// counters while its count stays in words; 1 for every other code.
constexpr int wordsPerUnit(int areaType)
{
    return isWordArea(areaType) ? unitBits(areaType) / 16 : 1;
}

// The units [first, end) of a run of `count` units from `start` that lie
// inside an area of `capacity` units; empty when none do. 64-bit so that no
// start or count can overflow.
struct UnitRange
{
    qint64 first;
    qint64 end;
};

inline UnitRange unitsInside(qint64 start, qint64 count, qint64 capacity)
{
    const qint64 first = start < 0 ? -start : 0;
    const qint64 end = count < capacity - start ? count : capacity - start;
    return UnitRange{first, end > first ? end : first};
}

// Name of an area ("X" ... "CV32"), or null outside 0 to 11.
constexpr const char *areaName(int areaType)
{
    return isKnownArea(areaType) ? areaTable[areaType].name : nullptr;
}

// AreaType whose name equals text exactly (case-sensitive), or -1.
int areaTypeOfName(const QString &text);

// A serial frame's byte count has two hex digits.
const int MaxFrameDataBytes = 255;
const int MaxWordsPerFrame = MaxFrameDataBytes / 2; // 127
const int MaxBitBytesPerFrame = MaxFrameDataBytes;  // 255

// ComInfo.maxUnitsPerFrame as used when requests are cut: capped at what one
// frame can carry (127 words, 255 bit bytes). Values below 1 stay as they are,
// so callers can refuse them.
int unitsPerFrame(int areaType, int maxUnitsPerFrame);

// Index of an address text within its area, or -1 when it is below the
// area's numbering ("SM"/"SD" from 8000, "CV32" from 200). Octal for "X" and
// "Y". An unparsable text reads as 0. No upper bound is checked.
int convertAddress(int areaType, const QString &text);

} // namespace brenlow

#endif

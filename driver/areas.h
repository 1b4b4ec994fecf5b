// The twelve device areas, their capacities, the frame limits and the
// conversion of address texts into indexes.
#ifndef BRENLOW_AREAS_H
#define BRENLOW_AREAS_H

#include <QtCore/QString>

namespace brenlow {

enum AreaType {
    AreaX = 0,
    AreaY = 1,
    AreaM = 2,
    AreaSM = 3,
    AreaS = 4,
    AreaT = 5,
    AreaC = 6,
    AreaD = 7,
    AreaSD = 8,
    AreaTV = 9,
    AreaCV = 10,
    AreaCV32 = 11,
    AreaTypeCount = 12
};

inline bool isBitArea(int areaType)
{
    return areaType >= AreaX && areaType <= AreaC;
}
inline bool isWordArea(int areaType)
{
    return areaType >= AreaD && areaType <= AreaCV32;
}
inline bool isKnownArea(int areaType)
{
    return areaType >= AreaX && areaType <= AreaCV32;
}

// Name of an area ("X" ... "CV32"), or null outside 0 to 11.
const char *areaName(int areaType);

// AreaType whose name equals text exactly (case-sensitive), or -1.
int areaTypeOfName(const QString &text);

// Units the register image holds for an area: bits for bit areas, words for
// "D", "SD", "TV", "CV", counters for "CV32"; 0 outside 0 to 11.
int areaCapacity(int areaType);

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

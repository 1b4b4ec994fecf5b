#include "areas.h"

namespace brenlow {

namespace {

struct AreaEntry
{
    const char *name;
    int capacity;
};

const AreaEntry areaTable[AreaTypeCount] = {
    {"X", 264}, {"Y", 264},  {"M", 8000}, {"SM", 320}, {"S", 1200}, {"T", 320},
    {"C", 320}, {"D", 8000}, {"SD", 256}, {"TV", 256}, {"CV", 200}, {"CV32", 56},
};

} // namespace

const char *areaName(int areaType)
{
    return isKnownArea(areaType) ? areaTable[areaType].name : nullptr;
}

int areaTypeOfName(const QString &text)
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        if (text == QLatin1String(areaTable[t].name))
            return t;
    }
    return -1;
}

int areaCapacity(int areaType)
{
    return isKnownArea(areaType) ? areaTable[areaType].capacity : 0;
}

int unitsPerFrame(int areaType, int maxUnitsPerFrame)
{
    const int cap = isBitArea(areaType) ? MaxBitBytesPerFrame : MaxWordsPerFrame;
    return maxUnitsPerFrame > cap ? cap : maxUnitsPerFrame;
}

int convertAddress(int areaType, const QString &text)
{
    const int radix = (areaType == AreaX || areaType == AreaY) ? 8 : 10;
    const int v = text.toInt(nullptr, radix);
    switch (areaType) {
    case AreaSM:
    case AreaSD:
        return v >= 8000 ? v - 8000 : -1;
    case AreaCV32:
        return v >= 200 ? v - 200 : -1;
    default:
        return v;
    }
}

} // namespace brenlow

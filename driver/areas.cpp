#include "driver/areas.h"

namespace brenlow {

namespace {

constexpr bool tableInCodeOrder()
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        if (areaTable[t].code != t)
            return false;
    }
    return true;
}
static_assert(tableInCodeOrder(), "areaTable is indexed by area code");

} // namespace

int areaTypeOfName(const QString &text)
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        if (text == QLatin1String(areaTable[t].name))
            return t;
    }
    return -1;
}

int unitsPerFrame(int areaType, int maxUnitsPerFrame)
{
    const int cap = isBitArea(areaType) ? MaxBitBytesPerFrame : MaxWordsPerFrame;
    return maxUnitsPerFrame > cap ? cap : maxUnitsPerFrame;
}

int convertAddress(int areaType, const QString &text)
{
    const int radix = isKnownArea(areaType) ? areaTable[areaType].radix : 10;
    const int v = text.toInt(nullptr, radix);
    // Areas numbered from 0 take any value, a negative one too.
    const int offset = isKnownArea(areaType) ? areaTable[areaType].textOffset : 0;
    if (offset == 0)
        return v;
    return v >= offset ? v - offset : -1;
}

} // namespace brenlow

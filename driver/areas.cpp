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
static_assert(AreaCV32 + 1 == AreaTypeCount, "one row per area code");

constexpr bool unitsMatchKinds()
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        const AreaRow &a = areaTable[t];
        const bool bits = a.kind == AreaKind::Bits;
        if (bits != (a.unitBits == 1) || (!bits && a.unitBits != 16 && a.unitBits != 32))
            return false;
        if (a.forceBase != 0 && !(bits && a.writable))
            return false;
    }
    return true;
}
static_assert(unitsMatchKinds(),
              "bit areas have 1-bit units, word areas 16 or 32; only writable "
              "bit areas have a force base");

// Every place of the image holds one store, and narrower units come first.
constexpr bool storesPlacedOnce()
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        if (areaTable[t].store < 0 || areaTable[t].store >= AreaTypeCount)
            return false;
        for (int u = 0; u < AreaTypeCount; ++u) {
            if (u != t && areaTable[u].store == areaTable[t].store)
                return false;
            if (areaTable[u].store < areaTable[t].store
                && areaTable[u].unitBits > areaTable[t].unitBits)
                return false;
        }
    }
    return true;
}
static_assert(storesPlacedOnce(), "each area has its own place in the image, by unit width");

const int LetterCount = 26;

// The areas by the first letter of their names, built from areaTable: the
// first area of each letter, and after each area the next one of its letter.
struct NameIndex
{
    int firstOfLetter[LetterCount];
    int nextOfLetter[AreaTypeCount];
};

constexpr NameIndex indexNames()
{
    NameIndex index{};
    for (int c = 0; c < LetterCount; ++c)
        index.firstOfLetter[c] = -1;
    for (int t = AreaTypeCount - 1; t >= 0; --t) {
        const int c = areaTable[t].name[0] - 'A';
        index.nextOfLetter[t] = index.firstOfLetter[c];
        index.firstOfLetter[c] = t;
    }
    return index;
}

constexpr bool namesUpperCase()
{
    for (int t = 0; t < AreaTypeCount; ++t) {
        if (areaTable[t].name[0] < 'A' || areaTable[t].name[0] > 'Z')
            return false;
    }
    return true;
}
static_assert(namesUpperCase(), "area names start with an upper-case letter");

constexpr NameIndex nameIndex = indexNames();

// Whether the n characters at text spell name exactly.
bool spells(const QChar *text, int n, const char *name)
{
    for (int i = 0; i < n; ++i) {
        if (name[i] == 0 || text[i].unicode() != ushort(name[i]))
            return false;
    }
    return name[n] == 0;
}

} // namespace

int areaTypeOfName(const QString &text)
{
    const int n = text.size();
    if (n == 0)
        return -1;
    const QChar *chars = text.constData();
    const ushort first = chars[0].unicode();
    if (first < 'A' || first > 'Z')
        return -1;
    for (int t = nameIndex.firstOfLetter[first - 'A']; t >= 0; t = nameIndex.nextOfLetter[t]) {
        if (spells(chars, n, areaTable[t].name))
            return t;
    }
    return -1;
}

int unitsPerFrame(int areaType, int maxUnitsPerFrame)
{
    const int cap = isBitArea(areaType) ? MaxBitBytesPerFrame : MaxWordsPerFrame;
    return maxUnitsPerFrame > cap ? cap : maxUnitsPerFrame;
}

namespace {

// The value of a text of one to nine digits of the radix (no sign, no
// spaces: too short to overflow), as QString::toInt reads it; -1 for any
// other text, which toInt reads.
int plainDigits(const QString &text, int radix)
{
    const int n = text.size();
    if (n < 1 || n > 9)
        return -1;
    const QChar *chars = text.constData();
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const int digit = int(chars[i].unicode()) - '0';
        if (digit < 0 || digit >= radix)
            return -1;
        v = v * radix + digit;
    }
    return v;
}

} // namespace

int convertAddress(int areaType, const QString &text)
{
    const int radix = isKnownArea(areaType) ? areaTable[areaType].radix : 10;
    const int plain = plainDigits(text, radix);
    const int v = plain >= 0 ? plain : text.toInt(nullptr, radix);
    // Areas numbered from 0 take any value, a negative one too.
    const int offset = isKnownArea(areaType) ? areaTable[areaType].textOffset : 0;
    if (offset == 0)
        return v;
    return v >= offset ? v - offset : -1;
}

} // namespace brenlow

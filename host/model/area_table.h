// The host's own table of the controller's areas and the strict reading of
// the address texts and values a user types, done before the driver sees them:
// the driver reads an unparsable text as unit 0 in most areas.
#ifndef BRENLOW_HOST_AREA_TABLE_H
#define BRENLOW_HOST_AREA_TABLE_H

#include <QtCore/QStringList>
#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace host {

struct AreaSpec
{
    const char *name;
    int areaType; // the driver's area code, 0 to 11
    bool bitArea;
    int radix;        // 8 for "X" and "Y"
    int textOffset;   // address text of unit 0: 8000 for "SM"/"SD", 200 for "CV32"
    int capacity;     // units: bits, words, or counters for "CV32"
    int wordsPerUnit; // 2 for "CV32", whose counts are in 16-bit words; else 1
};

// The area named, in either case, or null.
const AreaSpec *areaByName(const QString &name);
const AreaSpec *areaByType(int areaType);

// A place in an area: its address text as typed and the unit it names.
struct Location
{
    const AreaSpec *area = nullptr;
    QString address;
    int index = 0; // unit: bit, word, or counter
};

// The address text of a unit, in the area's own notation.
QString addressText(const AreaSpec &area, int index);

// "X" holds the controller's inputs: no device write goes there.
bool takesDeviceWrite(const AreaSpec &area);

// Largest value one unit holds: 1, 65535, or 2^32 - 1 for "CV32".
uint32_t unitMaximum(const AreaSpec &area);

// Each parser returns an empty string on success, else what is wrong.

// "AREA:ADDRESS"; units is how many units from there on must fit in the
// area, amount the same as the user counted it ("4 words (2 counters)").
QString parseLocation(const QString &text, Location *location);
QString checkFits(const Location &location, qint64 units, const QString &amount);

// "3 bits", "4 words (2 counters)": a count as the driver and the user count it.
QString countText(const AreaSpec &area, int count);

// A count as the driver takes it: bits, words, or words for "CV32" (two per counter).
QString parseCount(const AreaSpec &area, const QString &text, int *count);

// An unsigned decimal within [minimum, maximum].
bool parseNumber(const QString &text, qint64 minimum, qint64 maximum, qint64 *value);

// Units that a driver count covers: count / 2 counters for "CV32", else count.
inline int unitsOfCount(const AreaSpec &area, int count)
{
    return count / area.wordsPerUnit;
}

} // namespace host

#endif

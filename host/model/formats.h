// How a variable's units are shown and how typed values become units: bits
// as 0/1, words as u16, s16 or hex, pairs of words (low word first, as the
// register image keeps "CV32") as u32, s32 or an IEEE-754 single, counters
// of "CV32" as u32, s32 or hex; u32-hi, s32-hi and float-hi take the pair
// high word first.
#ifndef BRENLOW_HOST_FORMATS_H
#define BRENLOW_HOST_FORMATS_H

#include "host/model/area_table.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace host {

// The -hi forms take a pair of words with the high word first.
enum class ValueFormat {
    Bits,
    U16,
    S16,
    Hex,
    U32,
    S32,
    Float,
    U32HighFirst,
    S32HighFirst,
    FloatHighFirst
};

// Bits for bit areas, u32 for "CV32", else u16.
ValueFormat defaultFormat(const AreaSpec &area);

// "u16", "float", ...; "bits" for bit areas.
QString formatName(ValueFormat format);

// The format named (any case) if it fits the area; else why not.
QString parseFormat(const AreaSpec &area, const QString &text, ValueFormat *format);

// Area units behind one shown value: 2 for a pair of words, else 1.
int unitsPerValue(const AreaSpec &area, ValueFormat format);
// A -hi form: a pair of words with the high word at the lower address.
bool highWordFirst(ValueFormat format);

// A count of units that the format cannot cut into whole values, or empty.
QString checkWholeValues(const AreaSpec &area, ValueFormat format, qint64 units);

// Values as shown, one per value from the area's units.
QStringList valueTexts(const AreaSpec &area, ValueFormat format,
                       const std::vector<uint32_t> &units);
// The values as numbers, hex as the unsigned value, a float as it is (NaN
// or infinite as well).
std::vector<double> valueNumbers(const AreaSpec &area, ValueFormat format,
                                 const std::vector<uint32_t> &units);
// The same as JSON: numbers, hex as strings, a float that is no number as null.
QStringList valueJson(const AreaSpec &area, ValueFormat format, const std::vector<uint32_t> &units);

// "V1,V2,..." read in the format, as the area's units; empty on success.
QString parseFormattedValues(const AreaSpec &area, ValueFormat format, const QString &text,
                             std::vector<uint32_t> *units);

} // namespace host

#endif

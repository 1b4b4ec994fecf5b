// The register image: the last known value of every device area.
#ifndef BRENLOW_REGISTER_IMAGE_H
#define BRENLOW_REGISTER_IMAGE_H

#include "driver/areas.h"
#include "driver/brenlow.h"

#include <QtCore/QMutex>

namespace brenlow {

// Elements of an area's store: bytes of a bit area, words, or counters.
constexpr int storeElements(int areaType)
{
    return isBitArea(areaType) ? bitAreaBytes(areaType) : areaCapacity(areaType);
}

// Elements of the stores of units `bits` wide that lie before place `store`.
constexpr int elementsBefore(int bits, int store)
{
    int n = 0;
    for (int t = 0; t < AreaTypeCount; ++t) {
        if (areaTable[t].unitBits == bits && areaTable[t].store < store)
            n += storeElements(t);
    }
    return n;
}

// One fixed store per area, back to back in the order of AreaRow::store,
// zero at construction, never resized: the bit areas' bytes, the words, the
// counters. Bit n of a bit area is bit n mod 8 of byte n div 8.
struct RegisterImage
{
    quint8 bits[elementsBefore(1, AreaTypeCount)] = {};
    quint16 words[elementsBefore(16, AreaTypeCount)] = {};
    quint32 counters[elementsBefore(32, AreaTypeCount)] = {};
};

// Byte store of a bit area and its size in bytes; null/0 otherwise.
quint8 *bitStore(RegisterImage &image, int areaType, int *bytes);
const quint8 *bitStore(const RegisterImage &image, int areaType, int *bytes);
// Word store of an area of 16-bit units and its size in words; null/0 otherwise.
quint16 *wordStore(RegisterImage &image, int areaType, int *words);
const quint16 *wordStore(const RegisterImage &image, int areaType, int *words);
// Counter store of an area of 32-bit units ("CV32") and its size in
// counters; null/0 otherwise.
quint32 *counterStore(RegisterImage &image, int areaType, int *counters);
const quint32 *counterStore(const RegisterImage &image, int areaType, int *counters);

// Write-through store: units start .. start+count-1 of r.areaType take the
// values of r.data (host value format) as far as data holds them. Units
// outside the area are ignored. Takes imageMutex.
void storeRecord(RegisterImage &image, QMutex &imageMutex, const VarRecord &r);

// GetRegisterData on a converted index (index >= 0): writes count units from
// byte 0 of values on, growing it only as far as the area holds units.
// Takes imageMutex.
void readRegisters(const RegisterImage &image, QMutex &imageMutex, int areaType, int index,
                   QByteArray &values, int count);

} // namespace brenlow

#endif

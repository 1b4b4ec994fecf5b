// The register image: the last known value of every device area.
#ifndef BRENLOW_REGISTER_IMAGE_H
#define BRENLOW_REGISTER_IMAGE_H

#include "driver/areas.h"
#include "driver/brenlow.h"

#include <QtCore/QMutex>

namespace brenlow {

// Twelve fixed stores, zero at construction, never resized. Bit n of a bit
// area is bit n mod 8 of byte n div 8.
struct RegisterImage
{
    quint8 x[bitAreaBytes(AreaX)] = {};
    quint8 y[bitAreaBytes(AreaY)] = {};
    quint8 m[bitAreaBytes(AreaM)] = {};
    quint8 s[bitAreaBytes(AreaS)] = {};
    quint8 sm[bitAreaBytes(AreaSM)] = {};
    quint8 t[bitAreaBytes(AreaT)] = {};
    quint8 c[bitAreaBytes(AreaC)] = {};
    quint16 d[areaCapacity(AreaD)] = {};
    quint16 sd[areaCapacity(AreaSD)] = {};
    quint16 tv[areaCapacity(AreaTV)] = {};
    quint16 cv[areaCapacity(AreaCV)] = {};
    quint32 cv32[areaCapacity(AreaCV32)] = {};
};

// Byte store of a bit area (0 to 6) and its size in bytes; null/0 otherwise.
quint8 *bitStore(RegisterImage &image, int areaType, int *bytes);
const quint8 *bitStore(const RegisterImage &image, int areaType, int *bytes);
// Word store of "D", "SD", "TV", "CV" (7 to 10) and its size in words.
quint16 *wordStore(RegisterImage &image, int areaType, int *words);
const quint16 *wordStore(const RegisterImage &image, int areaType, int *words);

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

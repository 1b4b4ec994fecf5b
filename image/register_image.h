// The register image: the last known value of every device area.
#ifndef BRENLOW_REGISTER_IMAGE_H
#define BRENLOW_REGISTER_IMAGE_H

#include "driver/brenlow.h"

#include <QtCore/QMutex>

namespace brenlow {

// Twelve fixed stores, zero at construction, never resized. Bit n of a bit
// area is bit n mod 8 of byte n div 8.
struct RegisterImage
{
    quint8 x[33] = {};
    quint8 y[33] = {};
    quint8 m[1000] = {};
    quint8 s[150] = {};
    quint8 sm[40] = {};
    quint8 t[40] = {};
    quint8 c[40] = {};
    quint16 d[8000] = {};
    quint16 sd[256] = {};
    quint16 tv[256] = {};
    quint16 cv[200] = {};
    quint32 cv32[56] = {};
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

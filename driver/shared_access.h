// Access to state shared with the host without a lock.
//
// ComInfo fields are plain 32-bit integers in the host's layout that host and
// driver threads both read and write; the driver touches them only with
// relaxed atomic operations so that neither side sees a torn or raced value.
#ifndef BRENLOW_SHARED_ACCESS_H
#define BRENLOW_SHARED_ACCESS_H

#include <QtCore/QtGlobal>

namespace brenlow {

inline qint32 comRead(const qint32 &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

inline void comWrite(qint32 &field, qint32 value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

} // namespace brenlow

#endif

#include "image/register_image.h"

#include "driver/areas.h"
#include "driver/locking.h"

#include <algorithm>

namespace brenlow {

namespace {

// Where each area's store begins among the elements of its width.
struct StoreOffsets
{
    int first[AreaTypeCount];
};

constexpr StoreOffsets placeStores()
{
    StoreOffsets offsets{};
    for (int t = 0; t < AreaTypeCount; ++t)
        offsets.first[t] = elementsBefore(areaTable[t].unitBits, areaTable[t].store);
    return offsets;
}

constexpr StoreOffsets storeOffsets = placeStores();

// The store of an area whose units are `bits` wide, inside the image's
// elements of that width, and its size; null/0 for an area of other units.
template <typename Element>
Element *storeOf(Element *elements, int bits, int areaType, int *size)
{
    const bool held = unitBits(areaType) == bits;
    if (size)
        *size = held ? storeElements(areaType) : 0;
    return held ? elements + storeOffsets.first[areaType] : nullptr;
}

quint8 byteAt(const QByteArray &data, qint64 i)
{
    return static_cast<quint8>(data.at(static_cast<int>(i)));
}

} // namespace

quint8 *bitStore(RegisterImage &image, int areaType, int *bytes)
{
    return storeOf(image.bits, 1, areaType, bytes);
}

const quint8 *bitStore(const RegisterImage &image, int areaType, int *bytes)
{
    return storeOf(image.bits, 1, areaType, bytes);
}

quint16 *wordStore(RegisterImage &image, int areaType, int *words)
{
    return storeOf(image.words, 16, areaType, words);
}

const quint16 *wordStore(const RegisterImage &image, int areaType, int *words)
{
    return storeOf(image.words, 16, areaType, words);
}

quint32 *counterStore(RegisterImage &image, int areaType, int *counters)
{
    return storeOf(image.counters, 32, areaType, counters);
}

const quint32 *counterStore(const RegisterImage &image, int areaType, int *counters)
{
    return storeOf(image.counters, 32, areaType, counters);
}

void storeRecord(RegisterImage &image, QMutex &imageMutex, const VarRecord &r)
{
    const QByteArray &data = r.data;
    MutexLocker lock(imageMutex);
    if (isBitArea(r.areaType)) {
        int bytes = 0;
        quint8 *store = bitStore(image, r.areaType, &bytes);
        const UnitRange units =
            unitsInside(r.start, std::min<qint64>(r.count, data.size()), qint64(bytes) * 8);
        for (qint64 i = units.first; i < units.end; ++i) {
            const qint64 bit = r.start + i;
            const quint8 mask = quint8(1u << (bit % 8));
            if (byteAt(data, i) == 1)
                store[bit / 8] |= mask;
            else
                store[bit / 8] &= quint8(~mask);
        }
    } else if (unitBits(r.areaType) == 32) {
        int counters = 0;
        quint32 *store = counterStore(image, r.areaType, &counters);
        const UnitRange units = unitsInside(
            r.start, std::min<qint64>(r.count / wordsPerUnit(r.areaType), data.size() / 4),
            counters);
        for (qint64 k = units.first; k < units.end; ++k) {
            store[r.start + k] = quint32(byteAt(data, 4 * k))
                | quint32(byteAt(data, 4 * k + 1)) << 8 | quint32(byteAt(data, 4 * k + 2)) << 16
                | quint32(byteAt(data, 4 * k + 3)) << 24;
        }
    } else if (isWordArea(r.areaType)) {
        int words = 0;
        quint16 *store = wordStore(image, r.areaType, &words);
        const UnitRange units =
            unitsInside(r.start, std::min<qint64>(r.count, data.size() / 2), words);
        for (qint64 k = units.first; k < units.end; ++k)
            store[r.start + k] = quint16(byteAt(data, 2 * k) | byteAt(data, 2 * k + 1) << 8);
    }
}

void readRegisters(const RegisterImage &image, QMutex &imageMutex, int areaType, int index,
                   QByteArray &values, int count)
{
    MutexLocker lock(imageMutex);
    // Written in place: an array the host keeps, long enough already, is
    // filled without allocating. Grows it to hold `bytes` bytes; what lies
    // beyond stays as passed.
    auto reserveBytes = [&values](qint64 bytes) {
        if (bytes > values.size())
            values.resize(int(bytes));
        return values.data();
    };
    if (isBitArea(areaType)) {
        int bytes = 0;
        const quint8 *store = bitStore(image, areaType, &bytes);
        const UnitRange units = unitsInside(index, count, qint64(bytes) * 8);
        if (units.end > 0) {
            char *out = reserveBytes(units.end);
            for (qint64 j = 0; j < units.end; ++j) {
                const qint64 bit = index + j;
                out[j] = char((store[bit / 8] >> (bit % 8)) & 1);
            }
        }
    } else if (unitBits(areaType) == 32) {
        int counters = 0;
        const quint32 *store = counterStore(image, areaType, &counters);
        const UnitRange units = unitsInside(index, count / wordsPerUnit(areaType), counters);
        if (units.end > 0) {
            char *out = reserveBytes(4 * units.end);
            for (qint64 k = 0; k < units.end; ++k) {
                const quint32 v = store[index + k];
                out[4 * k] = char(v);
                out[4 * k + 1] = char(v >> 8);
                out[4 * k + 2] = char(v >> 16);
                out[4 * k + 3] = char(v >> 24);
            }
        }
    } else if (isWordArea(areaType)) {
        int words = 0;
        const quint16 *store = wordStore(image, areaType, &words);
        const UnitRange units = unitsInside(index, count, words);
        if (units.end > 0) {
            char *out = reserveBytes(2 * units.end);
            for (qint64 k = 0; k < units.end; ++k) {
                out[2 * k] = char(store[index + k]);
                out[2 * k + 1] = char(store[index + k] >> 8);
            }
        }
    }
}

} // namespace brenlow

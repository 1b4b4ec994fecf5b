// What the fuzz targets assert, written without the driver's own helpers so
// that a mistake there cannot hide in the check.
#ifndef BRENLOW_FUZZ_CHECKS_H
#define BRENLOW_FUZZ_CHECKS_H

#include "driver/areas.h"
#include "driver/brenlow.h"
#include "image/register_image.h"
#include "tests/support/record_fields.h"
#include "tests/support/replies.h"

#include <cstdio>
#include <cstring>
#include <memory>

// A broken invariant stops the run with a crash that libFuzzer records.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

namespace brenlow {

inline int tagOffsetOf(int tagId)
{
    return tagId >= 0 && tagId <= 11 ? 1 + tagId : 1;
}

// The codes DataCom may return for a request with this tagId.
inline bool isStatusOf(int status, bool forwarded, int tagId)
{
    if (status == StatusRetry || status == StatusOk)
        return true;
    const int offset = tagOffsetOf(tagId);
    if (forwarded)
        return status == StatusForwardOk || status == StatusForwardBadReply + offset
            || status == StatusForwardNoReply + offset || status == StatusForwardBadLength + offset;
    return status == StatusBadReply + offset || status == StatusNoReply + offset
        || status == StatusBadLength + offset;
}

inline bool isAccepted(int status)
{
    return status == StatusOk || status == StatusForwardOk;
}

inline char upperHex(int v)
{
    return "0123456789ABCDEF"[v & 15];
}

inline quint32 sumOf(const QByteArray &b, int from, int to)
{
    quint32 sum = 0;
    for (int i = from; i < to; ++i)
        sum += quint8(b.at(i));
    return sum;
}

// STX, characters, ETX, the two checksum digits of characters and ETX.
inline bool isSerialFrame(const QByteArray &f)
{
    const int n = f.size();
    if (n < 5 || f.at(0) != 0x02 || f.at(n - 3) != 0x03)
        return false;
    const quint32 sum = sumOf(f, 1, n - 2);
    return f.at(n - 2) == upperHex(int(sum >> 4)) && f.at(n - 1) == upperHex(int(sum));
}

// Length byte first, byte sum of everything before it last.
inline bool isForwardFrame(const QByteArray &f)
{
    const int n = f.size();
    return n >= 22 && quint8(f.at(0)) == quint8(n)
        && quint8(f.at(n - 1)) == quint8(sumOf(f, 0, n - 1));
}

inline qint64 bigEndianAt(const QByteArray &f, int at, int width)
{
    quint32 v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | quint8(f.at(at + i));
    return v;
}

// Bytes in a heap block of exactly their size, so that AddressSanitizer sees
// any read past the end of a reply.
class ExactBytes
{
public:
    explicit ExactBytes(const QByteArray &b) : block_(new char[size_t(b.size())])
    {
        std::memcpy(block_.get(), b.constData(), size_t(b.size()));
        view_ = QByteArray::fromRawData(block_.get(), b.size());
    }

    const QByteArray &bytes() const { return view_; }

private:
    std::unique_ptr<char[]> block_;
    QByteArray view_;
};

// Where one area's store lies inside the image, and how wide its units are.
struct AreaBytes
{
    size_t offset;
    size_t size;
    int unitBits;
};

inline AreaBytes areaBytesOf(const RegisterImage &image, int areaType)
{
    const char *base = reinterpret_cast<const char *>(&image);
    int n = 0;
    if (const quint8 *bits = bitStore(image, areaType, &n))
        return AreaBytes{size_t(reinterpret_cast<const char *>(bits) - base), size_t(n), 1};
    if (const quint16 *words = wordStore(image, areaType, &n))
        return AreaBytes{size_t(reinterpret_cast<const char *>(words) - base), 2 * size_t(n), 16};
    if (const quint32 *counters = counterStore(image, areaType, &n))
        return AreaBytes{size_t(reinterpret_cast<const char *>(counters) - base), 4 * size_t(n),
                         32};
    return AreaBytes{0, 0, 1};
}

// True when `after` differs from `before` only in units first .. end-1 of
// one area (bits of a bit area, words, or "CV32" counters).
inline bool changedOnlyWithin(const RegisterImage &before, const RegisterImage &after, int areaType,
                              qint64 first, qint64 end)
{
    const char *b = reinterpret_cast<const char *>(&before);
    const char *a = reinterpret_cast<const char *>(&after);
    if (std::memcmp(b, a, sizeof(RegisterImage)) == 0)
        return true;
    const AreaBytes area = areaBytesOf(before, areaType);
    if (area.size == 0)
        return false;
    const size_t tail = area.offset + area.size;
    if (std::memcmp(b, a, area.offset) != 0
        || std::memcmp(b + tail, a + tail, sizeof(RegisterImage) - tail) != 0)
        return false;
    for (size_t i = 0; i < area.size; ++i) {
        const quint8 diff = quint8(b[area.offset + i] ^ a[area.offset + i]);
        for (int k = 0; k < 8; ++k) {
            if (!(diff >> k & 1))
                continue;
            const qint64 unit = (qint64(i) * 8 + k) / area.unitBits;
            if (unit < first || unit >= end)
                return false;
        }
    }
    return true;
}

inline bool unchanged(const RegisterImage &before, const RegisterImage &after)
{
    return std::memcmp(&before, &after, sizeof(RegisterImage)) == 0;
}

// The units a write-through store of this record may change.
inline bool changedOnlyByStore(const RegisterImage &before, const RegisterImage &after,
                               const VarRecord &r)
{
    const qint64 units = r.areaType == AreaCV32 ? r.count / 2 : r.count;
    return changedOnlyWithin(before, after, r.areaType, r.start, qint64(r.start) + units);
}

// The units decoding a reply to this frame may change.
inline bool changedOnlyByDecode(const RegisterImage &before, const RegisterImage &after,
                                const FrameRecord &f)
{
    const int t = f.var.areaType;
    const qint64 s = f.var.start;
    if (isBitArea(t))
        return changedOnlyWithin(before, after, t, (s / 8) * 8, (s / 8 + f.dataChars / 2) * 8);
    if (t == AreaCV32)
        return changedOnlyWithin(before, after, t, s, s + f.dataChars / 8);
    return changedOnlyWithin(before, after, t, s, s + f.dataChars / 4);
}

// Every field but status and data agrees.
inline bool sameRequest(const VarRecord &a, const VarRecord &b)
{
    return firstDifference(a, b, {"status", "data"}).empty();
}

} // namespace brenlow

#endif

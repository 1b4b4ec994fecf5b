// Reading a fuzz input front to back as a stream of small fields.
//
// The format is simple enough for fuzz/make_seeds to write seeds by hand:
// every field is read from the front, little-endian, and an exhausted input
// reads as zeros. number() is the encoding of every integer a host passes:
// one tag byte, and for most tags no further byte, so that the mutator finds
// the small values and the edges of the areas without guessing four bytes.
#ifndef BRENLOW_FUZZ_INPUT_H
#define BRENLOW_FUZZ_INPUT_H

#include "driver/brenlow.h"

#include <cstddef>
#include <cstdint>

namespace brenlow {

class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    quint8 byte() { return empty() ? 0 : data_[pos_++]; }

    quint16 word()
    {
        const quint16 lo = byte();
        return quint16(lo | byte() << 8);
    }

    qint32 int32()
    {
        quint32 v = 0;
        for (int i = 0; i < 4; ++i)
            v |= quint32(byte()) << (8 * i);
        return qint32(v);
    }

    // Tag 0x00-0xBF: tag - 16 (-16 to 175); 0xC0-0xEF: a 16-bit value that
    // follows, minus 0x8000 for tags from 0xE0; 0xF0-0xFF: a raw 32-bit value.
    qint32 number()
    {
        const quint8 tag = byte();
        if (tag < 0xC0)
            return qint32(tag) - 16;
        if (tag < 0xE0)
            return word();
        if (tag < 0xF0)
            return qint32(word()) - 0x8000;
        return int32();
    }

    // A length byte, then that many bytes (fewer when the input ends).
    QByteArray bytes() { return take(byte()); }
    // The same with a 16-bit length, for replies and frames.
    QByteArray longBytes() { return take(word()); }

    QString text() { return QString::fromLatin1(bytes()); }

    // One of the twelve area names for 0 to 11, an empty name for 12, and for
    // 13 and above a text that follows.
    QString areaName()
    {
        static const char *const names[] = {"X", "Y", "M",  "SM", "S",  "T",
                                            "C", "D", "SD", "TV", "CV", "CV32"};
        const quint8 sel = byte();
        if (sel < 12)
            return QString::fromLatin1(names[sel]);
        if (sel == 12)
            return QString();
        return text();
    }

private:
    QByteArray take(int n)
    {
        const size_t left = size_ - pos_;
        const int k = size_t(n) < left ? n : int(left);
        QByteArray out(reinterpret_cast<const char *>(data_ + pos_), k);
        pos_ += size_t(k);
        return out;
    }

    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace brenlow

#endif

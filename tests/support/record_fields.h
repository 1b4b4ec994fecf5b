// Whole-record fill and comparison, so that a test of a copy notices any one
// field the copy drops: every field gets a value of its own, and the
// comparison names the first field that differs.
#ifndef BRENLOW_TEST_RECORD_FIELDS_H
#define BRENLOW_TEST_RECORD_FIELDS_H

#include "driver/brenlow.h"

#include <initializer_list>
#include <string>

// Every field set, none to its default or to another field's value. The
// integers are seed + 101 to seed + 112 in field order, the texts and data
// carry the seed too.
inline VarRecord distinctRecord(int seed = 0)
{
    VarRecord r;
    r.tagId = seed + 101;
    r.tagSub = seed + 102;
    r.isWrite = seed + 103;
    r.forwardFlag = seed + 104;
    r.nodeId = seed + 105;
    r.status = seed + 106;
    r.areaName = QString::fromLatin1("name") + QString::number(seed);
    r.address = QString::fromLatin1("address") + QString::number(seed);
    r.areaType = seed + 107;
    r.start = seed + 108;
    r.station = seed + 109;
    r.count = seed + 110;
    r.extA = seed + 111;
    r.extB = seed + 112;
    r.data = QByteArray("data") + QByteArray::number(seed);
    return r;
}

inline FrameRecord distinctFrame(int seed = 0)
{
    FrameRecord f;
    f.bytes = QByteArray("bytes") + QByteArray::number(seed);
    f.length = seed + 201;
    f.replyLength = seed + 202;
    f.dataOffset = seed + 203;
    f.dataChars = seed + 204;
    f.var = distinctRecord(seed);
    f.reserved1 = seed + 205;
    f.reserved2 = seed + 206;
    f.reserved3 = seed + 207;
    return f;
}

// The name of the first field in which a and b differ, leaving out the
// fields named in `skip`; empty when they agree.
inline std::string firstDifference(const VarRecord &a, const VarRecord &b,
                                   std::initializer_list<const char *> skip = {})
{
    auto skipped = [&skip](const char *field) {
        for (const char *s : skip) {
            if (std::string(s) == field)
                return true;
        }
        return false;
    };
#define BRENLOW_FIELD(field)                                                                       \
    if (!skipped(#field) && !(a.field == b.field))                                                 \
        return #field;
    BRENLOW_FIELD(tagId)
    BRENLOW_FIELD(tagSub)
    BRENLOW_FIELD(isWrite)
    BRENLOW_FIELD(forwardFlag)
    BRENLOW_FIELD(nodeId)
    BRENLOW_FIELD(status)
    BRENLOW_FIELD(areaName)
    BRENLOW_FIELD(address)
    BRENLOW_FIELD(areaType)
    BRENLOW_FIELD(start)
    BRENLOW_FIELD(station)
    BRENLOW_FIELD(count)
    BRENLOW_FIELD(extA)
    BRENLOW_FIELD(extB)
    BRENLOW_FIELD(data)
#undef BRENLOW_FIELD
    return std::string();
}

inline std::string firstDifference(const FrameRecord &a, const FrameRecord &b)
{
#define BRENLOW_FIELD(field)                                                                       \
    if (!(a.field == b.field))                                                                     \
        return #field;
    BRENLOW_FIELD(bytes)
    BRENLOW_FIELD(length)
    BRENLOW_FIELD(replyLength)
    BRENLOW_FIELD(dataOffset)
    BRENLOW_FIELD(dataChars)
    BRENLOW_FIELD(reserved1)
    BRENLOW_FIELD(reserved2)
    BRENLOW_FIELD(reserved3)
#undef BRENLOW_FIELD
    const std::string var = firstDifference(a.var, b.var);
    return var.empty() ? var : "var." + var;
}

#endif

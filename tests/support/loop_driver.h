// The host's side of the communication loop and the requests and replies it
// trades, for tests of the scheduler and the reply processing.
#ifndef BRENLOW_TEST_LOOP_DRIVER_H
#define BRENLOW_TEST_LOOP_DRIVER_H

#include "driver/areas.h"
#include "tests/support/local_driver.h"

#include <cstring>

// The host's side of the communication loop over a LocalDriver with ComInfo
// all 0 but: maxUnitsPerFrame 16, defaultStation 1, retryLimit 2.
struct LoopDriver : brenlow::LocalDriver
{
    LoopDriver() : LocalDriver(loopSettings()) {}

    static ComInfo loopSettings()
    {
        ComInfo com;
        std::memset(&com, 0, sizeof com);
        com.maxUnitsPerFrame = 16;
        com.defaultStation = 1;
        com.retryLimit = 2;
        return com;
    }

    using LocalDriver::dataCom;

    VarRecord *dataCom(const QByteArray &bytes) { return dataCom(&bytes, bytes.size()); }

    // The host's time-out: no bytes at all.
    VarRecord *dataComNothing() { return dataCom(nullptr, 0); }

    // Queued directly, as the list operations would.
    static void queue(brenlow::RequestList &list, const VarRecord &r) { list.append(r); }
};

// A read of `count` units (words, or bytes of a bit area) as the lists hold
// it; station 1, address text the decimal start, direct (nodeId 0).
inline VarRecord readRequest(int areaType, int start, int count, int tagId = 0, int tagSub = 0)
{
    VarRecord r;
    r.tagId = tagId;
    r.tagSub = tagSub;
    r.areaName = QString::fromLatin1(brenlow::areaName(areaType));
    r.address = QString::number(start);
    r.areaType = areaType;
    r.start = start;
    r.station = 1;
    r.count = count;
    return r;
}

// A write of `data` (host value format) to `count` units from `start`.
inline VarRecord writeRequest(int areaType, int start, int count, const QByteArray &data,
                              int tagId = 0, int tagSub = 0)
{
    VarRecord r = readRequest(areaType, start, count, tagId, tagSub);
    r.isWrite = 1;
    r.data = data;
    return r;
}

// STX, the characters, ETX and the two upper-case hex digits of their sum.
inline QByteArray dataReply(const QByteArray &chars)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray body = chars;
    body.append('\x03');
    unsigned sum = 0;
    for (int i = 0; i < body.size(); ++i)
        sum += static_cast<unsigned char>(body.at(i));
    QByteArray out(1, '\x02');
    out.append(body);
    out.append(digits[(sum >> 4) & 0xF]);
    out.append(digits[sum & 0xF]);
    return out;
}

inline QByteArray ackReply()
{
    return QByteArray(1, '\x06');
}

// A correct reply to the frame: ACK for a write, zero data for a read.
inline QByteArray answerTo(const FrameRecord &frame)
{
    if (frame.replyLength == 1)
        return ackReply();
    return dataReply(QByteArray(frame.dataChars, '0'));
}

#endif

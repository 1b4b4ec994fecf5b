// A driver state object of its own and the host's side of the communication
// loop, for tests of the scheduler and the reply processing without the
// exported interface. Header only: it reaches into the driver's code, which
// only the test program itself links.
#ifndef BRENLOW_TEST_LOOP_DRIVER_H
#define BRENLOW_TEST_LOOP_DRIVER_H

#include "driver/areas.h"
#include "driver/driver_state.h"
#include "image/host_write.h"
#include "sched/read_list_compiler.h"
#include "sched/reply_processing.h"
#include "sched/transmit_scheduler.h"

#include <cstring>
#include <memory>

struct LoopDriver
{
    // ComInfo all 0 but: maxUnitsPerFrame 16, defaultStation 1, retryLimit 2.
    LoopDriver() : state(new Brenlow)
    {
        std::memset(&com, 0, sizeof com);
        com.maxUnitsPerFrame = 16;
        com.defaultStation = 1;
        com.retryLimit = 2;
    }

    brenlow::SchedulerTarget scheduler() { return brenlow::schedulerTarget(*state, com); }
    brenlow::ReplyTarget reply() { return brenlow::replyTarget(*state, com); }
    brenlow::CyclicTarget cyclic() { return brenlow::cyclicTarget(*state, com); }
    brenlow::HostWriteTarget hostWrite() { return brenlow::hostWriteTarget(*state, com); }

    FrameRecord *comCommunication()
    {
        brenlow::SchedulerTarget target = scheduler();
        return brenlow::comCommunication(target);
    }

    VarRecord *dataCom(const QByteArray &bytes)
    {
        brenlow::ReplyTarget target = reply();
        return brenlow::dataCom(target, &bytes, bytes.size());
    }

    // The host's time-out: no bytes at all.
    VarRecord *dataComNothing()
    {
        brenlow::ReplyTarget target = reply();
        return brenlow::dataCom(target, nullptr, 0);
    }

    // Queued directly, as the list operations would.
    static void queue(QList<VarRecord *> &list, const VarRecord &r)
    {
        list.append(new VarRecord(r));
    }

    ComInfo com;
    std::unique_ptr<Brenlow> state;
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

// The host's side of the communication loop and the requests and replies it
// trades, for tests of the scheduler and the reply processing.
#ifndef BRENLOW_TEST_LOOP_DRIVER_H
#define BRENLOW_TEST_LOOP_DRIVER_H

#include "driver/areas.h"
#include "tests/support/local_driver.h"
#include "tests/support/replies.h"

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

#endif

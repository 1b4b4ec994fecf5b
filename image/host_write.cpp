#include "image/host_write.h"

#include "driver/areas.h"
#include "driver/shared_access.h"
#include "sched/request_lists.h"

#include <algorithm>
#include <cstring>

namespace brenlow {

namespace {

// `size` bytes of the host's values from `from` on, zero where they run out.
QByteArray valuesAt(const QByteArray &values, qint64 from, int size)
{
    QByteArray out(size, '\0');
    const qint64 available = std::min<qint64>(size, values.size() - from);
    if (available > 0)
        std::memcpy(out.data(), values.constData() + from, size_t(available));
    return out;
}

// Queues r (merging insertion); while communication is failing the image
// takes its values at once, since no frame build will store them. The two
// mutexes are taken one after the other, never together.
int queueWrite(HostWriteContext &context, const VarRecord &r)
{
    const int size = addListWriteVar(context.requests, r, 0);
    if (context.commFailed.load())
        storeRecord(context.image, context.imageMutex, r);
    return size;
}

// One force request per bit, from bit `index` on, cut at the end of the area.
int writeBits(HostWriteContext &context, VarRecord &r, int index, const HostWrite &write)
{
    const qint64 bits = std::min<qint64>(write.count, qint64(areaCapacity(write.areaType)) - index);
    if (bits < 1)
        return 0;
    int result = 0;
    for (qint64 j = 0; j < bits; ++j) {
        r.start = int(index + j);
        r.count = 1;
        r.data = valuesAt(write.values, j, 1);
        result = queueWrite(context, r);
    }
    return result;
}

// Requests of at most M words from unit `index` on, cut at the end of the
// area. "CV32" is cut at whole counters (M / 2 per request) so that each
// request's start and data stay on the same counters; its count is in words.
int writeWords(HostWriteContext &context, VarRecord &r, int index, const HostWrite &write)
{
    const int perUnit = wordsPerUnit(write.areaType);
    const int bytesPerUnit = 2 * perUnit;
    const int perRequest =
        unitsPerFrame(write.areaType, comRead(context.com.maxUnitsPerFrame)) / perUnit;
    const qint64 units =
        std::min<qint64>(write.count / perUnit, qint64(areaCapacity(write.areaType)) - index);
    if (perRequest < 1 || units < 1)
        return 0;
    int result = 0;
    for (qint64 done = 0; done < units; done += perRequest) {
        const int n = int(std::min<qint64>(perRequest, units - done));
        r.start = int(index + done);
        r.count = n * perUnit;
        r.data = valuesAt(write.values, done * bytesPerUnit, n * bytesPerUnit);
        result = queueWrite(context, r);
    }
    return result;
}

} // namespace

int setRegisterData(HostWriteContext &context, const HostWrite &write)
{
    const int index = convertAddress(write.areaType, write.address);
    if (index < 0)
        return 0;

    VarRecord r;
    r.tagId = write.tagId;
    r.tagSub = write.tagSub;
    r.isWrite = 1;
    r.forwardFlag = comRead(context.com.forwardMode);
    r.nodeId = comRead(context.com.localNode);
    r.status = 0;
    r.areaName = write.areaName;
    r.address = write.address;
    r.areaType = write.areaType;
    r.station = comRead(context.com.perVarStation) != 0 ? write.station
                                                        : comRead(context.com.defaultStation);
    r.extA = 0;
    r.extB = 0;

    if (comRead(context.com.writeMode) != WriteModeDevice) {
        // Image only; the store ignores unknown areas and units outside the area.
        r.start = index;
        r.count = write.count;
        r.data = write.values;
        storeRecord(context.image, context.imageMutex, r);
        return 1;
    }

    // No device write to "X" or to an unknown area.
    if (!isDeviceWritable(write.areaType))
        return 0;
    if (isBitArea(write.areaType))
        return writeBits(context, r, index, write);
    return writeWords(context, r, index, write);
}

} // namespace brenlow

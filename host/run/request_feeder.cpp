#include "host/run/request_feeder.h"

#include "host/model/area_table.h"
#include "host/model/register_values.h"
#include "host/run/driver_api.h"

#include <algorithm>

namespace host {

namespace {

// Tags of the host's own requests; cyclic reads carry tagId 0, tagSub -1.
const int WriteTagSub = 1;
const int OnceReadTagSub = 2;

} // namespace

QString RequestFeeder::queueWrite(const WriteSpec &asked, int *tagId)
{
    const AreaSpec &area = *asked.location.area;
    // As many as the driver's writeList holds wait here; one more is refused
    // rather than merged or dropped later.
    if (ledger_.writesWaiting() >= DriverListLimit)
        return QString::fromLatin1("busy: %1 writes wait to go out already").arg(DriverListLimit);
    if (tagId)
        *tagId = nextTag_;
    // The driver would refuse what it can cut into no request.
    if (!ledger_.addWrite(asked, nextTag_++, WriteTagSub))
        return QString::fromLatin1("the driver cannot queue the device write to %1:%2: at "
                                   "--max-units %3 no request holds one unit")
            .arg(QLatin1String(area.name), asked.location.address)
            .arg(options_.maxUnits);
    return QString();
}

QString RequestFeeder::queueOnceRead(const VarSpec &asked)
{
    const AreaSpec &area = *asked.location.area;
    if (!ledger_.addOnceRead(asked))
        return QString::fromLatin1("the driver cannot queue the one-shot read of %1:%2: at "
                                   "--max-units %3 no request holds one unit")
            .arg(QLatin1String(area.name), asked.location.address)
            .arg(options_.maxUnits);
    return QString();
}

QString RequestFeeder::feed()
{
    // The writes and one-shot reads in the order given; each waits for the
    // other kind given before it, and all after it wait with it.
    const std::vector<WriteState> &writes = ledger_.writes;
    const std::vector<OnceReadState> &reads = ledger_.onceReads;
    bool writesSettled = true; // those given so far
    bool readsDone = true;
    QString refusal; // the first made now
    for (size_t w = 0, r = 0; w < writes.size() || r < reads.size();) {
        const bool writeNext = r == reads.size()
            || (w < writes.size() && writes[w].asked.order <= reads[r].asked.order);
        const QString &refused = writeNext ? writes[w].refused : reads[r].refused;
        const bool refusedBefore = !refused.isEmpty();
        const bool fed = writeNext ? readsDone && feedWrite(w) : writesSettled && feedOnceRead(r);
        if (refusal.isEmpty() && !refusedBefore)
            refusal = refused;
        if (!fed)
            break;
        if (writeNext)
            writesSettled = isSettled(writes[w++]) && writesSettled;
        else
            readsDone = reads[r++].done && readsDone;
    }
    return refusal;
}

bool RequestFeeder::feedWrite(size_t w)
{
    WriteState &write = ledger_.writes[w];
    std::vector<RequestSlot> &requests = write.requests;
    const AreaSpec &area = *write.asked.location.area;
    size_t first = 0;
    while (first < requests.size() && (requests[first].queued || requests[first].settled))
        ++first;
    while (first < requests.size()) {
        // A request with the keys of one still queued would be merged into
        // it: it waits for that one to go out, and all after it wait too.
        const size_t end =
            std::min(requests.size(), first + size_t(std::max(0, ledger_.writeRoom())));
        size_t ready = first;
        while (ready < end && !ledger_.keysQueued(w, ready))
            ++ready;
        if (ready == first)
            return false;
        int units = 0;
        for (size_t k = first; k < ready; ++k)
            units += requests[k].count / area.wordsPerUnit;
        const int offset = requests[first].start - write.asked.location.index;
        const std::vector<uint32_t> values(write.asked.values.begin() + offset,
                                           write.asked.values.begin() + offset + units);
        const QString address = addressText(area, requests[first].start);
        const int queued = driver_.SetRegisterData(
            QLatin1String(area.name), area.areaType, address, options_.station,
            encodeValues(area, values), driverCount(area, units), write.tagId, write.tagSub);
        if (queued == 0) {
            ledger_.refuseWrite(w, first,
                                QString::fromLatin1("the driver refused the device write to %1:%2")
                                    .arg(QLatin1String(area.name), address));
            return true;
        }
        for (size_t k = first; k < ready; ++k)
            ledger_.queueWriteRequest(w, k);
        first = ready;
    }
    return true;
}

bool RequestFeeder::feedOnceRead(size_t r)
{
    OnceReadState &read = ledger_.onceReads[r];
    const AreaSpec &area = *read.asked.location.area;
    const size_t chunks = read.chunks.size();
    size_t first = read.parts.empty() ? 0 : read.parts.back().endChunk;
    while (!read.done && first < chunks) {
        const int room = ledger_.onceRoom();
        if (room <= 0)
            return false;
        const size_t end = std::min(chunks, first + size_t(room));
        // A part starts at the asked unit or on a chunk's start, and counts as
        // the driver counts: bits up to the next part, else the chunks' words.
        const int index = first == 0 ? read.asked.location.index : read.chunks[first].start;
        int count = 0;
        if (area.bitArea) {
            count = (end == chunks ? read.asked.location.index + read.asked.count
                                   : read.chunks[end].start)
                - index;
        } else {
            for (size_t k = first; k < end; ++k)
                count += read.chunks[k].count;
        }
        VarRecord var;
        var.tagId = nextTag_++;
        var.tagSub = OnceReadTagSub;
        var.isWrite = 0;
        var.forwardFlag = options_.forward ? 1 : 0;
        var.nodeId = 0;
        var.areaName = QLatin1String(area.name);
        var.address = addressText(area, index);
        var.areaType = area.areaType;
        var.station = options_.station;
        var.count = count;
        OncePart part;
        part.tagId = var.tagId;
        part.tagSub = var.tagSub;
        part.firstChunk = first;
        part.endChunk = end;
        if (driver_.AddListOnceReadVar(&var, 0) == 0) {
            read.refused = QString::fromLatin1("the driver refused the one-shot read of %1:%2")
                               .arg(QLatin1String(area.name), addressText(area, index));
            read.dropped = true;
            read.done = true;
            return true;
        }
        ledger_.queueOncePart(r, part);
        first = end;
    }
    return true;
}

} // namespace host

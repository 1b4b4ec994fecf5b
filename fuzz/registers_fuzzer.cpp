// GetRegisterData and SetRegisterData with arbitrary arguments and address
// texts, image-only and device writes, with rounds of ComCommunication and
// DataCom so that queued writes reach the frame builders.
//
// Input: the settings (maxUnitsPerFrame, defaultStation, a flags byte with
// perVarStation, forwardMode and commFailed), then operations, each an
// opcode byte and its operands.
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/local_driver.h"

#include <algorithm>
#include <cstdint>

using namespace brenlow;

namespace {

// A device write queues one request per bit and per frame of words; this
// keeps the requests of one call, and the list scans they make, few.
const int MaxDeviceCount = 64;

int bytesPerUnit(int areaType)
{
    return isBitArea(areaType) ? 1 : areaType == AreaCV32 ? 4 : 2;
}

// Units a host count names: counters for "CV32", else the count itself.
qint64 unitsOf(int areaType, int count)
{
    return areaType == AreaCV32 ? count / 2 : count;
}

quint32 unitAt(const RegisterImage &image, int areaType, qint64 unit)
{
    int n = 0;
    if (const quint8 *bits = bitStore(image, areaType, &n))
        return bits[unit / 8] >> (unit % 8) & 1;
    if (const quint16 *words = wordStore(image, areaType, &n))
        return words[unit];
    return counterStore(image, areaType, &n)[unit];
}

quint32 valueAt(const QByteArray &data, int areaType, qint64 k)
{
    const int width = bytesPerUnit(areaType);
    if (width == 1)
        return data.at(int(k)) == 1 ? 1 : 0;
    quint32 v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | quint8(data.at(int(k * width + i)));
    return v;
}

// The units of a store that its data holds and its area contains carry the
// data's values.
void checkStored(const RegisterImage &image, const VarRecord &r)
{
    if (!isKnownArea(r.areaType))
        return;
    const qint64 held =
        std::min(unitsOf(r.areaType, r.count), qint64(r.data.size() / bytesPerUnit(r.areaType)));
    for (qint64 k = 0; k < held; ++k) {
        const qint64 unit = r.start + k;
        if (unit >= 0 && unit < areaCapacity(r.areaType))
            FUZZ_CHECK(unitAt(image, r.areaType, unit) == valueAt(r.data, r.areaType, k));
    }
}

HostWrite readWrite(FuzzInput &in, bool device)
{
    HostWrite w;
    w.areaName = in.areaName();
    w.areaType = in.number();
    w.address = in.text();
    w.station = in.number();
    w.values = in.bytes();
    w.count = in.number();
    if (device)
        w.count = std::max(-MaxDeviceCount, std::min(MaxDeviceCount, w.count));
    w.tagId = in.number();
    w.tagSub = in.number();
    return w;
}

void get(LocalDriver &drv, FuzzInput &in)
{
    static RegisterImage before;
    before = drv.state.image;
    const int areaType = in.number();
    const QString address = in.text();
    const QByteArray given = in.bytes();
    const int count = in.number();
    QByteArray values = given;
    const int result = drv.getRegisterData(areaType, address, values, count);
    FUZZ_CHECK(unchanged(before, drv.state.image));
    const int index = convertAddress(areaType, address);
    FUZZ_CHECK(result == (index >= 0 ? 1 : 0));
    if (index < 0 || !isKnownArea(areaType)) {
        FUZZ_CHECK(values == given);
        return;
    }
    // Reads stop at the end of the area.
    const qint64 inside = std::max<qint64>(
        0, std::min(unitsOf(areaType, count), qint64(areaCapacity(areaType)) - index));
    const int width = bytesPerUnit(areaType);
    const qint64 written = inside * width;
    FUZZ_CHECK(values.size() == std::max<qint64>(given.size(), written));
    FUZZ_CHECK(values.mid(int(written)) == given.mid(int(written)));
    for (qint64 k = 0; k < inside; ++k) {
        quint32 v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | quint8(values.at(int(k * width + i)));
        FUZZ_CHECK(v == unitAt(drv.state.image, areaType, index + k));
    }
}

void setImageOnly(LocalDriver &drv, FuzzInput &in)
{
    static RegisterImage before;
    before = drv.state.image;
    const HostWrite w = readWrite(in, false);
    ComInfo settings = drv.com;
    settings.writeMode = in.byte() == 2 ? 0 : 1;
    const QList<VarRecord *> writes = drv.state.lists.writeList.entries();
    const int result = drv.setRegisterData(w, settings);
    FUZZ_CHECK(drv.state.lists.writeList.entries() == writes);
    const int index = convertAddress(w.areaType, w.address);
    if (index < 0) {
        FUZZ_CHECK(result == 0 && unchanged(before, drv.state.image));
        return;
    }
    FUZZ_CHECK(result == 1);
    VarRecord r;
    r.areaType = w.areaType;
    r.start = index;
    r.count = w.count;
    r.data = w.values;
    FUZZ_CHECK(changedOnlyByStore(before, drv.state.image, r));
    checkStored(drv.state.image, r);
}

void setDevice(LocalDriver &drv, FuzzInput &in)
{
    static RegisterImage before;
    before = drv.state.image;
    const HostWrite w = readWrite(in, true);
    const ComInfo &com = drv.com;
    const bool commFailed = drv.state.commFailed.load();
    const RequestList &list = drv.state.lists.writeList;
    QList<VarRecord> old;
    for (const VarRecord *r : list)
        old.append(*r);
    const QList<VarRecord *> pointers = list.entries();
    const int result = drv.setRegisterData(w);
    const int index = convertAddress(w.areaType, w.address);
    if (index < 0 || w.areaType < 1 || w.areaType > 11 || w.count <= 0) {
        FUZZ_CHECK(result == 0 && list.entries() == pointers && unchanged(before, drv.state.image));
        return;
    }
    if (result == 0) {
        // Refused: a write with no unit inside its area, or a word write
        // whose frame limit holds less than one unit.
        const bool cv32 = w.areaType == AreaCV32;
        FUZZ_CHECK(index >= areaCapacity(w.areaType) || (cv32 && w.count < 2)
                   || (isWordArea(w.areaType) && com.maxUnitsPerFrame < (cv32 ? 2 : 1)));
        FUZZ_CHECK(list.entries() == pointers && unchanged(before, drv.state.image));
        return;
    }
    FUZZ_CHECK(result == list.size() && list.size() <= std::max(old.size(), RequestListLimit));
    const int station = com.perVarStation ? w.station : com.defaultStation;
    for (int i = 0; i < list.size(); ++i) {
        const VarRecord &r = *list.at(i);
        if (i < old.size() && list.at(i) == pointers.at(i) && sameRequest(r, old.at(i))
            && r.data == old.at(i).data)
            continue;
        FUZZ_CHECK(i >= pointers.size() || list.at(i) == pointers.at(i));
        FUZZ_CHECK(r.tagId == w.tagId && r.tagSub == w.tagSub && r.isWrite == 1);
        FUZZ_CHECK(r.forwardFlag == com.forwardMode && r.nodeId == com.localNode);
        FUZZ_CHECK(r.status == 0 && r.areaName == w.areaName && r.address == w.address);
        FUZZ_CHECK(r.areaType == w.areaType && r.station == station);
        FUZZ_CHECK(r.extA == 0 && r.extB == 0);
        // Each request carries the host's values for its own units, zero
        // where the values run out.
        const qint64 from = (qint64(r.start) - index) * bytesPerUnit(w.areaType);
        if (isBitArea(w.areaType)) {
            FUZZ_CHECK(r.count == 1 && r.data.size() == 1);
            FUZZ_CHECK(r.start >= index && r.start < qint64(index) + w.count);
        } else {
            FUZZ_CHECK(r.count >= 1 && r.count <= std::max(1, com.maxUnitsPerFrame));
            FUZZ_CHECK(r.data.size() == 2 * r.count && from >= 0);
        }
        for (int b = 0; b < r.data.size(); ++b) {
            const qint64 at = from + b;
            FUZZ_CHECK(r.data.at(b) == (at < w.values.size() ? w.values.at(int(at)) : '\0'));
        }
        // With an odd M two "CV32" requests may share a counter.
        if (commFailed && w.areaType != AreaCV32)
            checkStored(drv.state.image, r);
    }
    // The counters of later "CV32" requests may lie M or M / 2 counters on
    // per request (which is open), so they get the leeway of count counters.
    if (commFailed)
        FUZZ_CHECK(
            changedOnlyWithin(before, drv.state.image, w.areaType, index, qint64(index) + w.count));
    else
        FUZZ_CHECK(unchanged(before, drv.state.image));
}

void round(LocalDriver &drv, FuzzInput &in)
{
    Brenlow &s = drv.state;
    const bool built = s.pendingFrames.isEmpty();
    const bool stores = drv.com.forwardMode || !s.commFailed.load();
    const FrameRecord *frame = drv.comCommunication();
    // A write's values are in the image once its frame is built.
    if (built && frame && s.source == SourceWrite && stores)
        checkStored(s.image, frame->var);
    // An ACK or a well-formed data reply, or none when the drop byte says so.
    QByteArray reply = in.longBytes();
    if (frame && frame->replyLength == 1)
        reply = QByteArray(1, char(0x06));
    else if (frame && frame->dataChars >= 0 && frame->dataChars <= 4 * 255)
        reply = dataReply(reply.leftJustified(frame->dataChars, '0', true));
    if (in.byte() & 1)
        reply.clear();
    const ExactBytes bytes(reply);
    const VarRecord *done = drv.dataCom(&bytes.bytes(), reply.size());
    FUZZ_CHECK(done == &s.lastDone);
    if (done->status != StatusRetry)
        FUZZ_CHECK(done->data.isEmpty());
}

void readSettings(LocalDriver &drv, FuzzInput &in)
{
    ComInfo &com = drv.com;
    com.maxUnitsPerFrame = in.number();
    com.defaultStation = in.number();
    const quint8 flags = in.byte();
    com.perVarStation = flags & 1;
    com.forwardMode = flags >> 1 & 1;
    com.localNode = flags >> 2 & 1;
    com.retryLimit = 1;
    com.retryCount = 0;
    drv.state.commFailed.store((flags >> 3 & 1) != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    ComInfo settings = {};
    settings.writeMode = 2;
    LocalDriver drv(settings);
    readSettings(drv, in);
    for (int op = 0; op < 32 && !in.empty(); ++op) {
        switch (in.byte() % 5) {
        case 0:
            get(drv, in);
            break;
        case 1:
            setImageOnly(drv, in);
            break;
        case 2:
            setDevice(drv, in);
            break;
        case 3:
            round(drv, in);
            break;
        default:
            readSettings(drv, in);
            break;
        }
    }
    return 0;
}

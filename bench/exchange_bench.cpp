// One exchange of the communication loop as the host makes it through the
// exports: ComCommunication, then DataCom with the controller's reply. The
// replies are the simulated controller's answers to the frames the driver
// built, made before the timing starts.
#include "tests/support/driver_library.h"
#include "bench/measure.h"
#include "driver/areas.h"
#include "sim/controller.h"

#include <benchmark/benchmark.h>

#include <climits>

using namespace brenlow;

namespace {

enum FrameFormat { SerialFrames, ForwardingFrames };

const char *formatName(FrameFormat format)
{
    return format == ForwardingFrames ? "forwarding frame" : "serial frame";
}

// A freshly loaded driver attached to the host's settings, and the
// controller at the other end of the wire, its memory filled with a pattern
// so that every reply carries data.
class Link
{
public:
    explicit Link(FrameFormat format) : com_()
    {
        com_.maxUnitsPerFrame = 32;
        com_.retryLimit = 2;
        com_.forwardMode = format == ForwardingFrames ? 1 : 0;
        com_.writeMode = 2;
        if (!driver.error().empty())
            return;
        driver.SetComInfo(&com_);
        controller.setForwarding(format == ForwardingFrames);
        for (int i = 0; i < areaCapacity(AreaD); ++i)
            controller.setWord(AreaD, i, quint16(0x1234 + 7 * i));
        for (int i = 0; i < areaCapacity(AreaM); ++i)
            controller.setBit(AreaM, i, i % 3 == 0);
    }

    ComInfo &com() { return com_; }

    // What the controller answers to the frame.
    QByteArray replyTo(const FrameRecord &frame)
    {
        const quint8 *bytes = reinterpret_cast<const quint8 *>(frame.bytes.constData());
        const sim::Bytes reply = controller.receive(sim::Bytes(bytes, bytes + frame.length));
        return QByteArray(reinterpret_cast<const char *>(reply.data()), int(reply.size()));
    }

    // One exchange of the frame the driver hands out next, answered by the
    // controller; false unless the request completed as accepted.
    bool exchange(QByteArray *reply, int *sent)
    {
        const FrameRecord *frame = driver.ComCommunication();
        if (!frame)
            return false;
        *sent = frame->length;
        *reply = replyTo(*frame);
        const VarRecord *done = driver.DataCom(reply, reply->size());
        return done->status == StatusOk;
    }

    DriverLibrary driver;
    sim::Controller controller;

private:
    ComInfo com_;
};

// The screen's one variable, compiled into one cyclic read. Addresses are
// decimal in the areas used here.
bool listVariable(Link &link, int areaType, int address, int count)
{
    HostVarItem item = HostVarItem();
    item.areaType = quint8(areaType);
    item.address = QString::number(address);
    item.areaName = QLatin1String(areaName(areaType));
    item.count = count;
    QList<HostVarItem *> items;
    items.append(&item);
    return link.driver.ReCreatReadVarList(&items) == 1;
}

// The image holds what the controller holds, in `count` units from `first`.
bool imageMatches(Link &link, int areaType, int first, int count)
{
    QByteArray values;
    link.driver.GetRegisterData(QString(), areaType, QString::number(first), 0, values, count);
    const bool bits = isBitArea(areaType);
    if (values.size() < (bits ? count : 2 * count))
        return false;
    const quint8 *bytes = reinterpret_cast<const quint8 *>(values.constData());
    for (int k = 0; k < count; ++k) {
        const int stored = bits ? bytes[k] : bytes[2 * k] | bytes[2 * k + 1] << 8;
        const int held = bits ? int(link.controller.bit(areaType, first + k))
                              : int(link.controller.word(areaType, first + k));
        if (stored != held)
            return false;
    }
    return true;
}

// A cyclic read of `count` units, answered correctly: the request goes to
// the tail of cyclicList and comes up again at the next call.
void cyclicRead(benchmark::State &state, FrameFormat format, int areaType, int address, int count)
{
    Link link(format);
    if (!link.driver.error().empty()) {
        state.SkipWithError(link.driver.error().c_str());
        return;
    }
    QByteArray reply;
    int sent = 0;
    if (!listVariable(link, areaType, address, count) || !link.exchange(&reply, &sent)
        || !imageMatches(link, areaType, address, count)) {
        state.SkipWithError("the first exchange did not store the controller's values");
        return;
    }

    bench::resetAllocationCounts();
    const VarRecord *done = nullptr;
    for (auto _ : state) {
        bench::CountAllocations counting;
        benchmark::DoNotOptimize(link.driver.ComCommunication());
        done = link.driver.DataCom(&reply, reply.size());
    }
    if (done && done->status != StatusOk)
        state.SkipWithError("a reply was not accepted");
    bench::reportAllocations(state);
    bench::reportWireCharacters(state, sent, reply.size());
    state.SetLabel(QString::fromLatin1("cyclic read of %1 %2, %3")
                       .arg(count)
                       .arg(QLatin1String(isBitArea(areaType) ? "bits" : "words"))
                       .arg(QLatin1String(formatName(format)))
                       .toStdString());
}

BENCHMARK_CAPTURE(cyclicRead, words2_serial, SerialFrames, int(AreaD), 100, 2);
BENCHMARK_CAPTURE(cyclicRead, words2_forwarding, ForwardingFrames, int(AreaD), 100, 2);
BENCHMARK_CAPTURE(cyclicRead, words32_serial, SerialFrames, int(AreaD), 100, 32);
BENCHMARK_CAPTURE(cyclicRead, words32_forwarding, ForwardingFrames, int(AreaD), 100, 32);
BENCHMARK_CAPTURE(cyclicRead, bits16_serial, SerialFrames, int(AreaM), 96, 16);
BENCHMARK_CAPTURE(cyclicRead, bits16_forwarding, ForwardingFrames, int(AreaM), 96, 16);

// A device write of one word or one forced bit: queued untimed, five at a
// time as the scheduler serves them in a row, then exchanged and answered
// with the controller's ACK; the request leaves writeList.
void deviceWrite(benchmark::State &state, FrameFormat format, int areaType)
{
    Link link(format);
    if (!link.driver.error().empty()) {
        state.SkipWithError(link.driver.error().c_str());
        return;
    }
    VarRecord write;
    write.tagId = 20;
    write.tagSub = 1;
    write.isWrite = 1;
    write.forwardFlag = link.com().forwardMode;
    write.areaName = QLatin1String(areaName(areaType));
    write.address = QLatin1String("100");
    write.areaType = areaType;
    write.start = 100;
    write.count = 1;
    write.data = isBitArea(areaType) ? QByteArray("\x01", 1) : QByteArray("\x34\x12", 2);

    QByteArray reply;
    int sent = 0;
    link.driver.AddListWriteVar(&write, 1);
    const bool acknowledged = link.exchange(&reply, &sent);
    const bool written = isBitArea(areaType) ? link.controller.bit(areaType, 100)
                                             : link.controller.word(areaType, 100) == 0x1234;
    if (!acknowledged || !written) {
        state.SkipWithError("the first write did not reach the controller");
        return;
    }

    const int burst = 5;
    bench::resetAllocationCounts();
    int status = StatusOk;
    bench::timeInRounds(
        state, burst,
        [&] {
            // The scheduler has served five writes in a row: its next call
            // finds nothing else to send and starts a new burst.
            benchmark::DoNotOptimize(link.driver.ComCommunication());
            for (int i = 0; i < burst; ++i)
                link.driver.AddListWriteVar(&write, 1);
        },
        [&] {
            benchmark::DoNotOptimize(link.driver.ComCommunication());
            status = link.driver.DataCom(&reply, reply.size())->status;
        });
    if (status != StatusOk)
        state.SkipWithError("an ACK was not accepted");
    bench::reportAllocations(state);
    bench::reportWireCharacters(state, sent, reply.size());
    state.SetLabel(std::string(isBitArea(areaType) ? "forced bit, " : "write of 1 word, ")
                   + formatName(format));
}

BENCHMARK_CAPTURE(deviceWrite, word_serial, SerialFrames, int(AreaD))->UseManualTime();
BENCHMARK_CAPTURE(deviceWrite, word_forwarding, ForwardingFrames, int(AreaD))->UseManualTime();
BENCHMARK_CAPTURE(deviceWrite, force_serial, SerialFrames, int(AreaM))->UseManualTime();
BENCHMARK_CAPTURE(deviceWrite, force_forwarding, ForwardingFrames, int(AreaM))->UseManualTime();

// A reply with a wrong checksum to the frame in flight: DataCom keeps the
// frame and ComCommunication hands it out again unchanged.
void retriedFrame(benchmark::State &state, FrameFormat format)
{
    Link link(format);
    if (!link.driver.error().empty()) {
        state.SkipWithError(link.driver.error().c_str());
        return;
    }
    QByteArray reply;
    int sent = 0;
    if (!listVariable(link, AreaD, 100, 2) || !link.exchange(&reply, &sent)) {
        state.SkipWithError("the first exchange failed");
        return;
    }
    QByteArray spoilt = reply;
    spoilt[spoilt.size() - 1] = reply.at(reply.size() - 1) == '0' ? '1' : '0';
    link.com().retryLimit = INT_MAX;
    // The frame to be sent again.
    link.driver.ComCommunication();

    bench::resetAllocationCounts();
    const VarRecord *done = nullptr;
    for (auto _ : state) {
        bench::CountAllocations counting;
        benchmark::DoNotOptimize(link.driver.ComCommunication());
        done = link.driver.DataCom(&spoilt, spoilt.size());
        // Far from the limit, so that every failure is retried.
        if (link.com().retryCount > (1 << 30))
            link.com().retryCount = 0;
    }
    if (done && done->status != StatusRetry)
        state.SkipWithError("a spoilt reply was not retried");
    bench::reportAllocations(state);
    bench::reportWireCharacters(state, sent, spoilt.size());
    state.SetLabel(std::string("retried read of 2 words, ") + formatName(format));
}

BENCHMARK_CAPTURE(retriedFrame, serial, SerialFrames);
BENCHMARK_CAPTURE(retriedFrame, forwarding, ForwardingFrames);

// The hot path: a frame is in flight, and ComCommunication returns it.
void frameInFlight(benchmark::State &state)
{
    Link link(SerialFrames);
    if (!link.driver.error().empty()) {
        state.SkipWithError(link.driver.error().c_str());
        return;
    }
    if (!listVariable(link, AreaD, 100, 2) || !link.driver.ComCommunication()) {
        state.SkipWithError("no frame was built");
        return;
    }
    bench::resetAllocationCounts();
    for (auto _ : state) {
        bench::CountAllocations counting;
        benchmark::DoNotOptimize(link.driver.ComCommunication());
    }
    bench::reportAllocations(state);
    state.SetLabel("ComCommunication with a frame in flight");
}

BENCHMARK(frameInFlight);

} // namespace

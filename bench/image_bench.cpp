// The screens' side of the register image, through the exports:
// GetRegisterData, and SetRegisterData into the image alone or queued as
// device writes.
#include "tests/support/driver_library.h"
#include "bench/measure.h"
#include "driver/areas.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace brenlow;

namespace {

// A freshly loaded driver attached to the host's settings.
class Screen
{
public:
    explicit Screen(int writeMode) : com_()
    {
        com_.maxUnitsPerFrame = 32;
        com_.writeMode = writeMode;
        if (driver.error().empty())
            driver.SetComInfo(&com_);
    }

    // Exchanges every queued write, answered with an ACK, until the driver
    // has nothing left to send.
    void sendQueuedWrites()
    {
        const QByteArray ack("\x06", 1);
        for (;;) {
            // After five writes in a row the scheduler returns no frame once.
            if (!driver.ComCommunication() && !driver.ComCommunication())
                return;
            driver.DataCom(&ack, ack.size());
        }
    }

    DriverLibrary driver;

private:
    ComInfo com_;
};

// Values of `words` words, low byte first.
QByteArray wordValues(int words)
{
    QByteArray values;
    for (int k = 0; k < words; ++k) {
        values.append(char(k));
        values.append(char(0x40 + k));
    }
    return values;
}

// GetRegisterData of `words` words of "D" into the host's array. A host that
// keeps its array passes one already long enough; a fresh one grows once.
void getRegisterData(benchmark::State &state, int words, bool keptArray)
{
    Screen screen(0);
    if (!screen.driver.error().empty()) {
        state.SkipWithError(screen.driver.error().c_str());
        return;
    }
    const QString area = QLatin1String("D");
    const QString address = QLatin1String("100");
    const QByteArray stored = wordValues(words);
    screen.driver.SetRegisterData(area, AreaD, address, 0, stored, words, 0, 0);
    QByteArray values;
    screen.driver.GetRegisterData(area, AreaD, address, 0, values, words);
    if (values != stored) {
        state.SkipWithError("GetRegisterData did not return the stored values");
        return;
    }

    bench::resetAllocationCounts();
    for (auto _ : state) {
        bench::CountAllocations counting;
        if (keptArray) {
            benchmark::DoNotOptimize(
                screen.driver.GetRegisterData(area, AreaD, address, 0, values, words));
        } else {
            QByteArray fresh;
            benchmark::DoNotOptimize(
                screen.driver.GetRegisterData(area, AreaD, address, 0, fresh, words));
            benchmark::DoNotOptimize(fresh.constData());
        }
    }
    bench::reportAllocations(state);
    state.SetLabel(QString::fromLatin1("GetRegisterData of %1 word%2, %3 array")
                       .arg(words)
                       .arg(QLatin1String(words == 1 ? "" : "s"))
                       .arg(QLatin1String(keptArray ? "the host's kept" : "a fresh"))
                       .toStdString());
}

BENCHMARK_CAPTURE(getRegisterData, words1_kept, 1, true);
BENCHMARK_CAPTURE(getRegisterData, words64_kept, 64, true);
BENCHMARK_CAPTURE(getRegisterData, words1_fresh, 1, false);
BENCHMARK_CAPTURE(getRegisterData, words64_fresh, 64, false);

// SetRegisterData with writeMode 0: the values go into the image only.
void setRegisterDataImage(benchmark::State &state, int words)
{
    Screen screen(0);
    if (!screen.driver.error().empty()) {
        state.SkipWithError(screen.driver.error().c_str());
        return;
    }
    const QString area = QLatin1String("D");
    const QString address = QLatin1String("100");
    const QByteArray values = wordValues(words);

    bench::resetAllocationCounts();
    for (auto _ : state) {
        bench::CountAllocations counting;
        benchmark::DoNotOptimize(
            screen.driver.SetRegisterData(area, AreaD, address, 0, values, words, 30, 1));
    }
    QByteArray read;
    screen.driver.GetRegisterData(area, AreaD, address, 0, read, words);
    if (read != values)
        state.SkipWithError("the image does not hold the written values");
    bench::reportAllocations(state);
    state.SetLabel(QString::fromLatin1("SetRegisterData of %1 word%2, image only")
                       .arg(words)
                       .arg(QLatin1String(words == 1 ? "" : "s"))
                       .toStdString());
}

BENCHMARK_CAPTURE(setRegisterDataImage, words1, 1);
BENCHMARK_CAPTURE(setRegisterDataImage, words64, 64);

// SetRegisterData with writeMode 2: each call queues requests of at most
// maxUnitsPerFrame (32) words on writeList, at an address no waiting write
// has, so they are appended. The queued writes are sent, untimed, after
// every round of calls.
void setRegisterDataDevice(benchmark::State &state, int words)
{
    Screen screen(2);
    if (!screen.driver.error().empty()) {
        state.SkipWithError(screen.driver.error().c_str());
        return;
    }
    const QString area = QLatin1String("D");
    const QByteArray values = wordValues(words);
    const int round = 16;
    std::vector<QString> addresses;
    for (int i = 0; i < round; ++i)
        addresses.push_back(QString::number(100 + 64 * i));

    const int requestsPerCall = (words + 31) / 32;
    if (screen.driver.SetRegisterData(area, AreaD, addresses[0], 0, values, words, 30, 1)
        != requestsPerCall) {
        state.SkipWithError("the write was not queued as expected");
        return;
    }
    screen.sendQueuedWrites();

    bench::resetAllocationCounts();
    int call = 0;
    int queued = 0;
    bench::timeInRounds(
        state, round,
        [&] {
            screen.sendQueuedWrites();
            call = 0;
        },
        [&] {
            queued = screen.driver.SetRegisterData(area, AreaD, addresses[size_t(call++)], 0,
                                                   values, words, 30, 1);
        });
    if (queued != round * requestsPerCall)
        state.SkipWithError("writeList does not hold every queued request");
    bench::reportAllocations(state);
    state.SetLabel(QString::fromLatin1("SetRegisterData of %1 word%2, device write (%3 request%4)")
                       .arg(words)
                       .arg(QLatin1String(words == 1 ? "" : "s"))
                       .arg(requestsPerCall)
                       .arg(QLatin1String(requestsPerCall == 1 ? "" : "s"))
                       .toStdString());
}

BENCHMARK_CAPTURE(setRegisterDataDevice, words1, 1)->UseManualTime();
BENCHMARK_CAPTURE(setRegisterDataDevice, words64, 64)->UseManualTime();

} // namespace

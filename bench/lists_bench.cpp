// The merging insertions at the size limit, through the exports: a full
// scan of writeList or onceList that ends in a merge, a duplicate found, or
// a request dropped because the list is full. None of them allocates.
#include "tests/support/driver_library.h"
#include "bench/measure.h"
#include "driver/areas.h"
#include "sched/request_lists.h"

#include <benchmark/benchmark.h>

using namespace brenlow;

namespace {

// A freshly loaded driver attached to the host's settings.
class Lists
{
public:
    Lists() : m_com()
    {
        m_com.maxUnitsPerFrame = 32;
        if (driver.error().empty())
            driver.SetComInfo(&m_com);
    }

    DriverLibrary driver;

private:
    ComInfo m_com;
};

// A one-word request on "D" at `start`.
VarRecord request(int start, bool write)
{
    VarRecord r;
    r.tagId = 40;
    r.tagSub = 2;
    r.isWrite = write ? 1 : 0;
    r.areaName = QLatin1String("D");
    r.address = QString::number(start);
    r.areaType = AreaD;
    r.start = start;
    r.count = 1;
    if (write)
        r.data = QByteArray("\x01\x02", 2);
    return r;
}

enum Outcome { MergedAtTheEnd, DroppedWhenFull };

const char *outcomeText(Outcome outcome)
{
    return outcome == MergedAtTheEnd ? "matching the last of 1023 entries"
                                     : "dropped by a list of 1024 entries";
}

// The list holds 1023 or 1024 requests of distinct starts; the measured one
// matches the last entry, or no entry of a full list.
void addListWriteVar(benchmark::State &state, Outcome outcome)
{
    Lists lists;
    if (!lists.driver.error().empty()) {
        state.SkipWithError(lists.driver.error().c_str());
        return;
    }
    const int entries = outcome == MergedAtTheEnd ? RequestListLimit - 1 : RequestListLimit;
    for (int i = 0; i < entries; ++i) {
        VarRecord r = request(i, true);
        lists.driver.AddListWriteVar(&r, 0);
    }
    VarRecord measured = request(outcome == MergedAtTheEnd ? entries - 1 : 5000, true);
    // The first merge releases the values it replaces; the later ones share them.
    lists.driver.AddListWriteVar(&measured, 0);

    bench::resetAllocationCounts();
    int size = 0;
    for (auto _ : state) {
        bench::CountAllocations counting;
        size = lists.driver.AddListWriteVar(&measured, 0);
    }
    if (size != entries)
        state.SkipWithError("writeList changed its size");
    bench::reportAllocations(state);
    state.SetLabel(std::string("AddListWriteVar ") + outcomeText(outcome));
}

BENCHMARK_CAPTURE(addListWriteVar, merged_at_1023, MergedAtTheEnd);
BENCHMARK_CAPTURE(addListWriteVar, dropped_at_1024, DroppedWhenFull);

// The converting path of AddListOnceReadVar: the address is converted, the
// read cut into one chunk and the whole list scanned for a duplicate.
void addListOnceReadVar(benchmark::State &state, Outcome outcome)
{
    Lists lists;
    if (!lists.driver.error().empty()) {
        state.SkipWithError(lists.driver.error().c_str());
        return;
    }
    const int entries = outcome == MergedAtTheEnd ? RequestListLimit - 1 : RequestListLimit;
    for (int i = 0; i < entries; ++i) {
        VarRecord r = request(i, false);
        lists.driver.AddListOnceReadVar(&r, 0);
    }
    VarRecord measured = request(outcome == MergedAtTheEnd ? entries - 1 : 5000, false);

    bench::resetAllocationCounts();
    int size = 0;
    for (auto _ : state) {
        bench::CountAllocations counting;
        size = lists.driver.AddListOnceReadVar(&measured, 0);
    }
    if (size != entries)
        state.SkipWithError("onceList changed its size");
    bench::reportAllocations(state);
    state.SetLabel(std::string("AddListOnceReadVar ") + outcomeText(outcome));
}

BENCHMARK_CAPTURE(addListOnceReadVar, duplicate_at_1023, MergedAtTheEnd);
BENCHMARK_CAPTURE(addListOnceReadVar, dropped_at_1024, DroppedWhenFull);

} // namespace

// The merging insertions at the size limit, through the exports: a full
// scan of writeList or onceList that ends in a merge, a duplicate found, or
// a request dropped because the list is full. None of them allocates.
// writeList is scanned from the tail, onceList from the head.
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
    Lists() : com_()
    {
        com_.maxUnitsPerFrame = 32;
        if (driver.error().empty())
            driver.SetComInfo(&com_);
    }

    DriverLibrary driver;

private:
    ComInfo com_;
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
    return outcome == MergedAtTheEnd ? "matching the last of 1023 entries scanned"
                                     : "dropped by a list of 1024 entries";
}

// The list holds 1023 or 1024 requests of distinct starts; the measured one
// matches the entry its scan reaches last (the one after the head for a
// write, the tail for a one-shot read), or no entry of a full list. Writes go through
// AddListWriteVar, one-shot reads through the converting path of
// AddListOnceReadVar (address converted, one chunk, the whole list scanned).
void measureInsertion(benchmark::State &state, Outcome outcome, bool write)
{
    Lists lists;
    if (!lists.driver.error().empty()) {
        state.SkipWithError(lists.driver.error().c_str());
        return;
    }
    const DriverLibrary &driver = lists.driver;
    auto insert = [&driver, write](VarRecord *r) {
        return write ? driver.AddListWriteVar(r, 0) : driver.AddListOnceReadVar(r, 0);
    };
    const int entries = outcome == MergedAtTheEnd ? RequestListLimit - 1 : RequestListLimit;
    for (int i = 0; i < entries; ++i) {
        VarRecord r = request(i, write);
        insert(&r);
    }
    const int matched = write ? 1 : entries - 1;
    VarRecord measured = request(outcome == MergedAtTheEnd ? matched : 5000, write);
    // The first merge releases the values it replaces; the later ones share them.
    insert(&measured);

    bench::resetAllocationCounts();
    int size = 0;
    for (auto _ : state) {
        bench::CountAllocations counting;
        size = insert(&measured);
    }
    if (size != entries)
        state.SkipWithError("the list changed its size");
    bench::reportAllocations(state);
    state.SetLabel(std::string(write ? "AddListWriteVar " : "AddListOnceReadVar ")
                   + outcomeText(outcome));
}

void addListWriteVar(benchmark::State &state, Outcome outcome)
{
    measureInsertion(state, outcome, true);
}

void addListOnceReadVar(benchmark::State &state, Outcome outcome)
{
    measureInsertion(state, outcome, false);
}

BENCHMARK_CAPTURE(addListWriteVar, merged_at_1023, MergedAtTheEnd);
BENCHMARK_CAPTURE(addListWriteVar, dropped_at_1024, DroppedWhenFull);

BENCHMARK_CAPTURE(addListOnceReadVar, duplicate_at_1023, MergedAtTheEnd);
BENCHMARK_CAPTURE(addListOnceReadVar, dropped_at_1024, DroppedWhenFull);

} // namespace

// How the benchmarks time and count what they measure.
#ifndef BRENLOW_BENCH_MEASURE_H
#define BRENLOW_BENCH_MEASURE_H

#include "bench/alloc_counter.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench {

// Allocations and frees per iteration, from what was counted since the last
// resetAllocationCounts().
inline void reportAllocations(benchmark::State &state)
{
    const AllocCounts counts = countedAllocations();
    state.counters["allocs"] =
        benchmark::Counter(double(counts.allocations), benchmark::Counter::kAvgIterations);
    state.counters["frees"] =
        benchmark::Counter(double(counts.frees), benchmark::Counter::kAvgIterations);
}

// The characters of one exchange on the wire, for the report's wire times.
inline void reportWireCharacters(benchmark::State &state, int sent, int received)
{
    state.counters["chars_out"] = sent;
    state.counters["chars_back"] = received;
}

// For work that must be set up again after every few calls (a write leaves
// its list when it completes): rounds of `batch` measured calls, each round
// after an untimed refill. Only the measured calls are timed and counted;
// the benchmark must use UseManualTime().
template <typename Refill, typename Measure>
void timeInRounds(benchmark::State &state, int batch, Refill refill, Measure measure)
{
    typedef std::chrono::steady_clock Clock;
    while (state.KeepRunningBatch(batch)) {
        refill();
        const Clock::time_point begin = Clock::now();
        startCountingAllocations();
        for (int i = 0; i < batch; ++i)
            measure();
        stopCountingAllocations();
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}

} // namespace bench

#endif

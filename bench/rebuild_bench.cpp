// ReCreatReadVarList over a screen's variables, all in one area, listed in
// shuffled order: the time for which the rebuild holds listMutex while the
// communication loop waits.
#include "bench/measure.h"
#include "driver/areas.h"
#include "sched/read_list_compiler.h"
#include "sched/request_lists.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace brenlow;

namespace {

// n one-unit variables in one area whose starts run through the area (again
// from its first unit once it is full), listed in shuffled order.
class ShuffledVariables
{
public:
    ShuffledVariables(int areaType, int n) : m_starts(n), m_items(n), m_random(20240611)
    {
        for (int i = 0; i < n; ++i) {
            m_starts[i] = i % areaCapacity(areaType);
            m_items[i].areaType = quint8(areaType);
            m_items[i].areaName = QLatin1String(areaName(areaType));
            m_items[i].count = 1;
            m_list.append(&m_items[i]);
        }
        reshuffle();
    }

    // A new order of the same starts. Rebuilding one order again and again
    // would let the branch predictor learn a small list's sort.
    void reshuffle()
    {
        std::shuffle(m_starts.begin(), m_starts.end(), m_random);
        for (size_t i = 0; i < m_items.size(); ++i)
            m_items[i].address = QString::number(m_starts[i]);
    }

    const QList<HostVarItem *> &list() const { return m_list; }

private:
    std::vector<int> m_starts;
    std::vector<HostVarItem> m_items;
    QList<HostVarItem *> m_list;
    std::mt19937 m_random;
};

void rebuildOneArea(benchmark::State &state, int areaType)
{
    const int n = int(state.range(0));
    ShuffledVariables variables(areaType, n);

    ComInfo com{};
    com.maxUnitsPerFrame = 16;
    QList<VarRecord *> cyclicList;
    QMutex listMutex;
    qint32 cyclePos = 0;
    quint32 rebuildCount = 0;
    CyclicTarget target{cyclicList, listMutex, com, cyclePos, rebuildCount};

    int requests = 0;
    bench::resetAllocationCounts();
    for (auto _ : state) {
        state.PauseTiming();
        variables.reshuffle();
        state.ResumeTiming();
        bench::CountAllocations counting;
        requests = reCreatReadVarList(target, variables.list());
        benchmark::DoNotOptimize(requests);
    }
    state.counters["requests"] = requests;
    bench::reportAllocations(state);
    state.SetLabel(std::string("ReCreatReadVarList, ") + areaName(areaType));
    state.SetComplexityN(n);
    clearList(cyclicList);
}

BENCHMARK_CAPTURE(rebuildOneArea, D, int(AreaD))
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

BENCHMARK_CAPTURE(rebuildOneArea, M, int(AreaM))
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

} // namespace

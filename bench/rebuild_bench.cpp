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
    ShuffledVariables(int areaType, int n) : starts_(n), items_(n), random_(20240611)
    {
        for (int i = 0; i < n; ++i) {
            starts_[i] = i % areaCapacity(areaType);
            items_[i].areaType = quint8(areaType);
            items_[i].areaName = QLatin1String(areaName(areaType));
            items_[i].count = 1;
            list_.append(&items_[i]);
        }
        reshuffle();
    }

    // A new order of the same starts. Rebuilding one order again and again
    // would let the branch predictor learn a small list's sort.
    void reshuffle()
    {
        std::shuffle(starts_.begin(), starts_.end(), random_);
        for (size_t i = 0; i < items_.size(); ++i)
            items_[i].address = QString::number(starts_[i]);
    }

    const QList<HostVarItem *> &list() const { return list_; }

private:
    std::vector<int> starts_;
    std::vector<HostVarItem> items_;
    QList<HostVarItem *> list_;
    std::mt19937 random_;
};

void rebuildOneArea(benchmark::State &state, int areaType)
{
    const int n = int(state.range(0));
    ShuffledVariables variables(areaType, n);

    ComInfo com{};
    com.maxUnitsPerFrame = 16;
    RequestLists lists;
    RequestList &cyclicList = lists.cyclicList;
    QMutex listMutex;
    qint32 cyclePos = 0;
    quint32 rebuildCount = 0;
    CyclicContext target{ListContext{lists, listMutex}, com, cyclePos, rebuildCount};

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
    cyclicList.clear();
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

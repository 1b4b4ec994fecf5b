// Counts the heap allocations made on this thread while counting is on.
//
// alloc_counter.cpp replaces malloc, calloc, realloc and free for the whole
// benchmark process, so the count takes in what Qt (which allocates with
// malloc), libstdc++'s operator new and the loaded driver library allocate.
#ifndef BRENLOW_BENCH_ALLOC_COUNTER_H
#define BRENLOW_BENCH_ALLOC_COUNTER_H

namespace bench {

struct AllocCounts
{
    long long allocations = 0; // malloc, calloc and realloc calls
    long long frees = 0;       // free calls on a block
};

// Counts only between start and stop, on the calling thread.
void startCountingAllocations();
void stopCountingAllocations();
// What has been counted since the last reset.
AllocCounts countedAllocations();
void resetAllocationCounts();

// Counting on for one scope: put around the measured calls only.
class CountAllocations
{
public:
    CountAllocations() { startCountingAllocations(); }
    ~CountAllocations() { stopCountingAllocations(); }

private:
    CountAllocations(const CountAllocations &) = delete;
    CountAllocations &operator=(const CountAllocations &) = delete;
};

} // namespace bench

#endif

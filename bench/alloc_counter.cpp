// The malloc family, forwarded to glibc's own entry points and counted while
// a thread asks for it. The state is thread-local in the executable, so
// reaching it allocates nothing and needs no lock.
#include "bench/alloc_counter.h"

#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

thread_local bool counting = false;
thread_local bench::AllocCounts counts;

} // namespace

// The build hides symbols by default; these must reach every shared library.
#define BENCH_INTERPOSE __attribute__((visibility("default")))

extern "C" {

BENCH_INTERPOSE void *malloc(size_t size)
{
    if (counting)
        ++counts.allocations;
    return __libc_malloc(size);
}

BENCH_INTERPOSE void *calloc(size_t count, size_t size)
{
    if (counting)
        ++counts.allocations;
    return __libc_calloc(count, size);
}

BENCH_INTERPOSE void *realloc(void *block, size_t size)
{
    if (counting)
        ++counts.allocations;
    return __libc_realloc(block, size);
}

BENCH_INTERPOSE void free(void *block)
{
    if (counting && block)
        ++counts.frees;
    __libc_free(block);
}

} // extern "C"

namespace bench {

void startCountingAllocations()
{
    counting = true;
}

void stopCountingAllocations()
{
    counting = false;
}

AllocCounts countedAllocations()
{
    return counts;
}

void resetAllocationCounts()
{
    counts = AllocCounts();
}

} // namespace bench

#include "heap.h"

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorvane {

#if defined(__GLIBC__)

void PrepareHeapForBursts() noexcept {
    constexpr int Largest = 32 << 20;  // blocks up to this size come from the heap
    constexpr int Kept = 32 << 20;     // freed memory kept
    constexpr int Step = 16 << 20;     // the heap's growth beyond what is asked
    constexpr std::uintptr_t LargePage = 2u << 20;
    // Each setting is a request: the C library keeps its default where it refuses one.
    mallopt(M_MMAP_THRESHOLD, Largest);
    mallopt(M_TRIM_THRESHOLD, Kept);
    mallopt(M_TOP_PAD, Step);
    // A block larger than the heap's free top makes it grow now by the step, so that the room
    // the burst will use exists and can be marked for large pages. Freed, it stays in the heap.
    void* block = std::malloc(1 << 20);
    if (block == nullptr) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + LargePage - 1) & ~(LargePage - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // The heap may not be where brk is (when brk could not grow it): then nothing is marked.
    if (end != static_cast<std::uintptr_t>(-1) && begin < end &&
        reinterpret_cast<std::uintptr_t>(block) < end)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(block);
}

#else

void PrepareHeapForBursts() noexcept {}

#endif

}  // namespace quorvane

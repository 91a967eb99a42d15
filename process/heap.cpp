#include "heap.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane {

void PrepareHeapForBursts() noexcept {
#if defined(__GLIBC__)
    // Each setting is a request: the C library keeps its default where it refuses one.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // blocks up to this size come from the heap
    mallopt(M_TRIM_THRESHOLD, 32 << 20);  // freed memory kept before any goes back
    mallopt(M_TOP_PAD, 16 << 20);         // the heap's growth beyond what is asked
#endif
}

}  // namespace quorvane

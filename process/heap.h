#pragma once

// The process's heap, set up for what a rename does.
//
// A rename is a short burst in which blocks the size of an archive's tables are allocated,
// freed and allocated again, by this tool and by StormLib. By default the C library hands such
// blocks back to the system when they are freed and maps new ones for the next, and the first
// touch of every page of each costs a page fault: on archives of many entries those faults were
// most of a rename's time. After PrepareHeapForBursts, blocks of up to 32 MiB come from the heap
// and are reused once freed, up to 32 MiB of freed memory stays with the process, and the heap
// grows in steps of 16 MiB. What the process holds at its peak is unchanged.

namespace quorvane {

// Call once, first thing in main, before other threads start. Nothing where the C library is
// not the GNU one (Windows): its heap works otherwise.
void PrepareHeapForBursts() noexcept;

}  // namespace quorvane

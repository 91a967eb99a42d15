#include "tempfile.h"

#include <atomic>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "fileutil.h"

namespace quorvane {

namespace {

// The live temporary files, as the system's calls take their names, prepared when each file is
// made so that a signal handler only has to read them. A slot is Free, Taken while its name is
// written or cleared, or Live.
enum SlotState : int { Free = 0, Taken = 1, Live = 2 };
struct Slot {
    std::atomic<int> state{Free};
    char name[4096];
};
static_assert(std::atomic<int>::is_always_lock_free, "read from signal handlers");
constexpr int kSlots = 16;
Slot slots[kSlots];

int Register(const std::string& path) noexcept {
    std::string system;
    try {
        system = ToSystemPath(path);
    } catch (...) {
        return -1;
    }
    if (system.size() >= sizeof slots[0].name) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = Free;
        if (!slots[i].state.compare_exchange_strong(expected, Taken)) continue;
        std::memcpy(slots[i].name, system.c_str(), system.size() + 1);
        slots[i].state.store(Live);
        return i;
    }
    return -1;  // more than kSlots at once: only the destructor removes this one
}

void Unregister(int slot) noexcept {
    if (slot < 0) return;
    int expected = Live;
    if (slots[slot].state.compare_exchange_strong(expected, Taken)) slots[slot].state.store(Free);
}

}  // namespace

TemporaryFile::TemporaryFile() : path_(MakeTempFileName()), slot_(Register(path_)) {}

TemporaryFile::~TemporaryFile() {
    try {
        Remove();
    } catch (...) {
    }
}

void TemporaryFile::Remove() {
    Unregister(slot_);
    slot_ = -1;
    DeleteFileIfExists(path_);
}

void RemoveLiveTemporaryFiles() noexcept {
    for (Slot& slot : slots) {
        if (slot.state.load() != Live) continue;
#ifdef _WIN32
        DeleteFileA(slot.name);
#else
        ::unlink(slot.name);
#endif
    }
}

}  // namespace quorvane

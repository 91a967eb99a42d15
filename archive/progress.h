#pragma once

// How the archive layer's long work tells how far it has got.

#include <cstdint>
#include <functional>

namespace quorvane {

// Progress of long work: bytes done of a total. An empty one is told nothing.
using ProgressFunction = std::function<void(std::uint64_t done, std::uint64_t total)>;

}  // namespace quorvane

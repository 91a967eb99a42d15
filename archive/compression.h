#pragma once

// How the units of what an update writes are compressed.
//
// The choice is made once, here, and passed to each writer: the entry an update adds (in place, in
// a compacted copy, or by StormLib on a copy) and the (attributes) units that a replacement
// changes.

#include <cstdint>

#include "mpqformat.h"

namespace quorvane {

// A way of storing an entry's units: as they are, or compressed with the method that a
// compressed unit's first byte names.
enum class Compression : std::uint8_t {
    None = 0,
    Zlib = mpq::CompressionZlib,
};

// What an update compresses with: zlib, as StormLib adds entries; every reader of the format
// decodes it.
inline constexpr Compression UpdateCompression = Compression::Zlib;

// The method byte that a unit compressed this way begins with (0 for None).
constexpr std::uint8_t CompressionMethod(Compression c) { return static_cast<std::uint8_t>(c); }

// The flags of a new entry's block whose units are stored this way.
constexpr std::uint32_t NewEntryFlags(Compression c) {
    return mpq::FlagExists | (c == Compression::None ? 0 : mpq::FlagCompress);
}

}  // namespace quorvane

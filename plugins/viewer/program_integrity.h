// SPDX-License-Identifier: MIT
// The viewer's check of its own program: the stamped program file and the
// title area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/viewer/program_stamp.h"

namespace viewer {

// The program's one stamp. The stamping tool fills its offset and checksum
// in the linked program file; until then both are 0.
extern const volatile program_stamp own_stamp;

// The checksum of a text area, computed by the compiler for the area as the
// source gives it.
template <std::size_t N>
constexpr std::uint64_t area_checksum(const char (&area)[N]) {
    std::uint64_t hash = fnv_offset_basis;
    for (std::size_t i = 0; i < N; ++i) {
        hash ^= static_cast<unsigned char>(area[i]);
        hash *= fnv_prime;
    }
    return hash;
}

// True when the program file at `program_path` is the one that was stamped:
// it opens and reads to its end, the program carries a stamp, and the file's
// checksum (every byte but the stamp's offset and checksum fields) is the
// stamped one.
bool program_file_intact(const char* program_path);

// True when the `size` bytes of `area`, as they are in memory now, have the
// checksum `expected`.
bool area_intact(const char* area, std::size_t size, std::uint64_t expected);

}  // namespace viewer

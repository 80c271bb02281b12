// SPDX-License-Identifier: MIT
// The integrity stamp of the viewer's program file.
//
// The program carries one `program_stamp` in its read-only data. After the
// program is linked, the stamping tool finds the stamp by its mark, writes
// the stamp's own offset in the file and a checksum of every byte of the
// file except those two fields. At start the viewer reads its program file,
// computes the same checksum and compares. An unstamped program (offset 0)
// fails the check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace viewer {

constexpr std::size_t stamp_mark_size = 16;

struct program_stamp {
    unsigned char mark[stamp_mark_size];
    std::uint64_t offset;    // of the stamp in the program file, little-endian
    std::uint64_t checksum;  // FNV-1a 64 of the file without offset and checksum
};

// The two fields the checksum leaves out, relative to the stamp's start.
constexpr std::size_t stamp_fields_begin = stamp_mark_size;
constexpr std::size_t stamp_fields_end = stamp_mark_size + 16;

constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;

constexpr std::uint64_t fnv1a(std::uint64_t hash, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= fnv_prime;
    }
    return hash;
}

// The mark, spelled out byte by byte so that no other copy of it exists as
// a string in a program. Inline, so that a program that does not use the
// array itself holds no copy of it, whatever the build's options.
inline constexpr unsigned char stamp_mark[stamp_mark_size] = {
    0x51, 0x58, 0x2D, 0x53, 0x54, 0x41, 0x4D, 0x50, 0x7E, 0x13, 0x37, 0xC4, 0x02, 0x11, 0xA9, 0x5E,
};

}  // namespace viewer

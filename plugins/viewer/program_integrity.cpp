// SPDX-License-Identifier: MIT
// The viewer's check of its own program.
//
// The stamp below is the only place in the program that holds the stamp's
// mark: the stamping tool finds it in the linked file by that mark and
// writes the stamp's offset and the file's checksum into it. The check reads
// the program file back through the host and computes the same checksum.
#include "plugins/viewer/program_integrity.h"

#include "host/host.h"

namespace viewer {

namespace {

// The stamp as the compiler leaves it: the mark, offset 0, checksum 0. Made
// at compile time so that no copy of the mark is needed at run time.
consteval program_stamp unstamped() {
    program_stamp stamp{};
    for (std::size_t i = 0; i < stamp_mark_size; ++i) stamp.mark[i] = stamp_mark[i];
    stamp.offset = 0;
    stamp.checksum = 0;
    return stamp;
}

// The program file is read in pieces of this size; a read's count must fit
// the 16-bit result of file_read.
constexpr std::uint16_t piece_size = 0x4000;

const unsigned char* as_bytes(const char* bytes) { return reinterpret_cast<const unsigned char*>(bytes); }

}  // namespace

// Volatile: the values in the program file are the stamped ones, so every
// read must come from the object, never from what the compiler knew.
constinit const volatile program_stamp own_stamp = unstamped();

bool program_file_intact(const char* program_path) {
    const std::uint64_t stamp_offset = own_stamp.offset;
    const std::uint64_t stamped_checksum = own_stamp.checksum;
    if (program_path == nullptr || stamp_offset == 0) return false;

    // The bytes the checksum leaves out: the stamp's offset and checksum.
    const std::uint64_t skip_begin = stamp_offset + stamp_fields_begin;
    const std::uint64_t skip_end = stamp_offset + stamp_fields_end;

    std::int16_t handle = host::file_open(program_path, host::open_shared_read);
    if (handle == -1) return false;
    char* piece = static_cast<char*>(host::mem_alloc(piece_size));
    if (piece == nullptr) {
        host::file_close(handle);
        return false;
    }

    std::uint64_t hash = fnv_offset_basis;
    std::uint64_t position = 0;  // of the piece's first byte in the file
    bool read_whole = true;
    for (;;) {
        std::int16_t count = host::file_read(handle, piece, piece_size);
        if (count < 0 || count > piece_size) {
            read_whole = false;
            break;
        }
        if (count == 0) break;
        const std::uint64_t end = position + static_cast<std::uint64_t>(count);
        // The part of the piece before the left-out bytes, then the part after.
        if (position < skip_begin) {
            std::uint64_t until = end < skip_begin ? end : skip_begin;
            hash = fnv1a(hash, as_bytes(piece), static_cast<std::size_t>(until - position));
        }
        if (end > skip_end) {
            std::uint64_t from = position > skip_end ? position : skip_end;
            hash = fnv1a(hash, as_bytes(piece) + (from - position), static_cast<std::size_t>(end - from));
        }
        position = end;
    }
    host::mem_free(piece);
    host::file_close(handle);
    return read_whole && position >= skip_end && hash == stamped_checksum;
}

bool area_intact(const char* area, std::size_t size, std::uint64_t expected) {
    // Read through a volatile view so that the bytes come from the program's
    // area as it is, not from the compiler's knowledge of the source.
    const volatile char* bytes = area;
    std::uint64_t hash = fnv_offset_basis;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= fnv_prime;
    }
    return hash == expected;
}

}  // namespace viewer

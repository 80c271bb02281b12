// SPDX-License-Identifier: MIT
// quendrix-stamp [--optional] FILE: writes the integrity stamp into a linked
// program. The program must hold the stamp's mark exactly once; with
// --optional a program without the mark is left alone.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "plugins/viewer/program_stamp.h"

namespace {

// Reads a linked program into memory, finds the stamp in it and fills in two 8-byte little-endian
// fields: the stamp's own file offset and a checksum of the file. Both are worked out in the
// memory copy, and then just those 16 bytes are written back in place. The exit status is 2 for
// wrong usage and 1 when the file cannot be used or written.
void put_le64(unsigned char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
    bool optional = argc == 3 && std::strcmp(argv[1], "--optional") == 0;
    if (optional) {
        --argc;
        ++argv;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: quendrix-stamp [--optional] PROGRAM\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "quendrix-stamp: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();

    std::size_t found = 0;
    std::size_t at = 0;
    // The bound leaves room for a whole program_stamp, not just its mark.
    for (std::size_t i = 0; i + sizeof(viewer::program_stamp) <= file.size(); ++i) {
        if (std::memcmp(&file[i], viewer::stamp_mark, viewer::stamp_mark_size) == 0) {
            ++found;
            at = i;
        }
    }
    if (found == 0 && optional) return 0;
    if (found != 1) {
        std::fprintf(stderr, "quendrix-stamp: %s holds the stamp mark %zu times, not once\n", argv[1], found);
        return 1;
    }
    put_le64(&file[at + viewer::stamp_fields_begin], at);
    // The checksum covers the bytes before the fields and goes on with those after them. The
    // fields are left out because one of them receives the checksum, so stamping a program again
    // gives the same values.
    std::uint64_t sum = viewer::fnv1a(viewer::fnv_offset_basis, file.data(), at + viewer::stamp_fields_begin);
    sum = viewer::fnv1a(sum, file.data() + at + viewer::stamp_fields_end, file.size() - at - viewer::stamp_fields_end);
    put_le64(&file[at + viewer::stamp_fields_begin + 8], sum);

    std::fstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at + viewer::stamp_fields_begin));
    out.write(reinterpret_cast<const char*>(&file[at + viewer::stamp_fields_begin]), 16);
    if (!out) {
        std::fprintf(stderr, "quendrix-stamp: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

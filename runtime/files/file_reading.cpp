// SPDX-License-Identifier: MIT
// The file services' readers: opening for reading, reads served from a
// block buffer of the runtime's own, and the length of an open file (see
// files.cpp for the rules every reader keeps).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "runtime/files/file_names.h"
#include "runtime/files/file_parts.h"
#include "runtime/files/files.h"
#include "runtime/posix_calls.h"

namespace runtime {

using namespace file_parts;

namespace {

// One read from the descriptor into `area`; a short one is the file's end.
ssize_t read_from_file(reader& r, char* area, std::size_t count) {
    ssize_t n = read_retrying(r.fd, area, count);
    if (n < 0) return n;
    r.taken += n;
    // Short, or as far as the length the open's status gave (which on a
    // network file system may be another file's).
    if (static_cast<std::size_t>(n) < count || (r.length_known && !r.network && r.taken >= r.length)) r.at_end = true;
    return n;
}

// Fills the reader's buffer with up to `count` bytes.
ssize_t fill_block(reader& r, std::size_t count) {
    if (!r.block) r.block = std::make_unique<char[]>(read_block);
    ssize_t n = read_from_file(r, r.block.get(), count);
    r.begin = 0;
    r.end = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
}

// Up to `count` bytes from the reader's buffer, then from the file: the
// first read of a file, and a request of a whole block or more, straight
// into the caller's area, and later small ones through the buffer, filled
// a block at a time. Past the end nothing more is read.
ssize_t buffered_read(reader& r, char* area, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (r.begin == r.end) {
            if (r.at_end) break;
            ssize_t n;
            if (r.taken == 0 || count - done >= read_block) {
                n = read_from_file(r, area + done, count - done);
                if (n > 0) done += static_cast<std::size_t>(n);
            } else {
                n = fill_block(r, read_block);
            }
            if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : n;
            if (n == 0) break;
            continue;
        }
        std::size_t take = std::min(count - done, r.end - r.begin);
        std::memcpy(area + done, r.block.get() + r.begin, take);
        r.begin += take;
        done += take;
    }
    return static_cast<ssize_t>(done);
}
// The open file's length: on a local file system what fstat gave at the
// open; on a network file system asked of the descriptor by seeking to its
// end and back to where the reader's buffer left it (see
// is_network_file_system). -1 when the reader could not be put back where
// it was: what it would read next is then unknown.
off_t length_of(reader& r) {
    if (!r.length_known) {
        // No status was taken: a short read tells the length; a length
        // asked before any read looks at the first bytes for it.
        if (!r.at_end && r.taken == 0 && r.begin == r.end && fill_block(r, first_look) < 0) return -1;
        if (r.at_end) return r.taken;
        struct stat st{};
        if (posix.fstat(r.fd, &st) != 0) return -1;
        return st.st_size;
    }
    if (!r.network) return r.length;
    const off_t end = posix.lseek(r.fd, 0, SEEK_END);
    if (end < 0) return r.length;
    if (posix.lseek(r.fd, r.taken, SEEK_SET) != r.taken) return -1;
    return end;
}
}  // namespace

// Mode: the DOS access bits (0 read, 1 write, 2 read and write); the sharing
// bits (0x40: others may read and write) ask for nothing more here, as no
// file is locked. A file opened for writing is never reached through a
// symbolic link.
std::int16_t file_open(const char* path, std::uint16_t mode) {
    int access;
    switch (mode & 0x07) {
        case 0: access = O_RDONLY; break;
        case 1: access = O_WRONLY | O_NOFOLLOW; break;
        case 2: access = O_RDWR | O_NOFOLLOW; break;
        default: return -1;
    }
    // A viewer opens every caller's activity file each cycle, and many are
    // not there: a name the listing certainly lacks fails as its open would.
    if ((mode & 0x07) == 0 && known_missing(path)) return -1;
    // A small file unchanged since it was last read is served as it was.
    if ((mode & 0x07) == 0) {
        std::int16_t kept = open_kept(path);
        if (kept != -1) return kept;
    }
    const char* opened = path;
    opened_file what;
    int fd = open_in_any_case(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, opened);
    std::int16_t handle = as_handle(regular_only(fd, opened, what));
    if (handle == -1 || (mode & 0x07) != 0) return handle;
    if (reader* r = reader_of(-1)) {
        r->fd = handle;
        r->length_known = what.length_known;
        r->length = what.length;
        r->taken = 0;
        r->at_end = false;
        r->network = what.network;
        r->begin = r->end = 0;
    }
    return handle;
}
std::int16_t file_read(std::int16_t handle, void* area, std::uint16_t count) {
    if (handle < 0) return -1;
    if (count > largest_transfer) count = largest_transfer;
    if (kept_text* k = kept_by_handle(handle)) {
        const std::size_t left = static_cast<std::size_t>(k->length) - k->served;
        const std::size_t n = count < left ? count : left;
        std::memcpy(area, k->text() + k->served, n);
        k->served += n;
        return static_cast<std::int16_t>(n);
    }
    reader* r = reader_of(handle);
    ssize_t n = r != nullptr ? buffered_read(*r, static_cast<char*>(area), count) : read_retrying(handle, area, count);
    return n < 0 ? -1 : static_cast<std::int16_t>(n);
}
// The whole length of the open file; a length beyond 32 bits is held at the
// largest value.
std::int32_t file_length(std::int16_t handle) {
    if (handle < 0) return -1;
    off_t length = 0;
    if (kept_text* k = kept_by_handle(handle)) {
        length = k->length;
    } else if (reader* r = reader_of(handle)) {
        length = length_of(*r);
        if (length < 0) return -1;
    } else {
        struct stat st{};
        if (posix.fstat(handle, &st) != 0) return -1;
        length = st.st_size;
    }
    if (length > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(length);
}

}  // namespace runtime

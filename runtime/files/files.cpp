// SPDX-License-Identifier: MIT
// The host's file services over POSIX.
//
// Only regular files are files here, as on DOS, where a directory or a
// device does not open as a file: a directory, FIFO, socket or device is a
// file that does not open and is not created, and no call ever blocks on
// one (a FIFO named like a node's activity file would otherwise stall every
// viewer). The system directory is shared by every node and often writable
// by many accounts, so nothing is ever written through a symbolic link, and
// none is removed.
//
// A writer never writes into an existing file. file_create makes a new file
// beside the name (a hidden name of its own in the same directory), the
// writes go there, and file_close renames it over the name, in the case the
// name is found in: a reader sees the whole old text or the whole new one,
// never an empty or torn file. A link at the name (hard or symbolic) is
// replaced, and what it pointed to stays as it was. When anything fails on
// the way (a full disk, a failing rename), the new file is removed, the old
// one stays, and the service that met the failure reports it.
//
// Where no new file can be made beside the name (a directory the account
// may not write, a read-only file system) but the name is a regular file of
// its own that it may write, the file is written in place: opened through
// the name without following a link, the new text written over the old one
// (room for a longer one set aside first, so a full disk leaves the old
// text whole) and the file cut to the new length at the close. In a sticky
// directory another account's file is left alone.
// Every failure of a writer is told to the run log, since the plug-in
// itself goes on silently.
//
// A reader costs as few system calls as these rules allow. On a local file
// system whose directory listing the kernel's events keep (file_names.h), a
// name listed as a regular file costs an open (without blocking, and never
// making a terminal the controlling one), a read and a close: no status
// call, as a short read of a regular file is its end, and its length is
// what was read before that end. Elsewhere, or for a name that just came,
// one fstat tells the kind and the length. A reader reads only what is
// asked for: the first read of a file, and a length asked before any read
// (the first 100 bytes are read for it, all a per-node file ever shows),
// read no more; a file read further in small pieces (ONLINE.PRO's 64-byte
// records) is read ahead in large blocks into a buffer of the runtime's
// own, from which those pieces are served. A small file read again
// unchanged is served from its kept text after one status call
// (kept_texts.cpp); a name the kept listing certainly lacks is not opened
// at all.
//
// This file holds the state, the opens both kinds share, names and
// existence; file_reading.cpp the readers, file_writing.cpp the writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/files/file_names.h"
#include "runtime/files/file_parts.h"
#include "runtime/files/file_system_kind.h"
#include "runtime/files/files.h"
#include "runtime/posix_calls.h"
#include "runtime/run_log.h"

namespace runtime {

namespace file_parts {

file_services_state files;

namespace {

// On a network file system (FUSE, NFS, SMB, 9p, ...) fstat may answer for the name
// rather than for the open file: once a writer has renamed a new file over
// the name, that is the new file's length, not the length of the file being
// read, and a text read to that length comes out cut. There the length is
// asked of the descriptor itself (a seek to its end). Whether a device is
// such a file system is asked once and kept; a device that cannot tell, or
// of a type not known to be local, counts as one.
bool is_network_file_system(int fd, dev_t device) {
    if (files.file_system_known && files.known_device == device) return files.network;
    struct statfs fs{};
    if (posix.fstatfs(fd, &fs) != 0) return true;
    files.network = kind_of_file_system(static_cast<unsigned long>(fs.f_type)) != file_system_kind::local;
    files.file_system_known = true;
    files.known_device = device;
    return files.network;
}

}  // namespace

// ---- handles -------------------------------------------------------------------

// Handles are 16-bit: a descriptor beyond that range is given back at once.
std::int16_t as_handle(int fd) {
    if (fd < 0) return -1;
    if (fd >= kept_handle_base) {
        posix.close(fd);
        return -1;
    }
    return static_cast<std::int16_t>(fd);
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = posix.open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

const char* name_beneath(const char* path, int flags) {
    const std::string& dir = files.system.path;
    if (files.system.fd < 0 || (flags & O_ACCMODE) != O_RDONLY) return nullptr;
    if (std::strncmp(path, dir.c_str(), dir.size()) != 0) return nullptr;
    return path + dir.size();
}

namespace {

// A read of the system directory's `name`, beneath it only: a link that
// leads outside it is refused (but for the sysop's own link at a host's
// file) and told to the run log, as a file that does not open.
int open_read_beneath(const char* name, int flags) {
    int fd = open_beneath(files.system, name, flags, true);
    if (fd >= 0 || errno != EXDEV) return fd;
    if (sysop_link(files.system, name)) {
        do {
            fd = ::openat(files.system.fd, name, flags);
        } while (fd < 0 && errno == EINTR);
        return fd;
    }
    char text[160];
    std::snprintf(text, sizeof text, "%.100s leads outside the system directory: not read", name);
    run_log_read_refused(text);
    errno = EXDEV;
    return -1;
}

}  // namespace

// Opens `path`, or when it does not exist the entry of its directory that
// matches it without regard to case; `opened` is left naming what opened.
// The other name's area is kept from call to call, so that a name found in
// another case every cycle costs no allocation after the first.
int open_in_any_case(const char* path, int flags, const char*& opened) {
    opened = path;
    const char* name = name_beneath(path, flags);
    int fd = name != nullptr ? open_read_beneath(name, flags) : open_retrying(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (!other_case_name(path, files.other_case)) return -1;
    opened = files.other_case.c_str();
    return name != nullptr ? open_read_beneath(opened + files.system.path.size(), flags) : open_retrying(opened, flags);
}

// Keeps `fd` only when it is a regular file. A name the kept listing knows
// as a regular file of a local directory is taken as one without a status
// call; otherwise fstat tells, and the listing keeps what it told. The
// descriptor stays non-blocking, which a regular file ignores.
int regular_only(int fd, const char* name, opened_file& what) {
    if (fd < 0) return -1;
    what = opened_file{};
    if (known_regular(name)) return fd;
    struct stat st{};
    if (posix.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        posix.close(fd);
        return -1;
    }
    what.length_known = true;
    what.length = st.st_size;
    what.network = is_network_file_system(fd, st.st_dev);
    if (!what.network) note_regular(name);
    return fd;
}

reader* reader_of(int fd) {
    for (auto& r : files.readers)
        if (r.fd == fd) return &r;
    return nullptr;
}

ssize_t read_retrying(int fd, void* area, std::size_t count) {
    ssize_t n;
    do {
        n = posix.read(fd, area, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace file_parts

using namespace file_parts;

std::string resolve_path(const std::string& path) {
    struct stat st{};
    std::string found;
    if (posix.lstat(path.c_str(), &st) == 0 || errno != ENOENT || !other_case_name(path, found)) return path;
    return found;
}

// 0 when the name is an existing regular file that allows what `mode` asks
// (DOS bits: 2 write, 4 read; 0 only existence).
// A name the directory's kept listing certainly lacks costs no call at all
// (a viewer asks for every node's sysop file each cycle, and most are not
// there), and neither does a name it knows as a regular file, asked for
// existence only.
std::int16_t file_access(const char* path, std::int16_t mode) {
    if (known_missing(path)) return -1;
    // Nor does asking whether a file the listing knows is there.
    if (mode == 0 && known_regular(path)) return 0;
    struct stat st{};
    const char* name = path;
    if (posix.stat(path, &st) != 0) {
        std::string& other = files.other_case_asked;
        if (errno != ENOENT || !other_case_name(path, other) || posix.stat(other.c_str(), &st) != 0) return -1;
        name = other.c_str();
    }
    if (!S_ISREG(st.st_mode)) return -1;
    int wanted = ((mode & 2) ? W_OK : 0) | ((mode & 4) ? R_OK : 0);
    if (wanted != 0 && posix.access(name, wanted) != 0) return -1;
    return 0;
}

void forget_file_system_kind() { files.file_system_known = false; }

bool files_read_beneath(const std::string& system_dir) {
    if (system_dir.empty()) {
        close_beneath_dir(files.system);
        files.system.path.clear();
        return true;
    }
    return open_beneath_dir(files.system, system_dir);
}

}  // namespace runtime

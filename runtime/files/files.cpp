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
// the name without following a link, emptied and written through that
// descriptor. In a sticky directory another account's file is left alone.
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
// own, from which those pieces are served. Every open reads afresh; a name
// the kept listing certainly lacks is not opened at all.
//
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "host/host.h"
#include "runtime/files/file_names.h"
#include "runtime/files/file_system_kind.h"
#include "runtime/files/files.h"
#include "runtime/posix_calls.h"
#include "runtime/run_log.h"

namespace runtime {

namespace {

// ---- the object ------------------------------------------------------------------
// The file services' state is one object, `files`, owning the open readers,
// the replacements being written, and what is kept from call to call.

constexpr std::size_t read_block = 64 * 1024;  // all of ONLINE.PRO for 999 nodes in one read
// A length asked before any read is found by reading this much: a per-node
// file never shows more.
constexpr std::size_t first_look = 100;

// A file open for reading: its buffer of read-ahead and what is known of
// its length.
struct reader {
    int fd = -1;  // -1: the slot is free
    bool length_known = false;  // a status gave `length` at the open
    off_t length = 0;
    off_t taken = 0;       // bytes read from the descriptor so far
    bool at_end = false;   // a read came back short: `taken` is the whole length
    bool network = false;  // its length is asked of the descriptor
    std::unique_ptr<char[]> block;
    std::size_t begin = 0, end = 0;  // the bytes of `block` not yet handed out
};

// Plug-ins read one file at a time; a file opened while every slot is taken
// is read directly.
constexpr int reader_slots = 8;

// A new file being written in place of `target`, under the name `temporary`;
// or, `in_place`, the target itself opened for writing.
struct replacement {
    int fd = -1;  // -1: the slot is free
    std::string temporary;
    std::string target;
    bool failed = false;  // a write did not go through: not to be put in place
    bool in_place = false;
};

// Plug-ins write one file at a time; a few slots leave room to spare.
constexpr int replacement_slots = 8;

// What an open tells of the file: its length when a status was taken, and
// whether it lies on a network file system.
struct opened_file {
    bool length_known = false;
    off_t length = 0;
    bool network = false;
};

struct file_services_state {
    reader readers[reader_slots];
    replacement replacements[replacement_slots];
    // The other-case names last opened and last asked about: their areas
    // are kept, so that a name found in another case every cycle costs no
    // allocation after the first.
    std::string other_case;
    std::string other_case_asked;
    // Whether the last device asked about is a network file system.
    bool file_system_known = false;
    dev_t known_device = 0;
    bool network = false;
    bool unfinished_removal_registered = false;  // remove_unfinished is set to run at exit
    unsigned temporary_counter = 0;              // the last number given to a new file's name
};
file_services_state files;

// ---- handles -------------------------------------------------------------------

// Handles are 16-bit: a descriptor beyond that range is given back at once.
std::int16_t as_handle(int fd) {
    if (fd < 0) return -1;
    if (fd > std::numeric_limits<std::int16_t>::max()) {
        posix.close(fd);
        return -1;
    }
    return static_cast<std::int16_t>(fd);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = posix.open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens `path`, or when it does not exist the entry of its directory that
// matches it without regard to case; `opened` is left naming what opened.
// The other name's area is kept from call to call, so that a name found in
// another case every cycle costs no allocation after the first.
int open_in_any_case(const char* path, int flags, const char*& opened) {
    opened = path;
    int fd = open_retrying(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    if (!other_case_name(path, files.other_case)) return -1;
    opened = files.other_case.c_str();
    return open_retrying(opened, flags);
}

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

// ---- reading through a block buffer ----------------------------------------------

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

// A read or write of more than this would not fit the 16-bit result: a
// larger one takes this much, as a short read or write.
constexpr std::uint16_t largest_transfer = std::numeric_limits<std::int16_t>::max();

// ---- replacements ----------------------------------------------------------------

// The run log's account of a writer's failure: the file's own name and why.
void tell_write_failure(const std::string& name, const char* what, int error) {
    const std::string base = split_path(name).base;
    std::string text = base + " " + what;
    if (error != 0) text += std::string(": ") + std::strerror(error);
    run_log_write_failure(text.c_str());
}

replacement* replacement_of(int fd) {
    if (fd < 0) return nullptr;
    for (auto& r : files.replacements)
        if (r.fd == fd) return &r;
    return nullptr;
}

replacement* free_replacement() {
    for (auto& r : files.replacements)
        if (r.fd == -1) return &r;
    return nullptr;
}

// A new file left unfinished when the process ends (a plug-in ended between
// its create and its close) is removed, so none is left in the directory.
void remove_unfinished() {
    for (auto& r : files.replacements)
        if (r.fd != -1) {
            if (!r.in_place) posix.unlink(r.temporary.c_str());
            r.fd = -1;
        }
}

void ensure_unfinished_are_removed() {
    if (!files.unfinished_removal_registered)
        files.unfinished_removal_registered = std::atexit(remove_unfinished) == 0;
}

// Whether `name` may be replaced. A missing name and a regular file may; so
// may a symbolic link, unless it points at something that is not a regular
// file (a link to a device counts as the device). Anything else is not a
// file. `kept` is set to the read and write permissions of a regular file
// being replaced, which the new file takes over.
bool replaceable(const std::string& name, bool& keep_mode, mode_t& kept) {
    keep_mode = false;
    struct stat st{};
    if (posix.lstat(name.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        tell_write_failure(name, "not written", errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        // A file this account may not write is not rewritten, as on DOS.
        if (posix.access(name.c_str(), W_OK) != 0) {
            tell_write_failure(name, "not written", errno);
            return false;
        }
        keep_mode = true;
        kept = st.st_mode & 0666;
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        if (posix.stat(name.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;
        } else if (S_ISREG(st.st_mode)) {
            return true;
        }
    }
    tell_write_failure(name, "not written: not a regular file", 0);
    return false;
}

// In a sticky directory an account may replace or remove only its own
// files (or any, when the directory is its own): another account's file is
// left alone.
bool others_in_sticky_directory(const std::string& name) {
    struct stat file{};
    if (posix.lstat(name.c_str(), &file) != 0) return false;
    const std::string dir = name.substr(0, name.size() - split_path(name).base.size());
    struct stat directory{};
    if (posix.stat(dir.empty() ? "." : dir.c_str(), &directory) != 0) return false;
    const uid_t me = ::geteuid();
    return (directory.st_mode & S_ISVTX) != 0 && file.st_uid != me && directory.st_uid != me;
}

// The name itself, opened for writing in place: never through a symbolic
// link, only a regular file with this one name (a hard link would carry the
// text to another name), emptied once it is known to be one.
int open_in_place(const std::string& name) {
    int fd = open_retrying(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        tell_write_failure(name, "not written", errno);
        return -1;
    }
    struct stat st{};
    if (posix.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        posix.close(fd);
        tell_write_failure(name, "not written in place: not a regular file of one name", 0);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (posix.ftruncate(fd, 0) != 0) {
        const int error = errno;
        posix.close(fd);
        tell_write_failure(name, "not written in place", error);
        return -1;
    }
    return fd;
}

// The errors of a directory in which no new file can be made, where the
// file itself may still be written.
bool directory_refuses_new_files(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Creates a new, empty file with a name of its own beside `name`; its name
// is left in `temporary`.
int create_beside(const std::string& name, mode_t mode, std::string& temporary) {
    path_parts parts = split_path(name);
    std::string prefix = name.substr(0, name.size() - parts.base.size()) + "." + parts.base + ".new-" +
                         std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = prefix + std::to_string(++files.temporary_counter);
        int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                               mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

std::string resolve_path(const std::string& path) {
    struct stat st{};
    std::string found;
    if (posix.lstat(path.c_str(), &st) == 0 || errno != ENOENT || !other_case_name(path, found)) return path;
    return found;
}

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

// Makes the new file that will replace `name`. Permission 0x80 asks for a
// writable file; without it the file is made read-only. A regular file
// being replaced hands its permissions on to the new one.
std::int16_t file_create(const char* path, std::uint16_t permission) {
    std::string name = resolve_path(path);
    if (others_in_sticky_directory(name)) {
        tell_write_failure(name, "belongs to another account in a sticky directory: left alone", 0);
        return -1;
    }
    bool keep_mode = false;
    mode_t kept = 0;
    if (!replaceable(name, keep_mode, kept)) return -1;
    replacement* r = free_replacement();
    if (r == nullptr) {
        tell_write_failure(name, "not written: too many files open for writing", 0);
        return -1;
    }
    const mode_t mode = (permission & host::create_writable) ? 0644 : 0444;
    r->in_place = false;
    int fd = create_beside(name, mode, r->temporary);
    if (fd < 0 && directory_refuses_new_files(errno) && keep_mode) {
        fd = open_in_place(name);
        if (fd < 0) return -1;
        r->in_place = true;
    } else if (fd < 0) {
        tell_write_failure(name, "not written: no new file beside it", errno);
        return -1;
    } else if (keep_mode && posix.fchmod(fd, kept) != 0) {
        tell_write_failure(name, "not written: its permissions could not be kept", errno);
        posix.close(fd);
        posix.unlink(r->temporary.c_str());
        return -1;
    }
    std::int16_t handle = as_handle(fd);
    if (handle == -1) {
        tell_write_failure(name, "not written: no handle for it", 0);
        if (!r->in_place) posix.unlink(r->temporary.c_str());
        return -1;
    }
    r->fd = handle;
    r->target = name;
    r->failed = false;
    ensure_unfinished_are_removed();
    return handle;
}

std::int16_t file_read(std::int16_t handle, void* area, std::uint16_t count) {
    if (handle < 0) return -1;
    if (count > largest_transfer) count = largest_transfer;
    reader* r = reader_of(handle);
    ssize_t n = r != nullptr ? buffered_read(*r, static_cast<char*>(area), count) : read_retrying(handle, area, count);
    return n < 0 ? -1 : static_cast<std::int16_t>(n);
}

// Writes the whole block unless the file refuses: then the count written so
// far, or -1 when nothing was. A replacement that could not take all it was
// given is not put in place.
std::int16_t file_write(std::int16_t handle, const void* data, std::uint16_t count) {
    if (count > largest_transfer) count = largest_transfer;
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    int error = 0;
    while (done < count) {
        ssize_t n = posix.write(handle, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < count) {
        if (replacement* r = replacement_of(handle)) {
            if (!r->failed)
                tell_write_failure(r->target, r->in_place ? "written in place only in part" : "not written", error);
            r->failed = true;
        }
        return done == 0 ? -1 : static_cast<std::int16_t>(done);
    }
    return static_cast<std::int16_t>(done);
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

// The whole length of the open file; a length beyond 32 bits is held at the
// largest value.
std::int32_t file_length(std::int16_t handle) {
    if (handle < 0) return -1;
    off_t length = 0;
    if (reader* r = reader_of(handle)) {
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

// Closes the handle. A replacement is made durable and renamed over its
// name; if that cannot be done, or a write failed, it is removed and the
// old file stays.
std::int16_t file_close(std::int16_t handle) {
    if (handle < 0) return -1;
    if (reader* reading = reader_of(handle)) reading->fd = -1;
    replacement* r = replacement_of(handle);
    if (r == nullptr) return posix.close(handle) == 0 ? 0 : -1;
    const bool told = r->failed;  // the failing write has told the run log
    bool good = !r->failed;
    int error = 0;
    const char* what = r->in_place ? "written in place only in part" : "not written";
    if (good && posix.fsync(handle) != 0) {
        good = false;
        error = errno;
    }
    if (posix.close(handle) != 0 && good) {
        good = false;
        error = errno;
    }
    if (!r->in_place) {
        if (good && posix.rename(r->temporary.c_str(), r->target.c_str()) != 0) {
            good = false;
            error = errno;
        }
        if (!good) posix.unlink(r->temporary.c_str());
    }
    if (good) names_changed();
    if (!good && !told) tell_write_failure(r->target, what, error);
    r->fd = -1;
    return good ? 0 : -1;
}

// Removes a regular file. A symbolic link is not removed (nor what it points
// to); neither is anything else that is not a regular file.
std::int16_t file_remove(const char* path) {
    std::string name = resolve_path(path);
    struct stat st{};
    if (posix.lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (posix.unlink(name.c_str()) != 0) return -1;
    names_changed();
    return 0;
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

}  // namespace runtime

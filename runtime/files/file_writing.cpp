// SPDX-License-Identifier: MIT
// The file services' writers: a new file made beside the name and renamed
// over it at the close, or the account's own file written in place where no
// new file can be made (see files.cpp for the rules every writer keeps).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "runtime/files/file_names.h"
#include "runtime/files/file_parts.h"
#include "runtime/files/files.h"
#include "runtime/posix_calls.h"
#include "runtime/run_log.h"

namespace runtime {

using namespace file_parts;

namespace {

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
            else if (!r.failed) posix.ftruncate(r.fd, r.written);  // the new text, whole, and no more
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
// text to another name) that belongs to this account (another account's
// file that anyone may write is not this node's to change). It is not
// emptied: the new text goes over the old one, and the close cuts the file
// to the new text's length, so that room is needed only for what is longer
// than the old text. `length` is left holding the old text's length.
int open_in_place(const std::string& name, off_t& length) {
    int fd = open_retrying(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        tell_write_failure(name, "not written", errno);
        return -1;
    }
    struct stat st{};
    const char* refused = nullptr;
    if (posix.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        refused = "not written in place: not a regular file of one name";
    else if (st.st_uid != ::geteuid())
        refused = "not written in place: it belongs to another account";
    if (refused != nullptr) {
        posix.close(fd);
        tell_write_failure(name, refused, 0);
        return -1;
    }
    int flags = posix.fcntl(fd, F_GETFL, 0);
    if (flags >= 0) posix.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    length = st.st_size;
    return fd;
}

// Before a write in place that goes past the room the file holds, the room
// for the whole new text is set aside, without changing the file's length:
// a full disk then refuses the text before a byte of the old one is
// overwritten. A file system that cannot set room aside takes no text
// longer than the old one. False, told to the run log, when it is refused.
bool room_in_place(replacement& r, int fd, std::size_t count) {
    const off_t end = r.written + static_cast<off_t>(count);
    if (end <= r.room) return true;
    if (posix.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, end) == 0) {
        r.room = end;
        return true;
    }
    const int error = errno;
    tell_write_failure(r.target,
                       error == EOPNOTSUPP || error == ENOSYS
                           ? "not written in place: longer than the old text, and no room can be set aside here"
                           : "not written in place: no room for it",
                       error);
    return false;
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
    r->room = r->written = 0;
    int fd = create_beside(name, mode, r->temporary);
    if (fd < 0 && directory_refuses_new_files(errno) && keep_mode) {
        fd = open_in_place(name, r->room);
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
// Writes the whole block unless the file refuses: then the count written so
// far, or -1 when nothing was. A replacement that could not take all it was
// given is not put in place.
std::int16_t file_write(std::int16_t handle, const void* data, std::uint16_t count) {
    if (count > largest_transfer) count = largest_transfer;
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    int error = 0;
    replacement* in_place = replacement_of(handle);
    if (in_place != nullptr && !in_place->in_place) in_place = nullptr;
    if (in_place != nullptr && (in_place->failed || !room_in_place(*in_place, handle, count))) {
        in_place->failed = true;  // the old text stays as it is
        return -1;
    }
    while (done < count) {
        ssize_t n = posix.write(handle, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (in_place != nullptr) in_place->written += static_cast<off_t>(done);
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
// Closes the handle. A replacement is made durable and renamed over its
// name; if that cannot be done, or a write failed, it is removed and the
// old file stays. A file written in place is cut to the new text's length
// and made durable.
std::int16_t file_close(std::int16_t handle) {
    if (handle < 0) return -1;
    if (kept_text* k = kept_by_handle(handle)) {
        k->open = false;
        return 0;
    }
    if (reader* reading = reader_of(handle)) reading->fd = -1;
    replacement* r = replacement_of(handle);
    if (r == nullptr) return posix.close(handle) == 0 ? 0 : -1;
    const bool told = r->failed;  // the failing write has told the run log
    bool good = !r->failed;
    int error = 0;
    const char* what = r->in_place ? "written in place only in part" : "not written";
    if (good && r->in_place && posix.ftruncate(handle, r->written) != 0) {
        good = false;
        error = errno;
    }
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
}  // namespace runtime

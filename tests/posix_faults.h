// SPDX-License-Identifier: MIT
// Faults in the runtime's own POSIX calls, in-process: while a posix_faults
// lives, every call of the file services and of the caller's line goes
// through a counter, and any one call can be made to fail at its Nth use
// with a chosen errno, to be interrupted (EINTR) there, or (write, send) to
// take fewer bytes than asked.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/posix_calls.h"

namespace posix_faults_detail {

enum call : int { open, fstat, fstatfs, stat, lstat, read, write, lseek, fsync, fchmod, ftruncate, fallocate, close, rename, unlink,
                  access, opendir, readdir, closedir, recv, send, poll, bytes_waiting, pread, pwrite, flock, fcntl,
                  isatty, tcgetattr, tcsetattr, output_queued, mkstemp, mkdir,
                  call_count };

inline const char* const call_names[call_count] = {
    "open",   "fstat",  "fstatfs", "stat",   "lstat",  "read",    "write",   "lseek",    "fsync",
    "fchmod", "ftruncate", "fallocate", "close",  "rename", "unlink", "access",  "opendir", "readdir",  "closedir",
    "recv",   "send",   "poll",   "bytes_waiting", "pread", "pwrite", "flock", "fcntl", "isatty", "tcgetattr",
    "tcsetattr", "output_queued", "mkstemp", "mkdir"};

struct fault {
    call which;
    int nth;                     // the use it strikes, from 1
    int error;                   // errno of the failure; 0: a short write instead
    std::size_t short_bytes = 0;  // a short write takes at most this many bytes
};

struct state {
    int uses[call_count] = {};
    std::vector<fault> faults;
    std::vector<call> sequence;  // every call, in order
};
inline state current;

// True when this use of `c` is to fail; errno is set then. `short_bytes`
// is set when a short write is due instead.
inline bool strikes(call c, std::size_t* short_bytes = nullptr) {
    int use = ++current.uses[c];
    current.sequence.push_back(c);
    for (const auto& f : current.faults) {
        if (f.which != c || f.nth != use) continue;
        if (f.error == 0) {
            if (short_bytes != nullptr) *short_bytes = f.short_bytes;
            return false;
        }
        errno = f.error;
        return true;
    }
    return false;
}

using runtime::system_posix_calls;

inline const runtime::posix_calls counting = {
    .open = [](const char* p, int flags, mode_t mode) {
        return strikes(open) ? -1 : system_posix_calls.open(p, flags, mode);
    },
    .fstat = [](int fd, struct ::stat* st) { return strikes(fstat) ? -1 : system_posix_calls.fstat(fd, st); },
    .fstatfs = [](int fd, struct ::statfs* fs) { return strikes(fstatfs) ? -1 : system_posix_calls.fstatfs(fd, fs); },
    .stat = [](const char* p, struct ::stat* st) { return strikes(stat) ? -1 : system_posix_calls.stat(p, st); },
    .lstat = [](const char* p, struct ::stat* st) { return strikes(lstat) ? -1 : system_posix_calls.lstat(p, st); },
    .read = [](int fd, void* area, size_t n) -> ssize_t {
        return strikes(read) ? -1 : system_posix_calls.read(fd, area, n);
    },
    .write = [](int fd, const void* data, size_t n) -> ssize_t {
        std::size_t most = n;
        if (strikes(write, &most)) return -1;
        return system_posix_calls.write(fd, data, most < n ? most : n);
    },
    .lseek = [](int fd, off_t offset, int whence) -> off_t {
        return strikes(lseek) ? -1 : system_posix_calls.lseek(fd, offset, whence);
    },
    .fsync = [](int fd) { return strikes(fsync) ? -1 : system_posix_calls.fsync(fd); },
    .fchmod = [](int fd, mode_t mode) { return strikes(fchmod) ? -1 : system_posix_calls.fchmod(fd, mode); },
    .ftruncate = [](int fd, off_t length) { return strikes(ftruncate) ? -1 : system_posix_calls.ftruncate(fd, length); },
    .fallocate = [](int fd, int mode, off_t offset, off_t length) {
        return strikes(fallocate) ? -1 : system_posix_calls.fallocate(fd, mode, offset, length);
    },
    .close = [](int fd) {
        // A failing close still gives the descriptor back, as Linux does.
        bool fails = strikes(close);
        int error = errno;
        int result = system_posix_calls.close(fd);
        if (!fails) return result;
        errno = error;
        return -1;
    },
    .rename = [](const char* from, const char* to) {
        return strikes(rename) ? -1 : system_posix_calls.rename(from, to);
    },
    .unlink = [](const char* p) { return strikes(unlink) ? -1 : system_posix_calls.unlink(p); },
    .access = [](const char* p, int mode) { return strikes(access) ? -1 : system_posix_calls.access(p, mode); },
    .opendir = [](const char* p) -> DIR* { return strikes(opendir) ? nullptr : system_posix_calls.opendir(p); },
    .readdir = [](DIR* d) -> struct dirent* { return strikes(readdir) ? nullptr : system_posix_calls.readdir(d); },
    .closedir = [](DIR* d) {
        bool fails = strikes(closedir);
        int error = errno;
        int result = system_posix_calls.closedir(d);
        if (!fails) return result;
        errno = error;
        return -1;
    },
    .recv = [](int fd, void* area, size_t n, int flags) -> ssize_t {
        return strikes(recv) ? -1 : system_posix_calls.recv(fd, area, n, flags);
    },
    .send = [](int fd, const void* data, size_t n, int flags) -> ssize_t {
        std::size_t most = n;
        if (strikes(send, &most)) return -1;
        return system_posix_calls.send(fd, data, most < n ? most : n, flags);
    },
    .poll = [](struct pollfd* fds, nfds_t count, int timeout_ms) {
        return strikes(poll) ? -1 : system_posix_calls.poll(fds, count, timeout_ms);
    },
    .bytes_waiting = [](int fd, int* count) {
        return strikes(bytes_waiting) ? -1 : system_posix_calls.bytes_waiting(fd, count);
    },
    .pread = [](int fd, void* area, size_t n, off_t offset) -> ssize_t {
        return strikes(pread) ? -1 : system_posix_calls.pread(fd, area, n, offset);
    },
    .pwrite = [](int fd, const void* data, size_t n, off_t offset) -> ssize_t {
        return strikes(pwrite) ? -1 : system_posix_calls.pwrite(fd, data, n, offset);
    },
    .flock = [](int fd, int operation) { return strikes(flock) ? -1 : system_posix_calls.flock(fd, operation); },
    .fcntl = [](int fd, int command, int argument) {
        return strikes(fcntl) ? -1 : system_posix_calls.fcntl(fd, command, argument);
    },
    .isatty = [](int fd) { return strikes(isatty) ? 0 : system_posix_calls.isatty(fd); },
    .tcgetattr = [](int fd, struct termios* modes) {
        return strikes(tcgetattr) ? -1 : system_posix_calls.tcgetattr(fd, modes);
    },
    .tcsetattr = [](int fd, int when, const struct termios* modes) {
        return strikes(tcsetattr) ? -1 : system_posix_calls.tcsetattr(fd, when, modes);
    },
    .output_queued = [](int fd, int* count) {
        return strikes(output_queued) ? -1 : system_posix_calls.output_queued(fd, count);
    },
    .mkstemp = [](char* path_template) { return strikes(mkstemp) ? -1 : system_posix_calls.mkstemp(path_template); },
    .mkdir = [](const char* p, mode_t mode) { return strikes(mkdir) ? -1 : system_posix_calls.mkdir(p, mode); },
};

}  // namespace posix_faults_detail

// Installs the counting calls for its lifetime; the system's own come back
// at the end.
class posix_faults {
public:
    using call = posix_faults_detail::call;

    posix_faults() {
        posix_faults_detail::current = {};
        runtime::posix = posix_faults_detail::counting;
    }
    ~posix_faults() {
        runtime::posix = runtime::system_posix_calls;
        posix_faults_detail::current = {};
    }
    posix_faults(const posix_faults&) = delete;
    posix_faults& operator=(const posix_faults&) = delete;

    // The nth use of `c` from now on fails with `error`.
    void fail(call c, int nth, int error) { add({c, uses(c) + nth, error}); }
    // The nth write (or send) from now on takes at most `bytes` bytes.
    void short_write(int nth, std::size_t bytes, call c = call::write) { add({c, uses(c) + nth, 0, bytes}); }
    int uses(call c) const { return posix_faults_detail::current.uses[c]; }
    int all_uses() const {
        int all = 0;
        for (int u : posix_faults_detail::current.uses) all += u;
        return all;
    }
    void reset_counts() {
        for (int& u : posix_faults_detail::current.uses) u = 0;
        posix_faults_detail::current.sequence.clear();
        posix_faults_detail::current.faults.clear();
    }
    static const char* name(call c) { return posix_faults_detail::call_names[c]; }
    // The calls made so far among `of`, in order, by name.
    std::vector<std::string> sequence_of(const std::vector<call>& of) const {
        std::vector<std::string> names;
        for (call c : posix_faults_detail::current.sequence)
            for (call wanted : of)
                if (c == wanted) names.push_back(name(c));
        return names;
    }

private:
    static void add(const posix_faults_detail::fault& f) { posix_faults_detail::current.faults.push_back(f); }
};

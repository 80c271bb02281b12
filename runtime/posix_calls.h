// SPDX-License-Identifier: MIT
// The POSIX calls the runtime makes on files, descriptors and terminals (the
// file services, the caller's line and its hand-back, the run log, the
// settings, the local screen and the statistics files), reached through one
// table of function pointers. Calls on the process itself (signals, clocks,
// the umask) are made directly, and so are those of the directory listing's
// watch (inotify), which are no file's reads. The table holds the
// system's own calls; a test puts its own in place of any of them to make
// it fail (an error, EINTR, a short write) and so walks the runtime's
// failure paths in-process.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>


namespace runtime {

struct posix_calls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatfs)(int fd, struct statfs* fs);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    ssize_t (*read)(int fd, void* area, size_t count);
    ssize_t (*write)(int fd, const void* data, size_t count);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fsync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*ftruncate)(int fd, off_t length);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*access)(const char* path, int mode);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* d);
    int (*closedir)(DIR* d);
    // The line's own: a socket's reads and writes, the waits, and the count
    // of bytes waiting (ioctl FIONREAD).
    ssize_t (*recv)(int fd, void* area, size_t count, int flags);
    ssize_t (*send)(int fd, const void* data, size_t count, int flags);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
    int (*bytes_waiting)(int fd, int* count);
    // Reads and writes at an offset, the locks (the log's, the door host's),
    // a descriptor's flags.
    ssize_t (*pread)(int fd, void* area, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* data, size_t count, off_t offset);
    int (*flock)(int fd, int operation);
    int (*fcntl)(int fd, int command, int argument);
    // A terminal's modes, and the bytes its output still holds (ioctl TIOCOUTQ).
    int (*isatty)(int fd);
    int (*tcgetattr)(int fd, struct termios* modes);
    int (*tcsetattr)(int fd, int when, const struct termios* modes);
    int (*output_queued)(int fd, int* count);
    // A fresh file from a template.
    int (*mkstemp)(char* path_template);
    // The door host's directories.
    int (*mkdir)(const char* path, mode_t mode);
};

// The system's own calls.
extern const posix_calls system_posix_calls;
// The calls the runtime makes: the system's own unless a test put others in
// (and put these back when done). The signal handlers call through it too:
// a test's calls must be async-signal-safe where a signal can meet them.
extern posix_calls posix;

}  // namespace runtime

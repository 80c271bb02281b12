// SPDX-License-Identifier: MIT
#include "runtime/posix_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace runtime {

// Fills the table with the system's calls, from which the replaceable table below is copied. open,
// fcntl and ioctl are variadic and do not fit the fixed signatures, so captureless lambdas wrap
// them, two of them fixing the ioctl request. Entries must keep the struct's order, and one left
// out would be a null pointer.
const posix_calls system_posix_calls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .fstat = ::fstat,
    .fstatfs = ::fstatfs,
    .stat = ::stat,
    .lstat = ::lstat,
    .read = ::read,
    .write = ::write,
    .lseek = ::lseek,
    .fsync = ::fsync,
    .fchmod = ::fchmod,
    .ftruncate = ::ftruncate,
    .fallocate = ::fallocate,
    .close = ::close,
    .rename = ::rename,
    .unlink = ::unlink,
    .access = ::access,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .recv = ::recv,
    .send = ::send,
    .poll = ::poll,
    .bytes_waiting = [](int fd, int* count) { return ::ioctl(fd, FIONREAD, count); },
    .pread = ::pread,
    .pwrite = ::pwrite,
    .flock = ::flock,
    .fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); },
    .isatty = ::isatty,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .output_queued = [](int fd, int* count) { return ::ioctl(fd, TIOCOUTQ, count); },
    .mkstemp = ::mkstemp,
    .mkdir = ::mkdir,
};

// A copy, so replacing an entry here leaves the constant table intact to restore from; it must
// stay defined after that table.
posix_calls posix = system_posix_calls;

}  // namespace runtime

// SPDX-License-Identifier: MIT
// Files of the system directory opened for reading beneath it only. The
// directory is shared by every node account, and what the tools read from
// it is published (the web page, quendrix-who's listing): a symbolic link
// that leads out of the directory (to /etc/shadow, to a process's
// environment under /proc) is refused, and so is any "magic" link of /proc.
// Links that stay inside the directory open as the files they lead to.
//
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS does it where the
// kernel has it (Linux 5.6 on); elsewhere the file is opened as named and
// kept only when the path the kernel gives for the open file lies inside
// the directory's own resolved path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace board {

// What an open beneath the directory found.
struct opened {
    int fd = -1;           // -1: not opened
    bool outside = false;  // refused: it leads out of the directory
    bool linked = false;   // a symbolic link, or a file with other names (hard links)
    struct stat status{};  // of the open file
    std::string name;      // the entry as found (its case may differ)
};

// The system directory, held open for a series of opens beneath it (one
// read of the board).
class directory {
public:
    explicit directory(const std::string& dir);  // `dir` ends with '/'
    ~directory();
    directory(const directory&) = delete;
    directory& operator=(const directory&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // Opens the regular file `name` of the directory (found without regard
    // to case, as the plug-ins find it) for reading, without blocking and
    // without taking a terminal. A file that is not regular, is missing or
    // leads outside does not open.
    opened open(const std::string& name) const;

    // Reads at most `limit` bytes of an open file from its start, to its end
    // (a network file system's status may tell an old length). Closes it.
    static bool read_and_close(int fd, std::string& bytes, std::size_t limit);

private:
    int open_beneath(const std::string& name, bool follow_links, int& error) const;
    bool inside(int fd) const;

    std::string dir_;
    int fd_ = -1;
    mutable std::string real_;  // the directory's resolved path, for the check without openat2
};

// Whether openat2 is used (false where the kernel refuses it: older than
// 5.6, or a filter that forbids it). Tests turn it off to try the check of
// the resolved path on any kernel.
bool beneath_by_openat2();
void use_openat2(bool use);

}  // namespace board

// SPDX-License-Identifier: MIT
// The system directory as the tools read it: each file opened beneath it
// only, by the rule every reader keeps (runtime/files/beneath.h): a link
// that leads out of the directory is refused, one inside it is read as the
// file it leads to, and the sysop's own link at ONLINE.PRO or CONFIG.PRO
// is followed wherever it leads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "runtime/files/beneath.h"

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

    bool is_open() const { return dir_.fd >= 0; }

    // Opens the regular file `name` of the directory (found without regard
    // to case, as the plug-ins find it) for reading, without blocking and
    // without taking a terminal. A file that is not regular, is missing or
    // leads outside does not open.
    opened open(const std::string& name) const;

    // Reads at most `limit` bytes of an open file from its start, to its end
    // (a network file system's status may tell an old length). Closes it.
    static bool read_and_close(int fd, std::string& bytes, std::size_t limit);

private:
    runtime::beneath_dir dir_;
};

using runtime::beneath_by_openat2;
using runtime::use_openat2;

}  // namespace board

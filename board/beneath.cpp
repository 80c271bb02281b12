// SPDX-License-Identifier: MIT
#include "board/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/files/file_names.h"

namespace board {

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, since the file type is checked
// only after the open.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

directory::directory(const std::string& dir) { runtime::open_beneath_dir(dir_, dir); }

directory::~directory() { runtime::close_beneath_dir(dir_); }

opened directory::open(const std::string& name) const {
    opened o;
    if (dir_.fd < 0) return o;
    o.name = name;
    int fd = runtime::open_beneath(dir_, name.c_str(), read_flags, false);
    if (fd < 0 && errno == ENOENT) {
        // The search works on whole paths, so the directory prefix is cut off again: with "/b/"
        // and "online.pro", a found "/b/ONLINE.PRO" leaves "ONLINE.PRO".
        std::string found;
        if (!runtime::other_case_name(dir_.path + name, found)) return o;
        o.name = found.substr(dir_.path.size());
        fd = runtime::open_beneath(dir_, o.name.c_str(), read_flags, false);
    }
    if (fd < 0 && errno == ELOOP) {  // a symbolic link: followed, beneath the directory only
        o.linked = true;
        fd = runtime::open_beneath(dir_, o.name.c_str(), read_flags, true);
        // Only this plain openat may leave the directory, so it runs just for a link that
        // sysop_link accepts.
        if (fd < 0 && errno == EXDEV && runtime::sysop_link(dir_, o.name.c_str())) {
            do {
                fd = ::openat(dir_.fd, o.name.c_str(), read_flags);
            } while (fd < 0 && errno == EINTR);
        }
    }
    if (fd < 0) {
        o.outside = errno == EXDEV || errno == ELOOP;
        return o;
    }
    // The check uses the open descriptor, not the name, so it describes the very file that will be
    // read.
    if (::fstat(fd, &o.status) != 0 || !S_ISREG(o.status.st_mode)) {
        ::close(fd);
        return o;
    }
    if (o.status.st_nlink > 1) o.linked = true;
    o.fd = fd;
    return o;
}

// Takes over `fd` and closes it on failure too; after a read error `bytes` keeps what came before
// it.
bool directory::read_and_close(int fd, std::string& bytes, std::size_t limit) {
    bytes.assign(limit, '\0');
    std::size_t have = 0;
    bool good = true;
    while (have < limit) {
        ssize_t n = ::read(fd, bytes.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts the zero filling: 40 bytes read with a limit of 100 leave 40.
    bytes.resize(have);
    return good;
}

}  // namespace board

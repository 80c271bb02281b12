// SPDX-License-Identifier: MIT
#include "board/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/files/file_names.h"

namespace board {

namespace {

// Opens entries of one directory by bare name and gives out descriptors for regular files only.
// directory::open tries the name as given without following links, then in another case, then
// through a symbolic link, each time by way of open_beneath. That uses openat2 unless
// openat2_state is 0, else openat, with inside checking where a followed link led. The state is
// shared by all directory objects, so one refusal switches them all.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// -1: not yet known; 0: openat2 is refused here; 1: it works.
int openat2_state = -1;

int call_openat2(int dirfd, const char* name, std::uint64_t resolve) {
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(read_flags);
    how.resolve = resolve;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool beneath_by_openat2() { return openat2_state != 0; }
// Turning it on sets -1, not 1, so the next open tries the kernel afresh.
void use_openat2(bool use) { openat2_state = use ? -1 : 0; }

directory::directory(const std::string& dir) : dir_(dir) {
    fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

directory::~directory() {
    if (fd_ >= 0) ::close(fd_);
}

// Whether the open file's path, as the kernel gives it, lies inside the
// directory (the check where openat2 is not to be had).
bool directory::inside(int fd) const {
    if (real_.empty()) {
        char resolved[PATH_MAX];
        if (::realpath(dir_.c_str(), resolved) == nullptr) return false;
        real_ = resolved;
        // The closing slash keeps a sibling out: "/srv/board2/x" does not begin with
        // "/srv/board/".
        if (real_.back() != '/') real_ += '/';
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    std::string path(target, static_cast<std::size_t>(n));
    return path.size() > real_.size() && path.compare(0, real_.size(), real_) == 0;
}

int directory::open_beneath(const std::string& name, bool follow_links, int& error) const {
    // With a single path component, only a link can lead out of the directory, which is why the
    // openat way below checks followed links only.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        error = ENOENT;
        return -1;
    }
    std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow_links ? 0 : RESOLVE_NO_SYMLINKS);
    if (openat2_state != 0) {
        int fd = call_openat2(fd_, name.c_str(), resolve);
        // These three errors may mean that the call itself is refused; others, such as ENOENT,
        // ELOOP or EXDEV, are answers about the file and go to the caller.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
            if (openat2_state < 0 && fd >= 0) openat2_state = 1;
            error = errno;
            return fd;
        }
        if (openat2_state == 1) {  // works here: EPERM is the file's own answer
            error = errno;
            return -1;
        }
        openat2_state = 0;
    }
    int fd;
    do {
        fd = ::openat(fd_, name.c_str(), read_flags | (follow_links ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (follow_links && !inside(fd)) {
        real_.clear();  // the directory may have moved: asked again next time
        if (!inside(fd)) {
            ::close(fd);
            // The error openat2 gives for a path that leaves the directory, so open handles both
            // ways alike.
            error = EXDEV;
            return -1;
        }
    }
    return fd;
}

opened directory::open(const std::string& name) const {
    opened o;
    if (fd_ < 0) return o;
    o.name = name;
    int error = 0;
    int fd = open_beneath(name, false, error);
    if (fd < 0 && error == ENOENT) {
        std::string found;
        if (!runtime::other_case_name(dir_ + name, found)) return o;
        o.name = found.substr(dir_.size());
        fd = open_beneath(o.name, false, error);
    }
    if (fd < 0 && error == ELOOP) {  // a symbolic link: followed, beneath the directory only
        o.linked = true;
        fd = open_beneath(o.name, true, error);
    }
    if (fd < 0) {
        // ELOOP is still possible with links followed: links in a loop or, from openat2, a magic
        // link.
        o.outside = error == EXDEV || error == ELOOP;
        return o;
    }
    // O_NONBLOCK lets the open of a FIFO without a writer return, so the type can be checked here,
    // on the open file itself rather than on a name that may change meanwhile.
    if (::fstat(fd, &o.status) != 0 || !S_ISREG(o.status.st_mode)) {
        ::close(fd);
        return o;
    }
    if (o.status.st_nlink > 1) o.linked = true;
    o.fd = fd;
    return o;
}

bool directory::read_and_close(int fd, std::string& bytes, std::size_t limit) {
    bytes.assign(limit, '\0');
    std::size_t have = 0;
    bool good = true;
    // A read may return fewer bytes than asked, so it goes on to the limit, the end or an error;
    // bytes read before an error are kept.
    while (have < limit) {
        ssize_t n = ::read(fd, bytes.data() + have, limit - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) good = false;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(have);
    return good;
}

}  // namespace board

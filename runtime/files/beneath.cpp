// SPDX-License-Identifier: MIT
#include "runtime/files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysfiles/system_files.h"

namespace runtime {

namespace {

// -1: not yet known; 0: openat2 is refused here; 1: it works.
int openat2_state = -1;

// Goes through the raw system call and starts again when a signal interrupts it, so callers never
// see EINTR. The structure starts zeroed, which leaves its mode at 0.
int call_openat2(int dirfd, const char* name, int flags, std::uint64_t resolve) {
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the open file's path, as the kernel gives it, lies inside the
// directory (the check where openat2 is not to be had).
bool inside(const beneath_dir& d, int fd) {
    // The resolved path is worked out on first need and kept in the mutable `real`, so later
    // checks cost one readlink; an empty `real` means it must be resolved again.
    if (d.real.empty()) {
        char resolved[PATH_MAX];
        if (::realpath(d.path.c_str(), resolved) == nullptr) return false;
        d.real = resolved;
        // The closing slash keeps a sibling with the same beginning out: against "/srv/sys/", the
        // path "/srv/sysop/a" differs at the ninth character, while without the slash it would
        // match.
        if (d.real.back() != '/') d.real += '/';
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    std::string path(target, static_cast<std::size_t>(n));
    return path.size() > d.real.size() && path.compare(0, d.real.size(), d.real) == 0;
}

bool same_name(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    // The loop stops at the end of the shorter name, so this holds only when both ended together:
    // "AB" against "ABC" compares 0 with 'C' and fails.
    return *a == *b;
}

}  // namespace

bool beneath_by_openat2() { return openat2_state != 0; }
// Going back to -1 rather than 1 makes the next open find out anew whether the kernel takes the
// call.
void use_openat2(bool use) { openat2_state = use ? -1 : 0; }

bool open_beneath_dir(beneath_dir& d, const std::string& path) {
    // Closes whatever `d` still holds, so `d` must be either fresh (fd -1) or own its descriptor.
    close_beneath_dir(d);
    d.path = path;
    d.real.clear();
    d.fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return d.fd >= 0;
}

void close_beneath_dir(beneath_dir& d) {
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
}

int open_beneath(const beneath_dir& d, const char* name, int flags, bool follow_links) {
    // Only a single component is let through, so in the openat branch below a symbolic link at
    // `name` itself is what can lead elsewhere.
    if (d.fd < 0 || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        errno = ENOENT;
        return -1;
    }
    const std::uint64_t resolve =
        RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow_links ? 0 : RESOLVE_NO_SYMLINKS);
    if (openat2_state != 0) {
        int fd = call_openat2(d.fd, name, flags, resolve);
        // These three errors can mean that the call itself is refused; any other, such as ENOENT,
        // is the answer for the file and is returned without trying openat.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
            if (openat2_state < 0 && fd >= 0) openat2_state = 1;
            // Followed, a link that is refused leads outside, or is magic.
            if (fd < 0 && follow_links && errno == ELOOP) errno = EXDEV;
            return fd;
        }
        if (openat2_state == 1) return -1;  // works here: EPERM is the file's own answer
        openat2_state = 0;
    }
    int fd;
    do {
        // When links are followed, this open may land outside the directory; the descriptor is
        // checked afterwards, before the caller gets it.
        fd = ::openat(d.fd, name, flags | (follow_links ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (follow_links && !inside(d, fd)) {
        d.real.clear();  // the directory may have moved: asked again next time
        if (!inside(d, fd)) {
            ::close(fd);
            errno = EXDEV;
            return -1;
        }
    }
    return fd;
}

bool sysop_link(const beneath_dir& d, const char* name) {
    if (d.fd < 0) return false;
    if (!same_name(name, sysfiles::online_pro::file_name) && !same_name(name, sysfiles::config_pro::file_name))
        return false;
    struct stat link{};
    struct stat directory{};
    if (::fstatat(d.fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return false;
    // The empty name with AT_EMPTY_PATH asks for the status of the held directory itself, not of
    // whatever its path names now.
    if (::fstatat(d.fd, "", &directory, AT_EMPTY_PATH) != 0) return false;
    return link.st_uid == 0 || link.st_uid == directory.st_uid;
}

}  // namespace runtime

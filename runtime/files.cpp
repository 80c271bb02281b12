// The host's file services over POSIX.
//
// Only regular files are files here, as on DOS, where a directory or a
// device does not open as a file: a directory, FIFO, socket or device is a
// file that does not open and is not created, and no call ever blocks on
// one (a FIFO named like a node's activity file would otherwise stall every
// viewer). The system directory is shared by every node and often writable
// by many accounts, so a symbolic link as the last component is never
// created through, truncated through or removed.
//
// A DOS system directory holds upper-case names while the plug-ins ask for
// names in either case. A name that does not exist exactly as asked is
// looked up without regard to case among its directory's entries. The
// listing of each directory is kept and read again only when the directory
// changes, so a refresh cycle over many missing files costs one listing, not
// one per file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "host/host.h"
#include "runtime/files.h"

namespace runtime {

namespace {

// ---- case-insensitive lookup ---------------------------------------------------

using steady = std::chrono::steady_clock;

// Directory timestamps are coarse (a clock tick on most file systems, two
// seconds on FAT), so a change made within the tick of the change before it
// leaves the directory's identity as it was. A listing read that soon after
// the directory last changed is therefore read once more when it is used
// this long after it was read; from then on it holds until the next change.
constexpr auto settle_time = std::chrono::milliseconds(2100);

struct directory_identity {
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified {};
    struct timespec changed {};

    bool operator==(const directory_identity& o) const {
        return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct listing {
    directory_identity identity;
    steady::time_point read_at;
    bool settled = false;
    std::unordered_map<std::string, std::string> by_folded_name;  // folded name -> name as stored
};

std::unordered_map<std::string, listing> listings;  // by directory path
std::size_t listings_read = 0;

std::string folded(const std::string& name) {
    std::string f = name;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

bool identify(const std::string& dir, directory_identity& id) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return true;
}

bool long_ago(const struct timespec& t, std::chrono::milliseconds span) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto elapsed = std::chrono::seconds(now.tv_sec - t.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - t.tv_nsec);
    return elapsed >= span;
}

void read_listing(const std::string& dir, const directory_identity& id, listing& l) {
    l.identity = id;
    l.read_at = steady::now();
    l.settled = long_ago(id.modified, settle_time) && long_ago(id.changed, settle_time);
    l.by_folded_name.clear();
    ++listings_read;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (const struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Of several names that differ only in case, the same one is chosen
        // every time: the smallest.
        auto [it, added] = l.by_folded_name.emplace(folded(name), name);
        if (!added && name < it->second) it->second = name;
    }
    ::closedir(d);
}

// The entry of `dir` whose name matches `name` without regard to case.
const std::string* find_entry(const std::string& dir, const std::string& name) {
    directory_identity id;
    if (!identify(dir, id)) return nullptr;
    auto it = listings.find(dir);
    if (it == listings.end()) {
        it = listings.emplace(dir, listing{}).first;
        read_listing(dir, id, it->second);
    } else if (!(it->second.identity == id)) {
        read_listing(dir, id, it->second);
    } else if (!it->second.settled && steady::now() - it->second.read_at >= settle_time) {
        read_listing(dir, id, it->second);
        it->second.settled = true;
    }
    auto found = it->second.by_folded_name.find(folded(name));
    return found == it->second.by_folded_name.end() ? nullptr : &found->second;
}

// ---- handles -------------------------------------------------------------------

// Handles are 16-bit: a descriptor beyond that range is given back at once.
std::int16_t as_handle(int fd) {
    if (fd < 0) return -1;
    if (fd > std::numeric_limits<std::int16_t>::max()) {
        ::close(fd);
        return -1;
    }
    return static_cast<std::int16_t>(fd);
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Keeps `fd` only when it is a regular file; the descriptor was opened
// without blocking and is made blocking again for its reads and writes.
int regular_only(int fd) {
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A read or write of more than this would not fit the 16-bit result.
constexpr std::uint16_t largest_transfer = std::numeric_limits<std::int16_t>::max();

// The name under which `path` exists, as resolve_path gives it; `missing`
// tells that it exists under no name at all, so that a caller who only
// wants to know need not look again (a refresh cycle asks after hundreds of
// files that are not there).
std::string resolve(const std::string& path, bool& missing) {
    missing = false;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return path;
    missing = true;
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return path;
    const std::string* entry = find_entry(dir, base);
    if (entry == nullptr) return path;
    missing = false;
    return slash == std::string::npos ? *entry : path.substr(0, slash + 1) + *entry;
}

}  // namespace

std::string resolve_path(const std::string& path) {
    bool missing = false;
    return resolve(path, missing);
}

std::size_t directory_listings_read() { return listings_read; }

// Mode: the DOS access bits (0 read, 1 write, 2 read and write); the sharing
// bits (0x40: others may read and write) ask for nothing more here, as no
// file is locked.
std::int16_t file_open(const char* path, std::uint16_t mode) {
    int access;
    switch (mode & 0x07) {
        case 0: access = O_RDONLY; break;
        case 1: access = O_WRONLY; break;
        case 2: access = O_RDWR; break;
        default: return -1;
    }
    bool missing = false;
    std::string name = resolve(path, missing);
    if (missing) return -1;
    // Look before opening: opening a device can act on it.
    struct stat st{};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return as_handle(regular_only(open_retrying(name.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

// Creates a missing file or empties an existing one. Permission 0x80 asks for
// a writable file; without it the file is made read-only.
std::int16_t file_create(const char* path, std::uint16_t permission) {
    std::string name = resolve_path(path);
    struct stat st{};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
    const mode_t mode = (permission & host::create_writable) ? 0644 : 0444;
    // Opened without truncation and emptied only once it is known to be a
    // regular file: a name swapped for something else meanwhile is left alone.
    int fd = regular_only(
        open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (fd < 0) return -1;
    if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return as_handle(fd);
}

std::int16_t file_read(std::int16_t handle, void* area, std::uint16_t count) {
    if (count > largest_transfer) count = largest_transfer;
    ssize_t n;
    do {
        n = ::read(handle, area, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<std::int16_t>(n);
}

// Writes the whole block unless the file refuses: then the count written so
// far, or -1 when nothing was.
std::int16_t file_write(std::int16_t handle, const void* data, std::uint16_t count) {
    if (count > largest_transfer) count = largest_transfer;
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(handle, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done == 0 ? -1 : static_cast<std::int16_t>(done);
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int16_t>(done);
}

// The whole length of the open file; a length beyond 32 bits is held at the
// largest value.
std::int32_t file_length(std::int16_t handle) {
    struct stat st{};
    if (::fstat(handle, &st) != 0) return -1;
    if (st.st_size > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(st.st_size);
}

std::int16_t file_close(std::int16_t handle) { return ::close(handle) == 0 ? 0 : -1; }

// Removes a regular file. A symbolic link is not removed (nor what it points
// to); neither is anything else that is not a regular file.
std::int16_t file_remove(const char* path) {
    std::string name = resolve_path(path);
    struct stat st{};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return ::unlink(name.c_str()) == 0 ? 0 : -1;
}

// 0 when the name is an existing regular file that allows what `mode` asks
// (DOS bits: 2 write, 4 read; 0 only existence).
std::int16_t file_access(const char* path, std::int16_t mode) {
    bool missing = false;
    std::string name = resolve(path, missing);
    if (missing) return -1;
    struct stat st{};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int wanted = ((mode & 2) ? W_OK : 0) | ((mode & 4) ? R_OK : 0);
    if (wanted != 0 && ::access(name.c_str(), wanted) != 0) return -1;
    return 0;
}

}  // namespace runtime

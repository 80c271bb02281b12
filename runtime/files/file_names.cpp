// SPDX-License-Identifier: MIT
// Paths and names: the split of a path, and the lookup of a name without
// regard to case.
//
// A DOS system directory holds upper-case names while the plug-ins ask for
// names in either case. A name that does not exist exactly as asked is
// looked up without regard to case among its directory's entries. The
// listing of each directory is kept and read again only when the directory
// changes, so a refresh cycle over many missing files costs one listing, not
// one per file. Whether it changed is looked at no more than once a second
// (`recheck_interval`): a missing file then costs nothing beyond its failed
// open, and a file that appears in another case than asked is found within
// a second.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <unordered_map>

#include "runtime/files/file_names.h"
#include "runtime/files/file_system_kind.h"
#include "runtime/files/files.h"
#include "runtime/posix_calls.h"

namespace runtime {

path_parts split_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

// ---- case-insensitive lookup ---------------------------------------------------

using steady = std::chrono::steady_clock;

// Directory timestamps are coarse (a clock tick on most file systems, two
// seconds on FAT), so a change made within the tick of the change before it
// leaves the directory's identity as it was. A listing read that soon after
// the directory last changed is therefore read once more when it is used
// this long after it was read; from then on it holds until the next change.
constexpr auto settle_time = std::chrono::milliseconds(2100);
constexpr auto recheck_interval = std::chrono::milliseconds(1000);
// Listings of more directories than this are all let go and read anew.
constexpr std::size_t most_listings = 16;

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
    bool whole = false;  // a whole listing was read, and `identity` is the directory's
    directory_identity identity;
    steady::time_point read_at;
    steady::time_point checked_at;  // when the identity was last looked at
    bool settled = false;
    bool local = false;  // of a local file system, whose directory times are its own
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
    if (posix.stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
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

// Reads the directory's names into the listing. A listing that could not be
// read whole (the directory would not open, or its reading failed half-way)
// is not kept: the next lookup reads it again.
void read_listing(const std::string& dir, const directory_identity& id, listing& l) {
    l.identity = id;
    l.read_at = steady::now();
    l.settled = long_ago(id.modified, settle_time) && long_ago(id.changed, settle_time);
    l.by_folded_name.clear();
    l.whole = false;
    ++listings_read;
    DIR* d = posix.opendir(dir.c_str());
    if (d == nullptr) return;
    struct statfs fs{};
    l.local = posix.fstatfs(::dirfd(d), &fs) == 0 &&
              kind_of_file_system(static_cast<unsigned long>(fs.f_type)) == file_system_kind::local;
    for (;;) {
        errno = 0;
        const struct dirent* e = posix.readdir(d);
        if (e == nullptr) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Of several names that differ only in case, the same one is chosen
        // every time: the smallest.
        auto [it, added] = l.by_folded_name.emplace(folded(name), name);
        if (!added && name < it->second) it->second = name;
    }
    l.whole = errno == 0;
    posix.closedir(d);
}

// The directory's listing, read again when the directory changed (looked at
// at most once a second); nullptr when no whole listing can be had.
listing* current_listing(const std::string& dir) {
    auto it = listings.find(dir);
    if (it == listings.end()) {
        if (listings.size() >= most_listings) listings.clear();
        it = listings.emplace(dir, listing{}).first;
    }
    listing& l = it->second;
    const auto now = steady::now();
    if (!l.whole || now - l.checked_at >= recheck_interval) {
        directory_identity id;
        if (!identify(dir, id)) {
            l.whole = false;
            return nullptr;
        }
        l.checked_at = now;
        if (!l.whole || !(l.identity == id)) {
            read_listing(dir, id, l);
        } else if (!l.settled && now - l.read_at >= settle_time) {
            read_listing(dir, id, l);
            l.settled = true;
        }
        if (!l.whole) return nullptr;
    }
    return &l;
}

}  // namespace

const std::string* find_in_any_case(const std::string& dir, const std::string& name) {
    listing* l = current_listing(dir);
    if (l == nullptr) return nullptr;
    auto found = l->by_folded_name.find(folded(name));
    return found == l->by_folded_name.end() ? nullptr : &found->second;
}

bool known_missing(const std::string& path) {
    path_parts parts = split_path(path);
    if (parts.base.empty()) return false;
    listing* l = current_listing(parts.directory);
    return l != nullptr && l->settled && l->local && l->by_folded_name.count(folded(parts.base)) == 0;
}

bool other_case_name(const std::string& path, std::string& found) {
    path_parts parts = split_path(path);
    const std::string* entry = parts.base.empty() ? nullptr : find_in_any_case(parts.directory, parts.base);
    if (entry == nullptr) return false;
    found = path.substr(0, path.size() - parts.base.size()) + *entry;
    return true;
}

std::size_t directory_listings_read() { return listings_read; }

}  // namespace runtime

// SPDX-License-Identifier: MIT
// Paths and names: the split of a path, and the lookup of a name without
// regard to case.
//
// A DOS system directory holds upper-case names while the plug-ins ask for
// names in either case. A name that does not exist exactly as asked is
// looked up without regard to case among its directory's entries. The
// listing of each directory is kept, so a refresh cycle over many missing
// files costs no listing at all once the first one is read.
//
// On a local file system the kernel tells of every name that comes and goes
// (inotify: created, deleted, moved in, moved out), and the kept listing is
// brought up to date from those events; the directory is read again only
// when the events overflowed or the watch was lost. The events are taken at
// most every `event_interval`, so a viewer's cycle costs one read of them.
// Such a listing also knows which of its names are regular files (from the
// directory's own entry types, or from a status taken once after a name
// came), which lets a reader skip the status call of a file it opens.
//
// On a network file system the kernel hears nothing of another machine's
// changes: there the listing is read again when the directory's identity
// (device, inode, modification and change times) changed, which is looked at
// no more than once a second (`recheck_interval`), and names never count as
// known missing.
//
// Every lookup is made without allocating: names are folded into areas on
// the stack and found by views of them.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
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

// The same split as split_path, as views into `path`.
struct path_views {
    std::string_view directory;
    std::string_view base;
};

path_views split_views(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", path};
    return {slash == 0 ? std::string_view("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// ---- case-insensitive lookup ---------------------------------------------------

using steady = std::chrono::steady_clock;

// Directory timestamps are coarse (a clock tick on most file systems, two
// seconds on FAT), so a change made within the tick of the change before it
// leaves the directory's identity as it was. A listing read that soon after
// the directory last changed is therefore read once more when it is used
// this long after it was read; from then on it holds until the next change.
// (Only where no events are had: events need no settling.)
constexpr auto settle_time = std::chrono::milliseconds(2100);
constexpr auto recheck_interval = std::chrono::milliseconds(1000);
constexpr auto event_interval = std::chrono::milliseconds(100);
// Listings of more directories than this are all let go and read anew.
constexpr std::size_t most_listings = 16;
// The longest name a directory entry can have, and its 0 byte.
constexpr std::size_t name_area = 256;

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

// Lookups by a view of the key, without making a string of it.
struct view_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};
using view_equal = std::equal_to<>;

enum class entry_kind : unsigned char { unknown, regular, other };

struct entry {
    std::string name;  // as stored in the directory
    entry_kind kind = entry_kind::unknown;
    bool several = false;  // another spelling of the same folding was seen
};

struct listing {
    bool whole = false;  // a whole listing was read, and (without events) `identity` is the directory's
    directory_identity identity;
    steady::time_point read_at;
    steady::time_point checked_at;  // when the identity was last looked at
    bool settled = false;
    bool local = false;  // of a local file system, whose directory times are its own
    int watch = -1;      // the inotify watch that keeps it up to date, or -1
    std::unordered_map<std::string, entry, view_hash, view_equal> by_folded_name;  // folded name -> entry
};

// The kept listings are one object, `listed`, owning the listings and the
// kernel's events that keep them.
struct listing_state {
    std::unordered_map<std::string, listing, view_hash, view_equal> listings;  // by directory path
    std::size_t listings_read = 0;
    // The one inotify descriptor of all watched listings; -1 when there is none
    // (not made yet, or the kernel gives none: then listings go without events).
    int events_fd = -1;
    bool events_unavailable = false;
    steady::time_point events_taken_at;
    // The listing last looked up, with its path: found again without
    // hashing the path. Map entries stay where they are until erased.
    std::pair<const std::string, listing>* last = nullptr;
};
listing_state listed;

// `name` folded to lower case into `area`; false when it does not fit.
bool fold(std::string_view name, char (&area)[name_area], std::string_view& folded) {
    if (name.size() >= name_area) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        area[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    folded = std::string_view(area, name.size());
    return true;
}

// Names beginning with a dot are never a DOS name (the writers' own new
// files among them): they are not kept, and a lookup of one is never
// answered from the listing.
bool kept_name(std::string_view name) { return !name.empty() && name[0] != '.'; }

entry_kind kind_of(unsigned char type) {
    if (type == DT_REG) return entry_kind::regular;
    if (type == DT_UNKNOWN || type == DT_LNK) return entry_kind::unknown;
    return entry_kind::other;
}

// Adds or updates a name; of several names that differ only in case, the
// same one is chosen every time: the smallest.
void add_name(listing& l, std::string_view name, entry_kind kind) {
    if (!kept_name(name)) return;
    char area[name_area];
    std::string_view f;
    if (!fold(name, area, f)) return;
    auto it = l.by_folded_name.find(f);
    if (it == l.by_folded_name.end()) {
        l.by_folded_name.emplace(std::string(f), entry{std::string(name), kind});
    } else if (name == it->second.name) {
        it->second.kind = kind;
    } else if (name < it->second.name) {
        it->second = entry{std::string(name), kind, true};
    } else {
        it->second.several = true;
    }
}

// A name that went. When another name of the same folding may still be
// there, the listing can no longer tell which: it is read again.
void remove_name(listing& l, std::string_view name) {
    if (!kept_name(name)) return;
    char area[name_area];
    std::string_view f;
    if (!fold(name, area, f)) return;
    auto it = l.by_folded_name.find(f);
    if (it == l.by_folded_name.end()) return;
    if (it->second.name != name) return;  // another spelling went; the kept one stays
    if (it->second.several) {
        // Which spellings are left, the events do not say.
        l.whole = false;
        return;
    }
    l.by_folded_name.erase(it);
}

bool identify(std::string_view dir, directory_identity& id) {
    char path[PATH_MAX];
    if (dir.size() >= sizeof path) return false;
    std::memcpy(path, dir.data(), dir.size());
    path[dir.size()] = '\0';
    struct stat st{};
    if (posix.stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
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

void drop_watch(listing& l) {
    if (l.watch >= 0 && listed.events_fd >= 0) ::inotify_rm_watch(listed.events_fd, l.watch);
    l.watch = -1;
}

void forget_listings() {
    for (auto& [dir, l] : listed.listings) drop_watch(l);
    listed.listings.clear();
    listed.last = nullptr;
}

// A watch on `dir` for the names that come and go, or -1.
int watch_directory(const std::string& dir) {
    if (listed.events_unavailable) return -1;
    if (listed.events_fd < 0) {
        listed.events_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (listed.events_fd < 0) {
            listed.events_unavailable = true;
            return -1;
        }
        listed.events_taken_at = steady::now();
    }
    return ::inotify_add_watch(listed.events_fd, dir.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_EXCL_UNLINK);
}

// Reads the directory's names into the listing. A listing that could not be
// read whole (the directory would not open, or its reading failed half-way)
// is not kept: the next lookup reads it again. On a local file system the
// watch is set before the reading, so that nothing that changes during it
// is missed: its events are applied after.
void read_listing(const std::string& dir, const directory_identity& id, listing& l) {
    l.identity = id;
    l.read_at = steady::now();
    l.settled = long_ago(id.modified, settle_time) && long_ago(id.changed, settle_time);
    l.by_folded_name.clear();
    l.whole = false;
    ++listed.listings_read;
    DIR* d = posix.opendir(dir.c_str());
    if (d == nullptr) return;
    struct statfs fs{};
    l.local = posix.fstatfs(::dirfd(d), &fs) == 0 &&
              kind_of_file_system(static_cast<unsigned long>(fs.f_type)) == file_system_kind::local;
    if (l.local && l.watch < 0) l.watch = watch_directory(dir);
    if (!l.local) drop_watch(l);
    for (;;) {
        errno = 0;
        const struct dirent* e = posix.readdir(d);
        if (e == nullptr) break;
        add_name(l, e->d_name, kind_of(e->d_type));
    }
    l.whole = errno == 0;
    posix.closedir(d);
    if (l.watch >= 0) l.settled = true;
}

listing* listing_of_watch(int watch) {
    for (auto& [dir, l] : listed.listings)
        if (l.watch == watch) return &l;
    return nullptr;
}

// Applies the events the kernel has queued. An overflow makes every watched
// listing be read again; a watch that is gone (the directory removed, moved
// or unmounted) makes its listing go without events until it is read again.
void take_events() {
    alignas(struct inotify_event) char area[16 * 1024];
    for (;;) {
        ssize_t n;
        do {
            n = ::read(listed.events_fd, area, sizeof area);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(area + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                for (auto& [dir, l] : listed.listings)
                    if (l.watch >= 0) l.whole = false;
                continue;
            }
            listing* l = listing_of_watch(e->wd);
            if (l == nullptr) continue;
            if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                if (e->mask & IN_IGNORED) l->watch = -1;
                else drop_watch(*l);
                l->whole = false;
                continue;
            }
            std::string_view name(e->len > 0 ? e->name : "");
            if (e->mask & (IN_CREATE | IN_MOVED_TO))
                add_name(*l, name, (e->mask & IN_ISDIR) ? entry_kind::other : entry_kind::unknown);
            else if (e->mask & (IN_DELETE | IN_MOVED_FROM))
                remove_name(*l, name);
        }
        if (static_cast<std::size_t>(n) < sizeof area - sizeof(struct inotify_event) - NAME_MAX - 1) return;
    }
}

// The directory's listing, kept up to date by events where it has a watch,
// else read again when the directory changed (looked at at most once a
// second); nullptr when no whole listing can be had.
listing* current_listing(std::string_view dir) {
    if (listed.last == nullptr || listed.last->first != dir) {
        auto it = listed.listings.find(dir);
        if (it == listed.listings.end()) {
            if (listed.listings.size() >= most_listings) forget_listings();
            it = listed.listings.emplace(std::string(dir), listing{}).first;
        }
        listed.last = &*it;
    }
    const std::string& path = listed.last->first;
    listing& l = listed.last->second;
    const auto now = steady::now();
    if (l.whole && l.watch >= 0) {
        if (now - listed.events_taken_at < event_interval) return &l;
        listed.events_taken_at = now;
        take_events();
        if (l.whole && l.watch >= 0) return &l;
    }
    if (!l.whole || now - l.checked_at >= recheck_interval) {
        directory_identity id;
        if (!identify(dir, id)) {
            l.whole = false;
            drop_watch(l);
            return nullptr;
        }
        l.checked_at = now;
        if (!l.whole || !(l.identity == id)) {
            read_listing(path, id, l);
        } else if (!l.settled && now - l.read_at >= settle_time) {
            read_listing(path, id, l);
            l.settled = true;
        }
        if (!l.whole) return nullptr;
    }
    return &l;
}

// The entry of `path`'s directory listing whose name folds as its base
// does; `l` is left pointing at the listing (nullptr when none can be had).
const entry* listed_entry(std::string_view path, listing*& l) {
    l = nullptr;
    path_views parts = split_views(path);
    if (parts.base.empty()) return nullptr;
    l = current_listing(parts.directory);
    if (l == nullptr) return nullptr;
    char area[name_area];
    std::string_view f;
    if (!fold(parts.base, area, f)) return nullptr;
    auto found = l->by_folded_name.find(f);
    return found == l->by_folded_name.end() ? nullptr : &found->second;
}

// Whether the listing is one that events keep exact.
bool exact(const listing* l) { return l != nullptr && l->watch >= 0 && l->local && l->whole; }

}  // namespace

const std::string* find_in_any_case(const std::string& dir, const std::string& name) {
    listing* l = current_listing(dir);
    if (l == nullptr) return nullptr;
    char area[name_area];
    std::string_view f;
    if (!fold(name, area, f)) return nullptr;
    auto found = l->by_folded_name.find(f);
    return found == l->by_folded_name.end() ? nullptr : &found->second.name;
}

bool known_missing(const char* path) {
    path_views parts = split_views(path);
    if (!kept_name(parts.base)) return false;
    listing* l = nullptr;
    const entry* e = listed_entry(path, l);
    return e == nullptr && l != nullptr && l->settled && l->local;
}

bool known_regular(const char* path) {
    path_views parts = split_views(path);
    if (!kept_name(parts.base)) return false;
    listing* l = nullptr;
    const entry* e = listed_entry(path, l);
    return e != nullptr && exact(l) && e->kind == entry_kind::regular && e->name == parts.base;
}

void note_regular(const char* path) {
    path_views parts = split_views(path);
    if (!kept_name(parts.base)) return;
    auto it = listed.listings.find(parts.directory);
    if (it == listed.listings.end() || !exact(&it->second)) return;
    char area[name_area];
    std::string_view f;
    if (!fold(parts.base, area, f)) return;
    auto found = it->second.by_folded_name.find(f);
    if (found != it->second.by_folded_name.end() && found->second.name == parts.base)
        found->second.kind = entry_kind::regular;
}

void names_changed() { listed.events_taken_at = steady::time_point(); }

bool other_case_name(std::string_view path, std::string& found) {
    listing* l = nullptr;
    const entry* e = listed_entry(path, l);
    if (e == nullptr) return false;
    path_views parts = split_views(path);
    found.assign(path.substr(0, path.size() - parts.base.size()));
    found += e->name;
    return true;
}

std::size_t directory_listings_read() { return listed.listings_read; }

}  // namespace runtime

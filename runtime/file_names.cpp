// Paths and names: the split of a path, and the lookup of a name without
// regard to case.
//
// A DOS system directory holds upper-case names while the plug-ins ask for
// names in either case. A name that does not exist exactly as asked is
// looked up without regard to case among its directory's entries. The
// listing of each directory is kept and read again only when the directory
// changes, so a refresh cycle over many missing files costs one listing, not
// one per file.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "runtime/file_names.h"
#include "runtime/files.h"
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

void read_listing(const std::string& dir, const directory_identity& id, listing& l) {
    l.identity = id;
    l.read_at = steady::now();
    l.settled = long_ago(id.modified, settle_time) && long_ago(id.changed, settle_time);
    l.by_folded_name.clear();
    ++listings_read;
    DIR* d = posix.opendir(dir.c_str());
    if (d == nullptr) return;
    while (const struct dirent* e = posix.readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Of several names that differ only in case, the same one is chosen
        // every time: the smallest.
        auto [it, added] = l.by_folded_name.emplace(folded(name), name);
        if (!added && name < it->second) it->second = name;
    }
    posix.closedir(d);
}

}  // namespace

const std::string* find_in_any_case(const std::string& dir, const std::string& name) {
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

std::size_t directory_listings_read() { return listings_read; }

}  // namespace runtime

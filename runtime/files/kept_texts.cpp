// SPDX-License-Identifier: MIT
// Kept texts: the whole text of a small file a reader opened, kept with
// the status it had, so that the next open of an unchanged file costs one
// status call (lstat) instead of an open, a read and a close. A viewer
// opens every caller's activity file each cycle, and most have not changed.
//
// The host's ONLINE.PRO, which every cycle reads from its start, is kept
// the same way, up to a block's length.
//
// A text is kept, and served again, only where the status can tell every
// change: a name that is, exactly as spelled, a regular file of a local
// directory whose listing the kernel's events keep (known_regular). A file
// written in place gets a new change time and length, one renamed over it
// (as the setters write) a new inode; a file whose change time lies within
// a second of the clock is read afresh each time and not kept, since a
// second write within the file system's timestamp step could leave its
// status as it was. Elsewhere (a network file system, a directory without
// the kernel's events, a symbolic link) every open reads the file itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "runtime/files/beneath.h"
#include "runtime/files/file_names.h"
#include "runtime/files/file_parts.h"
#include "runtime/posix_calls.h"
#include "sysfiles/system_files.h"

namespace runtime::file_parts {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const kept_text& k, const struct stat& st) {
    return k.device == st.st_dev && k.inode == st.st_ino && k.length == st.st_size &&
           same_time(k.changed, st.st_ctim) && same_time(k.modified, st.st_mtim);
}

// No write can still share the status's change time: it lies a second or
// more before the clock.
bool settled(const struct stat& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - st.st_ctim.tv_sec >= 2 ||
           (now.tv_sec - st.st_ctim.tv_sec == 1 && now.tv_nsec >= st.st_ctim.tv_nsec);
}

kept_text* kept_of(const char* path) {
    const std::size_t length = std::strlen(path);
    for (kept_text& k : files.kept)
        if (k.path.size() == length && length > 0 && std::memcmp(k.path.data(), path, length) == 0) return &k;
    return nullptr;
}

// The slot for a new text: a free one, else the next in turn that is not
// open.
kept_text* free_slot() {
    for (kept_text& k : files.kept)
        if (k.path.empty()) return &k;
    for (int tries = 0; tries < kept_slots; ++tries) {
        kept_text& k = files.kept[files.next_kept];
        files.next_kept = (files.next_kept + 1) % kept_slots;
        if (!k.open) return &k;
    }
    return nullptr;
}

std::int16_t handle_of(const kept_text& k) {
    return static_cast<std::int16_t>(kept_handle_base + (&k - files.kept));
}

// Reads the file whole and keeps it in `k`, with the status of the
// descriptor it was read through: a write after that status gives the file
// another. False when it cannot be kept (the slot then only remembers that
// the name was asked for).
bool read_and_keep(kept_text& k, const char* path) {
    k.has_text = false;
    if (k.is_online && !k.large) k.large = std::make_unique<char[]>(read_block);
    // Beneath the system directory, as every reader opens; a link is never
    // kept, so none is followed here.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    const char* name = name_beneath(path, flags);
    int fd = name != nullptr ? open_beneath(files.system, name, flags, false) : open_retrying(path, flags);
    if (fd < 0) return false;
    struct stat opened{};
    ssize_t n = -1;
    if (posix.fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= static_cast<off_t>(k.room()))
        n = read_retrying(fd, k.text(), k.room());
    posix.close(fd);
    if (n < 0 || n != opened.st_size || !settled(opened)) return false;
    k.device = opened.st_dev;
    k.inode = opened.st_ino;
    k.length = opened.st_size;
    k.changed = opened.st_ctim;
    k.modified = opened.st_mtim;
    k.has_text = true;
    return true;
}

}  // namespace

// A name met for the first time is only remembered, and opened as any
// other: a board larger than a screen meets each file again only pages
// later, by when its slot has gone to others, and there a status call
// would only add to the open. A name met again is kept once its status
// says it is settled and small.
std::int16_t open_kept(const char* path) {
    if (!known_regular(path)) return -1;
    const char* name = name_beneath(path, O_RDONLY);
    if (name != nullptr && std::strchr(name, '/') != nullptr) return -1;
    kept_text* k = kept_of(path);
    if (k == nullptr) {
        k = free_slot();
        if (k != nullptr) {
            if (k->path.capacity() < kept_path_room) k->path.reserve(kept_path_room);
            k->path.assign(path);
            k->has_text = false;
            k->too_long = false;
            const std::string_view whole(path);
            const std::string_view online = sysfiles::online_pro::file_name;
            k->is_online = whole.size() >= online.size() && whole.substr(whole.size() - online.size()) == online &&
                           (whole.size() == online.size() || whole[whole.size() - online.size() - 1] == '/');
        }
        return -1;
    }
    // A file too long to keep (ONLINE.PRO, a runaway text) costs no status
    // call more: it is opened as any other.
    if (k->open || k->too_long) return -1;
    struct stat st{};
    if (posix.lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        k->has_text = false;
        return -1;
    }
    if (!(k->has_text && same_file(*k, st))) {
        k->too_long = st.st_size > static_cast<off_t>(k->room());
        if (k->too_long || !settled(st) || !read_and_keep(*k, path)) {
            k->has_text = false;
            return -1;
        }
    }
    k->open = true;
    k->served = 0;
    return handle_of(*k);
}

kept_text* kept_by_handle(std::int16_t handle) {
    if (handle < kept_handle_base || handle >= kept_handle_base + kept_slots) return nullptr;
    kept_text& k = files.kept[handle - kept_handle_base];
    return k.open ? &k : nullptr;
}

}  // namespace runtime::file_parts

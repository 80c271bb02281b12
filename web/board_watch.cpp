// SPDX-License-Identifier: MIT
#include "web/board_watch.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "board/forms.h"
#include "runtime/files/file_system_kind.h"
#include "runtime/files/files.h"
#include "runtime/settings.h"
#include "sysfiles/system_files.h"

namespace web {

namespace {

// How often the directory is looked at, whatever the kernel says.
constexpr auto look_interval = std::chrono::seconds(1);
// After the kernel told of a change that may still be under way (a file of
// the board written and not yet closed, or a file that is not one of the
// board's, such as a link's other name): a moment for the writer to finish
// (an activity file is emptied, then written). A change that is complete
// is read at once.
constexpr auto settle = std::chrono::milliseconds(20);
// Where the look each second is the cheap one, the board is still read in
// full this often, for a change that neither the kernel nor the look saw
// (a file rewritten in place through a mapping, say).
constexpr auto read_anyway = std::chrono::seconds(30);
// A read this close to the newest modification time it saw is followed by
// one more: a file system's timestamps may be as coarse as a second, and a
// change within the same tick leaves the time as it was.
constexpr long long same_tick_ns = 2'000'000'000;

bool on_local_file_system(const std::string& dir) {
    return runtime::kind_of_file_system_at(dir.c_str()) == runtime::file_system_kind::local;
}

constexpr std::uint32_t watched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// ONLINE.PRO, an activity file or a sysop file, by its name in any case.
bool board_file_name(std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    };
    if (same(name, sysfiles::online_pro::file_name)) return true;
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    std::string_view base = name.substr(0, dot);
    if (!same(base, sysfiles::activity_file::base_name) && !same(base, sysfiles::sysop_file::base_name)) return false;
    for (char c : name.substr(dot + 1))
        if (c < '0' || c > '9') return false;
    return true;
}

long long nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

bool board_watch::file_mark::operator==(const file_mark& other) const {
    return present == other.present && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

board_watch::board_watch(boost::asio::io_context& io, board::system where, std::function<void()> on_change,
                         kernel_events events)
    : where_(std::move(where)), on_change_(std::move(on_change)), kernel_events_(events), tick_(io), soon_(io),
      events_(io) {}

board_watch::~board_watch() { stop(); }

bool board_watch::start(std::string& error) {
    struct stat st{};
    bool found = ::stat(where_.dir.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        error = "the system directory " + runtime::shown(where_.dir.c_str()) + ": " +
                (found ? "not a directory" : std::strerror(errno));
        return false;
    }
    if (kernel_events_ == kernel_events::ignored) {
        told_of_local_changes_ = on_local_file_system(where_.dir);
    } else {
        // Without inotify every look reads the board in full.
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) {
            events_.assign(fd);
            watch_directory();
            read_events();
        }
    }
    look();
    schedule_tick();
    return true;
}

void board_watch::stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    tick_.cancel();
    soon_.cancel();
    if (events_.is_open()) events_.close(ignored);
}

// Watches the directory as it is now under its name: at start, and again
// after the watched one was removed, moved or unmounted (a directory
// restored from a backup, say).
void board_watch::watch_directory() {
    watch_ = ::inotify_add_watch(events_.native_handle(), where_.dir.c_str(), watched);
    told_of_local_changes_ = watch_ >= 0 && on_local_file_system(where_.dir);
}

board_watch::file_mark board_watch::mark_of(const struct stat& st) {
    file_mark m;
    m.present = true;
    m.device = st.st_dev;
    m.inode = st.st_ino;
    m.size = st.st_size;
    m.modified = st.st_mtim;
    return m;
}

board_watch::marks board_watch::marks_now() const {
    auto mark = [](const std::string& path) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return file_mark{};
        return mark_of(st);
    };
    marks m{mark(where_.dir), mark(online_path_), {}};
    m.linked.reserve(linked_.size());
    for (const auto& file : linked_) m.linked.push_back(mark(where_.dir + file.name));
    return m;
}

void board_watch::schedule_tick() {
    tick_.expires_after(look_interval);
    tick_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) return;
        if (begin_work_) begin_work_();
        tick();
        if (end_work_) end_work_();
        schedule_tick();
    });
}

void board_watch::tick() {
    if (events_.is_open() && watch_ < 0) {
        watch_directory();
        if (watch_ >= 0) {
            look();  // what changed while nothing watched
            return;
        }
    }
    // Where the kernel tells of every change, a second change within the
    // same timestamp tick comes with its own event: no read again for it.
    const bool again = read_again_ && kernel_events_ == kernel_events::ignored;
    if (!told_of_local_changes_ || again || std::chrono::steady_clock::now() - last_read_ >= read_anyway) {
        look();
        return;
    }
    marks now = marks_now();
    if (now == marks_) return;
    // Another directory under the name: the kernel's watch is on the old one.
    if (events_.is_open() && watch_ >= 0 &&
        (now.dir.device != marks_.dir.device || now.dir.inode != marks_.dir.inode)) {
        ::inotify_rm_watch(events_.native_handle(), watch_);
        watch_directory();
    }
    look();
}

void board_watch::read_events() {
    events_.async_read_some(boost::asio::buffer(event_area_), [this](const boost::system::error_code& ec, std::size_t n) {
        if (ec || stopped_) {
            // The look each second reads in full from now on.
            told_of_local_changes_ = false;
            watch_ = -1;
            boost::system::error_code ignored;
            if (events_.is_open()) events_.close(ignored);
            return;
        }
        // A change that is complete is read at once; one that may still be
        // under way a moment later.
        if (note_events(n)) look_now();
        else look_soon();
        read_events();
    });
}

// The watch on the directory has ended when it was removed, moved or
// unmounted: the next look watches the directory under its name again.
bool board_watch::note_events(std::size_t bytes) {
    bool complete = false;
    // Files of the board written to and not yet closed in these events.
    std::vector<std::string_view> writing;
    std::size_t at = 0;
    while (at + sizeof(struct inotify_event) <= bytes) {
        struct inotify_event event;
        std::memcpy(&event, event_area_ + at, sizeof event);
        if (event.wd == watch_ && (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            ::inotify_rm_watch(events_.native_handle(), watch_);
            watch_ = -1;
            told_of_local_changes_ = false;
        }
        const std::size_t name_at = at + sizeof event;
        if (event.len > 0 && name_at + event.len <= bytes) {
            std::string_view name(event_area_ + name_at, ::strnlen(event_area_ + name_at, event.len));
            if (board_file_name(name)) {
                auto found = std::find(writing.begin(), writing.end(), name);
                if ((event.mask & (IN_CREATE | IN_MODIFY)) != 0) {
                    if (found == writing.end()) writing.push_back(name);
                } else if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0) {
                    if (found != writing.end()) writing.erase(found);
                    complete = true;
                }
            }
        }
        at += sizeof event + event.len;
    }
    return complete && writing.empty();
}

void board_watch::look_now() {
    // A look soon would read what this one reads.
    if (soon_pending_) {
        soon_pending_ = false;
        ++soon_serial_;
        soon_.cancel();
    }
    if (begin_work_) begin_work_();
    look();
    if (end_work_) end_work_();
}

void board_watch::look_soon() {
    if (soon_pending_) return;
    soon_pending_ = true;
    soon_.expires_after(settle);
    soon_.async_wait([this, serial = soon_serial_](const boost::system::error_code& ec) {
        if (ec || stopped_ || serial != soon_serial_) return;
        soon_pending_ = false;
        if (begin_work_) begin_work_();
        look();
        if (end_work_) end_work_();
    });
}

void board_watch::look() {
    last_read_ = std::chrono::steady_clock::now();
    ++full_reads_;
    // The status is taken before the read, so that a change during the read
    // shows at the next look.
    online_path_ = runtime::resolve_path(where_.dir + sysfiles::online_pro::file_name);
    marks_ = marks_now();
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long newest = nanoseconds(marks_.dir.modified);
    if (marks_.online.present && nanoseconds(marks_.online.modified) > newest) newest = nanoseconds(marks_.online.modified);
    read_again_ = nanoseconds(now) - newest < same_tick_ns;

    board::snapshot next;
    std::string error;
    std::vector<board::linked_file> linked;
    bool readable = board::read_board(where_, next, error, &linked);
    // The links' marks are their status as read, so that a change made
    // since shows at the next look.
    linked_ = std::move(linked);
    marks_.linked.clear();
    for (const auto& file : linked_) marks_.linked.push_back(mark_of(file.status));
    if (version_ > 0 && readable == readable_ && (readable ? next == now_ : error == problem_)) return;
    readable_ = readable;
    problem_ = readable ? std::string() : error;
    if (readable) {
        now_ = std::move(next);
        json_ = board::json_text(now_);
    }
    changed_at_ = clock::now();
    ++version_;
    if (version_ > 1 && on_change_) on_change_();
}

}  // namespace web

#include "web/board_watch.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "board/forms.h"

namespace web {

namespace {

// How often the directory is looked at whatever the kernel says: network
// file systems tell nothing of changes made on other machines.
constexpr auto look_interval = std::chrono::seconds(1);
// After the kernel told of a change: a moment for the writer to finish
// (an activity file is emptied, then written).
constexpr auto settle = std::chrono::milliseconds(20);

// Where the kernel tells of every change made on the machine, whoever made
// it; a network file system's changes made elsewhere are not told.
constexpr auto read_anyway = std::chrono::seconds(30);

bool on_local_file_system(const std::string& dir) {
    struct statfs fs{};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0x3153464A:  // jfs
        case 0x52654973:  // reiserfs
        case 0x794C7630:  // overlayfs
            return true;
        default:
            return false;
    }
}

constexpr std::uint32_t watched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

board_watch::board_watch(boost::asio::io_context& io, board::system where, std::function<void()> on_change)
    : where_(std::move(where)), on_change_(std::move(on_change)), tick_(io), soon_(io), events_(io) {}

board_watch::~board_watch() { stop(); }

bool board_watch::start(std::string& error) {
    last_read_ = std::chrono::steady_clock::now();
    if (!board::read_board(where_, now_, error)) return false;
    readable_ = true;
    json_ = board::json_text(now_);
    changed_at_ = clock::now();
    version_ = 1;

    // Without inotify (or where it gives nothing) the look each second
    // serves alone.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        if (::inotify_add_watch(fd, where_.dir.c_str(), watched) >= 0) {
            events_.assign(fd);
            told_of_every_change_ = on_local_file_system(where_.dir);
            read_events();
        } else {
            ::close(fd);
        }
    }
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

void board_watch::schedule_tick() {
    tick_.expires_after(look_interval);
    tick_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_) return;
        if (!told_of_every_change_ || std::chrono::steady_clock::now() - last_read_ >= read_anyway) look();
        schedule_tick();
    });
}

void board_watch::read_events() {
    events_.async_read_some(boost::asio::buffer(event_area_), [this](const boost::system::error_code& ec, std::size_t n) {
        if (ec || stopped_) {
            told_of_every_change_ = false;  // the look each second goes on alone
            return;
        }
        note_events(n);
        look_soon();
        read_events();
    });
}

// A watch that has ended (the directory removed, moved or unmounted) tells
// of nothing more: from then on each look reads the directory.
void board_watch::note_events(std::size_t bytes) {
    std::size_t at = 0;
    while (at + sizeof(struct inotify_event) <= bytes) {
        struct inotify_event event;
        std::memcpy(&event, event_area_ + at, sizeof event);
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) told_of_every_change_ = false;
        at += sizeof event + event.len;
    }
}

void board_watch::look_soon() {
    if (soon_pending_) return;
    soon_pending_ = true;
    soon_.expires_after(settle);
    soon_.async_wait([this](const boost::system::error_code& ec) {
        soon_pending_ = false;
        if (ec || stopped_) return;
        look();
    });
}

void board_watch::look() {
    last_read_ = std::chrono::steady_clock::now();
    board::snapshot next;
    std::string error;
    bool readable = board::read_board(where_, next, error);
    if (readable == readable_ && (readable ? next == now_ : error == problem_)) return;
    readable_ = readable;
    problem_ = readable ? std::string() : error;
    if (readable) {
        now_ = std::move(next);
        json_ = board::json_text(now_);
    }
    changed_at_ = clock::now();
    ++version_;
    if (on_change_) on_change_();
}

}  // namespace web

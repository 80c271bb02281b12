// SPDX-License-Identifier: MIT
#include "door_host/node_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "door_host/system_dir.h"
#include "runtime/files/beneath.h"
#include "sysfiles/system_files.h"

namespace door_host {

namespace {

namespace record = sysfiles::online_pro;

// Gives each session a node of its own and keeps the board's shared record of who is on it.
// take_node picks a free node and keeps an exclusive lock on its nodeN.lock; the record, the drop
// file and the lock's text are then written for that node, and leave_node takes them away again.
// The kernel drops a flock when its last holder is gone, so clear_ghosts can tell a killed session
// from a living one by getting the lock. Two short locks put the steps in turn: nodes.lock for
// picking and clearing nodes, online.lock for writes to the record file. Failures the sysop must
// mend are thrown as host_unusable.
std::string uid_text() { return "uid " + std::to_string(::geteuid()); }

// Only the permission bits are shown, in at least three digits: a directory's 040775 becomes
// "775".
std::string octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%03o", mode & 0777);
    return text;
}

// Waits out EINTR.
int locked(const runtime::posix_calls& calls, int fd, int operation) {
    int r;
    do {
        r = calls.flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

// A short write goes on from where it stopped. False means that an error came or no progress was
// made, and part of the data may already be in the file.
bool write_all(const runtime::posix_calls& calls, int fd, const char* data, std::size_t count) {
    while (count > 0) {
        ssize_t n = calls.write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// For a file directly under the root, such as "/x.log", the slash is at 0 and the substring would
// be empty, so "/" is given instead.
std::string parent_of(const std::string& path) {
    const std::string all = absolute(path);
    const std::size_t slash = all.rfind('/');
    return slash == 0 ? "/" : all.substr(0, slash);
}

}  // namespace

// Whether `path` is the sysop's own link at ONLINE.PRO (one that root or
// the directory's owner made), which every reader follows wherever it leads.
bool sysop_link_at(const std::string& path) {
    // The path is split so that the link is judged inside its opened directory: "/bbs/ONLINE.PRO"
    // gives "/bbs/" and "ONLINE.PRO", and a bare name is looked up in "./".
    const std::size_t slash = path.rfind('/');
    runtime::beneath_dir directory;
    if (!runtime::open_beneath_dir(directory, slash == std::string::npos ? "./" : path.substr(0, slash + 1)))
        return false;
    const bool sysops = runtime::sysop_link(directory, path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    runtime::close_beneath_dir(directory);
    return sysops;
}

// The first try refuses a symbolic link at the last part of the path; only ELOOP together with a
// link of the sysop's own leads to a second try that follows it. O_NONBLOCK keeps a FIFO put in
// the file's place from hanging the open.
int open_online(const std::string& path, int flags, const runtime::posix_calls& calls) {
    int fd = calls.open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    // O_CREAT is taken out here, so a sysop's link that leads nowhere fails instead of making a
    // file at its target.
    if (fd < 0 && errno == ELOOP && sysop_link_at(path))
        fd = calls.open(path.c_str(), (flags & ~O_CREAT) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    struct stat st{};
    // A directory, device or FIFO is turned away with EINVAL, which write_record_bytes words as
    // "is not a regular file".
    if (calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        calls.close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Makes missing directories but not the log itself, and throws host_unusable with advice for the
// sysop when the log could not be written. An empty path or /dev/null needs no check.
void make_log_usable(const std::string& path, const char* what, const runtime::posix_calls& calls) {
    if (path.empty() || path == "/dev/null") return;
    const std::string directory = parent_of(path);
    struct stat st{};
    if (calls.stat(directory.c_str(), &st) != 0) {
        // Made as `mkdir -p` would, each missing part with mode 0750.
        std::size_t at = 1;
        // "/srv/bbs/logs" is tried as "/srv", "/srv/bbs" and then whole, when find returns npos
        // and the loop ends.
        while (at != std::string::npos) {
            at = directory.find('/', at + 1);
            const std::string part = directory.substr(0, at);
            if (calls.stat(part.c_str(), &st) == 0) continue;
            // EEXIST is no failure: another process may have made the same part between the stat
            // and the mkdir.
            if (calls.mkdir(part.c_str(), 0750) != 0 && errno != EEXIST)
                throw host_unusable{std::string("cannot make the ") + what + "'s directory " + directory + ": " +
                                    std::strerror(errno) + ": create it, writable by this account (" + uid_text() + ")"};
        }
    }
    if (calls.stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw host_unusable{std::string("the ") + what + "'s directory " + directory + " is not a directory"};
    // A log that exists must itself be writable; one that does not needs a directory where it can
    // be created, so both write and search permission are asked for there.
    if (calls.stat(path.c_str(), &st) == 0) {
        if (calls.access(path.c_str(), W_OK) != 0)
            throw host_unusable{std::string("the ") + what + " " + path + " is not writable by this account (" + uid_text() + ")"};
    } else if (calls.access(directory.c_str(), W_OK | X_OK) != 0) {
        throw host_unusable{std::string("the ") + what + " " + path + " cannot be created: " + directory +
                            " is not writable by this account (" + uid_text() + ")"};
    }
}

node_files::node_files(const host_options& options, const runtime::posix_calls& calls)
    : options_(options), calls_(calls) {}

// Only lets go of the lock. Unless leave_node ran before, the record and the lock's text stay
// behind as they are.
node_files::~node_files() {
    if (lock_fd_ >= 0) calls_.close(lock_fd_);
}

void node_files::check_work_directory() const {
    const std::string& work = options_.work;
    // A directory that is already there is accepted at this point, and the checks below decide
    // whether it will do.
    if (calls_.mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)
        throw host_unusable{"cannot make the work directory " + work + ": " + std::strerror(errno)};
    struct stat st{};
    // lstat looks at the name itself, so a symbolic link is refused even when it leads to a
    // directory.
    if (calls_.lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw host_unusable{"the work directory " + work + " is not a directory (a symbolic link?)"};
    if (st.st_uid != ::geteuid())
        throw host_unusable{"the work directory " + work + " belongs to uid " + std::to_string(st.st_uid) +
                            ", not to this account (" + uid_text() + ")"};
    // The lock and drop files have predictable names, so nobody else may be able to replace them
    // here. Mode 0755 passes, as 0755 & 022 is 0; 0775 leaves 020 and is refused.
    if ((st.st_mode & 022) != 0)
        throw host_unusable{"the work directory " + work + " can be written by others (mode " + octal(st.st_mode) +
                            "): chmod go-w it"};
    if (calls_.access(work.c_str(), W_OK | X_OK) != 0)
        throw host_unusable{"the work directory " + work + " is not writable"};
}

void node_files::check_system() const {
    const std::string& system = options_.system;
    // The directory itself must be writable, since ONLINE.PRO may have to be created in it and
    // activity files are deleted from it.
    if (calls_.access(system.c_str(), W_OK | X_OK) != 0)
        throw host_unusable{"the system directory " + system + " is not writable by this account (" + uid_text() + ")"};
    const std::string online = found(system, record::file_name, calls_);
    if (!online.empty()) {
        struct stat st{};
        // lstat sees the link and not its target. sysop_link_at is asked only when there is a
        // link, so a plain file goes straight on to the checks below.
        const bool sysops = calls_.lstat(online.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && sysop_link_at(online);
        if (S_ISLNK(st.st_mode) && !sysops)
            throw host_unusable{online + " is a symbolic link that a node account made: the host follows only the sysop's own (one of root or the directory's owner)"};
        // stat follows the sysop's link, so the file it leads to is what must be regular. If it
        // leads nowhere, stat fails and the access check below refuses it.
        if (calls_.stat(online.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw host_unusable{online + " is not a regular file"};
        if (calls_.access(online.c_str(), W_OK) != 0)
            throw host_unusable{online + " is not writable by this account (" + uid_text() + ")"};
    }
}

void node_files::check_rest() const {
    // Takes the lock once and lets it go again, which creates the file when missing and shows at
    // the start that later record writes can have it. It waits while another process holds it.
    int lock = online_lock();
    if (lock < 0)
        throw host_unusable{options_.work + "/online.lock cannot be opened: " + std::strerror(errno) +
                            " (it must be a plain file, never a link)"};
    calls_.close(lock);
    make_log_usable(options_.door_log, "door log", calls_);
    make_log_usable(options_.caller_log, "caller log", calls_);
    make_log_usable(options_.run_log, "run log", calls_);
    for (const char* program : {"actview", "actrun", "actset"}) {
        const std::string path = options_.bin + "/" + program;
        if (calls_.access(path.c_str(), X_OK) != 0)
            throw host_unusable{path + " is not there or not executable (--bin)"};
    }
}

int node_files::nodes_lock() const { return lock_file(options_.work + "/nodes.lock"); }

int node_files::online_lock() const { return lock_file(options_.work + "/online.lock"); }

// The descriptor returned is the lock: the call sleeps until the lock is free, and closing the
// descriptor releases it. The file stays in place afterwards, so that every process locks the same
// one. Gives -1 with errno set on failure.
int node_files::lock_file(const std::string& path) const {
    int fd = calls_.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (locked(calls_, fd, LOCK_EX) != 0) {
        // close may change errno, and the callers report the reason flock gave.
        const int error = errno;
        calls_.close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The file as it is found in the system directory, or else the path at which write_record_bytes
// will create it.
std::string node_files::online_path() const {
    const std::string there = found(options_.system, record::file_name, calls_);
    return there.empty() ? options_.system + "/" + record::file_name : there;
}

// Nodes count from 1, so node 3 starts two records into the file. The result is empty when the
// file cannot be opened or ends before that record, and may be shorter than a record at the end of
// the file. No lock is taken.
std::string node_files::read_record(int node) const {
    int fd = open_online(online_path(), O_RDONLY, calls_);
    if (fd < 0) return "";
    char bytes[record::record_size];
    ssize_t n = -1;
    const off_t at = static_cast<off_t>(node - 1) * static_cast<off_t>(record::record_size);
    if (calls_.lseek(fd, at, SEEK_SET) == at) n = calls_.read(fd, bytes, sizeof bytes);
    calls_.close(fd);
    return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "";
}

// Holds online.lock from before the open until the file is closed. A failure is kept as text and
// thrown only after both descriptors are closed, as nothing else would close them.
void node_files::write_record_bytes(int node, const char* bytes) const {
    int lock = online_lock();
    if (lock < 0) throw host_unusable{options_.work + "/online.lock cannot be opened: " + std::strerror(errno)};
    const std::string path = online_path();
    int fd = open_online(path, O_RDWR | O_CREAT, calls_);
    std::string failure;
    if (fd < 0) {
        failure = path + (errno == ELOOP ? " is a symbolic link" : errno == EINVAL ? " is not a regular file"
                                                                                 : std::string(": ") + std::strerror(errno));
    } else {
        struct stat st{};
        const off_t all = static_cast<off_t>(options_.nodes) * static_cast<off_t>(record::record_size);
        const off_t at = static_cast<off_t>(node - 1) * static_cast<off_t>(record::record_size);
        // The file is first grown to hold all nodes, and never shrunk. With 4 nodes and an empty
        // file, writing node 2 makes it four records long and fills the second; the others read as
        // zeros.
        if (calls_.fstat(fd, &st) != 0 || (st.st_size < all && calls_.ftruncate(fd, all) != 0) ||
            calls_.lseek(fd, at, SEEK_SET) != at || !write_all(calls_, fd, bytes, record::record_size))
            failure = path + " cannot be written: " + std::strerror(errno);
        calls_.close(fd);
    }
    calls_.close(lock);
    if (!failure.empty()) throw host_unusable{failure};
}

void node_files::write_record(const std::string& name, const std::string& city) const {
    char bytes[record::record_size] = {};
    // The buffer starts as zeros and at most one byte less than the field is copied, so a name or
    // city that is too long is cut and still ends in a zero.
    std::memcpy(bytes + record::name_offset, name.data(), std::min(name.size(), record::name_field - 1));
    std::memcpy(bytes + record::city_offset, city.data(), std::min(city.size(), record::city_field - 1));
    write_record_bytes(node_, bytes);
}

void node_files::remove_activity() const {
    const std::string name = sysfiles::node_file_name(sysfiles::activity_file::base_name, node_);
    // Looks again after each deletion, in case another file answers to the same name. The limit of
    // 16 ends the loop when files keep turning up, and a refused deletion ends it at once.
    for (int tries = 0; tries < 16; ++tries) {
        const std::string path = found(options_.system, name, calls_);
        if (path.empty()) return;
        if (calls_.unlink(path.c_str()) != 0 && errno != ENOENT) return;
    }
}

// nodes.lock spans the whole pick, so sessions starting together, and a clear_ghosts pass, take
// turns over the node files.
bool node_files::take_node() {
    const int serial = nodes_lock();
    const bool taken = take_free_node();
    if (serial >= 0) calls_.close(serial);
    return taken;
}

// Takes the first usable node from serve_first to serve_last. On true, node_ and lock_fd_ are set
// and the lock is held; on false, neither has changed.
bool node_files::take_free_node() {
    for (int node = options_.serve_first; node <= options_.serve_last; ++node) {
        if (!found(options_.system, sysfiles::node_file_name(sysfiles::sysop_file::base_name, node), calls_).empty())
            continue;  // the sysop uses it
        const std::string path = options_.work + "/node" + std::to_string(node) + ".lock";
        int fd = calls_.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) continue;
        struct stat st{};
        // LOCK_NB makes a node with a living session fail at once, so the search moves on instead
        // of waiting for that call to end.
        if (calls_.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || calls_.flock(fd, LOCK_EX | LOCK_NB) != 0) {
            calls_.close(fd);
            continue;
        }
        // Ours to take: its record is empty, or it is what a session of this
        // host left behind when it was killed (its lock says so).
        char held[32] = {};
        // leave_node empties this file, so text found in it while the lock is free means that its
        // session never got that far. A leftover "4711\n" counts as left behind; an empty file or
        // bare blanks do not.
        ssize_t n = calls_.read(fd, held, sizeof held - 1);
        const bool left_behind = n > 0 && std::string(held, static_cast<std::size_t>(n)).find_first_not_of(" \n") !=
                                              std::string::npos;
        const std::string there = read_record(node);
        if (!there.empty() && there[0] != '\0' && !left_behind) {
            calls_.close(fd);
            continue;  // another host's caller
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        // The read above moved the file position, so without the seek the pid would land behind a
        // gap of zero bytes. From here on the text marks the node as used by this session.
        if (calls_.ftruncate(fd, 0) != 0 || calls_.lseek(fd, 0, SEEK_SET) != 0 ||
            !write_all(calls_, fd, pid.data(), pid.size())) {
            calls_.close(fd);
            continue;
        }
        node_ = node;
        // The descriptor stays open for as long as the node is held; closing it would give the
        // node away.
        lock_fd_ = fd;
        return true;
    }
    return false;
}

// Does nothing without a node, so a second call does no harm. A record that cannot be cleared does
// not stop the rest: the files go, the lock is released, and only then is the failure thrown.
void node_files::leave_node() {
    if (node_ == 0) return;
    const char empty[record::record_size] = {};
    std::string failure;
    try {
        write_record_bytes(node_, empty);
    } catch (const host_unusable& e) {
        failure = e.what;
    }
    remove_activity();
    calls_.unlink(drop_file_path().c_str());
    // Emptied while the lock is still held. After the close another session could have the node,
    // and this would wipe out its pid.
    calls_.ftruncate(lock_fd_, 0);
    calls_.close(lock_fd_);
    lock_fd_ = -1;
    node_ = 0;
    if (!failure.empty()) throw host_unusable{failure};
}

std::string node_files::drop_file_path() const { return drop_file_path(node_); }

std::string node_files::drop_file_path(int node) const { return options_.work + "/DOOR32." + std::to_string(node); }

void node_files::note_call(const node_lock_text& call) const {
    const std::string text = format_node_lock(call);
    // Replaces the bare pid through the same descriptor, so the lock is not let go. clear_ghosts
    // reads this text only once it has the lock, and so does not meet it half written.
    if (lock_fd_ < 0 || calls_.ftruncate(lock_fd_, 0) != 0 || calls_.lseek(lock_fd_, 0, SEEK_SET) != 0) return;
    write_all(calls_, lock_fd_, text.data(), text.size());
}

// Returns one entry for each killed session it found, for the caller log. A node is passed over
// while its lock is held, and the whole pass is given up when nodes.lock cannot be had.
std::vector<call_record> node_files::clear_ghosts() const {
    std::vector<call_record> ended;
    const int serial = nodes_lock();
    if (serial < 0) return ended;
    for (int node = options_.serve_first; node <= options_.serve_last; ++node) {
        const std::string path = options_.work + "/node" + std::to_string(node) + ".lock";
        // Opened without O_CREAT: a node that was never used has no lock file and nothing to
        // clear.
        int fd = calls_.open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
        if (fd < 0) continue;
        struct stat st{};
        char text[1024];
        ssize_t n = 0;
        // Only a file that names a session, and only once nothing of that
        // session holds the lock any more.
        if (calls_.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
            calls_.flock(fd, LOCK_EX | LOCK_NB) != 0 || (n = calls_.read(fd, text, sizeof text)) <= 0) {
            calls_.close(fd);
            continue;
        }
        const node_lock_text was = parse_node_lock(std::string(text, static_cast<std::size_t>(n)));
        if (was.pid == 0 ||
            !found(options_.system, sysfiles::node_file_name(sysfiles::sysop_file::base_name, node), calls_).empty()) {
            calls_.close(fd);  // nobody named, or the sysop's now
            continue;
        }
        const std::string record = read_record(node);
        // The name ends at its first zero byte, or at the field's full width when there is none.
        const std::string named = record.substr(0, std::min(record.find('\0'), record::name_field));
        // The record is wiped only while it still carries the killed session's name; by now it may
        // belong to somebody else's caller.
        if (!was.name.empty() && named == was.name) {
            const char empty[record::record_size] = {};
            try {
                write_record_bytes(node, empty);
            } catch (const host_unusable&) {
                calls_.close(fd);
                continue;  // tried again by the next one
            }
            const std::string activity = found(options_.system, sysfiles::node_file_name(sysfiles::activity_file::base_name, node), calls_);
            if (!activity.empty()) calls_.unlink(activity.c_str());
            calls_.unlink(drop_file_path(node).c_str());
        }
        // With the text gone, the next pass does not report the same session again. It is done
        // before the close, while no new session can have written its pid here.
        calls_.ftruncate(fd, 0);
        calls_.close(fd);
        call_record call;
        call.started = was.started;
        // The moment the session was found dead, which can be later than its real end.
        call.ended = std::time(nullptr);
        call.node = node;
        call.name = was.name;
        call.city = was.city;
        call.peer = was.peer.empty() ? "-" : was.peer;
        call.via = was.via.empty() ? "telnet" : was.via;
        call.end = "session-killed";
        ended.push_back(call);
    }
    calls_.close(serial);
    return ended;
}

// Doors read this file by line position, so the order of the entries is fixed and each ends in CR
// LF. The tenth line is "0" for a text-only caller and "1" otherwise.
std::string node_files::write_drop_file(const std::string& name, int comm, int handle, bool text_only) const {
    const std::string lines[] = {std::to_string(comm), std::to_string(handle), "115200",
                                 "Quendrix host " QUENDRIX_VERSION, "0", name, name, "10", "60", text_only ? "0" : "1",
                                 std::to_string(node_)};
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    const std::string path = drop_file_path();
    // Written under another name and then renamed, so a door sees either no file or a complete
    // one.
    const std::string temporary = path + ".new";
    calls_.unlink(temporary.c_str());  // a killed session's, or a link someone put there
    // O_EXCL insists on a new file: if something has taken the name again since the unlink, this
    // fails and does not write into it.
    int fd = calls_.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw host_unusable{temporary + " cannot be made: " + std::strerror(errno)};
    const bool written = write_all(calls_, fd, text.data(), text.size());
    // The result of close counts too, since some file systems report a failed write only then.
    const bool closed = calls_.close(fd) == 0;
    // A link at the name itself is replaced, never followed.
    if (!written || !closed || calls_.rename(temporary.c_str(), path.c_str()) != 0) {
        calls_.unlink(temporary.c_str());
        throw host_unusable{path + " cannot be written: " + std::strerror(errno)};
    }
    return path;
}

}  // namespace door_host

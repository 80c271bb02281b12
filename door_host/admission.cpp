// SPDX-License-Identifier: MIT
#include "door_host/admission.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace door_host {

namespace {

// Decides whether one more caller may be served, using files and flock in the work directory as
// the memory shared by all processes. admit() takes callers.lock, counts the slot files that
// somebody holds locked, removes those nobody holds, and makes and locks a slot of its own if both
// caps leave room. The caller_slot then owns that descriptor and path until it is released, moved
// from or destroyed. The kernel drops a dead process's locks, so a killed call needs no clean-up
// of its own.
constexpr char slot_prefix[] = "call.";
constexpr std::size_t longest_address = 64;

// The file's first line: the address of the slot's caller.
std::string slot_address(int fd, const runtime::posix_calls& calls) {
    char text[longest_address + 1] = {};
    if (calls.lseek(fd, 0, SEEK_SET) != 0) return "";
    ssize_t n = calls.read(fd, text, longest_address);
    // A slot that cannot be read gives an empty address: it still counts towards the total, but
    // not for a caller with an address.
    if (n <= 0) return "";
    std::string address(text, static_cast<std::size_t>(n));
    return address.substr(0, address.find('\n'));
}

}  // namespace

caller_slot::~caller_slot() { release(); }

caller_slot::caller_slot(caller_slot&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), calls_(other.calls_) {
    // -1 marks the source as holding nothing, so its destructor does not unlink the slot that has
    // just moved here.
    other.fd_ = -1;
}

caller_slot& caller_slot::operator=(caller_slot&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        calls_ = other.calls_;
        other.fd_ = -1;
    }
    return *this;
}

void caller_slot::release() {
    if (fd_ < 0) return;
    // Unlinked while the lock is still held. After a close, another process could clear the file
    // and a new call could make one of the same name, which this unlink would then remove.
    calls_->unlink(path_.c_str());
    calls_->close(fd_);
    fd_ = -1;
}

admission_answer admit(const std::string& work, const std::string& address, int max_callers, int per_address,
                       caller_slot& slot, std::string& error, const runtime::posix_calls& calls) {
    const std::string lock_path = work + "/callers.lock";
    int lock = calls.open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (lock < 0) {
        error = lock_path + " cannot be opened: " + std::strerror(errno) + " (it must be a plain file, never a link)";
        return admission_answer::unusable;
    }
    // Waits for its turn; a signal only restarts the wait.
    while (calls.flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = lock_path + " cannot be locked: " + std::strerror(errno);
            calls.close(lock);
            return admission_answer::unusable;
        }
    }
    // The calls on now: every slot whose lock is held. A slot nobody holds
    // is a call that is gone (killed): it is cleared.
    int on = 0, from_there = 0;
    DIR* d = calls.opendir(work.c_str());
    if (d != nullptr) {
        // The names are gathered first, so that no file is unlinked while the directory is being
        // read.
        std::vector<std::string> names;
        while (struct dirent* e = calls.readdir(d))
            if (std::strncmp(e->d_name, slot_prefix, sizeof slot_prefix - 1) == 0) names.emplace_back(e->d_name);
        calls.closedir(d);
        for (const std::string& name : names) {
            const std::string path = work + "/" + name;
            // O_NONBLOCK keeps a FIFO of such a name from holding up the open; the check for a
            // regular file then passes over it.
            int fd = calls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
            if (fd < 0) continue;
            struct stat st{};
            if (calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                calls.close(fd);
                continue;
            }
            // A flock belongs to the open file, not to the process, so this try fails even against
            // a slot held by this same process.
            if (calls.flock(fd, LOCK_EX | LOCK_NB) == 0) {
                calls.unlink(path.c_str());
            } else {
                ++on;
                if (slot_address(fd, calls) == address) ++from_there;
            }
            calls.close(fd);
        }
    }
    admission_answer answer = admission_answer::admitted;
    // The total is looked at first: with caps of 10 and 2, ten calls on give `full` even if two
    // are from this address, and nine give `per_address`.
    if (on >= max_callers) answer = admission_answer::full;
    else if (from_there >= per_address) answer = admission_answer::per_address;
    if (answer == admission_answer::admitted) {
        const std::string path = work + "/" + slot_prefix + std::to_string(::getpid());
        calls.unlink(path.c_str());  // a killed call's of the same number, or a link someone put there
        int fd = calls.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // At most 63 characters and the line end, which is just what slot_address reads back.
        const std::string line = address.substr(0, longest_address - 1) + "\n";
        if (fd < 0 || calls.flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            calls.write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            error = path + " cannot be made: " + std::strerror(errno);
            if (fd >= 0) {
                calls.unlink(path.c_str());
                calls.close(fd);
            }
            answer = admission_answer::unusable;
        } else {
            slot.release();
            slot.fd_ = fd;
            slot.path_ = path;
            slot.calls_ = &calls;
        }
    }
    // Let go only now that the new slot is made and locked; otherwise two processes could both
    // count the last free place and take it.
    calls.flock(lock, LOCK_UN);
    calls.close(lock);
    return answer;
}

}  // namespace door_host

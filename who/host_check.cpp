// SPDX-License-Identifier: MIT
#include "who/host_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "board/beneath.h"
#include "door_host/node_lock.h"
#include "sysfiles/system_files.h"

namespace who {

namespace {

// The files someone holds an flock(2) lock on, as "MAJOR:MINOR:INODE" (the
// kernel's own form in /proc/locks, device numbers in hex).
bool flocked_files(std::set<std::string>& held) {
    // Each line is split on whitespace and the file is its sixth word, as in "1: FLOCK ADVISORY
    // WRITE 812 08:01:1234 0 EOF"; a waiter's line has "->" as an extra word before the kind.
    std::ifstream in("/proc/locks");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, file;
        if (!(words >> number >> kind)) continue;
        if (kind == "->") words >> kind;  // a waiter, shown under the lock it waits for
        if (kind != "FLOCK" || !(words >> mode >> access >> pid >> file)) continue;
        held.insert(file);
    }
    // True with an empty set means that no flock is held, which the caller must tell apart from a
    // table that could not be read.
    return true;
}

// Must give exactly the text the kernel prints, since the two are compared as strings: device 8:1
// with inode 1234 becomes "08:01:1234", the device in hex, the inode in decimal.
std::string file_key(const struct stat& st) {
    char key[64];
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return key;
}

// The name in node `node`'s record of ONLINE.PRO; empty when it names nobody.
std::string record_name(const board::directory& beneath, int node) {
    board::opened file = beneath.open(sysfiles::online_pro::file_name);
    if (file.fd < 0) return "";
    std::string bytes;
    const std::size_t end = static_cast<std::size_t>(node) * sysfiles::online_pro::record_size;
    if (!board::directory::read_and_close(file.fd, bytes, end) || bytes.size() < end) return "";
    // Nodes count from 1, so node 3's record starts after two whole records and ends at three; the
    // length check above keeps this in range.
    std::string record = bytes.substr(end - sysfiles::online_pro::record_size, sysfiles::online_pro::name_field);
    // A name that fills the field has no NUL: find then gives npos and the whole field is kept.
    return record.substr(0, record.find('\0'));
}

}  // namespace

void check_host_work(const std::string& dir, const std::string& work, int node_count, check_result& into) {
    std::set<std::string> held;
    if (!flocked_files(held)) {
        // Without the lock table every lock file would look abandoned, so this ends as a note and
        // not as findings.
        into.notes.push_back("note: /proc/locks cannot be read: the door host's node locks in " + work +
                             " were not looked at");
        return;
    }
    const board::directory beneath(dir);
    for (int node = 1; node <= node_count && node <= sysfiles::max_node_count; ++node) {
        const std::string path = work + "/node" + std::to_string(node) + ".lock";
        // O_NONBLOCK keeps a FIFO under this name from hanging the check, and O_NOFOLLOW refuses a
        // symbolic link.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st{};
        char text[1024];
        ssize_t n = 0;
        // For anything but a regular file n stays 0, and the node is skipped below.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
        ::close(fd);
        if (n <= 0 || held.count(file_key(st)) != 0) continue;  // no session named, or one holds it
        const door_host::node_lock_text was = door_host::parse_node_lock(std::string(text, static_cast<std::size_t>(n)));
        // A record that is empty or bears another name is no longer that session's caller.
        if (was.pid == 0 || was.name.empty() || record_name(beneath, node) != was.name) continue;
        // The sysop's node now: neither the host nor the check touches it.
        board::opened sysop = beneath.open(sysfiles::node_file_name(sysfiles::sysop_file::base_name, node));
        if (sysop.fd >= 0) {
            ::close(sysop.fd);
            continue;
        }
        into.findings.push_back("warning: node " + std::to_string(node) + ": \"" + was.name +
                                "\" is on the board, but the door host's session that had the node (process " +
                                std::to_string(was.pid) +
                                ") is gone: quendrix-host clears the record at its next call, or its listener "
                                "at once once it runs");
    }
}

}  // namespace who

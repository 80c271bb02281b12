// SPDX-License-Identifier: MIT
#include "door_host/system_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "sysfiles/system_files.h"

namespace door_host {

std::string absolute(const std::string& path) {
    std::string all = path;
    // An empty path becomes the current directory, its added slash stripped below. If getcwd
    // fails, the path stays relative.
    if (all.empty() || all[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) != nullptr) all = std::string(here) + "/" + all;
    }
    while (all.size() > 1 && all.back() == '/') all.pop_back();
    return all;
}

namespace {

bool same_without_case(const char* a, const std::string& b) {
    std::size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    // Both must end together: "CONFIG.PRO.BAK" against "CONFIG.PRO" stops at i = 10 with a '.'
    // left over, so it is no match.
    return a[i] == '\0' && i == b.size();
}

}  // namespace

std::string found(const std::string& directory, const std::string& name, const runtime::posix_calls& calls) {
    const std::string exact = directory + "/" + name;
    struct stat st{};
    if (calls.lstat(exact.c_str(), &st) == 0) return exact;
    DIR* d = calls.opendir(directory.c_str());
    if (d == nullptr) return "";
    std::string result;
    // With several spellings that differ only in case, the first one the directory yields wins.
    while (struct dirent* e = calls.readdir(d)) {
        if (same_without_case(e->d_name, name)) {
            result = directory + "/" + e->d_name;
            break;
        }
    }
    calls.closedir(d);
    return result;
}

bool configured_node_count(const std::string& system, int& count, std::string& error,
                           const runtime::posix_calls& calls) {
    count = 0;
    const std::string path = found(system, "CONFIG.PRO", calls);
    if (path.empty()) return true;
    // O_NONBLOCK keeps the open from waiting on a FIFO of this name; the S_ISREG test below then
    // turns it down.
    int fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        error = path + " cannot be read";
        return false;
    }
    struct stat st{};
    unsigned char raw[2] = {};
    bool ok = calls.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              calls.lseek(fd, static_cast<off_t>(sysfiles::config_pro::node_count_offset), SEEK_SET) ==
                  static_cast<off_t>(sysfiles::config_pro::node_count_offset) &&
              calls.read(fd, raw, 2) == 2;
    calls.close(fd);
    if (!ok) {
        error = path + " is too short to give the node count";
        return false;
    }
    // Low byte first: bytes 0x2C 0x01 give 44 + 256 = 300. The result lies between 0 and 65535.
    count = raw[0] | (raw[1] << 8);
    return true;
}

std::string program_directory(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string all = path != nullptr ? path : "";
    std::size_t start = 0;
    // For "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop. An unset or empty PATH makes
    // one pass with an empty entry, which is skipped, and falls through to the default.
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return absolute(dir);
        start = end + 1;
    }
    return "/usr/bin";
}

}  // namespace door_host

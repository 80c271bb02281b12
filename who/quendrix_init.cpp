// SPDX-License-Identifier: MIT
// quendrix-init: prepares a system directory for a fresh board. It writes
// CONFIG.PRO with the node count and ONLINE.PRO with one empty record per
// node, so that the plug-ins, the who tools and a door host all see the
// same nodes from the first call on.
//
//   quendrix-init DIR --nodes N [--force]
//
// DIR is made (mode 0755, whatever the umask) when it is missing, with its
// missing parents (mode 0755 too); the files are written with
// mode 0644, each into a new file of its own that is then renamed over the
// name, so a reader never sees half of one. An existing CONFIG.PRO or
// ONLINE.PRO (in any case) is never overwritten without --force, and then
// keeps the case of its name. Exit status: 0 written, 1 not written (a file
// is there, or a write failed), 2 an unusable command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "sysfiles/system_files.h"

namespace {

constexpr char usage[] =
    "usage: quendrix-init DIR --nodes N [--force]\n"
    "       quendrix-init --help\n"
    "       quendrix-init --version\n"
    "Prepares the system directory DIR for a board of N nodes (1 to 999): CONFIG.PRO with\n"
    "the count, ONLINE.PRO with N empty records. An existing file is kept unless --force.\n";

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The entry of `dir` named `name` in any case; empty when there is none.
std::string found(const std::string& dir, const char* name) {
    std::string hit;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return hit;
    while (dirent* e = ::readdir(d))
        if (upper(e->d_name) == name && (hit.empty() || std::strcmp(e->d_name, name) == 0)) hit = e->d_name;
    ::closedir(d);
    return hit;
}

// Makes `dir` and every missing parent, each with mode 0755 whatever the
// umask (mkdir(2) takes the umask off; a board's readers need the 0755).
// A component that is there is kept as it is. False with `error` set when a
// component cannot be made or is not a directory.
bool make_directories(const std::string& dir, std::string& error) {
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        const std::string part = dir.substr(0, at);
        struct stat st{};
        if (::stat(part.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            error = part + " is not a directory";
            return false;
        }
        if (errno != ENOENT || (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)) {
            error = "cannot make " + part + ": " + std::strerror(errno);
            return false;
        }
        // The directory just made, opened without following a link put in
        // its place, gets the whole mode.
        const int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool moded = fd >= 0 && ::fchmod(fd, 0755) == 0;
        if (fd >= 0) ::close(fd);
        if (!moded) {
            error = "cannot give " + part + " mode 0755: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool write_whole(const std::string& dir, const std::string& name, const std::string& bytes, std::string& error) {
    std::string temporary = dir + "/.quendrix-init.XXXXXX";
    std::vector<char> path(temporary.begin(), temporary.end());
    path.push_back('\0');
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = ::fchmod(fd, 0644) == 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(path.data(), (dir + "/" + name).c_str()) == 0) return true;
    error = "cannot write " + dir + "/" + name + ": " + std::strerror(errno);
    ::unlink(path.data());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    int nodes = 0;
    bool force = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (word == "--version") {
            std::printf("quendrix-init (Quendrix) %s\n", board::version);
            return 0;
        }
        if (word == "--force") {
            force = true;
        } else if (word == "--nodes" && i + 1 < argc) {
            const std::string value = argv[++i];
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || value[0] < '0' || value[0] > '9' || n < 1 ||
                n > sysfiles::max_node_count) {
                std::fprintf(stderr, "quendrix-init: --nodes needs a number from 1 to %d\n", sysfiles::max_node_count);
                return 2;
            }
            nodes = static_cast<int>(n);
        } else if (!word.empty() && word[0] != '-' && dir.empty()) {
            dir = word;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (dir.empty() || nodes == 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string made_error;
    if (!make_directories(dir, made_error)) {
        std::fprintf(stderr, "quendrix-init: %s\n", made_error.c_str());
        return 1;
    }

    using namespace sysfiles;
    std::string config(config_pro::record_size, '\0');
    config[config_pro::node_count_offset] = static_cast<char>(nodes & 0xFF);
    config[config_pro::node_count_offset + 1] = static_cast<char>((nodes >> 8) & 0xFF);
    const std::string online(static_cast<std::size_t>(nodes) * online_pro::record_size, '\0');
    struct file {
        const char* name;
        const std::string& bytes;
        std::string existing;
    } files[] = {{config_pro::file_name, config, found(dir, config_pro::file_name)},
                 {online_pro::file_name, online, found(dir, online_pro::file_name)}};
    // Nothing is written when anything would be overwritten unasked.
    bool refused = false;
    for (const file& f : files)
        if (!f.existing.empty() && !force) {
            std::fprintf(stderr, "quendrix-init: %s/%s is there already: --force writes it anew\n", dir.c_str(),
                         f.existing.c_str());
            refused = true;
        }
    if (refused) return 1;
    for (const file& f : files) {
        std::string error;
        if (!write_whole(dir, f.existing.empty() ? f.name : f.existing, f.bytes, error)) {
            std::fprintf(stderr, "quendrix-init: %s\n", error.c_str());
            return 1;
        }
    }
    std::printf("%s: CONFIG.PRO for %d node%s, ONLINE.PRO with %d empty record%s\n", dir.c_str(), nodes,
                nodes == 1 ? "" : "s", nodes, nodes == 1 ? "" : "s");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

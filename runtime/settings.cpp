// SPDX-License-Identifier: MIT
// Every setting of the real host, read from the environment in one place.
//
// An empty value counts as not given. A value that cannot be used stops the
// host before anything else happens: read_settings gives one line for
// standard error and the caller exits with status 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "runtime/posix_calls.h"
#include "runtime/door.h"
#include "runtime/files/beneath.h"
#include "runtime/files/file_names.h"
#include "runtime/files/files.h"
#include "runtime/run_log.h"
#include "runtime/settings.h"
#include "sysfiles/system_files.h"

namespace runtime {

// Shown so that a message never carries anything that would act on the
// terminal it is shown on.
std::string shown(const char* value) {
    constexpr std::size_t longest = 60;
    std::string text;
    for (const char* p = value; *p != '\0'; ++p) {
        if (text.size() == longest) {
            text += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return text;
}

bool parse_digits(const std::string& text, long low, long high, long& out) {
    if (text.empty()) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // Checked before the step, so that no value of `high` (LONG_MAX
        // among them) lets the sum overflow.
        const long digit = c - '0';
        if (high < digit || value > (high - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value < low) return false;
    out = value;
    return true;
}

namespace {

// File name extensions and the viewer's tables hold 3 digits.
constexpr long max_node_count = sysfiles::max_node_count;
constexpr off_t config_node_count_offset = static_cast<off_t>(sysfiles::config_pro::node_count_offset);
static_assert(sysfiles::config_pro::node_count_size == 2, "the node count is read as a 16-bit value");

// A setting that names one of a few values.
template <typename T>
struct named {
    const char* name;
    T value;
};

constexpr named<charset> charset_names[] = {{"utf8", charset::utf8}, {"cp437", charset::cp437}};

constexpr named<multitasker> multitasker_names[] = {
    {"none", multitasker::none},         {"general", multitasker::general},
    {"windows", multitasker::windows},   {"os2", multitasker::os2},
    {"desqview", multitasker::desqview}, {"topview", multitasker::topview},
    {"taskview", multitasker::taskview}, {"doubledos", multitasker::doubledos},
};

constexpr named<output_mode> output_names[] = {{"changes", output_mode::changes}, {"full", output_mode::full}};

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The value of setting `name`, one of the names of `table`, into `out`;
// left as it is when not given. What the setting is, for the message:
// `what` ("a character set").
template <typename T, std::size_t N>
bool read_named(const char* name, const char* what, const named<T> (&table)[N], T& out, std::string& error) {
    const char* value = setting(name);
    if (value == nullptr) return true;
    for (const auto& entry : table) {
        if (std::strcmp(value, entry.name) == 0) {
            out = entry.value;
            return true;
        }
    }
    std::string names;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) names += i + 1 == N ? " or " : ", ";
        names += table[i].name;
    }
    error = std::string(name) + "=" + shown(value) + " is not " + what + " (" + names + ")";
    return false;
}

// A file named by setting `name` that the runtime writes: its directory must
// exist, and the name must not be a directory itself.
bool read_output_file(const char* name, std::string& out, std::string& error) {
    const char* value = setting(name);
    if (value == nullptr) return true;
    const std::string path = value;
    struct stat st{};
    if (path.back() == '/' || (posix.stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        error = std::string(name) + "=" + shown(value) + " is a directory, not a file";
        return false;
    }
    const std::string directory = split_path(path).directory;
    if (posix.stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = std::string(name) + "=" + shown(value) + ": its directory does not exist";
        return false;
    }
    out = path;
    return true;
}

bool read_system_dir(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_SYSTEM_DIR");
    std::string dir;
    if (value != nullptr) {
        dir = value;
    } else {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) {
            error = std::string("the current directory cannot be used as the system directory: ") +
                    std::strerror(errno);
            return false;
        }
        dir = cwd;
        std::free(cwd);
    }
    if (dir.back() != '/') dir += '/';
    if (dir.size() > host::max_system_dir_length) {
        error = "QUENDRIX_SYSTEM_DIR is " + std::to_string(dir.size()) +
                " characters long with its separator; the longest the host accepts is " +
                std::to_string(host::max_system_dir_length);
        return false;
    }
    // Looked at without its separator, so that a file is told apart from a
    // directory.
    const std::string bare = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
    struct stat st{};
    if (posix.stat(bare.c_str(), &st) != 0) {
        error = "QUENDRIX_SYSTEM_DIR=" + shown(dir.c_str()) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "QUENDRIX_SYSTEM_DIR=" + shown(dir.c_str()) + " is not a directory";
        return false;
    }
    out.system_dir = dir;
    return true;
}

// A setting that is a number from 1 to `high` (`what` it is, for the
// message: "a node number"); left as it is when not given.
bool read_number(const char* name, const char* what, long high, std::int16_t& out, bool& given,
                 std::string& error) {
    const char* value = setting(name);
    given = value != nullptr;
    if (!given) return true;
    long number = 0;
    if (!parse_digits(value, 1, high, number)) {
        error = std::string(name) + "=" + shown(value) + " is not " + what + " (1 to " + std::to_string(high) + ")";
        return false;
    }
    out = static_cast<std::int16_t>(number);
    return true;
}

// node_count from the host's configuration record, when the system directory
// holds one: a little-endian 16-bit value at offset 0x1BC. It is read
// beneath the system directory only, as every file of it is (beneath.h): a
// link that leads outside it stops the start, unless it is the sysop's.
bool read_config_record(settings& out, std::string& error) {
    std::string path = resolve_path(out.system_dir + sysfiles::config_pro::file_name);
    beneath_dir dir;
    if (!open_beneath_dir(dir, out.system_dir)) {
        error = shown(out.system_dir.c_str()) + ": " + std::strerror(errno);
        return false;
    }
    const char* name = path.c_str() + out.system_dir.size();
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open_beneath(dir, name, flags, true);
    if (fd < 0 && errno == EXDEV && sysop_link(dir, name)) {
        do {
            fd = ::openat(dir.fd, name, flags);
        } while (fd < 0 && errno == EINTR);
    } else if (fd < 0 && errno == EXDEV) {
        close_beneath_dir(dir);
        error = shown(path.c_str()) +
                " is a symbolic link that leads outside the system directory: it is not read (a link of the "
                "directory's owner or of root would be)";
        return false;
    }
    const int open_error = errno;
    close_beneath_dir(dir);
    if (fd < 0) {
        if (open_error == ENOENT) return true;  // no record: one node
        // A socket does not open at all.
        error = shown(path.c_str()) +
                (open_error == ENXIO ? std::string(" is not a regular file") : ": " + std::string(std::strerror(open_error)));
        return false;
    }
    struct stat st{};
    if (posix.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        posix.close(fd);
        error = shown(path.c_str()) + " is not a regular file";
        return false;
    }
    unsigned char bytes[2] = {0, 0};
    ssize_t n;
    do {
        n = posix.pread(fd, bytes, sizeof bytes, config_node_count_offset);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    posix.close(fd);
    if (n < 0) {
        error = shown(path.c_str()) + ": " + std::strerror(saved);
        return false;
    }
    if (n != 2) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%zX", sysfiles::config_pro::node_count_offset);
        error = shown(path.c_str()) + " is too short to hold the node count (offset " + offset + ")";
        return false;
    }
    auto count = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    if (count < 1 || count > max_node_count) {
        error = shown(path.c_str()) + " gives " + std::to_string(count) + " nodes; the host serves 1 to " +
                std::to_string(max_node_count) + " (set QUENDRIX_NODES to override)";
        return false;
    }
    out.node_count = count;
    return true;
}

bool read_node_count(settings& out, std::string& error, std::string* config_error = nullptr) {
    bool given = false;
    if (!read_number("QUENDRIX_NODES", "a node count", max_node_count, out.node_count, given, error)) return false;
    if (given) return true;
    if (config_error == nullptr) return read_config_record(out, error);
    if (!read_config_record(out, *config_error)) out.node_count = 1;
    return true;
}

bool read_node_number(settings& out, std::string& error) {
    bool given = false;
    return read_number("QUENDRIX_NODE", "a node number", max_node_number, out.node_number, given, error);
}

// Door mode: the drop file the BBS host wrote for this session. Its node
// number stands unless QUENDRIX_NODE is given (read after this); over a
// serial or telnet line the caller is not at the operator's console.
bool read_door(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_DROPFILE");
    if (value == nullptr) return true;
    drop_file door;
    std::string why;
    if (!read_drop_file(value, door, why)) {
        error = "QUENDRIX_DROPFILE=" + shown(value) + ": " + why;
        return false;
    }
    out.node_number = door.node_number;
    out.text_only = door.text_only;
    if (door.type != comm_type::local) {
        out.door_comm = door.type;
        out.door_handle = door.handle;
        out.local_console = false;
    }
    return true;
}

}  // namespace

bool read_system_settings(settings& out, std::string& error, std::string* config_error) {
    out = settings{};
    return read_system_dir(out, error) && read_node_count(out, error, config_error);
}

bool read_settings(settings& out, std::string& error) {
    out = settings{};
    // The caller's line is the operator's own console when it is a terminal;
    // output into a pipe or a file has no operator watching, so the BIOS's
    // drawing stays on the local screen there.
    out.local_console = posix.isatty(STDOUT_FILENO) == 1;
    // Only the changed cells by default where the caller sits behind a
    // door's line, which may be slow; everything as it comes elsewhere.
    auto output_default = [&] {
        out.output = out.door_session() ? output_mode::changes : output_mode::full;
        return true;
    };
    return run_log_open(error) && read_system_dir(out, error) && read_door(out, error) && read_node_number(out, error) &&
           read_node_count(out, error) &&
           read_named("QUENDRIX_CHARSET", "a character set", charset_names, out.terminal_charset, error) &&
           read_named("QUENDRIX_MULTITASKER", "a multitasker", multitasker_names, out.environment, error) &&
           read_output_file("QUENDRIX_LOCAL_SCREEN", out.local_screen_file, error) && output_default() &&
           read_named("QUENDRIX_OUTPUT", "an output mode", output_names, out.output, error) &&
           read_output_file("QUENDRIX_OUTPUT_STATS", out.output_stats_file, error);
}

}  // namespace runtime

// Every setting of the real host, read from the environment in one place.
//
// An empty value counts as not given. A value that cannot be used stops the
// host before anything else happens: read_settings gives one line for
// standard error and the caller exits with status 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"
#include "runtime/door.h"
#include "runtime/files.h"
#include "runtime/settings.h"
#include "runtime/terminal.h"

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

namespace {

constexpr long max_node_number = 32767;  // node_number is a signed 16-bit value
constexpr long max_node_count = 999;     // file name extensions and the viewer's tables hold 3 digits
constexpr off_t config_node_count_offset = 0x1BC;

struct multitasker_name {
    const char* name;
    multitasker kind;
};

constexpr multitasker_name multitasker_names[] = {
    {"none", multitasker::none},         {"general", multitasker::general},
    {"windows", multitasker::windows},   {"os2", multitasker::os2},
    {"desqview", multitasker::desqview}, {"topview", multitasker::topview},
    {"taskview", multitasker::taskview}, {"doubledos", multitasker::doubledos},
};

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Decimal digits only (no sign, no blanks), within 1..limit.
bool parse_number(const char* text, long limit, long& out) {
    if (*text == '\0') return false;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > limit) return false;  // also keeps the sum from overflowing
    }
    if (value < 1) return false;
    out = value;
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
    if (::stat(bare.c_str(), &st) != 0) {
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

bool read_node_number(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_NODE");
    if (value == nullptr) return true;
    long number = 0;
    if (!parse_number(value, max_node_number, number)) {
        error = "QUENDRIX_NODE=" + shown(value) + " is not a node number (1 to " +
                std::to_string(max_node_number) + ")";
        return false;
    }
    out.node_number = static_cast<std::int16_t>(number);
    return true;
}

// node_count from the host's configuration record, when the system directory
// holds one: a little-endian 16-bit value at offset 0x1BC.
bool read_config_record(settings& out, std::string& error) {
    std::string path = resolve_path(out.system_dir + "CONFIG.PRO");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // no record: one node
        error = shown(path.c_str()) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = shown(path.c_str()) + " is not a regular file";
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = shown(path.c_str()) + ": " + std::strerror(errno);
        return false;
    }
    unsigned char bytes[2] = {0, 0};
    ssize_t n;
    do {
        n = ::pread(fd, bytes, sizeof bytes, config_node_count_offset);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    ::close(fd);
    if (n < 0) {
        error = shown(path.c_str()) + ": " + std::strerror(saved);
        return false;
    }
    if (n != 2) {
        error = shown(path.c_str()) + " is too short to hold the node count (offset 0x1BC)";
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

bool read_node_count(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_NODES");
    if (value == nullptr) return read_config_record(out, error);
    long count = 0;
    if (!parse_number(value, max_node_count, count)) {
        error = "QUENDRIX_NODES=" + shown(value) + " is not a node count (1 to " +
                std::to_string(max_node_count) + ")";
        return false;
    }
    out.node_count = static_cast<std::int16_t>(count);
    return true;
}

bool read_charset(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_CHARSET");
    if (value == nullptr) return true;
    if (std::strcmp(value, "utf8") == 0) {
        out.terminal_charset = charset::utf8;
    } else if (std::strcmp(value, "cp437") == 0) {
        out.terminal_charset = charset::cp437;
    } else {
        error = "QUENDRIX_CHARSET=" + shown(value) + " is not a character set (utf8 or cp437)";
        return false;
    }
    return true;
}

bool read_multitasker(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_MULTITASKER");
    if (value == nullptr) return true;
    for (const auto& m : multitasker_names) {
        if (std::strcmp(value, m.name) == 0) {
            out.environment = m.kind;
            return true;
        }
    }
    error = "QUENDRIX_MULTITASKER=" + shown(value) +
            " is not a multitasker (none, general, windows, os2, desqview, topview, taskview or doubledos)";
    return false;
}

// The file the local screen is written to: its directory must exist, and the
// name must not be a directory itself.
bool read_local_screen(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_LOCAL_SCREEN");
    if (value == nullptr) return true;
    std::string path = value;
    std::string dir = ".";
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st{};
    if (path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        error = "QUENDRIX_LOCAL_SCREEN=" + shown(value) + " is a directory, not a file";
        return false;
    }
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "QUENDRIX_LOCAL_SCREEN=" + shown(value) + ": its directory does not exist";
        return false;
    }
    out.local_screen_file = path;
    return true;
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
    if (door.type != comm_type::local) {
        out.door_session = true;
        out.door_comm = door.type;
        out.door_handle = door.handle;
        out.local_console = false;
    }
    return true;
}

// What the caller's line is sent. Only the changed cells by default where
// the caller sits behind a door's line, which may be slow; everything as it
// comes elsewhere. Read after the drop file.
bool read_output(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_OUTPUT");
    if (value == nullptr) {
        out.output = out.door_session ? output_mode::changes : output_mode::full;
    } else if (std::strcmp(value, "changes") == 0) {
        out.output = output_mode::changes;
    } else if (std::strcmp(value, "full") == 0) {
        out.output = output_mode::full;
    } else {
        error = "QUENDRIX_OUTPUT=" + shown(value) + " is not an output mode (changes or full)";
        return false;
    }
    return true;
}

// The file the line's counts are kept in: its directory must exist, and the
// name must not be a directory itself.
bool read_output_stats(settings& out, std::string& error) {
    const char* value = setting("QUENDRIX_OUTPUT_STATS");
    if (value == nullptr) return true;
    std::string path = value;
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st{};
    if (path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        error = "QUENDRIX_OUTPUT_STATS=" + shown(value) + " is a directory, not a file";
        return false;
    }
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "QUENDRIX_OUTPUT_STATS=" + shown(value) + ": its directory does not exist";
        return false;
    }
    out.output_stats_file = path;
    return true;
}

}  // namespace

bool read_settings(settings& out, std::string& error) {
    out = settings{};
    // The caller's line is the operator's own console when it is a terminal;
    // output into a pipe or a file has no operator watching, so the BIOS's
    // drawing stays on the local screen there.
    out.local_console = ::isatty(STDOUT_FILENO) == 1;
    return read_system_dir(out, error) && read_door(out, error) && read_node_number(out, error) &&
           read_node_count(out, error) && read_charset(out, error) && read_multitasker(out, error) &&
           read_local_screen(out, error) && read_output(out, error) && read_output_stats(out, error);
}

}  // namespace runtime

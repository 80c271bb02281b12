// SPDX-License-Identifier: MIT
#include "door_host/caller_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace door_host {

namespace {

// Formats one finished call as a single line of text and appends it to a log that several
// processes may write at once. append_caller_log opens the file, insists on a regular one, takes
// its lock, looks at the last byte and writes the line in one piece. The look has to come under
// the same lock as the write, or another call's line could come between them.
std::string stamp(std::time_t t) {
    struct tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string field(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // As a plain char, a byte above 0x7F may be negative and would print as more than two
        // digits; unsigned, 0xE9 becomes \xe9.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 32 && b < 127 && c != '"' && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out + "\"";
}

// Whether the file's last byte is something other than a line end.
bool ends_inside_a_line(int fd, const runtime::posix_calls& calls) {
    struct stat st{};
    // An empty log has no line to finish, and a failed look counts as nothing to repair.
    if (calls.fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    const off_t at = st.st_size - 1;
    return calls.lseek(fd, at, SEEK_SET) == at && calls.read(fd, &last, 1) == 1 && last != '\n';
}

}  // namespace

std::string caller_log_line(const call_record& call) {
    // Only the name and city are quoted and escaped; peer, end and via go in as they are, so they
    // must hold no blanks or line ends.
    return stamp(call.started) + " " + stamp(call.ended) + " node=" + (call.node > 0 ? std::to_string(call.node) : "-") +
           " name=" + field(call.name) + " city=" + field(call.city) + " peer=" + call.peer + " end=" + call.end +
           " via=" + call.via + "\n";
}

bool append_caller_log(const std::string& path, const call_record& call, std::string& error,
                       const runtime::posix_calls& calls) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one, before the file's type is checked.
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = calls.open(path.c_str(), O_RDWR | flags, 0640);
    bool readable = fd >= 0;
    // A log that may be written but not read is still used; only the look at its last byte is left
    // out.
    if (fd < 0 && errno == EACCES) fd = calls.open(path.c_str(), O_WRONLY | flags, 0640);
    if (fd < 0) {
        error = "cannot write the caller log " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (calls.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        calls.close(fd);
        error = "cannot write the caller log " + path + ": it is not a regular file";
        return false;
    }
    // A lock that cannot be had does not stop the line: O_APPEND still puts it at the end.
    const bool held = calls.flock(fd, LOCK_EX) == 0;
    std::string line = caller_log_line(call);
    if (readable && ends_inside_a_line(fd, calls)) line.insert(line.begin(), '\n');
    ssize_t n;
    do {
        n = calls.write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // Kept now, since the calls below may change errno before the message is made.
    const int write_error = errno;
    bool ok = n == static_cast<ssize_t>(line.size());
    if (n > 0 && !ok) {
        // The rest is not written after it, where another call's line may
        // stand next: the cut line gets its line end now if the disk takes
        // it, else from the next line.
        ssize_t ignored = calls.write(fd, "\n", 1);
        (void)ignored;
    }
    if (held) calls.flock(fd, LOCK_UN);
    calls.close(fd);
    if (!ok) error = "cannot write the caller log " + path + ": " + (n < 0 ? std::strerror(write_error) : "cut short");
    return ok;
}

}  // namespace door_host

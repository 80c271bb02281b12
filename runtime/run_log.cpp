// SPDX-License-Identifier: MIT
// The run log: see run_log.h.
#include "runtime/run_log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/posix_calls.h"
#include "runtime/settings.h"
#include "runtime/signal_view.h"

namespace runtime {

namespace {

constexpr std::size_t longest_line = run_log_longest_line;  // with its line end
constexpr std::size_t longest_message = run_log_longest_message;
constexpr std::size_t longest_quoted_message = 240;  // escaped, with its quotes

// What the hooks saw of how the run went, for the normal end's line. What
// the fatal-signal path reads too is in the signal view (signals.run_log).
struct run_record {
    int caller_line_fd = 1;
    // How the run ended, as far as the hooks saw it.
    const char* carrier_kind = nullptr;
    bool program_changed = false;
    int last_key = -1;
    char startup_error[longest_message + 1] = {};

    // The message: the line being printed now when it began with colour code 1,
    // and the one the last hold showed.
    char candidate[longest_message + 1] = {};
    std::size_t candidate_used = 0;
    bool at_line_start = true;
    bool capturing = false;
    char shown_message[longest_message + 1] = {};
    bool message_shown = false;
};
run_record record;

// ---- bounded text, async-signal-safe ------------------------------------------

struct area {
    char* at;
    std::size_t size;
    std::size_t used = 0;
    bool full = false;

    bool room(std::size_t n) const { return used + n <= size; }
    void put(const char* text, std::size_t n) {
        if (full || !room(n)) {
            full = true;
            return;
        }
        std::memcpy(at + used, text, n);
        used += n;
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    void number(std::uint64_t value, int least_digits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 || n < least_digits);
        char out[24];
        for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
        put(out, static_cast<std::size_t>(n));
    }
};

// One byte as the log shows it.
std::size_t escaped(unsigned char c, char (&out)[4]) {
    if (c == '"' || c == '\\') {
        out[0] = '\\';
        out[1] = static_cast<char>(c);
        return 2;
    }
    if (c >= 0x20 && c < 0x7F) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    constexpr char hex[] = "0123456789ABCDEF";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 15];
    return 4;
}

// A text in double quotes, escaped; cut (false) when the area is full.
bool put_quoted(area& a, const char* text, std::size_t n) {
    if (!a.room(2)) return false;
    a.put("\"");
    for (std::size_t i = 0; i < n; ++i) {
        char e[4];
        std::size_t k = escaped(static_cast<unsigned char>(text[i]), e);
        if (!a.room(k + 1)) {  // what fits stays; the quote closes it
            a.put("\"");
            return false;
        }
        a.put(e, k);
    }
    a.put("\"");
    return true;
}

const char* signal_name(int number) {
    switch (number) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGPIPE: return "SIGPIPE";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSTKFLT: return "SIGSTKFLT";
    default: return nullptr;
    }
}

// A real-time signal's name, SIGRTMIN+N (SIGRTMIN itself for N = 0), into
// `out`; false for any other number.
bool realtime_signal_name(int number, area& out) {
    if (number < SIGRTMIN || number > SIGRTMAX) return false;
    out.put("SIGRTMIN");
    if (number > SIGRTMIN) {
        out.put("+");
        out.number(static_cast<std::uint64_t>(number - SIGRTMIN));
    }
    return true;
}

// The log's lock, waited for at most about a tenth of a second: a run
// that holds it only looks at the log's end and writes one line, and one
// stopped while holding it must not hold every other node's end (nor a
// signal's). Async-signal-safe.
bool lock_log(int fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (posix.flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

// Whether the log's last byte is something other than a line end: a line
// that an earlier write left cut (a full disk). The next line then begins
// with a line end of its own, so no two runs share a line.
bool log_ends_inside_a_line(int fd) {
    struct stat st{};
    if (posix.fstat(fd, &st) != 0 || st.st_size <= 0) return false;
    char last = '\n';
    return posix.pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

const char* key_name(int key) {
    switch (key) {
    case '\r':
    case '\n': return "Enter";
    case 0x1B: return "Escape";
    case 'S': return "S";
    case 's': return "s";
    default: return nullptr;
    }
}

// Writes the claimed line: head, node, the end given, the message, the time
// it ran and the arguments.
void write_claimed_line(const char* how, const char* detail, const char* message) {
    // The line end always fits, and so does a line end before the line when
    // the log needs one. Whether it does is looked at under the log's lock,
    // which every run holds for its look and its write, so that the line of
    // another run being written at that moment is never taken for one cut
    // short.
    char line[longest_line + 1];
    const int saved_errno = errno;
    // The file under the log's name now (a log rotated during the run has
    // a new one there); the descriptor opened at the start when that
    // cannot be opened or is no regular file. Opened for reading too where
    // it may be, for the look at its last line.
    int fd = signals.run_log.log_fd;
    int current = -1;
    if (signals.run_log.log_path[0] != '\0') {
        const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
        current = posix.open(signals.run_log.log_path, O_RDWR | flags, 0640);
        if (current < 0 && errno == EACCES) current = posix.open(signals.run_log.log_path, O_WRONLY | flags, 0640);
        struct stat st{};
        if (current >= 0 && (posix.fstat(current, &st) != 0 || !S_ISREG(st.st_mode))) {
            posix.close(current);
            current = -1;
        }
        if (current >= 0) fd = current;
    }
    const bool locked = lock_log(fd);
    const bool needs_line_end = log_ends_inside_a_line(fd);
    area a{line, longest_line - 1 + (needs_line_end ? 1 : 0)};
    if (needs_line_end) a.put("\n");
    a.put(signals.run_log.head, signals.run_log.head_used);
    a.put(" node=");
    if (signals.run_log.node > 0) a.number(static_cast<std::uint64_t>(signals.run_log.node));
    else a.put("?");
    a.put(" end=");
    a.put(how);
    if (detail != nullptr) {
        a.put(":");
        a.put(detail);
    }
    // Each quoted text takes at most a part of the line, so that the rest
    // always fits.
    auto put_field = [&a, &line](const char* name, const char* text) {
        a.put(name);
        area m{line + a.used, a.size - a.used < longest_quoted_message ? a.size - a.used : longest_quoted_message};
        put_quoted(m, text, std::strlen(text));
        a.used += m.used;
    };
    if (signals.run_log.write_failure[0] != '\0') put_field(" failure=", signals.run_log.write_failure);
    if (signals.run_log.read_refused[0] != '\0') put_field(" refused=", signals.run_log.read_refused);
    if (message != nullptr) put_field(" message=", message);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (static_cast<long long>(now.tv_sec) - signals.run_log.started.tv_sec) * 1000 +
                   (now.tv_nsec - signals.run_log.started.tv_nsec) / 1000000;
    if (ms < 0) ms = 0;
    a.put(" seconds=");
    a.number(static_cast<std::uint64_t>(ms / 1000));
    a.put(".");
    a.number(static_cast<std::uint64_t>(ms % 1000), 3);
    // The arguments last: what does not fit is cut and marked.
    std::size_t left = a.size - a.used;
    bool cut = signals.run_log.arguments_cut;
    std::size_t take = signals.run_log.arguments_used;
    if (take > left || (cut && take + 3 > left)) {
        take = left >= 3 ? left - 3 : 0;
        cut = true;
    }
    a.put(signals.run_log.arguments, take);
    if (cut) a.put("...");
    line[a.used++] = '\n';
    // One write, so that lines of nodes running at once never mix. When it
    // is cut short (a full disk), the rest is not written after it, where
    // another node's line may already stand: the cut line gets its line end
    // now if it can, else from the next run.
    ssize_t n;
    do {
        n = posix.write(fd, line, a.used);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && static_cast<std::size_t>(n) < a.used) {
        ssize_t ignored = posix.write(fd, "\n", 1);
        (void)ignored;
    }
    if (locked) posix.flock(fd, LOCK_UN);
    if (current >= 0) posix.close(current);
    errno = saved_errno;
}

// Writes the line once. No signal of this thread comes between the claim
// and the write: a signal that ended the process there would leave the run
// with no line at all, the normal end's claim taken and its line unwritten.
// Async-signal-safe.
void write_line(const char* how, const char* detail, const char* message) {
    if (signals.run_log.log_fd < 0) return;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    if (signals.run_log.line_claimed.exchange(1) == 0) write_claimed_line(how, detail, message);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Standard error is the caller's line (the same terminal or socket):
// nothing may go there that the caller would see.
bool stderr_is_callers_line() {
    struct stat err{};
    struct stat line{};
    if (posix.fstat(STDERR_FILENO, &err) != 0) return true;  // closed: nowhere to write
    if (posix.fstat(record.caller_line_fd, &line) != 0) return false;
    if (err.st_dev == line.st_dev && err.st_ino == line.st_ino) return true;
    return S_ISCHR(err.st_mode) && S_ISCHR(line.st_mode) && err.st_rdev == line.st_rdev;
}

}  // namespace

bool run_log_open(std::string& error) {
    const char* path = std::getenv("QUENDRIX_LOG");
    if (path == nullptr || path[0] == '\0') return true;
    if (signals.run_log.log_fd >= 0) return true;
    // Non-blocking for the open only: a FIFO without a reader must not hold
    // the start-up (it is refused below like anything but a regular file).
    // Never through a symbolic link, as no other file the runtime writes:
    // a link at the name could carry the log's lines into any file the
    // node's account may write, and a dangling one would create its target.
    // Open for reading too, so that a last line left without its line end
    // can be seen; a log the account may only write is written all the same.
    const int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int fd = posix.open(path, O_RDWR | flags, 0640);
    if (fd < 0 && errno == EACCES) fd = posix.open(path, O_WRONLY | flags, 0640);
    if (fd < 0) {
        const int open_error = errno;
        struct stat link{};
        if (open_error == ELOOP && posix.lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
            error = std::string("QUENDRIX_LOG=") + shown(path) + " is a symbolic link: name the log's own file";
            return false;
        }
        error = std::string("QUENDRIX_LOG=") + shown(path) + " cannot be opened: " + std::strerror(open_error);
        return false;
    }
    struct stat st{};
    if (posix.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        posix.close(fd);
        error = std::string("QUENDRIX_LOG=") + shown(path) + " is not a regular file";
        return false;
    }
    const int now = posix.fcntl(fd, F_GETFL, 0);
    if (now >= 0) posix.fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    signals.run_log.log_fd = fd;
    const std::size_t length = std::strlen(path);
    if (length < sizeof signals.run_log.log_path) std::memcpy(signals.run_log.log_path, path, length + 1);
    return true;
}

void run_log_start(int argc, char** argv) {
    ::clock_gettime(CLOCK_MONOTONIC, &signals.run_log.started);
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    struct tm utc{};
    ::gmtime_r(&wall.tv_sec, &utc);
    area h{signals.run_log.head, sizeof signals.run_log.head};
    h.number(static_cast<std::uint64_t>(utc.tm_year + 1900), 4);
    h.put("-");
    h.number(static_cast<std::uint64_t>(utc.tm_mon + 1), 2);
    h.put("-");
    h.number(static_cast<std::uint64_t>(utc.tm_mday), 2);
    h.put("T");
    h.number(static_cast<std::uint64_t>(utc.tm_hour), 2);
    h.put(":");
    h.number(static_cast<std::uint64_t>(utc.tm_min), 2);
    h.put(":");
    h.number(static_cast<std::uint64_t>(utc.tm_sec), 2);
    h.put("Z ");
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const char* slash = std::strrchr(program, '/');
    if (slash != nullptr) program = slash + 1;
    for (const char* p = program; *p != '\0' && h.used + 4 <= sizeof signals.run_log.head; ++p) {
        char e[4];
        h.put(e, escaped(static_cast<unsigned char>(*p), e));
    }
    signals.run_log.head_used = h.used;

    area a{signals.run_log.arguments, sizeof signals.run_log.arguments};
    a.put(" args=");
    for (int i = 1; i < argc && !signals.run_log.arguments_cut; ++i) {
        if (i > 1) a.put(" ");
        if (a.full || !put_quoted(a, argv[i], std::strlen(argv[i]))) signals.run_log.arguments_cut = true;
    }
    signals.run_log.arguments_used = a.used;
}

void run_log_started(const settings& s) {
    signals.run_log.node = s.node_number;
    record.caller_line_fd = s.door_session() ? s.door_handle : STDOUT_FILENO;
}

void run_log_startup_error(const std::string& message) {
    std::size_t n = message.size() < longest_message ? message.size() : longest_message;
    std::memcpy(record.startup_error, message.data(), n);
    record.startup_error[n] = '\0';
    write_line("start-up-error", nullptr, record.startup_error);
}

void run_log_check_program(const char* program_path, bool (*intact)(const char*)) {
    const bool told_on_stderr = !stderr_is_callers_line();
    if (signals.run_log.log_fd < 0 && !told_on_stderr) return;  // nobody to tell: the plug-in's own check is enough
    if (intact(program_path)) return;
    record.program_changed = true;
    if (told_on_stderr) {
        char line[longest_line];
        area a{line, sizeof line - 1};
        const char* name = program_path != nullptr ? program_path : "actview";
        const char* slash = std::strrchr(name, '/');
        a.put(slash != nullptr ? slash + 1 : name);
        a.put(": ");
        a.put(changed_program_message);
        line[a.used++] = '\n';
        ssize_t ignored = posix.write(STDERR_FILENO, line, a.used);
        (void)ignored;
    }
}

namespace {

// Keeps the first text of its kind.
void keep_first(char (&kept)[longest_message + 1], const char* text) {
    if (kept[0] != '\0' || text == nullptr) return;
    std::size_t n = std::strlen(text);
    if (n > longest_message) n = longest_message;
    std::memcpy(kept, text, n);
    kept[n] = '\0';
}

}  // namespace

void run_log_write_failure(const char* text) { keep_first(signals.run_log.write_failure, text); }

void run_log_read_refused(const char* text) { keep_first(signals.run_log.read_refused, text); }

void run_log_carrier_lost(const char* kind) {
    if (record.carrier_kind == nullptr) record.carrier_kind = kind;
}

void run_log_key(int byte) {
    if (byte >= 0) record.last_key = byte;
}

void run_log_output(const char* bytes, std::size_t count) {
    if (signals.run_log.log_fd < 0) return;
    record.at_line_start = true;  // each print begins a line of its own
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x0A || c == 0x0C) {
            if (c == 0x0C) record.candidate_used = 0;  // a cleared screen shows no message
            record.capturing = false;
            record.at_line_start = true;
            continue;
        }
        if (c == 0x09) {  // the hold: the message is the last colour-1 line
            while (record.candidate_used > 0 && record.candidate[record.candidate_used - 1] == ' ')
                --record.candidate_used;
            if (record.candidate_used > 0) {
                std::memcpy(record.shown_message, record.candidate, record.candidate_used);
                record.shown_message[record.candidate_used] = '\0';
                record.message_shown = true;
            }
            record.capturing = false;
            record.at_line_start = true;
            continue;
        }
        if (record.at_line_start) {
            record.at_line_start = false;
            if (c == 0x01) {
                record.capturing = true;
                record.candidate_used = 0;
            }
        }
        if (!record.capturing || c < 0x08) continue;  // colour codes are not text
        if (c == ' ' && record.candidate_used == 0) continue;
        if (record.candidate_used < longest_message) record.candidate[record.candidate_used++] = static_cast<char>(c);
    }
}

void run_log_end() {
    if (signals.run_log.log_fd < 0) return;
    if (record.carrier_kind != nullptr) return write_line("carrier-loss", record.carrier_kind, nullptr);
    if (record.program_changed) return write_line("integrity-check-failed", nullptr, changed_program_message);
    if (record.message_shown) return write_line("message-shown", nullptr, record.shown_message);
    const char* key = key_name(record.last_key);
    if (key != nullptr) return write_line("left", key, nullptr);
    write_line("done", nullptr, nullptr);
}

void run_log_signal(int number) {
    if (signals.run_log.log_fd < 0) return;
    // A hang-up is carrier loss, the way a BBS host sees a caller who drops.
    if (number == SIGHUP) return write_line("carrier-loss", "hang-up", nullptr);
    const char* name = signal_name(number);
    if (name != nullptr) return write_line("signal", name, nullptr);
    char text[24];
    area a{text, sizeof text - 1};
    if (!realtime_signal_name(number, a)) a.number(static_cast<std::uint64_t>(number < 0 ? 0 : number));
    text[a.used] = '\0';
    write_line("signal", text, nullptr);
}

}  // namespace runtime

// SPDX-License-Identifier: MIT
// quendrix-bench: measures the real actview against generated system
// directories, beside a reference viewer of the same files written on
// ncurses, and prints the figures with their ratios to the reference and
// their goals.
//
//   quendrix-bench --bin DIR [--reference PROGRAM] [--quick] [--only TEXT] [--results FILE] [--command TEXT]
//
// DIR holds the actview to measure (a Release build); PROGRAM is the
// reference viewer (quendrix-reference-viewer). --quick shortens every run
// (for trying the benchmark out; the figures to keep come from the full
// runs). --only runs the parts whose description holds TEXT. --results writes the table, the machine and the date as Markdown.
// A goal that is missed is marked in the table and does not stop the run;
// a part that cannot be measured is reported as such and the others go on.
//
// Each actview runs on a pseudo-terminal of its own, as a caller's session,
// with QUENDRIX_OUTPUT_STATS naming a file where the runtime keeps the
// counts of its line (write calls, bytes) and the processor time of each
// drawing, a stretch of work between two waits in which the cursor moved:
// one refresh cycle each, after the first, which also draws the frame.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// This thread's processor time so far (user and system).
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// In a child: runs `path` with these words and this environment; never returns.
[[noreturn]] void exec_program(const std::string& path, std::vector<std::string> words,
                               std::vector<std::string> env) {
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// ---- generated system directories ---------------------------------------------------

// What changes between two refresh cycles, and how: by renaming a new file
// over the old one, as actset's writer does, or by rewriting it in place.
enum class scenario { nothing, one_field, half_rows, one_field_in_place, half_rows_in_place };
constexpr int scenario_count = 5;
const char* scenario_name(scenario c) {
    switch (c) {
        case scenario::nothing: return "nothing changed";
        case scenario::one_field: return "one field changed a cycle, renamed";
        case scenario::half_rows: return "half the rows changed a cycle, renamed";
        case scenario::one_field_in_place: return "one field changed a cycle, in place";
        case scenario::half_rows_in_place: return "half the rows changed a cycle, in place";
    }
    return "";
}
bool in_place(scenario c) { return c == scenario::one_field_in_place || c == scenario::half_rows_in_place; }

struct system_dir {
    std::string path;
    int nodes = 0;

    explicit system_dir(int node_count) : nodes(node_count) {
        char pattern[] = "/tmp/quendrix-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
        // Three callers in four, each with an activity file (a board whose
        // callers all went through a menu entry that records one); every
        // fourth node waits for a call; the sysop uses node 2.
        std::string online;
        for (int k = 1; k <= nodes; ++k) {
            std::string record(64, '\0');
            if (k % 4 != 0) {
                const std::string name = "Caller Number " + std::to_string(k);
                const std::string city = "City " + std::to_string(k);
                record.replace(0, name.size(), name);
                record.replace(36, city.size(), city);
                write("QUENDRIX." + std::to_string(k), "Reading message " + std::to_string(k));
            }
            online += record;
        }
        write("ONLINE.PRO", online);
        if (nodes >= 2) write("kemblaro.2", "Backup");
    }
    ~system_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    system_dir(const system_dir&) = delete;
    system_dir& operator=(const system_dir&) = delete;

    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path + "/" + name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // As the runtime's writer (actset's) does: a new file of its own beside
    // the name, written, made durable and renamed over the name.
    void write_renamed(const std::string& name, const std::string& bytes) const {
        static unsigned counter = 0;
        const std::string temporary =
            path + "/." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) return;
        bool good = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        good = ::fsync(fd) == 0 && good;
        good = ::close(fd) == 0 && good;
        if (!good || ::rename(temporary.c_str(), (path + "/" + name).c_str()) != 0) ::unlink(temporary.c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    // One change of the scenario, the `tick`th: one field is the activity of
    // one caller on every page of 19 rows; half the rows are the odd nodes
    // but the viewer's own node 1 (all of them callers).
    void change(scenario c, int tick) const {
        const std::string text = "Changed " + std::to_string(tick);
        const auto put = [&](int k) {
            const std::string name = "QUENDRIX." + std::to_string(k);
            if (in_place(c)) write(name, text);
            else write_renamed(name, text);
        };
        if (c == scenario::one_field || c == scenario::one_field_in_place) {
            for (int first = 1; first <= nodes; first += 19) {
                int k = first + 4;
                if (k % 4 == 0) ++k;
                if (k <= nodes) put(k);
            }
        } else if (c == scenario::half_rows || c == scenario::half_rows_in_place) {
            for (int k = 3; k <= nodes; k += 2) put(k);
        }
    }
};

// Keeps changing directories once a second, half a second after the clock's
// second begins, so that every refresh cycle (which begins as a second
// begins) finds something new and no cycle meets a file half written.
struct changer {
    std::vector<std::pair<const system_dir*, scenario>> dirs;
    std::time_t last = 0;
    int tick = 0;
    void poll() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_nsec < 500000000 || now.tv_sec == last) return;
        last = now.tv_sec;
        ++tick;
        for (auto& [d, c] : dirs) d->change(c, tick);
    }
};
changer* active_changer = nullptr;

// ---- the line's counts, as the runtime keeps them ----------------------------------------

struct line_stats {
    bool valid = false;
    unsigned long long writes = 0, bytes = 0, drawings = 0, drawing_ns = 0, last_drawing_ns = 0;
};

line_stats read_stats(const std::string& path) {
    line_stats s;
    std::ifstream in(path);
    std::string name;
    unsigned long long value = 0;
    int seen = 0;
    while (in >> name >> value) {
        ++seen;
        if (name == "writes") s.writes = value;
        else if (name == "bytes") s.bytes = value;
        else if (name == "drawings") s.drawings = value;
        else if (name == "drawing_ns") s.drawing_ns = value;
        else if (name == "last_drawing_ns") s.last_drawing_ns = value;
    }
    s.valid = seen == 5;
    return s;
}

// ---- a caller's session on a pseudo-terminal --------------------------------------------

struct run_settings {
    int nodes = 19;
    int interval = 5;
    std::string multitasker = "general";
    std::string output = "full";
    bool stats = true;  // keep the line's counts (costs a clock reading at every wait)
    std::string strace_log;  // run under strace -f, its log here
};

// The reference viewer's counts, in memory it shares with the benchmark.
struct reference_counts {
    volatile std::uint64_t cycles;
    volatile std::uint64_t drawing_ns;
    volatile std::uint64_t last_drawing_ns;
};

// A terminal emulator fed the bytes of one session's line.
class screen_copy {
public:
    screen_copy() : vt_(vterm_new(25, 80)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~screen_copy() { vterm_free(vt_); }
    screen_copy(const screen_copy&) = delete;
    screen_copy& operator=(const screen_copy&) = delete;
    void feed(const char* bytes, std::size_t n) { vterm_input_write(vt_, bytes, n); }
    // A cell as the eye sees it: the character, the background, and for
    // a cell that is not blank its foreground, brightness and blink.
    std::string cell(int column, int row) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
        const std::uint32_t ch = c.chars[0] == 0 ? 0x20u : c.chars[0];
        char text[96];
        if (ch == 0x20)
            std::snprintf(text, sizeof text, "blank bg %s", colour(c.bg).c_str());
        else
            std::snprintf(text, sizeof text, "U+%04X fg %s bg %s%s%s", ch, colour(c.fg).c_str(), colour(c.bg).c_str(),
                          c.attrs.bold ? " bold" : "", c.attrs.blink ? " blink" : "");
        return text;
    }
    std::vector<std::string> cells() const {
        std::vector<std::string> all;
        for (int row = 0; row < 25; ++row)
            for (int column = 0; column < 80; ++column) all.push_back(cell(column, row));
        return all;
    }

private:
    static std::string colour(const VTermColor& c) {
        if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default";
        if (VTERM_COLOR_IS_INDEXED(&c)) return std::to_string(c.indexed.idx);
        return "rgb(" + std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," +
               std::to_string(c.rgb.blue) + ")";
    }
    VTerm* vt_;
    VTermScreen* screen_;
};

// Which program a session runs: the real actview, or the reference viewer.
enum class viewer_kind { actview, reference };

class session {
public:
    // `shared`: the system directory to run on, else one of its own.
    session(const std::string& program, const run_settings& r, viewer_kind kind = viewer_kind::actview,
            const system_dir* shared = nullptr)
        : kind_(kind), own_dir_(shared == nullptr ? std::make_unique<system_dir>(r.nodes) : nullptr),
          dir_(shared != nullptr ? *shared : *own_dir_),
          stats_file_(dir_.file(std::string(kind == viewer_kind::actview ? "line-stats." : "reference-stats.") +
                                std::to_string(++serial_))) {
        struct winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        int terminal = -1;
        if (::openpty(&master_, &terminal, nullptr, nullptr, &size) != 0) {
            std::perror("openpty");
            std::exit(1);
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QUENDRIX_", 9) != 0) env.emplace_back(*e);
        env.push_back("QUENDRIX_SYSTEM_DIR=" + dir_.path);
        env.push_back("QUENDRIX_NODE=1");
        env.push_back("QUENDRIX_NODES=" + std::to_string(r.nodes));
        env.push_back("QUENDRIX_MULTITASKER=" + r.multitasker);
        env.push_back("QUENDRIX_OUTPUT=" + r.output);
        env.push_back("TERM=xterm-256color");
        if (r.stats && kind == viewer_kind::actview) env.push_back("QUENDRIX_OUTPUT_STATS=" + stats_file_);
        if (r.stats && kind == viewer_kind::reference) {
            int fd = ::open(stats_file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0 && ::ftruncate(fd, 4096) == 0) {
                void* area = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (area != MAP_FAILED) counts_ = static_cast<reference_counts*>(area);
            }
            if (fd >= 0) ::close(fd);
            env.push_back("QUENDRIX_REFERENCE_STATS=" + stats_file_);
        }
        std::vector<std::string> words = {program, std::to_string(r.interval)};
        std::string path = program;
        if (!r.strace_log.empty()) {
            path = "/usr/bin/strace";
            words.insert(words.begin(), {path, "-f", "-tt", "-qq", "-s", "256", "-o", r.strace_log});
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            if (::login_tty(terminal) != 0) ::_exit(125);
            exec_program(path, words, env);
        }
        ::close(terminal);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~session() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (counts_ != nullptr) ::munmap(const_cast<reference_counts*>(counts_), 4096);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    int master() const { return master_; }
    pid_t pid() const { return pid_; }
    unsigned long long bytes_read() const { return bytes_read_; }
    bool shows(const std::string& text) const { return tail_.find(text) != std::string::npos; }
    line_stats stats() const { return read_stats(stats_file_); }
    viewer_kind kind() const { return kind_; }
    // Refresh cycles drawn so far, and the processor time of the last one.
    unsigned long long cycles() const {
        if (kind_ == viewer_kind::reference) return counts_ != nullptr ? counts_->cycles : 0;
        return stats().drawings;
    }
    double last_drawing_ms() const {
        if (kind_ == viewer_kind::reference) return counts_ != nullptr ? static_cast<double>(counts_->last_drawing_ns) / 1e6 : 0;
        return static_cast<double>(stats().last_drawing_ns) / 1e6;
    }
    void watch(screen_copy* screen) { screen_ = screen; }

    // Reads whatever the program sent, without waiting.
    void drain() {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            bytes_read_ += static_cast<unsigned long long>(n);
            if (screen_ != nullptr) screen_->feed(buffer, static_cast<std::size_t>(n));
            tail_.append(buffer, static_cast<std::size_t>(n));
            if (tail_.size() > 65536) tail_.erase(0, tail_.size() - 32768);
        }
    }
    void send(const std::string& bytes) {
        ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
        (void)ignored;
    }
    // Processor time used so far (user and system), in nanoseconds: the
    // scheduler's own count, else the coarser one of /proc/PID/stat.
    double cpu_seconds() const {
        std::ifstream sched("/proc/" + std::to_string(pid_) + "/schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) return static_cast<double>(ns) / 1e9;
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Presses Enter and waits for the end; false when it did not end in time.
    bool leave(double timeout_s = 10) {
        send("\r");
        const auto start = steady::now();
        while (seconds_since(start) < timeout_s) {
            drain();
            struct rusage usage{};
            int status = 0;
            pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) {
                ended_ = true;
                max_rss_kib_ = usage.ru_maxrss;
                exited_cleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                drain();
                return true;
            }
            ::usleep(2000);
        }
        return false;
    }
    // Presses Enter at once and times the end, blocking in wait4; the last
    // output is small enough for the terminal to take.
    double leave_timed() {
        const auto start = steady::now();
        send("\r");
        struct rusage usage{};
        int status = 0;
        ::wait4(pid_, &status, 0, &usage);
        const double took = seconds_since(start);
        ended_ = true;
        max_rss_kib_ = usage.ru_maxrss;
        exited_cleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return took;
    }
    long max_rss_kib() const { return max_rss_kib_; }
    // The program's own peak resident set (VmHWM), read while it still
    // runs: wait4's maximum would also hold what the forked child had
    // before it started the program.
    long peak_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }
    bool exited_cleanly() const { return exited_cleanly_; }
    // Where the program's resident memory goes now, from /proc/PID/smaps:
    // the program file itself, each shared library (the larger ones by
    // name), the heap, the stack and the rest (anonymous maps, the vdso).
    std::string memory_parts() const {
        std::ifstream smaps("/proc/" + std::to_string(pid_) + "/smaps");
        std::map<std::string, long> kib;
        std::string line, part;
        char program_path[4096] = "";
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), program_path, sizeof program_path - 1);
        const std::string program = n > 0 ? std::string(program_path, static_cast<std::size_t>(n)) : "";
        while (std::getline(smaps, line)) {
            if (line.rfind("Rss:", 0) == 0) {
                kib[part] += std::atol(line.c_str() + 4);
                continue;
            }
            // A map's first line: address range, perms, offset, device, inode, path.
            std::istringstream words(line);
            std::string range, perms, offset, device, inode, path;
            if (!(words >> range >> perms >> offset >> device >> inode) || range.find('-') == std::string::npos ||
                range.back() == ':')
                continue;
            std::getline(words, path);
            path.erase(0, path.find_first_not_of(' '));
            if (path == program) part = "the program";
            else if (path == "[heap]") part = "heap";
            else if (path == "[stack]") part = "stack";
            else if (path.find(".so") != std::string::npos) part = path.substr(path.rfind('/') + 1);
            else part = "other";
        }
        long libraries = 0;
        std::string named;
        for (const auto& [name, size] : kib) {
            if (name.find(".so") == std::string::npos) continue;
            libraries += size;
            if (size >= 200) named += (named.empty() ? "" : ", ") + name + " " + std::to_string(size);
        }
        auto of = [&](const char* name) { return std::to_string(kib[name]); };
        return "the program " + of("the program") + " KiB, shared libraries " + std::to_string(libraries) + " KiB (" +
               named + "), heap " + of("heap") + ", stack " + of("stack") + ", other " + of("other");
    }

private:
    static inline int serial_ = 0;
    viewer_kind kind_;
    std::unique_ptr<system_dir> own_dir_;
    const system_dir& dir_;
    std::string stats_file_;
    volatile reference_counts* counts_ = nullptr;
    screen_copy* screen_ = nullptr;
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    bool exited_cleanly_ = false;
    long max_rss_kib_ = 0;
    unsigned long long bytes_read_ = 0;
    std::string tail_;
};

// Keeps every session's output read for `seconds`.
void pump(const std::vector<session*>& sessions, double seconds) {
    const auto start = steady::now();
    do {
        std::vector<pollfd> fds;
        for (session* s : sessions) fds.push_back(pollfd{s->master(), POLLIN, 0});
        double left = seconds - seconds_since(start);
        int wait = left <= 0 ? 0 : static_cast<int>(std::min(50.0, left * 1000));
        ::poll(fds.data(), fds.size(), wait);
        for (session* s : sessions) s->drain();
        if (active_changer != nullptr) active_changer->poll();
    } while (seconds_since(start) < seconds);
}

// Pumps until `done` holds for every session, or the time is up.
template <typename Condition>
bool pump_until(const std::vector<session*>& sessions, double timeout_s, Condition done) {
    const auto start = steady::now();
    for (;;) {
        bool all = true;
        for (session* s : sessions) all = all && done(*s);
        if (all) return true;
        if (seconds_since(start) > timeout_s) return false;
        pump(sessions, 0.02);
    }
}

const char footer[] = "To Exit Quendrix.";

// A part of the benchmark that cannot go on: reported, and the others run.
struct not_measured : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& why) { throw not_measured(why); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// ---- the figures ------------------------------------------------------------------------

struct row {
    std::string figure, how, measured, target;
    bool met;
    std::string reference = "-";  // the reference viewer's figure
    std::string ratio = "-";      // actview's to the reference's
};

std::string ratio_text(double ours, double theirs) {
    if (theirs <= 0) return ours <= 0 ? "1.00" : "-";
    return fixed(ours / theirs, 2);
}

struct options {
    std::string bin;
    std::string reference;
    std::string only;  // run only the parts whose description holds this
    bool quick = false;
    std::string results;
    std::string command;
};

const char* const multitaskers[] = {"none", "general", "windows", "os2", "desqview", "topview", "taskview", "doubledos"};

void idle_share(const options& o, std::vector<row>& rows) {
    const double window = o.quick ? 2.0 : 10.0;
    std::vector<std::unique_ptr<session>> owned;
    std::vector<session*> all;
    for (const char* kind : multitaskers) {
        run_settings r;
        r.multitasker = kind;
        r.interval = 5;
        r.stats = false;
        owned.push_back(std::make_unique<session>(o.bin + "/actview", r));
        all.push_back(owned.back().get());
    }
    run_settings rr;
    rr.interval = 5;
    rr.stats = false;
    session reference(o.reference, rr, viewer_kind::reference);
    all.push_back(&reference);
    if (!pump_until(all, 15, [](session& s) { return s.shows(footer); })) fail("a viewer did not draw its frame");
    pump(all, 1.0);
    std::vector<double> cpu0;
    for (session* s : all) cpu0.push_back(s->cpu_seconds());
    const auto start = steady::now();
    pump(all, window);
    const double wall = seconds_since(start);
    const double reference_share = (reference.cpu_seconds() - cpu0.back()) / wall * 100;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const double share = (all[i]->cpu_seconds() - cpu0[i]) / wall * 100;
        row r{std::string("processor share while waiting, QUENDRIX_MULTITASKER=") + multitaskers[i],
              "user+system over " + fixed(wall, 1) + " s of wall time while waiting (interval 5, 19 nodes)",
              fixed(share, 3) + " % of one core", "at most 0.01 %", share <= 0.01};
        r.reference = fixed(reference_share, 3) + " %";
        r.ratio = ratio_text(share, reference_share);
        rows.push_back(r);
    }
    for (session* s : all)
        if (!s->leave()) fail("a viewer did not end on Enter");
}

void leaving_latency(const options& o, std::vector<row>& rows) {
    const int runs = o.quick ? 5 : 20;
    std::mt19937 random(6);
    std::vector<double> took, reference_took;
    for (int i = 0; i < runs; ++i) {
        run_settings r;
        r.interval = 5;
        r.stats = false;
        for (viewer_kind kind : {viewer_kind::actview, viewer_kind::reference}) {
            session s(kind == viewer_kind::actview ? o.bin + "/actview" : o.reference, r, kind);
            if (!pump_until({&s}, 15, [](session& x) { return x.shows(footer); }))
                fail("a viewer did not draw its frame");
            pump({&s}, 0.6 + static_cast<double>(random() % 800) / 1000);  // Enter at any point of the wait
            (kind == viewer_kind::actview ? took : reference_took).push_back(s.leave_timed() * 1000);
            if (!s.exited_cleanly()) fail("a viewer did not end cleanly on Enter");
        }
    }
    const double m = median(took), rm = median(reference_took);
    const double worst = *std::max_element(took.begin(), took.end());
    row line{"Enter to exit",
             "Enter written to the pty to the viewer's exit; median of " + std::to_string(runs) +
                 " runs each (QUENDRIX_MULTITASKER=general)",
             fixed(m, 2) + " ms (slowest " + fixed(worst, 2) + " ms)", "median under 20 ms", m < 20};
    line.reference = fixed(rm, 2) + " ms";
    line.ratio = ratio_text(m, rm);
    rows.push_back(line);
}

// Bytes and write calls per refresh cycle with nothing changing, both
// output modes side by side.
void line_per_cycle(const options& o, std::vector<row>& rows) {
    const unsigned long long cycles = o.quick ? 2 : 5;
    run_settings full, changes;
    full.interval = changes.interval = 1;
    changes.output = "changes";
    session f(o.bin + "/actview", full), c(o.bin + "/actview", changes);
    std::vector<session*> both = {&f, &c};
    const unsigned long long settle = 3;  // the frame's drawing and two cycles
    if (!pump_until(both, 30, [&](session& s) { return s.stats().drawings >= settle; })) fail("no cycles were drawn");
    pump(both, 0.3);
    const line_stats f0 = f.stats(), c0 = c.stats();
    const unsigned long long fb0 = f.bytes_read(), cb0 = c.bytes_read();
    if (!pump_until(both, 10.0 * static_cast<double>(cycles) + 10,
                    [&](session& s) { return s.stats().drawings >= settle + cycles; }))
        fail("the cycles did not come");
    pump(both, 0.3);
    const line_stats f1 = f.stats(), c1 = c.stats();
    const double fn = static_cast<double>(f1.drawings - f0.drawings);
    const double cn = static_cast<double>(c1.drawings - c0.drawings);
    const double c_bytes = static_cast<double>(c1.bytes - c0.bytes) / cn;
    const double f_bytes = static_cast<double>(f1.bytes - f0.bytes) / fn;
    const double c_pty = static_cast<double>(c.bytes_read() - cb0) / cn;
    const double f_pty = static_cast<double>(f.bytes_read() - fb0) / fn;
    const double c_writes = static_cast<double>(c1.writes - c0.writes) / cn;
    const double f_writes = static_cast<double>(f1.writes - f0.writes) / fn;
    rows.push_back({"bytes on the line per refresh cycle, nothing changed",
                    "19 nodes, interval 1, " + fixed(cn, 0) +
                        " cycles; the runtime's count (bytes read at the pty in brackets)",
                    "changes: " + fixed(c_bytes, 1) + " (" + fixed(c_pty, 1) + "); full, the reference: " +
                        fixed(f_bytes, 1) + " (" + fixed(f_pty, 1) + ")",
                    "at most a few bytes in changes mode", c_bytes <= 16});
    rows.push_back({"write calls per refresh cycle", "the same runs, the runtime's count",
                    "changes: " + fixed(c_writes, 2) + "; full: " + fixed(f_writes, 2), "at most 2",
                    c_writes <= 2 && f_writes <= 2});
    if (!f.leave() || !c.leave()) fail("a viewer did not end on Enter");
}

// The processor time of one refresh cycle against the node count, in each
// output mode, as a ratio to the 4-node run; and the peak memory at 999.
void cycle_cost(const options& o, std::vector<row>& rows) {
    const int counts[] = {4, 19, 47, 250, 999};
    const std::size_t samples = o.quick ? 3 : 7;
    const char* modes[] = {"full", "changes"};
    double cost[2][5] = {};
    long rss[2] = {};
    for (int i = 0; i < 5; ++i) {
        run_settings r[2];
        std::unique_ptr<session> s[2];
        for (int m = 0; m < 2; ++m) {
            r[m].nodes = counts[i];
            r[m].interval = 1;
            r[m].output = modes[m];
            s[m] = std::make_unique<session>(o.bin + "/actview", r[m]);
        }
        std::vector<session*> both = {s[0].get(), s[1].get()};
        std::vector<double> per_cycle[2];
        unsigned long long seen[2] = {1, 1};  // the first drawing is the frame's
        const auto start = steady::now();
        while ((per_cycle[0].size() < samples || per_cycle[1].size() < samples) && seconds_since(start) < 60) {
            pump(both, 0.02);
            for (int m = 0; m < 2; ++m) {
                line_stats st = s[m]->stats();
                if (st.valid && st.drawings > seen[m]) {
                    seen[m] = st.drawings;
                    per_cycle[m].push_back(static_cast<double>(st.last_drawing_ns) / 1e6);
                }
            }
        }
        for (int m = 0; m < 2; ++m) {
            if (per_cycle[m].size() < samples) fail("too few cycles at " + std::to_string(counts[i]) + " nodes");
            cost[m][i] = median(per_cycle[m]);
            if (counts[i] == 999) rss[m] = s[m]->peak_kib();
            if (!s[m]->leave()) fail("a viewer did not end on Enter");
        }
    }
    for (int m = 0; m < 2; ++m) {
        for (int i = 0; i < 5; ++i) {
            const double ratio = cost[m][i] / cost[m][0];
            const double linear = counts[i] / 4.0;
            const bool met = ratio <= linear * 1.1 && (counts[i] != 999 || cost[m][i] < 10);
            rows.push_back({"cost of one refresh cycle, " + std::to_string(counts[i]) + " nodes, output " + modes[m],
                            "processor time from the end of one wait to the cycle's output sent; median of " +
                                std::to_string(samples) + " cycles",
                            fixed(cost[m][i], 3) + " ms, " + fixed(ratio, 2) + " x the 4-node run",
                            counts[i] == 4 ? "the reference"
                                           : "at most " + fixed(linear, 2) + " x (linear)" +
                                                 (counts[i] == 999 ? "; well under 10 ms" : ""),
                            met});
        }
    }
    for (int m = 0; m < 2; ++m) {
        const double mib = static_cast<double>(rss[m]) / 1024;
        rows.push_back({std::string("peak memory of actview, 999 nodes, output ") + modes[m],
                        "its own peak resident set (VmHWM of /proc/PID/status) after several cycles", fixed(mib, 2) + " MiB",
                        "at most 4 MiB", mib <= 4});
    }
}

// ---- beside the reference viewer ---------------------------------------------------------

const int peer_sizes[] = {19, 250, 999};
const scenario scenarios[scenario_count] = {scenario::nothing, scenario::one_field, scenario::half_rows,
                                            scenario::one_field_in_place, scenario::half_rows_in_place};

// Cycle n's screen of a session: the cells after it has drawn n cycles and
// its output has been read.
struct screens_at {
    std::vector<std::vector<std::string>> by_cycle;  // [n - 1]
};

// The reference draws what actview draws, cell for cell and colour for
// colour, through a terminal emulator: the first cycles of 19, 250 and 999
// nodes (with pages above 19), side by side on the same directory; at 250
// nodes every page, the short last one with its blanked rows among them,
// and the first again.
void same_screens(const options& o, std::vector<row>& rows) {
    for (int nodes : peer_sizes) {
        const unsigned long long compared = nodes == 250 && !o.quick ? 250 / 19 + 2 : 3;
        system_dir dir(nodes);
        run_settings r;
        r.nodes = nodes;
        r.interval = 1;
        r.output = "changes";
        session a(o.bin + "/actview", r, viewer_kind::actview, &dir);
        session b(o.reference, r, viewer_kind::reference, &dir);
        screen_copy sa, sb;
        a.watch(&sa);
        b.watch(&sb);
        std::vector<session*> both = {&a, &b};
        screens_at got[2];
        const auto start = steady::now();
        const double limit = 2.0 * static_cast<double>(compared) + 15;
        while ((got[0].by_cycle.size() < compared || got[1].by_cycle.size() < compared) && seconds_since(start) < limit) {
            pump(both, 0.02);
            for (int i = 0; i < 2; ++i) {
                session& s = *both[static_cast<std::size_t>(i)];
                if (s.cycles() > got[i].by_cycle.size() && got[i].by_cycle.size() < compared) {
                    pump({&s}, 0.3);  // the cycle's output read
                    got[i].by_cycle.push_back((i == 0 ? sa : sb).cells());
                }
            }
        }
        if (got[0].by_cycle.size() < compared || got[1].by_cycle.size() < compared)
            fail("too few cycles to compare the screens at " + std::to_string(nodes) + " nodes");
        int differing = 0;
        std::string first;
        for (unsigned long long n = 0; n < compared; ++n)
            for (std::size_t c = 0; c < got[0].by_cycle[n].size(); ++c)
                if (got[0].by_cycle[n][c] != got[1].by_cycle[n][c]) {
                    if (differing++ == 0)
                        first = "cycle " + std::to_string(n + 1) + ", column " + std::to_string(c % 80 + 1) + " row " +
                                std::to_string(c / 80 + 1) + ": " + got[0].by_cycle[n][c] + " / " +
                                got[1].by_cycle[n][c];
                }
        if (differing > 0) std::fprintf(stderr, "  %d nodes: %d cells differ, first at %s\n", nodes, differing, first.c_str());
        row line{"the reference draws actview's screen, " + std::to_string(nodes) + " nodes",
                 "cycles 1 to " + std::to_string(compared) +
                     " of both, side by side on one directory, through libvterm: every cell's character and "
                     "background, and the colour, brightness and blink of every cell that is not blank",
                 differing == 0 ? "the same" : std::to_string(differing) + " cells differ (" + first + ")",
                 "the same, cell for cell", differing == 0};
        line.reference = "the same";
        rows.push_back(line);
        a.leave();
        b.leave();
    }
}

struct peer_figures {
    double period_s = 0;          // wall time per cycle
    double cpu_ms_per_s = 0;      // processor time per wall second
    double drawing_ms = 0;        // median processor time of a cycle
    double bytes_per_cycle = 0;   // read at the pty
    double writes_per_cycle = -1; // the runtime's own count; -1 unknown
    double startup_bytes = 0;     // up to the end of the first cycle
    long max_rss_kib = 0;
    std::string memory_parts;     // where the resident memory goes
};

// Both viewers, side by side on one generated directory, interval 1, with
// the directory changing as the scenario says.
void measure_pair(const options& o, int nodes, scenario c, peer_figures out[2]) {
    const std::size_t samples = o.quick ? 3 : 8;
    system_dir dir(nodes);
    changer change;
    change.dirs.push_back({&dir, c});
    active_changer = &change;
    run_settings r;
    r.nodes = nodes;
    r.interval = 1;
    r.output = "changes";
    session a(o.bin + "/actview", r, viewer_kind::actview, &dir);
    session b(o.reference, r, viewer_kind::reference, &dir);
    session* s[2] = {&a, &b};
    std::vector<session*> both = {&a, &b};
    // Start-up: the bytes read up to 0.3 s after the end of the first cycle
    // (the second comes a second or more after the first).
    {
        bool recorded[2] = {false, false};
        steady::time_point first_seen[2];
        bool seen_first[2] = {false, false};
        const auto begin = steady::now();
        while (!(recorded[0] && recorded[1])) {
            if (seconds_since(begin) > 20) {
                active_changer = nullptr;
                fail("no first cycle at " + std::to_string(nodes) + " nodes");
            }
            pump(both, 0.01);
            for (int i = 0; i < 2; ++i) {
                if (!seen_first[i] && s[i]->cycles() >= 1) {
                    seen_first[i] = true;
                    first_seen[i] = steady::now();
                }
                if (seen_first[i] && !recorded[i] && seconds_since(first_seen[i]) >= 0.3) {
                    recorded[i] = true;
                    out[i].startup_bytes = static_cast<double>(s[i]->bytes_read());
                }
            }
        }
    }
    if (!pump_until(both, 20, [](session& x) { return x.cycles() >= 3; })) {
        active_changer = nullptr;
        fail("too few cycles at " + std::to_string(nodes) + " nodes");
    }
    pump(both, 0.3);
    unsigned long long c0[2], b0[2];
    line_stats st0 = a.stats();
    double cpu0[2];
    const auto start = steady::now();
    std::vector<double> per_cycle[2];
    for (int i = 0; i < 2; ++i) {
        c0[i] = s[i]->cycles();
        b0[i] = s[i]->bytes_read();
        cpu0[i] = s[i]->cpu_seconds();
    }
    unsigned long long seen[2] = {c0[0], c0[1]};
    while ((per_cycle[0].size() < samples || per_cycle[1].size() < samples) && seconds_since(start) < 60) {
        pump(both, 0.02);
        for (int i = 0; i < 2; ++i) {
            const unsigned long long n = s[i]->cycles();
            if (n > seen[i] && per_cycle[i].size() < samples) {
                seen[i] = n;
                per_cycle[i].push_back(s[i]->last_drawing_ms());
            }
        }
    }
    pump(both, 0.3);
    const double wall = seconds_since(start);
    active_changer = nullptr;
    for (int i = 0; i < 2; ++i) {
        const double cycles = static_cast<double>(s[i]->cycles() - c0[i]);
        if (cycles < 1) fail("no cycles measured at " + std::to_string(nodes) + " nodes");
        out[i].period_s = wall / cycles;
        out[i].cpu_ms_per_s = (s[i]->cpu_seconds() - cpu0[i]) / wall * 1000;
        out[i].drawing_ms = median(per_cycle[i]);
        out[i].bytes_per_cycle = static_cast<double>(s[i]->bytes_read() - b0[i]) / cycles;
    }
    const line_stats st1 = a.stats();
    out[0].writes_per_cycle = static_cast<double>(st1.writes - st0.writes) / static_cast<double>(st1.drawings - st0.drawings);
    for (int i = 0; i < 2; ++i) {
        out[i].max_rss_kib = s[i]->peak_kib();
        out[i].memory_parts = s[i]->memory_parts();
        if (!s[i]->leave()) fail("a viewer did not end on Enter");
    }
}

struct syscall_figures {
    double calls = -1;   // per cycle
    double writes = -1;  // write calls to the line per cycle
    double bytes = -1;
};

// Counts from an strace log written with -tt: the system calls over
// `cycles` refresh periods of wall time (2 s each at interval 1), from the
// middle of the first wait that begins after cycle `from` - 1 (both viewers
// sleep at least a second at a time while they wait, so the window's edges
// fall where neither makes a call), per period. A period holds one cycle of
// each viewer, whatever it opens: actview may read no file at all.
syscall_figures count_log(const std::string& log, int from, int cycles) {
    struct logged {
        double at;  // seconds of the day
        std::string call;
    };
    std::vector<logged> lines;
    {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string pid, time, call;
            words >> pid >> time;
            std::getline(words, call);
            call.erase(0, call.find_first_not_of(' '));
            if (call.empty() || call[0] == '<' || call.rfind("+++", 0) == 0 || call.rfind("---", 0) == 0) continue;
            int h = 0, m = 0;
            double sec = 0;
            if (std::sscanf(time.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) continue;
            lines.push_back({h * 3600.0 + m * 60.0 + sec, call});
        }
    }
    syscall_figures f;
    if (lines.empty()) return f;
    const double period = 2.0;
    const double skip = lines.front().at + period * (from - 1);
    double start = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].at >= skip && lines[i + 1].at - lines[i].at >= 0.5) {
            start = lines[i].at + 0.25;
            break;
        }
    const double end = start + period * cycles;
    if (start < 0 || lines.back().at < end) return f;
    long calls = 0, writes = 0, bytes = 0;
    for (const logged& l : lines) {
        if (l.at < start || l.at >= end) continue;
        ++calls;
        if (l.call.rfind("write(1,", 0) == 0 || l.call.rfind("write(0,", 0) == 0 || l.call.rfind("writev(1,", 0) == 0) {
            ++writes;
            std::size_t eq = l.call.rfind("= ");
            if (eq != std::string::npos) bytes += std::atol(l.call.c_str() + eq + 2);
        }
    }
    f.calls = static_cast<double>(calls) / cycles;
    f.writes = static_cast<double>(writes) / cycles;
    f.bytes = static_cast<double>(bytes) / cycles;
    return f;
}

// Every size and scenario at once, each viewer under strace on a
// directory of its own, interval 1.
void measure_syscalls(const options& o, syscall_figures out[3][scenario_count][2]) {
    const int cycles = o.quick ? 3 : 6;
    const int from = 3;  // the cycles before are start-up
    std::vector<std::unique_ptr<system_dir>> dirs;
    std::vector<std::unique_ptr<session>> runs;
    std::vector<std::string> logs;
    changer change;
    std::string log_dir;
    {
        char pattern[] = "/tmp/quendrix-bench-strace-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
        log_dir = pattern;
    }
    for (int z = 0; z < 3; ++z)
        for (int c = 0; c < scenario_count; ++c)
            for (int i = 0; i < 2; ++i) {
                dirs.push_back(std::make_unique<system_dir>(peer_sizes[z]));
                change.dirs.push_back({dirs.back().get(), scenarios[c]});
                run_settings r;
                r.nodes = peer_sizes[z];
                r.interval = 1;
                r.output = "changes";
                r.stats = false;
                r.strace_log = log_dir + "/" + std::to_string(z) + "-" + std::to_string(c) + "-" + std::to_string(i);
                logs.push_back(r.strace_log);
                runs.push_back(std::make_unique<session>(i == 0 ? o.bin + "/actview" : o.reference, r,
                                                         i == 0 ? viewer_kind::actview : viewer_kind::reference,
                                                         dirs.back().get()));
            }
    std::vector<session*> all;
    for (auto& r : runs) all.push_back(r.get());
    active_changer = &change;
    pump(all, 2.0 * (from + cycles + 2) + 2);
    active_changer = nullptr;
    for (session* s : all) s->leave();
    std::size_t n = 0;
    for (int z = 0; z < 3; ++z)
        for (int c = 0; c < scenario_count; ++c)
            for (int i = 0; i < 2; ++i) out[z][c][i] = count_log(logs[n++], from, cycles);
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
}

void beside_the_reference(const options& o, std::vector<row>& rows) {
    peer_figures figures[3][scenario_count][2];
    bool measured[3][scenario_count] = {};
    for (int z = 0; z < 3; ++z)
        for (int c = 0; c < scenario_count; ++c) {
            std::fprintf(stderr, "  %d nodes, %s...\n", peer_sizes[z], scenario_name(scenarios[c]));
            try {
                measure_pair(o, peer_sizes[z], scenarios[c], figures[z][c]);
                measured[z][c] = true;
            } catch (const not_measured& e) {
                rows.push_back({"side by side, " + std::to_string(peer_sizes[z]) + " nodes, " + scenario_name(scenarios[c]),
                                "", std::string("not measured: ") + e.what(), "", false});
            }
        }
    std::fprintf(stderr, "  system calls, every size and scenario under strace...\n");
    syscall_figures calls[3][scenario_count][2];
    bool traced = true;
    try {
        measure_syscalls(o, calls);
    } catch (const not_measured& e) {
        traced = false;
        rows.push_back({"system calls per refresh cycle", "", std::string("not measured: ") + e.what(), "", false});
    }

    auto add = [&](const std::string& figure, const std::string& how, double ours, double theirs,
                   const std::string& unit, int decimals, const std::string& goal, bool met) {
        row line{figure, how, fixed(ours, decimals) + unit, goal, met};
        line.reference = fixed(theirs, decimals) + unit;
        line.ratio = ratio_text(ours, theirs);
        rows.push_back(line);
    };
    const std::string side = "actview (changes) and the reference side by side on one directory, interval 1";
    for (int z = 0; z < 3; ++z)
        for (int c = 0; c < scenario_count; ++c) {
            if (!measured[z][c]) continue;
            const peer_figures* f = figures[z][c];
            const std::string at = std::to_string(peer_sizes[z]) + " nodes, " + scenario_name(scenarios[c]);
            const bool nineteen = peer_sizes[z] == 19;
            // Both draw every interval + 1 seconds (the wait ends as the clock
            // shows the second after the deadline): at interval 1, every 2 s.
            if (c == 0) {
                const bool both = f[0].period_s > 1.8 && f[0].period_s < 2.2 && f[1].period_s > 1.8 && f[1].period_s < 2.2;
                add("refresh period, " + std::to_string(peer_sizes[z]) + " nodes",
                    side + "; wall time over the cycles measured", f[0].period_s, f[1].period_s, " s", 2,
                    "interval + 1 = 2 s, both (within 10 %)", both);
            }
            // A cycle over 999 nodes whose files are renamed over costs at
            // most half the reference's.
            // On 19 nodes: at most 0.4 x when nothing changes, 0.5 x when one
            // field changes a cycle.
            const bool renamed_at_999 = peer_sizes[z] == 999 && (scenarios[c] == scenario::one_field || scenarios[c] == scenario::half_rows);
            const bool one_field = scenarios[c] == scenario::one_field || scenarios[c] == scenario::one_field_in_place;
            double drawing_goal = renamed_at_999 ? 0.5 : 0.8;
            if (nineteen && scenarios[c] == scenario::nothing) drawing_goal = 0.4;
            if (nineteen && one_field) drawing_goal = 0.5;
            add("processor time per wall second, " + at, side + "; user+system over the cycles measured",
                f[0].cpu_ms_per_s, f[1].cpu_ms_per_s, " ms", 3, nineteen ? "at most the reference's" : "none set",
                !nineteen || f[0].cpu_ms_per_s <= f[1].cpu_ms_per_s);
            add("drawing time per cycle, " + at,
                side + "; processor time from the end of a wait to the cycle's output sent, median",
                f[0].drawing_ms, f[1].drawing_ms, " ms", 3, "at most " + fixed(drawing_goal, 1) + " x the reference's",
                f[0].drawing_ms <= drawing_goal * f[1].drawing_ms);
            add("bytes per cycle, " + at, side + "; read at the pty over the cycles measured", f[0].bytes_per_cycle,
                f[1].bytes_per_cycle, "", 1, "at most the reference's", f[0].bytes_per_cycle <= f[1].bytes_per_cycle);
            if (traced && calls[z][c][0].writes >= 0 && calls[z][c][1].writes >= 0) {
                row line{"write calls per cycle, " + at,
                         "under strace: write calls to the line over six refresh periods, per period (actview's own "
                         "count in brackets)",
                         fixed(calls[z][c][0].writes, 2) + " (" + fixed(f[0].writes_per_cycle, 2) + ")",
                         "at most the reference's", calls[z][c][0].writes <= calls[z][c][1].writes};
                line.reference = fixed(calls[z][c][1].writes, 2);
                line.ratio = ratio_text(calls[z][c][0].writes, calls[z][c][1].writes);
                rows.push_back(line);
            }
            if (traced && calls[z][c][0].calls >= 0 && calls[z][c][1].calls >= 0)
                add("system calls per cycle, " + at,
                    "under strace -f: every system call over six refresh periods from the middle of a wait after "
                    "cycle 2, waiting included, per period",
                    calls[z][c][0].calls, calls[z][c][1].calls, "", 1, "at most the reference's",
                    calls[z][c][0].calls <= calls[z][c][1].calls);
            else if (traced)
                rows.push_back({"system calls per cycle, " + at, "", "not measured: too few cycles in the log", "", false});
            if (c == 0)
                add("bytes sent at start-up, " + std::to_string(peer_sizes[z]) + " nodes",
                    "read at the pty from the start to the end of the first cycle (actview's includes the multitasker "
                    "pop-up of the operator's console)",
                    f[0].startup_bytes, f[1].startup_bytes, "", 0,
                    nineteen ? "at most the reference's" : "none set", !nineteen || f[0].startup_bytes <= f[1].startup_bytes);
            if (c == 0 && peer_sizes[z] == 999)
                add("peak memory, 999 nodes",
                    "each viewer's own peak resident set (VmHWM of /proc/PID/status) before it ends; where it goes "
                    "(resident now, /proc/PID/smaps): actview " + f[0].memory_parts + "; the reference " +
                        f[1].memory_parts,
                    static_cast<double>(f[0].max_rss_kib) / 1024, static_cast<double>(f[1].max_rss_kib) / 1024, " MiB", 2,
                    "at most the reference's", f[0].max_rss_kib <= f[1].max_rss_kib);
        }
}

// ---- a whole board watching itself ------------------------------------------------------

// Screen text of a session's emulator: columns `from` to `to` (from 1) of
// row `row` (from 1), blanks at the end taken off.
std::string screen_text(const screen_copy& screen, int row, int from, int to) {
    std::string text;
    for (int c = from; c <= to; ++c) {
        std::string cell = screen.cell(c - 1, row - 1);
        if (cell.rfind("U+", 0) == 0) {
            unsigned long ch = std::strtoul(cell.c_str() + 2, nullptr, 16);
            text += ch < 0x80 ? static_cast<char>(ch) : '#';
        } else {
            text += ' ';
        }
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// `viewers` actviews and as many reference viewers, each on a pseudo-
// terminal of its own, at interval 1 in changes mode on one board of 999
// nodes on which 10 activities a second change as actset changes them
// (renamed over). The processor time of all actviews against all reference
// viewers; then the changes stop, and after two periods every viewer's
// screen is compared with the files: each row it shows must show what its
// files hold now.
void whole_board_at(const options& o, int viewers, std::vector<row>& rows) {
    const int nodes = 999;
    const double window = o.quick ? 6.0 : 20.0;
    system_dir dir(nodes);
    // What each node's status shows: the viewers' own node 1 shows their
    // own activity; node 2 is the sysop's.
    std::vector<std::string> status(static_cast<std::size_t>(nodes) + 1);
    for (int k = 1; k <= nodes; ++k)
        status[static_cast<std::size_t>(k)] = k % 4 == 0 ? "" : "Reading message " + std::to_string(k);
    status[1] = "Using Quendrix V2.11";
    status[2] = "Backup";
    // actview keeps no counts of its line here (they cost it a clock reading
    // at every wait and a write a cycle); the reference keeps its own in
    // shared memory, which costs it nothing.
    run_settings r, ours_settings;
    r.nodes = nodes;
    r.interval = 1;
    r.output = "changes";
    ours_settings = r;
    ours_settings.stats = false;
    // The writer's cost of one change while nobody watches the directory.
    double quiet_writer_us = 0;
    {
        const int writes = 200;
        const double before = thread_cpu_seconds();
        for (int i = 0; i < writes; ++i) dir.write_renamed("QUENDRIX.3", "Reading message 3");
        quiet_writer_us = (thread_cpu_seconds() - before) / writes * 1e6;
    }
    std::vector<std::unique_ptr<session>> owned;
    std::vector<std::unique_ptr<screen_copy>> screens;
    std::vector<session*> all;
    for (int i = 0; i < 2 * viewers; ++i) {
        const bool ours = i % 2 == 0;
        owned.push_back(std::make_unique<session>(ours ? o.bin + "/actview" : o.reference, ours ? ours_settings : r,
                                                  ours ? viewer_kind::actview : viewer_kind::reference, &dir));
        screens.push_back(std::make_unique<screen_copy>());
        owned.back()->watch(screens.back().get());
        all.push_back(owned.back().get());
        if (i % 64 == 63) pump(all, 0.05);
    }
    // Beside the 256, as many of the least a viewer can do (floor_viewer):
    // what no viewer that reads its files and draws a page a cycle goes
    // below. They come after the others in `all`.
    const std::size_t paired = all.size();
    const int floors = viewers == 256 ? viewers : 0;
    const std::string floor_program = o.reference.substr(0, o.reference.rfind('/') + 1) + "quendrix-floor-viewer";
    if (floors > 0 && ::access(floor_program.c_str(), X_OK) != 0) fail("no " + floor_program);
    for (int i = 0; i < floors; ++i) {
        owned.push_back(std::make_unique<session>(floor_program, r, viewer_kind::reference, &dir));
        screens.push_back(std::make_unique<screen_copy>());
        all.push_back(owned.back().get());
        if (i % 64 == 63) pump(all, 0.05);
    }
    // Every viewer has drawn its frame, and two periods later two cycles.
    const auto started = steady::now();
    for (;;) {
        pump(all, 0.5);
        bool ready = true;
        for (std::size_t i = 0; i < paired; ++i)
            ready = ready && (all[i]->kind() == viewer_kind::actview ? all[i]->shows(footer) : all[i]->cycles() >= 1);
        if (ready) break;
        if (seconds_since(started) > 120) fail(std::to_string(viewers) + " viewers did not all start");
    }
    pump(all, 4.0);
    // Ten changes a second, spread over the second, each to a caller's
    // activity (not the viewers' own node, not the sysop's).
    int tick = 0;
    int next_node = 3;
    auto change_due = steady::now();
    double writer_cpu = 0;  // the writer's (this thread's) processor time in its renames
    const auto change_one = [&] {
        while (next_node % 4 == 0 || next_node < 3) next_node = next_node % nodes + 1;
        const std::string text = "Changed " + std::to_string(++tick);
        const double before = thread_cpu_seconds();
        dir.write_renamed("QUENDRIX." + std::to_string(next_node), text);
        writer_cpu += thread_cpu_seconds() - before;
        status[static_cast<std::size_t>(next_node)] = text;
        next_node = (next_node + 97) % nodes + 1;
    };
    const auto pump_changing = [&](double seconds) {
        const auto until = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        while (steady::now() < until) {
            pump(all, 0.02);
            // Ten a second: a change that fell behind (the benchmark busy
            // reading 2,048 lines) is made late, never in a burst.
            if (steady::now() >= change_due) {
                change_one();
                change_due = std::max(change_due + std::chrono::milliseconds(100), steady::now() - std::chrono::milliseconds(50));
            }
        }
    };
    pump_changing(2.0);
    // How many actviews have the kernel's events of the directory (an
    // inotify descriptor): the kernel gives each account a limited number
    // (fs.inotify.max_user_instances), and a viewer without one looks at the
    // directory once a second instead.
    int watching = 0;
    for (std::size_t i = 0; i < paired; i += 2) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(all[i]->pid()) + "/fd", ec)) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(e.path(), ignored).string() == "anon_inode:inotify") {
                ++watching;
                break;
            }
        }
    }
    std::vector<double> cpu0;
    for (session* s : all) cpu0.push_back(s->cpu_seconds());
    const auto start = steady::now();
    const int ticks0 = tick;
    const double writer_cpu0 = writer_cpu;
    pump_changing(window);
    const double wall = seconds_since(start);
    const int changes_made = tick - ticks0;
    const double writer_used = writer_cpu - writer_cpu0;
    double cpu[2] = {0, 0}, floor_cpu = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const double used = all[i]->cpu_seconds() - cpu0[i];
        if (i < paired) cpu[i % 2] += used;
        else floor_cpu += used;
    }
    // The changes stop; two periods later every viewer's last page shows
    // what the files hold.
    pump(all, 4.5);
    int stale[2] = {0, 0};
    std::string first_stale;
    for (std::size_t i = 0; i < paired; ++i) {
        const screen_copy& screen = *screens[i];
        bool ok = true;
        for (int row_on_screen = 5; row_on_screen <= 23; ++row_on_screen) {
            const std::string number = screen_text(screen, row_on_screen, 1, 4);
            if (number.find_first_not_of(' ') == std::string::npos) continue;
            const int k = std::atoi(number.c_str());
            if (k < 1 || k > nodes) continue;
            std::string wanted = status[static_cast<std::size_t>(k)].substr(0, 21);
            wanted.erase(wanted.find_last_not_of(' ') + 1);
            const std::string shown = screen_text(screen, row_on_screen, 59, 80);
            if (shown != wanted) {
                ok = false;
                if (first_stale.empty())
                    first_stale = (i % 2 == 0 ? "actview" : "reference") + std::string(" node ") + std::to_string(k) +
                                  ": \"" + shown + "\" for \"" + wanted + "\"";
            }
        }
        if (!ok) ++stale[i % 2];
    }
    for (session* s : all) s->leave();
    const double share[2] = {cpu[0] / wall * 100, cpu[1] / wall * 100};
    const std::string at = std::to_string(viewers) + " viewers on one board of 999 nodes";
    row line{"processor time of " + at,
             "each on a pty of its own, interval 1, changes mode, " + fixed(changes_made / wall, 1) +
                 " activities a second renamed over as actset does; all actviews' user+system over " +
                 fixed(wall, 1) + " s of wall time, against as many reference viewers in the same run; " +
                 std::to_string(watching) + " of the actviews had the kernel's events of the directory",
             fixed(share[0], 1) + " % of one core", "at most 0.2 x the reference's", share[0] <= 0.2 * share[1]};
    line.reference = fixed(share[1], 1) + " %";
    line.ratio = ratio_text(share[0], share[1]);
    rows.push_back(line);
    row shown{"every change shown within one period, " + at,
              "the changes stopped, two periods later each viewer's screen (libvterm) compared with the files: "
              "every row it shows must show its node's present status",
              stale[0] == 0 ? "every viewer" : std::to_string(stale[0]) + " of " + std::to_string(viewers) + " stale (" + first_stale + ")",
              "every viewer", stale[0] == 0};
    shown.reference = stale[1] == 0 ? "every viewer" : std::to_string(stale[1]) + " stale";
    rows.push_back(shown);
    {
        const double per_change_us = changes_made > 0 ? writer_used / changes_made * 1e6 : 0;
        row writer{"processor time of the writer, " + at,
                   "the benchmark's own thread renaming each change over as actset does (a new file, fsync, "
                   "rename), user+system of those calls over the same window; every inotify watch on the directory "
                   "(here " + std::to_string(watching) +
                       " actviews') is paid in the writer's rename; before the viewers started, the same writes on "
                       "a directory nobody watched took " + fixed(quiet_writer_us, 1) + " us each",
                   fixed(writer_used / wall * 1000, 2) + " ms a second (" + fixed(per_change_us, 1) + " us a change)",
                   "none: counted beside the viewers' " + fixed(cpu[0] / wall * 1000, 1) + " ms a second", true};
        writer.reference = "";
        rows.push_back(writer);
    }
    if (floors > 0) {
        const double floor_share = floor_cpu / wall * 100;
        row least{"processor time of the least a viewer can do, " + at,
                  "as many floor viewers in the same run (bench/floor_viewer: each cycle ONLINE.PRO up to the page "
                  "in one read, each caller's activity file of the page opened, read once and closed, the rows in "
                  "one write, one wake a cycle; no sysop file, no screen kept); all their user+system",
                  fixed(floor_share, 1) + " % of one core (" + ratio_text(floor_share, share[1]) +
                      " x the reference's)",
                  "none: the least a viewer that reads its page every cycle costs", true};
        least.reference = fixed(share[1], 1) + " %";
        least.ratio = ratio_text(floor_share, share[1]);
        rows.push_back(least);
    }
}

void whole_board(const options& o, std::vector<row>& rows) {
    for (int viewers : {256, 1024}) {
        std::fprintf(stderr, "  %d viewers and %d reference viewers...\n", viewers, viewers);
        try {
            whole_board_at(o, viewers, rows);
        } catch (const not_measured& e) {
            rows.push_back({"a whole board watching itself, " + std::to_string(viewers) + " viewers", "",
                            std::string("not measured: ") + e.what(), "", false});
        }
    }
}

// A telnet caller whose client floods the line: 6 MB of 'x' in 5 seconds
// over loopback, read back all along; the door's processor share meanwhile.
void flood(const options& o, std::vector<row>& rows) {
    const double seconds = o.quick ? 2.0 : 5.0;
    const std::size_t total = o.quick ? 2400000 : 6000000;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        fail("no loopback listener");
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    int door = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (door < 0) fail("accept");
    system_dir dir(19);
    dir.write("DOOR32.SYS", "2\r\n" + std::to_string(door) +
                                "\r\n38400\r\nBench BBS\r\n1\r\nBench Caller\r\nbench\r\n100\r\n60\r\n1\r\n1\r\n");
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "QUENDRIX_", 9) != 0) env.emplace_back(*e);
        env.push_back("QUENDRIX_SYSTEM_DIR=" + dir.path);
        env.push_back("QUENDRIX_DROPFILE=" + dir.file("DOOR32.SYS"));
        env.push_back("QUENDRIX_NODES=19");
        std::string program = o.bin + "/actview";
        exec_program(program, {program, "1"}, env);
    }
    ::close(door);
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    auto read_all = [&] {
        char buffer[65536];
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
    };
    auto cpu = [&] {
        std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
        unsigned long long ns = 0;
        sched >> ns;
        return static_cast<double>(ns) / 1e9;
    };
    const auto settle = steady::now();
    while (seconds_since(settle) < 1.5) {
        read_all();
        ::usleep(10000);
    }
    const std::string chunk(total / static_cast<std::size_t>(seconds * 100), 'x');
    std::size_t sent = 0;
    const double cpu0 = cpu();
    const auto start = steady::now();
    for (int step = 1; seconds_since(start) < seconds; ++step) {
        read_all();
        // Keep to the pace: by step n, n hundredths of the whole.
        while (sent < total && sent < static_cast<std::size_t>(step) * chunk.size()) {
            ssize_t n = ::send(client, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        const double next = step * 0.01 - seconds_since(start);
        if (next > 0) ::usleep(static_cast<useconds_t>(next * 1e6));
    }
    const double wall = seconds_since(start);
    const double share = (cpu() - cpu0) / wall * 100;
    ::close(client);  // carrier loss ends the door
    int status = 0;
    const auto end = steady::now();
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (seconds_since(end) > 5) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    rows.push_back({"door's processor share under a flood of input",
                    "a telnet caller on loopback sending " + fixed(static_cast<double>(total) / 1e6, 1) + " MB of 'x' in " +
                        fixed(seconds, 0) + " s (taken by the door: " + fixed(static_cast<double>(sent) / 1e6, 2) +
                        " MB), reading all the door sends; user+system of the door over the flood",
                    fixed(share, 2) + " % of one core", "well under 20 %", share < 20});
}

// ---- the report -----------------------------------------------------------------------

std::string run_command(const char* command) {
    std::string text;
    if (FILE* p = ::popen(command, "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
        ::pclose(p);
    }
    return text;
}

std::string machine() {
    std::string text;
    struct utsname u{};
    if (::uname(&u) == 0)
        text += std::string("- uname: ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "\n";
    std::istringstream lscpu(run_command("lscpu 2>/dev/null"));
    std::string line;
    for (const char* wanted : {"Model name:", "CPU(s):", "Thread(s) per core:", "Core(s) per socket:", "CPU max MHz:"}) {
        std::istringstream again(lscpu.str());
        while (std::getline(again, line))
            if (line.rfind(wanted, 0) == 0) {
                std::string value = line.substr(std::strlen(wanted));
                value.erase(0, value.find_first_not_of(' '));
                text += std::string("- lscpu ") + wanted + " " + value + "\n";
                break;
            }
    }
    return text;
}

// A figure's row by its name; null when it was not measured.
const row* find_row(const std::vector<row>& rows, const std::string& figure) {
    for (const row& r : rows)
        if (r.figure == figure) return &r;
    return nullptr;
}

// The paragraph the README quotes, made of the figures of this run, with
// the board each was measured on beside it. `make bench-quote` copies it.
std::string quoted_paragraph(const std::vector<row>& rows) {
    auto ratio = [&](const std::string& figure) {
        const row* r = find_row(rows, figure);
        return r != nullptr && !r->ratio.empty() ? r->ratio : std::string("(not measured)");
    };
    auto pair = [&](const std::string& figure, const char* unit) {
        const row* r = find_row(rows, figure);
        if (r == nullptr || r->reference.empty()) return std::string("(not measured)");
        return r->measured + unit + " against " + r->reference + unit;
    };
    auto measured = [&](const std::string& figure) {
        const row* r = find_row(rows, figure);
        return r != nullptr ? r->measured : std::string("(not measured)");
    };
    const std::string quiet = "19 nodes, nothing changed";
    const std::string one = "19 nodes, one field changed a cycle, renamed";
    return "The latest figures ([bench/RESULTS.md](bench/RESULTS.md)), beside a viewer of the same files on "
           "ncurses, both drawing every 2 s (interval 1), on boards where three nodes in four have a caller and "
           "every caller an activity file: at 19 nodes a refresh cycle costs `actview` " +
           ratio("drawing time per cycle, " + quiet) + " times the reference's processor time when nothing changes and " +
           ratio("drawing time per cycle, " + one) + " times when one activity a cycle is renamed over as `actset` "
           "writes it (goals 0.4 and 0.5), and " + pair("system calls per cycle, " + quiet, "") +
           " system calls; at 999 nodes with one activity a page renamed over each cycle, " +
           ratio("drawing time per cycle, 999 nodes, one field changed a cycle, renamed") +
           " times (goal 0.5); 256 viewers on one board of 999 nodes with 10 activities a second renamed over take " +
           ratio("processor time of 256 viewers on one board of 999 nodes") +
           " times the processor time of 256 reference viewers (a viewer that does nothing but read its page and "
           "draw it takes " + ratio("processor time of the least a viewer can do, 256 viewers on one board of 999 nodes") +
           " times), and the writer of those changes " + measured("processor time of the writer, 256 viewers on one board of 999 nodes") +
           "; peak memory at 999 nodes " + pair("peak memory, 999 nodes", "") + ".";
}

std::string table(const std::vector<row>& rows) {
    std::string text = "| figure | how | actview | reference | ratio | goal | met |\n|---|---|---|---|---|---|---|\n";
    for (const row& r : rows)
        text += "| " + r.figure + " | " + r.how + " | " + r.measured + " | " + r.reference + " | " + r.ratio + " | " +
                r.target + " | " + (r.met ? "yes" : "NO") + " |\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) o.bin = argv[++i];
        else if (a == "--reference" && i + 1 < argc) o.reference = argv[++i];
        else if (a == "--only" && i + 1 < argc) o.only = argv[++i];
        else if (a == "--results" && i + 1 < argc) o.results = argv[++i];
        else if (a == "--command" && i + 1 < argc) o.command = argv[++i];
        else if (a == "--quick") o.quick = true;
        else {
            std::fprintf(stderr, "usage: quendrix-bench --bin DIR [--reference PROGRAM] [--quick] [--results FILE] [--command TEXT]\n");
            return 2;
        }
    }
    if (o.bin.empty() || ::access((o.bin + "/actview").c_str(), X_OK) != 0) {
        std::fprintf(stderr, "quendrix-bench: no actview in --bin DIR\n");
        return 2;
    }
    if (o.reference.empty()) o.reference = o.bin + "/../tools/quendrix-reference-viewer";
    if (::access(o.reference.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "quendrix-bench: no reference viewer at %s\n", o.reference.c_str());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<row> rows;
    // Each part on its own: one that cannot be measured is reported and the
    // others go on.
    const struct {
        const char* what;
        void (*part)(const options&, std::vector<row>&);
    } parts[] = {
        {"the reference's screen against actview's (19, 250, 999 nodes)", same_screens},
        {"processor share while waiting (every multitasker kind and the reference at once)", idle_share},
        {"Enter to exit, both viewers", leaving_latency},
        {"side by side with the reference (19, 250, 999 nodes; three scenarios)", beside_the_reference},
        {"bytes and write calls per refresh cycle, both output modes", line_per_cycle},
        {"cost of a refresh cycle against the node count", cycle_cost},
        {"a telnet caller flooding the door", flood},
        {"a whole board watching itself (256 and 1,024 viewers beside as many reference viewers)", whole_board},
    };
    for (const auto& p : parts) {
        if (!o.only.empty() && std::strstr(p.what, o.only.c_str()) == nullptr) continue;
        std::fprintf(stderr, "%s...\n", p.what);
        try {
            p.part(o, rows);
        } catch (const not_measured& e) {
            std::fprintf(stderr, "  not measured: %s\n", e.what());
            rows.push_back({p.what, "", std::string("not measured: ") + e.what(), "", false});
        }
        active_changer = nullptr;
    }

    const std::string figures = table(rows);
    std::fputs(figures.c_str(), stdout);
    bool all_met = true;
    for (const row& r : rows) all_met = all_met && r.met;

    if (!o.results.empty()) {
        // What was written by hand about the figures (why a goal is missed,
        // what changed) is kept from the file before.
        const std::string notes_begin = "<!-- notes on the figures: written by hand, kept by quendrix-bench -->";
        const std::string notes_end = "<!-- end of notes on the figures -->";
        std::string notes;
        {
            std::ifstream before(o.results);
            const std::string old((std::istreambuf_iterator<char>(before)), {});
            const std::size_t a = old.find(notes_begin), b = old.find(notes_end);
            if (a != std::string::npos && b != std::string::npos && b > a)
                notes = old.substr(a, b + notes_end.size() - a) + "\n\n";
        }
        std::string missed;
        for (const row& r : rows)
            if (!r.met)
                missed += "- " + r.figure + ": " + r.measured + (r.ratio.empty() ? "" : " (" + r.ratio + " x the reference)") +
                          ", the goal " + r.target + "\n";
        char date[64];
        std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
        std::ofstream out(o.results, std::ios::trunc);
        out << "# Benchmark results\n\n"
            << "Measured " << date << (o.quick ? " with --quick (shortened runs: not the figures to keep)" : "")
            << " by `" << (o.command.empty() ? "quendrix-bench" : o.command) << "`.\n\n"
            << "## Machine\n\n"
            << machine() << "\n"
            << "The machine is shared: other builds and tests ran on it during the run, so single figures "
               "scatter; each ratio sets two programs measured side by side in the same moments.\n\n"
            << "## Figures\n\n"
            << figures << "\n"
            << "## Quoted\n\n"
            << "What the README says of these figures (`make bench-quote` copies it there):\n\n"
            << "<!-- quoted: viewer -->\n" << quoted_paragraph(rows) << "\n<!-- end of quoted: viewer -->\n\n"
            << "## Goals missed\n\n"
            << (missed.empty() ? std::string("None.\n") : missed) << "\n"
            << notes
            << "## How\n\n"
            << "Every figure comes from the real `actview` (a Release build) running on a pseudo-terminal of its "
               "own against a generated system directory (three callers in four, each with an activity file, every "
               "fourth node waiting, the sysop on node 2). The reference is `quendrix-reference-viewer` (bench/reference_viewer/), a "
               "viewer of the same files written on ncurses (TERM=xterm-256color): it draws the same table, calls "
               "refresh() once a cycle and waits in one getch() timeout until the second after the interval, as "
               "actview's wait ends. Each figure is measured in the same run as its reference: actview and the "
               "reference side by side on one directory, the two output modes side by side, the cycle costs "
               "against the 4-node run. The ratio is actview's figure over the reference's.\n\n"
            << "- Same screen: before any figure, both viewers run on the same directories of 19, 250 and 999 "
               "nodes and their lines are fed to libvterm; after each of the first three cycles (at 250 nodes "
               "every page and the first again) every cell is compared: character and background, and for a cell that is not blank its colour, brightness and "
               "blink (a blank's foreground is never seen).\n"
            << "- Scenarios: nothing changed; one field changed a cycle (the activity of one caller on every "
               "page of 19 rows); half the rows changed a cycle (the activity of every odd node but the viewer's "
               "own). Each change is made twice over, reported apart: renamed (a new file written beside the name, "
               "made durable and renamed over it, exactly as actset's writer does, which changes the directory) "
               "and in place (the file emptied and written again). The benchmark writes the changes once a "
               "second, half a second after the clock's second begins, so every cycle finds them new.\n"
            << "- Refresh period: the wall time over the cycles measured, for both viewers: at interval 1 each "
               "must draw every 2 s (its wait ends as the clock shows the second after the deadline). The "
               "reference takes its deadline and its now from the same clock.\n"
            << "- Processor share while waiting and per wall second: processor time (the scheduler's count in "
               "/proc/PID/schedstat: user and system) over wall time; while waiting with refresh interval 5, the "
               "eight kinds and the reference side by side, each on a line of its own.\n"
            << "- Drawing time: the processor time from the end of a wait to the cycle's output sent, "
               "CLOCK_PROCESS_CPUTIME_ID (actview: QUENDRIX_OUTPUT_STATS; the reference: two clock readings "
               "around its cycle and refresh()); the median over the cycles after the first three.\n"
            << "- System calls and write calls: each viewer under `strace -f` on a directory of its own, all "
               "sizes and scenarios at once; the calls over six refresh periods of wall time (2 s each), from "
               "the middle of a wait after cycle 2, divided by the periods: a period holds one cycle of each. "
               "Under strace a wait pass takes longer, so "
               "actview's waiting calls are somewhat undercounted.\n"
            << "- Bytes: read at the pty's master side. Start-up: from the start to 0.3 s after the first "
               "cycle; on the operator's console actview shows its multitasker pop-up first, and those bytes "
               "count.\n"
            << "- Enter to exit: from writing Enter to the pty's master side to wait4 returning, Enter written "
               "at a random point of the wait.\n"
            << "- Flood: actview as a door (DOOR32.SYS comm type 2) on a loopback TCP connection; the benchmark "
               "is the caller, sending 'x' at an even pace (6 MB in 5 s) and reading all the door sends.\n"
            << "- Bytes and write calls of the two output modes: the runtime's own count of its line "
               "(QUENDRIX_OUTPUT_STATS), checked against the bytes read from the pty.\n"
            << "- Cycle cost against the node count: the drawing time of each output mode as a ratio to the "
               "4-node run. Above 19 nodes the viewer shows one page of 19 rows a cycle: it scans the page's sysop "
               "activity files and reads ONLINE.PRO up to the page.\n"
            << "- Peak memory: each viewer's own VmHWM from /proc/PID/status, read before it is told to end "
               "(wait4's ru_maxrss would hold the forked benchmark's memory from before the exec).\n"
            << "- A whole board watching itself: 256, then 1,024 actviews and as many reference viewers, each on "
               "a pseudo-terminal of its own, all at once on one directory of 999 nodes, interval 1, changes "
               "mode, while the benchmark changes 10 activities a second (spread over the second, renamed over as "
               "actset does). Processor time: the sum over all actviews against the sum over all reference "
               "viewers, over the same wall time once all have drawn two cycles; actview keeps no counts of its "
               "line there (the reference keeps its own in shared memory, at no cost). Then the changes stop, and two "
               "periods later every viewer's screen (its line fed to libvterm all along) is compared row by row "
               "with what the files hold. Beside the 256 run as many floor viewers (bench/floor_viewer/) show the "
               "least a viewer that reads its page every cycle can cost: ONLINE.PRO up to the page in one read, "
               "each caller's activity file opened, read once and closed, the rows in one write, one wake a "
               "cycle, and nothing else.\n";
        std::fprintf(stderr, "written to %s\n", o.results.c_str());
    }
    // Missed goals are the figures' news, not a failure of the benchmark:
    // whatever runs after it still runs.
    std::fprintf(stderr, all_met ? "every goal met\n" : "SOME GOALS MISSED (marked NO in the table)\n");
    return 0;
}

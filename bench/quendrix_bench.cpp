// quendrix-bench: measures the real actview against generated system
// directories and prints the figures with their targets.
//
//   quendrix-bench --bin DIR [--quick] [--results FILE] [--command TEXT]
//
// DIR holds the actview to measure (a Release build). --quick shortens every
// run (for trying the benchmark out; the figures to keep come from the full
// runs). --results writes the table, the machine and the date as Markdown.
//
// Each actview runs on a pseudo-terminal of its own, as a caller's session,
// with QUENDRIX_OUTPUT_STATS naming a file where the runtime keeps the
// counts of its line (write calls, bytes) and the processor time of each
// drawing, a stretch of work between two waits in which the cursor moved:
// one refresh cycle each, after the first, which also draws the frame.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// ---- generated system directories ---------------------------------------------------

struct system_dir {
    std::string path;

    explicit system_dir(int nodes) {
        char pattern[] = "/tmp/quendrix-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path = pattern;
        // Three callers in four, each with an activity or without one (the
        // viewer then shows "Browsing"); every fourth node waits for a call;
        // the sysop uses node 2. Nothing changes while the viewer runs.
        std::string online;
        for (int k = 1; k <= nodes; ++k) {
            std::string record(64, '\0');
            if (k % 4 != 0) {
                const std::string name = "Caller Number " + std::to_string(k);
                const std::string city = "City " + std::to_string(k);
                record.replace(0, name.size(), name);
                record.replace(36, city.size(), city);
                if (k % 4 == 1) write("QUENDRIX." + std::to_string(k), "Reading message " + std::to_string(k));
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
    std::string file(const std::string& name) const { return path + "/" + name; }
};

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
};

class session {
public:
    session(const std::string& actview, const run_settings& r)
        : dir_(r.nodes), stats_file_(dir_.file("line-stats")) {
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
        if (r.stats) env.push_back("QUENDRIX_OUTPUT_STATS=" + stats_file_);
        std::vector<std::string> words = {actview, std::to_string(r.interval)};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            if (::login_tty(terminal) != 0) ::_exit(125);
            std::vector<char*> argv, envp;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(actview.c_str(), argv.data(), envp.data());
            ::_exit(127);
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
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    int master() const { return master_; }
    pid_t pid() const { return pid_; }
    unsigned long long bytes_read() const { return bytes_read_; }
    bool shows(const std::string& text) const { return tail_.find(text) != std::string::npos; }
    line_stats stats() const { return read_stats(stats_file_); }

    // Reads whatever the program sent, without waiting.
    void drain() {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            bytes_read_ += static_cast<unsigned long long>(n);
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
    bool exited_cleanly() const { return exited_cleanly_; }

private:
    system_dir dir_;
    std::string stats_file_;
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

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "quendrix-bench: %s\n", why.c_str());
    std::exit(1);
}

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
};

struct options {
    std::string bin;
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
    if (!pump_until(all, 15, [](session& s) { return s.shows(footer); })) fail("a viewer did not draw its frame");
    pump(all, 0.5);
    std::vector<double> cpu0;
    for (session* s : all) cpu0.push_back(s->cpu_seconds());
    const auto start = steady::now();
    pump(all, window);
    const double wall = seconds_since(start);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const double share = (all[i]->cpu_seconds() - cpu0[i]) / wall * 100;
        rows.push_back({std::string("idle processor share, QUENDRIX_MULTITASKER=") + multitaskers[i],
                        "user+system over " + fixed(wall, 1) + " s of wall time while waiting (interval 5, 19 nodes)",
                        fixed(share, 3) + " % of one core", "at most 1 %", share <= 1.0});
    }
    for (session* s : all)
        if (!s->leave()) fail("a viewer did not end on Enter");
}

void leaving_latency(const options& o, std::vector<row>& rows) {
    const int runs = o.quick ? 5 : 20;
    std::mt19937 random(6);
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
        run_settings r;
        r.interval = 5;
        r.stats = false;
        session s(o.bin + "/actview", r);
        if (!pump_until({&s}, 15, [](session& x) { return x.shows(footer); })) fail("the viewer did not draw its frame");
        pump({&s}, 0.1 + static_cast<double>(random() % 800) / 1000);  // Enter at any point of the wait
        took.push_back(s.leave_timed() * 1000);
        if (!s.exited_cleanly()) fail("the viewer did not end cleanly on Enter");
    }
    const double m = median(took);
    const double worst = *std::max_element(took.begin(), took.end());
    rows.push_back({"leaving-key latency",
                    "Enter written to the pty to the viewer's exit; median of " + std::to_string(runs) +
                        " runs (QUENDRIX_MULTITASKER=general)",
                    fixed(m, 2) + " ms (slowest " + fixed(worst, 2) + " ms)", "median at most 20 ms", m <= 20});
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
            if (!s[m]->leave()) fail("a viewer did not end on Enter");
            if (counts[i] == 999) rss[m] = s[m]->max_rss_kib();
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
                        "maximum resident set size (wait4) over a run of several cycles", fixed(mib, 2) + " MiB",
                        "at most 4 MiB", mib <= 4});
    }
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

std::string table(const std::vector<row>& rows) {
    std::string text = "| figure | how | measured | target | met |\n|---|---|---|---|---|\n";
    for (const row& r : rows)
        text += "| " + r.figure + " | " + r.how + " | " + r.measured + " | " + r.target + " | " + (r.met ? "yes" : "NO") +
                " |\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) o.bin = argv[++i];
        else if (a == "--results" && i + 1 < argc) o.results = argv[++i];
        else if (a == "--command" && i + 1 < argc) o.command = argv[++i];
        else if (a == "--quick") o.quick = true;
        else fail("usage: quendrix-bench --bin DIR [--quick] [--results FILE] [--command TEXT]");
    }
    if (o.bin.empty() || ::access((o.bin + "/actview").c_str(), X_OK) != 0) fail("no actview in --bin DIR");
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<row> rows;
    std::fprintf(stderr, "idle processor share (%s s runs, every multitasker kind at once)...\n", o.quick ? "2" : "10");
    idle_share(o, rows);
    std::fprintf(stderr, "leaving-key latency...\n");
    leaving_latency(o, rows);
    std::fprintf(stderr, "bytes and write calls per refresh cycle...\n");
    line_per_cycle(o, rows);
    std::fprintf(stderr, "cost of a refresh cycle against the node count...\n");
    cycle_cost(o, rows);

    const std::string figures = table(rows);
    std::fputs(figures.c_str(), stdout);
    bool all_met = true;
    for (const row& r : rows) all_met = all_met && r.met;

    if (!o.results.empty()) {
        char date[64];
        std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
        std::ofstream out(o.results, std::ios::trunc);
        out << "# Benchmark results\n\n"
            << "Measured " << date << (o.quick ? " with --quick (shortened runs: not the figures to keep)" : "")
            << " by `" << (o.command.empty() ? "quendrix-bench" : o.command) << "`.\n\n"
            << "## Machine\n\n"
            << machine() << "\n"
            << "## Figures\n\n"
            << figures << "\n"
            << "## How\n\n"
            << "Every figure comes from the real `actview` (a Release build) running on a pseudo-terminal of its "
               "own against a generated system directory (three callers in four, every fourth node waiting, the "
               "sysop on node 2; nothing changes while it runs). Each figure is measured in the same run as its "
               "reference: the two output modes side by side, the cycle costs against the 4-node run.\n\n"
            << "- Idle share: processor time (the scheduler's count in /proc/PID/schedstat: user and system) over "
               "wall time, from half a second after the frame is drawn, with refresh interval 5; the eight "
               "kinds run side by side, each viewer on a line of its own.\n"
            << "- Latency: from writing Enter to the pty's master side to wait4 returning for the viewer, Enter "
               "written at a random point of the wait.\n"
            << "- Bytes and write calls: the runtime's own count of its line (QUENDRIX_OUTPUT_STATS), checked "
               "against the bytes read from the pty, over cycles after the first two.\n"
            << "- Cycle cost: the processor time of each drawing (from the end of the wait before it to its "
               "output sent) as the runtime measures it with CLOCK_PROCESS_CPUTIME_ID; the median over cycles "
               "after the frame's. Above 19 nodes the viewer shows one page of 19 rows a cycle, but every cycle "
               "scans every node's sysop activity file and reads ONLINE.PRO up to the page.\n"
            << "- Peak memory: ru_maxrss from wait4 after a run of several cycles on 999 nodes.\n";
        std::fprintf(stderr, "written to %s\n", o.results.c_str());
    }
    std::fprintf(stderr, all_met ? "every target met\n" : "SOME TARGETS MISSED\n");
    return all_met ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// What the programs cost, counted by the kernel's own trace (strace -f -y)
// rather than by the programs themselves: the system calls of a refresh
// cycle, the files a cycle reads and how, the write calls and bytes sent to
// the caller's line, and the bytes read of long activity and sysop files.
// These are exact counts, not timings: a change that costs a call more, or
// reads a byte more than is shown, fails here.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

using runtime_test::drawings_in;
using runtime_test::temp_dir;

const char* const strace_path = "/usr/bin/strace";

// One line of the trace: the call, its arguments and its result.
struct traced_call {
    std::string name;
    std::string arguments;
    long result = 0;
};

// The calls of a trace written with -f -y -s 0 -qq: a descriptor argument
// comes with its path ("5</dir/QUENDRIX.1>"). A call another thread cut in
// two is put together again.
std::vector<traced_call> read_trace(const std::string& file) {
    static const std::regex whole(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?).*$)");
    static const std::regex unfinished(R"(^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+|\?).*$)");
    std::map<std::string, std::string> pending;  // by pid: the start of a cut call
    std::vector<traced_call> calls;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, unfinished)) {
            pending[m[1].str()] = m[3].str();
        } else if (std::regex_match(line, m, resumed)) {
            std::string result = m[4].str();
            calls.push_back({m[2].str(), pending[m[1].str()] + m[3].str(), result == "?" ? 0 : std::stol(result)});
        } else if (std::regex_match(line, m, whole)) {
            std::string result = m[3].str();
            calls.push_back({m[1].str(), m[2].str(), result == "?" ? 0 : std::stol(result)});
        }
    }
    return calls;
}

// The path of the descriptor that is the call's first argument, or "".
std::string descriptor_path(const traced_call& c) {
    std::size_t open = c.arguments.find('<');
    std::size_t close = c.arguments.find('>', open);
    if (open == std::string::npos || close == std::string::npos || c.arguments.find(',') < open) return "";
    return c.arguments.substr(open + 1, close - open - 1);
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
bool is_node_file(const std::string& path) {
    const std::string base = base_name(path);
    return base.rfind("QUENDRIX.", 0) == 0 || base.rfind("kemblaro.", 0) == 0;
}
bool is_open(const std::string& name) { return name == "openat" || name == "openat2" || name == "open"; }
bool is_status_call(const std::string& name) {
    return name == "fstat" || name == "newfstatat" || name == "statx" || name == "stat" || name == "lstat";
}
// A status call or an open that names the file `base`: by its whole path,
// or beneath a directory's descriptor.
bool names(const traced_call& c, const std::string& base) {
    return (is_status_call(c.name) || is_open(c.name)) && (c.arguments.find("/" + base + "\"") != std::string::npos ||
                                                          c.arguments.find(", \"" + base + "\"") != std::string::npos);
}

// The bytes read of each node file, per opening of it: at most the first
// 100 bytes, whatever the file's length.
std::map<std::string, long> most_read_per_opening(const std::vector<traced_call>& calls) {
    std::map<std::string, long> most;
    std::map<std::string, long> this_opening;
    for (const traced_call& c : calls) {
        const std::string path = descriptor_path(c);
        if (!is_node_file(path)) continue;
        if (c.name == "read" && c.result > 0) {
            long& n = this_opening[path];
            n += c.result;
            if (n > most[path]) most[path] = n;
        } else if (c.name == "close") {
            this_opening[path] = 0;
        }
    }
    return most;
}

// A board of 19 nodes: callers on all but every fourth node (waiting) and
// node 2, where the sysop is; each caller's activity "Reading". Node 1's
// activity file and node 2's sysop file are a megabyte long.
void write_board(const temp_dir& dir) {
    std::string records;
    for (int k = 1; k <= 19; ++k)
        records += (k % 4 == 0) ? online_pro::record("") : online_pro::record("Caller " + std::to_string(k), "Town");
    dir.write("ONLINE.PRO", records);
    for (int k = 1; k <= 19; ++k)
        if (k % 4 != 0) dir.write("QUENDRIX." + std::to_string(k), "Reading");
    dir.write("QUENDRIX.1", std::string(1 << 20, 'x'));
    dir.write("kemblaro.2", std::string(1 << 20, 'y'));
}

const int callers = 15;  // nodes 1 to 19 but 4, 8, 12, 16

// Under the sanitizers the programs make calls of the sanitizers' own
// besides; the calls of the file services and the line are the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool only_the_programs_calls = false;
#else
constexpr bool only_the_programs_calls = true;
#endif

struct CountedByTheKernel : ::testing::Test {
    std::string asan_options;
    bool asan_options_set = false;

    void SetUp() override {
        if (::access(strace_path, X_OK) != 0) GTEST_SKIP() << "strace is not installed (make deps installs it)";
        // The leak check cannot run in a traced program; the programs this
        // test traces go without it.
        if (!only_the_programs_calls) {
            const char* options = std::getenv("ASAN_OPTIONS");
            asan_options_set = options != nullptr;
            if (asan_options_set) asan_options = options;
            ::setenv("ASAN_OPTIONS", (asan_options + (asan_options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
        }
    }
    void TearDown() override {
        if (only_the_programs_calls) return;
        if (asan_options_set) ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        else ::unsetenv("ASAN_OPTIONS");
    }
};

// actview over 19 nodes, interval 1, in changes mode, traced; the cycles
// are told apart by the opening of ONLINE.PRO that each cycle makes once.
// Cycle 4 finds one activity changed by actset (a new file renamed over
// the old one); the cycles before and after find nothing changed.
TEST_F(CountedByTheKernel, ARefreshCycleCostsExactlyItsFileReadsAndSendsOnlyWhatChanged) {
    temp_dir dir;
    write_board(dir);
    const std::string trace = dir.file("trace");
    const std::string stats = dir.file("stats");
    const runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path + "/"},
                                           {"QUENDRIX_NODE", "4"},
                                           {"QUENDRIX_NODES", "19"},
                                           {"QUENDRIX_OUTPUT", "changes"},
                                           {"QUENDRIX_OUTPUT_STATS", stats}};
    runtime_test::pty_session viewer(strace_path,
                                     {"-f", "-y", "-qq", "-s", "0", "-o", trace, runtime_test::program("actview"), "1"},
                                     env);
    const auto wait_for_drawings = [&](unsigned long long n) {
        auto start = runtime_test::steady::now();
        while (drawings_in(stats) < n && runtime_test::milliseconds_since(start) < 20000)
            viewer.read_until(std::string(1, '\0'), 20);
        return drawings_in(stats) >= n;
    };
    ASSERT_TRUE(wait_for_drawings(3));  // cycles 1 to 3 drawn: the next one is cycle 4
    runtime_test::environment setter;
    for (const auto& setting : env)
        setter.push_back(setting.first == "QUENDRIX_NODE" ? std::make_pair(setting.first, std::string("5")) : setting);
    ASSERT_TRUE(runtime_test::run(runtime_test::program("actset"), {"Chatting"}, setter).exited_with(0));
    ASSERT_TRUE(wait_for_drawings(7));
    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end(10000));

    const std::vector<traced_call> calls = read_trace(trace);
    // Where each cycle first names ONLINE.PRO (its status, when its text is
    // kept; else its open); a stretch is one cycle's rows, its wait and the
    // next cycle's sysop scan.
    std::vector<std::size_t> openings;
    bool status_taken = false;  // the last call naming ONLINE.PRO was its status
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!names(calls[i], "ONLINE.PRO")) continue;
        const bool status = is_status_call(calls[i].name);
        if (status || !status_taken) openings.push_back(i);
        status_taken = status;
    }
    ASSERT_GE(openings.size(), 6u);

    struct stretch_counts {
        int opens = 0, node_file_opens = 0, reads = 0, status_calls = 0, line_writes = 0;
        long line_bytes = 0;
        int waiting_calls = 0;  // the wait's polls and clock readings, and the count file's update
        int wakes = 0;          // of them, the waits on the line of a tenth of a second or more
        int others = 0;
        int file_system_kinds = 0;  // of the others
    };
    const auto count = [&](int cycle) {
        stretch_counts n;
        for (std::size_t i = openings[static_cast<std::size_t>(cycle - 1)]; i < openings[static_cast<std::size_t>(cycle)]; ++i) {
            const traced_call& c = calls[i];
            const std::string path = descriptor_path(c);
            if (is_open(c.name)) {
                ++n.opens;
                if (c.arguments.find("QUENDRIX.") != std::string::npos || c.arguments.find("kemblaro.") != std::string::npos)
                    ++n.node_file_opens;
            } else if (c.name == "read") {
                ++n.reads;
            } else if (is_status_call(c.name)) {
                ++n.status_calls;
            } else if (c.name == "write" && (path.rfind("/dev/pts/", 0) == 0 || path.rfind("/dev/tty", 0) == 0)) {
                ++n.line_writes;
                n.line_bytes += c.result;
            } else if (c.name == "poll" || c.name == "ppoll" || c.name == "clock_gettime" || c.name == "pwrite64" ||
                       c.name == "clock_nanosleep" || c.name == "nanosleep") {
                ++n.waiting_calls;
                const std::size_t last = c.arguments.rfind(", ");
                if (c.name == "poll" && last != std::string::npos && std::atol(c.arguments.c_str() + last + 2) >= 100)
                    ++n.wakes;
            } else if (c.name != "close") {
                ++n.others;
                if (c.name == "fstatfs") ++n.file_system_kinds;
            }
        }
        return n;
    };

    // Cycles 3 and 5: nothing changed (cycle 3's stretch ends with the
    // sysop scan of cycle 4, which finds nothing new). ONLINE.PRO and each
    // caller's short file, kept since cycle 2, cost one status call each
    // and no open; the activity
    // file and the sysop file a megabyte long are opened, read once and
    // closed, with a status call for their length; asking whether the sysop
    // file is there costs nothing; the kernel's news of the directory is
    // read once. In cycle 5 node 5's file, renamed over before cycle 4, is
    // read and kept again: an open, a status, a read and a close more.
    // Nothing goes to the line.
    const int short_files = callers - 1;
    for (int cycle : {3, 5}) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const stretch_counts n = count(cycle);
        const int kept_again = cycle == 5 ? 1 : 0;
        EXPECT_EQ(n.opens, 1 + 1 + kept_again);
        EXPECT_EQ(n.node_file_opens, 1 + 1 + kept_again);
        EXPECT_EQ(n.reads, 1 + 1 + 1 + kept_again);
        EXPECT_EQ(n.status_calls, 1 + short_files + 2 + kept_again);
        // One wake a cycle once the drawings have come two seconds apart
        // twice (cycles 2 to 4): the wait then sleeps straight to the next
        // drawing. Before, it wakes as each second begins.
        EXPECT_EQ(n.wakes, cycle == 3 ? 2 : 1);
        EXPECT_EQ(n.line_writes, 0);
        if (only_the_programs_calls) {
            EXPECT_EQ(n.others, 0);
            EXPECT_LE(n.waiting_calls, 12) << "the wait: a few polls for a key and clock readings";
        }
    }
    // Cycle 4: node 5's activity became "Chatting". Its new name, brought
    // by the directory's events, is opened, asked its kind and read (and,
    // this being the first status taken of an open file, one question
    // whether its device is a network file system); the change goes out in
    // one write: a cursor move, the colour, the cells that differ and the
    // cursor put back where the wait left it.
    {
        SCOPED_TRACE("cycle 4");
        const stretch_counts n = count(4);
        EXPECT_EQ(n.opens, 1 + 1 + 1);
        EXPECT_EQ(n.reads, 1 + 1 + 1 + 1);
        EXPECT_EQ(n.status_calls, 1 + (short_files - 1) + 2 + 1);
        EXPECT_EQ(n.wakes, 1);
        EXPECT_EQ(n.line_writes, 1);
        EXPECT_EQ(n.line_bytes, static_cast<long>(std::string("\x1b[9;59H\x1b[0;1;33;40mChatting\x1b[23;80H").size()));
        if (only_the_programs_calls) {
            EXPECT_EQ(n.others, 1);
        }
        EXPECT_EQ(n.file_system_kinds, 1);
    }

    // Of the files a megabyte long, each opening read exactly their first
    // 100 bytes; of the others, their whole text.
    const std::map<std::string, long> most = most_read_per_opening(calls);
    EXPECT_EQ(most.at(dir.file("QUENDRIX.1")), 100);
    EXPECT_EQ(most.at(dir.file("kemblaro.2")), 100);
    EXPECT_EQ(most.at(dir.file("QUENDRIX.3")), 7);
}

// The tools outside the door read the same files the same way: of an
// activity or sysop file a megabyte long, at most its first 100 bytes.
TEST_F(CountedByTheKernel, TheToolsReadAtMostTheFirstHundredBytesOfANodeFile) {
    const struct {
        const char* what;
        bool web;
    } tools[] = {{"quendrix-who", false}, {"quendrix-web", true}};
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.what);
        temp_dir dir;
        write_board(dir);
        const std::string trace = dir.file("trace");
        const runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path + "/"}, {"QUENDRIX_NODES", "19"}};
        if (!tool.web) {
            runtime_test::run_result r = runtime_test::run(
                strace_path, {"-f", "-y", "-qq", "-s", "0", "-o", trace, runtime_test::program("quendrix-who")}, env);
            ASSERT_TRUE(r.exited_with(0)) << r.err;
            EXPECT_NE(r.out.find("Caller 3"), std::string::npos);
        } else {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(out[1], 1);
                ::close(out[0]);
                ::close(out[1]);
                int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                runtime_test::exec_child(strace_path,
                                         {"-f", "-y", "-qq", "-s", "0", "-o", trace,
                                          runtime_test::program("quendrix-web"), "--listen", "127.0.0.1:0"},
                                         env, "");
            }
            ::close(out[1]);
            std::string first_line;
            auto start = runtime_test::steady::now();
            while (first_line.find('\n') == std::string::npos && runtime_test::milliseconds_since(start) < 10000) {
                struct pollfd p{out[0], POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char c;
                if (::read(out[0], &c, 1) != 1) break;
                first_line += c;
            }
            const int port = std::atoi(first_line.c_str() + first_line.rfind(':') + 1);
            if (port > 0) {
                web_test::client c(port);
                auto response = c.get("/api/nodes");
                EXPECT_EQ(response.result_int(), 200);
                EXPECT_NE(response.body().find("Caller 3"), std::string::npos);
            }
            // The server, not strace: a tracer that ends lets its tracee go on.
            {
                std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
                pid_t child = 0;
                while (children >> child) ::kill(child, SIGTERM);
            }
            int status = 0;
            if (!runtime_test::wait_for(pid, status, 10000)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            ::close(out[0]);
            ASSERT_GT(port, 0) << first_line;
        }
        const std::map<std::string, long> most = most_read_per_opening(read_trace(trace));
        ASSERT_EQ(most.count(dir.file("QUENDRIX.1")), 1u);
        EXPECT_EQ(most.at(dir.file("QUENDRIX.1")), 100);
        EXPECT_EQ(most.at(dir.file("kemblaro.2")), 100);
        EXPECT_EQ(most.at(dir.file("QUENDRIX.3")), 7);
    }
}

// ---- allocations ------------------------------------------------------------------

unsigned long long number_in(const std::string& file) {
    std::ifstream in(file);
    unsigned long long n = 0;
    in >> n;
    return n;
}

// Once the board is drawn, a refresh cycle over files that do not change
// allocates nothing: not the listing's lookups, not the file reads (a sysop
// file found in another case than asked among them), not the output, in
// either output mode. The count is the preloaded counter's, taken at the
// viewer's waits after cycle 3 and after cycle 6.
TEST(SteadyRefreshCycle, AllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
    for (const char* mode : {"changes", "full"}) {
        SCOPED_TRACE(mode);
        temp_dir dir;
        write_board(dir);
        dir.write("KEMBLARO.6", "Backup");
        const std::string stats = dir.file("stats");
        const std::string counted = dir.file("allocations");
        runtime_test::pty_session viewer(
            runtime_test::program("actview"), {"1"},
            {{"QUENDRIX_SYSTEM_DIR", dir.path + "/"},
             {"QUENDRIX_NODE", "4"},
             {"QUENDRIX_NODES", "19"},
             {"QUENDRIX_OUTPUT", mode},
             {"QUENDRIX_OUTPUT_STATS", stats},
             {"QUENDRIX_TEST_ALLOCATIONS", counted},
             {"LD_PRELOAD", runtime_test::program("libquendrix_allocation_counter.so")}});
        const auto wait_for_drawings = [&](unsigned long long n) {
            auto start = runtime_test::steady::now();
            while (drawings_in(stats) < n && runtime_test::milliseconds_since(start) < 20000)
                viewer.read_until(std::string(1, '\0'), 20);
            // The count is written at the wait's polls: let one come.
            viewer.read_until(std::string(1, '\0'), 100);
            return drawings_in(stats) >= n;
        };
        ASSERT_TRUE(wait_for_drawings(3));
        const unsigned long long after_three = number_in(counted);
        ASSERT_TRUE(wait_for_drawings(6));
        const unsigned long long after_six = number_in(counted);
        EXPECT_GT(after_three, 0u) << "the counter counts";
        EXPECT_EQ(after_six, after_three) << "cycles 4 to 6 allocated";
        EXPECT_NE(viewer.output.find("Backup"), std::string::npos);
        viewer.send("\r");
        EXPECT_TRUE(viewer.wait_end(10000));
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The demo system: the simulator's host files as the viewer reads them, the
// real actset and actrun run for its callers, its stops, and the demo
// script around the board.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime_process.h"
#include "tools/demo_simulator/simulator.h"

namespace {

using runtime_test::temp_dir;

const std::string bin_dir = QUENDRIX_BIN_DIR;
const std::string build_dir = std::string(QUENDRIX_BIN_DIR) + "/..";
const std::string host_program = build_dir + "/tools/quendrix-demo-host";
const std::string demo_script = std::string(QUENDRIX_SOURCE_DIR) + "/tools/demo.sh";

bool built(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }
bool setters_built() { return built(bin_dir + "/actset") && built(bin_dir + "/actrun"); }

std::string activity_file(int k) { return "QUENDRIX." + std::to_string(k); }

// Checks what the viewer relies on in the system directory, and that the
// files say what the simulator believes it did: ONLINE.PRO holds one whole
// record per node with both texts 0-terminated inside their fields, the
// node activity files hold the last activity the real setters recorded,
// sysop activity files exist exactly while the sysop has a node, and
// nothing else is there but the `foreign` files the test put in.
::testing::AssertionResult board_agrees(const demo::simulator& sim, const temp_dir& dir,
                                        const std::set<std::string>& foreign = {}) {
    const std::string online = dir.read("ONLINE.PRO");
    if (online.size() != demo::demo_node_count * demo::record_size)
        return ::testing::AssertionFailure() << "ONLINE.PRO holds " << online.size() << " bytes";
    for (int k = 1; k <= demo::demo_node_count; ++k) {
        const std::string record = online.substr((k - 1) * demo::record_size, demo::record_size);
        const std::string name_field = record.substr(0, demo::name_field);
        const std::string city_field = record.substr(demo::name_field);
        const auto name_end = name_field.find('\0');
        const auto city_end = city_field.find('\0');
        if (name_end == std::string::npos || city_end == std::string::npos)
            return ::testing::AssertionFailure() << "node " << k << ": a text runs out of its field";
        if (name_field.find_first_not_of('\0', name_end) != std::string::npos ||
            city_field.find_first_not_of('\0', city_end) != std::string::npos)
            return ::testing::AssertionFailure() << "node " << k << ": bytes after a text's end";

        const demo::node_state& n = sim.node(k);
        std::string name, city;
        if (n.use == demo::node_use::viewer) {
            name = demo::demo_caller.name;
            city = demo::demo_caller.city;
        } else if (n.use == demo::node_use::caller) {
            name = demo::callers[n.caller].name;
            city = demo::callers[n.caller].city;
        }
        if (name_field.substr(0, name_end) != name || city_field.substr(0, city_end) != city)
            return ::testing::AssertionFailure() << "node " << k << ": record names \"" << name_field.substr(0, name_end)
                                                 << "\", expected \"" << name << "\"";

        const std::string sysop = demo::sysop_file_name(k);
        if (foreign.count(sysop) == 0) {
            const bool sysop_on = n.use == demo::node_use::sysop;
            if (dir.exists(sysop) != sysop_on)
                return ::testing::AssertionFailure() << sysop << (sysop_on ? " is missing" : " is left over");
            if (sysop_on && dir.read(sysop) != demo::sysop_texts[n.sysop_text])
                return ::testing::AssertionFailure() << sysop << " holds \"" << dir.read(sysop) << "\"";
        }

        const std::string activity = activity_file(k);
        if (foreign.count(activity) != 0) continue;
        if (n.activity.empty() ? dir.exists(activity) : dir.read(activity) != n.activity)
            return ::testing::AssertionFailure() << activity << " holds \"" << dir.read(activity) << "\", expected \""
                                                 << n.activity << "\"";
    }
    std::set<std::string> allowed = {"CONFIG.PRO", "ONLINE.PRO"};
    allowed.insert(foreign.begin(), foreign.end());
    for (int k = demo::viewer_node + 1; k <= demo::demo_node_count; ++k) {
        allowed.insert(activity_file(k));
        allowed.insert(demo::sysop_file_name(k));
    }
    for (const std::string& name : dir.names())
        if (allowed.count(name) == 0) return ::testing::AssertionFailure() << "a stray file " << name;
    return ::testing::AssertionSuccess();
}

// Everything a viewer could see: every file's name and content.
std::string snapshot(const temp_dir& dir) {
    std::string all;
    for (const std::string& name : dir.names()) all += name + "=" + dir.read(name) + "\n";
    return all;
}

struct DemoSimulator : ::testing::Test {
    temp_dir dir;
    std::vector<std::string> log;

    void SetUp() override {
        if (!setters_built()) GTEST_SKIP() << "actset and actrun are not built";
    }
    demo::simulator make(std::uint64_t seed, const std::string& system_dir, const std::string& bin = bin_dir) {
        return demo::simulator({system_dir, bin, seed}, [this](const std::string& line) { log.push_back(line); });
    }
    demo::simulator make(std::uint64_t seed) { return make(seed, dir.path); }
};

TEST_F(DemoSimulator, StartWritesConfigForEightNodesAndTheFirstBoard) {
    demo::simulator sim = make(1);
    std::string error;
    ASSERT_EQ(sim.start(error), demo::start_result::started) << error;

    std::string config(0x200, '\0');
    config[0x1BC] = 8;  // the node count, little-endian
    EXPECT_EQ(dir.read("CONFIG.PRO"), config);
    EXPECT_TRUE(board_agrees(sim, dir));
    EXPECT_EQ(dir.read("ONLINE.PRO").substr(0, 11), std::string("Sysop Demo\0", 11));
    EXPECT_FALSE(dir.exists("QUENDRIX.1")) << "node 1's activity is the viewer's to record";
}

// Hundreds of steps through the real setters: after every step the files
// agree with the simulation, the board has changed within the last few
// steps, and over the run callers come and go, both setters run, and the
// sysop takes nodes and leaves them again.
TEST_F(DemoSimulator, EveryStepLeavesAWholeBoardThatKeepsChanging) {
    demo::simulator sim = make(2024);
    std::string error;
    ASSERT_EQ(sim.start(error), demo::start_result::started) << error;
    const std::string config = dir.read("CONFIG.PRO");

    std::string last = snapshot(dir);
    long last_change = 0;
    long longest_quiet = 0;
    for (int s = 1; s <= 300; ++s) {
        ASSERT_TRUE(sim.step(error)) << error;
        ASSERT_TRUE(board_agrees(sim, dir)) << "after step " << s;
        std::string now = snapshot(dir);
        if (now != last) last_change = s;
        longest_quiet = std::max(longest_quiet, s - last_change);
        last = now;
    }
    EXPECT_LE(longest_quiet, 3);
    EXPECT_EQ(dir.read("CONFIG.PRO"), config);

    const demo::totals& t = sim.counts();
    EXPECT_GT(t.logons, 7);
    EXPECT_GT(t.logoffs, 0);
    EXPECT_GT(t.setter_runs, 0);
    EXPECT_GT(t.menu_runs, 0);
    EXPECT_GT(t.sysop_takes, 0);
    EXPECT_GT(t.sysop_leaves, 0);
    EXPECT_EQ(t.failed_runs, 0);
    EXPECT_EQ(sim.node(1).use, demo::node_use::viewer);
}

TEST_F(DemoSimulator, OneSeedGivesOneRun) {
    temp_dir second;
    temp_dir third;
    std::vector<std::string> logs[3];
    std::string boards[3];
    const struct {
        const temp_dir& where;
        std::uint64_t seed;
    } runs[] = {{dir, 42}, {second, 42}, {third, 43}};
    for (int r = 0; r < 3; ++r) {
        log.clear();
        demo::simulator sim = make(runs[r].seed, runs[r].where.path);
        std::string error;
        ASSERT_EQ(sim.start(error), demo::start_result::started) << error;
        for (int s = 0; s < 80; ++s) ASSERT_TRUE(sim.step(error)) << error;
        logs[r] = log;
        boards[r] = snapshot(runs[r].where);
    }
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_EQ(boards[0], boards[1]);
    EXPECT_NE(logs[0], logs[2]);
}

// A directory that does not exist or already holds a system, or programs
// that are not there: refused before anything is written.
TEST_F(DemoSimulator, RefusesWhatItMustNotUse) {
    const struct {
        const char* what;
        const char* existing;  // a file put in first, or nullptr
        const char* system_dir_below;
        bool programs;
    } cases[] = {
        {"a missing directory", nullptr, "/absent", true},
        {"a system's CONFIG.PRO", "CONFIG.PRO", "", true},
        {"a system's ONLINE.PRO in lower case", "online.pro", "", true},
        {"no actset and actrun", nullptr, "", false},
    };
    for (const auto& c : cases) {
        temp_dir d;
        if (c.existing != nullptr) d.write(c.existing, "the sysop's own");
        const auto before = snapshot(d);
        log.clear();
        demo::simulator sim = make(1, d.path + c.system_dir_below, c.programs ? bin_dir : d.path);
        std::string error;
        EXPECT_EQ(sim.start(error), demo::start_result::refused) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_EQ(snapshot(d), before) << c.what;
    }
}

// Files that are not the simulator's stay as they are: somebody else's
// sysop activity file, the viewer's own activity file, anything else.
TEST_F(DemoSimulator, LeavesOtherFilesAlone) {
    dir.write("kemblaro.3", "Not Ours");
    dir.write("QUENDRIX.1", "Using Quendrix V2.11");
    dir.write("NOTES.TXT", "keep me");
    const std::set<std::string> foreign = {"kemblaro.3", "QUENDRIX.1", "NOTES.TXT"};
    demo::simulator sim = make(7);
    std::string error;
    ASSERT_EQ(sim.start(error), demo::start_result::started) << error;
    for (int s = 0; s < 300; ++s) {
        ASSERT_TRUE(sim.step(error)) << error;
        ASSERT_TRUE(board_agrees(sim, dir, foreign)) << "after step " << s;
        ASSERT_NE(sim.node(3).use, demo::node_use::sysop);
    }
    EXPECT_EQ(dir.read("kemblaro.3"), "Not Ours");
    EXPECT_EQ(dir.read("QUENDRIX.1"), "Using Quendrix V2.11");
    EXPECT_EQ(dir.read("NOTES.TXT"), "keep me");
    EXPECT_GT(sim.counts().sysop_takes, 0) << "the sysop still takes other nodes";
}

TEST_F(DemoSimulator, StopsWhenOnlineProHasGone) {
    demo::simulator sim = make(3);
    std::string error;
    ASSERT_EQ(sim.start(error), demo::start_result::started) << error;
    ASSERT_TRUE(sim.step(error)) << error;
    ::unlink(dir.file("ONLINE.PRO").c_str());
    EXPECT_FALSE(sim.step(error));
    EXPECT_NE(error.find("ONLINE.PRO"), std::string::npos) << error;
    EXPECT_FALSE(dir.exists("ONLINE.PRO")) << "nothing is made anew";
}

// ---- the program ----------------------------------------------------------------

struct DemoHostProgram : ::testing::Test {
    temp_dir dir;   // a system directory
    temp_dir logs;  // standard error of a spawned program, kept apart from the system

    void SetUp() override {
        if (!setters_built() || !built(host_program)) GTEST_SKIP() << "the demo programs are not built";
    }

    // Starts the program in the background with standard error to a file.
    pid_t spawn(const std::vector<std::string>& arguments) {
        const std::string err = logs.file("stderr");
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            int log_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(log_fd, 2);
            runtime_test::exec_child(host_program, arguments, {}, "");
        }
        return pid;
    }
    static bool wait_for_board(const temp_dir& d, int timeout_ms = 5000) {
        auto start = runtime_test::steady::now();
        while (!d.exists("ONLINE.PRO")) {
            if (runtime_test::milliseconds_since(start) > timeout_ms) return false;
            ::usleep(10000);
        }
        return true;
    }
    // Whether the program ends within the time given with status 0; one
    // that does not end is killed.
    static bool ends_well(pid_t pid, int timeout_ms) {
        int status = 0;
        if (!runtime_test::wait_for(pid, status, timeout_ms)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string err() const { return logs.read("stderr"); }
};

TEST_F(DemoHostProgram, UnusableArgumentsGiveOneLineAndStatusTwo) {
    const std::string d = dir.path;
    const std::vector<std::string> cases[] = {
        {},
        {"--dir"},
        {"--dir", d, "--tick-ms", "x"},
        {"--dir", d, "--tick-ms", "60001"},
        {"--dir", d, "--steps", "-1"},
        {"--dir", d, "--seed", "18446744073709551616"},
        {"--dir", d, "--watch", "0"},
        {"--dir", d, "--frobnicate"},
        {"--dir", d + "/absent"},
        {"--dir", d, "--bin", d},
    };
    for (const auto& arguments : cases) {
        auto r = runtime_test::run(host_program, arguments, {}, "", 5000);
        std::string shown;
        for (const auto& a : arguments) shown += a + " ";
        EXPECT_TRUE(r.exited_with(2)) << shown;
        EXPECT_EQ(r.err.rfind("quendrix-demo-host: ", 0), 0u) << shown << r.err;
        EXPECT_TRUE(dir.names().empty()) << shown;
    }
}

TEST_F(DemoHostProgram, StepsModeEndsByItself) {
    const struct {
        std::vector<std::string> arguments;
        const char* last_words;
    } cases[] = {
        {{"--steps", "4", "--tick-ms", "0"}, "stopped at step 4: all steps done"},
        {{"--once", "--tick-ms", "0"}, "stopped at step 1: all steps done"},
    };
    for (const auto& c : cases) {
        temp_dir d;
        std::vector<std::string> arguments = {"--dir", d.path, "--bin", bin_dir, "--seed", "5"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        auto r = runtime_test::run(host_program, arguments, {}, "", 10000);
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        EXPECT_NE(r.err.find(c.last_words), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing on standard output";
        EXPECT_EQ(d.read("ONLINE.PRO").size(), 8u * 64u);
    }
}

// A stop signal ends the program at once with status 0, and it leaves the
// directory as it was at that moment: removing it is its caller's job.
TEST_F(DemoHostProgram, StopSignalsEndItAndItRemovesNothing) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        temp_dir d;
        d.write("NOTES.TXT", "keep me");
        pid_t pid = spawn({"--dir", d.path, "--bin", bin_dir, "--seed", "3", "--tick-ms", "20"});
        EXPECT_TRUE(wait_for_board(d)) << strsignal(number);
        ::usleep(300000);
        ::kill(pid, number);
        EXPECT_TRUE(ends_well(pid, 5000)) << strsignal(number);
        EXPECT_NE(err().find("stopped at step"), std::string::npos) << err();
        EXPECT_EQ(d.read("ONLINE.PRO").size(), 8u * 64u);
        EXPECT_TRUE(d.exists("CONFIG.PRO"));
        EXPECT_EQ(d.read("NOTES.TXT"), "keep me");
    }
}

// The demo script hands its own process to --watch: should it vanish
// without stopping the simulator, the simulator stops by itself.
TEST_F(DemoHostProgram, EndsWithTheWatchedProcess) {
    pid_t watched = ::fork();
    if (watched == 0) {
        ::pause();
        ::_exit(0);
    }
    pid_t pid = spawn({"--dir", dir.path, "--bin", bin_dir, "--tick-ms", "1000", "--watch", std::to_string(watched)});
    EXPECT_TRUE(wait_for_board(dir));
    ::kill(watched, SIGKILL);
    ::waitpid(watched, nullptr, 0);
    EXPECT_TRUE(ends_well(pid, 3000));
    EXPECT_NE(err().find("the watched process has ended"), std::string::npos) << err();
}

// ---- the demo script ------------------------------------------------------------

struct DemoScript : ::testing::Test {
    temp_dir tmp;  // TMPDIR of the script: its work directory goes here

    void SetUp() override {
        if (!setters_built() || !built(host_program) || !built(bin_dir + "/actview"))
            GTEST_SKIP() << "the demo programs are not built";
    }

    // Processes still running with our TMPDIR in their command line.
    std::vector<std::string> leftovers() const { return runtime_test::command_lines_containing(tmp.path); }
    bool shows_a_caller(runtime_test::pty_session& s) {
        for (int i = 0; i < 100; ++i) {
            for (const demo::caller& c : demo::callers)
                if (s.output.find(c.name) != std::string::npos) return true;
            s.read_until(std::string(1, '\0'), 100);
        }
        return false;
    }
};

// The whole demo in a terminal: the board comes up with the demo's caller
// on node 1 and simulated callers on others; Enter leaves, and then the
// simulator is gone, the directory removed and the terminal as it was.
TEST_F(DemoScript, EnterLeavesAndEverythingIsCleanedUp) {
    runtime_test::pty_session s("/bin/bash", {demo_script, build_dir}, {{"TMPDIR", tmp.path}});
    ASSERT_TRUE(s.read_until("Sysop Demo", 20000)) << s.output;
    EXPECT_TRUE(s.read_until("Using Quendrix V2.11", 5000));
    EXPECT_TRUE(shows_a_caller(s));
    s.send("\r");
    ASSERT_TRUE(s.wait_end(10000));
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.output;
    EXPECT_TRUE(tmp.names().empty());
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(runtime_test::same_termios(s.before, s.now()));
}

// A signal to the script while the board is up ends the board at once and
// cleans up the same way.
TEST_F(DemoScript, ASignalToTheScriptCleansUpAsWell) {
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        runtime_test::pty_session s("/bin/bash", {demo_script, build_dir}, {{"TMPDIR", tmp.path}});
        ASSERT_TRUE(s.read_until("Sysop Demo", 20000)) << s.output;
        ::kill(s.pid, number);
        EXPECT_TRUE(s.wait_end(10000)) << strsignal(number);
        EXPECT_TRUE(tmp.names().empty()) << strsignal(number);
        EXPECT_TRUE(leftovers().empty()) << strsignal(number);
        EXPECT_TRUE(runtime_test::same_termios(s.before, s.now())) << strsignal(number);
    }
}

}  // namespace

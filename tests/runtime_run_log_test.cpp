// SPDX-License-Identifier: MIT
// QUENDRIX_LOG: one line per run of a real executable, telling how it
// ended; a log that cannot be opened stops the start like any setting;
// lines stay whole, bounded and free of control bytes, also when many nodes
// write at once; a changed actview tells the sysop why and the caller
// nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "runtime/posix_calls.h"
#include "runtime/run_log.h"
#include "runtime/settings.h"
#include "tests/host_terminal.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::program;
using runtime_test::run;
using runtime_test::temp_dir;

// Splits at line feeds, and a last piece without one still counts as a line: "a\nb" and "a\nb\n"
// both give two. An empty text gives none, and a blank line in the middle gives an empty string,
// so a stray line end shows up in the counts the tests compare.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // An unterminated last piece runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// TIME PROGRAM node=N end=HOW [message="..."] seconds=S args=...
const std::regex line_form(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (actset|actrun|actview) node=(\d+|\?) end=([a-z-]+(:[A-Za-z0-9+-]+)?))"
    R"(( failure="([^"\\]|\\.)*")?( message="([^"\\]|\\.)*")? seconds=\d+\.\d{3} args=.*)");

// What follows the time and the program, up to the duration.
std::string ending_of(const std::string& line) {
    // Both searches take the first match. For "... actset node=3 end=done seconds=0.001 args=..."
    // the result is "node=3 end=done": from + 1 skips the space before node=, and the length stops
    // just before the space in front of seconds=.
    std::size_t from = line.find(" node=");
    std::size_t to = line.find(" seconds=");
    // With either marker absent the whole line comes back, so the failing comparison prints what
    // was really logged.
    return from == std::string::npos || to == std::string::npos ? line : line.substr(from + 1, to - from - 1);
}

// Every test gets its own pair of directories. The log lives apart from the system directory, so a
// test can look for plug-in files in one and replace, link or rotate the log in the other.
struct fixture : ::testing::Test {
    temp_dir system;
    temp_dir logs;
    // Built from logs, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::string log = logs.file("run.log");
    runtime_test::environment env(std::initializer_list<std::pair<std::string, std::string>> extra = {}) const {
        runtime_test::environment e = {{"QUENDRIX_SYSTEM_DIR", system.path}, {"QUENDRIX_LOG", log},
                                       {"QUENDRIX_MULTITASKER", "none"}};
        // Extra settings are appended and replace nothing: a name already in the list would reach
        // the child twice. The tests add only names that are not set above.
        for (const auto& x : extra) e.push_back(x);
        return e;
    }
    // Reads the file afresh on each call. A log that does not exist reads as empty and gives no
    // lines, which is why the tests assert the count before they touch the first element.
    std::vector<std::string> lines() const { return lines_of(logs.read("run.log")); }
};

using RuntimeRunLog = fixture;

struct piped_case {
    const char* what;
    const char* program;
    std::vector<std::string> arguments;
    const char* input;
    bool online_pro;
    // Left empty where the message holds the path of the system directory, which is known only at
    // run time; the loop builds the expected text then.
    std::string ending;  // from node= to the duration
};

TEST_F(RuntimeRunLog, EachWayToEndOverPipesIsOneLine) {
    const piped_case cases[] = {
        {"setter done", "actset", {"Reading"}, "", false, "node=3 end=done"},
        {"setter usage", "actset", {}, "\r", false, "node=3 end=message-shown message=\"Sorry Needs A Parameter !!\""},
        {"menu setter usage", "actrun", {"Reading"}, "\r", false,
         "node=3 end=message-shown message=\"Sorry Parameters Needed For Quendrix And A Menu-Number To Execute !!\""},
        {"viewer without counter", "actview", {}, "\r", true,
         "node=3 end=message-shown message=\"sorry needs a counter for wait sequence\""},
        {"viewer counter out of range", "actview", {"11"}, "\r", true,
         "node=3 end=message-shown message=\"sorry counter must be between 1 and 10 sec.\""},
        {"viewer without ONLINE.PRO", "actview", {"1"}, "\r", false, ""},  // message: the path, below
        {"viewer leaves with Enter", "actview", {"1"}, "\r", true, "node=3 end=left:Enter"},
        {"viewer leaves with s", "actview", {"1"}, "s", true, "node=3 end=left:s"},
        // A pipe closed by its writer is hung up, as poll(2) reports it.
        {"input ends", "actview", {"1"}, "", true, "node=3 end=carrier-loss:hang-up"},
    };
    for (const piped_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is appended to, so without this the count of one line per run would fail from
        // the second case on. Removing a file that is not there is no error.
        std::filesystem::remove(log);
        std::filesystem::remove(system.file("ONLINE.PRO"));
        if (c.online_pro) system.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
        auto r = run(program(c.program), c.arguments, env({{"QUENDRIX_NODE", "3"}}), c.input);
        // All of these endings leave with status 0, carrier loss and shown messages included; only
        // the log line tells them apart.
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        auto all = lines();
        ASSERT_EQ(all.size(), 1u) << logs.read("run.log");
        EXPECT_TRUE(std::regex_match(all[0], line_form)) << all[0];
        std::string expected = c.ending;
        if (expected.empty())
            expected = "node=3 end=message-shown message=\"ERROR: opening file " + system.path + "/ONLINE.PRO\"";
        EXPECT_EQ(ending_of(all[0]), expected) << all[0];
        // Arguments are quoted one by one and parted by a space: one gives args="Reading", none
        // leaves args= with nothing after it. Comparing from the end of the line also shows that
        // nothing follows them.
        std::string args = " args=";
        for (std::size_t i = 0; i < c.arguments.size(); ++i) args += (i ? " \"" : "\"") + c.arguments[i] + "\"";
        EXPECT_EQ(all[0].substr(all[0].size() - args.size()), args) << all[0];
    }
}

TEST_F(RuntimeRunLog, SignalsAndHangUpsOnATerminal) {
    system.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
    // Real-time signals are named by their distance from SIGRTMIN, hence the '+' that line_form
    // allows after the colon. SIGHUP is told as the same carrier loss as a pipe closed by its
    // writer.
    const std::pair<int, std::string> cases[] = {{SIGTERM, "end=signal:SIGTERM"},
                                                 {SIGINT, "end=signal:SIGINT"},
                                                 {SIGHUP, "end=carrier-loss:hang-up"},
                                                 {SIGRTMIN + 2, "end=signal:SIGRTMIN+2"},
                                                 {SIGRTMIN, "end=signal:SIGRTMIN"}};
    for (const auto& [number, ending] : cases) {
        SCOPED_TRACE(ending);
        std::filesystem::remove(log);
        runtime_test::pty_session viewer(program("actview"), {"1"}, env());
        // The signal may only go out once the viewer has drawn. Sent earlier it could reach the
        // child before exec, where the default action would end it without a log line.
        ASSERT_TRUE(viewer.read_until("Alice"));
        ::kill(viewer.pid, number);
        ASSERT_TRUE(viewer.wait_end());
        auto all = lines();
        ASSERT_EQ(all.size(), 1u) << logs.read("run.log");
        EXPECT_TRUE(std::regex_match(all[0], line_form)) << all[0];
        // No QUENDRIX_NODE is given here, and the line then names node 1.
        EXPECT_EQ(ending_of(all[0]), "node=1 " + ending);
    }
}

// A line cut short on a full disk leaves the log without its last line end:
// the next run's line begins with one, so it never joins the cut one.
TEST_F(RuntimeRunLog, ALineNeverJoinsOneLeftCut) {
    // Three logs to start from: an empty one, one whose last line was cut inside its arguments,
    // and one that ends properly.
    for (const char* before : {"", "2026-12-22T07:33:35Z actset node=2 end=done seconds=0.001 args=\"Rea",
                               "2026-12-22T07:33:35Z actset node=2 end=done seconds=0.001 args=\"Reading\"\n"}) {
        SCOPED_TRACE(before);
        logs.write("run.log", before);
        auto r = run(program("actset"), {"Reading"}, env({{"QUENDRIX_NODE", "3"}}));
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        const std::string text = logs.read("run.log");
        ASSERT_EQ(text.back(), '\n');
        auto all = lines();
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(std::regex_match(all.back(), line_form)) << text;
        const std::string prefix = before;
        // What was in the log before must still be there byte for byte: a run only appends.
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        if (!prefix.empty() && prefix.back() != '\n') {
            EXPECT_EQ(text[prefix.size()], '\n') << text;
        }
        // Two lines for both non-empty logs. A new line joined to the cut one would give one, and
        // a needless line end after the whole one would give a blank third.
        EXPECT_EQ(all.size(), prefix.empty() ? 1u : 2u) << text;
    }
}

// The log is never reached through a symbolic link: a link at its name,
// dangling or not, is a start-up error, and its target is neither created
// nor written.
TEST_F(RuntimeRunLog, ALinkAtTheLogsNameIsNotFollowed) {
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
        std::filesystem::remove(logs.file("target"));
        // This removes the link itself and not what it points to, so the target has to be removed
        // on its own above.
        std::filesystem::remove(log);
        if (!dangling) logs.write("target", "the sysop's own file\n");
        ASSERT_EQ(::symlink(logs.file("target").c_str(), log.c_str()), 0);
        auto r = run(program("actset"), {"Reading"}, env({{"QUENDRIX_NODE", "3"}}));
        EXPECT_TRUE(r.exited_with(2)) << r.err;
        EXPECT_EQ(r.err, "actset: QUENDRIX_LOG=" + log + " is a symbolic link: name the log's own file\n");
        // exists() uses lstat on the target's own name: for the dangling link the target must
        // still be absent after the run, for the other it must still be there.
        EXPECT_EQ(logs.exists("target"), !dangling);
        if (!dangling) {
            EXPECT_EQ(logs.read("target"), "the sysop's own file\n");
        }
        // The 3 is the node number passed to the run.
        EXPECT_FALSE(system.exists("QUENDRIX.3")) << "the plug-in never started";
    }
}

// logrotate's `create`: the log is renamed and a new one made under its
// name while a viewer runs. The run's line goes to the new file, at the end
// and by signal alike, so that nothing is written to a file already rotated
// away.
TEST_F(RuntimeRunLog, ALineOfARunOpenDuringARotationGoesToTheNewFile) {
    system.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
    for (const char* way : {"Enter", "SIGTERM"}) {
        SCOPED_TRACE(way);
        std::filesystem::remove(log);
        // Clears the rotated file of the first round before the second one.
        std::filesystem::remove(log + ".1");
        runtime_test::pty_session viewer(program("actview"), {"1"}, env());
        ASSERT_TRUE(viewer.read_until("Alice"));
        // rename throws when its source is missing, so this also relies on the viewer having
        // created its log by the time the screen shows. A descriptor opened before the rename
        // would still lead to run.log.1.
        std::filesystem::rename(log, log + ".1");
        logs.write("run.log", "");
        if (std::string(way) == "Enter") viewer.send("\r");
        else ::kill(viewer.pid, SIGTERM);
        ASSERT_TRUE(viewer.wait_end());
        EXPECT_EQ(logs.read("run.log.1"), "") << "nothing for the rotated file";
        auto all = lines();
        ASSERT_EQ(all.size(), 1u) << logs.read("run.log");
        EXPECT_TRUE(std::regex_match(all[0], line_form)) << all[0];
    }
}

TEST_F(RuntimeRunLog, ADoorSocketClosedByTheCallerIsCarrierLoss) {
    system.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The second line of the drop file is the socket's descriptor number and the eleventh the
    // node, 4. The descriptor keeps its number across fork and exec because socketpair was called
    // without a close-on-exec flag.
    system.write("DOOR32.SYS", "2\r\n" + std::to_string(pair[1]) +
                                   "\r\n115200\r\nBBS\r\n1\r\nAlice\r\nalice\r\n10\r\n60\r\n1\r\n4\r\n");
    pid_t pid = ::fork();
    // The child gives up the test's end of the pair. If it kept a copy, the test's later close
    // would not be the last one and the viewer would never see the line go down.
    if (pid == 0) {
        ::close(pair[0]);
        runtime_test::exec_child(program("actview"), {"1"}, env({{"QUENDRIX_DROPFILE", system.file("DOOR32.SYS")}}),
                                 "");
    }
    ::close(pair[1]);
    std::string seen;
    // At most 100 rounds, each waiting up to 50 ms: about five seconds of silence before the test
    // gives up.
    for (int i = 0; i < 100 && seen.find("Alice") == std::string::npos; ++i) {
        char buffer[4096];
        struct pollfd p{pair[0], POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            ssize_t n = ::read(pair[0], buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ASSERT_NE(seen.find("Alice"), std::string::npos);
    ::close(pair[0]);
    int status = 0;
    ASSERT_TRUE(runtime_test::wait_for(pid, status, 5000));
    auto all = lines();
    ASSERT_EQ(all.size(), 1u) << logs.read("run.log");
    // rfind with position 0 is a test for a prefix. The detail after the colon is left open; only
    // the node and the kind of ending are fixed.
    EXPECT_EQ(ending_of(all[0]).rfind("node=4 end=carrier-loss:", 0), 0u) << all[0];
}

// The normal end of a run whose log's open for the line meets a SIGTERM.
[[noreturn]] void end_with_a_signal_at_the_logs_open(const std::string& log) {
    ::setenv("QUENDRIX_LOG", log.c_str(), 1);
    std::string error;
    if (!runtime::run_log_open(error)) std::_Exit(4);
    char program_name[] = "actset";
    char argument[] = "Reading";
    char* argv[] = {program_name, argument, nullptr};
    runtime::run_log_start(2, argv);
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::_Exit(5);
    runtime::settings s;
    s.local_console = false;
    test_terminal().open(s, in[0], out[1]);  // the hand-back on every way out
    runtime::posix.open = [](const char* path, int flags, mode_t mode) {
        ::raise(SIGTERM);
        return runtime::system_posix_calls.open(path, flags, mode);
    };
    runtime::run_log_end();
    std::_Exit(3);  // never reached: the signal ends the process once the line is written
}

// A signal that comes while the normal end writes the line (here: as the
// log is opened for it) must not leave the run without its line: it acts
// once the line is written, and ends the process by the signal.
TEST_F(RuntimeRunLog, ASignalWhileTheNormalEndWritesTheLineComesAfterIt) {
    logs.write("run.log", "");
    EXPECT_EXIT(end_with_a_signal_at_the_logs_open(log), ::testing::KilledBySignal(SIGTERM), "");
    auto all = lines();
    ASSERT_EQ(all.size(), 1u) << logs.read("run.log");
    EXPECT_TRUE(std::regex_match(all[0], line_form)) << all[0];
    EXPECT_EQ(ending_of(all[0]), "node=? end=done") << all[0];
}

// A host may start a plug-in with standard input, output and error closed:
// no file of the runtime may take their numbers, or the caller's output and
// the messages for standard error would be written into it (the statistics
// file is opened before anything is drawn, the log before everything) and
// the keys read from it.
TEST_F(RuntimeRunLog, StandardDescriptorsClosedAtTheStartTakeNoFileOfTheRuntime) {
    const std::string record = online_pro::record("Alice", "Bern");
    system.write("ONLINE.PRO", record);
    logs.write("run.log", "");
    pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        runtime_test::exec_child(program("actview"), {"1"},
                                 env({{"QUENDRIX_NODE", "3"}, {"QUENDRIX_OUTPUT_STATS", logs.file("stats")}}), "");
    }
    int status = 0;
    ASSERT_TRUE(runtime_test::wait_for(pid, status, 10000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(system.read("ONLINE.PRO"), record);
    const std::string stats = logs.read("stats");
    EXPECT_EQ(stats.rfind("writes ", 0), 0u) << stats;
    EXPECT_EQ(stats.find('\x1b'), std::string::npos) << stats;
    auto all = lines();
    ASSERT_EQ(all.size(), 1u) << logs.read("run.log");
    EXPECT_TRUE(std::regex_match(all[0], line_form)) << all[0];
    EXPECT_EQ(ending_of(all[0]), "node=3 end=carrier-loss:end-of-input") << all[0];
}

TEST_F(RuntimeRunLog, AStartUpErrorIsLoggedAndALogThatCannotBeOpenedStopsTheStart) {
    // The node itself is what cannot be read, so the line shows node=? in its place.
    auto bad = run(program("actset"), {"Reading"}, env({{"QUENDRIX_NODE", "abc"}}));
    EXPECT_TRUE(bad.exited_with(2));
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    // Standard error is "actset: ", the message and a line end. Eight bytes go in front and one
    // behind: "actset: bad\n" has 12 bytes, and substr(8, 3) gives "bad". This holds only while
    // the message has nothing the log would escape.
    EXPECT_EQ(ending_of(all[0]),
              "node=? end=start-up-error message=\"" + bad.err.substr(8, bad.err.size() - 9) + "\"")
        << all[0] << "\n" << bad.err;

    // Opening a FIFO for writing normally blocks until a reader comes. A start that hung there
    // would run into the five-second limit below and fail as not ended.
    ASSERT_EQ(::mkfifo(logs.file("fifo").c_str(), 0600), 0);
    ::mkdir(logs.file("directory").c_str(), 0700);
    for (const std::string& where : {logs.file("directory"), logs.file("missing/run.log"), logs.file("fifo")}) {
        SCOPED_TRACE(where);
        // The environment is written out by hand because env() would already bring its own
        // QUENDRIX_LOG. Without a node setting the plug-in's file would be QUENDRIX.1.
        auto r = run(program("actset"), {"Reading"},
                     {{"QUENDRIX_SYSTEM_DIR", system.path}, {"QUENDRIX_LOG", where}}, "", 5000);
        EXPECT_TRUE(r.exited_with(2)) << r.err;
        EXPECT_EQ(r.err.rfind("actset: QUENDRIX_LOG=" + where, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        EXPECT_FALSE(system.exists("QUENDRIX.1")) << "the plug-in never started";
    }
}

TEST_F(RuntimeRunLog, LinesAreBoundedEscapedAndWholeWhenNodesWriteAtOnce) {
    // Long arguments full of control bytes, quotes and backslashes.
    std::string hostile;
    for (int i = 0; i < 300; ++i) hostile += static_cast<char>(i % 2 ? 0x1B : (i % 3 ? '"' : '\\'));
    // The last literal is split because a hex escape takes every hex digit that follows: "\x9b2J"
    // would be read as one number too large for a char. Byte 9B is a control code with the high
    // bit set, so the log must escape more than codes below a space.
    auto r = run(program("actset"), {hostile, std::string(400, 'x'), "\x9b" "2J"}, env());
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    std::string text = logs.read("run.log");
    ASSERT_EQ(lines_of(text).size(), 1u);
    // The bound of 512 bytes counts the line end as well, and a line cut to fit it closes with
    // three dots.
    EXPECT_LE(text.size(), 512u);
    EXPECT_EQ(text.substr(text.size() - 4), "...\n");
    // Stops one short of the end, since the last byte is the line feed and the only control byte
    // permitted.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << i << " is " << int(c);
    }
    EXPECT_NE(text.find(R"(args="\\\x1B\"\x1B)"), std::string::npos) << text;

    // Twenty nodes at once, each with a long line: twenty whole lines.
    std::filesystem::remove(log);
    std::vector<pid_t> children;
    // All twenty are started before any is waited for, so that their writes can overlap.
    // exec_child never returns, so no child goes on with this loop.
    for (int node = 1; node <= 20; ++node) {
        pid_t pid = ::fork();
        if (pid == 0)
            runtime_test::exec_child(program("actset"), {std::string(300, static_cast<char>('a' + node))},
                                     env({{"QUENDRIX_NODE", std::to_string(node)}}), "");
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    auto all = lines();
    ASSERT_EQ(all.size(), 20u);
    // One entry more than there are nodes, so that node numbers 1 to 20 serve as the index
    // directly.
    std::vector<bool> seen(21, false);
    for (const auto& line : all) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        // The second group of line_form is the node. It would be "?" only if the setting could not
        // be read, and here each child gets a number.
        int node = std::stoi(m[2]);
        seen[static_cast<std::size_t>(node)] = true;
        // Each node has its own letter, 'b' for 1 up to 'u' for 20, so a line mixed from two
        // writers would not hold 300 of the letter its node calls for. At that length the argument
        // still fits uncut.
        EXPECT_NE(line.find("args=\"" + std::string(300, static_cast<char>('a' + node)) + "\""), std::string::npos);
    }
    for (int node = 1; node <= 20; ++node) EXPECT_TRUE(seen[static_cast<std::size_t>(node)]) << node;
}

// The test above, run from a terminal as a developer types `make test`: the
// twenty setters at once must not touch that terminal, so its modes are the
// same afterwards.
TEST(TestSuiteTerminal, ConcurrentSettersLeaveTheDevelopersTerminalAsItWas) {
    // /proc/self/exe is the test program itself, started again with a filter that picks the one
    // test; this test is left out, so it does not start itself over and over.
    runtime_test::pty_session suite(
        "/proc/self/exe", {"--gtest_filter=RuntimeRunLog.LinesAreBoundedEscapedAndWholeWhenNodesWriteAtOnce"}, {});
    ASSERT_TRUE(suite.wait_end(60000)) << suite.output;
    EXPECT_TRUE(WIFEXITED(suite.status) && WEXITSTATUS(suite.status) == 0) << suite.output;
    // The session keeps the terminal's own side open, so the modes can still be read after the
    // suite has ended.
    EXPECT_TRUE(runtime_test::same_termios(suite.before, suite.now()));
    EXPECT_FALSE(suite.raw());
}

TEST_F(RuntimeRunLog, AChangedViewerTellsTheSysopWhyAndTheCallerNothing) {
    const std::string strip = runtime_test::first_program({"/usr/bin/strip", "/bin/strip"});
    ASSERT_FALSE(strip.empty());
    // strip rewrites its file in place, so it works on a copy and the built program the other
    // tests run stays as it is.
    temp_dir programs;
    const std::string copy = programs.file("actview");
    std::filesystem::copy_file(program("actview"), copy);
    ASSERT_TRUE(run(strip, {copy}, {}).exited_with(0));
    // With the record in place, a missing ONLINE.PRO cannot be what stops the viewer.
    system.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
    const std::string why = "program file changed since it was built: reinstall it, do not strip it";

    // Standard error apart from the caller's line: the reason goes there.
    auto piped = run(copy, {"5"}, env(), "\r");
    EXPECT_TRUE(piped.exited_with(0));
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "actview: " + why + "\n");
    // On a terminal standard error is the caller's line: nothing shows.
    runtime_test::pty_session viewer(copy, {"5"}, env());
    // wait_end reads what is left once the program has ended, so the search below covers all the
    // output it collected.
    ASSERT_TRUE(viewer.wait_end(3000));
    EXPECT_EQ(viewer.output.find("program file"), std::string::npos) << viewer.output;

    auto all = lines();
    // One line from the run over pipes and one from the terminal, both in the same log. The sysop
    // gets the reason in either case, even where the caller's screen shows nothing.
    ASSERT_EQ(all.size(), 2u);
    for (const auto& line : all) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        EXPECT_EQ(ending_of(line), "node=1 end=integrity-check-failed message=\"" + why + "\"");
    }
    EXPECT_FALSE(system.exists("QUENDRIX.1"));
}

}  // namespace

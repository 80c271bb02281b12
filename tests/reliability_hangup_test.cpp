// SPDX-License-Identifier: MIT
// Hang-ups and signals while the real viewer waits between refresh cycles:
// end of input, a line whose far end is gone (the pseudo-terminal's master
// closed, a door socket closed), SIGHUP and SIGTERM. Each ends the viewer
// within a second, gives the terminal back as it was, and leaves nothing
// running; the viewer used little processor time while it waited.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/runtime_door_process.h"

namespace {

using runtime_test::temp_dir;

constexpr int ending_limit_ms = 1000;
// How long the viewer runs before the hang-up: its first cycle, one more,
// and part of a wait.
constexpr int running_ms = 2500;

int processor_ms(const struct rusage& usage) {
    auto ms = [](const timeval& t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000); };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Nothing of the viewer's process group is left.
bool group_gone(pid_t group) { return ::kill(-group, 0) == -1 && errno == ESRCH; }

struct ReliabilityHangUp : ::testing::Test {
    temp_dir dir;

    void SetUp() override {
        dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("") + online_pro::record("Bob", "Oslo") + online_pro::record(""));
        dir.write("QUENDRIX.1", "Reading");
        dir.write("kemblaro.4", "Backup");
    }
    runtime_test::environment env() const {
        return {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"}, {"QUENDRIX_NODES", "4"}};
    }

    // The end as the test sees it: the status, the processor time used in
    // the whole run, and how long after the hang-up it came.
    struct ending {
        bool ended = false;
        int status = 0;
        int after_ms = 0;
        int processor = 0;
        int lifetime_ms = 0;
    };

    // Reaps the child, calling `pump` (which reads its output) meanwhile.
    template <typename Pump>
    static ending reap(pid_t pid, runtime_test::steady::time_point started, runtime_test::steady::time_point hung_up,
                       Pump pump, int timeout_ms = 5000) {
        ending e;
        struct rusage usage{};
        while (runtime_test::milliseconds_since(hung_up) < timeout_ms) {
            if (::wait4(pid, &e.status, WNOHANG, &usage) == pid) {
                e.ended = true;
                break;
            }
            pump();
        }
        e.after_ms = runtime_test::milliseconds_since(hung_up);
        e.lifetime_ms = runtime_test::milliseconds_since(started);
        e.processor = processor_ms(usage);
        if (!e.ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &e.status, 0);
        }
        return e;
    }

    static void expect_quick_quiet_end(const ending& e, pid_t group, const char* what) {
        ASSERT_TRUE(e.ended) << what << ": the viewer ended";
        EXPECT_LE(e.after_ms, ending_limit_ms) << what << ": ended within a second";
        EXPECT_TRUE(group_gone(group)) << what << ": nothing of it is left running";
        // Waiting is polling with the time slice given back: far below a
        // processor's worth, sanitizer builds included.
        EXPECT_LT(e.processor, e.lifetime_ms / 10) << what << ": " << e.processor << " ms of processor time in "
                                                  << e.lifetime_ms << " ms";
    }
};

// ---- on a pseudo-terminal --------------------------------------------------------

struct pty_ending {
    const char* what;
    int signal;        // 0: the master is closed instead
    bool exits_zero;   // else ended by the signal itself, after the hand-back
};

void PrintTo(const pty_ending& c, std::ostream* os) { *os << c.what; }

class ReliabilityHangUpOnATerminal : public ReliabilityHangUp, public ::testing::WithParamInterface<pty_ending> {};

TEST_P(ReliabilityHangUpOnATerminal, EndsAtOnceAndGivesTheTerminalBack) {
    const pty_ending& c = GetParam();
    const auto started = runtime_test::steady::now();
    runtime_test::pty_session p(runtime_test::program("actview"), {"1"}, env());
    ASSERT_TRUE(p.read_until("Waiting For A Call")) << p.output;
    ASSERT_TRUE(p.still_running_after(running_ms));
    ASSERT_TRUE(p.raw());

    const auto hung_up = runtime_test::steady::now();
    if (c.signal != 0) {
        ::kill(p.pid, c.signal);
    } else {
        ::close(p.master);
        p.master = -1;
    }
    ending e = reap(p.pid, started, hung_up, [&] {
        if (p.master >= 0) p.read_until(std::string(1, '\0'), 10);
        else ::usleep(5000);
    });
    p.ended = true;
    expect_quick_quiet_end(e, p.pid, c.what);
    if (c.exits_zero) {
        EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << c.what;
    } else {
        EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == c.signal) << c.what;
    }
    struct termios now{};
    if (::tcgetattr(p.terminal, &now) == 0) {
        EXPECT_TRUE(runtime_test::same_termios(now, p.before)) << c.what << ": the terminal is as it was";
    } else {
        EXPECT_EQ(c.signal, 0) << c.what << ": the terminal is still there";
    }
    if (p.master >= 0) {
        p.drain();
        EXPECT_EQ(p.output.rfind("\x1b[0m"), p.output.size() - 4) << c.what << ": the colours are put back last";
    }
}

INSTANTIATE_TEST_SUITE_P(, ReliabilityHangUpOnATerminal,
                         ::testing::Values(pty_ending{"master_closed", 0, true}, pty_ending{"SIGHUP", SIGHUP, true},
                                           pty_ending{"SIGTERM", SIGTERM, false}),
                         [](const auto& p) { return std::string(p.param.what); });

// ---- end of input on a pipe ------------------------------------------------------

TEST_F(ReliabilityHangUp, EndOfInputEndsTheViewer) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const auto started = runtime_test::steady::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        runtime_test::exec_child(runtime_test::program("actview"), {"1"}, env(), "");
    }
    ::setpgid(pid, pid);
    ::close(in[0]);
    ::close(out[1]);
    std::string shown;
    auto pump = [&](int timeout_ms) {
        struct pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
        else ::usleep(5000);
    };
    while (shown.find("Waiting For A Call") == std::string::npos && runtime_test::milliseconds_since(started) < 5000)
        pump(50);
    ASSERT_NE(shown.find("Waiting For A Call"), std::string::npos) << shown;
    while (runtime_test::milliseconds_since(started) < running_ms) pump(50);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still running before its input ends";

    const auto hung_up = runtime_test::steady::now();
    ::close(in[1]);
    ending e = reap(pid, started, hung_up, [&] { pump(10); });
    ::close(out[0]);
    expect_quick_quiet_end(e, pid, "end of input");
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << "carrier loss is a normal end";
}

// ---- a door whose socket is closed ------------------------------------------------

TEST_F(ReliabilityHangUp, ClosedDoorSocketEndsTheViewer) {
    door_test::line_pair line;
    line.local();
    dir.write("DOOR32.SYS", door_test::door32("2", line.handle(), "2"));
    runtime_test::environment e_env = env();
    e_env.push_back({"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")});
    door_test::door_process p(runtime_test::program("actview"), {"1"}, e_env);
    line.close_door();
    ASSERT_TRUE(line.read_until("Waiting For A Call")) << testing::PrintToString(line.received);
    while (runtime_test::milliseconds_since(p.started) < running_ms) line.read_until(std::string(1, '\0'), 50);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, WNOHANG), 0) << "still running before the caller drops";

    const auto hung_up = runtime_test::steady::now();
    line.close_far();
    ending e = reap(p.pid, p.started, hung_up, [] { ::usleep(5000); });
    p.ended = true;
    ASSERT_TRUE(e.ended);
    EXPECT_LE(e.after_ms, ending_limit_ms) << "ended within a second";
    EXPECT_LT(e.processor, e.lifetime_ms / 10) << e.processor << " ms of processor time in " << e.lifetime_ms << " ms";
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << "carrier loss is a normal end";
}

}  // namespace

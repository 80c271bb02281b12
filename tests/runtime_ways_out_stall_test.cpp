// SPDX-License-Identifier: MIT
// The ways out while the caller's line is stalled: a telnet client that
// stays connected but never reads. Nothing on the way out may wait on such
// a line: after the stall limit the door ends within about a second with
// status 0, and SIGTERM, SIGHUP, SIGINT and SIGQUIT end it within about a
// second at any moment of a stall.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/host.h"
#include "runtime/pc/machine.h"
#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/online_pro.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"
#include "tests/host_terminal.h"

namespace {

using runtime_test::temp_dir;

// About a second for the way out, and some room for a loaded machine.
constexpr int way_out_limit_ms = 1800;

// Both ends of the line take at most 4 KiB: the line fills at once.
void small_buffers(const door_test::line_pair& line) {
    int small = 4096;
    ::setsockopt(line.door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(line.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// In this process, through the real host's services: the colours were
// changed, so the way out has a colour reset to send on the stalled line.
TEST(RuntimeWaysOutStall, EndsWithinASecondOfTheStallLimit) {
    door_test::line_pair line;
    line.local();
    small_buffers(line);
    constexpr int stall_limit_ms = 1000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            ::alarm(20);  // a way out that blocks ends by SIGALRM instead, which fails the test
            runtime::settings s;
            s.door_comm = runtime::comm_type::telnet;
            s.local_console = false;
            runtime::pc_start(s);
            runtime::build_host(s);
            test_terminal().open(s, line.door, line.door);
            test_terminal().set_stall_limit(stall_limit_ms);
            const std::string row(2000, 'x');
            for (int i = 0; i < 400; ++i) {
                host::set_color(static_cast<std::uint8_t>(0x1E + i % 2));
                host::print("%s", row.c_str());
                host::key_waiting();
            }
            std::_Exit(3);  // never reached: the line stalled long before
        },
        ::testing::ExitedWithCode(0), "");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The stall limit is counted in whole seconds of waiting.
    EXPECT_LT(took.count(), stall_limit_ms + 1000 + way_out_limit_ms);
}

// The normal end on a line that takes only part of the last output: it is
// given up after about a second. A hang-up that comes meanwhile waits for
// the hand-back and is then carrier loss, status 0, like any other.
TEST(RuntimeWaysOutStall, TheLastOutputIsGivenUpAfterASecondAndAHangUpMeanwhileIsANormalEnd) {
    door_test::line_pair line;
    line.local();
    small_buffers(line);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            ::alarm(20);
            runtime::settings s;
            s.door_comm = runtime::comm_type::telnet;
            s.local_console = false;
            runtime::pc_start(s);
            runtime::build_host(s);
            test_terminal().open(s, line.door, line.door);
            host::set_color(0x1E);
            const std::string rows(12000, 'x');  // gathered whole: more than the line holds
            host::print("%s", rows.c_str());
            std::thread hang_up([] {
                sigset_t only_for_the_plugin;  // this thread never takes it
                sigemptyset(&only_for_the_plugin);
                sigaddset(&only_for_the_plugin, SIGHUP);
                ::pthread_sigmask(SIG_BLOCK, &only_for_the_plugin, nullptr);
                ::usleep(300 * 1000);
                ::kill(::getpid(), SIGHUP);
            });
            hang_up.detach();
            host::end_plugin();
        },
        ::testing::ExitedWithCode(0), "");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), way_out_limit_ms);
}

struct stall_signal {
    const char* what;
    int number;
    bool exits_zero;  // a hang-up is carrier loss: a normal end
};

void PrintTo(const stall_signal& c, std::ostream* os) { *os << c.what; }

class RuntimeWaysOutStallSignal : public ::testing::TestWithParam<stall_signal> {};

// The real viewer in a door session, showing a title far larger than the
// line holds, to a client that never reads: it stalls at once (for the
// full minute of the stall limit). The signal comes in the middle of it.
TEST_P(RuntimeWaysOutStallSignal, EndsTheStalledDoorWithinASecond) {
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record(""));
    std::string title;
    for (int i = 0; i < 4000; ++i) title += "\x1b[1;3" + std::to_string(i % 8) + "m" + std::string(60, 'Q') + "\r\n";
    dir.write("QUENDRIX.ANS", title);
    door_test::line_pair line;
    line.local();
    small_buffers(line);
    dir.write("DOOR32.SYS", door_test::door32("2", line.handle(), "2"));
    door_test::door_process p(runtime_test::program("actview"), {"1"},
                              {{"QUENDRIX_SYSTEM_DIR", dir.path},
                               {"QUENDRIX_NODES", "2"},
                               {"QUENDRIX_OUTPUT", "full"},
                               {"QUENDRIX_DROPFILE", dir.file("DOOR32.SYS")}});
    line.close_door();
    ::usleep(1500 * 1000);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, WNOHANG), 0) << "still stalled on the line";

    const auto sent = std::chrono::steady_clock::now();
    ::kill(p.pid, GetParam().number);
    ASSERT_TRUE(p.wait_end(10000)) << "the signal ended the stalled door";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took.count(), way_out_limit_ms) << GetParam().what;
    if (GetParam().exits_zero) {
        EXPECT_TRUE(p.exited_with(0)) << GetParam().what;
    } else {
        EXPECT_TRUE(WIFSIGNALED(p.status) && WTERMSIG(p.status) == GetParam().number) << GetParam().what;
    }
}

INSTANTIATE_TEST_SUITE_P(, RuntimeWaysOutStallSignal,
                         ::testing::Values(stall_signal{"SIGTERM", SIGTERM, false},
                                           stall_signal{"SIGHUP", SIGHUP, true},
                                           stall_signal{"SIGINT", SIGINT, false},
                                           stall_signal{"SIGQUIT", SIGQUIT, false}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace

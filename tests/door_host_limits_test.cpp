// SPDX-License-Identifier: MIT
// The door host's times and caps: the login time shared by both prompts,
// the menu's idle time, and the caps on callers counted over every kind and
// every process, with the callers they refuse in the caller log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/door_recipe.h"

namespace {

using namespace door_recipe;

struct limits_board : ::testing::Test, host_board {
    int port = free_port();
    std::vector<std::string> options(const std::vector<std::string>& more) const { return host_options(2, more); }
};

using DoorHostLimits = limits_board;

// The city prompt has what the name prompt left of the login time, not a
// time of its own; the menu logs an idle caller off after its own time.
TEST_F(DoorHostLimits, TheCityPromptSharesTheLoginTimeAndTheMenuHasItsIdleTime) {
    front_end host(port, options({"--login-seconds", "2", "--menu-idle-seconds", "1"}), work.file("listener.log"));
    caller slow(port);
    ASSERT_TRUE(slow.read_until("Your name: "));
    const auto start = steady::now();
    ::usleep(1500000);
    slow.send("Ann\r\n");
    ASSERT_TRUE(slow.read_until("Your city: "));
    EXPECT_TRUE(slow.closed(3000)) << slow.seen;
    EXPECT_NE(slow.seen.find("No answer in time: goodbye."), std::string::npos) << slow.seen;
    EXPECT_LT(milliseconds_since(start), 2600) << "the city prompt got a login time of its own";

    caller idle(port);
    ASSERT_TRUE(idle.log_on("Bob", "Bern", 1)) << idle.seen;
    ASSERT_TRUE(idle.read_until("Your choice: "));
    const auto at_menu = steady::now();
    EXPECT_TRUE(idle.closed(3000));
    EXPECT_GE(milliseconds_since(at_menu), 900);
    EXPECT_NE(idle.seen.find("Idle too long: goodbye."), std::string::npos) << idle.seen;
    EXPECT_TRUE(eventually([&] { return count_of(file_text(calls), "\n") == 2; })) << file_text(calls);
    EXPECT_NE(file_text(calls).find("name=\"Ann\" city=\"\" peer=127.0.0.1:"), std::string::npos) << file_text(calls);
    EXPECT_NE(file_text(calls).find(" end=login-timeout via=telnet\n"), std::string::npos) << file_text(calls);
    EXPECT_NE(file_text(calls).find("name=\"Bob\" city=\"Bern\""), std::string::npos);
    EXPECT_NE(file_text(calls).find(" end=idle via=telnet\n"), std::string::npos) << file_text(calls);
}

// A caller on a terminal (as sshd starts the host) and the listener's
// callers share the caps, and each refused caller has its line in the
// caller log.
TEST_F(DoorHostLimits, TheCapsCountCallersOfEveryKindInEveryProcess) {
    front_end host(port, options({"--max-callers", "2", "--per-address", "1"}), work.file("listener.log"));
    runtime_test::pty_session by_ssh(host_program, options({"--max-callers", "2"}),
                                     {{"SSH_CONNECTION", "192.0.2.9 40000 127.0.0.1 22"}});
    ASSERT_TRUE(by_ssh.read_until("Your name: ")) << by_ssh.output;
    caller first(port, "127.0.0.2");
    ASSERT_TRUE(first.read_until("Your name: ")) << first.seen;
    // Both on: the board is full for a third, whatever way it comes.
    caller third(port, "127.0.0.3");
    EXPECT_TRUE(third.closed()) << third.seen;
    EXPECT_EQ(third.seen, "\r\nThe board is full: please call again later.\r\n");
    EXPECT_TRUE(eventually([&] { return file_text(calls).find("end=refused:full via=telnet\n") != std::string::npos; }))
        << file_text(calls);
    // The terminal's caller leaves: a second caller from 127.0.0.2 is one
    // too many from there.
    by_ssh.send("\r\r\r");
    ASSERT_TRUE(by_ssh.wait_end());
    caller second(port, "127.0.0.2");
    EXPECT_TRUE(second.closed()) << second.seen;
    EXPECT_EQ(second.seen, "\r\nThe board is full: please call again later.\r\n");
    caller other(port, "127.0.0.4");
    EXPECT_TRUE(other.read_until("Your name: ")) << other.seen;
    EXPECT_TRUE(eventually([&] { return file_text(calls).find("end=refused:per-address via=telnet\n") != std::string::npos; }))
        << file_text(calls);
    EXPECT_NE(file_text(calls).find("node=- name=\"\" city=\"\" peer=127.0.0.3:"), std::string::npos) << file_text(calls);
}

}  // namespace

namespace {

using namespace door_recipe;

// The logs' directories: made by the listener before it says it listens
// (mode 0750), or the listener ends at once with the reason and status 2,
// never saying it listens.
TEST(DoorHostLogDirectories, MadeBeforeListeningOrRefusedWithTheReason) {
    host_board board;
    const int port = free_port();
    const std::string made = board.work.file("new/logs");
    {
        front_end host(port, board.host_options(1, {"--door-log", made + "/doors.log", "--run-log", made + "/runs.log"}),
                       board.work.file("listener.log"));
        ASSERT_NE(file_text(board.work.file("listener.log")).find("listening on"), std::string::npos)
            << file_text(board.work.file("listener.log"));
        struct stat st{};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    board.work.write("a-file", "");
    for (const char* option : {"--caller-log", "--door-log", "--run-log"}) {
        SCOPED_TRACE(option);
        auto r = runtime_test::run(host_program,
                                   {"--listen", "127.0.0.1:" + std::to_string(port), "--system", board.system.path,
                                    "--work", board.nodes, option, board.work.file("a-file/logs/x.log")},
                                   {}, "", 5000);
        EXPECT_TRUE(r.exited_with(2)) << r.err;
        EXPECT_NE(r.err.find("cannot make the "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("a-file/logs"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
        EXPECT_FALSE(accepts(port));
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// The door recipe of examples/: the front end and its node script,
// called by Debian's telnet client inside a terminal emulator (tmux). Two
// callers on two nodes see each other on the board; a caller who hangs up
// frees the node within a second (record cleared, activity file gone) and
// the next caller gets it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/door_recipe.h"
#include "tests/runtime_process.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::first_program;
using runtime_test::milliseconds_since;
using runtime_test::shown_row;
using runtime_test::steady;
using runtime_test::temp_dir;
using runtime_test::tmux_screen;
using door_recipe::accepts;
using door_recipe::examples;
using door_recipe::free_port;
using door_recipe::record_of;

// The front end in a process group of its own: it and its node scripts
// end together.
struct front_end {
    pid_t pid = -1;
    front_end(const std::vector<std::string>& arguments) {
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            runtime_test::exec_child(door_recipe::host_program, arguments, {}, "");
        }
        ::setpgid(pid, pid);
    }
    ~front_end() {
        ::kill(-pid, SIGTERM);
        int status = 0;
        if (!runtime_test::wait_for(pid, status, 5000)) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        // The node scripts of the group clear their nodes before they end.
        for (int i = 0; i < 250 && ::kill(-pid, 0) == 0; ++i) ::usleep(20000);
        ::kill(-pid, SIGKILL);
    }
};

bool shows(const tmux_screen& screen, const std::string& text, int timeout_ms = 10000) {
    auto start = steady::now();
    while (milliseconds_since(start) < timeout_ms) {
        for (const auto& line : screen.lines())
            if (line.find(text) != std::string::npos) return true;
        ::usleep(50000);
    }
    return false;
}

void type(const tmux_screen& screen, const std::string& text) {
    screen.command({"send-keys", "-t", "screen", "-l", text});
    screen.keys("Enter");
}

struct caller {
    std::unique_ptr<tmux_screen> screen;
    caller(const temp_dir& work, const std::string& id, const std::string& telnet, int port)
        : screen(std::make_unique<tmux_screen>(work.file(id + ".tmux"))) {
        screen->start(telnet + " 127.0.0.1 " + std::to_string(port) + "; exec sleep 600");
    }
    // Logs on with a name and a city; true when the host gave a node.
    bool log_on(const std::string& name, const std::string& city, int node) {
        if (!shows(*screen, "Your name:")) return false;
        type(*screen, name);
        if (!shows(*screen, "Your city:")) return false;
        type(*screen, city);
        return shows(*screen, "you are on node " + std::to_string(node) + ".");
    }
};

TEST(ExamplesDoorRecipe, TwoTelnetCallersSeeEachOtherAndAHangUpFreesTheNodeWithinASecond) {
    const std::string telnet = first_program({"/usr/bin/telnet", "/bin/telnet"});
    if (telnet.empty()) GTEST_SKIP() << "no telnet client here (Debian package telnet, which the Makefile installs)";
    temp_dir system;
    temp_dir work;
    const int port = free_port();
    ASSERT_GT(port, 0);
    front_end host({"--listen", "127.0.0.1:" + std::to_string(port), "--system", system.path, "--nodes", "3",
                    "--bin", QUENDRIX_BIN_DIR, "--work", work.file("nodes"), "--door-log", work.file("doors.log")});
    for (int i = 0; i < 200 && !accepts(port); ++i) ::usleep(20000);
    ASSERT_TRUE(accepts(port)) << "the front end listens";

    caller alice(work, "alice", telnet, port);
    ASSERT_TRUE(alice.log_on("Alice Smith", "Springfield", 1)) << testing::PrintToString(alice.screen->lines());
    caller bob(work, "bob", telnet, port);
    ASSERT_TRUE(bob.log_on("Bob Jones", "Oslo", 2)) << testing::PrintToString(bob.screen->lines());
    // ONLINE.PRO is padded to every node.
    EXPECT_EQ(system.read("ONLINE.PRO").size(), 3 * online_pro::record_size);
    EXPECT_EQ(record_of(system, 2), online_pro::record("Bob Jones", "Oslo"));

    // Both open the board: each sees the other.
    alice.screen->keys("1");
    ASSERT_TRUE(shows(*alice.screen, shown_row(2, "Bob Jones", "Oslo", "Browsing")))
        << testing::PrintToString(alice.screen->lines());
    bob.screen->keys("1");
    ASSERT_TRUE(shows(*bob.screen, shown_row(1, "Alice Smith", "Springfield", "Using Quendrix V2.11")))
        << testing::PrintToString(bob.screen->lines());
    ASSERT_TRUE(shows(*alice.screen, shown_row(2, "Bob Jones", "Oslo", "Using Quendrix V2.11")));
    EXPECT_TRUE(system.exists("QUENDRIX.2"));

    // Bob hangs up in the middle of the board: his client is gone.
    bob.screen.reset();
    auto hung_up = steady::now();
    while (milliseconds_since(hung_up) < 1000 &&
           (record_of(system, 2) != online_pro::empty_records(1) || system.exists("QUENDRIX.2")))
        ::usleep(10000);
    EXPECT_EQ(record_of(system, 2), online_pro::empty_records(1)) << "record 2 cleared within a second";
    EXPECT_FALSE(system.exists("QUENDRIX.2")) << "node 2's activity file removed within a second";
    EXPECT_TRUE(shows(*alice.screen, shown_row(2, "Waiting For A Call", "", ""), 5000));

    // The node is free again: the next caller gets it.
    caller carol(work, "carol", telnet, port);
    EXPECT_TRUE(carol.log_on("Carol King", "Bergen", 2)) << testing::PrintToString(carol.screen->lines());

    // Alice leaves the board, then says goodbye: her node is cleared too.
    alice.screen->keys("Enter");
    ASSERT_TRUE(shows(*alice.screen, "Your choice:"));
    alice.screen->keys("g");
    ASSERT_TRUE(shows(*alice.screen, "Goodbye."));
    auto left = steady::now();
    while (milliseconds_since(left) < 2000 && record_of(system, 1) != online_pro::empty_records(1)) ::usleep(10000);
    EXPECT_EQ(record_of(system, 1), online_pro::empty_records(1));
    EXPECT_FALSE(system.exists("QUENDRIX.1"));
}

}  // namespace

namespace {

// The README's serial case: a pair of pseudo-terminals from socat stands in
// for the cable, the host's end is descriptor 3 of the door (comm type 1),
// and the caller's end shows the board and takes the Enter that leaves it.
TEST(ExamplesSerialRecipe, BoardOverAPseudoTerminalPairAsCommTypeOne) {
    if (first_program({"/usr/bin/socat", "/bin/socat"}).empty()) GTEST_SKIP() << "socat is missing (Makefile TEST_PACKAGES)";
    temp_dir system;
    temp_dir work;
    system.write("ONLINE.PRO", online_pro::record("Lorna", "Tarnow"));
    const std::string script =
        "socat pty,raw,echo=0,link=" + work.file("bbs-line") + " pty,raw,echo=0,link=" + work.file("caller-line") +
        " & pair=$!\n"
        "trap 'kill $pair' EXIT\n"
        "for i in $(seq 100); do [ -e " + work.file("caller-line") + " ] && break; sleep 0.05; done\n"
        "exec 3<>" + work.file("bbs-line") + "\n"
        "printf '1\\r\\n3\\r\\n38400\\r\\nMy BBS\\r\\n1\\r\\nLorna\\r\\nlorna\\r\\n10\\r\\n60\\r\\n1\\r\\n1\\r\\n' >" +
        work.file("door32.sys") + "\n"
        "touch " + work.file("ready") + "\n"
        "QUENDRIX_SYSTEM_DIR=" + system.path + "/ QUENDRIX_DROPFILE=" + work.file("door32.sys") + " " +
        runtime_test::program("actview") + " 1\n"
        "echo door-exit=$?\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // the script and its socat, ended together below
        int out = ::open(work.file("script.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        runtime_test::exec_child("/bin/bash", {"-c", script}, {}, "");
    }
    ::setpgid(pid, pid);
    struct group_end {
        pid_t group;
        ~group_end() { ::kill(-group, SIGKILL); }
    } ends_all{pid};
    for (int i = 0; i < 200 && !work.exists("ready"); ++i) ::usleep(20000);
    int caller = ::open(work.file("caller-line").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(caller, 0) << work.read("script.out");
    std::string seen;
    auto start = steady::now();
    while (seen.find("Lorna") == std::string::npos && milliseconds_since(start) < 5000) {
        struct pollfd p{caller, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(caller, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("Lorna"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Press"), std::string::npos);
    ASSERT_EQ(::write(caller, "\r", 1), 1);
    int status = 0;
    bool ended = runtime_test::wait_for(pid, status, 5000);
    if (!ended) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
    ::close(caller);
    EXPECT_TRUE(ended);
    EXPECT_NE(work.read("script.out").find("door-exit=0"), std::string::npos) << work.read("script.out");
}

}  // namespace

namespace {

// make demo's call-in: the demo prints how to join below the board; a
// caller who gives a name and a city gets a call-in node and is on the
// demo's board within one refresh; leaving the board ends the front end
// and its node scripts with everything else.
TEST(ExamplesDemoCallIn, ACallerJoinsTheDemoBoardAndAllEndsWithTheBoard) {
    temp_dir tmp;
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    runtime_test::pty_session demo("/bin/bash",
                                   {std::string(QUENDRIX_SOURCE_DIR) + "/tools/demo.sh", std::string(QUENDRIX_BIN_DIR) + "/.."},
                                   {{"TMPDIR", tmp.path}, {"DEMO_TELNET", listen}});
    ASSERT_TRUE(demo.read_until("Sysop Demo", 20000)) << demo.output;
    ASSERT_TRUE(demo.read_until("Call in from another terminal: telnet 127.0.0.1 " + std::to_string(port), 5000))
        << demo.output;

    door_recipe::caller zed(port);
    ASSERT_GE(zed.fd, 0);
    ASSERT_TRUE(zed.read_until("Your name: ")) << zed.seen;
    zed.send("Zed Caller\r\n");
    ASSERT_TRUE(zed.read_until("Your city: ")) << zed.seen;
    zed.send("Nowhere\r\n");
    ASSERT_TRUE(zed.read_until("you are on node 9.")) << zed.seen;
    // Within one refresh (3 s: actview 2 draws every 3 seconds), with a
    // little room for the drawing.
    EXPECT_TRUE(demo.read_until("Zed Caller", 4000)) << demo.output;

    demo.send("\r");
    ASSERT_TRUE(demo.wait_end(10000));
    EXPECT_TRUE(WIFEXITED(demo.status) && WEXITSTATUS(demo.status) == 0) << demo.output;
    EXPECT_TRUE(tmp.names().empty());
    // The front end went with the board: the caller's line is closed.
    char byte;
    zed.read_until(std::string(1, '\0'), 2000);
    struct pollfd p{zed.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_LE(::read(zed.fd, &byte, 1), 0);
    for (const auto& line : runtime_test::command_lines_containing(tmp.path)) ADD_FAILURE() << "left running: " << line;
}

}  // namespace

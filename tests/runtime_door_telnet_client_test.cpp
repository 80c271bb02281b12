// SPDX-License-Identifier: MIT
// actview as a door on a loopback socket with a real telnet client at the
// far end, read through a terminal emulator (tmux): the board as the caller
// sees it, live, and a clean end on both sides when the caller presses Enter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"
#include "tests/online_pro.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::first_program;
using runtime_test::shown_row;
using runtime_test::temp_dir;
using runtime_test::tmux_screen;

struct listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~listener() {
        if (fd >= 0) ::close(fd);
    }
    // The caller's connection, inheritable by the door; -1 when none came.
    int accept_caller(int timeout_ms) const {
        struct pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return -1;
        return ::accept(fd, nullptr, nullptr);
    }
};

TEST(RuntimeDoorTelnetClient, BoardThroughARealClientThenACleanEndOnBothSides) {
    const std::string telnet = first_program({"/usr/bin/telnet", "/bin/telnet", "/usr/bin/inetutils-telnet"});
    if (telnet.empty()) GTEST_SKIP() << "no telnet client here (Debian package telnet, which the Makefile installs)";
    temp_dir dir;
    temp_dir work;
    tmux_screen screen(work.file("tmux.socket"));
    ASSERT_FALSE(screen.tmux.empty()) << "tmux is needed (a Debian package the Makefile installs)";

    dir.write("ONLINE.PRO", online_pro::record("Alice Smith", "Springfield") + online_pro::record("Bob Jones", "Oslo") + online_pro::record(""));
    dir.write("QUENDRIX.1", "Reading mail");

    listener board_port;
    ASSERT_GT(board_port.port, 0);
    ASSERT_TRUE(screen.start(telnet + " 127.0.0.1 " + std::to_string(board_port.port) +
                             "; echo telnet-exit=$?; exec sleep 600"));
    const int caller = board_port.accept_caller(10000);
    ASSERT_GE(caller, 0) << "the telnet client connected";

    // Bob on node 2 starts the board from the BBS's menu.
    work.write("DOOR32.SYS", door_test::door32("2", std::to_string(caller), "2"));
    door_test::door_process door(runtime_test::program("actview"), {"1"},
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                  {"QUENDRIX_DROPFILE", work.file("DOOR32.SYS")},
                                  {"QUENDRIX_NODES", "3"}});
    ::close(caller);  // the door holds the connection now

    ASSERT_TRUE(screen.wait_for_line(6, shown_row(3, "Waiting For A Call", "", "")))
        << testing::PrintToString(screen.lines());
    const std::vector<std::string> expected = runtime_test::board_lines({
        shown_row(1, "Alice Smith", "Springfield", "Reading mail"),
        shown_row(2, "Bob Jones", "Oslo", "Using Quendrix V2.11"),
        shown_row(3, "Waiting For A Call", "", ""),
    });
    std::vector<std::string> shown = screen.lines();
    for (std::size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(shown[row], expected[row]) << "row " << row + 1;
    for (std::size_t row = expected.size(); row < shown.size(); ++row)
        EXPECT_EQ(shown[row], "") << "row " << row + 1 << ": nothing else, no telnet bytes shown, no pop-up";

    // The board is live through the client.
    dir.write("QUENDRIX.1", "Chatting");
    EXPECT_TRUE(screen.wait_for_line(4, shown_row(1, "Alice Smith", "Springfield", "Chatting")));

    screen.keys("Enter");
    ASSERT_TRUE(door.wait_end(10000)) << "Enter from the client ends the board";
    EXPECT_TRUE(door.exited_with(0));
    EXPECT_EQ(door.out, "") << "nothing on the door's standard output";
    EXPECT_EQ(door.err, "");
    EXPECT_LT(door.processor_ms(), door.lifetime_ms / 2 + 100) << "the board waits on the line, it does not spin";

    // The client saw the connection close after the board cleared its screen.
    ASSERT_TRUE(screen.wait_for_line(0, "Connection closed by foreign host."))
        << testing::PrintToString(screen.lines());
    shown = screen.lines();
    EXPECT_EQ(shown[1].rfind("telnet-exit=", 0), 0u) << "telnet ended: " << shown[1];
    for (std::size_t row = 2; row < shown.size(); ++row) EXPECT_EQ(shown[row], "") << "cleared, row " << row + 1;
}

}  // namespace

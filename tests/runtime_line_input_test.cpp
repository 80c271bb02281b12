// SPDX-License-Identifier: MIT
// Input on the caller's line: read in blocks into a typed-ahead buffer of
// 256 bytes; when more has come in (a flood), all but the newest bytes are
// dropped, so a key typed after a flood acts at once; telnet commands in
// what is dropped still count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"
#include "tests/host_terminal.h"

namespace {

using runtime_test::temp_dir;

constexpr std::size_t typed_ahead = 256;

// The runtime's terminal with its input on a pipe or one end of a socket
// pair, the test at the other.
struct RuntimeLineInput : ::testing::TestWithParam<bool> {  // true: a socket
    int in[2] = {-1, -1};   // in[1] is written by the test
    int out[2] = {-1, -1};  // the terminal's output, read by nobody but the test
    bool open = false;

    void SetUp() override {
        if (GetParam()) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
        } else {
            ASSERT_EQ(::pipe(in), 0);
            ::fcntl(in[1], F_SETPIPE_SZ, 1 << 16);
        }
        ASSERT_EQ(::pipe(out), 0);
        runtime::settings s;
        s.local_console = false;
        runtime::pc_start(s);
        test_terminal().open(s, in[0], out[1]);
        open = true;
    }
    void TearDown() override {
        if (open) test_terminal().close();
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Every key that waits, after waiting up to a second for the first.
    std::string keys() {
        std::string k;
        if (!test_terminal().wait_input(1000)) return k;
        for (int b; (b = test_terminal().get_byte()) >= 0;) k += static_cast<char>(b);
        return k;
    }
};

TEST_P(RuntimeLineInput, TypingWithinTheBoundLosesNothing) {
    type("hello");
    EXPECT_EQ(keys(), "hello");
    const std::string paste(typed_ahead, 'p');
    type(paste);
    EXPECT_EQ(keys(), paste);
}

TEST_P(RuntimeLineInput, AfterAFloodTheNewestBytesWait) {
    type(std::string(5000, 'x') + "0123456789E");
    const std::string newest = std::string(typed_ahead - 11, 'x') + "0123456789E";
    EXPECT_EQ(keys(), newest) << "the newest 256 bytes, the last key among them";
    type("ok");
    EXPECT_EQ(keys(), "ok") << "what comes later is read as ever";
}

INSTANTIATE_TEST_SUITE_P(, RuntimeLineInput, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "socket" : "pipe"); });

// On a telnet line the commands in what a flood drops are still consumed
// and answered; the line's state runs on into what is kept.
TEST(RuntimeLineInputTelnet, CommandsInADroppedFloodAreAnswered) {
    door_test::line_pair line;
    line.local();
    runtime::settings s;
    s.door_comm = runtime::comm_type::telnet;
    s.local_console = false;
    runtime::pc_start(s);
    test_terminal().open(s, line.door, line.door);
    const std::string will_naws = "\xFF\xFB\x1F";
    const std::string dont_naws = "\xFF\xFE\x1F";
    line.send(will_naws + std::string(3000, 'x') + "\r");
    line.send(std::string(1, '\0') + "k");
    std::string k;
    ASSERT_TRUE(test_terminal().wait_input(1000));
    for (int b; (b = test_terminal().get_byte()) >= 0;) k += static_cast<char>(b);
    EXPECT_EQ(k, std::string(typed_ahead - 3, 'x') + "\rk") << "CR NUL is one Enter";
    test_terminal().flush();
    EXPECT_TRUE(line.read_until(dont_naws, 1000)) << testing::PrintToString(line.received);
    test_terminal().close();
}

// A telnet client floods the board over a real socket, then presses Enter:
// the board ends soon after, as it does without the flood.
TEST(RuntimeLineInputFlood, EnterAfterAFloodEndsTheBoard) {
    temp_dir dir;
    temp_dir door;
    dir.write("ONLINE.PRO", std::string(64, '\0'));
    door_test::line_pair line;
    line.tcp();
    door.write("DOOR32.SYS", door_test::door32("2", line.handle(), "1"));
    door_test::door_process p(runtime_test::program("actview"), {"1"},
                              {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")},
                               {"QUENDRIX_NODES", "1"}});
    line.close_door();
    ASSERT_TRUE(line.read_until("To Exit Quendrix.")) << "the board came up";

    // The client's reader: the board goes on drawing meanwhile.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[4096];
        while (!stop) {
            struct pollfd pf{line.far, POLLIN, 0};
            if (::poll(&pf, 1, 50) > 0 && ::recv(line.far, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
        }
    });
    const std::string flood(1 << 16, 'x');
    std::size_t flooded = 0;
    auto start = runtime_test::steady::now();
    while (runtime_test::milliseconds_since(start) < 2000) {
        ssize_t n = ::send(line.far, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) flooded += static_cast<std::size_t>(n);
        else ::usleep(1000);
    }
    ASSERT_GT(flooded, std::size_t{1} << 20) << "a flood of megabytes";
    EXPECT_FALSE(p.wait_end(10)) << "a flood of x is no leaving key";

    const std::string enter = "\r";
    std::string rest = enter + std::string(1, '\0');
    while (!rest.empty()) {  // behind whatever the line still holds
        ssize_t n = ::send(line.far, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) rest.erase(0, static_cast<std::size_t>(n));
        else ::usleep(1000);
    }
    const bool ended = p.wait_end(5000);
    stop = true;
    reader.join();
    ASSERT_TRUE(ended) << "Enter after the flood ended the board";
    EXPECT_TRUE(p.exited_with(0));
    EXPECT_EQ(p.err, "");
}

}  // namespace

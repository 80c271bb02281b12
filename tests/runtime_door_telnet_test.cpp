// SPDX-License-Identifier: MIT
// The caller's line as a telnet socket, as bytes: the client's commands are
// consumed and answered, never delivered as keys; data sent has its FFh
// bytes doubled; a far end that goes away is carrier loss.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "host/host.h"
#include "runtime/pc/machine.h"
#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"
#include "tests/host_terminal.h"

namespace {

using door_test::door32;
using runtime_test::temp_dir;

// The runtime's terminal on one end of a socket pair; the test is the
// telnet client at the other.
struct RuntimeDoorTelnet : ::testing::Test {
    door_test::line_pair line;
    runtime::settings s;
    bool open = false;

    void SetUp() override {
        line.local();
        s.door_comm = runtime::comm_type::telnet;
        s.local_console = false;
        runtime::pc_start(s);
        test_terminal().open(s, line.door, line.door);
        open = true;
        ASSERT_EQ(sent(), "") << "no negotiation of its own: the session is the BBS host's";
    }
    void TearDown() override {
        if (open) test_terminal().close();
    }
    // The keys the terminal delivers now.
    std::string keys() {
        std::string k;
        for (int b; (b = test_terminal().get_byte()) >= 0;) k += static_cast<char>(b);
        return k;
    }
    // What the terminal sent to the client so far.
    std::string sent() {
        test_terminal().flush();
        std::string all;
        for (;;) {
            struct pollfd p{line.far, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            char buffer[4096];
            ssize_t n = ::read(line.far, buffer, sizeof buffer);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    void print(const std::string& bytes) { test_terminal().print(bytes.data(), bytes.size()); }
};

// ---- input -----------------------------------------------------------------------------

struct input_case {
    const char* what;
    std::vector<std::string> writes;  // each written on its own and read up before the next
    std::string keys;
    std::string answers;
};

void PrintTo(const input_case& c, std::ostream* os) { *os << c.what; }

class RuntimeDoorTelnetInput : public RuntimeDoorTelnet, public ::testing::WithParamInterface<input_case> {};

TEST_P(RuntimeDoorTelnetInput, KeysAndAnswers) {
    const input_case& c = GetParam();
    std::string got;
    for (const auto& w : c.writes) {
        line.send(w);
        got += keys();
    }
    EXPECT_EQ(got, c.keys) << c.what;
    EXPECT_EQ(sent(), c.answers) << c.what;
}

const std::string IAC = "\xFF";
const std::string DONT = IAC + "\xFE";
const std::string DO = IAC + "\xFD";
const std::string WONT = IAC + "\xFC";
const std::string WILL = IAC + "\xFB";
const std::string SB = IAC + "\xFA";
const std::string SE = IAC + "\xF0";
const std::string ECHO_ = "\x01";
const std::string SGA = "\x03";
const std::string TTYPE = "\x18";
const std::string NAWS = "\x1F";
const std::string NUL(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    , RuntimeDoorTelnetInput,
    ::testing::Values(
        input_case{"plain keys", {"ab"}, "ab", ""},
        input_case{"IAC IAC is a data FFh", {"a" + IAC + IAC + "b"}, "a\xFF" "b", ""},
        input_case{"IAC IAC split across reads", {"a" + IAC, IAC + "b"}, "a\xFF" "b", ""},
        input_case{"option split across reads", {IAC, "\xFB", NAWS + "k"}, "k", DONT + NAWS},
        input_case{"subnegotiation consumed", {SB + NAWS + NUL + "P" + NUL + "\x19" + SE + "z"}, "z", ""},
        input_case{"subnegotiation split, with IAC IAC inside",
                   {SB + TTYPE + NUL + "xt", "erm" + IAC, IAC + "!" + IAC, "\xF0" "q"}, "q", ""},
        input_case{"subnegotiation cut short by a command", {SB + TTYPE + "abc" + WILL + TTYPE + "k"}, "k",
                   DONT + TTYPE},
        input_case{"other commands consumed",
                   {IAC + "\xF1" + IAC + "\xF9" + IAC + "\xF6" + IAC + "\xF4" + IAC + "\xF2" + "x"}, "x", ""},
        input_case{"CR NUL is one Enter", {"\r" + NUL}, "\r", ""},
        input_case{"CR NUL split across reads", {"\r", NUL + "a"}, "\ra", ""},
        input_case{"CR LF is one Enter", {"\r\n\r\n"}, "\r\r", ""},
        input_case{"CR then a key", {"\rb"}, "\rb", ""},
        input_case{"LF alone stays", {"\n"}, "\n", ""},
        input_case{"echo and suppress go-ahead are agreed to",
                   {DO + ECHO_ + DO + SGA + WILL + SGA}, "", WILL + ECHO_ + WILL + SGA + DO + SGA},
        input_case{"a request for what is already agreed is not answered again",
                   {DO + ECHO_, DO + ECHO_, WILL + SGA, WILL + SGA}, "", WILL + ECHO_ + DO + SGA},
        input_case{"the client offering to echo is refused", {WILL + ECHO_}, "", DONT + ECHO_},
        input_case{"an option we do not do is refused", {DO + TTYPE + DO + NUL}, "",
                   WONT + TTYPE + WONT + NUL},
        input_case{"an option the client offers is refused", {WILL + TTYPE + WILL + NAWS}, "",
                   DONT + TTYPE + DONT + NAWS},
        input_case{"DONT and WONT of what is off are not answered", {DONT + ECHO_ + WONT + SGA}, "", ""},
        input_case{"echo asked for again after a refusal", {DONT + ECHO_, DO + ECHO_}, "", WILL + ECHO_},
        input_case{"echo turned off after agreement, once", {DO + ECHO_, DONT + ECHO_, DONT + ECHO_}, "",
                   WILL + ECHO_ + WONT + ECHO_},
        input_case{"client stops suppressing go-ahead, once", {WILL + SGA, WONT + SGA, WONT + SGA}, "",
                   DO + SGA + DONT + SGA},
        input_case{"a refused request asked again is refused again, and never looped on",
                   {DO + TTYPE, DO + TTYPE, WONT + TTYPE, DONT + TTYPE}, "", WONT + TTYPE + WONT + TTYPE},
        input_case{"WONT and DONT of what was never on are not answered", {WONT + TTYPE + DONT + NAWS}, "", ""},
        input_case{"keys between negotiations", {"a" + WILL + NAWS + "b", SB + NAWS + NUL + "P" + NUL + "\x19", SE + "c"},
                   "abc", DONT + NAWS}),
    [](const ::testing::TestParamInfo<input_case>& param) {
        std::string name;
        for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(RuntimeDoorTelnet, NegotiationIsNoKeyAndDoesNotEndAWait) {
    line.send(DO + ECHO_ + IAC + "\xF1" + WILL + NAWS);
    EXPECT_FALSE(test_terminal().byte_waiting());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(test_terminal().wait_input(80));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(70)) << "waited its time";
    EXPECT_EQ(sent(), WILL + ECHO_ + DONT + NAWS);

    // A key ends the wait on the door's line at once.
    line.send(SB + NAWS + NUL + "P" + NUL + "\x19" + SE + "k");
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_terminal().wait_input(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(test_terminal().byte_waiting());
    EXPECT_EQ(test_terminal().get_byte(), 'k');
    EXPECT_FALSE(test_terminal().byte_waiting());
}

// ---- output ---------------------------------------------------------------------------

TEST_F(RuntimeDoorTelnet, DataFFhIsDoubled) {
    test_terminal().close();
    s.terminal_charset = runtime::charset::cp437;  // code page 437 glyphs go out as their bytes
    test_terminal().open(s, line.door, line.door);
    ASSERT_EQ(sent(), "");
    print("a\xFF" "b\xFF\xFF");
    EXPECT_EQ(sent(), "a\xFF\xFF" "b\xFF\xFF\xFF\xFF");
    print("\x0A\xFF");
    EXPECT_EQ(sent(), "\r\n\xFF\xFF") << "new lines stay CR LF";
}

// A client that stays connected but takes nothing must not hold the door
// for ever: once the line has taken no byte for the stall limit, the caller
// counts as gone and the plug-in ends with status 0.
TEST_F(RuntimeDoorTelnet, ClientThatTakesNothingIsCarrierLoss) {
    int small = 4096;
    ::setsockopt(line.door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(line.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EXIT(
        {
            // Through the real host's services, as a plug-in reaches the line.
            runtime::build_host(s);
            test_terminal().set_stall_limit(300);
            const std::string rows(2000, 'x');
            for (int i = 0; i < 200; ++i) {
                host::print("%s", rows.c_str());
                host::key_waiting();  // a poll sends what is gathered
            }
            std::_Exit(3);  // never reached: the line stalled long before
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeDoorTelnet, Utf8OutputHoldsNoFFh) {
    print("\xFF\x0A");
    EXPECT_EQ(sent(), "\xC2\xA0\r\n");
}

// A bare CR is sent as CR NUL, as a telnet line wants it, also when the
// next byte goes out in a later write.
TEST_F(RuntimeDoorTelnet, BareCrOfAShownFileIsFollowedByNul) {
    test_terminal().file_begin(false);
    test_terminal().file_bytes("a\rb\r\nc\r", 7);
    EXPECT_EQ(sent(), "a\r" + NUL + "b\r\nc\r");
    test_terminal().file_bytes("d", 1);
    test_terminal().file_end();
    EXPECT_EQ(sent(), NUL + "d");
}

// ---- the real executables over a telnet line ---------------------------------------------

struct RuntimeDoorTelnetProgram : ::testing::Test {
    temp_dir dir;
    temp_dir door;
    door_test::line_pair line;

    // A drop file naming the door end of `of` as the telnet line.
    runtime_test::environment env(const door_test::line_pair& of) {
        door.write("DOOR32.SYS", door32("2", of.handle(), "3"));
        return {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")},
                {"QUENDRIX_NODES", "3"}, {"QUENDRIX_MULTITASKER", "none"}};
    }
};

TEST_F(RuntimeDoorTelnetProgram, HoldEndsOnTheClientsEnterAmidNegotiation) {
    line.local();
    door_test::door_process p(runtime_test::program("actset"), {}, env(line));
    line.close_door();
    const std::string usage = "\x1b[0;37;40m\x1b[2J\x1b[H\x1b[2;1H\x1b[0;1;34;40m Sorry Needs A Parameter !!";
    ASSERT_TRUE(line.read_until(usage)) << testing::PrintToString(line.received);
    line.send(DO + ECHO_ + WILL + NAWS + SB + NAWS + NUL + "P" + NUL + "\x19" + SE + "x " + IAC + IAC);
    EXPECT_FALSE(line.read_until("\x1b[0m", 300)) << "only Enter goes on";
    line.send("\r" + NUL);
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(p.exited_with(0));
    EXPECT_TRUE(line.read_to_end());
    EXPECT_EQ(line.received, usage + WILL + ECHO_ + DONT + NAWS + "\x1b[0m") << "no echo of the keys";
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
}

// The BBS host keeps the line and goes on with it after the door: the
// second half of the Enter that ended the door is not left to it as a key,
// anything typed after it is.
TEST_F(RuntimeDoorTelnetProgram, HostGetsTheLineBackWithoutTheRestOfTheEnter) {
    const struct {
        std::string typed;
        std::string left;
    } cases[] = {{"\r" + NUL, ""}, {"\r\n", ""}, {"\rx", "x"}, {"\r" + NUL + "\n", "\n"}};
    for (const auto& c : cases) {
        door_test::line_pair host_line;
        host_line.local();
        door_test::door_process p(runtime_test::program("actset"), {}, env(host_line));
        ASSERT_TRUE(host_line.read_until("Sorry Needs A Parameter"));
        host_line.send(c.typed);
        ASSERT_TRUE(p.wait_end());
        EXPECT_TRUE(p.exited_with(0));
        std::string left;
        char buffer[16];
        ssize_t n;
        while ((n = ::recv(host_line.door, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            left.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(left, c.left) << testing::PrintToString(c.typed);
    }
}

struct far_end_case {
    const char* what;
    bool tcp;
    bool reset;  // the far end resets the connection instead of closing it
    bool viewer;  // actview in its refresh loop, else actset holding its usage message
};

void PrintTo(const far_end_case& c, std::ostream* os) { *os << c.what; }

class RuntimeDoorCarrierLoss : public RuntimeDoorTelnetProgram, public ::testing::WithParamInterface<far_end_case> {};

TEST_P(RuntimeDoorCarrierLoss, FarEndGoneEndsThePluginWithStatusZero) {
    const far_end_case& c = GetParam();
    if (c.tcp) line.tcp();
    else line.local();
    std::string online(64 * 3, '\0');
    online.replace(0, 5, "Alice");
    dir.write("ONLINE.PRO", online);
    door_test::door_process p(runtime_test::program(c.viewer ? "actview" : "actset"),
                              c.viewer ? std::vector<std::string>{"1"} : std::vector<std::string>{}, env(line));
    line.close_door();
    ASSERT_TRUE(line.read_until(c.viewer ? "Waiting For A Call" : "Sorry Needs A Parameter")) << c.what << testing::PrintToString(line.received);
    if (c.reset) {
        struct linger l{1, 0};
        ::setsockopt(line.far, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    line.close_far();
    ASSERT_TRUE(p.wait_end(5000)) << c.what << ": the plug-in ended";
    EXPECT_TRUE(p.exited_with(0)) << c.what;
    EXPECT_EQ(p.err, "") << c.what;
    EXPECT_EQ(p.out, "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(, RuntimeDoorCarrierLoss,
                         ::testing::Values(far_end_case{"closed_in_a_hold", false, false, false},
                                           far_end_case{"closed_over_tcp_in_a_hold", true, false, false},
                                           far_end_case{"reset_over_tcp_in_a_hold", true, true, false},
                                           far_end_case{"closed_while_the_board_waits", false, false, true},
                                           far_end_case{"reset_over_tcp_while_the_board_waits", true, true, true}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace

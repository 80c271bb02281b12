// SPDX-License-Identifier: MIT
// Each caller's terminal in the door host: what a telnet client tells of
// it (type, size, character set) and what the doors make of that, for
// callers of different terminals on the board at the same time.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "door_host/telnet_line.h"
#include "tests/board_layout.h"
#include "tests/door_recipe.h"
#include "tests/terminal_screen.h"

namespace {

using namespace door_recipe;

// Telnet's command bytes and the three options these tests speak of, kept as strings so that they
// join with +. They have to stand above the strings built from them further down, since globals of
// one source file are initialised in the order they are written.
const std::string iac = "\xff";
const std::string will = "\xfb";
const std::string sb = "\xfa";
const std::string se = "\xf0";
const std::string ttype = "\x18";
const std::string naws = "\x1f";
const std::string charset = "\x2a";

// The data goes in as it is: a 0xff byte in it would have to be doubled by whoever passes it,
// because telnet reads a single one as the start of a command.
std::string subnegotiation(const std::string& option, const std::string& data) {
    return iac + sb + option + data + iac + se;
}

// ---- the negotiation ----------------------------------------------------------------

struct client_case {
    const char* what;
    std::string sends;
    // The codec's own name for the set, "cp437" or "utf8", whatever spelling the client used;
    // empty when neither an agreement nor the type settles it.
    std::string charset;  // what the doors are told
    bool text_only;
    std::string type;
    std::string answer_has;  // in the host's answers; empty: nothing asked of it
};

// GoogleTest finds this by the parameter's namespace and prints the case's description; without it
// a failure would show the struct as raw bytes.
void PrintTo(const client_case& c, std::ostream* os) { *os << c.what; }

class DoorHostTerminal : public ::testing::TestWithParam<client_case> {};

// Drives the codec with strings alone, no socket: start() writes the host's opening requests to
// wire, then receive() takes the client's bytes and splits them into the caller's data and the
// host's answers.
TEST_P(DoorHostTerminal, WhatTheClientSaysOfItsTerminal) {
    const client_case& c = GetParam();
    door_host::telnet_codec codec;
    std::string wire;
    codec.start(wire);
    // The host asks for the type, the size and a character set.
    EXPECT_NE(wire.find(iac + "\xfd" + ttype), std::string::npos);
    EXPECT_NE(wire.find(iac + "\xfd" + naws), std::string::npos);
    EXPECT_NE(wire.find(iac + "\xfd" + charset), std::string::npos);
    // Emptied so that the search for answer_has below sees what receive() answered and not the
    // opening requests.
    wire.clear();
    std::string data;
    // A case's whole conversation arrives in one call, so the codec has to work through several
    // commands in one buffer and in their order.
    codec.receive(c.sends.data(), c.sends.size(), data, wire);
    EXPECT_EQ(data, "") << "nothing of the negotiation is the caller's data";
    EXPECT_EQ(codec.facts().charset, c.charset);
    EXPECT_EQ(codec.facts().text_only, c.text_only);
    EXPECT_EQ(codec.facts().terminal_type, c.type);
    if (!c.answer_has.empty()) {
        EXPECT_NE(wire.find(c.answer_has), std::string::npos) << testing::PrintToString(wire);
    }
}

const std::string will_ttype = iac + will + ttype;
const std::string ttype_send = subnegotiation(ttype, "\x01");
// IS is a zero byte, made with std::string(1, '\0') because a "\0" literal would be taken as an
// empty C string and the byte would be lost.
std::string ttype_is(const std::string& name) { return will_ttype + subnegotiation(ttype, std::string(1, '\0') + name); }
const std::string will_charset = iac + will + charset;

// Tests are named by index since the descriptions hold blanks and punctuation that a test name may
// not have; a case put in the middle renumbers those after it. In the charset data the first byte
// is 1 for a request, 2 for accepted and 3 for rejected, and the byte after a request's 1 is the
// separator of its list, here ';' or a blank. So ";KOI8-R;IBM437;UTF-8" passes over KOI8-R and is
// answered with IBM437 in the client's spelling. In the 40-character case the escape byte is
// dropped first: "[2J" and 37 of the 50 A's remain.
INSTANTIATE_TEST_SUITE_P(
    , DoorHostTerminal,
    ::testing::Values(
        client_case{"a client that says nothing (Linux telnet, PuTTY)", "", "", false, "", ""},
        client_case{"a BBS terminal by its type", ttype_is("SYNCTERM"), "cp437", false, "SYNCTERM", ttype_send},
        client_case{"a type in any case", ttype_is("ansi-bbs"), "cp437", false, "ansi-bbs", ttype_send},
        client_case{"a type the table lacks", ttype_is("xterm-256color"), "", false, "xterm-256color", ttype_send},
        client_case{"a line-mode client", ttype_is("TINTIN++"), "", true, "TINTIN++", ttype_send},
        client_case{"only the first type counts", ttype_is("XTERM") + subnegotiation(ttype, std::string(1, '\0') + "ANSI"),
                    "", false, "XTERM", ""},
        client_case{"a type with control bytes, cut to 40", ttype_is("\x1b[2J" + std::string(50, 'A')), "", false,
                    "[2J" + std::string(37, 'A'), ""},
        client_case{"code page 437 accepted from the host's offer",
                    will_charset + subnegotiation(charset, "\x02" "CP437"), "cp437", false, "",
                    subnegotiation(charset, "\x01;UTF-8;CP437")},
        client_case{"the client's own request: its first usable set",
                    will_charset + subnegotiation(charset, "\x01;KOI8-R;IBM437;UTF-8"), "cp437", false, "",
                    subnegotiation(charset, "\x02IBM437")},
        client_case{"the client's request with nothing usable", subnegotiation(charset, "\x01 KOI8-R ISO-8859-5"), "",
                    false, "", subnegotiation(charset, "\x03")},
        client_case{"an agreed set counts before the type",
                    will_charset + subnegotiation(charset, "\x02UTF-8") + ttype_is("SYNCTERM"), "utf8", false,
                    "SYNCTERM", ""}),
    [](const auto& param_info) { return "case" + std::to_string(param_info.index); });

TEST(DoorHostTerminalSize, NawsGivesColumnsAndRows) {
    door_host::telnet_codec codec;
    std::string wire, data;
    codec.start(wire);
    // 132 by 43, then resized to 80 by 24; a short one is passed over.
    const std::string sends = iac + will + naws + subnegotiation(naws, std::string("\x00\x84\x00\x2b", 4)) +
                              subnegotiation(naws, std::string("\x00\x50\x00\x18", 4)) +
                              subnegotiation(naws, std::string("\x00\x10", 2));
    // Each size is two 16-bit numbers, high byte first: 00 84 00 2b is 132 by 43. The strings are
    // given their length because a zero byte would otherwise end them.
    codec.receive(sends.data(), sends.size(), data, wire);
    // The last complete report stands: 0x0050 is 80 and 0x0018 is 24, and the two-byte report
    // after it changes neither.
    EXPECT_EQ(codec.facts().columns, 80);
    EXPECT_EQ(codec.facts().rows, 24);
}

// ---- callers of different terminals on one board -------------------------------------

struct DoorHostCallers : ::testing::Test {
    temp_dir system;
    temp_dir work;
    int port = free_port();
    // The login time covers a caller's wait at both prompts. Where several callers connect first
    // and then log on in turn, the 30 seconds must also last the final one through the log-ons
    // before it.
    std::vector<std::string> options(int nodes) const {
        return {"--system", system.path, "--nodes", std::to_string(nodes), "--bin", QUENDRIX_BIN_DIR,
                "--work", work.file("nodes"), "--door-log", work.file("doors.log"), "--login-seconds", "30"};
    }
};

const std::string utf8_bar = "\xe2\x94\x80";  // U+2500, the board's rule in UTF-8
// 0xc4 is code page 437's horizontal line. In UTF-8 that byte begins a two-byte character and
// cannot follow itself, so a run of four cannot come from valid UTF-8 text.
const std::string cp437_bars = "\xc4\xc4\xc4\xc4";

// A UTF-8 client that says nothing of itself but its size, one that agrees
// on code page 437, and one whose terminal type wants it: each gets the
// board in its own character set, and the small screen is told so.
TEST_F(DoorHostCallers, EachCallerGetsItsOwnCharacterSet) {
    front_end host(port, options(3), work.file("host.log"));
    // All three are connected before the first logs on, so their negotiations are open side by
    // side and a setting shared between sessions would show.
    caller plain(port), agreeing(port), named(port);
    plain.send(iac + will + naws + subnegotiation(naws, std::string("\x00\x50\x00\x18", 4)));
    agreeing.send(will_charset);
    // The acceptance is an answer to the host's offer, so the offer has to be seen before it is
    // sent.
    ASSERT_TRUE(agreeing.read_until(subnegotiation(charset, "\x01;UTF-8;CP437"))) << agreeing.seen;
    // The literal is split after \x02 because a hex escape takes every hex digit that follows, and
    // the C of CP437 is one.
    agreeing.send(subnegotiation(charset, "\x02" "CP437"));
    named.send(will_ttype);
    ASSERT_TRUE(named.read_until(ttype_send)) << named.seen;
    named.send(subnegotiation(ttype, std::string(1, '\0') + "SyncTERM"));

    // They log on one after another, since log_on expects a given node and the free nodes are
    // handed out from 1 upwards.
    int node = 1;
    for (caller* c : {&plain, &agreeing, &named}) {
        ASSERT_TRUE(c->log_on("Caller" + std::to_string(node), "Bern", node)) << c->seen;
        ++node;
    }
    EXPECT_NE(plain.seen.find("Your screen has 80 columns and 24 rows"), std::string::npos) << plain.seen;
    // This caller never sent a size, so there is nothing to warn it of.
    EXPECT_EQ(agreeing.seen.find("Your screen has"), std::string::npos);
    // Sending to all three before reading from any puts them on the board together.
    for (caller* c : {&plain, &agreeing, &named}) c->send("1\r\n");
    // The exit prompt shows that the board has been drawn; before that, the checks that a
    // character set is absent would pass on an empty screen.
    for (caller* c : {&plain, &agreeing, &named}) ASSERT_TRUE(c->read_until("To Exit Quendrix.", 10000)) << c->seen;

    EXPECT_NE(plain.seen.find(utf8_bar + utf8_bar), std::string::npos);
    EXPECT_EQ(plain.seen.find(cp437_bars), std::string::npos);
    for (caller* c : {&agreeing, &named}) {
        EXPECT_NE(c->seen.find(cp437_bars), std::string::npos) << testing::PrintToString(c->seen);
        EXPECT_EQ(c->seen.find(utf8_bar), std::string::npos);
    }
    for (caller* c : {&plain, &agreeing, &named}) c->send("\r\n");
}

// An ssh caller (the host on a terminal, as sshd starts it) whose terminal
// has 24 rows is told so, and gets UTF-8 whatever LANG says.
TEST_F(DoorHostCallers, SshCallerIsToldOfASmallScreenAndGetsUtf8) {
    std::vector<std::string> arguments = options(1);
    // The C locale in both variables means that the UTF-8 rules looked for below cannot come from
    // the environment's locale.
    runtime_test::pty_session ssh(host_program, arguments,
                                  {{"LANG", "C"}, {"LC_ALL", "C"}, {"SSH_CONNECTION", "127.0.0.1 40000 127.0.0.1 22"}});
    struct winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    // A size set on the master side is what the host reads on its own side of the terminal. It is
    // set before anything is typed, ahead of the log-on that leads to the message about the
    // screen.
    ASSERT_EQ(::ioctl(ssh.master, TIOCSWINSZ, &size), 0);
    ASSERT_TRUE(ssh.read_until("Your name: ")) << ssh.output;
    ssh.send("Ann\r");
    ASSERT_TRUE(ssh.read_until("Your city: ")) << ssh.output;
    ssh.send("Oslo\r");
    ASSERT_TRUE(ssh.read_until("Your choice: ")) << ssh.output;
    EXPECT_NE(ssh.output.find("Your screen has 80 columns and 24 rows"), std::string::npos) << ssh.output;
    // The key goes without Enter: on a terminal the menu takes one key, and a carriage return
    // after it would leave the board again.
    ssh.send("1");
    ASSERT_TRUE(ssh.read_until("To Exit Quendrix.", 10000)) << ssh.output;
    EXPECT_NE(ssh.output.find(utf8_bar + utf8_bar), std::string::npos);
    // Enter leaves the board: the menu comes again.
    const std::size_t on_board = ssh.output.size();
    ssh.send("\r");
    ASSERT_TRUE(eventually([&] {
        // Waits for a NUL that is not expected, merely to gather up to 50 ms of output on each
        // round; the search then starts at on_board because the first menu's prompt is already in
        // the output.
        ssh.read_until(std::string(1, '\0'), 50);
        return ssh.output.find("Your choice: ", on_board) != std::string::npos;
    }));
    ssh.send("G");
    EXPECT_TRUE(ssh.read_until("Goodbye."));
}

// The board read by a line-mode client, tintin++ (it names itself as a
// terminal type), line by line as it shows it; and the bytes a dumb
// terminal gets on the same board hold no escape.
TEST_F(DoorHostCallers, LineModeClientReadsTheBoardLineByLine) {
    const std::string tintin = runtime_test::first_program({"/usr/games/tt++", "/usr/bin/tt++"});
    if (tintin.empty()) GTEST_SKIP() << "tintin++ is missing (Makefile TEST_PACKAGES)";
    front_end host(port, options(2), work.file("host.log"));
    runtime_test::tmux_screen screen(work.file("tmux"));
    // The sleep keeps the tmux pane open should the client end, so that its last lines can still
    // be read.
    ASSERT_TRUE(screen.start(tintin + " -G -e '#session bbs 127.0.0.1 " + std::to_string(port) + "'; exec sleep 600"));
    // Polls the screen for up to 10 seconds and returns the whole first line holding the text, or
    // an empty string when none turns up, which is why the callers compare with "".
    auto line_with = [&](const std::string& text) {
        std::string found;
        eventually([&] {
            for (const auto& l : screen.lines())
                if (l.find(text) != std::string::npos) {
                    found = l;
                    return true;
                }
            return false;
        }, 10000);
        return found;
    };
    ASSERT_NE(line_with("Your name:"), "") << testing::PrintToString(screen.lines());
    for (const char* line : {"Ann", "Oslo"}) {
        // With -l tmux types the text literally instead of looking it up as a key name; Enter is
        // such a name and goes separately. The pause after it gives the next prompt time to come.
        screen.command({"send-keys", "-t", "screen", "-l", line});
        screen.keys("Enter");
        ::usleep(300000);
    }
    ASSERT_NE(line_with("you are on node 1."), "") << testing::PrintToString(screen.lines());
    // Connects once Ann has node 1, so that the log-on below can count on node 2.
    caller dumb(port);
    dumb.send(will_ttype);
    ASSERT_TRUE(dumb.read_until(ttype_send)) << dumb.seen;
    dumb.send(subnegotiation(ttype, std::string(1, '\0') + "DUMB"));
    ASSERT_TRUE(dumb.log_on("Bo", "Graz", 2)) << dumb.seen;

    screen.command({"send-keys", "-t", "screen", "-l", "1"});
    screen.keys("Enter");
    // Marks where the log-on and the menu end, so that the search for escapes covers what came
    // after the choice.
    const std::size_t before_board = dumb.seen.size();
    dumb.send("1\r\n");
    ASSERT_TRUE(dumb.read_until("To Exit Quendrix.", 10000)) << dumb.seen;

    // Each line in the board's columns.
    auto column = [](const std::string& line, const board_layout::column& c) {
        // A line that ends before the column gives an empty text. One of blanks alone does too:
        // find_last_not_of returns npos, npos + 1 is 0, and the erase takes everything.
        std::string text = line.size() > c.offset() ? line.substr(c.offset(), c.width) : "";
        text.erase(text.find_last_not_of(' ') + 1);
        text.erase(0, text.find_first_not_of(' '));
        return text;
    };
    const std::string heading = line_with("Calling From");
    ASSERT_NE(heading, "") << testing::PrintToString(screen.lines());
    EXPECT_EQ(column(heading, board_layout::node), "Node");
    EXPECT_EQ(column(heading, board_layout::name), "User Name");
    EXPECT_EQ(column(heading, board_layout::city), "Calling From");
    EXPECT_EQ(column(heading, board_layout::status), "Current Status");
    // The node number with its padding is part of the search, so that the greeting and the echoed
    // name, which hold "Ann" too, do not match.
    const std::string ann = line_with("   1  Ann");
    EXPECT_EQ(column(ann, board_layout::node) + "|" + column(ann, board_layout::name) + "|" +
                  column(ann, board_layout::city) + "|" + column(ann, board_layout::status),
              "1|Ann|Oslo|Using Quendrix V2.11")
        << testing::PrintToString(screen.lines());
    // This client gets the rule in plain hyphens, not in the line-drawing characters the other
    // callers see.
    EXPECT_NE(line_with("----  ------"), "") << testing::PrintToString(screen.lines());
    EXPECT_NE(line_with("Press [Enter] To Exit Quendrix."), "");

    const std::string board = dumb.seen.substr(before_board);
    EXPECT_EQ(board.find('\x1b'), std::string::npos) << testing::PrintToString(board);
    EXPECT_NE(board.find("   2  Bo "), std::string::npos) << testing::PrintToString(board);
    screen.keys("Enter");
    dumb.send("\r\n");
}

}  // namespace

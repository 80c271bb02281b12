// SPDX-License-Identifier: MIT
// The caller's line as bytes: the host's output stream translated for an
// ANSI terminal, and mirrored onto the local screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/runtime_output_screen.h"
#include "tests/host_terminal.h"

namespace {

const std::string reset = "\x1b[0m";  // sent at the end once colours were changed

// SGR of the colour codes: 1 light blue, 2 light green, 3 light cyan, 4 light
// red, 5 light magenta, 6 yellow, 7 light gray; on black.
const std::string colour[8] = {"",
                               "\x1b[0;1;34;40m",
                               "\x1b[0;1;32;40m",
                               "\x1b[0;1;36;40m",
                               "\x1b[0;1;31;40m",
                               "\x1b[0;1;35;40m",
                               "\x1b[0;1;33;40m",
                               "\x1b[0;37;40m"};

// The terminal over two pipes: what it sends is read back, what the caller
// types is written in beforehand.
struct RuntimeTerminalOutput : ::testing::Test {
    // The terminal reads from input[0] and writes to output[1], while the test holds the opposite
    // ends. The -1 start values matter when SetUp fails halfway: TearDown still runs, and
    // close(-1) merely returns an error.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    runtime::settings s;
    bool open = false;

    // The read end of output is made non-blocking because its write end stays open during the
    // test. A blocking read would hang once the pipe was empty, where this one returns -1 and ends
    // the loop in sent_now.
    void SetUp() override {
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        s.local_console = true;
    }
    // The terminal is closed before its descriptors, and only when the test has not already ended
    // the session through sent_at_end.
    void TearDown() override {
        if (open) test_terminal().close();
        for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
    }
    // The settings must be filled in before pc_start and open, since both are handed s.
    void start(runtime::charset c = runtime::charset::utf8, bool console = true) {
        s.terminal_charset = c;
        s.local_console = console;
        runtime::pc_start(s);
        test_terminal().open(s, input[0], output[1]);
        open = true;
    }
    // The bytes stay in the pipe until the terminal reads them, so a test can type first and then
    // make the call that needs them. A failed assertion here leaves this helper but not the test
    // that called it.
    void type(const std::string& bytes) {
        ASSERT_EQ(::write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The length is passed along with the pointer, so a printed string may contain zero bytes.
    void print(const std::string& bytes) { test_terminal().print(bytes.data(), bytes.size()); }
    // Everything sent so far, the end of the session included.
    std::string sent_at_end() {
        // Closing comes first so that the closing colour reset is part of the result. Clearing
        // open keeps TearDown from closing a second time.
        test_terminal().close();
        open = false;
        return sent_now();
    }
    // Flushes, then reads until the pipe is empty. What is read is gone from the pipe, so a second
    // call returns just the bytes sent since the first.
    std::string sent_now() {
        test_terminal().flush();
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    // Column and row count from 0 here, whereas go_to counts from 1: text printed after go_to(7,
    // 3) starts at cell(6, 2).
    const pc::cell& cell(int column, int row) { return runtime::local_screen().cells[row][column]; }
};

// One row of the table: the bytes printed and the exact bytes expected at the end of the session.
// The text in what also becomes the test's name, so it must be unique and made of letters, digits
// and underscores.
struct translation {
    const char* what;
    std::string printed;
    std::string sent;
};

// GoogleTest finds this by overload and shows the short name for a parameter instead of dumping
// its strings.
void PrintTo(const translation& c, std::ostream* os) { *os << c.what; }

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class RuntimeTerminalTranslation : public RuntimeTerminalOutput, public ::testing::WithParamInterface<translation> {};

TEST_P(RuntimeTerminalTranslation, SendsExactlyTheseBytes) {
    start();
    print(GetParam().printed);
    EXPECT_EQ(sent_at_end(), GetParam().sent) << GetParam().what;
}

// Literals such as "\x01" "A" are split because a hex escape takes every hex digit that follows,
// and "\x01A" would be the single byte 0x1A. The last row gives its length, 7, because its text
// begins with a zero byte and would otherwise be empty.
INSTANTIATE_TEST_SUITE_P(
    , RuntimeTerminalTranslation,
    ::testing::Values(
        translation{"plain_text", "Reading", "Reading"},
        translation{"colour_1", "\x01" "A", colour[1] + "A" + reset},
        translation{"colour_2", "\x02" "A", colour[2] + "A" + reset},
        translation{"colour_3", "\x03" "A", colour[3] + "A" + reset},
        translation{"colour_4", "\x04" "A", colour[4] + "A" + reset},
        translation{"colour_5", "\x05" "A", colour[5] + "A" + reset},
        translation{"colour_6", "\x06" "A", colour[6] + "A" + reset},
        translation{"colour_7", "\x07" "A", colour[7] + "A" + reset},
        translation{"colour_in_force_sends_nothing", "\x01" "A\x01\x01" "B\x04\x04" "C\x01",
                    colour[1] + "A" + "B" + colour[4] + "C" + colour[1] + reset},
        // The first clear, before any colour, clears in the PC's start-up
        // colour (light gray on black), whatever the terminal's own is.
        translation{"clear_screen", "\x0C", colour[7] + "\x1b[2J\x1b[H" + reset},
        translation{"second_clear_sets_nothing", "\x0C\x0C", colour[7] + "\x1b[2J\x1b[H\x1b[2J\x1b[H" + reset},
        translation{"clear_after_a_colour_keeps_it", "\x04\x0C", colour[4] + "\x1b[2J\x1b[H" + reset},
        translation{"text_before_the_first_clear_is_as_it_was", "a\x0C", "a" + colour[7] + "\x1b[2J\x1b[H" + reset},
        translation{"new_line", "a\nb", "a\r\nb"},
        translation{"usage_message", "\x0C\x0A\x01 Sorry Needs A Parameter !!",
                    colour[7] + "\x1b[2J\x1b[H\r\n" + colour[1] + " Sorry Needs A Parameter !!" + reset},
        translation{"box_drawing", "\xC9\xCD\xBB\xC4\xB3", "\u2554\u2550\u2557\u2500\u2502"},
        translation{"letters_beyond_ascii", "\x81\x84\x94\xE1\xFF", "\u00FC\u00E4\u00F6\u00DF\u00A0"},
        translation{"escape_is_a_glyph", "\x1b[2J", "\u2190[2J"},
        translation{"other_controls_are_glyphs", std::string("\x00\x08\x0B\x0D\x0E\x1A\x7F", 7),
                    " \u25D8\u2642\u266A\u266B\u2192\u2302"}),
    [](const auto& p) { return std::string(p.param.what); });

// Bytes from 0x80 up pass unchanged, even 0x9B, while Escape, CR, backspace and DEL each become a
// question mark. Codes with a meaning of their own keep it: \x07 still selects colour 7 and the
// line feed still becomes CR LF.
TEST_F(RuntimeTerminalOutput, Cp437ModeSendsBytesRawButNeverAControl) {
    start(runtime::charset::cp437);
    print("\xC9\xCD\xBB" "\x1b[31m\x07" "A\x0D\x08\x7F\x9B\n");
    EXPECT_EQ(sent_at_end(), "\xC9\xCD\xBB" "?[31m" + colour[7] + "A???\x9B\r\n" + reset);
}

// The low four bits are the foreground, with 8 as the bright bit, the next three the background,
// and the top bit is blinking. PC and ANSI number colours differently: 0x1E has background 1,
// blue, which is sent as 44, and foreground 14, yellow, sent as 1;33. Each sequence begins with 0,
// so brightness and blinking from the previous attribute do not linger.
TEST_F(RuntimeTerminalOutput, SetColorTakesAPcAttribute) {
    start();
    test_terminal().set_attribute(0x1E);  // yellow on blue
    print("a");
    test_terminal().set_attribute(0x1E);  // in force: nothing
    test_terminal().set_attribute(0x8F);  // blinking white on black
    test_terminal().set_attribute(0x07);
    print("\x07" "b");  // colour 7 is light gray on black: in force already
    test_terminal().set_attribute(0x70);  // black on light gray
    EXPECT_EQ(sent_at_end(), "\x1b[0;1;33;44ma\x1b[0;1;5;37;40m\x1b[0;37;40mb\x1b[0;30;47m" + reset);
}

// The arguments are column, row, but the escape sequence carries row first: go_to(7, 12) gives
// 12;7. Values below 1 are raised to 1.
TEST_F(RuntimeTerminalOutput, GotoPlacesTheCursorRowThenColumn) {
    start();
    test_terminal().go_to(7, 12);
    test_terminal().go_to(80, 1);
    test_terminal().go_to(0, -4);  // nothing before the first cell
    EXPECT_EQ(sent_at_end(), "\x1b[12;7H\x1b[1;80H\x1b[1;1H");
}

// The tab is the hold code and is not itself sent. The keys have to be typed before print, which
// does not return until it has read an Enter; here it consumes x, y and CR and leaves Z.
TEST_F(RuntimeTerminalOutput, HoldSendsWhatCameBeforeAndWaitsForEnter) {
    start();
    type("xy\rZ");
    print("before\tafter");
    EXPECT_EQ(sent_now(), "beforeafter");
    EXPECT_EQ(test_terminal().get_byte(), 'Z') << "bytes before Enter are dropped, the ones after stay";
    EXPECT_EQ(test_terminal().get_byte(), -1);
}

TEST_F(RuntimeTerminalOutput, HoldTakesALineFeedAsEnterToo) {
    start();
    type("\nQ");
    print("\t");
    EXPECT_EQ(test_terminal().get_byte(), 'Q');
}

// An empty line gives -1 at once from get_byte, and byte_waiting looks without consuming, so
// asking twice gives the same answer.
TEST_F(RuntimeTerminalOutput, KeysAreNotWaitedFor) {
    start();
    EXPECT_EQ(test_terminal().get_byte(), -1);
    EXPECT_FALSE(test_terminal().byte_waiting());
    type("k");
    EXPECT_TRUE(test_terminal().byte_waiting());
    EXPECT_TRUE(test_terminal().byte_waiting()) << "looking takes no byte";
    EXPECT_EQ(test_terminal().get_byte(), 'k');
    EXPECT_FALSE(test_terminal().byte_waiting());
}

// The lower bound is 25 ms for a 30 ms wait, which leaves room for timer rounding. In the second
// half the byte is already there, so the 5000 ms limit must not be used up.
TEST_F(RuntimeTerminalOutput, WaitForInputEndsEarlyWhenAByteComes) {
    start();
    auto start_time = std::chrono::steady_clock::now();
    EXPECT_FALSE(test_terminal().wait_input(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(25));
    type("k");
    start_time = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_terminal().wait_input(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(1000));
}

TEST_F(RuntimeTerminalOutput, OutputIsSentBeforeAnyPoll) {
    start();
    print("\x01" "A");
    test_terminal().get_byte();
    std::string part;
    char buffer[64];
    // Reads the pipe directly instead of through sent_now, whose flush would send the output
    // itself and hide whether get_byte had done so.
    ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n > 0) part.assign(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(part, colour[1] + "A");
}

// ---- the local screen ------------------------------------------------------------------

TEST_F(RuntimeTerminalOutput, LocalScreenFollowsTextColoursAndMoves) {
    start();
    print("\x0C" "\x01" "J\x07" "e");
    test_terminal().go_to(7, 3);
    print("\x06" "Sam");
    EXPECT_EQ(cell(0, 0).character, 'J');
    EXPECT_EQ(cell(0, 0).attribute, 0x09);
    EXPECT_EQ(cell(1, 0).character, 'e');
    EXPECT_EQ(cell(1, 0).attribute, 0x07);
    EXPECT_EQ(cell(6, 2).character, 'S');
    EXPECT_EQ(cell(8, 2).attribute, 0x0E);
    // "Sam" starts in column 6 and fills 6, 7 and 8, so the cursor rests in column 9, counted from
    // 0.
    EXPECT_EQ(runtime::local_screen().cursor_column, 9);
    EXPECT_EQ(runtime::local_screen().cursor_row, 2);
}

// After 80 characters the wrap is still pending, so the line feed moves from row 0 to row 1 and no
// blank row appears. Of the 81 characters that follow, 80 fill row 1 and the last one wraps to the
// start of row 2.
TEST_F(RuntimeTerminalOutput, LocalScreenWrapsAtColumn80LikeTheTerminal) {
    start();
    print(std::string(80, '\xC4'));
    EXPECT_EQ(runtime::local_screen().cursor_row, 0) << "the last column waits for the next character";
    print("\n");
    EXPECT_EQ(runtime::local_screen().cursor_row, 1) << "one new line, not two";
    print(std::string(81, 'x'));
    EXPECT_EQ(cell(79, 1).character, 'x');
    EXPECT_EQ(cell(0, 2).character, 'x');
    EXPECT_EQ(cell(1, 2).character, ' ');
}

// Row 25 is index 24, the bottom. The line feed after "last" scrolls everything up by one, which
// puts "last" in row 23, leaves row 24 for "next" and drops "top".
TEST_F(RuntimeTerminalOutput, LocalScreenScrollsAtTheBottom) {
    start();
    print("top\n");
    test_terminal().go_to(1, 25);
    print("last\nnext");
    EXPECT_EQ(cell(0, 0).character, ' ') << "the top row went";
    EXPECT_EQ(cell(0, 23).character, 'l');
    EXPECT_EQ(cell(0, 24).character, 'n');
}

// The far corner is checked as well, because the clear has to give all cells the attribute in
// force, not just those that held text.
TEST_F(RuntimeTerminalOutput, ClearScreenBlanksTheLocalScreenInTheColourInForce) {
    start();
    print("text");
    test_terminal().set_attribute(0x1F);
    print("\x0C");
    EXPECT_EQ(cell(0, 0).character, ' ');
    EXPECT_EQ(cell(79, 24).attribute, 0x1F);
    EXPECT_EQ(runtime::local_screen().cursor_column, 0);
}

// The cell's position counts from 0, so (4, 2) is sent as 3;5. The caller's colour is sent again
// before the cursor is restored, and "y" then follows with no colour code of its own.
TEST_F(RuntimeTerminalOutput, ConsoleCellIsDrawnInPlaceAndTheCallersStateKept) {
    start();
    print("\x03" "x");
    test_terminal().show_console_cell(4, 2, pc::cell{0xC9, 0x4F});
    print("y");
    EXPECT_EQ(sent_at_end(),
              colour[3] + "x" + "\x1b" "7\x1b[3;5H\x1b[0;1;37;41m\u2554" + colour[3] + "\x1b" "8" + "y" + reset);
}

// A pop-up drawn cell by cell goes out as one run per row: one save, move and
// restore, a colour only where the attribute changes, before the caller's
// next output; the terminal shows what the cells sent one by one show.
TEST_F(RuntimeTerminalOutput, ConsoleCellsAlongARowGoOutAsOneRun) {
    start();
    print("\x03" "x");
    // Row 2 has three neighbouring cells with a colour change before the third. Row 3 has a gap at
    // column 5.
    const struct {
        int column, row;
        pc::cell c;
    } cells[] = {{4, 2, {0xC9, 0x1F}}, {5, 2, {0xCD, 0x1F}}, {6, 2, {0xBB, 0x4F}},
                 {4, 3, {0xBA, 0x1F}}, {6, 3, {0xBA, 0x1F}}};
    for (const auto& k : cells) test_terminal().show_console_cell(k.column, k.row, k.c);
    print("y");
    const std::string back = colour[3] + "\x1b" "8";
    const std::string sent = sent_at_end();
    // The gap in row 3 splits it into two runs, each with its own save, move and restore, as a
    // single run would have to write something into column 5, which was not drawn.
    EXPECT_EQ(sent, colour[3] + "x" +                                                                    //
                        "\x1b" "7\x1b[3;5H\x1b[0;1;37;44m\u2554\u2550\x1b[0;1;37;41m\u2557" + back +  //
                        "\x1b" "7\x1b[4;5H\x1b[0;1;37;44m\u2551" + back +                              //
                        "\x1b" "7\x1b[4;7H\x1b[0;1;37;44m\u2551" + back + "y" + reset);

    // Builds by hand the longer stream in which each cell has its own save, move, colour and
    // restore, as a reference for what the terminal should end up showing.
    std::string one_by_one = colour[3] + "x";
    const char* glyph[] = {"\u2554", "\u2550", "\u2557", "\u2551", "\u2551"};
    for (std::size_t i = 0; i < std::size(cells); ++i)
        one_by_one += "\x1b" "7\x1b[" + std::to_string(cells[i].row + 1) + ";" + std::to_string(cells[i].column + 1) +
                      "H" + (cells[i].c.attribute == 0x4F ? "\x1b[0;1;37;41m" : "\x1b[0;1;37;44m") + glyph[i] + back;
    one_by_one += "y" + reset;
    // The two streams differ in bytes, so they are compared by their effect: each is played into
    // its own emulated screen, and an empty list of differences means equal screens.
    output_test::emulated_screen runs, cells_alone;
    runs.feed(sent);
    cells_alone.feed(one_by_one);
    EXPECT_EQ(output_test::differences(runs, cells_alone), "");
}

// No colour has been sent yet, so there is none to repeat after the cell, and a plain reset takes
// its place. Column 80 is one past the last, 79, and sends nothing.
TEST_F(RuntimeTerminalOutput, ConsoleCellBeforeAnyColourPutsTheTerminalsOwnBack) {
    start();
    test_terminal().show_console_cell(0, 0, pc::cell{'A', 0x07});
    test_terminal().show_console_cell(80, 0, pc::cell{'B', 0x07});  // off the screen
    EXPECT_EQ(sent_at_end(), "\x1b" "7\x1b[1;1H\x1b[0;37;40mA\x1b[0m\x1b" "8" + reset);
}

// With local_console off the cell leaves no trace at all, not even the closing reset, since no
// colour was changed.
TEST_F(RuntimeTerminalOutput, ConsoleCellIsNotShownToARemoteCaller) {
    start(runtime::charset::utf8, false);
    test_terminal().show_console_cell(4, 2, pc::cell{0xC9, 0x4F});
    EXPECT_EQ(sent_at_end(), "");
}

// ---- files shown by a menu function ---------------------------------------------------------

void show(const std::string& bytes, bool ansi_art) {
    // The flag chooses the treatment of the bytes up to file_end: with ansi_art escape sequences
    // reach the terminal as they are, without it Escape is drawn as a glyph.
    test_terminal().file_begin(ansi_art);
    test_terminal().file_bytes(bytes.data(), bytes.size());
    test_terminal().file_end();
}

// A lone line feed gains a CR, but an existing CR LF is not doubled. The byte 0x1A ends the art,
// so the text after it is not sent, and 0xDB is still translated to a full block.
TEST_F(RuntimeTerminalOutput, AnsiArtReachesTheCallerWithItsNewLinesMadeCrLf) {
    start();
    show("\x1b[1;31mHi\nthere\r\n\xDB\x1a SAUCE00", true);
    EXPECT_EQ(sent_at_end(), "\x1b[1;31mHi\r\nthere\r\n\u2588" + reset);
}

// 5;10 is row 5, column 10, hence cell(9, 4). Y leaves the cursor in column 1, and moving right by
// 3 puts Z in column 4.
TEST_F(RuntimeTerminalOutput, AnsiArtIsFollowedOnTheLocalScreen) {
    start();
    show("\x1b[2J\x1b[5;10H\x1b[1;33;44mX\x1b[0m\x1b[2;1HY\x1b[3CZ", true);
    EXPECT_EQ(cell(9, 4).character, 'X');
    EXPECT_EQ(cell(9, 4).attribute, 0x1E);
    EXPECT_EQ(cell(0, 1).character, 'Y');
    EXPECT_EQ(cell(0, 1).attribute, 0x07);
    EXPECT_EQ(cell(4, 1).character, 'Z');
}

// The art may leave the terminal in another colour, so the colour remembered from before it no
// longer counts as in force, even though the same code is printed again.
TEST_F(RuntimeTerminalOutput, AfterAnsiArtTheNextColourCodeIsSentAgain) {
    start();
    print("\x01");
    show("\x1b[31mred", true);
    print("\x01" "A");
    EXPECT_EQ(sent_at_end(), colour[1] + "\x1b[31mred" + colour[1] + "A" + reset);
}

// In a file a tab is sent as a tab; printed through print it would hold and wait for Enter. No
// colour was changed, so no reset follows.
TEST_F(RuntimeTerminalOutput, PlainTextFileNeverDrivesTheTerminal) {
    start();
    show("Hi\x1b[2J\tend\n", false);
    EXPECT_EQ(sent_at_end(), "Hi\u2190[2J\tend\r\n");
}

// The pieces break inside a colour sequence and between CR and LF, so both states must survive
// from one file_bytes call to the next. Otherwise the sequence would be lost on the local screen,
// or the line feed would gain a second CR. The attribute 0x0C is light red, from 1;31.
TEST_F(RuntimeTerminalOutput, FileSplitAcrossPiecesIsTheSame) {
    start();
    test_terminal().file_begin(true);
    for (char c : std::string("\x1b[1;3")) test_terminal().file_bytes(&c, 1);
    test_terminal().file_bytes("1mA\r", 4);
    test_terminal().file_bytes("\nB", 2);
    test_terminal().file_end();
    EXPECT_EQ(sent_at_end(), "\x1b[1;31mA\r\nB" + reset);
    EXPECT_EQ(cell(0, 0).attribute, 0x0C);
}

}  // namespace

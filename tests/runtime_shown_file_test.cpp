// SPDX-License-Identifier: MIT
// Files that menu function 5 shows: ANSI art passes its text, CR, LF, tab,
// backspace and the CSI sequences of colours, cursor moves, erasing and
// cursor save and restore; every other escape sequence is consumed whole and
// never reaches the caller's terminal, whatever the file holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/runtime_door_process.h"
#include "tests/runtime_process.h"
#include "tests/host_terminal.h"

namespace {

using runtime_test::temp_dir;

const std::string ESC = "\x1b";
const std::string CSI = ESC + "[";
const std::string ST = ESC + "\\";
const std::string BEL = "\x07";
const std::string reset = "\x1b[0m";  // sent at the end, as after any ANSI art

// The terminal over two pipes; what it sends for a shown file is read back.
struct RuntimeShownFile : ::testing::Test {
    int output[2] = {-1, -1};
    int input[2] = {-1, -1};

    void SetUp() override {
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        ::fcntl(output[1], F_SETPIPE_SZ, 1 << 20);
    }
    void TearDown() override {
        for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
    }
    // The bytes sent for `file` given in pieces of `piece` bytes, the final
    // colour reset left off.
    std::string sent_for(const std::string& file, std::size_t piece, bool ansi_art = true) {
        runtime::settings s;
        s.local_console = false;
        runtime::pc_start(s);
        test_terminal().open(s, input[0], output[1]);
        test_terminal().file_begin(ansi_art);
        for (std::size_t at = 0; at < file.size(); at += piece)
            if (!test_terminal().file_bytes(file.data() + at, std::min(piece, file.size() - at))) break;
        test_terminal().file_end();
        test_terminal().close();
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        if (all.size() >= reset.size() && all.compare(all.size() - reset.size(), reset.size(), reset) == 0)
            all.resize(all.size() - reset.size());
        return all;
    }
};

struct filter_case {
    const char* what;
    std::string file;
    std::string sent;
    int dropped;  // the escape sequences of the file that are not sent
};

// ANSI art title files: what the filter sends of each, and how many of its
// sequences quendrix-who --check says are dropped.
const std::vector<filter_case>& art_cases() {
    static const std::vector<filter_case> cases = {
        // What passes, as it is.
        {"colours", CSI + "0;1;33;44mA" + CSI + "mB" + CSI + "38;5;196mC", CSI + "0;1;33;44mA" + CSI + "mB" + CSI + "38;5;196mC", 0},
        {"cursor moves", CSI + "5A" + CSI + "B" + CSI + "12C" + CSI + "D" + CSI + "10;20H" + CSI + "f" + CSI + "3;4f",
         CSI + "5A" + CSI + "B" + CSI + "12C" + CSI + "D" + CSI + "10;20H" + CSI + "f" + CSI + "3;4f", 0},
        {"erasing", CSI + "2J" + CSI + "J" + CSI + "K" + CSI + "1K", CSI + "2J" + CSI + "J" + CSI + "K" + CSI + "1K", 0},
        {"save and restore", CSI + "s" + "x" + CSI + "u", CSI + "s" + "x" + CSI + "u", 0},
        {"CR, LF, tab and backspace", "a\tb\bc\r\nd\ne", "a\tb\bc\r\nd\r\ne", 0},
        // Strings: consumed with their terminator.
        {"OSC window title ended by BEL", "a" + ESC + "]0;evil title" + BEL + "b", "ab", 1},
        {"OSC 52 clipboard write ended by ST", "a" + ESC + "]52;c;cm0gLXJmIH4=" + ST + "b", "ab", 1},
        {"DCS", "a" + ESC + "P1$qm" + ST + "b" + ESC + "P+q544e" + ST + "c", "abc", 2},
        {"APC, PM and SOS", ESC + "_apc" + ST + "a" + ESC + "^pm" + ST + "b" + ESC + "Xsos" + ST + "c", "abc", 3},
        {"a string with code page 437 letters", ESC + "]2;Caf\x82" + BEL + "x", "x", 1},
        // Private modes and other CSI sequences.
        {"alternate screen", CSI + "?1049hx", "x", 1},
        {"mouse tracking", CSI + "?1000h" + CSI + "?1006hx", "x", 2},
        {"cursor hidden", CSI + "?25lx", "x", 1},
        {"other private markers", CSI + ">c" + CSI + "=5h" + CSI + "<1mx", "x", 3},
        {"requests the terminal answers", CSI + "6n" + CSI + "c" + CSI + "5nx", "x", 3},
        {"scroll region, insert mode, window ops, printer", CSI + "1;24r" + CSI + "4h" + CSI + "2;3;4t" + CSI + "5ix",
         "x", 4},
        {"an intermediate byte", CSI + "0 q" + CSI + "1 mx", "x", 2},
        {"a colon in the parameters", CSI + "38:5:1mx", "x", 1},
        {"a parameter after an intermediate byte", CSI + " 1mx", "x", 1},
        {"a sequence too long for any art", CSI + std::string(100, '1') + "mx", "x", 1},
        // Escape sequences that are no CSI.
        {"full reset", "a" + ESC + "cb", "ab", 1},
        {"cursor save and restore of its own, keypad modes", ESC + "7" + ESC + "8" + ESC + "=" + ESC + ">x", "x", 4},
        {"character sets and the alignment test", ESC + "(0" + ESC + ")B" + ESC + "#8x", "x", 3},
        {"index, next line, tab set", ESC + "D" + ESC + "E" + ESC + "Hx", "x", 3},
        // A control byte ends a sequence, which is dropped; then it counts.
        {"LF inside a CSI", CSI + "1;3\n1mX", "\r\n1mX", 1},
        {"CR LF inside an OSC", ESC + "]0;ti\r\ntle", "\r\ntle", 1},
        {"tab right after ESC", ESC + "\tx", "\tx", 1},
        {"ESC inside a CSI begins the next", CSI + "1" + CSI + "31mX", CSI + "31mX", 1},
        {"ESC ESC", ESC + CSI + "32mX", CSI + "32mX", 1},
        {"ESC inside an OSC that is no ST begins the next", ESC + "]0;t" + CSI + "33mX", CSI + "33mX", 1},
        {"BEL inside a CSI", CSI + "1" + BEL + "mX", "\u2022mX", 1},
        {"a lone ESC at the end", "x" + ESC, "x", 1},
        {"unfinished at the file's end byte", "x" + CSI + "1;3\x1a" + "31m", "x", 1},
        {"a dropped sequence between CR and LF", "a\r" + CSI + "?25l\nb", "a\r\nb", 1},
        // Control bytes in the text that art does not use are shown as glyphs.
        {"BEL, NUL and DEL in the text", "a" + BEL + std::string(1, '\0') + "\x7f", "a\u2022 \u2302", 0},
        {"an OSC ended by CR, a private mode, colours",
         ESC + "]0;title\r" + CSI + "?25l" + CSI + "1;31mRed" + CSI + "0m", "\r" + CSI + "1;31mRed" + CSI + "0m", 2},
        {"an OSC ended by ESC c", ESC + "]0;t" + ESC + "cX", "X", 2},
        // A string left open ends at 1 KiB, ESC included: then it is text.
        {"an OSC closed as its 1024th byte", ESC + "]0;" + std::string(1019, 't') + BEL + "x", "x", 1},
        {"an OSC left open", ESC + "]0;" + std::string(1020, 't') + "after", "after", 1},
        {"a DCS left open", ESC + "P" + std::string(2000, 'q'), std::string(978, 'q'), 1},
        {"an OSC left open ends as an ESC begins", ESC + "]" + std::string(1022, 't') + CSI + "32mX", CSI + "32mX", 1},
        // CAN ends a sequence and is nothing itself.
        {"CAN inside a CSI", "a" + CSI + "1;3\x18" + "mX", "amX", 1},
        {"CAN inside an OSC", ESC + "]0;title\x18" + "X", "X", 1},
        {"CAN right after ESC", ESC + "\x18" + "X", "X", 1},
    };
    return cases;
}

TEST_F(RuntimeShownFile, AnsiArtPassesOnlyWhatArtUses) {
    for (const auto& c : art_cases()) {
        EXPECT_EQ(sent_for(c.file, c.file.size()), c.sent) << c.what;
        EXPECT_EQ(sent_for(c.file, 1), c.sent) << c.what << ", read a byte at a time";
    }
}

// quendrix-who --check reads a title file with the filter's own reader: on
// the same files it counts exactly the sequences the filter drops, and
// names the first of them.
TEST_F(RuntimeShownFile, TheCheckCountsWhatTheFilterDrops) {
    for (const auto& c : art_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sent_for(c.file, c.file.size()), c.sent);
        temp_dir d;
        d.write("QUENDRIX.ANS", c.file);
        auto r = runtime_test::run(runtime_test::program("quendrix-who"), {"--check"},
                                   {{"QUENDRIX_SYSTEM_DIR", d.path}, {"QUENDRIX_NODES", "1"}});
        ASSERT_TRUE(r.ended) << r.err;
        const std::string finding = "warning: QUENDRIX.ANS holds ";
        const std::size_t at = r.out.find(finding);
        if (c.dropped == 0) {
            EXPECT_EQ(at, std::string::npos) << r.out;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_EQ(line.substr(0, line.find(" that")),
                  finding + std::to_string(c.dropped) + " escape sequence" + (c.dropped == 1 ? "" : "s"));
        const std::size_t first = c.file.find('\x1b');
        EXPECT_NE(line.find("(the first at byte " + std::to_string(first) + ": ESC"), std::string::npos) << line;
    }
}

TEST_F(RuntimeShownFile, PlainTextStillShowsEveryControlAsAGlyph) {
    EXPECT_EQ(sent_for("a" + ESC + "]0;t" + BEL + "\bz\r\n", 3, false), "a\u2190]0;t\u2022\u25d8z\r\n");
}

// ---- through a real terminal emulator -------------------------------------------------

// What libvterm's parser finds in a stream: every sequence and control it
// would act on, and the text.
struct parsed_stream {
    std::vector<std::string> sequences;
    std::string text;

    explicit parsed_stream(const std::string& bytes) {
        VTerm* vt = vterm_new(25, 80);
        vterm_set_utf8(vt, 1);
        static const VTermParserCallbacks callbacks = {
            [](const char* b, size_t n, void* u) {
                // Given the rest of the input: text runs up to the next control.
                size_t run = 0;
                while (run < n && static_cast<unsigned char>(b[run]) >= 0x20 && b[run] != 0x7F) ++run;
                static_cast<parsed_stream*>(u)->text.append(b, run);
                return static_cast<int>(run);
            },
            [](unsigned char control, void* u) {
                static_cast<parsed_stream*>(u)->sequences.push_back("control " + std::to_string(control));
                return 1;
            },
            [](const char* b, size_t n, void* u) {
                static_cast<parsed_stream*>(u)->sequences.push_back("escape " + std::string(b, n));
                return 1;
            },
            [](const char* leader, const long[], int, const char* intermed, char command, void* u) {
                std::string s = "csi ";
                if (leader != nullptr) s += std::string("leader ") + leader + " ";
                if (intermed != nullptr) s += std::string("intermediate ") + intermed + " ";
                static_cast<parsed_stream*>(u)->sequences.push_back(s + command);
                return 1;
            },
            [](const char* b, size_t n, void* u) {
                static_cast<parsed_stream*>(u)->sequences.push_back("osc " + std::string(b, n));
                return 1;
            },
            [](const char* b, size_t n, void* u) {
                static_cast<parsed_stream*>(u)->sequences.push_back("dcs " + std::string(b, n));
                return 1;
            },
            nullptr,
        };
        vterm_parser_set_callbacks(vt, &callbacks, this);
        vterm_input_write(vt, bytes.data(), bytes.size());
        vterm_free(vt);
    }
};

// A title file holding every kind, shown by actrun through the real host:
// the emulator finds only controls and sequences that art uses.
TEST(RuntimeShownFileOnATerminal, HostileTitleDrivesNothingButColoursMovesAndErasing) {
    temp_dir dir;
    const std::string art = CSI + "2J" + CSI + "1;1H" + CSI + "1;33;44mTitle" + CSI + "0m\r\n" +
                            ESC + "]0;owned" + BEL + ESC + "]52;c;cm0gLXJmIH4=" + ST + ESC + "P1$qm" + ST +
                            ESC + "_apc" + ST + ESC + "^pm" + ST + ESC + "Xsos" + ST + CSI + "?1049h" +
                            CSI + "?1000h" + CSI + "?25l" + ESC + "c" + ESC + "(0" + CSI + "6n" + CSI + "1;5r" +
                            CSI + "4h" + CSI + "0 q" + "art\tline\b\r\n" + CSI + "5C" + CSI + "K" + CSI + "s" +
                            CSI + "u" + CSI + "2A" + CSI + "B" + CSI + "D" + CSI + "3;3f" + "end";
    dir.write("QUENDRIX.ANS", art);
    auto r = runtime_test::run(runtime_test::program("actrun"), {"Reading", "5", "QUENDRIX"},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "1"}}, "");
    ASSERT_TRUE(r.exited_with(0));
    parsed_stream parsed(r.out);
    EXPECT_EQ(parsed.text, "Titleartlineend");
    const std::vector<std::string> expected = {
        "csi J", "csi H", "csi m", "csi m", "control 13", "control 10", "control 9", "control 8", "control 13",
        "control 10", "csi C", "csi K", "csi s", "csi u", "csi A", "csi B", "csi D", "csi f", "csi m",
    };
    EXPECT_EQ(parsed.sequences, expected) << testing::PrintToString(r.out);
}

// ---- how much of a file is sent -------------------------------------------------------

constexpr std::size_t largest_shown = 256 * 1024;

TEST(RuntimeShownFileSize, AtMost256KiBAreSent) {
    temp_dir dir;
    for (std::size_t size : {largest_shown - 1, largest_shown, largest_shown + 5000}) {
        std::string art(size, 'a');
        if (size > largest_shown) art.replace(largest_shown, 6, "BEYOND");
        dir.write("QUENDRIX.ASC", art);
        auto r = runtime_test::run(runtime_test::program("actrun"), {"Reading", "5", "QUENDRIX"},
                                   {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "1"}}, "");
        ASSERT_TRUE(r.exited_with(0)) << size;
        EXPECT_EQ(r.out, std::string(std::min(size, largest_shown), 'a')) << size;
    }
}

// The viewer on a terminal of its own with a title file that would take
// for ever to send: the board comes up, and Enter ends it.
struct RuntimeShownFileViewer : ::testing::Test {
    temp_dir dir;

    void SetUp() override { dir.write("ONLINE.PRO", std::string(64, '\0')); }
    std::string title() const { return dir.file("QUENDRIX.ANS"); }
    // `meanwhile` runs once the viewer is sending the title and the line
    // has not been read for a while (the viewer waits on the full line).
    void board_comes_up_and_enter_ends_it(const std::function<void()>& meanwhile = [] {}) {
        runtime_test::pty_session pty(runtime_test::program("actview"), {"1"},
                                      {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODES", "1"},
                                       {"QUENDRIX_MULTITASKER", "none"}});
        ASSERT_TRUE(pty.read_until(std::string(64, 'a'), 5000)) << "the title is being sent";
        ::usleep(300 * 1000);
        meanwhile();
        ASSERT_TRUE(pty.read_until("To Exit Quendrix.", 20000)) << "the board came up";
        EXPECT_LE(pty.output.size(), largest_shown + 16384) << "the title was cut at its bound";
        EXPECT_EQ(pty.output.find('Z'), std::string::npos) << "nothing appended after the title was opened";
        pty.send("\r");
        ASSERT_TRUE(pty.wait_end(5000)) << "Enter ended the viewer";
        EXPECT_TRUE(WIFEXITED(pty.status) && WEXITSTATUS(pty.status) == 0);
    }
};

TEST_F(RuntimeShownFileViewer, TwoGibibyteSparseTitle) {
    dir.write("QUENDRIX.ANS", std::string(4096, 'a'));
    int fd = ::open(title().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
    board_comes_up_and_enter_ends_it();
}

// Appended to all the while once the viewer has opened it, far faster than
// the line takes it: what came after the open is never sent.
TEST_F(RuntimeShownFileViewer, TitleThatKeepsGrowing) {
    dir.write("QUENDRIX.ANS", std::string(200 * 1024, 'a'));
    int fd = ::open(title().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread appender;
    board_comes_up_and_enter_ends_it([&] {
        appender = std::thread([&] {
            const std::string more(4096, 'Z');
            for (int i = 0; i < 5000 && !stop; ++i) {
                ssize_t ignored = ::write(fd, more.data(), more.size());
                (void)ignored;
                ::usleep(200);
            }
        });
    });
    stop = true;
    if (appender.joinable()) appender.join();
    ::close(fd);
}

// A caller who drops while the title is being sent is carrier loss at once.
TEST(RuntimeShownFileSize, CarrierLossWhileTheTitleIsSent) {
    temp_dir dir;
    temp_dir door;
    dir.write("ONLINE.PRO", std::string(64, '\0'));
    dir.write("QUENDRIX.ANS", std::string(largest_shown, 'a'));
    door_test::line_pair line;
    line.local();
    int small = 4096;
    ::setsockopt(line.door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(line.far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    door.write("DOOR32.SYS", door_test::door32("2", line.handle(), "1"));
    door_test::door_process p(runtime_test::program("actview"), {"1"},
                              {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_DROPFILE", door.file("DOOR32.SYS")},
                               {"QUENDRIX_NODES", "1"}});
    line.close_door();
    ASSERT_TRUE(line.read_until("aaaa")) << "the title is being sent";
    line.close_far();
    ASSERT_TRUE(p.wait_end(5000)) << "the viewer ended";
    EXPECT_TRUE(p.exited_with(0));
}

}  // namespace

// SPDX-License-Identifier: MIT
// actview as the real executable: the check of its own program file against
// changed copies, and a run on a real terminal emulator (tmux) against a
// system directory with callers, activities and a node the sysop uses.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "plugins/viewer/program_integrity.h"
#include "tests/board_layout.h"
#include "tests/runtime_output_screen.h"
#include "tests/runtime_process.h"
#include "tests/online_pro.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::shown_row;
using runtime_test::temp_dir;
using runtime_test::tmux_screen;

std::string bytes_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The stamp's mark as the running test binary holds it in its own stamp,
// so that the tests hold no second copy of it.
std::string stamp_mark() {
    std::string mark;
    for (std::size_t i = 0; i < viewer::stamp_mark_size; ++i) mark += static_cast<char>(viewer::own_stamp.mark[i]);
    return mark;
}

// Offset of the only occurrence of `what` in bytes [begin, end), or npos
// when it is not there once.
std::size_t only(const std::string& bytes, const std::string& what, std::size_t begin = 0,
                 std::size_t end = std::string::npos) {
    std::string part = bytes.substr(0, end);
    std::size_t at = part.find(what, begin);
    if (at == std::string::npos || part.find(what, at + 1) != std::string::npos) return std::string::npos;
    return at;
}

// Where a section of a 64-bit ELF program lies in its file: the program's
// read-only data is the copy of the title the program shows (the debugging
// information may hold another).
std::pair<std::size_t, std::size_t> section(const std::string& program, const std::string& name) {
    if (program.size() < sizeof(Elf64_Ehdr)) return {0, 0};
    Elf64_Ehdr header;
    std::memcpy(&header, program.data(), sizeof header);
    auto section_header = [&](std::size_t i) {
        Elf64_Shdr sh{};
        std::size_t at = header.e_shoff + i * header.e_shentsize;
        if (at + sizeof sh <= program.size()) std::memcpy(&sh, program.data() + at, sizeof sh);
        return sh;
    };
    Elf64_Shdr names = section_header(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr sh = section_header(i);
        std::size_t name_at = names.sh_offset + sh.sh_name;
        if (name_at < program.size() && program.compare(name_at, name.size() + 1, name.c_str(), name.size() + 1) == 0)
            return {sh.sh_offset, sh.sh_offset + sh.sh_size};
    }
    return {0, 0};
}

struct ViewerEndToEnd : ::testing::Test {
    temp_dir dir;

    void SetUp() override { dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("")); }

    runtime_test::run_result run(const std::string& program) {
        return runtime_test::run(program, {"5"},
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"}, {"QUENDRIX_NODES", "2"},
                                  {"QUENDRIX_MULTITASKER", "none"}},
                                 "\r");
    }
};

TEST_F(ViewerEndToEnd, UntouchedProgramRuns) {
    auto r = run(runtime_test::program("actview"));
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_NE(r.out.find("QUENDRIX v"), std::string::npos);
    EXPECT_NE(r.out.find("Alice"), std::string::npos);
    EXPECT_EQ(dir.read("QUENDRIX.2"), "Using Quendrix V2.11");
}

// A copy with one byte changed ends at once: nothing shown, nothing recorded.
TEST_F(ViewerEndToEnd, ChangedProgramEndsAtOnce) {
    const std::string original = bytes_of(runtime_test::program("actview"));
    const auto [rodata_begin, rodata_end] = section(original, ".rodata");
    const std::size_t title = only(original, "\x03   QUENDRIX v\x07", rodata_begin, rodata_end);
    const std::size_t stamp = only(original, stamp_mark());
    const std::size_t note = original.find("GCC: (");
    ASSERT_NE(title, std::string::npos) << "the title is in the program's read-only data once";
    ASSERT_NE(stamp, std::string::npos) << "the stamp is in the program once";
    ASSERT_NE(note, std::string::npos);

    const struct {
        const char* what;
        std::size_t at;  // npos: an unchanged copy
        bool runs;
    } cases[] = {
        {"an unchanged copy", std::string::npos, true},
        {"a byte of the title", title + 4, false},
        {"a byte of the compiler's note, never executed", note + 1, false},
        {"a byte of the stamped checksum", stamp + viewer::stamp_fields_begin + 8, false},
        {"a byte of the stamped offset", stamp + viewer::stamp_fields_begin, false},
    };
    temp_dir programs;
    for (const auto& c : cases) {
        std::string bytes = original;
        if (c.at != std::string::npos) bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x20);
        const std::string copy = programs.file("actview");
        ::unlink(copy.c_str());
        programs.write("actview", bytes);
        ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
        ::unlink(dir.file("QUENDRIX.2").c_str());

        auto r = run(copy);
        EXPECT_TRUE(r.exited_with(0)) << c.what;
        // Standard error is not the caller's line here: a changed program
        // says why there, and only there.
        EXPECT_EQ(r.err, c.runs ? "" : "actview: program file changed since it was built: reinstall it, do not strip it\n")
            << c.what;
        if (c.runs) {
            EXPECT_NE(r.out.find("QUENDRIX v"), std::string::npos) << c.what;
            EXPECT_EQ(dir.read("QUENDRIX.2"), "Using Quendrix V2.11") << c.what;
        } else {
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_FALSE(dir.exists("QUENDRIX.2")) << c.what;
        }
    }
}

TEST(ViewerOnARealTerminal, ShowsTheTableRefreshesAndGivesTheTerminalBack) {
    temp_dir dir;
    temp_dir work;
    tmux_screen screen(work.file("tmux.socket"));
    ASSERT_FALSE(screen.tmux.empty()) << "tmux is needed (a Debian package the Makefile installs)";

    dir.write("ONLINE.PRO", online_pro::record("Alice Smith", "Springfield") + online_pro::record("") + online_pro::record("Bob Jones", "Oslo") +
                                online_pro::record("") + online_pro::record("Carol", "Rome"));
    dir.write("QUENDRIX.1", "Reading mail");
    dir.write("QUENDRIX.3", "Downloading the big archive");
    dir.write("QUENDRIX.5", "Chat\x1b[2J");  // outside text with an escape sequence
    dir.write("kemblaro.4", "Backup");

    const std::string command = "stty -g > " + work.file("before") + "; env QUENDRIX_SYSTEM_DIR=" + dir.path +
                                " QUENDRIX_NODE=2 QUENDRIX_NODES=5 " + runtime_test::program("actview") +
                                " 1 'Sysop Busy'; echo exit=$?; stty -g > " + work.file("after") + "; exec sleep 600";
    ASSERT_TRUE(screen.start(command));

    ASSERT_TRUE(screen.wait_for_line(8, "   5  Carol                              Rome             Chat.[2J"))
        << testing::PrintToString(screen.lines());
    const std::vector<std::string> expected = runtime_test::board_lines({
        shown_row(1, "Alice Smith", "Springfield", "Reading mail"),
        shown_row(2, "Waiting For A Call", "", ""),
        shown_row(3, "Bob Jones", "Oslo", "Downloading the big a"),
        shown_row(4, "Sysop Busy", "", "Backup"),
        shown_row(5, "Carol", "Rome", "Chat.[2J"),
    });
    std::vector<std::string> shown = screen.lines();
    for (std::size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(shown[row], expected[row]) << "row " << row + 1;
    for (std::size_t row = expected.size(); row < shown.size(); ++row) EXPECT_EQ(shown[row], "") << "row " << row + 1;

    // The next cycle shows what changed meanwhile.
    dir.write("QUENDRIX.1", "Chatting");
    ::unlink(dir.file("kemblaro.4").c_str());
    EXPECT_TRUE(screen.wait_for_line(4, shown_row(1, "Alice Smith", "Springfield", "Chatting")));
    EXPECT_TRUE(screen.wait_for_line(7, shown_row(4, "Waiting For A Call", "", "")));

    screen.keys("Enter");
    ASSERT_TRUE(screen.wait_for_line(0, "exit=0")) << testing::PrintToString(screen.lines());
    shown = screen.lines();
    for (std::size_t row = 1; row < shown.size(); ++row) EXPECT_EQ(shown[row], "") << "cleared, row " << row + 1;
    // The terminal's settings are as they were before the viewer started.
    auto start = runtime_test::steady::now();
    while (work.read("after").empty() && runtime_test::milliseconds_since(start) < 5000)
        ::usleep(20000);
    EXPECT_EQ(work.read("after"), work.read("before"));
    EXPECT_FALSE(work.read("before").empty());
}

// The sysop's own texts coloured with colour codes, as a terminal emulator
// shows them: each part in its colour, the cell still 33 columns, the rest
// of a sysop row in its node's colour, other control bytes as '.'.
TEST(ViewerOnARealTerminal, TheSysopsTextsShowTheirColours) {
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("") + online_pro::record(""));
    dir.write("kemblaro.2", "Backup");
    runtime_test::pty_session p(runtime_test::program("actview"),
                                {"1", "\x04On \x02" "Duty", "\x03" "Free\x1b[5m"},
                                {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                 {"QUENDRIX_NODE", "9"},
                                 {"QUENDRIX_NODES", "3"},
                                 {"QUENDRIX_MULTITASKER", "none"}});
    ASSERT_TRUE(p.read_until(".[5m", 10000)) << testing::PrintToString(p.output);
    p.read_until(std::string(1, '\0'), 300);
    output_test::emulated_screen screen;
    screen.feed(p.output);

    // Rows 6 and 7 (node 2 in use by the sysop, node 3 free); columns from 0.
    namespace L = board_layout;
    const auto filled = [](std::string text) {
        text.resize(L::name.width, ' ');
        return text;
    };
    EXPECT_EQ(screen.character_row(5).substr(L::name.offset(), L::name.width), filled("On Duty"));
    EXPECT_EQ(screen.character_row(5).substr(L::status.offset(), 6), "Backup");
    EXPECT_EQ(screen.character_row(6).substr(L::name.offset(), L::name.width), filled("Free.[5m"));
    EXPECT_EQ(screen.cell(6, 5), "U+004F fg 1 bg 0 bold");   // "On" in light red
    EXPECT_EQ(screen.cell(9, 5), "U+0044 fg 2 bg 0 bold");   // "Duty" in light green
    EXPECT_EQ(screen.cell(58, 5), "U+0042 fg 2 bg 0");       // the status in node 2's colour
    EXPECT_EQ(screen.cell(6, 6), "U+0046 fg 6 bg 0 bold");   // "Free" in light cyan
    EXPECT_EQ(p.output.find("\x1b[5m"), std::string::npos) << "no escape of the text reaches the terminal";

    p.send("\r");
    ASSERT_TRUE(p.wait_end(5000));
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
}

}  // namespace

// A viewer that gets no inotify instance (the account's instances all
// taken, as on a board with more viewers than the limit; here a user
// namespace whose limit is 0) still shows every change within one cycle:
// a file renamed over as the setters write it, one written in place, an
// activity file that appears, a sysop file that comes and goes.
TEST(ViewerOnARealTerminal, AViewerWithoutDirectoryEventsShowsEveryChangeWithinACycle) {
    const std::string unshare = runtime_test::first_program({"/usr/bin/unshare", "/bin/unshare"});
    if (unshare.empty()) GTEST_SKIP() << "unshare (util-linux) is needed";
    if (!runtime_test::run(unshare, {"-Ur", "sh", "-c", "echo 0 > /proc/sys/user/max_inotify_instances"}, {})
             .exited_with(0))
        GTEST_SKIP() << "this machine allows no user namespace";
    temp_dir dir;
    temp_dir work;
    tmux_screen screen(work.file("tmux.socket"));
    ASSERT_FALSE(screen.tmux.empty()) << "tmux is needed (a Debian package the Makefile installs)";
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::record("Bob", "Oslo") +
                                online_pro::record("Carol", "Rome") + online_pro::record(""));
    dir.write("QUENDRIX.2", "Reading");
    dir.write("QUENDRIX.3", "Voting");
    // The namespace's limit is checked before the viewer starts: with it at
    // 0 no inotify instance can be had.
    const std::string command = unshare + " -Ur sh -c 'echo 0 > /proc/sys/user/max_inotify_instances && "
                                "python3 -c \"import ctypes,sys; sys.exit(ctypes.CDLL(None).inotify_init1(0) != -1)\" "
                                "&& echo no-events; env QUENDRIX_SYSTEM_DIR=" + dir.path +
                                " QUENDRIX_NODE=4 QUENDRIX_NODES=4 " + runtime_test::program("actview") +
                                " 1; exec sleep 600'";
    ASSERT_TRUE(screen.start(command));
    ASSERT_TRUE(screen.wait_for_line(6, shown_row(3, "Carol", "Rome", "Voting"))) << testing::PrintToString(screen.lines());
    ASSERT_EQ(screen.lines()[4], shown_row(1, "Alice", "Bern", "Browsing")) << "no activity file yet";
    auto renamed = [&](const std::string& name, const std::string& text) {
        dir.write("." + name + ".new", text);
        ASSERT_EQ(::rename(dir.file("." + name + ".new").c_str(), dir.file(name).c_str()), 0);
    };
    const struct {
        const char* what;
        std::function<void()> change;
        std::size_t line;  // from 0: node k is on line k + 3
        std::string shown;
    } steps[] = {
        {"renamed over", [&] { renamed("QUENDRIX.2", "Chatting"); }, 5, shown_row(2, "Bob", "Oslo", "Chatting")},
        {"written in place", [&] { dir.write("QUENDRIX.3", "Posting"); }, 6, shown_row(3, "Carol", "Rome", "Posting")},
        {"an activity file that appears", [&] { renamed("QUENDRIX.1", "Uploading"); }, 4,
         shown_row(1, "Alice", "Bern", "Uploading")},
        {"a sysop file that appears", [&] { dir.write("kemblaro.4", "Backup"); }, 7,
         shown_row(4, "Currently In Use By The SysOp", "", "Backup")},
        {"the sysop file removed", [&] { ::unlink(dir.file("kemblaro.4").c_str()); }, 7,
         shown_row(4, "Waiting For A Call", "", "")},
    };
    for (const auto& step : steps) {
        step.change();
        // Interval 1: a cycle begins within two seconds of any moment.
        EXPECT_TRUE(screen.wait_for_line(step.line, step.shown, 3500))
            << step.what << "\n" << testing::PrintToString(screen.lines());
    }
    EXPECT_EQ(screen.lines()[0].rfind("no-events", 0), std::string::npos) << "cleared by the viewer";
    screen.keys("Enter");
}

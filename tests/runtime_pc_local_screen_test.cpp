// SPDX-License-Identifier: MIT
// The local screen of the emulated PC: BIOS video (interrupt 10h) over it,
// the cells shown on the operator's console, and the screen file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/pc/machine.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"
#include "tests/host_terminal.h"

namespace {

// Drives interrupt 10h of the emulated PC and checks where its effects appear: in the cells and
// cursor of the local screen, on the operator's console and in the screen file. The helpers turn
// plain arguments into registers. In the first fixture record_shown stands in for the console and
// appends to the shared list of shown cells, which start empties after each restart, so a test
// sees only what was drawn since. The second fixture removes these callbacks, opens the real
// terminal on two pipes and reads back the bytes it sent.
struct shown_cell {
    int column, row;
    std::uint8_t character, attribute;
    // Compares all four members, so two lists are equal only if the same cells were shown in the
    // same order.
    bool operator==(const shown_cell&) const = default;
};
std::vector<shown_cell> shown;
void record_shown(int column, int row, pc::cell c) { shown.push_back({column, row, c.character, c.attribute}); }

// Returns at once, so a poll or a wait costs these tests no time.
bool no_wait(int) { return false; }

// AH, the high byte of AX, chooses the function: 0x0300 is function 03h. The call answers in the
// same block, which is handed back for the test to inspect.
host::register_block bios(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0) {
    host::register_block r{ax, bx, cx, dx, 0, 0, 0, 0};
    runtime::pc_call_interrupt(0x10, r);
    return r;
}
// Function 02h takes the row in DH and the column in DL, so place(79, 24) passes DX = 184Fh. Both
// count from zero, and values off the screen are passed on unchecked for the tests that need them.
void place(int column, int row) { bios(0x0200, 0, 0, host::make_word(static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column))); }
// Function 09h: the character in AL, the attribute in BL and the repeat count in CX. The attribute
// is one byte, so BH stays 0 and the call goes to page zero.
void write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) {
    bios(host::make_word(0x09, character), attribute, count);
}

class PcLocalScreen : public ::testing::Test {
protected:
    void SetUp() override {
        shown.clear();
        runtime::pc_set_show(record_shown);
        runtime::pc_set_wait(no_wait);
        start("", true);
    }
    // The machine is restarted without a screen file before the directory is emptied, so it no
    // longer has a file there to write.
    void TearDown() override {
        runtime::pc_set_show(nullptr);
        runtime::pc_set_wait(nullptr);
        start("", false);
        if (!directory.empty()) {
            if (DIR* d = opendir(directory.c_str())) {
                // The test below passes over "." (second character 0) and ".." (second character
                // '.'), but still removes a hidden name such as ".a".
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.' || e->d_name[1] > '.') unlink((directory + "/" + e->d_name).c_str());
                closedir(d);
            }
            // rmdir removes only an empty directory, hence the unlinking first.
            rmdir(directory.c_str());
        }
    }
    // Restarts the machine with all other settings at their defaults. The list is cleared last, so
    // anything reported during the start itself is dropped.
    static void start(const std::string& file, bool console) {
        runtime::settings s;
        s.local_screen_file = file;
        s.local_console = console;
        runtime::pc_start(s);
        shown.clear();
    }
    std::string make_directory() {
        // A writable array and not a literal pointer, because mkdtemp replaces the X's in place.
        char name[] = "/tmp/quendrix-pc-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        directory = name;
        return directory;
    }
    // The names come in whatever order readdir gives them; sort them before expecting more than
    // one.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(directory.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    // A file that cannot be opened gives no lines, so tests check the count with ASSERT before
    // indexing.
    static std::vector<std::string> lines_of(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Empty until make_directory is called, which tells TearDown that there is nothing to remove.
    std::string directory;
};

// ---- BIOS video ---------------------------------------------------------------------

TEST_F(PcLocalScreen, StartsBlankWithTheCursorTopLeft) {
    pc::text_screen& screen = runtime::local_screen();
    // Dirties a cell and the cursor first, so that the blank screen found below can only come from
    // the restart. The reference stays in use across it: the screen is reset in place.
    screen.cells[3][3] = {'x', 0x4E};
    screen.cursor_row = 9;
    start("", true);
    for (const auto& row : screen.cells)
        for (const auto& c : row) ASSERT_TRUE(c.character == ' ' && c.attribute == 0x07);
    const host::register_block r = bios(0x0300);
    EXPECT_EQ(r.cx, 0x0607);  // start line 6, end line 7
    EXPECT_EQ(r.dx, 0x0000);
}

TEST_F(PcLocalScreen, ServesTheCursorAndCellFunctionsOnPageZero) {
    bios(0x0100, 0, 0x2000);  // hide: start line 20h, end 0
    place(79, 24);
    host::register_block r = bios(0x0300);
    EXPECT_EQ(r.cx, 0x2000);
    // Row 24 is 18h and column 79 is 4Fh.
    EXPECT_EQ(r.dx, 0x184F);

    write_cells(0xC9, 0x1F, 1);
    r = bios(0x0300);
    EXPECT_EQ(r.dx, 0x184F) << "writing does not move the cursor";
    r = bios(0x0800);
    EXPECT_EQ(r.ax, 0x1FC9);  // AH attribute, AL character

    place(78, 3);
    write_cells('#', 0x4E, 3);  // runs on into the next row
    EXPECT_EQ(runtime::local_screen().cells[3][78].character, '#');
    EXPECT_EQ(runtime::local_screen().cells[3][79].character, '#');
    EXPECT_EQ(runtime::local_screen().cells[4][0].attribute, 0x4E);
    EXPECT_EQ(runtime::local_screen().cells[4][1].character, ' ');

    // Another display page is not this screen.
    const pc::text_screen before = runtime::local_screen();
    // BH = 1 selects another page for this move and for the write, cursor query and read that
    // follow.
    bios(0x0200, 0x0100, 0, 0x0101);
    bios(0x0941, 0x0107, 1);
    // AAAAh and BBBBh are markers: finding them again shows that the query left CX and DX alone.
    r = bios(0x0300, 0x0100, 0xAAAA, 0xBBBB);
    EXPECT_EQ(r.cx, 0xAAAA);
    EXPECT_EQ(r.dx, 0xBBBB);
    r = bios(0x0800, 0x0100);
    EXPECT_EQ(r.ax, 0x0800);
    EXPECT_EQ(runtime::local_screen().cursor_column, before.cursor_column);
    EXPECT_EQ(runtime::local_screen().cursor_row, before.cursor_row);
    EXPECT_EQ(std::memcmp(runtime::local_screen().cells, before.cells, sizeof before.cells), 0);
}

TEST_F(PcLocalScreen, NeverWritesOutsideTheScreen) {
    struct row {
        int column, row;
        std::uint16_t count;
        int cells_written;
    };
    // From a valid position a write covers at most the cells left up to the end: 2000 - (24 * 80 +
    // 79) = 1 for the last cell. A column of 80 must not wrap: taken as a plain offset, column 80
    // of row 0 would hit the first cell of row 1.
    const row rows[] = {
        {80, 0, 1, 0},  {0, 25, 1, 0},     {255, 255, 0xFFFF, 0}, {80, 24, 0xFFFF, 0},
        {79, 24, 0xFFFF, 1}, {0, 24, 0xFFFF, 80}, {0, 0, 0xFFFF, 2000}, {5, 5, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.column) + "," + std::to_string(r.row));
        start("", true);
        place(r.column, r.row);
        write_cells(0xDB, 0x70, r.count);
        int written = 0;
        for (const auto& screen_row : runtime::local_screen().cells)
            for (const auto& c : screen_row) written += c.character == 0xDB;
        EXPECT_EQ(written, r.cells_written);
        // Each written cell is shown once, so a run that went round the screen again would be
        // noticed here.
        EXPECT_EQ(static_cast<int>(shown.size()), r.cells_written);
        for (const auto& s : shown) EXPECT_TRUE(s.column < 80 && s.row < 25);
        // A read there gives a blank and changes nothing.
        const host::register_block read = bios(0x0800);
        if (r.column >= 80 || r.row >= 25) {
            EXPECT_EQ(read.ax, 0x0720);
        }
    }
}

// ---- the console ---------------------------------------------------------------------

TEST_F(PcLocalScreen, ShowsExactlyTheCellsTheBiosChanged) {
    place(10, 2);
    bios(0x0300);
    bios(0x0800);
    EXPECT_TRUE(shown.empty()) << "moving and reading show nothing";

    write_cells(0xCD, 0x1F, 3);
    const std::vector<shown_cell> expected = {{10, 2, 0xCD, 0x1F}, {11, 2, 0xCD, 0x1F}, {12, 2, 0xCD, 0x1F}};
    EXPECT_EQ(shown, expected);

    shown.clear();
    // Cells that already hold the same character and attribute are not reported again.
    write_cells(0xCD, 0x1F, 3);  // the same again
    EXPECT_TRUE(shown.empty());

    // A remote caller's session: the screen changes, the console shows nothing.
    start("", false);
    // Turning the console off affects only what is shown; the BIOS still draws into the local
    // screen.
    place(0, 0);
    write_cells('Q', 0x1F, 1);
    EXPECT_EQ(runtime::local_screen().cells[0][0].character, 'Q');
    EXPECT_TRUE(shown.empty());
}

// ---- the screen file -----------------------------------------------------------------

TEST_F(PcLocalScreen, ScreenFileHoldsTextAttributesAndCursor) {
    const std::string file = make_directory() + "/local.screen";
    start(file, false);
    std::vector<std::string> lines = lines_of(file);
    ASSERT_EQ(lines.size(), 51u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(lines[i], std::string(80, ' ')) << i;
    for (int i = 25; i < 50; ++i) {
        std::string sevens;
        for (int c = 0; c < 80; ++c) sevens += "07";
        EXPECT_EQ(lines[i], sevens) << i;
    }
    // The file counts columns and rows from 1, the BIOS from 0.
    EXPECT_EQ(lines[50], "cursor column 1 row 1 shape 06 07");

    // What the BIOS draws is in the file at once: a pop-up stays on the
    // screen while the host waits, without any further call.
    place(0, 0);
    write_cells(0xC9, 0x1F, 1);
    place(1, 0);
    write_cells(0xCD, 0x1F, 1);
    lines = lines_of(file);
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines[0].substr(0, 6), "\u2554\u2550");
    // The file is UTF-8: the two box characters take three bytes each, the 78 blanks one each.
    EXPECT_EQ(lines[0].size(), 78u + 6u);
    EXPECT_EQ(lines[25].substr(0, 6), "1F1F07");
    EXPECT_EQ(lines[50], "cursor column 2 row 1 shape 06 07");

    // Glyphs of the whole code page, control bytes included.
    const std::uint8_t bytes[] = {0x00, 0x01, 0x1B, 0x7F, 0x80, 0xB0, 0xE1, 0xFF};
    for (int i = 0; i < 8; ++i) {
        place(i, 24);
        write_cells(bytes[i], 0x07, 1);
    }
    lines = lines_of(file);
    ASSERT_EQ(lines.size(), 51u);
    // Byte 00h appears as a space and FFh as a no-break space. The last space is the ninth cell,
    // which was not written.
    const std::string glyphs = " \u263A\u2190\u2302\u00C7\u2591\u00DF\u00A0 ";
    EXPECT_EQ(lines[24].substr(0, glyphs.size()), glyphs);

    // A hidden cursor that only moved is written at the next wait.
    bios(0x0100, 0, 0x2000);
    place(19, 7);
    // Moving the cursor does not by itself rewrite the file, unlike drawing a cell.
    EXPECT_NE(lines_of(file)[50], "cursor column 20 row 8 shape 20 00");
    runtime::note_poll();
    EXPECT_EQ(lines_of(file)[50], "cursor column 20 row 8 shape 20 00");

    // Only the file itself is left: every write went through a temporary
    // file renamed over it.
    EXPECT_EQ(entries(), std::vector<std::string>{"local.screen"});
}

TEST_F(PcLocalScreen, ScreenFileFollowsTheCallersOutputByTheNextWait) {
    const std::string file = make_directory() + "/screen.txt";
    start(file, true);
    pc::text_screen& screen = runtime::local_screen();
    const char text[] = "Node 3";
    // Writing to the cells directly goes round the BIOS, so the machine learns of it only through
    // local_screen_changed.
    for (int i = 0; text[i] != 0; ++i) screen.cells[6][i] = {static_cast<std::uint8_t>(text[i]), 0x0E};
    runtime::local_screen_changed();
    screen.cells[6][7] = {'!', 0x0C};
    runtime::local_screen_changed();  // coalesced with the first
    runtime::note_poll();             // the plug-in looks for a key: the file is current
    std::vector<std::string> lines = lines_of(file);
    ASSERT_EQ(lines.size(), 51u);
    EXPECT_EQ(lines[6].substr(0, 8), "Node 3 !");
    // Six cells of "Node 3" in 0Eh, the untouched gap at column 6 still 07h, then the '!' in 0Ch.
    EXPECT_EQ(lines[31].substr(0, 16), "0E0E0E0E0E0E070C");
    EXPECT_TRUE(shown.empty()) << "the caller's own output is not drawn again";

    // The host's own waits (a hold, a delay) are not polls: it asks for the
    // file to be made current before them.
    screen.cells[24][79] = {'?', 0x07};
    runtime::local_screen_changed();
    runtime::local_screen_current();
    EXPECT_EQ(lines_of(file)[24].back(), '?');
}

// A failed write must not disturb the screen in memory, create the missing directory or leave a
// temporary file behind.
TEST_F(PcLocalScreen, ScreenFileThatCannotBeWrittenIsPassedOver) {
    const std::string file = make_directory() + "/gone/screen.txt";  // no such directory
    start(file, false);
    place(0, 0);
    write_cells('A', 0x07, 1);
    runtime::local_screen_changed();
    runtime::note_poll();
    EXPECT_EQ(runtime::local_screen().cells[0][0].character, 'A');
    EXPECT_TRUE(entries().empty());
}

// ---- over the real terminal ------------------------------------------------------------

// The caller's line: input a pipe that stays open, the caller's screen a pipe
// the test reads.
class PcLocalScreenOnATerminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(input), 0);
        // Non-blocking, so that sent can read until the pipe is empty without hanging.
        ASSERT_EQ(pipe2(output, O_NONBLOCK), 0);
        // Without the recording callbacks the drawing takes its normal way to the terminal.
        runtime::pc_set_show(nullptr);
        runtime::pc_set_wait(nullptr);
    }
    void TearDown() override {
        test_terminal().close();
        for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
    }
    void open_line(bool console) {
        runtime::settings s;
        s.local_console = console;
        test_terminal().open(s, input[0], output[1]);
        runtime::pc_start(s);
    }
    // Flushes first, since output may still be held back, then drains the pipe. Each call
    // therefore returns only what was sent since the one before.
    std::string sent() {
        test_terminal().flush();
        std::string bytes;
        char chunk[4096];
        for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
        return bytes;
    }
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
};

TEST_F(PcLocalScreenOnATerminal, BiosDrawingReachesTheOperatorsConsoleOnly) {
    open_line(true);
    place(5, 5);
    write_cells(0xC9, 0x1F, 1);
    EXPECT_NE(sent().find("\u2554"), std::string::npos);

    test_terminal().close();
    sent();            // what the terminal's hand-back sent
    open_line(false);  // a remote caller sees nothing of it
    place(6, 5);
    write_cells(0xBB, 0x1F, 1);
    // Holds only because the earlier bytes were drained above.
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(runtime::local_screen().cells[5][6].character, 0xBB);
}

TEST_F(PcLocalScreenOnATerminal, BiosReadsWhatTheCallerWasSent) {
    open_line(false);
    const char text[] = "\x0C\x03Hi";
    // The length leaves out the terminating zero byte.
    test_terminal().print(text, sizeof text - 1);
    // Column 1 holds the 'i': neither control byte before "Hi" takes up a cell.
    place(1, 0);
    const host::register_block r = bios(0x0800);
    EXPECT_EQ(host::low_byte(r.ax), 'i');
    // The attribute is compared with that of the neighbouring 'H', so the test does not depend on
    // a particular colour.
    EXPECT_EQ(r.ax, host::make_word(runtime::local_screen().cells[0][0].attribute, 'i'));
}

}  // namespace

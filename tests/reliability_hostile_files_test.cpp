// SPDX-License-Identifier: MIT
// Hostile files: ONLINE.PRO of binary junk and of records without 0 bytes,
// activity files of megabytes, a sysop activity file that is a directory or
// unreadable, names and texts full of escape sequences. The board keeps
// drawing, reads no more than its areas hold, and the bytes that reach the
// caller's terminal hold no control of their own: only the runtime's own
// cursor, colour and clear sequences, no BEL, no OSC, no C1 controls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/board_layout.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "viewer_fixture.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;

// The first byte sequence in `stream` that would act on an ANSI terminal
// other than the runtime's own: cursor moves (CSI r;c H, CSI H), clearing
// (CSI 2 J), colours (CSI 0 m and CSI 0;[1;][5;]3x;4x m), saving and
// restoring the cursor (ESC 7, ESC 8), and CR and LF. UTF-8 text must be
// well formed and hold no C1 control. Returns "" when there is none.
std::string foreign_control(const std::string& stream) {
    static const std::regex own_csi(R"(\x1b\[(2J|H|[0-9]+;[0-9]+H|0m|0;(1;)?(5;)?3[0-7];4[0-7]m))");
    auto shown = [&](std::size_t at) {
        return "at byte " + std::to_string(at) + ": " + testing::PrintToString(stream.substr(at, 12));
    };
    for (std::size_t i = 0; i < stream.size();) {
        auto c = static_cast<unsigned char>(stream[i]);
        if (c == 0x1B) {
            if (i + 1 < stream.size() && (stream[i + 1] == '7' || stream[i + 1] == '8')) {
                i += 2;
                continue;
            }
            std::smatch m;
            std::string rest = stream.substr(i, 32);
            if (!std::regex_search(rest, m, own_csi, std::regex_constants::match_continuous)) return shown(i);
            i += static_cast<std::size_t>(m.length(0));
        } else if (c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) {
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            return shown(i);
        } else {
            std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            if (length == 0 || i + length > stream.size()) return shown(i);
            std::uint32_t code = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) {
                auto next = static_cast<unsigned char>(stream[i + k]);
                if ((next & 0xC0) != 0x80) return shown(i);
                code = (code << 6) | (next & 0x3F);
            }
            if (code >= 0x80 && code <= 0x9F) return shown(i);
            i += length;
        }
    }
    return "";
}

TEST(ReliabilityHostileFiles, TheCheckOfTheStreamFindsForeignControls) {
    const struct {
        std::string stream;
        bool clean;
    } cases[] = {
        {"\x1b[2J\x1b[H\x1b[5;1H\x1b[0;1;34;40m A\xe2\x94\x80\r\n\x1b" "7\x1b[1;1H\x1b[0m\x1b" "8", true},
        {"\x1b]0;title\x07", false},       // OSC: the window title
        {"\x1b[6n", false},                // a request the terminal answers
        {"\x07", false},                   // BEL
        {"a\x1b", false},                  // a lone ESC
        {"\xc2\x9b" "6n", false},          // CSI as a C1 control in UTF-8
        {"\x9b" "6n", false},              // and as a raw byte
        {"\x1b[0;1;34;40mX\x1bP+q\x1b\\", false},  // DCS
    };
    for (const auto& c : cases) EXPECT_EQ(foreign_control(c.stream).empty(), c.clean) << testing::PrintToString(c.stream);
}

// ---- the real viewer on a terminal ------------------------------------------------

std::string junk(std::mt19937& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
    return bytes;
}

const std::string escapes = "\x1b]0;owned\x07\x1b[6n\x1bP+q\x1b\\\x9b" "31m\x0c\x09\x07";

std::string no_zero_record() {
    std::string bytes;
    while (bytes.size() < 64) bytes += "Mallory" + escapes;
    return bytes.substr(0, 64);
}

// Outside text as the local screen shows it: each control byte as a '.',
// and the one byte beyond ASCII used here, 9Bh, as its glyph.
std::string as_shown(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += b == 0x9B ? std::string("\xc2\xa2") : (b < 0x20 || b == 0x7F) ? std::string(".") : std::string(1, c);
    }
    return out;
}

// Node 1: a record without any 0 byte. Node 2: no caller, its sysop file a
// directory. Node 3: a caller with escapes in name and city, its sysop file
// unreadable to anybody but root. Node 4: binary junk, rewritten while the
// board runs. Node 5: an activity file of megabytes. Node 6: a partial record.
void hostile_system(const temp_dir& dir, std::mt19937& random) {
    std::string online = no_zero_record() + std::string(1, '\0') + junk(random, 63) +
                         record("Eve" + escapes, escapes + "Rome") + junk(random, 64) + record("Trudy", "Oslo") +
                         junk(random, 30);
    dir.write("ONLINE.PRO", online);
    dir.write("QUENDRIX.1", "\x1b]52;c;ZXZpbA==\x07 clipboard");
    std::string big;
    while (big.size() < 4 * 1024 * 1024) big += "\x1b[2J\x07\x1b]2;x\x07" + junk(random, 50);
    dir.write("QUENDRIX.5", big);
    ::mkdir(dir.file("kemblaro.2").c_str(), 0755);
    dir.write("kemblaro.3", "\x1b[6nSysop" + escapes);
    ::chmod(dir.file("kemblaro.3").c_str(), 0);
}

// The characters of a row of the local screen file (row from 1).
std::string screen_row(const std::string& screen, int row) {
    std::size_t start = 0;
    for (int r = 1; r < row && start != std::string::npos; ++r) {
        start = screen.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    return screen.substr(start, screen.find('\n', start) - start);
}

TEST(ReliabilityHostileFiles, BoardKeepsDrawingAndSendsNoForeignControl) {
    temp_dir dir;
    temp_dir work;
    std::mt19937 random(7);
    hostile_system(dir, random);
    const std::string screen_file = work.file("screen");
    runtime_test::pty_session p(runtime_test::program("actview"),
                                {"1", "Sysop\x1b]0;x\x07", "Waiting\x1b[2J\x07 room"},
                                {{"QUENDRIX_SYSTEM_DIR", dir.path},
                                 {"QUENDRIX_NODE", "7"},
                                 {"QUENDRIX_NODES", "6"},
                                 {"QUENDRIX_LOCAL_SCREEN", screen_file}});
    ASSERT_TRUE(p.read_until("Trudy", 10000)) << testing::PrintToString(p.output);
    // Node 4's record changes while the board runs; every cycle draws it anew.
    std::size_t first_board = p.output.size();
    for (int i = 0; i < 10; ++i) {
        std::string online = dir.read("ONLINE.PRO");
        online.replace(3 * 64, 64, junk(random, 64));
        dir.write("ONLINE.PRO", online);
        p.read_until(std::string(1, '\0'), 300);
    }
    EXPECT_GT(p.output.size(), first_board + 200) << "the board is drawn again and again";
    const std::string screen = work.read("screen");

    p.send("\r");
    ASSERT_TRUE(p.wait_end(5000));
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
    EXPECT_TRUE(runtime_test::same_termios(p.now(), p.before));
    EXPECT_EQ(foreign_control(p.output), "") << "of " << p.output.size() << " bytes";

    // The shown cells: fields cut to their areas, every control a '.'.
    ASSERT_FALSE(screen.empty());
    namespace L = board_layout;
    const auto number = [](int k) {
        const std::string n = std::to_string(k);
        return std::string(L::node.width - n.size(), ' ') + n + std::string(L::gap(L::node, L::name), ' ');
    };
    const std::string node_1 = number(1) + as_shown(no_zero_record().substr(0, L::name.width)) +
                               std::string(L::gap(L::name, L::city), ' ') +
                               as_shown(no_zero_record().substr(36, L::city.width));
    EXPECT_EQ(screen_row(screen, 5).substr(0, node_1.size()), node_1)
        << "node 1 shows the first 33 bytes of its name field and 15 of its city";
    // The waiting text's own colour code (0x07) colours it and takes no column.
    const std::string node_2 = number(2) + viewer_fixture::cell_text("Waiting.[2J room", L::name.width);
    EXPECT_EQ(screen_row(screen, 6).substr(0, node_2.size()), node_2) << "a directory is no sysop file";
    if (::geteuid() == 0) {
        EXPECT_NE(screen_row(screen, 7).find("Currently In Use By The SysOp"), std::string::npos)
            << "root reads the unreadable sysop file";
    } else {
        EXPECT_EQ(screen_row(screen, 7).find("Currently In Use By The SysOp"), std::string::npos)
            << "a sysop file that does not open is no sysop file";
    }
    EXPECT_NE(screen_row(screen, 9).find("Trudy"), std::string::npos);
    EXPECT_EQ(screen_row(screen, 10).find_first_not_of(' '), std::string::npos) << "the partial record draws no row";
}

// ---- what is read -------------------------------------------------------------------

// Of files of megabytes the viewer reads no more than its areas: 100 bytes
// of an activity file, one 64-byte record at a time of ONLINE.PRO, and the
// rows only up to the node count.
TEST(ReliabilityHostileFiles, FilesOfMegabytesAreReadOnlyAsFarAsTheAreas) {
    viewer_fixture::viewer_run v;
    std::mt19937 random(11);
    v.t.write_file("ONLINE.PRO", viewer_fixture::record("Alice") + junk(random, 3 * 1024 * 1024));
    v.t.write_file("QUENDRIX.1", std::string(2 * 1024 * 1024, 'R'));
    v.t.write_file("kemblaro.2", std::string(2 * 1024 * 1024, 'S'));
    v.cycles = 2;
    ASSERT_TRUE(v.run({"1"}));

    std::int64_t program = -1;
    std::size_t online_reads = 0;
    for (const auto& c : v.t.calls) {
        // The program's own check reads in larger pieces; its handle is used again later.
        if (c.service == host::service_file_open) program = c.text == viewer_fixture::own_program ? c.result : program;
        if (c.service == host::service_file_close && c.numbers[0] == program) program = -1;
        if (c.service == host::service_file_read && c.numbers[0] != program) {
            EXPECT_LE(c.numbers[1], 100) << "a read of " << c.numbers[1] << " bytes";
            if (c.numbers[1] == 64) ++online_reads;
        }
    }
    EXPECT_EQ(online_reads, 2u * 4u) << "four records a cycle";
    EXPECT_NE(v.rows_of(2).find(viewer_fixture::cell_text(std::string(21, 'R'), 21)), std::string::npos);
    EXPECT_NE(v.rows_of(2).find(viewer_fixture::cell_text(std::string(21, 'S'), 21)), std::string::npos);
}

}  // namespace

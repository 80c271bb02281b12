// SPDX-License-Identifier: MIT
// actview's refresh loop through the test host: the sysop scan, the three
// kinds of row, the flags, the wait and its keys, the end, and what outside
// files and texts can and cannot do to the caller's screen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/viewer/term/keyboard.h"
#include "plugins/viewer/viewer.h"
#include "testhost/test_host.h"
#include "viewer_fixture.h"

namespace {

using namespace viewer_fixture;

const std::string fixed_sysop_text = "Currently In Use By The SysOp";

std::size_t count_of(const testhost::test_host& t, std::uint8_t service) { return t.calls_of(service).size(); }

// Makes the next-but-`skip` call of a service fail, counted from now.
void fail_next(testhost::test_host& t, std::uint8_t service, int skip = 0) {
    t.fail(service, static_cast<int>(count_of(t, service)) + 1 + skip);
}

// The rows byte for byte, each column at the place and width callers know
// (this test holds the layout; the others place their cells by it).
TEST(NodeTable, RowsByteForByte) {
    viewer_run v;
    v.t.node_count = 12;
    std::string online = empty_records(6) + record("Alice Smith", "Springfield") + empty_records(4) +
                         record("Bo", "Oslo");
    v.t.write_file("ONLINE.PRO", online);
    v.t.write_file("QUENDRIX.7", "Reading");
    ASSERT_TRUE(v.run({"5"}));
    const std::string rows = v.rows_of(1);
    EXPECT_NE(rows.find("<1,5> \x01  1<7,5>\x07Waiting For A Call" + blanks(15) + "<42,5>" + blanks(15) + "<59,5>" +
                        blanks(22)),
              std::string::npos);
    EXPECT_NE(rows.find("<1,11> \x01  7<7,11>\x06" "Alice Smith" + blanks(22) + "<42,11>Springfield    <59,11>Reading" +
                        blanks(14)),
              std::string::npos);
    EXPECT_NE(rows.find("<1,16> \x01 12<7,16>\x06" "Bo" + blanks(31) + "<42,16>Oslo" + blanks(11) + "<59,16>Browsing" +
                        blanks(13)),
              std::string::npos);
    EXPECT_TRUE(v.t.calls_of(host::service_set_color).empty()) << "only a sysop row sets a colour";
}

TEST(NodeTable, StatusOfACaller) {
    const std::string thirty = "Uploading the big archive file";  // 30 characters
    std::string longest;  // the longest text an argument can give a setter
    while (longest.size() < 131071) longest += thirty;
    longest.resize(131071);
    enum fault { none, open_fails, length_fails, read_fails };
    const struct {
        bool file;
        std::string content;
        fault f;
        std::string status;
    } cases[] = {
        {false, "", none, "Browsing"},
        {true, "Reading", none, "Reading"},
        {true, thirty, none, thirty.substr(0, 21)},
        {true, longest, none, thirty.substr(0, 21)},
        {true, "", none, ""},
        {true, std::string("Ab\0cd", 5), none, "Ab"},
        {true, "Reading", open_fails, "Browsing"},
        {true, "Reading", length_fails, "Browsing"},
        {true, "Reading", read_fails, "Browsing"},
    };
    for (const auto& c : cases) {
        viewer_run v;
        v.t.node_count = 1;
        v.t.write_file("ONLINE.PRO", record("Bob", "Paris"));
        if (c.file) v.t.write_file("QUENDRIX.1", c.content);
        v.before_cycle = [&](int) {
            // No sysop file exists: the cycle opens ONLINE.PRO, reads its
            // record, then opens and reads QUENDRIX.1.
            if (c.f == open_fails) fail_next(v.t, host::service_file_open, 1);
            if (c.f == length_fails) fail_next(v.t, host::service_file_length);
            if (c.f == read_fails) fail_next(v.t, host::service_file_read, 1);
        };
        ASSERT_TRUE(v.run({"5"}));
        EXPECT_EQ(v.rows_of(1), user_row(1, "Bob", "Paris", c.status)) << c.content.substr(0, 30) << " " << c.f;
        if (c.f == length_fails) {
            std::size_t reads = 0;
            for (std::size_t i = v.starts().at(0); i < v.t.calls.size(); ++i)
                if (v.t.calls[i].service == host::service_file_read) ++reads;
            EXPECT_EQ(reads, 1u) << "the record, and no read of the node file";
        }
    }
}

// The viewer's own node shows the activity its start-up recorded.
TEST(NodeTable, OwnNodeShowsTheViewersUse) {
    viewer_run v;
    v.t.node_number = 2;
    v.t.node_count = 2;
    v.t.write_file("ONLINE.PRO", empty_records(1) + record("Viewer", "Here"));
    v.t.write_file("QUENDRIX.2", "Reading");
    ASSERT_TRUE(v.run({"5"}));
    EXPECT_EQ(v.rows_of(1), waiting_row(1) + user_row(2, "Viewer", "Here", "Using Quendrix V2.11"));
}

TEST(NodeTable, SysopRowOfANodeWithoutACaller) {
    const std::string text36(36, 'q');
    const struct {
        std::vector<std::string> arguments;
        std::string shown;
    } cases[] = {
        {{"5"}, fixed_sysop_text},
        {{"5", "Sysop At Work"}, "Sysop At Work"},
        {{"5", text36}, text36},  // stored whole, shown cut to 33
    };
    for (const auto& c : cases) {
        viewer_run v;
        v.t.node_count = 3;
        v.t.write_file("ONLINE.PRO", record("Ann", "Bern") + empty_records(2));
        v.t.write_file("kemblaro.2", "Doing Backups Tonight!!!");  // 24 characters
        ASSERT_TRUE(v.run(c.arguments));
        EXPECT_EQ(v.rows_of(1), user_row(1, "Ann", "Bern", "Browsing") +
                                    sysop_row(2, c.shown, "Doing Backups Tonight") + waiting_row(3))
            << c.arguments.size();
        auto colours = v.t.calls_of(host::service_set_color);
        ASSERT_EQ(colours.size(), 1u);
        EXPECT_EQ(colours[0].numbers[0], 2);
    }
}

// A caller on a node the sysop uses: the fixed text, not argument 2, and
// nothing of the caller; the node's activity file is still read first.
TEST(NodeTable, SysopRowOfANodeWithACaller) {
    viewer_run v;
    v.t.node_count = 2;
    v.t.write_file("ONLINE.PRO", empty_records(1) + record("Carol", "Rome"));
    v.t.write_file("QUENDRIX.2", "Chatting");
    v.t.write_file("kemblaro.2", "Maintenance");
    ASSERT_TRUE(v.run({"5", "Sysop At Work"}));
    EXPECT_EQ(v.rows_of(1), waiting_row(1) + sysop_row(2, fixed_sysop_text, "Maintenance"));

    long opened = -1, read = -1, row = -1;
    for (std::size_t i = 0; i < v.t.calls.size(); ++i) {
        const auto& c = v.t.calls[i];
        if (c.service == host::service_file_open && c.text == v.t.path("QUENDRIX.2")) opened = static_cast<long>(i);
        if (c.service == host::service_file_read && opened >= 0 && read < 0) read = static_cast<long>(i);
        if (c.service == host::service_goto_xy && c.numbers[0] == 1 && c.numbers[1] == 6) row = static_cast<long>(i);
    }
    ASSERT_GE(opened, 0);
    EXPECT_LT(opened, read);
    EXPECT_LT(read, row);
}

TEST(NodeTable, SysopFiles) {
    // An empty file: a sysop row with a blank status.
    {
        viewer_run v;
        v.t.node_count = 2;
        v.t.write_file("ONLINE.PRO", empty_records(2));
        v.t.write_file("kemblaro.2", "");
        ASSERT_TRUE(v.run({"5"}));
        EXPECT_EQ(v.rows_of(1), waiting_row(1) + sysop_row(2, fixed_sysop_text, ""));
    }
    // The text ends at its first 0 byte.
    {
        viewer_run v;
        v.t.node_count = 1;
        v.t.write_file("ONLINE.PRO", empty_records(1));
        v.t.write_file("kemblaro.1", std::string("Chat\0ting", 9));
        ASSERT_TRUE(v.run({"5"}));
        EXPECT_EQ(v.rows_of(1), sysop_row(1, fixed_sysop_text, "Chat"));
    }
    // Once the file is gone, the next cycle draws the node from its record.
    {
        viewer_run v;
        v.cycles = 2;
        v.t.node_count = 2;
        v.t.write_file("ONLINE.PRO", empty_records(1) + record("Dora", "Kiel"));
        v.t.write_file("kemblaro.2", "Backup");
        v.before_cycle = [&](int n) {
            if (n == 2) v.t.remove_file("kemblaro.2");
        };
        ASSERT_TRUE(v.run({"5"}));
        EXPECT_EQ(v.rows_of(1), waiting_row(1) + sysop_row(2, fixed_sysop_text, "Backup"));
        EXPECT_EQ(v.rows_of(2), waiting_row(1) + user_row(2, "Dora", "Kiel", "Browsing"));
    }
}

// Only node 1's flag is cleared as a cycle begins; another node's flag lasts
// until its row is drawn, and its text until it is shown.
TEST(NodeTable, OnlyNodeOnesFlagIsClearedAtTheStartOfACycle) {
    viewer_run v;
    v.cycles = 2;
    v.t.node_count = 2;
    v.t.write_file("ONLINE.PRO", "");  // no records: no rows in cycle 1
    v.t.write_file("kemblaro.1", "One");
    v.t.write_file("kemblaro.2", "Two");
    v.before_cycle = [&](int n) {
        if (n != 2) return;
        v.t.remove_file("kemblaro.1");
        v.t.remove_file("kemblaro.2");
        v.t.write_file("ONLINE.PRO", empty_records(2));
    };
    ASSERT_TRUE(v.run({"5", "Sysop"}));
    EXPECT_EQ(v.rows_of(1), "");
    EXPECT_EQ(v.rows_of(2), waiting_row(1) + sysop_row(2, "Sysop", "Two"));
}

// A read that fails, or a length the host cannot tell, still marks the node
// as in use by the sysop; its status keeps what it held.
TEST(NodeTable, SysopFileThatCannotBeRead) {
    for (std::uint8_t failing : {host::service_file_read, host::service_file_length}) {
        // Cycle 1 reads "Old Text" but ONLINE.PRO ends before node 2's
        // record; cycle 2 cannot read the file that now says "New Text".
        viewer_run v;
        v.cycles = 2;
        v.t.node_count = 2;
        v.t.write_file("ONLINE.PRO", empty_records(1));
        v.t.write_file("kemblaro.2", "Old Text");
        std::size_t reads_before = 0;
        v.before_cycle = [&](int n) {
            if (n != 2) return;
            v.t.write_file("ONLINE.PRO", empty_records(2));
            v.t.write_file("kemblaro.2", "New Text");
            fail_next(v.t, failing);
            reads_before = count_of(v.t, host::service_file_read);
        };
        ASSERT_TRUE(v.run({"5", "Sysop"}));
        EXPECT_EQ(v.rows_of(1), waiting_row(1));
        EXPECT_EQ(v.rows_of(2), waiting_row(1) + sysop_row(2, "Sysop", "Old Text")) << host::service_name(failing);
        if (failing == host::service_file_length) {
            EXPECT_EQ(count_of(v.t, host::service_file_read), reads_before + 2) << "the two records only";
        }
    }
    // In the first cycle there is nothing held: an empty status.
    viewer_run v;
    v.t.node_count = 1;
    v.t.write_file("ONLINE.PRO", empty_records(1));
    v.t.write_file("kemblaro.1", "Text");
    v.before_cycle = [&](int) { fail_next(v.t, host::service_file_read); };
    ASSERT_TRUE(v.run({"5"}));
    EXPECT_EQ(v.rows_of(1), sysop_row(1, fixed_sysop_text, ""));
}

TEST(NodeTable, CallerWhoLeaves) {
    viewer_run v;
    v.cycles = 2;
    v.t.node_count = 1;
    v.t.write_file("ONLINE.PRO", record("Erik", "Malmo"));
    v.t.write_file("QUENDRIX.1", "Downloading");
    v.before_cycle = [&](int n) {
        if (n == 2) v.t.write_file("ONLINE.PRO", empty_records(1));
    };
    ASSERT_TRUE(v.run({"5", "Sysop", "Line Free"}));
    EXPECT_EQ(v.rows_of(1), user_row(1, "Erik", "Malmo", "Downloading"));
    EXPECT_EQ(v.rows_of(2), waiting_row(1, "Line Free"));
}

TEST(NodeTable, MissingOnlineProEndsAfterItsMessage) {
    viewer_run v;
    v.t.node_count = 3;
    v.t.write_file("kemblaro.2", "Busy");
    ASSERT_TRUE(v.run({"5"}));
    const std::string stream = v.t.stream();
    const std::string path = v.t.path("ONLINE.PRO");
    const std::string tail = frame(9) + at(1, 4) + "\x01" "ERROR: opening file " + path + "\x0A" + pause_prompt +
                             clear_screen;
    ASSERT_GE(stream.size(), tail.size());
    EXPECT_EQ(stream.substr(stream.size() - tail.size()), tail);
    // The scan ran first; there is no wait and no key is read.
    EXPECT_EQ(count_of(v.t, host::service_file_access), 3u);
    EXPECT_TRUE(v.t.calls_of(host::service_time_now).empty());
    EXPECT_TRUE(v.t.calls_of(host::service_get_key).empty());
    EXPECT_EQ(v.t.blocks_in_use(), 0);
    for (const auto& c : v.t.calls_of(host::service_print)) {
        if (c.text.find("ERROR: opening") != std::string::npos) {
            EXPECT_EQ(c.format, "\x01" "ERROR: opening file %s\x0A") << "the path is an argument";
        }
    }
    EXPECT_EQ(v.t.call_names().back(), "end_plugin");
}

TEST(NodeTable, RecordsAndNodeCount) {
    const struct {
        std::int16_t node_count;
        std::string online;
        std::string rows;
    } cases[] = {
        // Two full records and part of a third on four nodes: two rows.
        {4, record("A", "a") + record("B", "b") + record("C", "c").substr(0, 30),
         user_row(1, "A", "a", "Browsing") + user_row(2, "B", "b", "Browsing")},
        // More records than nodes: node_count rows.
        {2, record("A") + record("B") + record("C") + record("D"),
         user_row(1, "A", "", "Browsing") + user_row(2, "B", "", "Browsing")},
        // A node count below 1 still draws the first record's row.
        {0, record("A") + record("B"), user_row(1, "A", "", "Browsing")},
        {-3, empty_records(2), waiting_row(1)},
        {0, "", ""},
    };
    for (const auto& c : cases) {
        viewer_run v;
        v.t.node_count = c.node_count;
        v.t.write_file("ONLINE.PRO", c.online);
        ASSERT_TRUE(v.run({"5"}));
        EXPECT_EQ(v.rows_of(1), c.rows) << c.node_count << " nodes, " << c.online.size() << " bytes";
    }
}

// A multitasker that answers the Windows call, so that each release of the
// time slice shows as a software interrupt.
void under_windows(testhost::test_host& t) {
    t.interrupt_answer = [&t](std::uint8_t number, host::register_block& r) {
        if (number == 0x10) pc::video_interrupt(t.screen, r);
        if (number == 0x2F && r.ax == 0x160A) r.ax = 0x0000;
        if (number == 0x21 && host::high_byte(r.ax) == 0x2B) r.ax = host::with_low(r.ax, 0xFF);
    };
}

// The calls of cycle 1's wait, from its first time_now to the next cycle.
std::vector<std::string> wait_of_first_cycle(const viewer_run& v) {
    auto s = v.starts();
    std::vector<std::string> names;
    bool waiting = false;
    for (std::size_t i = s.at(0); i < s.at(1); ++i) {
        const auto& c = v.t.calls[i];
        if (c.service == host::service_time_now) waiting = true;
        if (waiting) names.push_back(c.service == host::service_print ? "print " + c.text : c.name);
    }
    return names;
}

TEST(NodeTable, EachPassOfTheWaitReleasesPrintsAndPollsOnce) {
    viewer_run v;
    v.cycles = 2;
    under_windows(v.t);
    v.t.write_file("ONLINE.PRO", empty_records(4));
    ASSERT_TRUE(v.run({"3"}));
    // One second passes at each time_now: four passes over the three seconds.
    std::vector<std::string> expected = {"time_now"};
    for (int pass = 0; pass < 4; ++pass)
        for (const char* name : {"software_interrupt", "print \x01", "get_key", "time_now"}) expected.push_back(name);
    EXPECT_EQ(wait_of_first_cycle(v), expected);
    // The release is the Windows one: interrupt 2Fh, AX = 1680h.
    auto releases = v.t.calls_of(testhost::software_interrupt_call);
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(releases[0].numbers[0], 0x2F);
    EXPECT_EQ(releases[0].numbers[1], 0x1680);
}

TEST(NodeTable, TheFirstPassOfTheWaitAlwaysRuns) {
    viewer_run v;
    v.cycles = 2;
    under_windows(v.t);
    v.t.write_file("ONLINE.PRO", empty_records(4));
    // The clock jumps far past the deadline right after it is set.
    int asked = 0;
    v.t.time_now_answer = [&] { return asked++ == 0 ? 1000 : 9000; };
    ASSERT_TRUE(v.run({"1"}));
    EXPECT_EQ(wait_of_first_cycle(v),
              (std::vector<std::string>{"time_now", "software_interrupt", "print \x01", "get_key", "time_now"}));
}

TEST(NodeTable, IntervalOfOneSecondRedrawsWithinTwo) {
    viewer_run v;
    v.cycles = 2;
    v.t.write_file("ONLINE.PRO", empty_records(4));
    ASSERT_TRUE(v.run({"1"}));
    // One second passes at each time_now: the deadline is one second away,
    // so two passes run before the next drawing.
    std::size_t polls = 0;
    for (const auto& name : wait_of_first_cycle(v)) polls += name == "get_key";
    EXPECT_EQ(polls, 2u);
}

TEST(NodeTable, LeavingKeysEndTheViewerAtOnce) {
    for (const std::string key : {"\r", "\x1b", "S", "s", "\x1b[Z", "\x1bx"}) {
        viewer_run v;
        v.leave_with = key;
        v.t.write_file("ONLINE.PRO", empty_records(4));
        ASSERT_TRUE(v.run({"10"}));
        EXPECT_EQ(v.starts().size(), 1u) << "no other drawing after " << key;
        auto names = v.t.call_names();
        ASSERT_GE(names.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                  (std::vector<std::string>{"mem_free", "put_char", "end_plugin"}));
        EXPECT_EQ(v.t.stream().back(), '\x0C') << "the screen is cleared";
        EXPECT_EQ(v.t.blocks_in_use(), 0);
        EXPECT_EQ(v.t.read_file("QUENDRIX.50"), "Using Quendrix V2.11");
    }
}

TEST(NodeTable, OtherKeysAreIgnored) {
    viewer_run v;
    v.cycles = 2;
    v.t.write_file("ONLINE.PRO", empty_records(4));
    v.before_cycle = [&](int n) {
        // A lone LF is not Enter: only a CR leaves.
        if (n == 1) v.t.type("x\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[K" "q\n");
    };
    ASSERT_TRUE(v.run({"10"}));
    EXPECT_EQ(v.starts().size(), 2u);
}

// A key code whose low byte is a leaving key's is not that key.
TEST(NodeTable, LeavingKeysCompareTheWholeCode) {
    viewer_run v;
    v.cycles = 2;
    v.t.write_file("ONLINE.PRO", empty_records(4));
    bool pushed = false;
    v.watch = [&](const testhost::call& c) {
        if (pushed || c.service != host::service_print || c.format != "\x01") return;
        const std::uint16_t codes[] = {0x011B, 0x010D, 0x0153, 0x0173, 0x1B00, 0x0D00};
        for (std::uint16_t code : codes) term::push_key(code);
        pushed = true;
    };
    ASSERT_TRUE(v.run({"10"}));
    EXPECT_EQ(v.starts().size(), 2u);
}

TEST(NodeTable, OutsideTextCannotDriveTheTerminal) {
    viewer_run v;
    v.t.node_count = 4;
    v.t.write_file("ONLINE.PRO", record("Eve\x1b[2J", "Oslo\x0c\x7f") + empty_records(2) + record("Caf\xe9", "Tab\tCity"));
    v.t.write_file("QUENDRIX.1", "Up\x01\x09loading");
    v.t.write_file("QUENDRIX.4", "\x1b[31mRed");
    v.t.write_file("kemblaro.2", "Fix\x03ing\x1b");
    ASSERT_TRUE(v.run({"5", "Sys\x0Cop", "Wa\x09it"}));
    EXPECT_EQ(v.rows_of(1), user_row(1, "Eve.[2J", "Oslo..", "Up..loading") + sysop_row(2, "Sys.op", "Fix.ing.") +
                                waiting_row(3, "Wa.it") + user_row(4, "Caf\xe9", "Tab.City", ".[31mRed"));
    EXPECT_STREQ(viewer::sysop_text, "Sys\x0Cop") << "the stored texts stay as given";
    EXPECT_STREQ(viewer::waiting_text, "Wa\x09it");
}

// The sysop's own texts (arguments 2 and 3) may carry colour codes 1 to 7:
// they act as colour codes and take no column, so the cell still fills its
// 33 columns; every other control byte in them is still shown as '.'. After
// a coloured sysop text the row goes back to the node's colour.
TEST(NodeTable, ColourCodesInTheSysopsOwnTexts) {
    const std::string a33(33, 'a'), w32(32, 'w');
    const struct {
        std::string sysop_argument, waiting_argument;
        std::string sysop_cell, waiting_cell;
        bool coloured;
    } cases[] = {
        {"\x04On \x02" "Duty", "\x03" "Free\x1b[5m\x06Line\x09", "\x04On \x02" "Duty" + blanks(26),
         "\x03" "Free.[5m\x06Line." + blanks(20), true},
        // Cut after 33 characters that take a column; codes after them are dropped.
        {"\x01" + a33 + "\x02zz", "\x07" + w32 + "\x05xyz\x01", "\x01" + a33, "\x07" + w32 + "\x05x", true},
        {"Sysop", "Free", "Sysop" + blanks(28), "Free" + blanks(29), false},
    };
    for (const auto& c : cases) {
        viewer_run v;
        v.t.node_count = 3;
        v.t.write_file("ONLINE.PRO", record("Ann", "Bern") + empty_records(2));
        v.t.write_file("kemblaro.2", "Back\x02up");
        ASSERT_TRUE(v.run({"5", c.sysop_argument, c.waiting_argument}));
        namespace L = board_layout;
        const std::string sysop = node_cell(2, 6) + "<color 2>" + at(L::name.start, 6) + c.sysop_cell +
                                  (c.coloured ? "<color 2>" : "") + at(L::city.start, 6) + blanks(L::city.width) +
                                  at(L::status.start, 6) + cell_text("Back.up", L::status.width);
        const std::string waiting = node_cell(3, 7) + at(L::name.start, 7) + "\x07" + c.waiting_cell +
                                    at(L::city.start, 7) + blanks(L::city.width) + at(L::status.start, 7) +
                                    blanks(L::status.rule);
        EXPECT_EQ(v.rows_of(1), user_row(1, "Ann", "Bern", "Browsing") + sysop + waiting) << c.sysop_argument;
    }
    // A caller's node in use by the sysop shows the fixed text, whatever
    // argument 2 holds; names and cities keep every control byte harmless.
    viewer_run v;
    v.t.node_count = 2;
    v.t.write_file("ONLINE.PRO", record("Bo\x02" "b", "Ro\x03me") + record("Carol", "Rome"));
    v.t.write_file("kemblaro.2", "Fix");
    ASSERT_TRUE(v.run({"5", "\x04Red"}));
    EXPECT_EQ(v.rows_of(1), user_row(1, "Bo.b", "Ro.me", "Browsing") + sysop_row(2, fixed_sysop_text, "Fix"));
}

// A name or city without its 0 byte is read only within its own field.
TEST(NodeTable, FieldsWithoutTheirZeroByte) {
    viewer_run v;
    v.t.node_count = 2;
    const std::string name(36, 'N');
    const std::string city(28, 'C');
    v.t.write_file("ONLINE.PRO", name + city + record("Bob", "Rome"));
    ASSERT_TRUE(v.run({"5"}));
    EXPECT_EQ(v.rows_of(1), user_row(1, name, city, "Browsing") + user_row(2, "Bob", "Rome", "Browsing"));
    bool measured = false;
    for (const auto& c : v.t.calls_of(host::service_str_length))
        if (c.text.rfind("NNNN", 0) == 0) {
            EXPECT_EQ(c.text, name) << "the name's length is taken within its 36 bytes";
            measured = true;
        }
    EXPECT_TRUE(measured);
}

// A file that shrinks between its length and its read shows only what was
// read, never what an earlier file left in the work area.
TEST(NodeTable, StaleBytesAreNeverShown) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (const std::string kind : {"kemblaro", "QUENDRIX"}) {
        viewer_run v;
        v.t.node_count = 2;
        const bool sysop = kind == "kemblaro";
        v.t.write_file("ONLINE.PRO", sysop ? empty_records(2) : record("One") + record("Two"));
        v.t.write_file(kind + ".1", letters);
        v.t.write_file(kind + ".2", "abcdefghijklmnopqrst");
        std::string last_opened;
        v.watch = [&](const testhost::call& c) {
            if (c.service == host::service_file_open) last_opened = c.text;
            if (c.service == host::service_file_length && last_opened == v.t.path(kind + ".2"))
                v.t.write_file(kind + ".2", "xyz");  // rewritten by another node
        };
        ASSERT_TRUE(v.run({"5"}));
        if (sysop) {
            EXPECT_EQ(v.rows_of(1), sysop_row(1, fixed_sysop_text, letters.substr(0, 21)) +
                                        sysop_row(2, fixed_sysop_text, "xyz"));
        } else {
            EXPECT_EQ(v.rows_of(1), user_row(1, "One", "", letters.substr(0, 21)) + user_row(2, "Two", "", "xyz"));
        }
    }
}

// Every path fits its area with the longest system directory a host gives.
TEST(NodeTable, LongestSystemDirectory) {
    viewer_run v;
    std::string dir = v.t.system_dir;
    while (dir.size() < host::max_system_dir_length) {
        std::size_t room = host::max_system_dir_length - dir.size();
        std::size_t part = room > 50 ? 50 : room;
        if (room - part == 1) --part;  // leave room for a last part of two
        dir += std::string(part - 1, 'd') + "/";
        ::mkdir(dir.c_str(), 0700);
    }
    ASSERT_EQ(dir.size(), host::max_system_dir_length);
    v.t.system_dir = dir;
    v.t.node_count = 12;
    v.t.write_file("ONLINE.PRO", empty_records(11) + record("Dan", "Lima"));
    v.t.write_file("QUENDRIX.12", "Far Away");
    v.t.write_file("kemblaro.11", "Sysop Eleven");
    ASSERT_TRUE(v.run({"5"}));
    const std::string rows = v.rows_of(1);
    EXPECT_NE(rows.find(user_row(12, "Dan", "Lima", "Far Away")), std::string::npos) << rows;
    EXPECT_NE(rows.find(sysop_row(11, fixed_sysop_text, "Sysop Eleven")), std::string::npos);
    EXPECT_EQ(v.t.read_file("QUENDRIX.50"), "Using Quendrix V2.11");
    for (const auto& c : v.t.calls_of(host::service_format))
        EXPECT_LT(c.result, c.numbers[0]) << "cut: " << c.text;
}

// The blanking of a table row that shows no node of the current page.
std::string blank_row(int row) { return "<color 7>" + at(1, row) + blanks(80); }

// A table taller than the screen: pages of 19 nodes, one per cycle.
TEST(NodeTable, TallTableIsShownInPages) {
    viewer_run v;
    v.cycles = 3;
    v.t.node_count = 25;
    std::string online;
    for (int k = 1; k <= 25; ++k) online += k == 3 ? record("Ann", "Graz") : empty_records(1);
    v.t.write_file("ONLINE.PRO", online);
    v.before_cycle = [&](int n) {
        if (n == 2) v.t.write_file("kemblaro.22", "Paging");
        if (n == 3) v.t.remove_file("kemblaro.22");
    };
    ASSERT_TRUE(v.run({"5"}));

    std::string page1;
    for (int k = 1; k <= 19; ++k) page1 += k == 3 ? user_row(3, "Ann", "Graz", "Browsing") : waiting_row(k);
    // Node 22's sysop file is there while page 2 is drawn.
    std::string page2;
    for (int k = 20; k <= 25; ++k)
        page2 += k == 22 ? sysop_row(22, fixed_sysop_text, "Paging", 7) : waiting_row(k, "Waiting For A Call", k - 15);
    for (int row = 11; row <= 23; ++row) page2 += blank_row(row);

    EXPECT_EQ(v.rows_of(1), page1);
    EXPECT_EQ(v.rows_of(2), page2);
    EXPECT_EQ(v.rows_of(3), page1);
}

// The sysop files looked at in cycle n, in order.
std::vector<std::string> sysop_files_looked_at(const viewer_run& v, int n) {
    auto s = v.starts();
    const std::size_t end = static_cast<std::size_t>(n) < s.size() ? s[static_cast<std::size_t>(n)] : v.t.calls.size();
    std::vector<std::string> names;
    for (std::size_t i = s.at(static_cast<std::size_t>(n - 1)); i < end; ++i)
        if (v.t.calls[i].service == host::service_file_access)
            names.push_back(v.t.calls[i].text.substr(v.t.system_dir.size()));
    return names;
}

// A paged table's sysop rows show only what was read in their own cycle:
// a sysop who leaves node 20 while page 1 is shown is gone from page 2.
TEST(NodeTable, APageShowsOnlyTheSysopFilesOfItsOwnCycle) {
    std::string page2_after_the_sysop = user_row(20, "Zoe", "Oslo", "Reading", 5);
    for (int row = 6; row <= 23; ++row) page2_after_the_sysop += blank_row(row);

    // kemblaro.20 is there during page 1's cycle, gone before page 2's.
    {
        viewer_run v;
        v.cycles = 2;
        v.t.node_count = 20;
        v.t.write_file("ONLINE.PRO", empty_records(19) + record("Zoe", "Oslo"));
        v.t.write_file("QUENDRIX.20", "Reading");
        v.t.write_file("kemblaro.20", "Backup");
        v.before_cycle = [&](int n) {
            if (n == 2) v.t.remove_file("kemblaro.20");
        };
        ASSERT_TRUE(v.run({"5"}));
        EXPECT_EQ(v.rows_of(2), page2_after_the_sysop);
        std::vector<std::string> page1_files;
        for (int k = 1; k <= 19; ++k) page1_files.push_back("kemblaro." + std::to_string(k));
        EXPECT_EQ(sysop_files_looked_at(v, 1), page1_files);
        EXPECT_EQ(sysop_files_looked_at(v, 2), std::vector<std::string>{"kemblaro.20"});
    }
    // Page 2's cycle finds the file but ONLINE.PRO ends before node 20's
    // record (so that cycle draws page 1 instead); by page 2's next cycle
    // the file has gone: nothing is kept.
    {
        viewer_run v;
        v.cycles = 4;
        v.t.node_count = 20;
        v.t.write_file("ONLINE.PRO", empty_records(19));
        v.t.write_file("QUENDRIX.20", "Reading");
        v.t.write_file("kemblaro.20", "Backup");
        v.before_cycle = [&](int n) {
            if (n != 4) return;
            v.t.remove_file("kemblaro.20");
            v.t.write_file("ONLINE.PRO", empty_records(19) + record("Zoe", "Oslo"));
        };
        ASSERT_TRUE(v.run({"5"}));
        std::string page1;
        for (int k = 1; k <= 19; ++k) page1 += waiting_row(k);
        EXPECT_EQ(v.rows_of(2), page1);
        EXPECT_EQ(v.rows_of(4), page2_after_the_sysop);
    }
}

// A paged board whose last page holds no record (45 nodes, 30 records)
// never shows a page of blank rows: that cycle draws the first page, and
// the page after it comes next.
TEST(NodeTable, APagePastTheRecordsDrawsTheFirstPageInstead) {
    viewer_run v;
    v.cycles = 4;
    v.t.node_count = 45;
    v.t.write_file("ONLINE.PRO", empty_records(30));
    ASSERT_TRUE(v.run({"5"}));
    std::string page1, page2;
    for (int k = 1; k <= 19; ++k) page1 += waiting_row(k);
    for (int k = 20; k <= 30; ++k) page2 += waiting_row(k, "Waiting For A Call", k - 15);
    for (int row = 16; row <= 23; ++row) page2 += blank_row(row);
    EXPECT_EQ(v.rows_of(1), page1);
    EXPECT_EQ(v.rows_of(2), page2);
    EXPECT_EQ(v.rows_of(3), page1);
    EXPECT_EQ(v.rows_of(4), page2);
}

TEST(NodeTable, NineteenNodesFitWithoutPaging) {
    viewer_run v;
    v.cycles = 2;
    v.t.node_count = 19;
    v.t.write_file("ONLINE.PRO", empty_records(19));
    ASSERT_TRUE(v.run({"5"}));
    std::string rows;
    for (int k = 1; k <= 19; ++k) rows += waiting_row(k);
    EXPECT_EQ(v.rows_of(1), rows);
    EXPECT_EQ(v.rows_of(2), rows);
}

// A paged table whose ONLINE.PRO ends early blanks the rest of the page.
TEST(NodeTable, PageCutShortByOnlineProIsBlanked) {
    viewer_run v;
    v.cycles = 2;
    v.t.node_count = 40;
    v.t.write_file("ONLINE.PRO", empty_records(22));
    ASSERT_TRUE(v.run({"5"}));
    std::string page2;
    for (int k = 20; k <= 22; ++k) page2 += waiting_row(k, "Waiting For A Call", k - 15);
    for (int row = 8; row <= 23; ++row) page2 += blank_row(row);
    EXPECT_EQ(v.rows_of(2), page2);
}

// Node numbers up to 999 are served; no table entry beyond is touched.
TEST(NodeTable, NodeCountsAboveTheTablesStopAtNode999) {
    viewer_run v;
    v.t.call_limit = 2000000;
    v.t.node_count = 1200;
    v.cycles = 53;  // page 53 holds nodes 989 to 999
    v.t.write_file("ONLINE.PRO", empty_records(1200));
    v.t.write_file("kemblaro.999", "Top");
    v.t.write_file("kemblaro.1000", "Beyond");
    ASSERT_TRUE(v.run({"1"}));
    ASSERT_FALSE(v.t.runaway);
    ASSERT_EQ(v.starts().size(), 53u);

    // Each cycle looks for the sysop files of its own page only: 19 on the
    // first page, 11 on the last, and never one of a node beyond 999.
    const struct {
        int cycle;
        std::size_t accesses;
        std::string first, last;
    } scans[] = {{1, 19, "kemblaro.1", "kemblaro.19"}, {53, 11, "kemblaro.989", "kemblaro.999"}};
    for (const auto& scan : scans) {
        std::vector<std::string> looked_at;
        const std::size_t end = static_cast<std::size_t>(scan.cycle) < v.starts().size()
                                    ? v.starts()[static_cast<std::size_t>(scan.cycle)]
                                    : v.t.calls.size();
        for (std::size_t i = v.starts()[static_cast<std::size_t>(scan.cycle - 1)]; i < end; ++i)
            if (v.t.calls[i].service == host::service_file_access) looked_at.push_back(v.t.calls[i].text);
        ASSERT_EQ(looked_at.size(), scan.accesses) << "cycle " << scan.cycle;
        EXPECT_EQ(looked_at.front(), v.t.path(scan.first));
        EXPECT_EQ(looked_at.back(), v.t.path(scan.last));
    }
    for (const auto& c : v.t.calls_of(host::service_file_access))
        EXPECT_NE(c.text, v.t.path("kemblaro.1000"));

    std::string page53;
    for (int k = 989; k <= 999; ++k)
        page53 += k == 999 ? sysop_row(999, fixed_sysop_text, "Top", 15) : waiting_row(k, "Waiting For A Call", k - 984);
    for (int row = 16; row <= 23; ++row) page53 += blank_row(row);
    EXPECT_EQ(v.rows_of(53), page53);
}

TEST(NodeTable, EndGivesBackTheWorkAreaThenClears) {
    viewer_run v;
    v.t.write_file("ONLINE.PRO", empty_records(4));
    ASSERT_TRUE(v.run({"5"}));
    auto frees = v.t.calls_of(host::service_mem_free);
    ASSERT_FALSE(frees.empty());
    ASSERT_EQ(frees.back().numbers.size(), 1u);
    EXPECT_EQ(frees.back().numbers[0], viewer::work_buffer_size);
    auto clears = v.t.calls_of(host::service_put_char);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].text, "\x0C");
    EXPECT_EQ(v.t.blocks_in_use(), 0);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The board as the tools read it: the rows a system directory gives, their
// plain-text and JSON forms, and quendrix-who as the real executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/forms.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using board::node_row;
using board::node_state;
using online_pro::record;
using runtime_test::temp_dir;

// Writes small system directories to disk, reads them back through board::read_board and compares
// the resulting snapshot with rows written out by hand. The form tests start from a fixed snapshot
// instead and pin the exact output of plain_text and json_text. The quendrix-who tests build on
// both: they run the program on a directory and compare its output with the same two functions
// applied to a hand-written snapshot, so a layout change shows up in the form tests first. Each
// test has its own temporary directory, and its files must be in place before the read or the run.
constexpr auto caller = node_state::caller;
constexpr auto sysop = node_state::sysop;
constexpr auto waiting = node_state::waiting;

// One directory and the rows it must give. A file left out of `files` and a file present with no
// bytes are different cases: without QUENDRIX.1 a caller shows "Browsing", with an empty one the
// activity is empty.
struct rows_case {
    const char* what;
    std::string online;                         // ONLINE.PRO
    std::map<std::string, std::string> files;   // other files of the directory
    int node_count;
    std::vector<node_row> expected;
};

// The failure check here does not stop the test: on an error the message is reported and the
// snapshot is returned as it stands, so the caller's own comparison still runs. The path is passed
// with its closing slash.
board::snapshot read(const temp_dir& dir, int node_count) {
    board::snapshot s;
    std::string error;
    EXPECT_TRUE(board::read_board({dir.path + "/", node_count}, s, error)) << error;
    return s;
}

TEST(BoardRows, FromTheFilesOfASystemDirectory) {
    // Longer than the 21 characters an activity keeps, so the expected text is "Downloading the
    // whole", cut just before the blank that follows.
    const std::string thirty = "Downloading the whole file area";  // 31 characters
    // Rows come from whole records, up to the node count: two records and 30 stray bytes with a
    // count of 4 give two rows, and three records with a count of 2 also give two. A sysop file
    // outranks the record, so the caller's name and city are blanked. Texts holding a 0 byte need
    // an explicit length, as in std::string("Read\0ing", 8); without it the string would end at
    // "Read" before reaching the file and the case would prove nothing.
    const rows_case cases[] = {
        {"a caller and the activity file", record("Alice", "Bern"), {{"QUENDRIX.1", "Reading"}}, 1,
         {{1, caller, "Alice", "Bern", "Reading"}}},
        {"a caller without an activity file", record("Alice", "Bern"), {}, 1, {{1, caller, "Alice", "Bern", "Browsing"}}},
        {"an empty activity file", record("Alice", "Bern"), {{"QUENDRIX.1", ""}}, 1, {{1, caller, "Alice", "Bern", ""}}},
        {"a long activity: its first 21 characters", record("Alice"), {{"QUENDRIX.1", thirty}}, 1,
         {{1, caller, "Alice", "", thirty.substr(0, 21)}}},
        {"an activity ends at its first 0 byte", record("Alice"), {{"QUENDRIX.1", std::string("Read\0ing", 8)}}, 1,
         {{1, caller, "Alice", "", "Read"}}},
        {"control bytes are shown as dots", record("A\x1b[2Jb", "\x07Oslo\x7f"), {{"QUENDRIX.1", "x\x0c\x09y"}}, 1,
         {{1, caller, "A.[2Jb", ".Oslo.", "x..y"}}},
        {"code page 437 turned to UTF-8", record("M\x81ller", "Z\x81rich"), {{"QUENDRIX.1", "\xc4\xc4 \xe1"}}, 1,
         {{1, caller, "M\u00fcller", "Z\u00fcrich", "\u2500\u2500 \u00df"}}},
        {"fields filled to their last byte", record(std::string(36, 'N'), std::string(28, 'C')), {}, 1,
         {{1, caller, std::string(36, 'N'), std::string(28, 'C'), "Browsing"}}},
        {"a free node, its old activity file not shown", record(""), {{"QUENDRIX.1", "Reading"}}, 1,
         {{1, waiting, "", "", ""}}},
        {"the sysop on a free node", record(""), {{"kemblaro.1", "Maintenance"}}, 1, {{1, sysop, "", "", "Maintenance"}}},
        {"the sysop on a caller's node: the caller's texts not shown", record("Alice", "Bern"),
         {{"QUENDRIX.1", "Reading"}, {"kemblaro.1", "Backing Up"}}, 1, {{1, sysop, "", "", "Backing Up"}}},
        {"an empty sysop file", record(""), {{"kemblaro.1", ""}}, 1, {{1, sysop, "", "", ""}}},
        {"a long sysop text: its first 21 characters", record(""), {{"kemblaro.1", thirty}}, 1,
         {{1, sysop, "", "", thirty.substr(0, 21)}}},
        {"names found in any case", record("Alice") + record(""), {{"quendrix.1", "Chatting"}, {"KEMBLARO.2", "Logs"}}, 2,
         {{1, caller, "Alice", "", "Chatting"}, {2, sysop, "", "", "Logs"}}},
        {"only whole records, as far as the node count", record("Alice") + record("Bob") + std::string(30, 'x'), {}, 4,
         {{1, caller, "Alice", "", "Browsing"}, {2, caller, "Bob", "", "Browsing"}}},
        {"records beyond the node count are not drawn", record("Alice") + record("Bob") + record("Carol"), {}, 2,
         {{1, caller, "Alice", "", "Browsing"}, {2, caller, "Bob", "", "Browsing"}}},
        {"node numbers of two digits", online_pro::empty_records(11) + record("Kim"), {{"QUENDRIX.12", "Voting"}}, 12,
         {{1, waiting, "", "", ""}, {2, waiting, "", "", ""}, {3, waiting, "", "", ""}, {4, waiting, "", "", ""},
          {5, waiting, "", "", ""}, {6, waiting, "", "", ""}, {7, waiting, "", "", ""}, {8, waiting, "", "", ""},
          {9, waiting, "", "", ""}, {10, waiting, "", "", ""}, {11, waiting, "", "", ""}, {12, caller, "Kim", "", "Voting"}}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that an activity or sysop file of one case cannot
        // change the rows of the next.
        temp_dir dir;
        dir.write("ONLINE.PRO", c.online);
        for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
        board::snapshot s = read(dir, c.node_count);
        // The count stays as asked even when ONLINE.PRO holds fewer records: the case of two
        // records and a count of 4 expects 4 here and two rows below.
        EXPECT_EQ(s.node_count, c.node_count) << c.what;
        EXPECT_EQ(s.rows, c.expected) << c.what << "\n" << board::json_text(s);
    }
}

// What is not a regular file does not open: a directory named like an
// activity file leaves "Browsing", a FIFO named like a sysop file is no
// sysop (and blocks nothing).
TEST(BoardRows, OnlyRegularFilesOpen) {
    temp_dir dir;
    dir.write("ONLINE.PRO", record("Alice") + record("Bob"));
    ASSERT_EQ(::mkdir(dir.file("QUENDRIX.1").c_str(), 0755), 0);
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(dir.file("kemblaro.2").c_str(), 0644), 0);
    board::snapshot s = read(dir, 2);
    const std::vector<node_row> expected = {{1, caller, "Alice", "", "Browsing"}, {2, caller, "Bob", "", "Browsing"}};
    EXPECT_EQ(s.rows, expected);
}

TEST(BoardRows, WithoutOnlineProNothingIsRead) {
    temp_dir dir;
    board::snapshot s;
    std::string error;
    // The directory is empty, so the missing file is the sole cause of the error. The message must
    // name it and hold no line break, since quendrix-who reports its errors as a single line.
    EXPECT_FALSE(board::read_board({dir.path + "/", 3}, s, error));
    EXPECT_NE(error.find("ONLINE.PRO"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// ---- the forms ----------------------------------------------------------------

const board::snapshot sample = {4,
                                {{1, caller, "Alice Smith", "Springfield", "Reading"},
                                 {2, sysop, "", "", "Maintenance"},
                                 {3, waiting, "", "", ""},
                                 {4, caller, "M\u00fcller, a name too long for its column", "A city too long", "x"}}};

// Built by appending because U+2500 takes three bytes in UTF-8, which the fill constructor of
// std::string cannot repeat: rule(4) is 4 characters but 12 bytes.
std::string rule(int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "\u2500";
    return r;
}

// Widths count characters, not bytes: the name of node 4 is cut to 33 characters, which are 34
// bytes because of the ü. Its city is exactly 15 characters and stays whole. Trailing blanks are
// dropped, so the waiting row ends right after its text, while the sysop row keeps the blanks of
// its empty city to bring the activity under its heading.
TEST(BoardForms, PlainTextHasTheBoardsColumns) {
    EXPECT_EQ(board::plain_text(sample),
              "Node  User Name                          Calling From     Current Status\n" + rule(4) + "  " + rule(33) +
                  "  " + rule(15) + "  " + rule(21) +
                  "\n"
                  "   1  Alice Smith                        Springfield      Reading\n"
                  "   2  Currently In Use By The SysOp                       Maintenance\n"
                  "   3  Waiting For A Call\n"
                  "   4  M\u00fcller, a name too long for its c  A city too long  x\n");
}

TEST(BoardForms, JsonDocument) {
    const auto document = nlohmann::ordered_json::parse(board::json_text(sample));
    const auto expected = nlohmann::ordered_json::parse(R"({"node_count": 4, "nodes": [
        {"node": 1, "state": "caller", "name": "Alice Smith", "city": "Springfield", "activity": "Reading"},
        {"node": 2, "state": "sysop", "name": "", "city": "", "activity": "Maintenance"},
        {"node": 3, "state": "waiting", "name": "", "city": "", "activity": ""},
        {"node": 4, "state": "caller", "name": "M\u00fcller, a name too long for its column", "city": "A city too long",
         "activity": "x"}]})");
    EXPECT_EQ(document, expected);  // ordered: the keys in this order too
    // The document is a single line without a closing line break; quendrix-who adds that itself.
    EXPECT_EQ(board::json_text(sample).find('\n'), std::string::npos);
}

// ---- quendrix-who -------------------------------------------------------------------

struct Who : ::testing::Test {
    temp_dir dir;

    // One node of each state: a caller, the sysop on a free node, and a waiting node.
    // CommandLineAndFailures also calls this in mid-test to put ONLINE.PRO back, so it must stay
    // harmless when run again over the same directory.
    void SetUp() override {
        dir.write("ONLINE.PRO", record("Alice Smith", "Springfield") + record("") + record(""));
        dir.write("QUENDRIX.1", "Reading");
        dir.write("kemblaro.2", "Maintenance");
    }
    // Runs the real program on this test's directory, unless `env` names a directory of its own.
    // The check keeps QUENDRIX_SYSTEM_DIR from being passed twice, which would leave open which
    // value counts.
    runtime_test::run_result who(const std::vector<std::string>& arguments, runtime_test::environment env = {}) {
        bool dir_given = false;
        for (const auto& [name, value] : env) dir_given = dir_given || name == "QUENDRIX_SYSTEM_DIR";
        if (!dir_given) env.emplace_back("QUENDRIX_SYSTEM_DIR", dir.path);
        return runtime_test::run(runtime_test::program("quendrix-who"), arguments, env);
    }
};

TEST_F(Who, PrintsTheBoardOnce) {
    // A file of 512 bytes, zero but for the node count of 3 at offset 0x1BC.
    dir.write("CONFIG.PRO", [] {
        std::string config(0x200, '\0');
        config[0x1BC] = 3;
        return config;
    }());
    // Taken after CONFIG.PRO is written, so that the comparison after the run sees just what the
    // program adds or removes.
    const auto names_before = dir.names();
    // Settings only the plug-ins use are not looked at.
    auto text = who({}, {{"QUENDRIX_CHARSET", "ebcdic"}, {"QUENDRIX_NODE", "none"}, {"QUENDRIX_DROPFILE", "/nowhere"}});
    EXPECT_TRUE(text.exited_with(0)) << text.err;
    EXPECT_EQ(dir.names(), names_before) << "quendrix-who writes nothing";
    EXPECT_EQ(text.err, "");
    board::snapshot expected = {3,
                                {{1, caller, "Alice Smith", "Springfield", "Reading"},
                                 {2, sysop, "", "", "Maintenance"},
                                 {3, waiting, "", "", ""}}};
    EXPECT_EQ(text.out, board::plain_text(expected));
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

    auto json = who({"--json"});
    EXPECT_TRUE(json.exited_with(0)) << json.err;
    // Unlike the plain text, this form also shows the node count, so it is here that the 3 from
    // CONFIG.PRO is checked.
    EXPECT_EQ(json.out, board::json_text(expected) + "\n");
}

TEST_F(Who, CommandLineAndFailures) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        runtime_test::environment env;
        bool without_online_pro;
        // In these cases 0 is success, 1 means that ONLINE.PRO could not be opened, and 2 that an
        // argument or a setting was refused.
        int status;
        // Matched as a prefix, while err_has may stand anywhere in the message.
        const char* out_starts;  // nullptr: nothing on standard output
        const char* err_has;     // nullptr: nothing on standard error
    } cases[] = {
        {"--help", {"--help"}, {}, false, 0, "Usage: quendrix-who [--json | --check]\n", nullptr},
        {"--version", {"--version"}, {}, false, 0, "quendrix-who (Quendrix) 2.11\n", nullptr},
        {"no ONLINE.PRO", {}, {}, true, 1, nullptr, "quendrix-who: cannot open "},
        {"no ONLINE.PRO, as JSON", {"--json"}, {}, true, 1, nullptr, "ONLINE.PRO"},
        {"an unknown option", {"--jsn"}, {}, false, 2, nullptr, "quendrix-who: unknown option --jsn"},
        {"a word that is no option", {"board"}, {}, false, 2, nullptr, "unexpected argument board"},
        {"a value for an option without one", {"--json=yes"}, {}, false, 2, nullptr, "--json takes no value"},
        {"an empty file name", {"--history="}, {}, false, 2, nullptr, "quendrix-who: --history wants a file name"},
        {"a node count out of range", {}, {{"QUENDRIX_NODES", "1000"}}, false, 2, nullptr, "QUENDRIX_NODES=1000"},
        {"a system directory that is not there", {}, {{"QUENDRIX_SYSTEM_DIR", "/nonexistent/quendrix"}}, false, 2,
         nullptr, "QUENDRIX_SYSTEM_DIR=/nonexistent/quendrix/"},
    };
    for (const auto& c : cases) {
        if (c.without_online_pro) ::unlink(dir.file("ONLINE.PRO").c_str());
        auto r = who(c.arguments, c.env);
        EXPECT_TRUE(r.exited_with(c.status)) << c.what << ": " << r.err;
        if (c.out_starts == nullptr) EXPECT_EQ(r.out, "") << c.what;
        else EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << c.what << ": " << r.out;
        if (c.err_has == nullptr) {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.what << ": " << r.err;
            // The first line break must be the last character. With an empty text both sides would
            // wrap to the same largest value and agree, but the check above has then already
            // failed.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": one line";
        }
        // Restores ONLINE.PRO for the cases that follow, which expect their own error and not the
        // one about the missing file.
        if (c.without_online_pro) SetUp();
    }
}

// A setting the plug-ins refuse is refused with the same words.
TEST_F(Who, SameStartUpErrorsAsThePlugIns) {
    // Two bad node counts, a system directory that is really a regular file, and a path of 251
    // characters.
    const runtime_test::environment refused[] = {
        {{"QUENDRIX_NODES", "0"}},
        {{"QUENDRIX_NODES", "12a"}},
        {{"QUENDRIX_SYSTEM_DIR", dir.file("ONLINE.PRO")}},
        {{"QUENDRIX_SYSTEM_DIR", "/" + std::string(250, 'd')}},
    };
    for (const auto& env : refused) {
        // Both programs are started directly, not through who(), so that they get the same
        // settings with no directory added to one of them.
        auto plugin = runtime_test::run(runtime_test::program("actset"), {"Reading"}, env);
        auto tool = runtime_test::run(runtime_test::program("quendrix-who"), {}, env);
        EXPECT_TRUE(plugin.exited_with(2) && tool.exited_with(2)) << env[0].second;
        // Stops the test on a mismatch because the next line cuts off these 8 characters, and
        // substr(8) throws on a shorter text. What remains must match word for word behind the
        // other program's name.
        ASSERT_EQ(plugin.err.rfind("actset: ", 0), 0u) << plugin.err;
        EXPECT_EQ(tool.err, "quendrix-who: " + plugin.err.substr(8)) << env[0].second;
    }
    // CONFIG.PRO too short to hold the count.
    dir.write("CONFIG.PRO", "short");
    auto plugin = runtime_test::run(runtime_test::program("actset"), {"Reading"}, {{"QUENDRIX_SYSTEM_DIR", dir.path}});
    auto tool = who({});
    EXPECT_TRUE(plugin.exited_with(2) && tool.exited_with(2)) << tool.err;
    EXPECT_EQ(tool.err, "quendrix-who: " + plugin.err.substr(8));
}

}  // namespace

// SPDX-License-Identifier: MIT
// actset and actrun as the real executables against a real system
// directory, with the host's menu function 5 showing a text file.
#include <gtest/gtest.h>

#include <string>

#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// Runs the two executables as child processes against a temporary directory that is new for each
// test, then checks exit status, output and the files left behind. The directory and node number
// reach the child through its environment, so node 12 works on QUENDRIX.12 inside dir. Files
// therefore have to be in place before run is called. The parameterized menu suite derives from
// this fixture and uses the same directory and runner.
struct RuntimeEndToEnd : ::testing::Test {
    temp_dir dir;

    runtime_test::run_result run(const char* plugin, const std::vector<std::string>& arguments, int node,
                                 const std::string& input = "") {
        return runtime_test::run(runtime_test::program(plugin), arguments,
                                 {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", std::to_string(node)}}, input);
    }
};

TEST_F(RuntimeEndToEnd, ActsetWritesTheNodesFileAndShowsNothing) {
    dir.write("QUENDRIX.12", "Downloading the news");
    auto r = run("actset", {"Reading", "the", "news"}, 12);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"QUENDRIX.12"});
    // Only the first argument becomes the text, and nothing of the longer, 20-character old text
    // may remain behind it.
    EXPECT_EQ(dir.read("QUENDRIX.12"), "Reading");
}

// Linux hands over arguments of up to 131,071 characters; the text is
// stored whole at every length, across the 16-bit sizes that once cut it.
TEST_F(RuntimeEndToEnd, ActsetStoresLongTextsWhole) {
    // 32767 and 32768 straddle the signed 16-bit limit; in 16 bits 65536 would wrap to 0 and 65541
    // to 5.
    for (std::size_t length : {32767u, 32768u, 65536u, 65541u, 131071u}) {
        std::string text(length, ' ');
        // The pattern runs from '!' to 'y' and repeats every 89 characters. Since 89 does not
        // divide 65536, text restarted at a 64K boundary would differ: position 65536 holds 'A',
        // not '!'.
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + i % 89);
        dir.write("QUENDRIX.7", "OLDTEXT");
        auto r = run("actset", {text}, 7);
        EXPECT_TRUE(r.exited_with(0)) << length;
        EXPECT_EQ(r.out, "") << length;
        const std::string stored = dir.read("QUENDRIX.7");
        EXPECT_EQ(stored.size(), length);
        // A plain comparison keeps a failure from printing both texts, up to 131,071 characters
        // each.
        EXPECT_TRUE(stored == text) << length;
    }
}

TEST_F(RuntimeEndToEnd, ActsetRewritesAnUpperCaseFileFoundInAnotherCase) {
    dir.write("quendrix.3", "Downloading");
    auto r = run("actset", {"Chat"}, 3);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"quendrix.3"}) << "no second file in another case";
    EXPECT_EQ(dir.read("quendrix.3"), "Chat");
}

TEST_F(RuntimeEndToEnd, ActsetDoesNotWriteThroughALinkNamedLikeTheNodesFile) {
    temp_dir elsewhere;
    elsewhere.write("passwd", "root:x:0:0");
    // Asserted, because without the link the check on the target's content would prove nothing.
    ASSERT_EQ(::symlink(elsewhere.file("passwd").c_str(), dir.file("QUENDRIX.4").c_str()), 0);
    auto r = run("actset", {"Reading"}, 4);
    EXPECT_TRUE(r.exited_with(0)) << "a file that cannot be created passes silently";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(elsewhere.read("passwd"), "root:x:0:0");
}

TEST_F(RuntimeEndToEnd, ActsetDoesNotBlockOnAFifoNamedLikeTheNodesFile) {
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
    // open would hang. Node 6 covers a directory under the same kind of name.
    ASSERT_EQ(::mkfifo(dir.file("QUENDRIX.5").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.file("QUENDRIX.6").c_str(), 0755), 0);
    EXPECT_TRUE(run("actset", {"Reading"}, 5).exited_with(0));
    EXPECT_TRUE(run("actset", {"Reading"}, 6).exited_with(0));
}

TEST_F(RuntimeEndToEnd, ActrunWritesTheFileThenShowsTheAnsiScreenOfMenuFunction5) {
    dir.write("QUENDRIX.ANS", "\x1b[0;1;33mWelcome\n\xC4\xC4\r\n\x1a" "SAUCE00 title");
    dir.write("QUENDRIX.ASC", "not this one");
    auto r = run("actrun", {"Reading", "5", "QUENDRIX", "", ""}, 2);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(dir.read("QUENDRIX.2"), "Reading");
    // The bare line feed becomes CR LF while the existing CR LF stays single, each 0xC4 byte
    // becomes U+2500, output stops at 0x1A so the SAUCE text is not shown, and a colour reset is
    // added at the end.
    EXPECT_EQ(r.out, "\x1b[0;1;33mWelcome\r\n\u2500\u2500\r\n\x1b[0m");
}

TEST_F(RuntimeEndToEnd, ActrunShowsThePlainTextFileWhenThereIsNoAnsiScreen) {
    dir.write("quendrix.asc", "Hello\x1b[2J\n");
    auto r = run("actrun", {"Reading", "5", "QUENDRIX"}, 2);
    EXPECT_TRUE(r.exited_with(0));
    // The escape byte comes out as the visible arrow U+2190, and no colour reset follows, unlike
    // after an ANSI screen.
    EXPECT_EQ(r.out, "Hello\u2190[2J\r\n") << "a plain text file cannot drive the terminal";
}

TEST_F(RuntimeEndToEnd, ActrunPassesOverAnAnsiScreenThatIsNoFile) {
    ASSERT_EQ(::mkfifo(dir.file("QUENDRIX.ANS").c_str(), 0644), 0);
    dir.write("QUENDRIX.ASC", "plain");
    auto r = run("actrun", {"Reading", "5", "QUENDRIX"}, 2);
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "plain");
}

// The text in what is also used unchanged as the test name, so it must be unique and hold only
// letters, digits and underscores.
struct menu_case {
    const char* what;
    std::vector<std::string> arguments;
};

void PrintTo(const menu_case& c, std::ostream* os) { *os << c.what; }

class RuntimeMenuShowsNothing : public RuntimeEndToEnd, public ::testing::WithParamInterface<menu_case> {};

TEST_P(RuntimeMenuShowsNothing, ButTheActivityIsRecorded) {
    temp_dir outside;
    outside.write("SECRET.ASC", "secret");
    dir.write("QUENDRIX.ASC", "screen");
    // For an outside directory /tmp/abc this gives ../abc/SECRET, which leads to the file only if
    // both temporary directories share a parent. The extension is left off, as in the other screen
    // names.
    std::string relative = "../" + outside.path.substr(outside.path.rfind('/') + 1) + "/SECRET";
    std::vector<std::string> arguments = GetParam().arguments;
    // The cases are built before the directory exists, so a placeholder stands for its path until
    // now.
    for (auto& a : arguments)
        if (a == "@OUTSIDE@") a = relative;
    auto r = run("actrun", arguments, 2);
    EXPECT_TRUE(r.exited_with(0)) << GetParam().what;
    EXPECT_EQ(r.out, "") << GetParam().what;
    // A refused menu call must not cost the activity text, which is recorded in every case.
    EXPECT_EQ(dir.read("QUENDRIX.2"), "Reading") << GetParam().what;
}

// The last two numbers equal 5 modulo 65536: 65541 - 65536 and -65531 + 65536. QUENDRIX.ASC exists
// in each case, so a number cut to 16 bits would show "screen" and fail.
INSTANTIATE_TEST_SUITE_P(
    , RuntimeMenuShowsNothing,
    ::testing::Values(menu_case{"unknown_function", {"Reading", "7", "QUENDRIX"}},
                      menu_case{"no_file_of_that_name", {"Reading", "5", "MISSING"}},
                      menu_case{"no_data", {"Reading", "5"}},
                      menu_case{"path_outside", {"Reading", "5", "@OUTSIDE@"}},
                      menu_case{"absolute_path", {"Reading", "5", "/etc/passwd"}},
                      menu_case{"dots", {"Reading", "5", ".."}},
                      menu_case{"name_with_a_dot", {"Reading", "5", "QUENDRIX.ASC"}},
                      menu_case{"command", {"Reading", "5", "$(touch", "x)"}},
                      menu_case{"number_wrapping_onto_5", {"Reading", "65541", "QUENDRIX"}},
                      menu_case{"negative_number_wrapping_onto_5", {"Reading", "-65531", "QUENDRIX"}}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(RuntimeEndToEnd, ActrunUsageMessageEndsOnEnterAndTouchesNothing) {
    dir.write("QUENDRIX.2", "before");
    // One argument is too few for actrun, so it shows the usage screen; the carriage return on
    // standard input is the Enter that ends it.
    auto r = run("actrun", {"Reading"}, 2, "\r");
    EXPECT_TRUE(r.exited_with(0));
    EXPECT_EQ(r.out, "\x1b[0;37;40m\x1b[2J\x1b[H\r\n\x1b[0;1;34;40m Sorry Parameters Needed For Quendrix And A Menu-Number To Execute !!"
                     "\x1b[0m");
    EXPECT_EQ(dir.read("QUENDRIX.2"), "before");
}

}  // namespace

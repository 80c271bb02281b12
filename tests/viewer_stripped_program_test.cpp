// SPDX-License-Identifier: MIT
// A stripped copy of the real actview is a changed program: it ends at
// once, without a word to the caller, and records nothing; only a standard
// error that is not the caller's line says why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_output_screen.h"
#include "tests/runtime_process.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::temp_dir;

struct strip_case {
    const char* what;
    std::vector<std::string> options;
};

void PrintTo(const strip_case& c, std::ostream* os) { *os << c.what; }

class ViewerStrippedProgram : public ::testing::TestWithParam<strip_case> {};

TEST_P(ViewerStrippedProgram, EndsAtOnceWithoutAWord) {
    const strip_case& c = GetParam();
    const std::string strip = runtime_test::first_program({"/usr/bin/strip", "/bin/strip"});
    ASSERT_FALSE(strip.empty()) << "strip comes with the compiler (binutils)";
    temp_dir dir;
    temp_dir programs;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern"));
    const std::string copy = programs.file("actview");
    std::filesystem::copy_file(runtime_test::program("actview"), copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    std::vector<std::string> words = c.options;
    words.push_back(copy);
    ASSERT_TRUE(runtime_test::run(strip, words, {}).exited_with(0)) << c.what;
    ASSERT_LT(std::filesystem::file_size(copy), std::filesystem::file_size(runtime_test::program("actview")))
        << c.what << ": strip took something out";

    const runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"},
                                           {"QUENDRIX_NODES", "1"}, {"QUENDRIX_MULTITASKER", "none"}};
    // No Enter is typed: only a program that ends by itself ends in time.
    auto start = runtime_test::steady::now();
    runtime_test::pty_session viewer(copy, {"5"}, env);
    ASSERT_TRUE(viewer.wait_end(3000)) << c.what << ": still running";
    EXPECT_LT(runtime_test::milliseconds_since(start), 3000);
    EXPECT_TRUE(WIFEXITED(viewer.status) && WEXITSTATUS(viewer.status) == 0) << c.what;
    // On the operator's own console the multitasker pop-up comes first, as
    // at every start, and is taken away again: the screen ends up blank.
    output_test::emulated_screen screen;
    screen.feed(viewer.output);
    for (int row = 0; row < 25; ++row)
        EXPECT_EQ(screen.character_row(row), std::string(80, ' ')) << c.what << ": row " << row + 1;
    EXPECT_EQ(viewer.output.find("QUENDRIX"), std::string::npos) << c.what << ": no frame";
    EXPECT_TRUE(runtime_test::same_termios(viewer.now(), viewer.before)) << c.what;
    EXPECT_FALSE(dir.exists("QUENDRIX.2")) << c.what << ": nothing recorded";

    // A caller who is not on the console gets not a byte.
    auto piped = runtime_test::run(copy, {"5"}, env, "\r");
    EXPECT_TRUE(piped.exited_with(0)) << c.what;
    EXPECT_EQ(piped.out, "") << c.what;
    // Standard error is not the caller's line here: the sysop is told why.
    EXPECT_EQ(piped.err, "actview: program file changed since it was built: reinstall it, do not strip it\n")
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(, ViewerStrippedProgram,
                         ::testing::Values(strip_case{"strip", {}},
                                           strip_case{"strip_debug", {"--strip-debug"}}),
                         [](const auto& p) { return std::string(p.param.what); });

}  // namespace

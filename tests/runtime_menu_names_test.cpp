// SPDX-License-Identifier: MIT
// Which file actrun's menu function 5 shows, through the real executable:
// the menu data is cut at 39 characters before the name is looked up, and the
// screen's name is found in any case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

struct name_case {
    const char* what;
    std::string word;                // the first data word given to actrun
    std::vector<std::string> files;  // put into the system directory, each holding its own name
    std::string shown;               // what the caller gets
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.what; }

class RuntimeMenuNames : public ::testing::TestWithParam<name_case> {};

TEST_P(RuntimeMenuNames, ShowsTheFileOfTheFirst39Characters) {
    const name_case& c = GetParam();
    temp_dir dir;
    for (const auto& f : c.files) dir.write(f, f);
    auto r = runtime_test::run(runtime_test::program("actrun"), {"Reading", "5", c.word},
                               {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"}});
    EXPECT_TRUE(r.exited_with(0)) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "");
    // A shown ANSI screen ends with a colour reset; a plain one as it is.
    std::string out = r.out;
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\x1b[0m") == 0) out.resize(out.size() - 4);
    EXPECT_EQ(out, c.shown) << c.what;
    EXPECT_EQ(dir.read("QUENDRIX.2"), "Reading") << c.what;
}

const std::string n39 = std::string(36, 'N') + "_-9";  // 39 characters
const std::string n40 = n39 + "X";
const std::string n65 = n39 + std::string(26, 'Z');

INSTANTIATE_TEST_SUITE_P(
    , RuntimeMenuNames,
    ::testing::Values(
        name_case{"39_characters", n39, {n39 + ".ASC"}, n39 + ".ASC"},
        name_case{"40_characters_never_shown", n40, {n40 + ".ASC", n40 + ".ANS"}, ""},
        name_case{"40_characters_show_the_file_of_the_first_39", n40, {n40 + ".ASC", n39 + ".ASC"}, n39 + ".ASC"},
        name_case{"65_characters_show_the_file_of_the_first_39", n65, {n65.substr(0, 64) + ".ASC", n39 + ".ANS"},
                  n39 + ".ANS"},
        name_case{"ans_in_lower_case", "WELCOME", {"welcome.ans", "WELCOME.ASC"}, "welcome.ans"},
        name_case{"ans_in_mixed_case", "welcome", {"WelCome.AnS", "welcome.asc"}, "WelCome.AnS"},
        name_case{"asc_in_upper_case", "welcome", {"WELCOME.ASC"}, "WELCOME.ASC"}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace

// SPDX-License-Identifier: MIT
// The time between two drawings of the real actview on a pseudo-terminal.
// The wait after a drawing ends in the second after the interval has passed,
// so drawings come the interval plus one second apart. The check allows for a
// loaded machine: every gap lies between the interval and 1.5 seconds more,
// never an exact time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

// Every refresh cycle rewrites node 1's row; its first cursor move opens the
// row and comes once per drawing.
const std::string row_one = "\x1b[5;1H";

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ViewerInterval : public ::testing::TestWithParam<int> {};

TEST_P(ViewerInterval, DrawingsComeTheIntervalPlusOneSecondApart) {
    const int interval = GetParam();
    temp_dir dir;
    dir.write("ONLINE.PRO", online_pro::record("Alice", "Bern") + online_pro::empty_records(1));
    runtime_test::pty_session viewer(runtime_test::program("actview"), {std::to_string(interval)},
                                     {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "2"},
                                      {"QUENDRIX_NODES", "2"}, {"QUENDRIX_MULTITASKER", "none"}});

    // The moments at which the reader saw drawings 1 to 3 arrive.
    std::vector<runtime_test::steady::time_point> seen;
    const int limit_ms = 3 * (interval + 2) * 1000 + 2000;
    auto start = runtime_test::steady::now();
    while (seen.size() < 3 && runtime_test::milliseconds_since(start) < limit_ms) {
        viewer.read_until(std::string(1, '\0'), 5);
        while (seen.size() < count_of(viewer.output, row_one)) seen.push_back(runtime_test::steady::now());
    }
    ASSERT_EQ(seen.size(), 3u) << "three drawings within " << limit_ms << " ms";

    for (std::size_t i = 1; i < seen.size(); ++i) {
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count();
        // The reader may see a drawing a little late, so the lower bound
        // keeps a small margin below the interval.
        EXPECT_GE(gap, interval * 1000 - 100) << "gap " << i << " of interval " << interval;
        EXPECT_LE(gap, interval * 1000 + 1500) << "gap " << i << " of interval " << interval;
    }
    // Drawing 2 comes as a second begins, drawing 3 a whole interval plus one
    // second after it: two gaps of the interval alone could never add up to
    // this much.
    auto both = std::chrono::duration_cast<std::chrono::milliseconds>(seen[2] - seen[0]).count();
    EXPECT_GE(both, 2 * interval * 1000 + 750) << "interval " << interval;

    viewer.send("\r");
    ASSERT_TRUE(viewer.wait_end());
    EXPECT_TRUE(WIFEXITED(viewer.status) && WEXITSTATUS(viewer.status) == 0);
}

INSTANTIATE_TEST_SUITE_P(, ViewerInterval, ::testing::Values(1, 2, 3),
                         [](const auto& p) { return "interval_" + std::to_string(p.param); });

}  // namespace

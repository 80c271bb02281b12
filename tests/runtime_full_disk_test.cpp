// SPDX-License-Identifier: MIT
// A writer on a file system that is really full: a small tmpfs mounted for
// the test (which needs root, as CI runs), filled to the last page, and the
// real actset writing a node's file there.
#include <gtest/gtest.h>

#include <string>

#include "tests/runtime_process.h"
#include "tests/small_tmpfs.h"

namespace {

using runtime_test::small_tmpfs;
using runtime_test::temp_dir;

runtime_test::run_result actset(const temp_dir& dir, int node, const std::string& text) {
    return runtime_test::run(runtime_test::program("actset"), {text},
                             {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", std::to_string(node)}});
}

TEST(RuntimeFullDisk, AWriterOnAFullDiskLeavesTheOldTextAndNothingElse) {
    small_tmpfs fs;
    if (!fs.mounted) GTEST_SKIP() << "no full file system to write on: " << fs.why_not;
    const temp_dir& dir = fs.mount_point;
    dir.write("QUENDRIX.1", "OLDTEXT");
    ASSERT_TRUE(fs.fill("filler"));

    const std::string text(3000, 'x');
    EXPECT_TRUE(actset(dir, 1, text).exited_with(0)) << "a write that fails passes silently";
    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT");
    EXPECT_TRUE(actset(dir, 2, text).exited_with(0));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"QUENDRIX.1", "filler"})) << "no new file, no leftovers";

    // With room again, the same write goes through.
    std::filesystem::remove(dir.file("filler"));
    EXPECT_TRUE(actset(dir, 1, text).exited_with(0));
    EXPECT_EQ(dir.read("QUENDRIX.1"), text);
}

}  // namespace
